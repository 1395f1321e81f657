#pragma once
// A job's shape, read by the vesk-shape program ($VESK_SHAPE, else beside this one, else on
// PATH): OGR and the rest of GDAL are loaded by that program alone.

#include "geo/GeoShape.h"

class CShapeProgram : public CShapeReader {
public:
    std::string Read(const ShapeQuery& query, GeoShape& shape) const override;
};
