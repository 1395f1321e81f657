// The plan of a job in blocks: settings refused, blocks cut at 512, every tile once in the
// global order and in shards, deep zoom levels counted without overflow, the plan's text.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "geo/AreaPlan.h"
#include "geo/PlanText.h"

namespace {

// Settings that pick tiles by area; the typed ranges and steps keep their defaults.
PlanSettings AreaSettings(std::int32_t scheme, const char* area, std::int32_t zoom1,
                          std::int32_t zoom2) {
    PlanSettings s;
    s.m_nScheme = scheme;
    s.m_strArea = area;
    s.m_nZoom1 = zoom1;
    s.m_nZoom2 = zoom2;
    return s;
}

// Settings that pick tiles by number. The area keeps its default, which makes the plan use the
// ranges, and both zoom levels are set alike.
PlanSettings Typed(std::int32_t scheme, std::int32_t zoom, std::int32_t x1, std::int32_t x2,
                   std::int32_t stepx, std::int32_t y1, std::int32_t y2, std::int32_t stepy) {
    PlanSettings s;
    s.m_nScheme = scheme;
    s.m_nZoom1 = zoom;
    s.m_nZoom2 = zoom;
    s.m_nX1 = x1;
    s.m_nX2 = x2;
    s.m_nStepX = stepx;
    s.m_nY1 = y1;
    s.m_nY2 = y2;
    s.m_nStepY = stepy;
    return s;
}

TEST(AreaPlanTest, SettingsRefusedWithAClearMessage) {
    struct Case {
        PlanSettings m_settings;
        const char* m_szError;
    };
    PlanSettings badScheme = AreaSettings(3, "0,0,1,1", 0, 0);
    PlanSettings bigStep = Typed(SCHEME_XYZ, 3, 0, 7, 1, 0, 7, 1);
    bigStep.m_nZoom2 = 40;  // without an area only the first zoom level counts
    // The range rows each miss by little or by direction: x from 5 to 0 with step 1 walks away
    // from its end, 0 to 512 is 513 columns, 0 to 8 at zoom 3 passes the last column by one, and y
    // from 2 to -1 runs below row 0.
    const Case cases[] = {
        {AreaSettings(SCHEME_NONE, "0,0,1,1", 0, 0), "An area needs a tile scheme: XYZ or TMS"},
        {badScheme, "Scheme must be 0 (none), 1 (XYZ) or 2 (TMS)"},
        {AreaSettings(SCHEME_XYZ, "0,0,1,1", -1, 3), "Zoom levels run from 0 to 30"},
        {AreaSettings(SCHEME_XYZ, "0,0,1,1", 0, 31), "Zoom levels run from 0 to 30"},
        {AreaSettings(SCHEME_TMS, "0,0,1,1", 5, 4), "The first zoom level lies above the last"},
        {AreaSettings(SCHEME_XYZ, "0,0,1", 0, 4), "Area needs four numbers: west,south,east,north"},
        {Typed(SCHEME_XYZ, 31, 0, 0, 1, 0, 0, 1), "Zoom levels run from 0 to 30"},
        {Typed(SCHEME_NONE, 0, 0, 5, 0, 0, 5, 1), "Step can't be zero"},
        {Typed(SCHEME_XYZ, 3, 5, 0, 1, 0, 0, 1), "Range error"},
        {Typed(SCHEME_NONE, 0, 0, 512, 1, 0, 0, 1), "Number of tiles too high"},
        {Typed(SCHEME_XYZ, 3, 0, 8, 1, 0, 0, 1), "Tile numbers at zoom 3 run from 0 to 7"},
        {Typed(SCHEME_TMS, 3, 0, 0, 1, 2, -1, -1), "Tile numbers at zoom 3 run from 0 to 7"},
        {Typed(SCHEME_XYZ, 0, 0, 0, 1, 0, 1, 1), "Tile numbers at zoom 0 run from 0 to 0"},
        {bigStep, ""},
    };
    for (const Case& c : cases) {
        CAreaPlan plan;
        // Fills the plan with a valid job first, so that the checks after a refusal can tell a
        // cleared plan from one that still holds the old tiles.
        ASSERT_EQ(plan.Init(AreaSettings(SCHEME_XYZ, "0,0,1,1", 0, 2)), "");
        EXPECT_EQ(plan.Init(c.m_settings), c.m_szError);
        // The accepted row leaves a real plan behind, so the checks for an empty one don't apply
        // to it.
        if (std::string(c.m_szError).empty()) {
            continue;
        }
        // A refused plan holds nothing of the one before.
        EXPECT_EQ(plan.ZoomCount(), 0);
        EXPECT_EQ(plan.TileCount(), 0u);
        EXPECT_EQ(plan.JobBlockCount(), 0u);
    }
}

TEST(AreaPlanTest, TypedRangesAreOneBlockOfTheirValues) {
    struct Case {
        PlanSettings m_settings;
        std::int32_t m_nZoom;
        std::int64_t m_nX1, m_nX2, m_nY1, m_nY2;  // first and last value visited
        std::int32_t m_nColumns, m_nRows;
    };
    // The last value visited may differ from the typed end: y from 0 to 10 by 3 visits 0, 3, 6, 9,
    // so four rows ending at 9. In the same row x from 10 to 8 by 3 still gives one column, as the
    // end lies less than a step behind the start. Without a scheme the typed zoom 7 is reported as
    // 0. The zoom 30 row has exactly 512 columns, the most a block takes.
    const Case cases[] = {
        {PlanSettings{}, 0, 0, 14, 0, 9, 15, 10},  // the classic defaults
        {Typed(SCHEME_NONE, 7, 10, 0, -2, -5, -5, 1), 0, 10, 0, -5, -5, 6, 1},
        {Typed(SCHEME_NONE, 0, 10, 8, 3, 0, 10, 3), 0, 10, 10, 0, 9, 1, 4},
        {Typed(SCHEME_TMS, 5, 3, 4, 1, 10, 8, -1), 5, 3, 4, 10, 8, 2, 3},
        {Typed(SCHEME_XYZ, 30, 1073741823, 1073741312, -1, 0, 0, 1), 30, 1073741823, 1073741312, 0,
         0, 512, 1},
    };
    for (const Case& c : cases) {
        CAreaPlan plan;
        ASSERT_EQ(plan.Init(c.m_settings), "");
        ASSERT_EQ(plan.BlockCount(), 1u);
        const PlanBlock b = plan.Block(0);
        EXPECT_EQ(b.m_nZoom, c.m_nZoom);
        EXPECT_EQ(b.m_nX1, c.m_nX1);
        EXPECT_EQ(b.m_nX2, c.m_nX2);
        EXPECT_EQ(b.m_nY1, c.m_nY1);
        EXPECT_EQ(b.m_nY2, c.m_nY2);
        EXPECT_EQ(b.m_nStepX, c.m_settings.m_nStepX);
        EXPECT_EQ(b.m_nStepY, c.m_settings.m_nStepY);
        EXPECT_EQ(b.m_nColumns, c.m_nColumns);
        EXPECT_EQ(b.m_nRows, c.m_nRows);
        EXPECT_EQ(b.m_nCellBegin, 0);
        // No shard was set, so the job is the whole plan and owns all the block's cells.
        EXPECT_EQ(b.m_nCellEnd, c.m_nColumns * c.m_nRows);
        EXPECT_EQ(plan.TileCount(), static_cast<std::uint64_t>(c.m_nColumns * c.m_nRows));
    }
}

// The latitude of the middle of XYZ row `row` of 2^zoom rows (the inverse Mercator), to aim
// an area's edge inside a row.
double RowMiddle(std::int32_t zoom, double row) {
    const double n = std::ldexp(1.0, zoom);
    // The factor after pi runs from 1 at the map's north edge to -1 at its south edge; row 0 of
    // zoom 0 gives 0, the equator. Aiming half a row away from the grid lines keeps rounding from
    // moving the edge into a neighbouring row.
    return std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * (row + 0.5) / n))) * 180.0 /
           std::numbers::pi;
}

