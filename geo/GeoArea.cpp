/*
 * Turns the typed text of an area into four checked edges in degrees. ParseGeographicArea splits
 * the text at its commas, reads each part with ReadNumber and checks the ranges and the order of
 * south and north; ParseArea runs it first and then refuses areas that miss the Web Mercator grid.
 * Both build the result in a local value and assign it to the caller's area at the very end, so a
 * returned message leaves that area unchanged.
 */
#include "geo/GeoArea.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "geo/GeoText.h"

namespace {

constexpr const char* FOUR_NUMBERS = "Area needs four numbers: west,south,east,north";

// A finite decimal number and nothing else. std::from_chars ignores the locale, so "51.1"
// reads the same under a locale whose decimal mark is a comma.
bool ReadNumber(std::string_view text, double& value) {
    // std::from_chars takes no leading plus, so it is dropped here. Without the second test "+-5"
    // would then read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return false;
        }
    }
    if (text.empty()) {
        return false;
    }
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value, std::chars_format::general);
    // from_chars also accepts "inf" and "nan". A NaN would slip through the range checks of
    // ParseGeographicArea, since comparisons with it are false.
    return result.ec == std::errc() && result.ptr == end && std::isfinite(value);
}

}  // namespace

bool AreaIsEmpty(std::string_view text) {
    return TrimBlanks(text).empty();
}

std::string ParseArea(std::string_view text, GeoArea& area) {
    GeoArea parsed;
    std::string error = ParseGeographicArea(text, parsed);
    if (!error.empty()) {
        return error;
    }
    // An area from 80 to 89 degrees passes with its edges unclamped, while one from 86 to 89 is
    // refused.
    if (parsed.m_dSouth >= MERCATOR_MAX_LATITUDE || parsed.m_dNorth <= -MERCATOR_MAX_LATITUDE) {
        return "Area lies beyond 85.0511287798 degrees of latitude, outside the map";
    }
    area = parsed;
    return "";
}

std::string ParseGeographicArea(std::string_view text, GeoArea& area) {
    static constexpr const char* NAMES[4] = {"west", "south", "east", "north"};
    double values[4] = {};
    std::size_t field = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view part = TrimBlanks(
            text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
        // Tested before the part is read, so a fifth field cannot write past `values`: "1,2,3,4,"
        // ends here with its empty fifth part.
        if (field == 4) {
            return FOUR_NUMBERS;
        }
        if (!ReadNumber(part, values[field])) {
            if (part.empty()) {
                return FOUR_NUMBERS;
            }
            return std::string("Area: ") + NAMES[field] + " \"" + std::string(part) +
                   "\" is not a number";
        }
        ++field;
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    if (field != 4) {
        return FOUR_NUMBERS;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        // Even indexes are west and east, odd ones south and north, in the order of NAMES.
        const double limit = (i % 2 == 0) ? 180.0 : 90.0;
        if (values[i] < -limit || values[i] > limit) {
            return std::string("Area: ") + NAMES[i] + " must lie between -" +
                   (i % 2 == 0 ? "180 and 180" : "90 and 90") + " degrees";
        }
    }
    GeoArea parsed{values[0], values[1], values[2], values[3]};
    if (parsed.m_dSouth > parsed.m_dNorth) {
        return "Area: the south edge lies north of the north edge";
    }
    area = parsed;
    return "";
}
