#pragma once
// The tiles of a grid (geo/MapGrid.h) that a shape covers, a row at a time.
//
// A tile belongs to the cover when its inside and the shape's inside overlap (the overlap has
// an area); a tile that only touches the shape along an edge or at a corner is left out. Tile
// rows are bands between two latitudes and the shape's edges are straight in degrees, so for a
// row the columns are those whose longitudes meet the part of the shape inside the band: the
// shape's edges clipped to the band, and the shape's inside along the band's two lines. As in
// the area plan, a shape within a billionth of a tile of a grid line counts as on it, so that
// shapes drawn along published tile corners select their tiles and no sliver of the next.
//
// Edges are sorted by latitude once; a scan over rows keeps only the edges that reach the
// current row, so a zoom level costs O(edges + rows + crossings) and holds nothing per tile.

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "geo/GeoShape.h"
#include "geo/MapGrid.h"

// Columns first..last (inclusive) of one row.
using ColumnSpan = std::pair<std::int64_t, std::int64_t>;

class CShapeCover {
public:
    explicit CShapeCover(const GeoShape& shape);

    GeoArea Bounds() const { return m_bounds; }
    std::size_t EdgeCount() const { return m_edges.size(); }

    // For every XYZ row from `row1` to `row2` (north to south) of `grid` at `zoom`, the columns of
    // the cover between `column1` and `column2`, in increasing order, disjoint and not adjacent;
    // rows without any are skipped. `spans` is valid during the call only.
    void Scan(const MapGrid& grid, std::int32_t zoom, std::int64_t row1, std::int64_t row2,
              std::int64_t column1, std::int64_t column2,
              const std::function<void(std::int64_t row, const std::vector<ColumnSpan>& spans)>&
                  onRow) const;

private:
    struct Edge {
        double m_dLon1;  // the end with the lower latitude
        double m_dLat1;
        double m_dLon2;
        double m_dLat2;
        double LonAt(double lat) const;
    };

    std::vector<Edge> m_edges;  // by the higher end's latitude, northernmost first
    GeoArea m_bounds;
};

// The latitude of the line between XYZ rows `row` - 1 and `row` on the Web Mercator grid of
// 2^zoom rows (GridRowLatitude for any grid):
// 85.0511287798 at row 0, -85.0511287798 at row 2^zoom.
double RowLineLatitude(std::int32_t zoom, std::int64_t row);
