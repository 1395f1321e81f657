/*
 * Expands a template for one tile by searching and replacing in the whole text. ReferenceExpand
 * works out the tile's coordinates, rewrites {-y}, {s} and {switch:...} in one pass if a map
 * scheme applies, and then goes through the list from VariableNames, first in braces and then
 * percent-encoded. A name's position in that list selects its value, so the list and the index
 * ranges in the loop must change together. The helpers in `reference` format the numbers with
 * integer arithmetic only.
 */
#pragma once
// Template expansion as plainly written: one ReplaceAll over the whole string per variable name,
// in the fixed order, first with "{" "}" and then with "%7B" "%7D". Quadratic in the number of
// variables, and so the oracle that the unit tests, the fuzzer and the benchmark hold the linear
// expansion to. The classic part is the expansion as it shipped before it was made linear; the
// map-server names ({z}, {q}, {bbox}) follow the time stamp in each pass, only with a scheme.

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/JobSettings.h"
#include "engine/Text.h"
#include "geo/TileMath.h"
#include "geo/TileScheme.h"

namespace vesktest {

namespace reference {

// Fill widths beyond this, in either direction, are cut down to it.
constexpr std::int32_t MAX_FILL_WIDTH = 255;

// The absolute value, taken in 64 bits because -2147483648 has no positive counterpart in 32; here
// it gives 2147483648.
inline std::string Magnitude(std::int32_t value) {
    const std::uint64_t magnitude =
        value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(std::int64_t{value})
                  : static_cast<std::uint64_t>(value);
    return UInt64ToString(magnitude);
}

// A positive width fills with zeros between sign and digits, a negative one with spaces at the
// end, and the sign counts towards the width: -5 at width 4 gives "-005", 5 at width -3 gives "5"
// and two spaces. A number longer than the width is kept whole.
inline std::string ZeroFilled(std::int32_t value, std::int32_t width) {
    std::string text = value < 0 ? "-" : "";
    const std::string digits = Magnitude(value);
    const bool left = width < 0;
    // The limit is compared before the sign is turned, so the lowest 32-bit width is never
    // negated.
    const std::size_t want =
        static_cast<std::size_t>(left ? (width < -MAX_FILL_WIDTH ? MAX_FILL_WIDTH : -width)
                                      : (width > MAX_FILL_WIDTH ? MAX_FILL_WIDTH : width));
    const std::size_t have = text.size() + digits.size();
    if (!left && have < want) {
        text.append(want - have, '0');
    }
    text += digits;
    if (left && have < want) {
        text.append(want - have, ' ');
    }
    return text;
}

// Sets the point `decimals` digits from the right, after adding zeros until one digit stands
// before it: 5 with 3 decimals becomes 0005 and then 0.005; -1234 with 2 gives -12.34.
inline std::string FixedPoint(std::int32_t value, int decimals) {
    std::string digits = Magnitude(value);
    if (digits.size() < static_cast<std::size_t>(decimals) + 1) {
        digits.insert(0, static_cast<std::size_t>(decimals) + 1 - digits.size(), '0');
    }
    digits.insert(digits.size() - static_cast<std::size_t>(decimals), 1, '.');
    return value < 0 ? "-" + digits : digits;
}

// first + step * index, so 10, -2 and 3 give 4. Worked out unsigned because overflow then wraps
// round, where signed overflow would be undefined.
inline std::int32_t CoordinateValue(std::int32_t first, std::int32_t step, std::int32_t index) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(first) +
                                     static_cast<std::uint32_t>(step) *
                                         static_cast<std::uint32_t>(index));
}

// Positions 0 to 3 are the plain names, 4 to 39 the same four with 1 to 9 decimals, 40 the time
// and 41 to 45 the scheme's names. Those come last, so the earlier positions hold with or without
// a scheme. Each name includes its closing mark, which keeps {x} from matching inside {x.1}.
inline std::vector<std::string> VariableNames(const std::string& open, const std::string& close,
                                              bool scheme) {
    static const char* const BASES[] = {"x", "y", "tilex", "tiley"};
    std::vector<std::string> names;
    for (const char* base : BASES) {
        names.push_back(open + base + close);
    }
    for (int k = 1; k <= 9; ++k) {
        for (const char* base : BASES) {
            names.push_back(open + base + "." + static_cast<char>('0' + k) + close);
        }
    }
    names.push_back(open + "time" + close);
    if (scheme) {
        names.push_back(open + "z" + close);
        names.push_back(open + "q" + close);
        names.push_back(open + "bbox" + close);
        names.push_back(open + "width" + close);
        names.push_back(open + "height" + close);
    }
    return names;
}

}  // namespace reference