// The shortest text that reads back as the same double.
std::string Exact(double value) {
    // A double's shortest text needs at most 24 characters, so 32 are enough. std::to_chars writes
    // no terminating null, hence the string is built up to the returned pointer.
    char buffer[32];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof(buffer), value).ptr);
}

TEST(AreaPlanTest, RangesAreCutIntoBlocksOfAtMost512) {
    // Zoom 12: columns 1000 to 2024 (the east edge on the grid line before column 2025), rows
    // 2048 (just below the equator) to 2560: 1025 x 513 tiles.
    const double width = 360.0 / 4096;
    // The column edges are exact in binary and must survive the trip through text. The east edge
    // is -2.021484375; rounded to six decimals it would become -2.021484, which lies east of the
    // grid line.
    const std::string area = Exact(1000 * width - 180) + "," + Exact(RowMiddle(12, 2560)) + "," +
                             Exact(2025 * width - 180) + ",-0.0001";
    CAreaPlan plan;
    ASSERT_EQ(plan.Init(AreaSettings(SCHEME_XYZ, area.c_str(), 12, 12)), "");
    struct Expected {
        std::int64_t m_nX1, m_nX2, m_nY1, m_nY2;
        std::uint64_t m_nFirstTile;
    };
    // Blocks run west to east, then on to the next band of rows. The first-tile numbers add up the
    // sizes before them: 512 x 512 = 262144 per full block, then 512 for the one-column block,
    // giving 524800 where the second band starts. The last block's single tile, 525824, completes
    // the 525825.
    const Expected blocks[] = {
        {1000, 1511, 2048, 2559, 0},      {1512, 2023, 2048, 2559, 262144},
        {2024, 2024, 2048, 2559, 524288}, {1000, 1511, 2560, 2560, 524800},
        {1512, 2023, 2560, 2560, 525312}, {2024, 2024, 2560, 2560, 525824},
    };
    ASSERT_EQ(plan.BlockCount(), std::size(blocks));
    EXPECT_EQ(plan.TileCount(), 1025u * 513u);
    for (std::size_t i = 0; i < std::size(blocks); ++i) {
        const PlanBlock b = plan.Block(i);
        EXPECT_EQ(b.m_nX1, blocks[i].m_nX1) << i;
        EXPECT_EQ(b.m_nX2, blocks[i].m_nX2) << i;
        EXPECT_EQ(b.m_nY1, blocks[i].m_nY1) << i;
        EXPECT_EQ(b.m_nY2, blocks[i].m_nY2) << i;
        EXPECT_EQ(b.m_nFirstTile, blocks[i].m_nFirstTile) << i;
        EXPECT_EQ(b.m_nColumns, b.m_nX2 - b.m_nX1 + 1);
        EXPECT_EQ(b.m_nRows, b.m_nY2 - b.m_nY1 + 1);
    }
}

