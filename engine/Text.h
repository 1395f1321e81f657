#pragma once
// Small text helpers shared by the engine and the html library. Dependency-free on purpose:
// the html library may include this header and nothing else of ours.

#include <cstdint>
#include <string>

// Replaces every occurrence of `search` in `source` by `replacement`, byte by byte and
// case-sensitively. The search restarts at the beginning after each replacement, except
// when the replacement itself contains the search text: then it goes on behind the inserted
// text, so that the call always ends.
std::string ReplaceAll(std::string source, const std::string& search, const std::string& replacement);

// Decimal digits of the value: no sign, no leading zeros, "0" for zero.
std::string UInt64ToString(std::uint64_t value);
