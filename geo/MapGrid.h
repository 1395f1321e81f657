#pragma once
// The tile grids a job's tiles can lie on, all in one table that the rest of the program asks:
// the Web Mercator grid of XYZ and TMS servers (EPSG:3857, one tile at zoom 0), and the
// geographic grid of WMTS's WorldCRS84Quad (two tiles of 180 x 180 degrees at zoom 0, the
// grid of gdal2tiles' geodetic profile and MapCache's WGS84 grid).
//
// A tile's place is a column counted from 180 degrees west and an XYZ row counted from the
// grid's northern edge; a tile scheme (geo/TileScheme.h) only says how those are numbered.
// Two rows of the table share the geographic grid and differ only in how a box is written: a
// WMS 1.3.0 server in EPSG:4326 takes latitudes first, a WMS 1.1.1 server (and CRS:84) takes
// longitudes first.

#include <cstdint>
#include <string>
#include <string_view>

#include "geo/TileMath.h"

// The stored Grid values (settings and .vsk files keep these numbers: never renumber).
enum : std::int32_t {
    GRID_MERCATOR = 0,  // EPSG:3857, boxes in metres, east then north
    GRID_CRS84 = 1,     // WorldCRS84Quad, boxes in degrees, longitudes first
    GRID_EPSG4326 = 2,  // WorldCRS84Quad, boxes in degrees, latitudes first
};

struct MapGrid {
    std::int32_t m_nId;           // the stored Grid value
    const char* m_szName;         // as typed and printed: --grid crs84
    const char* m_szLabel;        // as messages and the plan show it
    std::int32_t m_nEpsg;         // the CRS of its boxes and pictures: 3857 or 4326
    bool m_bGeographic;           // boxes in degrees, rows are bands of equal latitude
    std::int32_t m_nColumnShift;  // 2^(zoom + shift) columns at a zoom; rows are always 2^zoom
    bool m_bLatitudeFirst;        // a box is written south,west,north,east
};

inline constexpr MapGrid MAP_GRIDS[] = {
    {GRID_MERCATOR, "mercator", "Web Mercator (EPSG:3857)", 3857, false, 0, false},
    {GRID_CRS84, "crs84", "WorldCRS84Quad (CRS84, longitude first)", 4326, true, 1, false},
    {GRID_EPSG4326, "epsg4326", "WorldCRS84Quad (EPSG:4326, latitude first)", 4326, true, 1, true},
};

// The row of that id, or null for a number that is no grid.
const MapGrid* FindGrid(std::int32_t id);
// The row of that name (exact, lower case as typed), or null.
const MapGrid* FindGridByName(std::string_view name);
// The Web Mercator row for a number that is no grid, so that a caller past validation always
// has one.
const MapGrid& GridOrMercator(std::int32_t id);
// "mercator, crs84 or epsg4326".
std::string GridNamesText();
// "0 (mercator), 1 (crs84) or 2 (epsg4326)".
std::string GridIdsText();

// The columns and rows of the grid at `zoom` (0..MAX_ZOOM).
inline constexpr std::int64_t GridColumns(const MapGrid& grid, std::int32_t zoom) {
    return std::int64_t{1} << (zoom + grid.m_nColumnShift);
}
inline constexpr std::int64_t GridRows(std::int32_t zoom) {
    return std::int64_t{1} << zoom;
}

// The latitude beyond which the grid has no rows: 85.0511287798 for Web Mercator, 90 for the
// geographic grid.
double GridMaxLatitude(const MapGrid& grid);

// The bounds of the XYZ tile (zoom, column, row) in the grid's CRS (metres or degrees, x east
// and y north whatever the box order). Every edge comes from its own grid line alone, so
// neighbouring tiles share bit-identical edges.
MercatorBounds GridTileBounds(const MapGrid& grid, std::int32_t zoom, std::int64_t column,
                              std::int64_t row);

// The size of one pixel of a 256-pixel tile at `zoom` in the grid's units.
double GridPixelSize(const MapGrid& grid, std::int32_t zoom);
// The x of the grid's western edge and the y of its northern edge.
double GridWestEdge(const MapGrid& grid);
double GridNorthEdge(const MapGrid& grid);

// The box as a WMS BBOX in the grid's order: "minx,miny,maxx,maxy", or "miny,minx,maxy,maxx"
// for a latitude-first grid; each number in its shortest form that reads back exactly.
std::string FormatGridBbox(const MapGrid& grid, const MercatorBounds& bounds);

// Where a longitude and a latitude fall on the columns and rows (from the north) of the grid at
// a zoom, in tiles: 0 at the western and northern edge. Latitudes beyond the grid's limit land
// on its edges.
double GridColumnPosition(const MapGrid& grid, double longitude, std::int32_t zoom);
double GridRowPosition(const MapGrid& grid, double latitude, std::int32_t zoom);

// The latitude of the line between XYZ rows `row` - 1 and `row` at `zoom`: the grid's northern
// limit at row 0, its southern one at row 2^zoom.
double GridRowLatitude(const MapGrid& grid, std::int32_t zoom, std::int64_t row);
