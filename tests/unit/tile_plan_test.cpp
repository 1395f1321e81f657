/*
 * Checks the tile plan, from the ranges that size it to the search that hands out its tiles.
 * ValidateAndSize turns the X and Y ranges and steps into tile counts, Clear frees the cells, and
 * FindFreeTile then looks for a free cell in row order or with a generator. Finding a tile does
 * not take it: the caller marks the cell through Cell, and until then the same tile can come
 * again. The row search remembers where it stands between calls, and both Clear and a new size set
 * it back.
 */
#include "engine/TilePlan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/JobSettings.h"
#include "tests/support/TestSupport.h"

namespace {

// One call of ValidateAndSize: six inputs, the message it must return, and the counts it must
// leave when that message is empty, which means the ranges were accepted.
struct RangeCase {
    std::int32_t m_nX1, m_nX2, m_nStepx, m_nY1, m_nY2, m_nStepy;
    const char* m_szMessage;
    std::int32_t m_nTilesX, m_nTilesY;  // checked when the message is empty
};

class ValidateTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ValidateTest, MessageAndCounts) {
    const RangeCase& c = GetParam();
    JobSettings s;
    s.X1 = c.m_nX1;
    s.X2 = c.m_nX2;
    s.Stepx = c.m_nStepx;
    s.Y1 = c.m_nY1;
    s.Y2 = c.m_nY2;
    s.Stepy = c.m_nStepy;
    CTilePlan plan;
    EXPECT_EQ(plan.ValidateAndSize(s), c.m_szMessage);
    if (std::string(c.m_szMessage).empty()) {
        EXPECT_EQ(plan.m_nTilesX, c.m_nTilesX);
        EXPECT_EQ(plan.m_nTilesY, c.m_nTilesY);
        EXPECT_EQ(plan.TileCount(), c.m_nTilesX * c.m_nTilesY);
    }
}

constexpr std::int32_t MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t MAX = std::numeric_limits<std::int32_t>::max();

// The counts follow (last - first) / step + 1, with the quotient cut toward zero: 0 to 10 by 3
// gives 3 + 1 = 4. A result below 1 is a range error, so 10 to 0 by 3 fails with -3 + 1 = -2,
// while 10 to 8 by 3 passes with 0 + 1 = 1. The difference needs more than 32 bits: MIN to MAX
// spans 4294967295, and divided by MAX that is 2, hence 3 tiles.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateTest,
    ::testing::Values(RangeCase{0, 14, 1, 0, 9, 1, "", 15, 10},  // the defaults
                      RangeCase{10, 0, -2, 0, 0, 1, "", 6, 1},   // negative step
                      RangeCase{10, 8, 3, 0, 0, 1, "", 1, 1},    // range shorter than a step
                      RangeCase{0, 10, 3, 0, 0, 1, "", 4, 1},    // 0, 3, 6, 9
                      RangeCase{10, 0, 3, 0, 0, 1, "Range error", 0, 0},
                      RangeCase{0, 0, 1, 5, 0, 1, "Range error", 0, 0},
                      RangeCase{0, 511, 1, 0, 511, 1, "", 512, 512},
                      RangeCase{0, 512, 1, 0, 0, 1, "Number of tiles too high", 0, 0},
                      RangeCase{0, 0, 1, 0, 512, 1, "Number of tiles too high", 0, 0},
                      // Order of the tests: a zero step first, then the range, then the count.
                      RangeCase{10, 0, 3, 0, 0, 0, "Step can't be zero", 0, 0},
                      RangeCase{0, 0, 0, 0, 100000, 1, "Step can't be zero", 0, 0},
                      RangeCase{0, 100000, 1, 5, 0, 1, "Range error", 0, 0},
                      // Extreme values neither overflow nor wrap into range.
                      RangeCase{MIN, MAX, 1, 0, 0, 1, "Number of tiles too high", 0, 0},
                      RangeCase{MAX, MIN, -1, 0, 0, 1, "Number of tiles too high", 0, 0},
                      RangeCase{MIN, MAX, -1, 0, 0, 1, "Range error", 0, 0},
                      RangeCase{MIN, 0, MIN, 0, 0, 1, "Range error", 0, 0},
                      RangeCase{MIN, MAX, MAX, 0, 0, 1, "", 3, 1}));

// A plan of the given size, cleared.
std::unique_ptr<CTilePlan> MakePlan(std::int32_t tilesX, std::int32_t tilesY) {
    auto plan = std::make_unique<CTilePlan>();
    // Just the ranges are set; the steps keep their default of 1, so a last value of tilesX - 1
    // gives tilesX columns.
    JobSettings s;
    s.X1 = 0;
    s.X2 = tilesX - 1;
    s.Y1 = 0;
    s.Y2 = tilesY - 1;
    EXPECT_EQ(plan->ValidateAndSize(s), "");
    plan->Clear();
    return plan;
}

