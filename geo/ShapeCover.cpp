#include "geo/ShapeCover.h"

#include <algorithm>
#include <cmath>

namespace {

// As the area plan does: an edge within a billionth of a tile of a grid line lies on it.
double SnapToGridLine(double position, double tiles) {
    const double line = std::nearbyint(position);
    const double tolerance = 1e-9 + tiles * 1e-15;
    return std::fabs(position - line) <= tolerance ? line : position;
}

double ColumnPosition(const MapGrid& grid, double longitude, std::int32_t zoom, double tiles) {
    return SnapToGridLine(GridColumnPosition(grid, longitude, zoom), tiles);
}

// Sorted crossings of one line, paired into the spans of the inside along it.
void AddInsideSpans(std::vector<double>& crossings,
                    std::vector<std::pair<double, double>>& intervals) {
    std::sort(crossings.begin(), crossings.end());
    for (std::size_t i = 0; i + 1 < crossings.size(); i += 2) {
        intervals.emplace_back(crossings[i], crossings[i + 1]);
    }
}

}  // namespace

double RowLineLatitude(std::int32_t zoom, std::int64_t row) {
    return GridRowLatitude(MAP_GRIDS[0], zoom, row);
}

double CShapeCover::Edge::LonAt(double lat) const {
    if (lat <= m_dLat1) {
        return m_dLon1;
    }
    if (lat >= m_dLat2) {
        return m_dLon2;
    }
    return m_dLon1 + (lat - m_dLat1) / (m_dLat2 - m_dLat1) * (m_dLon2 - m_dLon1);
}

CShapeCover::CShapeCover(const GeoShape& shape) : m_bounds(shape.Bounds()) {
    for (const auto& ring : shape.m_rings) {
        for (std::size_t i = 0; i < ring.size(); ++i) {
            const GeoPoint& a = ring[i];
            const GeoPoint& b = ring[(i + 1) % ring.size()];
            if (a.m_dLon == b.m_dLon && a.m_dLat == b.m_dLat) {
                continue;
            }
            const bool up = a.m_dLat <= b.m_dLat;
            const GeoPoint& low = up ? a : b;
            const GeoPoint& high = up ? b : a;
            m_edges.push_back(Edge{low.m_dLon, low.m_dLat, high.m_dLon, high.m_dLat});
        }
    }
    std::sort(m_edges.begin(), m_edges.end(),
              [](const Edge& x, const Edge& y) { return x.m_dLat2 > y.m_dLat2; });
}

void CShapeCover::Scan(
    const MapGrid& grid, std::int32_t zoom, std::int64_t row1, std::int64_t row2,
    std::int64_t column1, std::int64_t column2,
    const std::function<void(std::int64_t row, const std::vector<ColumnSpan>& spans)>& onRow)
    const {
    const auto tiles = static_cast<double>(GridColumns(grid, zoom));
    std::vector<const Edge*> active;
    std::size_t next = 0;
    std::vector<std::pair<double, double>> intervals;  // longitudes
    std::vector<double> southCrossings;
    std::vector<double> northCrossings;
    std::vector<ColumnSpan> spans;
    double northLine = GridRowLatitude(grid, zoom, row1);
    for (std::int64_t row = row1; row <= row2; ++row) {
        const double southLine = GridRowLatitude(grid, zoom, row + 1);
        // As for columns, a shape within a billionth of a tile of a row line lies on it: the
        // band is narrowed by that much on both sides.
        const double tolerance = (northLine - southLine) * 1e-9;
        const double north = northLine - tolerance;
        const double south = southLine + tolerance;
        northLine = southLine;
        // Edges reaching below the band's north line join; those wholly above it leave for good,
        // since the rows run southwards.
        for (; next < m_edges.size() && m_edges[next].m_dLat2 > south; ++next) {
            if (m_edges[next].m_dLat1 < north) {
                active.push_back(&m_edges[next]);
            }
        }
        std::erase_if(active, [north](const Edge* e) { return e->m_dLat1 >= north; });
        intervals.clear();
        southCrossings.clear();
        northCrossings.clear();
        for (const Edge* e : active) {
            // The part of the edge inside the band, if it has any height (or lies along the
            // band, between its lines).
            const double low = std::max(e->m_dLat1, south);
            const double high = std::min(e->m_dLat2, north);
            if (high > low || e->m_dLat1 == e->m_dLat2) {
                const double a = e->LonAt(low);
                const double b = e->LonAt(high);
                intervals.emplace_back(std::min(a, b), std::max(a, b));
            }
            // The inside just above the south line and just below the north line: half-open
            // crossing rules, so that a vertex on a line is crossed once and an edge along it
            // not at all.
            if (e->m_dLat1 <= south && south < e->m_dLat2) {
                southCrossings.push_back(e->LonAt(south));
            }
            if (e->m_dLat1 < north && north <= e->m_dLat2) {
                northCrossings.push_back(e->LonAt(north));
            }
        }
        AddInsideSpans(southCrossings, intervals);
        AddInsideSpans(northCrossings, intervals);
        if (intervals.empty()) {
            continue;
        }
        std::sort(intervals.begin(), intervals.end());
        spans.clear();
        for (const auto& [west, east] : intervals) {
            const double a = ColumnPosition(grid, west, zoom, tiles);
            const double b = ColumnPosition(grid, east, zoom, tiles);
            // The columns whose inside the interval meets; a point on a grid line meets none.
            std::int64_t first = static_cast<std::int64_t>(std::floor(a));
            std::int64_t last = static_cast<std::int64_t>(std::ceil(b)) - 1;
            if (a == b && a == std::floor(a)) {
                continue;
            }
            last = std::max(last, first);
            first = std::max(first, column1);
            last = std::min(last, column2);
            if (first > last) {
                continue;
            }
            if (!spans.empty() && first <= spans.back().second + 1) {
                spans.back().second = std::max(spans.back().second, last);
            } else {
                spans.emplace_back(first, last);
            }
        }
        if (!spans.empty()) {
            onRow(row, spans);
        }
    }
}
