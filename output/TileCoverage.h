#pragma once
// What a folder tree or a tile file holds, zoom by zoom: the extent and the count of its tiles,
// for a window that looks at tiles fetched before.

#include <cstdint>
#include <string>
#include <vector>

#include "output/MbtilesFormat.h"

struct ZoomCoverage {
    MapTileRange m_extent;  // XYZ numbering
    std::uint64_t m_nTiles = 0;
    bool m_bCounted = true;  // false: the kind tells its extents only
};

struct TileCoverage {
    std::vector<ZoomCoverage> m_zooms;  // zoom levels upwards, only those with tiles
    // A folder's file mask as found ("{z}/{x}/{y}.png": the suffix most of its tiles have);
    // empty for a file.
    std::string m_strMask;
    // A folder holds more files than were looked at: the figures are a lower bound.
    bool m_bPartial = false;
};

// The most files of a folder tree that are looked at.
inline constexpr std::uint64_t MOST_COVERAGE_FILES = 4'000'000;

// The coverage of `place`: a tile file of a kind the stores know (MBTiles with its counts, other
// kinds with their extents only), or a folder laid
// out as z/x/y.ext (rows counted as `scheme` counts them, XYZ or TMS). False with `error` when
// it cannot be read or holds no tiles.
bool ReadCoverage(const std::string& place, std::int32_t scheme, TileCoverage& coverage,
                  std::string& error);
