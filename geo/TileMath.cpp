#include "geo/TileMath.h"

#include <charconv>

namespace {

// The metre coordinate of grid line `index` of 2^zoom lines, counted from the west (or from
// the north when `fromNorth`).
double GridLine(std::int32_t zoom, std::int64_t index, bool fromNorth) {
    const double size = 2.0 * MERCATOR_HALF_WORLD / static_cast<double>(std::int64_t{1} << zoom);
    const double offset = static_cast<double>(index) * size;
    // The north-counted line is the exact negation of the west-counted one, so that a y edge
    // prints as the x edge of the same magnitude does.
    const double fromWest = offset - MERCATOR_HALF_WORLD;
    return fromNorth ? 0.0 - fromWest : fromWest;  // 0 - 0 is +0, never "-0"
}

void AppendShortest(std::string& out, double value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out.append(buffer, result.ptr);
}

}  // namespace

MercatorBounds TileBounds(std::int32_t zoom, std::int64_t column, std::int64_t row) {
    MercatorBounds b;
    b.m_dMinX = GridLine(zoom, column, false);
    b.m_dMaxX = GridLine(zoom, column + 1, false);
    b.m_dMaxY = GridLine(zoom, row, true);
    b.m_dMinY = GridLine(zoom, row + 1, true);
    return b;
}

std::string FormatBbox(const MercatorBounds& bounds) {
    std::string out;
    out.reserve(80);
    AppendShortest(out, bounds.m_dMinX);
    out.push_back(',');
    AppendShortest(out, bounds.m_dMinY);
    out.push_back(',');
    AppendShortest(out, bounds.m_dMaxX);
    out.push_back(',');
    AppendShortest(out, bounds.m_dMaxY);
    return out;
}

std::string Quadkey(std::int32_t zoom, std::int64_t column, std::int64_t row) {
    std::string key(static_cast<std::size_t>(zoom), '0');
    for (std::int32_t i = zoom; i > 0; --i) {
        const std::int64_t mask = std::int64_t{1} << (i - 1);
        key[static_cast<std::size_t>(zoom - i)] =
            static_cast<char>('0' + ((column & mask) != 0 ? 1 : 0) + ((row & mask) != 0 ? 2 : 0));
    }
    return key;
}