// Marks every tile of a job, (zoom, column, XYZ row) -> times seen, from its blocks' cells.
class TileTally {
public:
    explicit TileTally(std::int32_t maxZoom) {
        // Zoom z has 2^z columns and as many rows, so 4^z counters; zoom 11 alone takes 4,194,304
        // bytes. The maximum must reach the deepest zoom of the plans added, because the zoom is
        // used as an index without a check.
        for (std::int32_t z = 0; z <= maxZoom; ++z) {
            m_counts.emplace_back(std::size_t{1} << (2 * z), 0);
        }
    }
    // Walks the job's blocks; checks each block's place in the global order on the way.
    void AddJob(const CAreaPlan& plan) {
        std::uint64_t tiles = 0;
        for (std::uint64_t i = plan.FirstJobBlock(); i < plan.EndJobBlock(); ++i) {
            const PlanBlock b = plan.Block(i);
            // A failed ASSERT leaves only AddJob, not the test that called it; the caller goes on
            // with an incomplete tally.
            ASSERT_LT(b.m_nCellBegin, b.m_nCellEnd) << "block " << i << " holds none of the job";
            // BlockOfTile must be the inverse of m_nFirstTile, so the first and the last tile of
            // the full block are looked up, even if the job owns only some of its cells.
            EXPECT_EQ(plan.BlockOfTile(b.m_nFirstTile), i);
            EXPECT_EQ(plan.BlockOfTile(b.m_nFirstTile + b.m_nColumns * b.m_nRows - 1), i);
            for (std::int32_t cell = b.m_nCellBegin; cell < b.m_nCellEnd; ++cell) {
                // Cells are numbered along the rows: with 512 columns, cell 513 is the second
                // column of the second row. The steps are signed, so a range typed backwards is
                // walked backwards.
                const std::int64_t x = b.m_nX1 + b.m_nStepX * (cell % b.m_nColumns);
                const std::int64_t y = b.m_nY1 + b.m_nStepY * (cell / b.m_nColumns);
                // Rows are stored the XYZ way for both schemes, here and in ExpectEachTileOnce, so
                // the two sides can be compared directly.
                const std::int64_t row = XyzRow(plan.Scheme(), b.m_nZoom, y);
                // Row times 2^zoom plus column: at zoom 3, row 4 and column 7 give 39.
                ++m_counts[b.m_nZoom][static_cast<std::size_t>((row << b.m_nZoom) + x)];
            }
            tiles += static_cast<std::uint64_t>(b.m_nCellEnd - b.m_nCellBegin);
        }
        EXPECT_EQ(tiles, plan.JobTileCount());
        // The blocks just outside the job hold none of it.
        if (plan.FirstJobBlock() > 0) {
            const PlanBlock before = plan.Block(plan.FirstJobBlock() - 1);
            EXPECT_EQ(before.m_nCellBegin, before.m_nCellEnd);
        }
        // A job may reach the plan's last block, and then there is no block after it to look at.
        if (plan.EndJobBlock() < plan.BlockCount()) {
            const PlanBlock after = plan.Block(plan.EndJobBlock());
            EXPECT_EQ(after.m_nCellBegin, after.m_nCellEnd);
        }
    }
    // Every tile of the plan's ranges seen exactly once, and no other tile seen.
    void ExpectEachTileOnce(const CAreaPlan& plan) const {
        std::vector<std::vector<std::uint8_t>> expected;
        for (const auto& counts : m_counts) {
            expected.emplace_back(counts.size(), 0);
        }
        // Walks the ranges themselves and not the blocks, so a mistake in cutting or numbering
        // blocks can't hide on both sides of the comparison.
        for (std::int32_t i = 0; i < plan.ZoomCount(); ++i) {
            const ZoomRanges& zoom = plan.Zoom(i);
            for (std::int32_t r = 0; r < zoom.m_nRanges; ++r) {
                const TileRange& range = zoom.m_ranges[r];
                for (std::int64_t y = range.m_nY1; y <= range.m_nY2; ++y) {
                    const std::int64_t row = XyzRow(plan.Scheme(), zoom.m_nZoom, y);
                    for (std::int64_t x = range.m_nX1; x <= range.m_nX2; ++x) {
                        // Set to 1, not counted up: if two ranges overlapped, the tally would hold
                        // 2 here and the comparison would fail.
                        expected[zoom.m_nZoom]
                                [static_cast<std::size_t>((row << zoom.m_nZoom) + x)] = 1;
                    }
                }
            }
        }
        // Compares the untouched zeros as well, which is how a tile outside the ranges is noticed.
        // EXPECT_TRUE reports just the mismatch and prints none of the counters.
        EXPECT_TRUE(expected == m_counts);
    }

private:
    std::vector<std::vector<std::uint8_t>> m_counts;
};