inline std::string ReferenceExpand(const std::string& text, const JobSettings& settings,
                                   std::int32_t tileX, std::int32_t tileY, std::uint64_t time,
                                   std::int32_t zoom) {
    using namespace reference;
    // Same order as BASES in VariableNames: x, y, tilex, tiley.
    const std::int32_t values[4] = {CoordinateValue(settings.X1, settings.Stepx, tileX),
                                    CoordinateValue(settings.Y1, settings.Stepy, tileY), tileX,
                                    tileY};
    const std::int32_t widths[4] = {settings.Minxy, settings.Minxy, settings.Mintile,
                                    settings.Mintile};
    // With another scheme, or a zoom outside 0 to MAX_ZOOM, the scheme's names and forms stay in
    // the text as typed.
    const bool scheme = (settings.Scheme == SCHEME_XYZ || settings.Scheme == SCHEME_TMS) &&
                        zoom >= 0 && zoom <= MAX_ZOOM;
    const std::int64_t column = values[0];
    // The row for {q} and {bbox} only; {y} keeps the number as computed. Testing `scheme` as well
    // keeps an out-of-range zoom away from FlipRow.
    const std::int64_t row =
        settings.Scheme == SCHEME_TMS && scheme ? FlipRow(zoom, values[1]) : values[1];
    static const char* const OPENS[2] = {"{", "%7B"};
    std::string result = text;
    if (scheme) {
        // The map programs' forms, each where it stands in the typed text, read once.
        static const std::regex FORMS(R"(\{-y\}|\{s\}|\{switch:([^{}]*)\})");
        // Added in 64 bits, as two 32-bit coordinates can exceed 32.
        const std::int64_t sum = values[0] + std::int64_t{values[1]};
        // Picks a word by the sum's absolute value modulo the number of words: for "a,b,c" and a
        // sum of 11 that is 2, so "c". The added comma makes getline deliver an empty last word
        // too, and gives an empty list one empty word, so the divisor is never 0.
        const auto pick = [&](const std::string& list) {
            std::vector<std::string> words;
            std::string word;
            std::istringstream in(list + ",");
            while (std::getline(in, word, ',')) {
                words.push_back(word);
            }
            return words[static_cast<std::size_t>((sum < 0 ? -sum : sum) %
                                                  static_cast<std::int64_t>(words.size()))];
        };
        std::string formed;
        std::size_t copied = 0;
        // The matches point into `result`, so it must stay unchanged until the loop ends; the new
        // text grows in `formed`, and inserted words are not searched for forms again.
        for (auto it = std::sregex_iterator(result.begin(), result.end(), FORMS);
             it != std::sregex_iterator(); ++it) {
            const std::smatch& m = *it;
            formed.append(result, copied, static_cast<std::size_t>(m.position()) - copied);
            const std::string form = m.str();
            if (form == "{-y}") {
                // Flipped under both schemes, and filled to the same width as {y}.
                formed += ZeroFilled(static_cast<std::int32_t>(FlipRow(zoom, values[1])),
                                     settings.Minxy);
            } else if (form == "{s}") {
                formed += pick("a,b,c");
            } else {
                formed += pick(m.str(1));
            }
            copied = static_cast<std::size_t>(m.position() + m.length());
        }
        // The text after the last form, or all of it when there was none.
        formed.append(result, copied, std::string::npos);
        result = formed;
    }
    // Matching is case-sensitive, so "%7b" is left alone. {-y}, {s} and {switch:...} have no
    // percent-encoded form here.
    for (int pass = 0; pass < 2; ++pass) {
        if (result.find(OPENS[pass]) == std::string::npos) {
            continue;
        }
        // Made once, as the shipped expansion did.
        static const std::vector<std::string> NAMES[2][2] = {
            {VariableNames("{", "}", false), VariableNames("{", "}", true)},
            {VariableNames("%7B", "%7D", false), VariableNames("%7B", "%7D", true)}};
        const std::vector<std::string>& names = NAMES[pass][scheme ? 1 : 0];
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string& name = names[i];
            if (result.find(name) == std::string::npos) {
                continue;
            }
            std::string value;
            if (i < 4) {
                value = ZeroFilled(values[i], widths[i]);
            } else if (i < 40) {
                // Position 14 is {tilex.3}: 14 % 4 = 2 selects tilex, and (14 - 4) / 4 + 1 = 3
                // decimals.
                value = FixedPoint(values[i % 4], static_cast<int>((i - 4) / 4 + 1));
            } else if (i == 40) {
                value = UInt64ToString(time);
            } else if (i == 41) {
                value = std::to_string(zoom);
            } else if (i == 42) {
                value = Quadkey(zoom, column, row);
            } else if (i == 43) {
                value = FormatBbox(TileBounds(zoom, column, row));
            } else {
                // A tile's own pixels: the reference knows no metatiles.
                value = "256";
            }
            result = ReplaceAll(std::move(result), name, value);
        }
    }
    return result;
}

// Takes the zoom from Zoom1 of the settings, so a Zoom1 out of range turns the scheme's names off.
inline std::string ReferenceExpand(const std::string& text, const JobSettings& settings,
                                   std::int32_t tileX, std::int32_t tileY, std::uint64_t time) {
    return ReferenceExpand(text, settings, tileX, tileY, time, settings.Zoom1);
}

}  // namespace vesktest
