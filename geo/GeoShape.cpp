#include "geo/GeoShape.h"

#include <algorithm>
#include <limits>

GeoArea GeoShape::Bounds() const {
    double west = std::numeric_limits<double>::infinity();
    double south = west;
    double east = -west;
    double north = -west;
    for (const auto& ring : m_rings) {
        for (const GeoPoint& p : ring) {
            west = std::min(west, p.m_dLon);
            east = std::max(east, p.m_dLon);
            south = std::min(south, p.m_dLat);
            north = std::max(north, p.m_dLat);
        }
    }
    if (west > east) {
        return GeoArea{};
    }
    return GeoArea{west, south, east, north};
}

std::size_t GeoShape::PointCount() const {
    std::size_t count = 0;
    for (const auto& ring : m_rings) {
        count += ring.size();
    }
    return count;
}