TEST(AreaPlanTest, BlocksAndShardsTakeEveryTileOnce) {
    // Across the antimeridian with ranges wider and higher than a block at zoom 10 and 11.
    const char* area = "100,-60,-30,70";
    for (std::int32_t scheme : {SCHEME_XYZ, SCHEME_TMS}) {
        SCOPED_TRACE(scheme);
        CAreaPlan plan;
        ASSERT_EQ(plan.Init(AreaSettings(scheme, area, 0, 11)), "");
        // These two checks guard the test's own premise: the area must really give two ranges and
        // several blocks, or the walk below would prove little.
        ASSERT_EQ(plan.Zoom(11).m_nRanges, 2);
        ASSERT_GT(plan.Zoom(11).BlockCount(), 4u);

        TileTally whole(11);
        whole.AddJob(plan);
        whole.ExpectEachTileOnce(plan);

        for (std::uint32_t count : {3u, 7u}) {
            // One tally collects all the shards, so a tile taken by two of them counts 2 and a
            // tile taken by none stays 0.
            TileTally shards(11);
            std::uint64_t smallest = UINT64_MAX;
            std::uint64_t largest = 0;
            for (std::uint32_t i = 0; i < count; ++i) {
                // The same plan moves from shard to shard without another Init; only the job's
                // bounds change, not the plan's blocks.
                plan.SetShard(Shard{i, count});
                shards.AddJob(plan);
                smallest = std::min(smallest, plan.JobTileCount());
                largest = std::max(largest, plan.JobTileCount());
            }
            shards.ExpectEachTileOnce(plan);
            EXPECT_LE(largest - smallest, 1u);
        }
    }
}

