/*
 * Looks up the rows of MAP_GRIDS and converts between tile numbers and coordinates on the grid a
 * row describes. The functions keep no state; the calculations take the row as an argument and
 * branch on m_bGeographic, with even steps in degrees on one side and the Mercator formulas on the
 * other. Boxes stay x east and y north throughout, and m_bLatitudeFirst matters first when
 * FormatGridBbox writes one as text.
 */
#include "geo/MapGrid.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <vector>

#include "geo/GeoArea.h"

namespace {

// "a", "a or b", "a, b or c".
std::string OrList(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += i + 1 == items.size() ? " or " : ", ";
        }
        out += items[i];
    }
    return out;
}

// A grid line of the geographic grid in degrees: `index` tiles of 180 / 2^zoom degrees from
// `edge`, exact for every line (a product by a power of two and one sum).
double DegreeLine(std::int32_t zoom, std::int64_t index, double edge, double sign) {
    return edge + sign * std::ldexp(static_cast<double>(index) * 180.0, -zoom);
}

void AppendShortest(std::string& out, double value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out.append(buffer, result.ptr);
}

}  // namespace

const MapGrid* FindGrid(std::int32_t id) {
    // The result points into the constant table, so it stays valid for the whole run and is not
    // the caller's to free.
    for (const MapGrid& grid : MAP_GRIDS) {
        if (grid.m_nId == id) {
            return &grid;
        }
    }
    return nullptr;
}

const MapGrid* FindGridByName(std::string_view name) {
    for (const MapGrid& grid : MAP_GRIDS) {
        if (name == grid.m_szName) {
            return &grid;
        }
    }
    return nullptr;
}

const MapGrid& GridOrMercator(std::int32_t id) {
    const MapGrid* grid = FindGrid(id);
    // The fallback is taken by position, so the Mercator row must stay first in MAP_GRIDS.
    return grid != nullptr ? *grid : MAP_GRIDS[0];
}

std::string GridNamesText() {
    std::vector<std::string> names;
    for (const MapGrid& grid : MAP_GRIDS) {
        names.emplace_back(grid.m_szName);
    }
    return OrList(names);
}

std::string GridIdsText() {
    std::vector<std::string> ids;
    for (const MapGrid& grid : MAP_GRIDS) {
        ids.push_back(std::to_string(grid.m_nId) + " (" + grid.m_szName + ")");
    }
    return OrList(ids);
}

double GridMaxLatitude(const MapGrid& grid) {
    return grid.m_bGeographic ? 90.0 : MERCATOR_MAX_LATITUDE;
}

MercatorBounds GridTileBounds(const MapGrid& grid, std::int32_t zoom, std::int64_t column,
                              std::int64_t row) {
    if (!grid.m_bGeographic) {
        return TileBounds(zoom, column, row);
    }
    MercatorBounds b;
    b.m_dMinX = DegreeLine(zoom, column, -180.0, 1.0);
    b.m_dMaxX = DegreeLine(zoom, column + 1, -180.0, 1.0);
    // Rows count southward, so a tile's own line is its top edge and the next line its bottom: at
    // zoom 1, row 0 spans 90 down to 0.
    b.m_dMaxY = DegreeLine(zoom, row, 90.0, -1.0);
    b.m_dMinY = DegreeLine(zoom, row + 1, 90.0, -1.0);
    return b;
}

double GridPixelSize(const MapGrid& grid, std::int32_t zoom) {
    // A tile has 256 = 2^8 pixels a side, hence zoom + 8. At zoom 0 a geographic pixel is 180 /
    // 256 = 0.703125 degrees.
    return grid.m_bGeographic ? std::ldexp(180.0, -(zoom + 8))
                              : 2.0 * MERCATOR_HALF_WORLD / std::ldexp(1.0, zoom + 8);
}

double GridWestEdge(const MapGrid& grid) {
    return grid.m_bGeographic ? -180.0 : -MERCATOR_HALF_WORLD;
}

double GridNorthEdge(const MapGrid& grid) {
    return grid.m_bGeographic ? 90.0 : MERCATOR_HALF_WORLD;
}

std::string FormatGridBbox(const MapGrid& grid, const MercatorBounds& bounds) {
    if (!grid.m_bLatitudeFirst) {
        return FormatBbox(bounds);
    }
    std::string out;
    out.reserve(80);
    // Tile column 0, row 0 at zoom 1 of the latitude-first grid comes out as "0,-180,90,-90".
    for (const double value : {bounds.m_dMinY, bounds.m_dMinX, bounds.m_dMaxY, bounds.m_dMaxX}) {
        if (!out.empty()) {
            out.push_back(',');
        }
        AppendShortest(out, value);
    }
    return out;
}

double GridColumnPosition(const MapGrid& grid, double longitude, std::int32_t zoom) {
    // Exact for every longitude on a grid line: those are multiples of 360 / columns minus
    // 180, and the sum, the power-of-two product and the correctly rounded quotient keep them.
    return (longitude + 180.0) * static_cast<double>(GridColumns(grid, zoom)) / 360.0;
}

double GridRowPosition(const MapGrid& grid, double latitude, std::int32_t zoom) {
    const double tiles = std::ldexp(1.0, zoom);
    const double limit = GridMaxLatitude(grid);
    // Both limits are answered before any formula, so the edges come out as exactly 0 and `tiles`,
    // and atanh never sees the sine of a pole, where it would be infinite.
    if (latitude >= limit) {
        return 0.0;
    }
    if (latitude <= -limit) {
        return tiles;
    }
    if (grid.m_bGeographic) {
        return (90.0 - latitude) * tiles / 180.0;
    }
    // The spherical Mercator y in the form atanh(sin(lat)), which stays accurate near the
    // equator and the poles.
    const double y = std::atanh(std::sin(latitude * (std::numbers::pi / 180.0)));
    // y runs from pi at the northern edge to -pi at the southern one, so the fraction runs from 0
    // to 1 with the equator at 0.5. The clamp keeps rounding from pushing a position off the grid.
    const double fraction = 0.5 - y / (2.0 * std::numbers::pi);
    return std::clamp(fraction, 0.0, 1.0) * tiles;
}

double GridRowLatitude(const MapGrid& grid, std::int32_t zoom, std::int64_t row) {
    if (grid.m_bGeographic) {
        return DegreeLine(zoom, row, 90.0, -1.0);
    }
    const double tiles = std::ldexp(1.0, zoom);
    // Undoes the formula of GridRowPosition: y is pi at row 0 and -pi at row 2^zoom. Row 1 at zoom
    // 1 gives y = 0, the equator.
    const double y = std::numbers::pi * (1.0 - 2.0 * static_cast<double>(row) / tiles);
    return std::atan(std::sinh(y)) * (180.0 / std::numbers::pi);
}
