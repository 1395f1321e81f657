#pragma once
// Reads a job's shape from any vector file OGR opens (GeoJSON, KML, GPX, Shapefile, GeoPackage
// and the rest): every polygon of the chosen layers and features, in the file's declared CRS
// transformed to degrees, invalid polygons made valid, rings across the antimeridian that are
// not split there taken the short way and cut at 180 degrees, all of them united. With a buffer,
// lines and points count too, each feature buffered in an azimuthal equidistant projection
// centred on the middle of the features' bounding box (distances from that centre are exact,
// and across it off by less than 0.5 % within 1,000 km of it), then taken back to degrees.

#include "geo/GeoShape.h"

class COgrShapeReader : public CShapeReader {
public:
    std::string Read(const ShapeQuery& query, GeoShape& shape) const override;
};