TEST(AreaPlanTest, MoreShardsThanTilesLeaveSomeEmpty) {
    CAreaPlan plan;
    ASSERT_EQ(plan.Init(AreaSettings(SCHEME_XYZ, "0,0,1,1", 0, 1)), "");  // 2 tiles
    TileTally tally(1);
    std::uint32_t empty = 0;
    for (std::uint32_t i = 0; i < 5; ++i) {
        plan.SetShard(Shard{i, 5});
        // With an empty shard the walk has no blocks to visit, but the checks on the total and on
        // the neighbouring blocks still run.
        tally.AddJob(plan);
        if (plan.JobTileCount() == 0) {
            ++empty;
            EXPECT_EQ(plan.JobBlockCount(), 0u);
        }
    }
    tally.ExpectEachTileOnce(plan);
    // Shard sizes differ by at most one, so 2 tiles in 5 shards make two shards of one tile and
    // three of none.
    EXPECT_EQ(empty, 3u);
}

TEST(AreaPlanTest, TheWholeWorldToZoom30IsCountedExactly) {
    CAreaPlan plan;
    ASSERT_EQ(plan.Init(AreaSettings(SCHEME_XYZ, "-180,-90,180,90", 0, 30)), "");
    // Tiles: the sum of 4^z for z = 0..30. Blocks: one per zoom up to 9, then 4^(z - 9).
    EXPECT_EQ(plan.TileCount(), ((std::uint64_t{1} << 62) - 1) / 3);
    // Zooms 0 to 8 are the nine single blocks; from zoom 9, where 512 columns fill one block
    // exactly, to zoom 30 the powers 4^0 to 4^21 add up to (2^44 - 1) / 3. At 5,864,062,014,814
    // blocks the plan can't be a stored list, so a block has to be worked out from its index.
    EXPECT_EQ(plan.BlockCount(), 9 + ((std::uint64_t{1} << 44) - 1) / 3);
    const PlanBlock last = plan.Block(plan.BlockCount() - 1);
    EXPECT_EQ(last.m_nZoom, 30);
    EXPECT_EQ(last.m_nX1, (1 << 30) - 512);
    EXPECT_EQ(last.m_nX2, (1 << 30) - 1);
    EXPECT_EQ(last.m_nY2, (1 << 30) - 1);
    // 2^30 is a multiple of 512, so even the last block is full, and its first tile plus 262144
    // must reach the total.
    EXPECT_EQ(last.m_nFirstTile + 512 * 512, plan.TileCount());
    EXPECT_EQ(plan.BlockOfTile(plan.TileCount() - 1), plan.BlockCount() - 1);
    // Past the end: no block, no cells.
    EXPECT_EQ(plan.BlockOfTile(plan.TileCount()), plan.BlockCount());
    // An index past the end yields a block with an empty cell range, so a loop over its cells does
    // nothing.
    EXPECT_EQ(plan.Block(plan.BlockCount()).m_nCellEnd, 0);

    // The middle shard of three starts inside a block and ends inside another one.
    plan.SetShard(Shard{1, 3});
    const PlanBlock first = plan.Block(plan.FirstJobBlock());
    // EndJobBlock is exclusive, so the job's last block is the one before it; this holds only for
    // a job that has tiles.
    const PlanBlock end = plan.Block(plan.EndJobBlock() - 1);
    // A tile's global number is its block's first tile plus its cell, which ties the cell bounds
    // to the shard's bounds.
    EXPECT_EQ(first.m_nFirstTile + first.m_nCellBegin, plan.FirstJobTile());
    EXPECT_EQ(end.m_nFirstTile + end.m_nCellEnd, plan.FirstJobTile() + plan.JobTileCount());
    // The total leaves a remainder of 1 when divided by 3, and the spare tile falls to one of the
    // other shards.
    EXPECT_EQ(plan.JobTileCount(), plan.TileCount() / 3);
}

