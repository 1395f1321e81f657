#include "output/MbtilesFormat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "geo/TileMath.h"

namespace {

constexpr double EARTH_RADIUS = 6378137.0;
constexpr double PI = 3.14159265358979323846;

// Splits at commas and reads each piece as a decimal number, spaces and tabs around it
// allowed (std::from_chars, so the user's locale plays no part).
bool ParseNumbers(std::string_view text, std::vector<double>& numbers) {
    numbers.clear();
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        std::string_view piece = text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) {
            piece.remove_prefix(1);
        }
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) {
            piece.remove_suffix(1);
        }
        if (!piece.empty() && piece.front() == '+') {
            piece.remove_prefix(1);
        }
        double value = 0;
        const auto result = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (piece.empty() || result.ec != std::errc() ||
            result.ptr != piece.data() + piece.size() || !std::isfinite(value)) {
            return false;
        }
        numbers.push_back(value);
        if (comma == std::string_view::npos) {
            return true;
        }
        start = comma + 1;
    }
}

void AppendShortest(std::string& out, double value) {
    if (value == 0) {
        value = 0;  // no "-0"
    }
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out.append(buffer, result.ptr);
}

double MercatorX(double longitude) {
    return longitude * MERCATOR_HALF_WORLD / 180.0;
}

double MercatorY(double latitude) {
    return EARTH_RADIUS * std::log(std::tan(PI / 4 + latitude * PI / 360.0));
}

double Longitude(double x) {
    return x * 180.0 / MERCATOR_HALF_WORLD;
}

double Latitude(double y) {
    return (2 * std::atan(std::exp(y / EARTH_RADIUS)) - PI / 2) * 180.0 / PI;
}

// The grid index of a coordinate measured from the grid's west (or north) edge, with
// `upper` for the east (south) edge of an area: a value exactly on a line belongs to the
// tile before it.
std::int64_t GridIndex(double fromEdge, std::int32_t zoom, bool upper) {
    const double count = static_cast<double>(std::int64_t{1} << zoom);
    const double cell = fromEdge / (2 * MERCATOR_HALF_WORLD) * count;
    double index = upper ? std::ceil(cell) - 1 : std::floor(cell);
    index = std::clamp(index, 0.0, count - 1);
    return static_cast<std::int64_t>(index);
}

}  // namespace

const char* TileImageFormat(const char* data, std::size_t length) {
    if (length >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) {
        return "png";
    }
    if (length >= 3 && std::memcmp(data, "\xff\xd8\xff", 3) == 0) {
        return "jpg";
    }
    if (length >= 12 && std::memcmp(data, "RIFF", 4) == 0 &&
        std::memcmp(data + 8, "WEBP", 4) == 0) {
        return "webp";
    }
    return "";
}

bool ParseAreaText(std::string_view text, LonLatBounds& area, std::string& error) {
    std::vector<double> n;
    if (!ParseNumbers(text, n) || n.size() != 4) {
        error = "Area needs four numbers: west,south,east,north";
        return false;
    }
    if (n[0] < -180 || n[0] > 180 || n[2] < -180 || n[2] > 180) {
        error = "Area: longitudes must lie between -180 and 180";
        return false;
    }
    if (n[1] < -90 || n[1] > 90 || n[3] < -90 || n[3] > 90) {
        error = "Area: latitudes must lie between -90 and 90";
        return false;
    }
    if (n[1] > n[3]) {
        error = "Area: south lies north of north";
        return false;
    }
    if (n[0] > n[2]) {
        error = "Area: west lies east of east (an area across the antimeridian needs two parts)";
        return false;
    }
    area.m_dWest = n[0];
    area.m_dSouth = std::clamp(n[1], -MERCATOR_MAX_LATITUDE, MERCATOR_MAX_LATITUDE);
    area.m_dEast = n[2];
    area.m_dNorth = std::clamp(n[3], -MERCATOR_MAX_LATITUDE, MERCATOR_MAX_LATITUDE);
    return true;
}

MapTileRange AreaTileRange(const LonLatBounds& area, std::int32_t zoom) {
    MapTileRange range;
    range.m_nZoom = zoom;
    const double west = MercatorX(area.m_dWest) + MERCATOR_HALF_WORLD;
    const double east = MercatorX(area.m_dEast) + MERCATOR_HALF_WORLD;
    const double north = MERCATOR_HALF_WORLD - MercatorY(area.m_dNorth);
    const double south = MERCATOR_HALF_WORLD - MercatorY(area.m_dSouth);
    range.m_nX1 = GridIndex(west, zoom, false);
    range.m_nY1 = GridIndex(north, zoom, false);
    // An area of no width (a point, or a line on a grid line) still touches one tile.
    range.m_nX2 = std::max(range.m_nX1, GridIndex(east, zoom, east > west));
    range.m_nY2 = std::max(range.m_nY1, GridIndex(south, zoom, south > north));
    return range;
}

LonLatBounds TileRangeDegrees(const MapTileRange& range) {
    const MercatorBounds nw = TileBounds(range.m_nZoom, range.m_nX1, range.m_nY1);
    const MercatorBounds se = TileBounds(range.m_nZoom, range.m_nX2, range.m_nY2);
    LonLatBounds b;
    b.m_dWest = Longitude(nw.m_dMinX);
    b.m_dNorth = Latitude(nw.m_dMaxY);
    b.m_dEast = Longitude(se.m_dMaxX);
    b.m_dSouth = Latitude(se.m_dMinY);
    return b;
}

LonLatBounds UnionBounds(const LonLatBounds& a, const LonLatBounds& b) {
    LonLatBounds u;
    u.m_dWest = std::min(a.m_dWest, b.m_dWest);
    u.m_dSouth = std::min(a.m_dSouth, b.m_dSouth);
    u.m_dEast = std::max(a.m_dEast, b.m_dEast);
    u.m_dNorth = std::max(a.m_dNorth, b.m_dNorth);
    return u;
}

std::string FormatBoundsText(const LonLatBounds& bounds) {
    std::string out;
    AppendShortest(out, bounds.m_dWest);
    out.push_back(',');
    AppendShortest(out, bounds.m_dSouth);
    out.push_back(',');
    AppendShortest(out, bounds.m_dEast);
    out.push_back(',');
    AppendShortest(out, bounds.m_dNorth);
    return out;
}

bool ParseBoundsText(std::string_view text, LonLatBounds& bounds) {
    std::vector<double> n;
    if (!ParseNumbers(text, n) || n.size() != 4) {
        return false;
    }
    bounds = {n[0], n[1], n[2], n[3]};
    return true;
}

std::string FormatCenterText(const LonLatBounds& bounds, std::int32_t zoom) {
    std::string out;
    AppendShortest(out, (bounds.m_dWest + bounds.m_dEast) / 2);
    out.push_back(',');
    AppendShortest(out, (bounds.m_dSouth + bounds.m_dNorth) / 2);
    out.push_back(',');
    out += std::to_string(zoom);
    return out;
}
