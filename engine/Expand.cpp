#include "engine/Expand.h"

#include <chrono>
#include <ctime>
#include <vector>

#include "engine/JobSettings.h"
#include "engine/Text.h"

namespace {

// Widths come unchecked from stored settings; a width of two billion would ask for gigabytes
// per tile. Values beyond this many characters are treated as this many.
constexpr std::int32_t MAX_FILL_WIDTH = 255;

std::string Magnitude(std::int32_t value) {
    const std::uint64_t magnitude =
        value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(std::int64_t{value})
                  : static_cast<std::uint64_t>(value);
    return UInt64ToString(magnitude);
}

// "%0*d": at least |width| characters, the sign counted. A positive width fills with zeros
// after the sign; a negative one means left adjustment, which fills with spaces on the right.
std::string ZeroFilled(std::int32_t value, std::int32_t width) {
    std::string text = value < 0 ? "-" : "";
    const std::string digits = Magnitude(value);
    const bool left = width < 0;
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

// "%.*f" of value / 10^decimals, built from the digits so that it is exact and does not
// depend on the locale's decimal point.
std::string FixedPoint(std::int32_t value, int decimals) {
    std::string digits = Magnitude(value);
    if (digits.size() < static_cast<std::size_t>(decimals) + 1) {
        digits.insert(0, static_cast<std::size_t>(decimals) + 1 - digits.size(), '0');
    }
    digits.insert(digits.size() - static_cast<std::size_t>(decimals), 1, '.');
    return value < 0 ? "-" + digits : digits;
}

// X1 + step * index as the 32-bit arithmetic of the plan gives it, wrapping instead of
// overflowing.
std::int32_t CoordinateValue(std::int32_t first, std::int32_t step, std::int32_t index) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(first) +
                                     static_cast<std::uint32_t>(step) *
                                         static_cast<std::uint32_t>(index));
}

// The variables of one delimiter pair in the order in which they are replaced: x, y, tilex,
// tiley; then x.k, y.k, tilex.k, tiley.k for k = 1 to 9; then time.
std::vector<std::string> VariableNames(const std::string& open, const std::string& close) {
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
    return names;
}

struct DelimiterPair {
    std::string m_strOpen;
    std::vector<std::string> m_names;
};

const DelimiterPair (&DelimiterPairs())[2] {
    static const DelimiterPair PAIRS[2] = {{"{", VariableNames("{", "}")},
                                           {"%7B", VariableNames("%7B", "%7D")}};
    return PAIRS;
}

}  // namespace

std::string ExpandVariables(const std::string& text, const JobSettings& settings,
                            std::int32_t tileX, std::int32_t tileY, std::uint64_t time) {
    const std::int32_t values[4] = {CoordinateValue(settings.X1, settings.Stepx, tileX),
                                    CoordinateValue(settings.Y1, settings.Stepy, tileY), tileX,
                                    tileY};
    const std::int32_t widths[4] = {settings.Minxy, settings.Minxy, settings.Mintile,
                                    settings.Mintile};
    std::string result = text;
    for (const DelimiterPair& pair : DelimiterPairs()) {
        // No value contains a delimiter, so a pass whose opening delimiter is absent would
        // change nothing.
        if (result.find(pair.m_strOpen) == std::string::npos) {
            continue;
        }
        for (std::size_t i = 0; i < pair.m_names.size(); ++i) {
            const std::string& name = pair.m_names[i];
            if (result.find(name) == std::string::npos) {
                continue;
            }
            std::string value;
            if (i < 4) {
                value = ZeroFilled(values[i], widths[i]);
            } else if (i < 40) {
                value = FixedPoint(values[i % 4], static_cast<int>((i - 4) / 4 + 1));
            } else {
                value = UInt64ToString(time);
            }
            result = ReplaceAll(std::move(result), name, value);
        }
    }
    return result;
}

std::uint64_t CurrentTimeMs() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto sinceEpoch = duration_cast<milliseconds>(now.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(sinceEpoch / 1000);
    std::int64_t millis = sinceEpoch % 1000;
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    std::tm fields{};
    if (gmtime_r(&seconds, &fields) == nullptr) {
        return static_cast<std::uint64_t>(millis);
    }
    // The UTC fields are read back as local time on purpose: the stamp only has to change
    // from tile to tile.
    std::int64_t local = 0;
    if (fields.tm_year >= 0) {
        fields.tm_isdst = -1;
        const std::time_t converted = std::mktime(&fields);
        local = converted < 0 ? 0 : static_cast<std::int64_t>(converted);
    }
    return static_cast<std::uint64_t>(local) * 1000 + static_cast<std::uint64_t>(millis);
}

std::uint64_t CTimeStamp::NextTimeStamp() {
    std::uint64_t t = CurrentTimeMs();
    if (t == m_nLastTime) {
        ++t;
    }
    m_nLastTime = t;
    return t;
}
