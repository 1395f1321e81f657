// The tiles a shape covers: edges on grid lines, holes, corners that only touch, and a job's
// blocks made one at a time agreeing with the plan's counts.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <tuple>

#include "engine/JobBlocks.h"
#include "engine/JobSettings.h"
#include "geo/AreaPlan.h"
#include "geo/ShapeCover.h"
#include "geo/TileScheme.h"

namespace {

double Lon(std::int32_t zoom, double column) {
    return column / std::ldexp(1.0, zoom) * 360.0 - 180.0;
}

// A ring along tile lines at `zoom`: columns x1..x2 and XYZ rows y1..y2 as grid positions.
std::vector<GeoPoint> TileRing(std::int32_t zoom, double x1, double y1, double x2, double y2) {
    auto lat = [zoom](double row) {
        const double n = std::ldexp(1.0, zoom);
        return std::atan(std::sinh(M_PI * (1.0 - 2.0 * row / n))) * 180.0 / M_PI;
    };
    return {{Lon(zoom, x1), lat(y2)},
            {Lon(zoom, x2), lat(y2)},
            {Lon(zoom, x2), lat(y1)},
            {Lon(zoom, x1), lat(y1)}};
}

std::set<std::tuple<std::int64_t, std::int64_t>> Cover(const GeoShape& shape, std::int32_t zoom) {
    std::set<std::tuple<std::int64_t, std::int64_t>> tiles;
    const std::int64_t last = (std::int64_t{1} << zoom) - 1;
    CShapeCover(shape).Scan(MAP_GRIDS[0], zoom, 0, last, 0, last,
                            [&](std::int64_t row, const std::vector<ColumnSpan>& spans) {
                                for (const auto& [first, end] : spans) {
                                    for (std::int64_t x = first; x <= end; ++x) {
                                        tiles.emplace(x, row);
                                    }
                                }
                            });
    return tiles;
}

TEST(ShapeCoverTest, TilesThatOnlyTouchTheShapeAreLeftOut) {
    using Tiles = std::set<std::tuple<std::int64_t, std::int64_t>>;
    GeoShape square;
    square.m_rings.push_back(TileRing(3, 2, 3, 4, 5));  // exactly tiles x 2-3, y 3-4 at zoom 3
    EXPECT_EQ(Cover(square, 3), (Tiles{{2, 3}, {3, 3}, {2, 4}, {3, 4}}));
    EXPECT_EQ(Cover(square, 2), (Tiles{{1, 1}, {1, 2}}));
    EXPECT_EQ(Cover(square, 4).size(), 16u);

    // A hole on grid lines takes its tiles out; one a little smaller leaves them partly in.
    GeoShape holed;
    holed.m_rings = {TileRing(3, 1, 1, 5, 5), TileRing(3, 2, 2, 4, 4)};
    EXPECT_EQ(Cover(holed, 3).size(), 12u);
    holed.m_rings[1] = TileRing(3, 2.01, 2.01, 3.99, 3.99);
    EXPECT_EQ(Cover(holed, 3).size(), 16u);
    // A hole inside one tile changes nothing, at the zoom where it fills most of it neither.
    holed.m_rings[1] = TileRing(5, 9.5, 9.5, 9.6, 9.6);
    EXPECT_EQ(Cover(holed, 5).size(), 256u);

    // A triangle whose corner lies on a tile corner, and whose edge runs along a grid line.
    GeoShape triangle;
    triangle.m_rings.push_back({{Lon(4, 8), 0.0}, {Lon(4, 8.5), 10.0}, {Lon(4, 7.5), 10.0}});
    const Tiles cover = Cover(triangle, 4);
    EXPECT_EQ(cover, (Tiles{{7, 7}, {8, 7}}));

    // A speck inside one tile is that tile at any zoom.
    GeoShape speck;
    speck.m_rings.push_back({{7.0001, 46.0001}, {7.0002, 46.0001}, {7.0002, 46.0002}});
    for (std::int32_t zoom : {0, 10, 20}) {
        EXPECT_EQ(Cover(speck, zoom).size(), 1u) << zoom;
    }
}

// Reads the shape it was given, for jobs without files.
class CFixedShapes : public CShapeReader {
public:
    explicit CFixedShapes(GeoShape shape) : m_shape(std::move(shape)) {}
    std::string Read(const ShapeQuery& query, GeoShape& shape) const override {
        m_query = query;
        shape = m_shape;
        return "";
    }
    GeoShape m_shape;
    mutable ShapeQuery m_query;
};

TEST(ShapeCoverTest, AJobsBlocksHoldExactlyThePlansTilesAndSkipEmptyBlocks) {
    // A thin diagonal band across many blocks at zoom 13, with a hole.
    GeoShape band;
    band.m_rings.push_back({{-20, -30}, {-19, -30}, {41, 50}, {40, 50}});
    band.m_rings.push_back({{10, 10}, {10.2, 10}, {10.2, 10.2}, {10, 10.2}});
    CFixedShapes shapes(band);
    for (const char* scheme : {"xyz", "tms"}) {
        SCOPED_TRACE(scheme);
        JobSettings s;
        s.Scheme = FindSchemeByName(scheme)->m_nId;
        s.Zoom1 = 11;
        s.Zoom2 = 13;
        s.Shape = "band";
        s.Buffer = "1.5";
        std::string error;
        auto blocks = MakeSchemeBlocks(s, 0, 1, error, &shapes);
        ASSERT_NE(blocks, nullptr) << error;
        EXPECT_EQ(shapes.m_query.m_strPath, "band");
        EXPECT_EQ(shapes.m_query.m_dBufferKm, 1.5);

        CAreaPlan plan;
        ASSERT_EQ(InitJobPlan(s, &shapes, plan), "");
        std::uint64_t cells = 0;
        std::uint64_t count = 0;
        JobBlock block;
        std::set<std::tuple<std::int32_t, std::int32_t, std::int32_t>> seen;
        for (std::uint64_t i = 0; blocks->Block(i, block); ++i) {
            ASSERT_LT(i, 10000u);
            ++count;
            const std::int64_t columns = block.m_nX2 - block.m_nX1 + 1;
            const std::int64_t rows = block.m_nY2 - block.m_nY1 + 1;
            ASSERT_LE(columns, 512);
            ASSERT_LE(rows, 512);
            ASSERT_EQ(block.m_inside.size(), static_cast<std::size_t>(columns * rows));
            std::uint64_t in = 0;
            for (std::int64_t c = 0; c < columns * rows; ++c) {
                in += block.InJob(c) ? 1 : 0;
            }
            EXPECT_GT(in, 0u);
            cells += in;
            EXPECT_TRUE(seen.emplace(block.m_nZoom, block.m_nX1, block.m_nY1).second);
        }
        EXPECT_EQ(cells, blocks->TileCount());
        EXPECT_EQ(count, plan.JobBlockCount());
        EXPECT_LT(plan.JobBlockCount(), plan.BlockCount());
        EXPECT_LT(plan.JobTileCount() * 20, plan.TileCount());
        // Asked again from the start, or out of order, a block is the same.
        JobBlock again;
        ASSERT_TRUE(blocks->Block(3, again));
        ASSERT_TRUE(blocks->Block(1, block));
        ASSERT_TRUE(blocks->Block(3, block));
        EXPECT_EQ(block.m_inside, again.m_inside);
        EXPECT_EQ(block.m_nX1, again.m_nX1);
    }
}

TEST(ShapeCoverTest, AJobWithoutAShapeReadsNone) {
    GeoShape none;
    CFixedShapes shapes(none);
    JobSettings s;
    s.Scheme = FindSchemeByName("xyz")->m_nId;
    s.Area = "1,1,2,2";
    s.Zoom1 = s.Zoom2 = 4;
    std::string error;
    ASSERT_NE(MakeSchemeBlocks(s, 0, 1, error, &shapes), nullptr) << error;
    EXPECT_EQ(shapes.m_query.m_strPath, "");
    // A program that reads no shapes refuses a job with one.
    s.Area.clear();
    s.Shape = "x.geojson";
    EXPECT_EQ(MakeSchemeBlocks(s, 0, 1, error, nullptr), nullptr);
    EXPECT_EQ(error, "This program does not read shapes; vesk-cli does");
}

}  // namespace
