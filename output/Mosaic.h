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

struct GeoShape;

// The memory a picture may take for its pixels (tiles, overview cells, GDAL's cache), whatever
// its size: a picture that would need more is refused before it starts.
constexpr std::int64_t MOSAIC_MEMORY_BOUND = std::int64_t{512} << 20;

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
    std::int64_t m_nMemoryBound = MOSAIC_MEMORY_BOUND;
    // Where set, pixels whose centre lies outside the shape (degrees, even-odd, edges straight
    // in degrees as the job's tiles take them) are transparent. Not owned.
    const GeoShape* m_pCut = nullptr;
};

struct MosaicResult {
    std::int32_t m_nTileSize = 0;  // pixels; the first tile's
    std::uint64_t m_nPlaced = 0;
    std::uint64_t m_nMissing = 0;
    std::uint64_t m_nUnreadable = 0;  // left transparent; the first one is named below
    std::string m_strFirstUnreadable;
};

// The picture of `range` (XYZ numbering) at `out`, which appears only when complete. Refused
// before any work when its pixels (4 bytes each, a third more with overviews) would not fit
// the free space of `out`'s folder, or its working memory would pass the options' bound; a
// GDAL error while it is written (a full disk, libtiff) fails it, and nothing is left.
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
    // A file of the shape to cut the picture to, as the shape program writes it; empty: none.
    std::string m_strCut;
};
bool MakeMosaic(const MosaicRequest& request, std::string& error, MosaicResult* result = nullptr,
                const MosaicOptions& options = MosaicOptions());