// Hands out every tile as the dispatcher does (each found tile becomes busy) and returns
// them in order; stops after `limit` tiles.
std::vector<std::pair<int, int>> HandOut(CTilePlan& plan, bool random, CTileRandom& rng,
                                         std::size_t limit) {
    std::vector<std::pair<int, int>> tiles;
    std::int32_t x = -1;
    std::int32_t y = -1;
    // The limit is tested first, so a full list neither searches again nor draws from the
    // generator. Marking each tile busy is what lets the search run dry.
    while (tiles.size() < limit && plan.FindFreeTile(random, rng, x, y)) {
        tiles.emplace_back(x, y);
        *plan.Cell(x, y) = TILE_BUSY;
    }
    return tiles;
}

TEST(FindFreeTileTest, RowOrderOnThreeByTwo) {
    auto plan = MakePlan(3, 2);
    CTileRandom rng;
    const std::vector<std::pair<int, int>> expected = {{0, 0}, {1, 0}, {2, 0},
                                                       {0, 1}, {1, 1}, {2, 1}};
    EXPECT_EQ(HandOut(*plan, false, rng, 100), expected);
    std::int32_t x = 0;
    std::int32_t y = 0;
    EXPECT_FALSE(plan->FindFreeTile(false, rng, x, y));
    EXPECT_FALSE(plan->FindFreeTile(true, rng, x, y));
    // A fresh generator starts at 1, so this also shows that the row-order hand-out above drew
    // nothing.
    EXPECT_EQ(rng.m_nState, 1u);  // nothing drawn when no tile is free
}

TEST(FindFreeTileTest, RowOrderSkipsTakenCellsAndRepeatsUntakenOne) {
    auto plan = MakePlan(3, 2);
    CTileRandom rng;
    // Cells taken out of order (a skipped file, a random hand-out) are passed over.
    *plan->Cell(0, 0) = TILE_DONE;
    *plan->Cell(2, 0) = TILE_PAGE_DONE;
    std::int32_t x = -1;
    std::int32_t y = -1;
    ASSERT_TRUE(plan->FindFreeTile(false, rng, x, y));
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(1, 0));
    // A found tile that is not taken is found again.
    ASSERT_TRUE(plan->FindFreeTile(false, rng, x, y));
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(1, 0));
    *plan->Cell(1, 0) = TILE_BUSY;
    // Row 0 is now full, as (2, 0) was taken beforehand, so the search goes on to the next row.
    ASSERT_TRUE(plan->FindFreeTile(false, rng, x, y));
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(0, 1));
}

TEST(FindFreeTileTest, ClearStartsOver) {
    auto plan = MakePlan(3, 2);
    CTileRandom rng;
    HandOut(*plan, false, rng, 100);
    // Set by hand, to show that Clear resets this counter along with the cells and the search.
    plan->m_nDone = 6;
    plan->Clear();
    EXPECT_EQ(plan->m_nDone, 0);
    for (std::int32_t x = 0; x < 3; ++x) {
        for (std::int32_t y = 0; y < 2; ++y) {
            EXPECT_EQ(plan->CellState(x, y), TILE_FREE);
        }
    }
    EXPECT_EQ(HandOut(*plan, false, rng, 100).size(), 6u);
}

TEST(FindFreeTileTest, ResizingStartsTheSearchOver) {
    auto plan = MakePlan(4, 4);
    CTileRandom rng;
    HandOut(*plan, false, rng, 6);  // the cursor now stands in the second row
    JobSettings s;
    s.X1 = 0;
    s.X2 = 1;
    s.Y1 = 0;
    s.Y2 = 1;
    // The six tiles handed out include all four cells of the new 2 x 2 plan. The one freed below
    // lies behind the old cursor, so it is found only if the new size sent the search back to the
    // start.
    ASSERT_EQ(plan->ValidateAndSize(s), "");
    *plan->Cell(0, 0) = TILE_FREE;
    std::int32_t x = -1;
    std::int32_t y = -1;
    ASSERT_TRUE(plan->FindFreeTile(false, rng, x, y));
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(0, 0));
}

TEST(FindFreeTileTest, CellLayoutIsColumnMajor) {
    CTilePlan plan;
    // The first argument is the column, and the stride is 512 even in a plan without a size: (3,
    // 5) is index 1541.
    EXPECT_EQ(plan.Cell(3, 5), &plan.m_grid[3 * 512 + 5]);
}

TEST(TileRandomTest, GeneratorSequence) {
    // Next returns the 15 bits above the state's low 16. The first state is 214013 + 2531011 =
    // 2745024, and divided by 65536 that gives 41.
    CTileRandom rng;
    // s = s * 214013 + 2531011 from 1: the first values of the classic generator.
    EXPECT_EQ(rng.Next(), 41);
    EXPECT_EQ(rng.Next(), 18467);
    EXPECT_EQ(rng.Next(), 6334);
    EXPECT_EQ(rng.Next(), 26500);
    EXPECT_EQ(rng.Next(), 19169);
}

