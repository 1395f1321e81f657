#pragma once
// The tile schemes: how a job's tile numbers name places on the Web Mercator grid, all in one
// table that the rest of the program asks.
//
// Inside the program a tile's place is an XYZ place (rows from the north). A scheme's own
// numbering appears only where its numbers are typed, read or written: the typed ranges and a
// plan's blocks (so that {x} and {y} expand as the server counts), a folder of its tiles, and
// MBTiles files, whose rows are TMS rows. Those places turn rows with SchemeRow() and XyzRow().
//
// A new scheme is a row of TILE_SCHEMES (and, where its rows are not XYZ or TMS rows, a case in
// SchemeRow()/XyzRow()).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "geo/TileMath.h"

// The stored Scheme values (settings and .vsk files keep these numbers: never renumber).
enum : std::int32_t {
    SCHEME_NONE = 0,  // the plain block of numbers
    SCHEME_XYZ = 1,   // rows from the north (OpenStreetMap and most servers)
    SCHEME_TMS = 2,   // rows from the south
};

struct TileScheme {
    std::int32_t m_nId;     // the stored Scheme value
    const char* m_szName;   // as typed and printed: --scheme xyz, vesk-mosaic --scheme tms
    const char* m_szLabel;  // as the desktop program and the plan show it
    bool m_bGrid;           // its numbers are places on the grid (false: a plain block)
    bool m_bRowsFromSouth;  // its row 0 is the southernmost row: 2^zoom - 1 - the XYZ row
};

// In the order in which choices are offered (the Area dialog's list): by id.
inline constexpr TileScheme TILE_SCHEMES[] = {
    {SCHEME_NONE, "none", "None", false, false},
    {SCHEME_XYZ, "xyz", "XYZ", true, false},
    {SCHEME_TMS, "tms", "TMS", true, true},
};

inline constexpr std::span<const TileScheme> TileSchemes() {
    return TILE_SCHEMES;
}

// The row of that id, or null for a number that is no scheme.
inline constexpr const TileScheme* FindScheme(std::int32_t id) {
    for (const TileScheme& scheme : TILE_SCHEMES) {
        if (scheme.m_nId == id) {
            return &scheme;
        }
    }
    return nullptr;
}

// The row of that name (exact, lower case as typed), or null.
inline constexpr const TileScheme* FindSchemeByName(std::string_view name) {
    for (const TileScheme& scheme : TILE_SCHEMES) {
        if (name == scheme.m_szName) {
            return &scheme;
        }
    }
    return nullptr;
}

// True for a scheme whose numbers are places on the grid (XYZ, TMS); false for none and for
// a number that is no scheme.
inline constexpr bool IsGridScheme(std::int32_t id) {
    const TileScheme* scheme = FindScheme(id);
    return scheme != nullptr && scheme->m_bGrid;
}

// The smallest and largest id: the range a typed Scheme value must keep.
inline constexpr std::int32_t MinSchemeId() {
    std::int32_t id = TILE_SCHEMES[0].m_nId;
    for (const TileScheme& scheme : TILE_SCHEMES) {
        id = scheme.m_nId < id ? scheme.m_nId : id;
    }
    return id;
}

inline constexpr std::int32_t MaxSchemeId() {
    std::int32_t id = TILE_SCHEMES[0].m_nId;
    for (const TileScheme& scheme : TILE_SCHEMES) {
        id = scheme.m_nId > id ? scheme.m_nId : id;
    }
    return id;
}

// The row rule. SchemeRow() gives the row of XYZ row `xyzRow` in the scheme's numbering, XyzRow()
// the XYZ row of the scheme's row `row`. A scheme without a grid, a number that is no scheme and
// a zoom outside 0 to MAX_ZOOM (no grid there) leave the row as it is.
inline constexpr std::int64_t SchemeRow(std::int32_t scheme, std::int32_t zoom,
                                        std::int64_t xyzRow) {
    const TileScheme* row = FindScheme(scheme);
    const bool flip = row != nullptr && row->m_bRowsFromSouth && zoom >= 0 && zoom <= MAX_ZOOM;
    return flip ? FlipRow(zoom, xyzRow) : xyzRow;
}

inline constexpr std::int64_t XyzRow(std::int32_t scheme, std::int32_t zoom, std::int64_t row) {
    // Counting from the other side is its own inverse.
    return SchemeRow(scheme, zoom, row);
}

// The texts that list the schemes, for the messages that name the choices:
// "xyz, tms or none" (the names, those with a grid first),
std::string SchemeNamesText();
// "xyz or tms" (the names of those with a grid),
std::string GridSchemeNamesText();
// "XYZ or TMS" (their labels),
std::string GridSchemeLabelsText();
// "0 (none), 1 (XYZ) or 2 (TMS)" (the ids, as stored),
std::string SchemeIdsText();
// "0 none, 1 XYZ, 2 TMS" (the same as a legend).
std::string SchemeIdsLegend();
