/*
 * Turns job settings into two texts. The identity text is a run of length-prefixed entries
 * covering the settings that decide which tiles are requested and how, and settings that have no
 * effect in the job's mode are left out or normalised. The summary is one readable line about the
 * scheme, place and zooms. Both choose the place in the same order, shape before area before typed
 * ranges, so a change to that order must be made in both.
 */
#include "engine/JobRecord.h"

#include <charconv>

#include "engine/JobSettings.h"
#include "geo/GeoArea.h"
#include "geo/TileScheme.h"

namespace {

// The byte count before the value keeps entries apart even when a value holds '=' or a newline:
// Zoom1 of 12 becomes "Zoom1=2:12" and a line end.
void Add(std::string& text, const char* key, const std::string& value) {
    text += key;
    text += '=';
    text += std::to_string(value.size());
    text += ':';
    text += value;
    text += '\n';
}

void Add(std::string& text, const char* key, std::int32_t value) {
    Add(text, key, std::to_string(value));
}

std::string AreaNumbers(const GeoArea& area) {
    std::string text;
    for (const double value : {area.m_dWest, area.m_dSouth, area.m_dEast, area.m_dNorth}) {
        char number[32];
        // Without a precision, to_chars gives the shortest digits that read back as the same
        // double, whatever the locale; 32 chars hold any of them.
        const auto result = std::to_chars(number, number + sizeof number, value);
        text.append(number, result.ptr);
        text += ',';
    }
    text.pop_back();
    return text;
}

std::string SchemeName(std::int32_t id) {
    const TileScheme* scheme = FindScheme(id);
    return scheme != nullptr ? std::string(scheme->m_szName) : std::to_string(id);
}

}  // namespace

std::string JobIdentityText(const JobSettings& s) {
    std::string text;
    Add(text, "Scheme", SchemeName(s.Scheme));
    Add(text, "Grid", s.Grid);
    if (!s.Shape.empty()) {
        Add(text, "Shape", s.Shape);
        Add(text, "Shapelayer", s.Shapelayer);
        Add(text, "Shapewhere", s.Shapewhere);
        Add(text, "Buffer", s.Buffer);
    } else if (!s.Area.empty()) {
        // By its numbers, so that "5.9, 45.8, ..." and "5.9,45.8,..." are one area.
        GeoArea area;
        // An area that does not parse goes in as typed.
        Add(text, "Area", ParseArea(s.Area, area).empty() ? AreaNumbers(area) : s.Area);
    } else {
        // Without an area the typed ranges are the tiles.
        Add(text, "X1", s.X1);
        Add(text, "X2", s.X2);
        Add(text, "Y1", s.Y1);
        Add(text, "Y2", s.Y2);
        Add(text, "Stepx", s.Stepx);
        Add(text, "Stepy", s.Stepy);
    }
    Add(text, "Zoom1", s.Zoom1);
    // Typed ranges use one zoom, so with Zoom1 5 and a leftover Zoom2 of 9 this writes 5.
    Add(text, "Zoom2", s.Area.empty() && s.Shape.empty() ? s.Zoom1 : s.Zoom2);
    Add(text, "Url", s.Url);
    Add(text, "Method", s.Method);
    Add(text, "Alternative", s.Alternative);
    if (s.Alternative != 0) {
        Add(text, "Url2", s.Url2);
    }
    // Fields keep their list order, so reordering them changes the identity.
    for (const FormField& field : s.Variables) {
        Add(text, "Field", field.m_strName + "=" + field.m_strValue);
    }
    Add(text, "Headers", s.Headers);
    Add(text, "Metatile", s.Metatile);
    Add(text, "Metabuffer", s.Metabuffer);
    Add(text, "Missing", s.Missing);
    Add(text, "Checktiles", s.Checktiles);
    return text;
}

std::string JobPlanSummary(const JobSettings& s) {
    std::string text = SchemeName(s.Scheme);
    if (!s.Shape.empty()) {
        text += ", shape " + s.Shape;
        if (!s.Buffer.empty()) {
            text += " + " + s.Buffer + " km";
        }
    } else if (!s.Area.empty()) {
        text += ", area " + s.Area;
    } else {
        text += ", tiles " + std::to_string(s.X1) + "-" + std::to_string(s.X2) + " x " +
                std::to_string(s.Y1) + "-" + std::to_string(s.Y2);
    }
    const std::int32_t zoom2 = s.Area.empty() && s.Shape.empty() ? s.Zoom1 : s.Zoom2;
    // Appended piece by piece: GCC 12's -Wrestrict misreads "literal" + std::string at -O3.
    text += ", zoom ";
    text += std::to_string(s.Zoom1);
    // Equal zooms print once, "zoom 5" rather than "zoom 5-5".
    if (zoom2 != s.Zoom1) {
        text += '-';
        text += std::to_string(zoom2);
    }
    return text;
}
