#pragma once
// Template expansion: the brace variables of a URL, file mask or form field replaced by the
// values of one tile.

#include <cstdint>
#include <string>

struct JobSettings;

// Replaces {x}, {y}, {tilex}, {tiley}, their fixed-point forms {x.k} .. {tiley.k} and {time},
// first with "{" "}" and then with "%7B" "%7D" as delimiters. Reads X1, Stepx, Y1, Stepy,
// Minxy and Mintile of `settings`.
std::string ExpandVariables(const std::string& text, const JobSettings& settings,
                            std::int32_t tileX, std::int32_t tileY, std::uint64_t time);

// The system clock's UTC fields read back as local time, in milliseconds: a number that
// changes from tile to tile, off from the true epoch time by the local zone's offset.
std::uint64_t CurrentTimeMs();

// Hands out tile time stamps; never the same one twice in a row.
class CTimeStamp {
public:
    std::uint64_t NextTimeStamp();

    std::uint64_t m_nLastTime = 0;
};