TEST(PlanTextTest, PerZoomRangesTilesAndBlocks) {
    struct Case {
        PlanSettings m_settings;
        Shard m_shard;
        const char* m_szText;
    };
    // In the sharded row, shard 1/3 of 13 tiles holds tiles 4 to 7. Tile 4 is the last of zoom 1
    // (1 to 4) and 5 to 7 are the first three of zoom 2, whose two ranges are blocks of two tiles
    // each, so both blocks take part. The other rows fix the wording: spaces in the area are
    // dropped, a step is named only when it isn't 1, and a single tile or block stays singular.
    const Case cases[] = {
        {AreaSettings(SCHEME_XYZ, " 170, -10 ,-170,10", 0, 3), Shard{},
         "Scheme XYZ, area 170,-10,-170,10 across the antimeridian, zoom 0 to 3\n"
         "zoom 0: x 0 to 0, y 0 to 0: 1 tile in 1 block\n"
         "zoom 1: x 0 to 1, y 0 to 1: 4 tiles in 1 block\n"
         "zoom 2: x 0 to 0 and 3 to 3, y 1 to 2: 4 tiles in 2 blocks\n"
         "zoom 3: x 0 to 0 and 7 to 7, y 3 to 4: 4 tiles in 2 blocks\n"
         "total: 13 tiles in 6 blocks\n"},
        {AreaSettings(SCHEME_XYZ, "170,-10,-170,10", 0, 3), Shard{1, 3},
         "Scheme XYZ, area 170,-10,-170,10 across the antimeridian, zoom 0 to 3\n"
         "zoom 0: x 0 to 0, y 0 to 0: 0 of 1 tile in 0 of 1 block\n"
         "zoom 1: x 0 to 1, y 0 to 1: 1 of 4 tiles in 1 of 1 block\n"
         "zoom 2: x 0 to 0 and 3 to 3, y 1 to 2: 3 of 4 tiles in 2 of 2 blocks\n"
         "zoom 3: x 0 to 0 and 7 to 7, y 3 to 4: 0 of 4 tiles in 0 of 2 blocks\n"
         "shard 1/3: 4 of 13 tiles in 3 of 6 blocks\n"},
        {AreaSettings(SCHEME_TMS, "-180,-90,180,90", 12, 12), Shard{},
         "Scheme TMS, area -180,-90,180,90, zoom 12\n"
         "zoom 12: x 0 to 4095, y 0 to 4095: 16,777,216 tiles in 64 blocks\n"
         "total: 16,777,216 tiles in 64 blocks\n"},
        {PlanSettings{}, Shard{},
         "No scheme: the ranges as typed\n"
         "block: x 0 to 14, y 0 to 9: 150 tiles in 1 block\n"
         "total: 150 tiles in 1 block\n"},
        {Typed(SCHEME_TMS, 5, 3, 4, 1, 10, 8, -1), Shard{},
         "Scheme TMS, tile numbers at zoom 5\n"
         "zoom 5: x 3 to 4, y 10 to 8 step -1: 6 tiles in 1 block\n"
         "total: 6 tiles in 1 block\n"},
    };
    for (const Case& c : cases) {
        CAreaPlan plan;
        ASSERT_EQ(plan.Init(c.m_settings), "");
        // Follows Init, since a shard is a share of the tiles the plan has counted. The default
        // Shard{} stands for the whole job, and the text then ends in "total" instead of "shard".
        plan.SetShard(c.m_shard);
        EXPECT_EQ(FormatPlan(plan), c.m_szText);
    }
}

}  // namespace
