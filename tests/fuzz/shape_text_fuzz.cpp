// The shape as vesk-shape hands it over, from any bytes (it comes from another process): the
// reader refuses what is no shape with a message, takes at most its points, and what it
// accepts is written back and read again as the same shape.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "geo/GeoShape.h"
#include "tests/fuzz/FuzzCheck.h"

using vfuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    GeoShape shape;
    const std::string error = ParseShapeText(text, shape);
    if (!error.empty()) {
        return 0;
    }
    Check(shape.PointCount() <= MAX_SHAPE_POINTS);
    GeoShape again;
    Check(ParseShapeText(FormatShapeText(shape), again).empty());
    Check(again.m_rings.size() == shape.m_rings.size());
    Check(again.PointCount() == shape.PointCount());
    Check(again.m_strSummary == shape.m_strSummary);
    return 0;
}
