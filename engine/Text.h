#pragma once
// Small text helpers shared by the engine and the html library. Header-only and
// dependency-free on purpose: the html library may include this header and nothing else of ours.

#include <cstdint>
#include <string>

// Replaces every occurrence of `search` in `source` by `replacement`, byte by byte and
// case-sensitively. The search restarts at the beginning after each replacement, so text that
// a replacement completes with what stands before it is replaced too ("a///b" with "//" -> "/"
// gives "a/b").
//
// Restarting ends by itself only while every replacement shortens the text. A replacement at
// least as long as the search text could restart forever (when it contains the search text)
// or grow the text exponentially (replacing "ab" by "bbaa" in "abbb..." doubles the "a"s at
// every "b"). With such a replacement the search goes on at the first byte of the inserted
// text from which an occurrence still reaches past its end: occurrences that the inserted
// text completes with what follows it are still replaced, those inside it or completed with
// what stands before it are not. Every such replacement then uses up at least one byte of the
// original text, so the result is at most source.size() * replacement.size() bytes long.
inline std::string ReplaceAll(std::string source, const std::string& search,
                              const std::string& replacement) {
    if (search.empty()) {
        return source;
    }
    const bool shrinks = replacement.size() < search.size();
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = source.find(search, from);
        if (at == std::string::npos) {
            return source;
        }
        source.replace(at, search.size(), replacement);
        if (shrinks) {
            // No occurrence starts before `at`, and one that the replacement completes must
            // overlap it, so restarting at the first byte that could begin one is the same as
            // restarting at 0, without rescanning the whole prefix every time.
            from = at >= search.size() - 1 ? at - (search.size() - 1) : 0;
        } else {
            from = at + replacement.size() + 1 - search.size();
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
