/*
 * Converts between areas in degrees, ranges of tiles and the text that MBTiles metadata holds, and
 * reads a tile's format and pixel size from its first bytes. An area's text goes through the job's
 * parser into bounds, AreaRanges turns bounds into tiles, TileRangeDegrees turns tiles back into
 * degrees, and the Format functions write those as text. The functions share no state, so they can
 * be called in any order. Failure shows in the return value: false, an empty range or, for the
 * format, an empty string.
 */
#include "output/MbtilesFormat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/JobSettings.h"
#include "engine/TileSignature.h"
#include "geo/AreaPlan.h"
#include "geo/TileMath.h"
#include "geo/TileScheme.h"

namespace {

// The sphere of Web Mercator, in metres; Latitude gives right degrees only for a y measured on
// this same sphere.
constexpr double EARTH_RADIUS = 6378137.0;
constexpr double PI = 3.14159265358979323846;

// Splits at commas and reads each piece as a decimal number, spaces and tabs around it
// allowed (std::from_chars, so the user's locale plays no part).
bool ParseNumbers(std::string_view text, std::vector<double>& numbers) {
    // Cleared first, so nothing of an earlier call stays; after a failure it holds the numbers
    // before the bad piece.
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
        // std::from_chars accepts a minus sign but no plus, so a plus is taken off first.
        if (!piece.empty() && piece.front() == '+') {
            piece.remove_prefix(1);
        }
        double value = 0;
        const auto result = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // An empty piece refuses "1,,2", a comma at the end and an empty text. The end pointer
        // must reach the end of the piece, which refuses "12abc", and isfinite refuses "inf" and
        // "nan", which from_chars reads as numbers.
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

// Without a precision, std::to_chars writes the fewest digits that read back as the same double,
// so bounds survive a round trip through text. The longest such text has 24 characters and fits
// the buffer.
void AppendShortest(std::string& out, double value) {
    if (value == 0) {
        value = 0;  // no "-0"
    }
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out.append(buffer, result.ptr);
}

// Six decimals, the zeros at the end and a point before nothing left off: "2.2", "-17.5", "0".
void AppendRounded(std::string& out, double value) {
    // Ample for degrees: "-180.000000" takes 11 characters.
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 6);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    // The point stops this loop, so zeros of the whole part stay: "180.000000" becomes "180." and
    // then "180".
    while (text.back() == '0') {
        text.remove_suffix(1);
    }
    if (text.back() == '.') {
        text.remove_suffix(1);
    }
    // A tiny negative value gets here: -0.0000001 is written "-0.000000" and trimmed to "-0".
    if (text == "-0") {
        text = "0";
    }
    out.append(text);
}

// The inverse of the Mercator projection, from metres north of the equator to degrees. For y = 0
// the arctangent of 1 is PI / 4, which gives 0; for y = PI * EARTH_RADIUS the result is about
// 85.0511.
double Latitude(double y) {
    return (2 * std::atan(std::exp(y / EARTH_RADIUS)) - PI / 2) * 180.0 / PI;
}

}  // namespace

const char* TileImageFormat(const char* data, std::size_t length) {
    // The names MBTiles gives the formats its readers know.
    switch (ImageSignature(data, length)) {
        case TILE_FORMAT_PNG:
            return "png";
        case TILE_FORMAT_JPEG:
            return "jpg";
        case TILE_FORMAT_WEBP:
            return "webp";
        case TILE_FORMAT_MVT:
            return "pbf";
        default:
            return "";
    }
}

namespace {

// Like the two readers below, it checks no length: the caller must know that the bytes are there.
unsigned Big16(const unsigned char* p) {
    return unsigned{p[0]} << 8 | p[1];
}

unsigned Little16(const unsigned char* p) {
    return unsigned{p[1]} << 8 | p[0];
}

unsigned Little24(const unsigned char* p) {
    return unsigned{p[2]} << 16 | unsigned{p[1]} << 8 | p[0];
}

}  // namespace

