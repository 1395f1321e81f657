#pragma once
// The conventions of an MBTiles file that are not SQL: the image signature that names the
// `format`, and the degrees of `bounds` and `center`. The picture uses the same tile ranges.
// The area arithmetic here is the small part that the MBTiles metadata and the picture need;
// the geo library's per-zoom ranges can take its place once they are in.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "geo/GeoArea.h"
#include "geo/MapGrid.h"

// A tile bigger than this is not a map tile: the bound of a tile read from a folder or from an
// MBTiles file where no job gives one (a merge, a picture).
constexpr std::size_t MAX_TILE_BYTES = std::size_t{64} << 20;
// Nor is an image wider or higher than this many pixels: no reader decodes it (4096 x 4096
// pixels of 16-bit RGBA would take 128 MiB each, and a few of them a picture's memory).
constexpr int MAX_TILE_SIDE = 1024;

// "png", "jpg", "webp" or "pbf" (a vector tile, by its first bytes only) from the first bytes
// of a tile; "" for anything else (the formats that map programs read from an MBTiles file).
const char* TileImageFormat(const char* data, std::size_t length);

// The pixel size that a PNG, JPEG or WebP tile's header states, read from its first bytes
// without decoding; false where the header does not say (then nothing is known).
bool TileImageSize(const char* data, std::size_t length, int& width, int& height);

// The file's name without folder and extension: a tileset's default name.
std::string TilesetNameOf(const std::string& path);

struct JobSettings;
// "" or the text that refuses a job's Name, Description or Attribution for a file of tiles: a
// control character (a tab aside), which a reader would carry into a header or a line of text.
std::string TilesetTextError(const JobSettings& settings);

// West, south, east, north in degrees (WGS 84), as MBTiles `bounds` holds them.
struct LonLatBounds {
    double m_dWest = 0;
    double m_dSouth = 0;
    double m_dEast = 0;
    double m_dNorth = 0;
};

// The XYZ tiles from (m_nX1, m_nY1) to (m_nX2, m_nY2), both inclusive, at one zoom.
struct MapTileRange {
    std::int32_t m_nZoom = 0;
    std::int64_t m_nX1 = 0;
    std::int64_t m_nY1 = 0;
    std::int64_t m_nX2 = -1;
    std::int64_t m_nY2 = -1;

    bool Empty() const { return m_nX2 < m_nX1 || m_nY2 < m_nY1; }
    std::int64_t Width() const { return Empty() ? 0 : m_nX2 - m_nX1 + 1; }
    std::int64_t Height() const { return Empty() ? 0 : m_nY2 - m_nY1 + 1; }
};

// "west,south,east,north" in degrees, spaces allowed around the numbers. Latitudes beyond
// the grid are clamped to it. An area that crosses the antimeridian (west > east) is refused.
bool ParseAreaText(std::string_view text, LonLatBounds& area, std::string& error,
                   const MapGrid& grid = MAP_GRIDS[0]);

// The tiles that the area touches at `zoom`: an edge that lies exactly on a grid line does
// not take in the tile beyond it.
MapTileRange AreaTileRange(const LonLatBounds& area, std::int32_t zoom,
                           const MapGrid& grid = MAP_GRIDS[0]);

// The degrees covered by a range of tiles.
LonLatBounds TileRangeDegrees(const MapTileRange& range);

LonLatBounds UnionBounds(const LonLatBounds& a, const LonLatBounds& b);

// "w,s,e,n" (each number in its shortest exact form) and back; the reader accepts the text
// of other writers (any spaces) and refuses anything but four numbers.
std::string FormatBoundsText(const LonLatBounds& bounds);
bool ParseBoundsText(std::string_view text, LonLatBounds& bounds);

// The degrees of the tiles that the area touches at `zoom`: the edges of the tile grid, so
// that a reader that places the file's raster by its bounds (GDAL, QGIS) puts the tiles'
// pixels exactly on the grid. An area across the antimeridian touches tiles at both ends of
// the grid, and a rectangle that cannot wrap holds them only from -180 to 180.
LonLatBounds AreaTileEdges(const GeoArea& area, std::int32_t zoom);

// The middle of an area: halfway along its eastward span from west to east (across 180
// degrees when west lies east of east), in -180..180, and halfway from south to north.
struct LonLatPoint {
    double m_dLon = 0;
    double m_dLat = 0;
};
LonLatPoint AreaMiddle(const LonLatBounds& area);

// The zoom that `center` names: the middle one of the file's zooms.
std::int32_t CenterZoom(std::int32_t minZoom, std::int32_t maxZoom);

// "lon,lat,zoom", the degrees to six decimals (a tenth of a metre) without trailing zeros,
// so that no noise of the arithmetic shows; of bounds, their middle.
std::string FormatCenterText(const LonLatPoint& center, std::int32_t zoom);
std::string FormatCenterText(const LonLatBounds& bounds, std::int32_t zoom);
