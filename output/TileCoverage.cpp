/*
 * Finds which zoom levels a tile set has, and for each the range of columns and rows and, where it
 * can, the number of tiles. ReadCoverage picks the way by the kind of output: a folder is walked
 * file by file, an MBTiles file is counted through its places, and other files are asked only for
 * their extents. A set without a single tile is an error, not an empty result.
 */
#include "output/TileCoverage.h"

#include <charconv>
#include <filesystem>
#include <map>
#include <system_error>

#include "geo/TileScheme.h"
#include "output/MbtilesDb.h"
#include "output/TileSources.h"
#include "output/TileStores.h"

namespace {

// A whole decimal number and nothing else, below `limit`.
bool Number(std::string_view text, std::int64_t limit, std::int64_t& value) {
    // Ten digits fit in 64 bits with room to spare and are enough for the highest column at zoom
    // 30, 1073741823.
    if (text.empty() || text.size() > 10) {
        return false;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes a leading minus and stops at the first character that is no digit, so "-5"
    // fails on its sign and "12a" on its end.
    return ec == std::errc() && end == text.data() + text.size() && value >= 0 && value < limit;
}

void Add(ZoomCoverage& zoom, std::int64_t column, std::int64_t row) {
    MapTileRange& e = zoom.m_extent;
    if (zoom.m_nTiles == 0) {
        // The first tile sets the box outright; otherwise the values of a fresh range would count
        // as if they were a tile.
        e.m_nX1 = e.m_nX2 = column;
        e.m_nY1 = e.m_nY2 = row;
    } else {
        e.m_nX1 = std::min(e.m_nX1, column);
        e.m_nX2 = std::max(e.m_nX2, column);
        e.m_nY1 = std::min(e.m_nY1, row);
        e.m_nY2 = std::max(e.m_nY2, row);
    }
    ++zoom.m_nTiles;
}

bool ReadFolder(const std::string& folder, std::int32_t scheme, TileCoverage& coverage,
                std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        error = "There is no folder " + folder;
        return false;
    }
    std::map<std::int32_t, ZoomCoverage> zooms;
    std::map<std::string, std::uint64_t> suffixes;
    std::uint64_t files = 0;
    const auto options = fs::directory_options::skip_permission_denied;
    for (const fs::directory_entry& z : fs::directory_iterator(folder, options, ec)) {
        std::int64_t zoom = 0;
        if (!Number(z.path().filename().string(), MAX_ZOOM + 1, zoom) || !z.is_directory(ec)) {
            continue;
        }
        const std::int64_t side = std::int64_t{1} << zoom;
        for (const fs::directory_entry& x : fs::directory_iterator(z.path(), options, ec)) {
            std::int64_t column = 0;
            if (!Number(x.path().filename().string(), side, column) || !x.is_directory(ec)) {
                continue;
            }
            for (const fs::directory_entry& y : fs::directory_iterator(x.path(), options, ec)) {
                if (++files > MOST_COVERAGE_FILES) {
                    coverage.m_bPartial = true;
                    // Ends only this column's folder. The count stays above the limit, so each
                    // later column folder stops at its first entry, and m_bPartial marks the
                    // totals as incomplete.
                    break;
                }
                const fs::path name = y.path().filename();
                std::int64_t row = 0;
                // "$" files are downloads that never finished: no tiles.
                if (!Number(name.stem().string(), side, row) || !y.is_regular_file(ec)) {
                    continue;
                }
                // An entry appears only with its first tile, so empty zoom folders leave no trace.
                ZoomCoverage& at = zooms[static_cast<std::int32_t>(zoom)];
                at.m_extent.m_nZoom = static_cast<std::int32_t>(zoom);
                Add(at, column, XyzRow(scheme, static_cast<std::int32_t>(zoom), row));
                ++suffixes[name.extension().string()];
            }
        }
    }
    if (zooms.empty()) {
        error = folder + " holds no tiles laid out as zoom/column/row (such as 10/518/352.png)";
        return false;
    }
    std::string suffix;
    std::uint64_t most = 0;
    for (const auto& [text, count] : suffixes) {
        // The commonest suffix stands for the whole folder: 900 of .png and 20 of .jpg give
        // {z}/{x}/{y}.png. A tie goes to the first in text order, the map's own.
        if (count > most) {
            most = count;
            suffix = text;
        }
    }
    coverage.m_strMask = "{z}/{x}/{y}" + suffix;
    for (auto& [zoom, at] : zooms) {
        coverage.m_zooms.push_back(at);
    }
    return true;
}

bool ReadMbtiles(const std::string& path, TileCoverage& coverage, std::string& error) {
    CMbtilesDb db;
    if (!db.OpenForReading(path, error)) {
        return false;
    }
    std::vector<MapTileRange> extents;
    if (!db.ZoomExtents(extents, error)) {
        return false;
    }
    for (const MapTileRange& extent : extents) {
        ZoomCoverage zoom;
        zoom.m_extent = extent;
        // Flipping reverses the order of rows, so the range's end becomes its start: at zoom 10
        // last is 1023, and rows 340 to 352 become 671 to 683.
        const std::int64_t last = (std::int64_t{1} << extent.m_nZoom) - 1;
        if (!db.ForEachPlace(
                extent.m_nZoom, extent.m_nX1, extent.m_nX2, last - extent.m_nY2,
                last - extent.m_nY1, [&](std::int64_t, std::int64_t) { ++zoom.m_nTiles; }, error)) {
            return false;
        }
        if (zoom.m_nTiles > 0) {
            coverage.m_zooms.push_back(zoom);
        }
    }
    std::sort(coverage.m_zooms.begin(), coverage.m_zooms.end(),
              [](const ZoomCoverage& a, const ZoomCoverage& b) {
                  return a.m_extent.m_nZoom < b.m_extent.m_nZoom;
              });
    if (coverage.m_zooms.empty()) {
        error = path + " holds no tiles";
        return false;
    }
    return true;
}

}  // namespace

bool ReadCoverage(const std::string& place, std::int32_t scheme, TileCoverage& coverage,
                  std::string& error) {
    // The readers only append their zooms, so a coverage used before must be emptied first.
    coverage = TileCoverage();
    const COutputDriver& driver = OutputDriverFor(place);
    if (!driver.IsFile()) {
        return ReadFolder(place, scheme, coverage, error);
    }
    if (std::string(driver.Name()) == "mbtiles") {
        return ReadMbtiles(place, coverage, error);
    }
    const std::unique_ptr<CMosaicSource> source =
        driver.OpenPlaces(place, std::string(), SCHEME_XYZ, error);
    if (source == nullptr) {
        return false;
    }
    for (std::int32_t zoom = 0; zoom <= MAX_ZOOM; ++zoom) {
        ZoomCoverage at;
        // A zoom that yields no extent is left out and its message dropped; only a place with no
        // zoom at all is an error.
        std::string none;
        if (source->Extent(zoom, at.m_extent, none) && !at.m_extent.Empty()) {
            // No tiles are counted on this path, so the flag keeps m_nTiles from being taken for a
            // real number.
            at.m_bCounted = false;
            coverage.m_zooms.push_back(at);
        }
    }
    if (coverage.m_zooms.empty()) {
        error = place + " holds no tiles";
        return false;
    }
    return true;
}