// Each case tests the length before it reads at a fixed offset, so a truncated tile gives false.
// `width` and `height` are then left as they were.
bool TileImageSize(const char* data, std::size_t length, int& width, int& height) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    // Clamped because a PNG field can state up to 4294967295, more than an int holds. It returns
    // true so that a case can end with it.
    const auto set = [&](std::uint64_t w, std::uint64_t h) {
        width = static_cast<int>(std::min<std::uint64_t>(w, INT32_MAX));
        height = static_cast<int>(std::min<std::uint64_t>(h, INT32_MAX));
        return true;
    };
    switch (ImageSignature(data, length)) {
        case TILE_FORMAT_PNG:
            // IHDR comes first: its width and height are big-endian 32-bit numbers.
            if (length >= 24 && std::memcmp(p + 12, "IHDR", 4) == 0) {
                return set(std::uint64_t{Big16(p + 16)} << 16 | Big16(p + 18),
                           std::uint64_t{Big16(p + 20)} << 16 | Big16(p + 22));
            }
            return false;
        case TILE_FORMAT_JPEG: {
            // The markers up to the first start of frame (C0 to CF but C4, C8 and CC).
            std::size_t at = 2;
            // The farthest byte read below is at + 8, the low byte of the width, hence the 9. A
            // byte other than 0xff where a marker should stand ends the search.
            while (at + 9 <= length && p[at] == 0xff) {
                const unsigned marker = p[at + 1];
                if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 &&
                    marker != 0xcc) {
                    // After the marker come two bytes of length and one of precision, then the
                    // height at + 5 and the width at + 7, in that order.
                    return set(Big16(p + at + 7), Big16(p + at + 5));
                }
                // A segment's length counts its own two bytes but not the marker's two. A first
                // segment of length 16 moves `at` from 2 to 20; even a length of 0 moves it on by
                // 2, so the loop ends.
                at += 2 + Big16(p + at + 2);
            }
            return false;
        }
        case TILE_FORMAT_WEBP:
            if (length >= 30 && std::memcmp(p + 12, "VP8X", 4) == 0) {
                // The extended header stores each side of the canvas less one in 24 bits: 255
                // means 256 pixels.
                return set(Little24(p + 24) + 1ull, Little24(p + 27) + 1ull);
            }
            if (length >= 25 && std::memcmp(p + 12, "VP8L", 4) == 0) {
                // The lossless header packs both sides, each less one, into 14 bits apiece, width
                // lowest. The last byte is widened to unsigned before its shift, as bit 31 would
                // not fit a signed int.
                const std::uint32_t bits =
                    p[21] | p[22] << 8 | p[23] << 16 | static_cast<std::uint32_t>(p[24]) << 24;
                return set((bits & 0x3fff) + 1ull, (bits >> 14 & 0x3fff) + 1ull);
            }
            if (length >= 30 && std::memcmp(p + 12, "VP8 ", 4) == 0) {
                // The lossy header holds the sides themselves, not less one; the two bits above
                // the 14 are a scaling hint and are masked off.
                return set(Little16(p + 26) & 0x3fff, Little16(p + 28) & 0x3fff);
            }
            return false;
        default:
            return false;
    }
}

bool ParseAreaText(std::string_view text, LonLatBounds& area, std::string& error,
                   const MapGrid& grid) {
    // The job's own reading of an area, so that a picture or a file's bounds never read an
    // area otherwise than the job that fetched its tiles.
    GeoArea parsed;
    // The parser returns its complaint as text, and empty means success, so a good area also
    // clears `error`.
    error = grid.m_bGeographic ? ParseGeographicArea(text, parsed) : ParseArea(text, parsed);
    if (!error.empty()) {
        return false;
    }
    // Refused because AreaTileRange keeps a single range of columns, while such an area needs one
    // at each end of the grid.
    if (parsed.CrossesAntimeridian()) {
        error = "Area: west lies east of east (an area across the antimeridian needs two parts)";
        return false;
    }
    area.m_dWest = parsed.m_dWest;
    const double limit = GridMaxLatitude(grid);
    // An area wholly beyond the limit collapses to south equal to north at the limit.
    area.m_dSouth = std::clamp(parsed.m_dSouth, -limit, limit);
    area.m_dEast = parsed.m_dEast;
    area.m_dNorth = std::clamp(parsed.m_dNorth, -limit, limit);
    return true;
}

MapTileRange AreaTileRange(const LonLatBounds& area, std::int32_t zoom, const MapGrid& grid) {
    GeoArea geo;
    geo.m_dWest = area.m_dWest;
    geo.m_dSouth = area.m_dSouth;
    geo.m_dEast = area.m_dEast;
    geo.m_dNorth = area.m_dNorth;
    const ZoomRanges ranges = AreaRanges(grid, SCHEME_XYZ, geo, zoom);
    MapTileRange range;
    range.m_nZoom = zoom;
    // With no ranges the defaults stay, whose last column and row of -1 make Empty() true.
    if (ranges.m_nRanges > 0) {
        range.m_nX1 = ranges.m_ranges[0].m_nX1;
        range.m_nX2 = ranges.m_ranges[0].m_nX2;
        range.m_nY1 = ranges.m_ranges[0].m_nY1;
        range.m_nY2 = ranges.m_ranges[0].m_nY2;
    }
    return range;
}