TEST(FindFreeTileTest, RandomOrderFollowsTheGenerator) {
    auto plan = MakePlan(3, 2);
    CTileRandom rng;
    std::int32_t x = -1;
    std::int32_t y = -1;
    // First draw: 41 * 3 / 32768 = 0 and 18467 * 2 / 32768 = 1.
    ASSERT_TRUE(plan->FindFreeTile(true, rng, x, y));
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(0, 1));
    // One try costs two draws, the column first and then the row, so the state has moved on twice
    // from 1. The unsigned constants let the product wrap just as the state does.
    EXPECT_EQ(rng.m_nState, 1u * 214013u * 214013u + 2531011u * 214013u + 2531011u);
    // Not taken: the next call draws on and may land elsewhere, but always on a free cell.
    *plan->Cell(0, 1) = TILE_BUSY;
    // Second draw: 6334 * 3 / 32768 = 0 and 26500 * 2 / 32768 = 1, taken; draws again.
    ASSERT_TRUE(plan->FindFreeTile(true, rng, x, y));
    // The third try starts with 19169 * 3 / 32768 = 1, a column where both rows are still free.
    EXPECT_EQ(plan->CellState(x, y), TILE_FREE);
    EXPECT_NE(std::make_pair(x, y), std::make_pair(0, 1));
}

TEST(FindFreeTileTest, RandomOrderIsTheSameOnEveryRun) {
    auto first = MakePlan(15, 10);
    auto second = MakePlan(15, 10);
    CTileRandom rngFirst;
    CTileRandom rngSecond;
    // Both generators start from the same state. The limit of 1000 is well above the 150 tiles, so
    // each hand-out ends because no tile is left.
    const auto a = HandOut(*first, true, rngFirst, 1000);
    const auto b = HandOut(*second, true, rngSecond, 1000);
    EXPECT_EQ(a.size(), 150u);
    EXPECT_EQ(a, b);
    // Not simply row order.
    EXPECT_NE(a, HandOut(*MakePlan(15, 10), false, rngFirst, 1000));
}

TEST(FindFreeTileTest, RandomHandOutOf512By512GivesEveryTileOnce) {
    auto plan = MakePlan(512, 512);
    CTileRandom rng;
    std::vector<int> seen(512 * 512, 0);
    std::int32_t x = -1;
    std::int32_t y = -1;
    std::size_t count = 0;
    // The bound is one above the plan's 262144 tiles: the loop cannot run forever, and one tile
    // too many would still show in the count below.
    while (count <= 512 * 512 && plan->FindFreeTile(true, rng, x, y)) {
        // The limits are asserted before x and y are used, since they index both the grid and
        // seen.
        ASSERT_GE(x, 0);
        ASSERT_LT(x, 512);
        ASSERT_GE(y, 0);
        ASSERT_LT(y, 512);
        ASSERT_EQ(plan->CellState(x, y), TILE_FREE);
        ++seen[x * 512 + y];
        *plan->Cell(x, y) = TILE_BUSY;
        ++count;
    }
    EXPECT_EQ(count, 512u * 512u);
    // No tile may come twice and none may be left out; the total alone could hide one of each.
    for (int n : seen) {
        ASSERT_EQ(n, 1);
    }
}

// The cells are free but the counts are zero, so it is the size that must stop the search. In
// random order it must also return rather than go on drawing for a hit.
TEST(FindFreeTileTest, UnsizedPlanHandsOutNothing) {
    CTilePlan plan;
    plan.Clear();
    CTileRandom rng;
    std::int32_t x = 0;
    std::int32_t y = 0;
    EXPECT_FALSE(plan.FindFreeTile(false, rng, x, y));
    EXPECT_FALSE(plan.FindFreeTile(true, rng, x, y));
}

TEST(FileExistsTest, OnlyReadableFiles) {
    vesktest::TempDir dir;
    EXPECT_FALSE(FileExists(dir.File("missing.gif")));
    // An empty file counts as existing: what matters is that it can be read, not its size.
    vesktest::WriteFile(dir.File("0000.gif"), "");
    EXPECT_TRUE(FileExists(dir.File("0000.gif")));
    EXPECT_FALSE(FileExists(dir.Path()));  // a directory is no tile file
    if (geteuid() != 0) {                  // root reads anything
        vesktest::WriteFile(dir.File("locked.gif"), "x");
        // Mode 0 takes the right to read from the owner too, so the file is there but cannot be
        // opened.
        chmod(dir.File("locked.gif").c_str(), 0);
        EXPECT_FALSE(FileExists(dir.File("locked.gif")));
    }
}

}  // namespace
