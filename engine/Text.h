#pragma once
// Small text helpers shared by the engine and the html library. Header-only and
// dependency-free on purpose: the html library may include this header and nothing else of ours.

#include <cstdint>
#include <string>

// Replaces every occurrence of `search` in `source` by `replacement`, byte by byte and
// case-sensitively. The search restarts at the beginning after each replacement, which gives
// the same result as a left-to-right pass unless the replacement text completes a new
// occurrence with what stands before it. When the replacement itself contains the search
// text, restarting would never end; then the search goes on behind the inserted text.
inline std::string ReplaceAll(std::string source, const std::string& search,
                              const std::string& replacement) {
    if (search.empty()) {
        return source;
    }
    const bool restart = replacement.find(search) == std::string::npos;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = source.find(search, from);
        if (at == std::string::npos) {
            return source;
        }
        source.replace(at, search.size(), replacement);
        // An occurrence can only be completed by the inserted text and what stands before
        // it, so restarting at the first byte that could begin one is the same as restarting
        // at 0, without rescanning the whole prefix every time.
        if (restart) {
            from = at >= search.size() - 1 ? at - (search.size() - 1) : 0;
        } else {
            from = at + replacement.size();
        }
    }
}

// Decimal digits of the value: no sign, no leading zeros, "0" for zero.
inline std::string UInt64ToString(std::uint64_t value) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    std::string result;
    result.reserve(static_cast<std::size_t>(n));
    while (n > 0) {
        result.push_back(digits[--n]);
    }
    return result;
}