LonLatBounds TileRangeDegrees(const MapTileRange& range) {
    // XYZ rows grow southward, so the first column and row give the north-west corner and the last
    // ones the south-east.
    const MercatorBounds nw = TileBounds(range.m_nZoom, range.m_nX1, range.m_nY1);
    const MercatorBounds se = TileBounds(range.m_nZoom, range.m_nX2, range.m_nY2);
    LonLatBounds b;
    // A column's edge in degrees is a multiple of 360 / 2^zoom, exact in a double; through
    // metres it would carry the noise of the conversion ("45.00000000000001").
    b.m_dWest = std::ldexp(static_cast<double>(range.m_nX1), -range.m_nZoom) * 360 - 180;
    b.m_dNorth = Latitude(nw.m_dMaxY);
    // The last column is inclusive, so its east edge is the west edge of the next: column 0 at
    // zoom 1 ends at 1 / 2 * 360 - 180 = 0.
    b.m_dEast = std::ldexp(static_cast<double>(range.m_nX2 + 1), -range.m_nZoom) * 360 - 180;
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

// Checks that there are four finite numbers, not their order or range; `bounds` is untouched on
// failure.
bool ParseBoundsText(std::string_view text, LonLatBounds& bounds) {
    std::vector<double> n;
    if (!ParseNumbers(text, n) || n.size() != 4) {
        return false;
    }
    bounds = {n[0], n[1], n[2], n[3]};
    return true;
}

LonLatBounds AreaTileEdges(const GeoArea& area, std::int32_t zoom) {
    const ZoomRanges ranges = AreaRanges(SCHEME_XYZ, area, zoom);
    LonLatBounds edges;
    for (std::int32_t i = 0; i < ranges.m_nRanges; ++i) {
        const TileRange& r = ranges.m_ranges[static_cast<std::size_t>(i)];
        const LonLatBounds b = TileRangeDegrees({zoom, r.m_nX1, r.m_nY1, r.m_nX2, r.m_nY2});
        // The first range replaces the default bounds, whose zeros would otherwise pull the union
        // to longitude and latitude 0.
        edges = i == 0 ? b : UnionBounds(edges, b);
    }
    return edges;
}

LonLatPoint AreaMiddle(const LonLatBounds& area) {
    // From 170 to -160 the span is -160 + 360 - 170 = 30, the middle 170 + 15 = 185, and the step
    // below brings it to -175.
    const double span = area.m_dWest > area.m_dEast ? area.m_dEast + 360 - area.m_dWest
                                                    : area.m_dEast - area.m_dWest;
    LonLatPoint middle;
    middle.m_dLon = area.m_dWest + span / 2;
    if (middle.m_dLon > 180) {
        middle.m_dLon -= 360;
    }
    middle.m_dLat = (area.m_dSouth + area.m_dNorth) / 2;
    return middle;
}

std::int32_t CenterZoom(std::int32_t minZoom, std::int32_t maxZoom) {
    // Dividing by 2.0 keeps the half, and lround takes it upward for zooms: 0 to 5 gives 2.5 and
    // so 3.
    return static_cast<std::int32_t>(std::lround((minZoom + maxZoom) / 2.0));
}

std::string FormatCenterText(const LonLatPoint& center, std::int32_t zoom) {
    std::string out;
    AppendRounded(out, center.m_dLon);
    out.push_back(',');
    AppendRounded(out, center.m_dLat);
    out.push_back(',');
    out += std::to_string(zoom);
    return out;
}

std::string FormatCenterText(const LonLatBounds& bounds, std::int32_t zoom) {
    return FormatCenterText(AreaMiddle(bounds), zoom);
}

std::string TilesetTextError(const JobSettings& settings) {
    const std::pair<const char*, const std::string*> texts[] = {
        {"Name", &settings.Name},
        {"Description", &settings.Description},
        {"Attribution", &settings.Attribution}};
    for (const auto& [name, text] : texts) {
        const auto at = std::find_if(text->begin(), text->end(), [](char c) {
            // Where char is signed, the bytes of UTF-8 letters are negative and would pass for
            // control characters; unsigned, they are 0x80 or more and are let through.
            const unsigned char u = static_cast<unsigned char>(c);
            return (u < 0x20 && u != '\t') || u == 0x7f;
        });
        if (at != text->end()) {
            // The position counts bytes from 1: a line feed after "ab" is byte 3.
            return std::string(name) + " holds a control character (byte " +
                   std::to_string(at - text->begin() + 1) +
                   "), which a file of tiles does not take";
        }
    }
    return "";
}

std::string TilesetNameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // Only the last extension goes, so "city.v2.mbtiles" gives "city.v2"; a name whose only dot
    // comes first, such as ".mbtiles", stays whole.
    if (dot != std::string::npos && dot > 0) {
        name.resize(dot);
    }
    return name;
}
