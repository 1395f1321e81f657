/*
 * Measures a shape, and carries it between processes as lines of text. FormatShapeText writes what
 * ParseShapeText reads: a summary line, then rings that each announce how many point lines follow.
 * The parser moves one offset forward through the text with NextLine, so a ring's count decides
 * which lines are points and where the next ring line is expected. It clears the caller's shape
 * first and fills it on the way, so after an error message the shape may hold just the rings read
 * so far.
 */
#include "geo/GeoShape.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include <algorithm>
#include <limits>

GeoArea GeoShape::Bounds() const {
    // The box starts inside out, so the first point sets all four edges. Without a point west
    // stays above east and a zero area is returned; a single point gives west equal to east and is
    // kept.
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

namespace {

void AppendNumber(std::string& text, double value) {
    // The shortest exact form of a double takes at most 24 characters, as in
    // -2.2250738585072014e-308, so the conversion cannot run out of room.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    text.append(buffer, result.ptr);
}

// The next line of `text` from `at` (without its "\n"); false at the end.
bool NextLine(std::string_view text, std::size_t& at, std::string_view& line) {
    if (at >= text.size()) {
        return false;
    }
    const std::size_t end = text.find('\n', at);
    line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // After a final "\n" the offset equals the size, so the text yields no extra empty line at its
    // end.
    at = end == std::string_view::npos ? text.size() : end + 1;
    return true;
}

bool ParseNumber(std::string_view text, double& value) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size() &&
           std::isfinite(value);
}

}  // namespace

std::string FormatShapeText(const GeoShape& shape) {
    // The summary must hold no line break: ParseShapeText would take the rest of it for a ring
    // line.
    std::string text = "summary " + shape.m_strSummary + "\n";
    for (const auto& ring : shape.m_rings) {
        text += "ring " + std::to_string(ring.size()) + "\n";
        for (const GeoPoint& point : ring) {
            AppendNumber(text, point.m_dLon);
            text += ' ';
            AppendNumber(text, point.m_dLat);
            text += '\n';
        }
    }
    return text;
}

std::string ParseShapeText(std::string_view text, GeoShape& shape) {
    shape = GeoShape{};
    std::size_t at = 0;
    std::string_view line;
    if (!NextLine(text, at, line) || line.substr(0, 8) != "summary ") {
        return "The shape program's answer has no summary";
    }
    shape.m_strSummary.assign(line.substr(8));
    std::size_t points = 0;
    while (NextLine(text, at, line)) {
        std::size_t count = 0;
        // substr throws when it starts past the end, so the start is held to the line's length. A
        // line "ab" gives an empty number, which from_chars refuses.
        const std::string_view number = line.substr(line.size() < 5 ? line.size() : 5);
        const auto parsed = std::from_chars(number.data(), number.data() + number.size(), count);
        if (line.substr(0, 5) != "ring " || parsed.ec != std::errc() ||
            parsed.ptr != number.data() + number.size() || count < 3) {
            return "The shape program's answer has a bad ring line";
        }
        // `points` never exceeds the limit, so the subtraction cannot wrap, whereas `points +
        // count` could for a huge count. With 4,999,990 points taken, a ring of 20 fails as 20 >
        // 10. The test also comes before reserve, which bounds the memory a ring line can ask for.
        if (count > MAX_SHAPE_POINTS - points) {
            return "The shape has more than " + std::to_string(MAX_SHAPE_POINTS) + " points";
        }
        points += count;
        std::vector<GeoPoint> ring;
        ring.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t space = 0;
            GeoPoint point;
            // The order of the tests matters: NextLine refills `line`, then `space` is set, then
            // both halves are cut with it. Longitudes may run a full turn past 180 degrees, so a
            // ring can go from 170 to 190 without a jump, and Bounds() can lie outside -180..180
            // as well.
            if (!NextLine(text, at, line) || (space = line.find(' ')) == std::string_view::npos ||
                !ParseNumber(line.substr(0, space), point.m_dLon) ||
                !ParseNumber(line.substr(space + 1), point.m_dLat) || point.m_dLon < -540 ||
                point.m_dLon > 540 || point.m_dLat < -90 || point.m_dLat > 90) {
                return "The shape program's answer has a bad point";
            }
            ring.push_back(point);
        }
        shape.m_rings.push_back(std::move(ring));
    }
    if (shape.m_rings.empty()) {
        return "The shape program's answer holds no ring";
    }
    return "";
}
