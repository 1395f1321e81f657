// The tile cover of any rings on either grid, however degenerate (repeated points, zero area, edges along grid
// lines, self-crossings, points beyond the grid's latitudes): no crash, spans in order within
// the asked columns, and the blocks made one at a time hold exactly the plan's count.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "geo/AreaPlan.h"
#include "geo/ShapeCover.h"
#include "geo/TileScheme.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::int32_t zoom = data[0] % 19;
    const std::int32_t scheme = (data[1] & 1) != 0 ? SCHEME_TMS : SCHEME_XYZ;
    // The next bit puts the tiles on the geographic grid (twice the columns, rows to the poles).
    const std::int32_t grid = (data[1] & 2) != 0 ? GRID_CRS84 : GRID_MERCATOR;
    // Four bytes a point: longitude and latitude as 16-bit fractions of their range, so that
    // grid lines and shared vertices come up often; 0xffff 0xffff starts a new ring.
    GeoShape shape;
    shape.m_rings.emplace_back();
    for (std::size_t i = 2; i + 4 <= size && shape.PointCount() < 4000; i += 4) {
        const unsigned x = data[i] | (data[i + 1] << 8);
        const unsigned y = data[i + 2] | (data[i + 3] << 8);
        if (x == 0xffff && y == 0xffff) {
            shape.m_rings.emplace_back();
            continue;
        }
        shape.m_rings.back().push_back(
            GeoPoint{-180.0 + 360.0 * x / 65534.0, -90.0 + 180.0 * y / 65534.0});
    }
    if (shape.PointCount() == 0) {
        return 0;
    }
    auto cover = std::make_shared<const CShapeCover>(shape);
    PlanSettings settings;
    settings.m_nScheme = scheme;
    settings.m_nGrid = grid;
    settings.m_nZoom1 = zoom;
    settings.m_nZoom2 = zoom;
    CAreaPlan plan;
    if (!plan.Init(settings, cover).empty()) {
        return 0;
    }
    Check(plan.JobTileCount() <= plan.TileCount());
    const TileRange& range = plan.Zoom(0).m_ranges[0];
    std::uint64_t scanned = 0;
    const auto north =
        std::min(XyzRow(scheme, zoom, range.m_nY1), XyzRow(scheme, zoom, range.m_nY2));
    const auto south =
        std::max(XyzRow(scheme, zoom, range.m_nY1), XyzRow(scheme, zoom, range.m_nY2));
    std::int64_t lastRow = -1;
    cover->Scan(plan.Grid(), zoom, north, std::min(south, north + 4096), range.m_nX1, range.m_nX2,
                [&](std::int64_t row, const std::vector<ColumnSpan>& spans) {
                    Check(row > lastRow && row >= north && row <= south);
                    lastRow = row;
                    std::int64_t end = range.m_nX1 - 2;
                    for (const auto& [first, last] : spans) {
                        Check(first > end + 1 && first <= last && last <= range.m_nX2);
                        end = last;
                        scanned += static_cast<std::uint64_t>(last - first + 1);
                    }
                });
    if (south - north <= 4096 && plan.BlockCount() <= 16) {
        Check(scanned == plan.JobTileCount());
        std::uint64_t cells = 0;
        std::vector<std::uint8_t> inside;
        for (std::uint64_t b = 0; b < plan.BlockCount(); ++b) {
            cells += plan.ShapeCells(plan.Block(b), inside);
        }
        Check(cells == plan.JobTileCount());
    }
    return 0;
}
