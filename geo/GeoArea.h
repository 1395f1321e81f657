#pragma once
// An area in degrees (WGS 84) as map users give it: "west,south,east,north".

#include <string>
#include <string_view>

// The southern and northern limit of the Web Mercator grid, atan(sinh(pi)) in degrees, as
// map users quote it. Latitudes beyond it are clamped onto the grid's edge rows.
inline constexpr double MERCATOR_MAX_LATITUDE = 85.0511287798;

struct GeoArea {
    double m_dWest = 0;
    double m_dSouth = 0;
    double m_dEast = 0;
    double m_dNorth = 0;

    // West east of east: the area runs from west across 180 degrees to east, and each zoom
    // gets two ranges of columns (or one, when the two meet).
    bool CrossesAntimeridian() const { return m_dWest > m_dEast; }
};

// True when the text holds nothing but spaces: no area.
bool AreaIsEmpty(std::string_view text);

// Reads "west,south,east,north": four decimal numbers with a decimal point whatever the
// locale, spaces allowed around each. Returns "" and fills `area`, or the message to show.
// Longitudes lie in -180..180, latitudes in -90..90, south at or below north; west may lie
// east of east (across the antimeridian). A line or a point is an area too: it touches the
// tiles it lies in. An area wholly beyond 85.0511287798 degrees north or south is refused,
// since no tile of the grid lies there.
std::string ParseArea(std::string_view text, GeoArea& area);
// The same for a grid that reaches the poles: any latitude of -90..90 is on it.
std::string ParseGeographicArea(std::string_view text, GeoArea& area);
