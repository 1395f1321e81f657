#pragma once
// A shape in degrees (WGS 84) that a job's tiles are cut to, and the seam through which a front
// end reads one from a file. The geometry library that reads files stays behind that seam, so
// a job without a shape never loads it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "geo/GeoArea.h"

struct GeoPoint {
    double m_dLon = 0;
    double m_dLat = 0;
};

// Polygons as rings of points, filled by the even-odd rule: outer rings and holes alike, the
// closing edge implied. Edges are straight in degrees, as GeoJSON means them. The reader
// unites overlapping polygons first, so even-odd and "inside any polygon" agree.
struct GeoShape {
    std::vector<std::vector<GeoPoint>> m_rings;
    // What the reader did, for the plan's header: "3 polygons, 1 made valid".
    std::string m_strSummary;

    GeoArea Bounds() const;
    std::size_t PointCount() const;
};

// Which shape a job asks for: the job settings' Shape, Shapelayer, Shapewhere and Buffer.
struct ShapeQuery {
    std::string m_strPath;
    std::string m_strLayer;  // empty: every layer
    std::string m_strWhere;  // an attribute filter; empty: every feature
    double m_dBufferKm = 0;  // 0: polygons as they are, lines and points left out
};

// The most points a shape may have, read or buffered: more is refused as too large.
inline constexpr std::size_t MAX_SHAPE_POINTS = 5'000'000;

// A shape as the shape program hands it over: "summary TEXT", then for each ring "ring N"
// and N lines "LON LAT", numbers in their shortest exact form.
std::string FormatShapeText(const GeoShape& shape);
// The same read back; "" or what is wrong with the text (it comes from another process, so
// every count and number is checked, and at most MAX_SHAPE_POINTS points are taken).
std::string ParseShapeText(std::string_view text, GeoShape& shape);

class CShapeReader {
public:
    virtual ~CShapeReader() = default;
    // Fills `shape` with at least one ring, or returns the message to show.
    virtual std::string Read(const ShapeQuery& query, GeoShape& shape) const = 0;
};
