#pragma once
// Refreshing stored tiles: which of them are old enough to be asked about again, and the
// conditional request that asks whether the server's tile has changed since.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// What a server said of a tile's version, kept with the stored tile.
struct TileValidators {
    std::string m_strEtag;          // the ETag as sent, quotes included; empty: none
    std::string m_strLastModified;  // the Last-Modified date as sent; empty: none
    // Seconds the answer may be used again without asking (Cache-Control, Expires); -1: the
    // server did not say. Kept by the map's cache, not by the stores.
    std::int64_t m_nMaxAge = -1;

    bool Empty() const { return m_strEtag.empty() && m_strLastModified.empty(); }
};

// A stored tile's age and version.
struct TileFreshness {
    // When the tile was stored or last found unchanged, in Unix seconds; 0: unknown (the tile
    // counts as old).
    std::int64_t m_nChecked = 0;
    TileValidators m_validators;
};

// An Olderthan text as the cut-off time in Unix seconds: tiles checked before it are asked
// about again. "0" (every tile), a count with a unit (90s, 45m, 12h, 30d, 2w) back from `now`,
// or a UTC date "YYYY-MM-DD" with an optional "THH:MM" or "THH:MM:SS" and an optional "Z".
// False with a message for any other text.
bool ParseOlderThan(std::string_view text, std::time_t now, std::int64_t& cutoff,
                    std::string& error);
// The cut-off of "0": later than any stored time.
inline constexpr std::int64_t EVERY_TILE = INT64_MAX;

// `time` as an HTTP date (IMF-fixdate), "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::int64_t time);

// Whether a validator read from a store or a server may go into a request header: printable
// ASCII without controls (no line break that could add a header of its own), at most 512
// bytes. Anything else is not used.
bool IsHeaderSafe(std::string_view value);
