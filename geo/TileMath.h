#pragma once
// The arithmetic of the Web Mercator tile grid (EPSG:3857) that XYZ and TMS servers share.
// Columns count from 180 degrees west eastwards; XYZ rows from 85.0511 degrees north southwards.

#include <cstdint>
#include <string>

inline constexpr std::int32_t MAX_ZOOM = 30;

// Half the width of the grid in metres: the equator's half circumference on the sphere of
// radius 6378137 m.
inline constexpr double MERCATOR_HALF_WORLD = 20037508.342789244;

// A tile's bounds in EPSG:3857 metres.
struct MercatorBounds {
    double m_dMinX = 0;
    double m_dMinY = 0;
    double m_dMaxX = 0;
    double m_dMaxY = 0;
};

// The bounds of the XYZ tile (zoom, column, row). Every edge is computed from its own grid
// line alone, so neighbouring tiles get bit-identical shared edges.
MercatorBounds TileBounds(std::int32_t zoom, std::int64_t column, std::int64_t row);

// "minx,miny,maxx,maxy", each number in its shortest form that reads back exactly: the BBOX
// of a WMS GetMap in EPSG:3857.
std::string FormatBbox(const MercatorBounds& bounds);

// The quadkey of the XYZ tile: `zoom` digits 0-3, empty at zoom 0.
std::string Quadkey(std::int32_t zoom, std::int64_t column, std::int64_t row);

// The row counted from the other side of the grid (XYZ <-> TMS): 2^zoom - 1 - row. Which
// scheme counts from which side is the tile-scheme table's (geo/TileScheme.h).
inline constexpr std::int64_t FlipRow(std::int32_t zoom, std::int64_t row) {
    return (std::int64_t{1} << zoom) - 1 - row;
}
