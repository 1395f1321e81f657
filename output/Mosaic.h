#pragma once
// One georeferenced picture of one zoom level: a GeoTIFF in the CRS of the tiles' grid
// (EPSG:3857 for Web Mercator, EPSG:4326 for the geographic grid),
// internally tiled, DEFLATE-compressed, BigTIFF when large, with overviews; places without a
// tile are transparent. The picture is written tile by tile into a raster created up front,
// with GDAL's block cache bounded, so memory stays flat however many tiles it holds.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "geo/MapGrid.h"
#include "geo/TileScheme.h"
#include "output/MbtilesFormat.h"
#include "output/TileSources.h"

// The processors of the machine, at most 4 (more add memory, not speed: one thread writes).
int DefaultMosaicThreads();

struct MosaicOptions {
    // Called after each row of tiles; false stops the picture (nothing is left of it).
    std::function<bool(std::uint64_t done, std::uint64_t total)> m_progress;
    // GDAL's block cache while the picture is made: every block is written whole and once,
    // so a small one does (larger ones measured slower and took more memory).
    std::int64_t m_nCacheBytes = std::int64_t{2} << 20;
    // Threads that decode tiles and compress blocks.
    int m_nThreads = DefaultMosaicThreads();
    bool m_bOverviews = true;
    // The grid the tiles lie on (geo/MapGrid.h), which gives the picture its CRS.
    std::int32_t m_nGrid = GRID_MERCATOR;
};

struct MosaicResult {
    std::int32_t m_nTileSize = 0;  // pixels; the first tile's
    std::uint64_t m_nPlaced = 0;
    std::uint64_t m_nMissing = 0;
    std::uint64_t m_nUnreadable = 0;  // left transparent; the first one is named below
    std::string m_strFirstUnreadable;
};

// The picture of `range` (XYZ numbering) at `out`, which appears only when complete.
bool MakeMosaic(CMosaicSource& source, const MapTileRange& range, const std::string& out,
                std::string& error, MosaicResult* result = nullptr,
                const MosaicOptions& options = MosaicOptions());

// The same from a path: a ".mbtiles" file or else a folder tree with `mask`. The tiles are
// those that `area` ("west,south,east,north" in degrees) touches at `zoom`; without an area,
// every tile of that zoom in the MBTiles file.
struct MosaicRequest {
    std::string m_strSource;
    std::string m_strFilemask = "{z}/{x}/{y}.png";
    std::int32_t m_nScheme = SCHEME_XYZ;
    std::int32_t m_nGrid = GRID_MERCATOR;  // the area's tiles are this grid's
    std::int32_t m_nZoom = 0;
    std::string m_strArea;
    std::string m_strOut;
};
bool MakeMosaic(const MosaicRequest& request, std::string& error, MosaicResult* result = nullptr,
                const MosaicOptions& options = MosaicOptions());
