/*
 * Checks the text parsers for areas and shards, the split of a tile count among shards, and the
 * digit grouping of counts. The two parser tests run from tables: a row pairs a text with the
 * values it yields or with the exact message that refuses it, and an empty message stands for
 * success. Both parse into a result that is already filled in, so a refusal that writes to it
 * shows up. The split test has no table of bounds; it carries the end of one shard over to the
 * start of the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "geo/GeoArea.h"
#include "geo/PlanText.h"
#include "geo/Shard.h"

namespace {

// In rows with an error the four numbers are unread zeros: the test then compares with its own
// start values instead.
struct AreaCase {
    const char* m_szText;
    const char* m_szError;  // "" when the text is an area
    double m_dWest, m_dSouth, m_dEast, m_dNorth;
};

class ParseAreaTest : public ::testing::TestWithParam<AreaCase> {};

TEST_P(ParseAreaTest, ValuesOrMessage) {
    const AreaCase& c = GetParam();
    GeoArea area{1, 2, 3, 4};
    EXPECT_EQ(ParseArea(c.m_szText, area), c.m_szError);
    if (std::string(c.m_szError).empty()) {
        // Compared without a tolerance: the parser must arrive at the same double as the compiler
        // does for the literal in the table.
        EXPECT_EQ(area.m_dWest, c.m_dWest);
        EXPECT_EQ(area.m_dSouth, c.m_dSouth);
        EXPECT_EQ(area.m_dEast, c.m_dEast);
        EXPECT_EQ(area.m_dNorth, c.m_dNorth);
    } else {
        // A refused text leaves the caller's area alone.
        EXPECT_EQ(area.m_dWest, 1);
        EXPECT_EQ(area.m_dNorth, 4);
    }
}

constexpr const char* FOUR = "Area needs four numbers: west,south,east,north";

// Only commas separate fields, so "1,2,3 4,5" has four and is refused for its third, while the
// empty field in "1,2,,4" gets the message about the count. Latitude has two limits: a value
// beyond 90 degrees is refused outright, but -90 to 90 passes although the map ends near 85.05,
// because part of that area is on the map. A south edge exactly on the map's limit already counts
// as outside.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseAreaTest,
    ::testing::Values(
        AreaCase{"-5.2,41.3,9.6,51.1", "", -5.2, 41.3, 9.6, 51.1},
        AreaCase{" -5.2 , 41.3,\t9.6 ,51.1  ", "", -5.2, 41.3, 9.6, 51.1},
        AreaCase{"+10,-0.5,1e1,0.5", "", 10, -0.5, 10, 0.5},  // a point's column, a line
        AreaCase{"-180,-90,180,90", "", -180, -90, 180, 90},
        AreaCase{"170,-10,-170,10", "", 170, -10, -170, 10},  // across the antimeridian
        AreaCase{"", FOUR, 0, 0, 0, 0}, AreaCase{"1,2,3", FOUR, 0, 0, 0, 0},
        AreaCase{"1,2,3,4,5", FOUR, 0, 0, 0, 0}, AreaCase{"1,2,,4", FOUR, 0, 0, 0, 0},
        AreaCase{"1,2,3,4,", FOUR, 0, 0, 0, 0},
        // Decimal commas make too many numbers rather than other numbers.
        AreaCase{"1,5,2,5,3,5,4,5", FOUR, 0, 0, 0, 0},
        AreaCase{"1,2,3 4,5", "Area: east \"3 4\" is not a number", 0, 0, 0, 0},
        AreaCase{"1,2,3,0x4", "Area: north \"0x4\" is not a number", 0, 0, 0, 0},
        AreaCase{"nan,2,3,4", "Area: west \"nan\" is not a number", 0, 0, 0, 0},
        AreaCase{"1,inf,3,4", "Area: south \"inf\" is not a number", 0, 0, 0, 0},
        AreaCase{"1,2,3,1e999", "Area: north \"1e999\" is not a number", 0, 0, 0, 0},
        AreaCase{"+-1,2,3,4", "Area: west \"+-1\" is not a number", 0, 0, 0, 0},
        AreaCase{"-180.5,0,10,10", "Area: west must lie between -180 and 180 degrees", 0, 0, 0, 0},
        AreaCase{"0,0,181,10", "Area: east must lie between -180 and 180 degrees", 0, 0, 0, 0},
        AreaCase{"0,-91,10,10", "Area: south must lie between -90 and 90 degrees", 0, 0, 0, 0},
        AreaCase{"0,0,10,90.01", "Area: north must lie between -90 and 90 degrees", 0, 0, 0, 0},
        AreaCase{"0,51.1,10,41.3", "Area: the south edge lies north of the north edge", 0, 0, 0, 0},
        AreaCase{"0,85.0511287798,10,90",
                 "Area lies beyond 85.0511287798 degrees of latitude, outside the map", 0, 0, 0, 0},
        AreaCase{"0,-90,10,-86",
                 "Area lies beyond 85.0511287798 degrees of latitude, outside the map", 0, 0, 0,
                 0}));

// ParseArea refuses an empty text as lacking four numbers, so a blank text can be told from a
// faulty one only by this separate check.
TEST(AreaIsEmptyTest, OnlySpacesMeanNoArea) {
    EXPECT_TRUE(AreaIsEmpty(""));
    EXPECT_TRUE(AreaIsEmpty(" \t "));
    EXPECT_FALSE(AreaIsEmpty(" 0"));
}

struct ShardCase {
    const char* m_szText;
    const char* m_szError;
    std::uint32_t m_nIndex, m_nCount;
};

class ParseShardTest : public ::testing::TestWithParam<ShardCase> {};

TEST_P(ParseShardTest, ValuesOrMessage) {
    const ShardCase& c = GetParam();
    // No row of the table holds 7/9, so finding it again afterwards shows that a refusal wrote
    // neither field.
    Shard shard{7, 9};
    EXPECT_EQ(ParseShard(c.m_szText, shard), c.m_szError);
    const bool ok = std::string(c.m_szError).empty();
    EXPECT_EQ(shard.m_nIndex, ok ? c.m_nIndex : 7u);
    EXPECT_EQ(shard.m_nCount, ok ? c.m_nCount : 9u);
}

// The answer to texts of the wrong form, signs included. A text of the right form with impossible
// numbers, such as 3/3 or 0/0, gets a message of its own.
constexpr const char* FORM = "Shard needs the form I/N, for example 0/4 (shards count from 0)";

// 4294967295 is the largest count 32 bits can hold and passes with its last index; one more must
// be refused, not wrapped round to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseShardTest,
    ::testing::Values(
        ShardCase{"0/1", "", 0, 1}, ShardCase{" 2 / 3 ", "", 2, 3},
        ShardCase{"4294967294/4294967295", "", 4294967294u, 4294967295u},
        ShardCase{"3/3", "Shard: the index must lie between 0 and 2 (shards count from 0)", 0, 0},
        ShardCase{"0/0", "Shard: the number of shards must be at least 1", 0, 0},
        ShardCase{"0/4294967296", "Shard: at most 4294967295 shards", 0, 0},
        ShardCase{"1", FORM, 0, 0}, ShardCase{"", FORM, 0, 0}, ShardCase{"-1/3", FORM, 0, 0},
        ShardCase{"+1/3", FORM, 0, 0}, ShardCase{"1/3/5", FORM, 0, 0}, ShardCase{"a/3", FORM, 0, 0},
        ShardCase{"1/", FORM, 0, 0}));

TEST(ShardTilesTest, PartsAreDisjointCoverAllAndDifferByOneAtMost) {
    struct Case {
        std::uint64_t m_nTotal;
        std::uint32_t m_nCount;
    };
    const Case cases[] = {
        {10, 3},
        {2, 5},
        {0, 4},
        {1, 1},
        {1000003, 7},
        // Products of the total and the index overflow 64 bits here.
        {UINT64_MAX, 4294967295u},
        {UINT64_MAX - 5, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.m_nTotal) + " / " + std::to_string(c.m_nCount));
        // The share rounded down. 10 tiles in 3 shards give 3, so sizes 3 and 4 pass; 2 tiles in 5
        // shards give 0, so empty shards pass too.
        const std::uint64_t low = c.m_nTotal / c.m_nCount;
        // Every shard when there are few, else the first, middle and last ones with their
        // successors: each starts where the one before ends.
        std::vector<std::uint32_t> indices;
        const std::uint32_t n = c.m_nCount;
        if (n <= 12) {
            for (std::uint32_t i = 0; i < n; ++i) {
                indices.push_back(i);
            }
        } else {
            indices = {0, 1, 2, n / 2, n / 2 + 1, n - 3, n - 2, n - 1};
        }
        std::uint64_t next = 0;
        std::uint32_t previous = 0;
        for (std::uint32_t i : indices) {
            const auto [first, end] = ShardTiles(c.m_nTotal, Shard{i, c.m_nCount});
            // After the jump from index 2 to n / 2, `next` still belongs to shard 2, so a start is
            // compared only if the shard just before was visited. Shard 0 has none before it and
            // must start at the initial 0.
            if (i == 0 || previous + 1 == i) {
                EXPECT_EQ(first, next) << i;
            }
            EXPECT_TRUE(end - first == low || end - first == low + 1) << i;
            next = end;
            previous = i;
        }
        // Both ways of choosing indices finish with n - 1, so `next` is now the end of the last
        // shard.
        EXPECT_EQ(next, c.m_nTotal);
    }
}

TEST(FormatCountTest, ThousandsSeparators) {
    // 1,000,000 shows that inner groups keep their zeros, 999 and 1,000 lie on either side of the
    // first comma, and the last row is the largest 64-bit value.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {123456789, "123,456,789"},
        {1000000, "1,000,000"},
        {UINT64_MAX, "18,446,744,073,709,551,615"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(FormatCount(value), text);
    }
}

}  // namespace
