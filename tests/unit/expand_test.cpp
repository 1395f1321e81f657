#include "engine/Expand.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "engine/JobSettings.h"
#include "engine/ProgressDisplay.h"
#include "engine/TileDispatcher.h"
#include "geo/MapGrid.h"
#include "geo/TileMath.h"
#include "geo/TileScheme.h"
#include "tests/support/ReferenceExpand.h"
#include "tests/support/ScriptedWorker.h"
#include "tests/support/TestSupport.h"

namespace {

// X1 100, Stepx 10, Y1 50, Stepy -5, Minxy 4, Mintile 2; the tile at column 3, row 1 has the
// values 130 and 45.
JobSettings WorkedSettings() {
    JobSettings s;
    s.X1 = 100;
    s.Stepx = 10;
    s.Y1 = 50;
    s.Stepy = -5;
    s.Minxy = 4;
    s.Mintile = 2;
    return s;
}

struct ExpandCase {
    const char* m_szText;
    const char* m_szExpected;
};

class WorkedValuesTest : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(WorkedValuesTest, Expands) {
    const ExpandCase& c = GetParam();
    EXPECT_EQ(ExpandVariables(c.m_szText, WorkedSettings(), 3, 1, 1234567), c.m_szExpected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WorkedValuesTest,
    ::testing::Values(
        ExpandCase{"{x}", "0130"}, ExpandCase{"{y}", "0045"}, ExpandCase{"{tilex}", "03"},
        ExpandCase{"{tiley}", "01"}, ExpandCase{"{x.1}", "13.0"}, ExpandCase{"{y.2}", "0.45"},
        ExpandCase{"{tilex.1}", "0.3"}, ExpandCase{"{tiley.3}", "0.001"},
        ExpandCase{"%7Bx%7D", "0130"}, ExpandCase{"{x.9}", "0.000000130"},
        ExpandCase{"%7Btiley.2%7D", "0.01"}, ExpandCase{"{time}", "1234567"},
        ExpandCase{"%7Btime%7D", "1234567"}, ExpandCase{"{tilex}{tiley}.gif", "0301.gif"},
        ExpandCase{"/maps/%7Btilex%7D/%7Btiley%7D.gif?t={time}", "/maps/03/01.gif?t=1234567"},
        ExpandCase{"{x}-{x}", "0130-0130"}, ExpandCase{"{x}{y}%7Bx%7D", "013000450130"},
        // Left as they are.
        ExpandCase{"{X}", "{X}"}, ExpandCase{"{x.0}", "{x.0}"}, ExpandCase{"{x.10}", "{x.10}"},
        ExpandCase{"{ x }", "{ x }"}, ExpandCase{"{z}", "{z}"}, ExpandCase{"{x%7D", "{x%7D"},
        ExpandCase{"%7Bx}", "%7Bx}"}, ExpandCase{"%7bx%7d", "%7bx%7d"}, ExpandCase{"{x", "{x"},
        ExpandCase{"x}", "x}"}, ExpandCase{"{}", "{}"}, ExpandCase{"no variables", "no variables"},
        ExpandCase{"", ""},
        // A variable completed by an earlier step is replaced by a later one.
        ExpandCase{"{x.{tiley}}", "{x.01}"}, ExpandCase{"{tilex.{tiley}}", "{tilex.01}"}));

TEST(ExpandTest, VariableCompletedByEarlierStep) {
    JobSettings s;
    s.X1 = 1;
    s.Stepx = 1;
    s.Minxy = 1;
    EXPECT_EQ(ExpandVariables("{x.{x}}", s, 0, 0, 0), "0.1");
    // Across delimiter pairs as well: the braces pass completes nothing of the second.
    EXPECT_EQ(ExpandVariables("%7Bx.{x}%7D", s, 0, 0, 0), "0.1");
}

TEST(ExpandTest, NegativeValues) {
    JobSettings s;
    s.X1 = -7;
    s.Stepx = 1;
    s.Minxy = 4;
    EXPECT_EQ(ExpandVariables("{x}", s, 0, 0, 0), "-007");
    EXPECT_EQ(ExpandVariables("{x.1}", s, 0, 0, 0), "-0.7");
    EXPECT_EQ(ExpandVariables("{x.3}", s, 0, 0, 0), "-0.007");
    s.X1 = -1234;
    EXPECT_EQ(ExpandVariables("{x.2} {x.4} {x.5}", s, 0, 0, 0), "-12.34 -0.1234 -0.01234");
    s.X1 = std::numeric_limits<std::int32_t>::min();
    s.Minxy = 0;
    EXPECT_EQ(ExpandVariables("{x} {x.9}", s, 0, 0, 0), "-2147483648 -2.147483648");
}

TEST(ExpandTest, WidthZeroAndValuesLongerThanWidth) {
    JobSettings s = WorkedSettings();
    s.Minxy = 0;
    EXPECT_EQ(ExpandVariables("{x},{y}", s, 3, 1, 0), "130,45");
    s.Minxy = 2;
    EXPECT_EQ(ExpandVariables("{x}", s, 3, 1, 0), "130");
    s.Mintile = 0;
    EXPECT_EQ(ExpandVariables("{tilex}{tiley}", s, 3, 1, 0), "31");
}

// The forms agree with the C library's "%0*d" and "%.*f" for widths within the limit.
TEST(ExpandTest, FormsMatchTheCLibrary) {
    const std::int32_t values[] = {0,
                                   1,
                                   7,
                                   -7,
                                   45,
                                   -45,
                                   130,
                                   99999,
                                   -100000,
                                   2147483647,
                                   std::numeric_limits<std::int32_t>::min()};
    const std::int32_t widths[] = {0, 1, 2, 4, 11, 20, 255, -1, -6, -255};
    char expected[512];
    for (std::int32_t value : values) {
        JobSettings s;
        s.X1 = value;
        for (std::int32_t width : widths) {
            s.Minxy = width;
            std::snprintf(expected, sizeof expected, "%0*d", static_cast<int>(width), value);
            EXPECT_EQ(ExpandVariables("{x}", s, 0, 0, 0), expected) << value << " " << width;
        }
        for (int k = 1; k <= 9; ++k) {
            double divisor = 1;
            for (int i = 0; i < k; ++i) {
                divisor *= 10;
            }
            std::snprintf(expected, sizeof expected, "%.*f", k, value / divisor);
            const std::string variable = "{x." + std::to_string(k) + "}";
            EXPECT_EQ(ExpandVariables(variable, s, 0, 0, 0), expected) << value << " " << k;
        }
    }
}

TEST(ExpandTest, HugeStoredWidthsAreClamped) {
    JobSettings s;
    s.X1 = 5;
    s.Stepx = 1;
    s.Minxy = std::numeric_limits<std::int32_t>::max();
    s.Mintile = std::numeric_limits<std::int32_t>::min();
    const std::string x = ExpandVariables("{x}", s, 0, 0, 0);
    EXPECT_EQ(x, std::string(254, '0') + "5");
    const std::string tile = ExpandVariables("{tilex}", s, 3, 0, 0);
    EXPECT_EQ(tile, "3" + std::string(254, ' '));
}

TEST(ExpandTest, CoordinateOverflowWraps) {
    JobSettings s;
    s.X1 = std::numeric_limits<std::int32_t>::max();
    s.Stepx = 1;
    EXPECT_EQ(ExpandVariables("{x}", s, 1, 0, 0), "-2147483648");
}

TEST(ExpandTest, TimeUsesAllDigits) {
    EXPECT_EQ(ExpandVariables("t={time}", JobSettings(), 0, 0, 18446744073709551615ull),
              "t=18446744073709551615");
    EXPECT_EQ(ExpandVariables("t={time}", JobSettings(), 0, 0, 0), "t=0");
}

// Sets TZ for one test and restores it afterwards.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        const char* old = getenv("TZ");
        m_bHad = old != nullptr;
        if (m_bHad) {
            m_strOld = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard() {
        if (m_bHad) {
            setenv("TZ", m_strOld.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool m_bHad = false;
    std::string m_strOld;
};

std::int64_t EpochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(CurrentTimeMsTest, UtcFieldsReadAsLocalTime) {
    {
        ZoneGuard zone("UTC0");
        const std::int64_t before = EpochMs();
        const auto stamp = static_cast<std::int64_t>(CurrentTimeMs());
        const std::int64_t after = EpochMs();
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
    }
    {
        // Five hours west of Greenwich, no daylight saving: the UTC fields read as local time
        // are five hours later than the true time.
        ZoneGuard zone("EST5");
        const std::int64_t before = EpochMs();
        const auto stamp = static_cast<std::int64_t>(CurrentTimeMs());
        const std::int64_t after = EpochMs();
        EXPECT_GE(stamp, before + 5 * 3600 * 1000);
        EXPECT_LE(stamp, after + 5 * 3600 * 1000);
    }
}

TEST(TimeStampTest, NeverTheSameTwiceInARow) {
    CTimeStamp stamps;
    std::uint64_t last = stamps.NextTimeStamp();
    EXPECT_EQ(stamps.m_nLastTime, last);
    for (int i = 0; i < 2000; ++i) {
        const std::uint64_t next = stamps.NextTimeStamp();
        EXPECT_NE(next, last);
        EXPECT_EQ(stamps.m_nLastTime, next);
        last = next;
    }
}

TEST(TimeStampTest, SameMillisecondGivesPlusOne) {
    CTimeStamp stamps;
    // Pretend the last stamp is the current millisecond: the next one is one higher, unless the
    // clock moved on meanwhile.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::uint64_t now = CurrentTimeMs();
        stamps.m_nLastTime = now;
        const std::uint64_t next = stamps.NextTimeStamp();
        if (CurrentTimeMs() == now) {
            EXPECT_EQ(next, now + 1);
            return;
        }
    }
    GTEST_SKIP() << "the clock moved on in every attempt";
}

// {z}, {q} and {bbox} with a scheme; the bounds are written out by hand from the grid's half
// width 20037508.342789244 m, so they do not come from our own formulas.
struct SchemeCase {
    std::int32_t m_nScheme;
    std::int32_t m_nZoom;
    std::int32_t m_nX;  // X1: the column of tile (0, 0)
    std::int32_t m_nY;  // Y1: its row in the scheme's numbering
    const char* m_szText;
    const char* m_szExpected;
};

class SchemeVariablesTest : public ::testing::TestWithParam<SchemeCase> {};

TEST_P(SchemeVariablesTest, Expands) {
    const SchemeCase& c = GetParam();
    JobSettings s;
    s.Scheme = c.m_nScheme;
    s.Zoom1 = c.m_nZoom;
    s.X1 = c.m_nX;
    s.Y1 = c.m_nY;
    s.Minxy = 0;
    s.Mintile = 0;
    EXPECT_EQ(ExpandVariables(c.m_szText, s, 0, 0, 77), c.m_szExpected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SchemeVariablesTest,
    ::testing::Values(
        SchemeCase{SCHEME_XYZ, 3, 3, 5, "{z}/{x}/{y}.png", "3/3/5.png"},
        SchemeCase{SCHEME_XYZ, 3, 3, 5, "{q}", "213"},
        SchemeCase{SCHEME_XYZ, 3, 3, 5, "%7Bz%7D/%7Bq%7D/{tilex}{tiley}", "3/213/00"},
        // TMS row 2 is XYZ row 7 - 2 = 5: {y} shows the TMS row, {q} the XYZ tile's key.
        SchemeCase{SCHEME_TMS, 3, 3, 2, "{y}:{q}", "2:213"},
        SchemeCase{SCHEME_XYZ, 1, 0, 0, "{bbox}", "-20037508.342789244,0,0,20037508.342789244"},
        SchemeCase{SCHEME_TMS, 1, 0, 1, "%7Bbbox%7D", "-20037508.342789244,0,0,20037508.342789244"},
        SchemeCase{SCHEME_TMS, 1, 1, 0, "{bbox}", "0,-20037508.342789244,20037508.342789244,0"},
        SchemeCase{SCHEME_XYZ, 2, 1, 1, "BBOX={bbox}",
                   "BBOX=-10018754.171394622,0,0,10018754.171394622"},
        // Zoom 0: one tile, the whole grid, an empty quadkey.
        SchemeCase{SCHEME_XYZ, 0, 0, 0, "{z}[{q}]{bbox}",
                   "0[]-20037508.342789244,-20037508.342789244,20037508.342789244,"
                   "20037508.342789244"},
        SchemeCase{SCHEME_XYZ, 30, 0, 0, "{q}", "000000000000000000000000000000"},
        // Without a scheme, with a zoom out of range or an unknown scheme: left as they are.
        SchemeCase{SCHEME_NONE, 3, 3, 5, "{z}/{q}/{bbox}/%7Bz%7D/{x}", "{z}/{q}/{bbox}/%7Bz%7D/3"},
        SchemeCase{SCHEME_XYZ, 31, 3, 5, "{z}/{q}/{bbox}", "{z}/{q}/{bbox}"},
        SchemeCase{SCHEME_XYZ, -1, 3, 5, "{z}{q}", "{z}{q}"},
        SchemeCase{3, 3, 3, 5, "{z}{q}", "{z}{q}"},
        SchemeCase{SCHEME_XYZ, 3, 3, 5, "{Z}{ q}{bbox }{q%7D", "{Z}{ q}{bbox }{q%7D"},
        // An empty quadkey joins what stands around it, as one replacement after another does.
        SchemeCase{SCHEME_XYZ, 0, 0, 0, "%7Bti{q}me%7D", "77"},
        // The forms of map programs: {-y} counts rows from the other edge (XYZ row 5 of zoom 3
        // is TMS row 2, and back), {s} and {switch:...} pick by (column + row) modulo the
        // choices, as Leaflet does.
        SchemeCase{SCHEME_XYZ, 3, 3, 5, "{z}/{x}/{-y}.png", "3/3/2.png"},
        SchemeCase{SCHEME_TMS, 3, 3, 2, "{-y}/{y}", "5/2"},
        SchemeCase{SCHEME_XYZ, 3, 3, 5, "https://{s}.tile.example.org/",
                   "https://c.tile.example.org/"},
        SchemeCase{SCHEME_XYZ, 3, 3, 4, "{s}", "b"},
        SchemeCase{SCHEME_XYZ, 3, 3, 5, "{switch:t1,t2,t3,t4}/{z}", "t1/3"},
        SchemeCase{SCHEME_XYZ, 3, 2, 5, "{switch:only}{switch:a,b}", "onlyb"},
        // An unclosed or nested form is left as typed; without a scheme nothing changes.
        SchemeCase{SCHEME_XYZ, 3, 3, 5, "{switch:a,{x}", "{switch:a,3"},
        SchemeCase{SCHEME_NONE, 3, 3, 5, "{-y}{s}{switch:a,b}", "{-y}{s}{switch:a,b}"}));

// A metatile job's {bbox} is the grid-aligned N x N block holding the tile, grown by the
// buffer; {width} and {height} its pixels. Bounds by hand as above, in quarters of the half
// width H = 20037508.342789244 m (a tile at zoom 3 is H / 4 wide).
TEST(SchemeVariablesTest, MetatileBoxAndSize) {
    const struct {
        std::int32_t m_nScheme, m_nZoom, m_nX, m_nY, m_nTiles, m_nBuffer;
        double m_quarters[4];  // west, south, east, north in H / 4
        const char* m_szSize;
    } cases[] = {
        // Columns 4-7 and rows 0-3: the north-east quarter of the grid.
        {SCHEME_XYZ, 3, 5, 2, 4, 0, {0, 0, 4, 4}, "1024x1024"},
        {SCHEME_XYZ, 3, 4, 0, 4, 0, {0, 0, 4, 4}, "1024x1024"},
        // TMS row 5 is XYZ row 2: the same block, aligned in XYZ rows.
        {SCHEME_TMS, 3, 7, 5, 4, 0, {0, 0, 4, 4}, "1024x1024"},
        // N = 2: columns 4-5, rows 2-3.
        {SCHEME_XYZ, 3, 5, 2, 2, 0, {0, 0, 2, 2}, "512x512"},
        // N = 3 does not divide the grid: columns 3-5, rows 0-2.
        {SCHEME_XYZ, 3, 5, 2, 3, 0, {-1, 1, 2, 4}, "768x768"},
        // Zoom 1 has 2 x 2 tiles: one metatile of 2, the whole grid.
        {SCHEME_XYZ, 1, 1, 1, 8, 0, {-4, -4, 4, 4}, "512x512"},
        // A buffer of 256 pixels is one tile on each side.
        {SCHEME_XYZ, 3, 5, 2, 2, 256, {-1, -1, 3, 3}, "1024x1024"},
        // Metatile 1 with a buffer of 64 pixels at zoom 2 (tiles of H / 2): the tile, grown.
        {SCHEME_XYZ, 2, 2, 1, 1, 64, {-0.5, -0.5, 2.5, 2.5}, "384x384"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.m_nScheme) + " z" + std::to_string(c.m_nZoom) + " " +
                     std::to_string(c.m_nX) + "," + std::to_string(c.m_nY) + " N " +
                     std::to_string(c.m_nTiles) + " B " + std::to_string(c.m_nBuffer));
        JobSettings s;
        s.Scheme = c.m_nScheme;
        s.Zoom1 = c.m_nZoom;
        s.X1 = c.m_nX;
        s.Y1 = c.m_nY;
        s.Metatile = c.m_nTiles;
        s.Metabuffer = c.m_nBuffer;
        EXPECT_EQ(ExpandVariables("{width}x%7Bheight%7D", s, 0, 0, 0), c.m_szSize);
        const std::string bbox = ExpandVariables("{bbox}", s, 0, 0, 0);
        double v[4] = {};
        ASSERT_EQ(std::sscanf(bbox.c_str(), "%lf,%lf,%lf,%lf", &v[0], &v[1], &v[2], &v[3]), 4)
            << bbox;
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(v[i], c.m_quarters[i] * 20037508.342789244 / 4, 1e-6) << bbox;
        }
    }
    // Without a buffer the block's edges are its corner tiles' edges, to the last digit, so
    // that the cut tiles meet their neighbours from single requests.
    JobSettings s;
    s.Scheme = SCHEME_XYZ;
    s.Zoom1 = 11;
    s.X1 = 1037;
    s.Y1 = 705;
    const std::string west = ExpandVariables("{bbox}", s, -5, -1, 0);  // tile 1032, 704
    const std::string east = ExpandVariables("{bbox}", s, 2, 6, 0);    // tile 1039, 711
    s.Metatile = 8;
    const std::string block = ExpandVariables("{bbox}", s, 0, 0, 0);
    const auto field = [](const std::string& text, int i) {
        std::size_t from = 0;
        for (; i > 0; --i) {
            from = text.find(',', from) + 1;
        }
        return text.substr(from, text.find(',', from) - from);
    };
    EXPECT_EQ(field(block, 0), field(west, 0));
    EXPECT_EQ(field(block, 3), field(west, 3));
    EXPECT_EQ(field(block, 1), field(east, 1));
    EXPECT_EQ(field(block, 2), field(east, 2));
    // Without a metatile the size is a tile's; without a scheme no name is a variable.
    s.Metatile = 1;
    EXPECT_EQ(ExpandVariables("{width},{height}", s, 0, 0, 0), "256,256");
    s.Scheme = SCHEME_NONE;
    s.Metatile = 4;
    EXPECT_EQ(ExpandVariables("{width},{height}", s, 0, 0, 0), "{width},{height}");
}

// On the geographic grid {bbox} is in degrees, written as the grid's row of the table says:
// longitudes first (CRS84, WMS 1.1.1) or latitudes first (EPSG:4326 in WMS 1.3.0). The
// expected boxes are the grid's definition: tiles of 180 / 2^zoom degrees from 180 W, 90 N.
TEST(SchemeVariablesTest, GeographicBoxesInDegreesInEitherOrder) {
    const struct {
        std::int32_t m_nGrid, m_nScheme, m_nZoom, m_nX, m_nY, m_nTiles, m_nBuffer;
        const char* m_szBbox;
    } cases[] = {
        // Zoom 0 has two tiles, the western and the eastern half.
        {GRID_CRS84, SCHEME_XYZ, 0, 1, 0, 1, 0, "0,-90,180,90"},
        {GRID_EPSG4326, SCHEME_XYZ, 0, 0, 0, 1, 0, "-90,-180,90,0"},
        // Zoom 3, column 8, row 1: 0 to 22.5 E, 45 to 67.5 N; TMS row 6 is that row.
        {GRID_CRS84, SCHEME_XYZ, 3, 8, 1, 1, 0, "0,45,22.5,67.5"},
        {GRID_EPSG4326, SCHEME_TMS, 3, 8, 6, 1, 0, "45,0,67.5,22.5"},
        // A metatile of 2 holding it: columns 8-9, rows 0-1; with 128 pixels (a half tile)
        // around it.
        {GRID_CRS84, SCHEME_XYZ, 3, 9, 1, 2, 0, "0,45,45,90"},
        {GRID_EPSG4326, SCHEME_XYZ, 3, 9, 1, 2, 128, "33.75,-11.25,101.25,56.25"},
        // Zoom 1 (4 x 2 tiles) with N = 4: square metatiles as high as the grid, two of them.
        {GRID_CRS84, SCHEME_XYZ, 1, 3, 1, 4, 0, "0,-90,180,90"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_szBbox);
        JobSettings s;
        s.Grid = c.m_nGrid;
        s.Scheme = c.m_nScheme;
        s.Zoom1 = c.m_nZoom;
        s.X1 = c.m_nX;
        s.Y1 = c.m_nY;
        s.Metatile = c.m_nTiles;
        s.Metabuffer = c.m_nBuffer;
        EXPECT_EQ(ExpandVariables("{bbox}", s, 0, 0, 0), c.m_szBbox);
    }
    // The Web Mercator grid is the default, its box in metres as before.
    JobSettings s;
    s.Scheme = SCHEME_XYZ;
    EXPECT_EQ(ExpandVariables("{bbox}", s, 0, 0, 0),
              "-20037508.342789244,-20037508.342789244,20037508.342789244,20037508.342789244");
}

TEST(SchemeVariablesTest, ExplicitZoomOverridesZoom1) {
    JobSettings s;
    s.Scheme = SCHEME_XYZ;
    s.Zoom1 = 5;
    s.X1 = 3;
    s.Y1 = 5;
    EXPECT_EQ(ExpandVariables("{z}/{q}", s, 0, 0, 0, 3), "3/213");
    EXPECT_EQ(ExpandVariables("{z}", s, 0, 0, 0), "5");
}

// Neighbours share their edges as text, so WMS tiles meet without a seam; in TMS the tile
// north of row y is row y + 1.
TEST(SchemeVariablesTest, NeighboursShareTheirEdges) {
    const auto fields = [](const std::string& bbox) {
        std::vector<std::string> parts;
        std::size_t from = 0;
        for (std::size_t comma; (comma = bbox.find(',', from)) != std::string::npos;) {
            parts.push_back(bbox.substr(from, comma - from));
            from = comma + 1;
        }
        parts.push_back(bbox.substr(from));
        return parts;
    };
    for (const std::int32_t scheme : {SCHEME_XYZ, SCHEME_TMS}) {
        for (const std::int32_t zoom : {1, 7, 18, 30}) {
            JobSettings s;
            s.Scheme = scheme;
            s.Zoom1 = zoom;
            s.X1 = (1 << zoom) / 3;
            s.Y1 = (1 << zoom) / 5;
            const auto here = fields(ExpandVariables("{bbox}", s, 0, 0, 0));
            const auto east = fields(ExpandVariables("{bbox}", s, 1, 0, 0));
            const auto next = fields(ExpandVariables("{bbox}", s, 0, 1, 0));
            ASSERT_EQ(here.size(), 4u);
            ASSERT_EQ(east.size(), 4u);
            ASSERT_EQ(next.size(), 4u);
            EXPECT_EQ(here[2], east[0]) << scheme << " " << zoom;
            EXPECT_EQ(here[1], east[1]);
            if (scheme == SCHEME_XYZ) {
                EXPECT_EQ(here[1], next[3]) << zoom;  // row + 1 lies south
            } else {
                EXPECT_EQ(here[3], next[1]) << zoom;  // row + 1 lies north
            }
        }
    }
}

// A long text, its expansion and the settings it was expanded with.
struct LongMaskCase {
    const char* m_szName;
    const char* m_szPiece;
    std::int32_t m_nX1;
    std::int32_t m_nMinxy;
    std::int32_t m_nScheme;
};

// A hostile job file's 600 KB file mask, four tiles: the same as the piece it repeats expanded
// on its own, repeated. The reference takes seconds on the whole mask, so it sees two pieces,
// which show that pieces do not interact.
TEST(ExpandTest, SixHundredKilobyteMasks) {
    const LongMaskCase cases[] = {
        {"200,000 {x}", "{x}", 100, 4, SCHEME_NONE},
        {"every form", "/{x}{y}%7Btilex%7D{tiley}.{x.3}%7By.9%7D{tilex.1}{time}-{z}", 100, 4,
         SCHEME_NONE},
        {"completed names", "{x.{x}}%%7Bx%7DBtime%7D.", 7, 0, SCHEME_NONE},
        {"map server", "/{z}/{x}/{y}?q=%7Bq%7D&b={bbox}&", 3, 0, SCHEME_TMS},
    };
    constexpr std::size_t BYTES = 600 * 1000;
    for (const LongMaskCase& c : cases) {
        JobSettings s;
        s.X1 = c.m_nX1;
        s.Minxy = c.m_nMinxy;
        s.Scheme = c.m_nScheme;
        s.Zoom1 = 4;
        const std::string piece = c.m_szPiece;
        std::string mask;
        while (mask.size() + piece.size() <= BYTES) {
            mask += piece;
        }
        const std::size_t count = mask.size() / piece.size();
        for (std::int32_t tile = 0; tile < 4; ++tile) {
            const std::string one = vesktest::ReferenceExpand(piece, s, tile, 1, 1234567);
            ASSERT_EQ(vesktest::ReferenceExpand(piece + piece, s, tile, 1, 1234567), one + one)
                << c.m_szName;
            std::string expected;
            for (std::size_t i = 0; i < count; ++i) {
                expected += one;
            }
            EXPECT_TRUE(ExpandVariables(mask, s, tile, 1, 1234567) == expected)
                << c.m_szName << ", tile " << tile;
        }
    }
}

// Random texts from the pieces that variables are made of, with values chosen so that
// one-digit values, an empty quadkey, negative and left-adjusted widths and wrapping all
// occur: the expansion must equal the name-by-name reference byte for byte. A text for which
// TemplateUsesTime says no must expand the same at any time stamp.
TEST(ExpandTest, EqualsTheReferenceOnRandomTexts) {
    // The last pieces are halves of names that a one-digit value completes: %7 + B, %7 + D,
    // x. + 1.
    static const char* const PIECES[] = {
        "{",           "}",           "%7B",      "%7D",     "%",       "7",        "B",
        "D",           "x",           "y",        "tile",    "tilex",   "tiley",    "ti",
        "me",          "time",        ".",        "1",       "3",       "9",        "0",
        "z",           "q",           "bb",       "bbox",    "{x}",     "{y}",      "{x.",
        "%7Bx.",       "{q}",         "{z}",      "-",       " ",       "a",        "/",
        "{tilex.",     "%7Btiley%7D", "{time}",   "%7Bq%7D", "%{x}",    "%{tilex}", "%{time}",
        "%%7Bx%7D",    "Bx%7D",       "Btime%7D", ".{y}",    "{width}", "wid",      "th",
        "%7Bheight%7D"};
    static const std::int32_t COORDINATES[] = {-12,
                                               -1,
                                               0,
                                               1,
                                               3,
                                               7,
                                               9,
                                               10,
                                               123,
                                               std::numeric_limits<std::int32_t>::min(),
                                               std::numeric_limits<std::int32_t>::max()};
    static const std::int32_t STEPS[] = {-1, 0, 1, 10};
    static const std::int32_t WIDTHS[] = {0, 1, -1, 2, 4, -3};
    static const std::uint64_t TIMES[] = {0, 1, 3, 7, 10, 1234567890123ull};
    static const std::int32_t SCHEMES[] = {SCHEME_NONE, SCHEME_XYZ, SCHEME_TMS, 3};
    static const std::int32_t ZOOMS[] = {0, 0, 1, 2, 3, 12, 30, 31, -1};
    std::mt19937 random(20240611);
    const auto pick = [&random](const auto& table) {
        return table[std::uniform_int_distribution<std::size_t>(0, std::size(table) - 1)(random)];
    };
    for (int round = 0; round < 30000; ++round) {
        std::string text;
        const int pieces = std::uniform_int_distribution<int>(0, 24)(random);
        for (int i = 0; i < pieces; ++i) {
            text += pick(PIECES);
        }
        JobSettings s;
        s.X1 = pick(COORDINATES);
        s.Y1 = pick(COORDINATES);
        s.Stepx = pick(STEPS);
        s.Stepy = pick(STEPS);
        s.Minxy = pick(WIDTHS);
        s.Mintile = pick(WIDTHS);
        s.Scheme = pick(SCHEMES);
        s.Zoom1 = pick(ZOOMS);
        const std::int32_t tileX = std::uniform_int_distribution<std::int32_t>(0, 12)(random);
        const std::int32_t tileY = std::uniform_int_distribution<std::int32_t>(0, 12)(random);
        const std::uint64_t time = pick(TIMES);
        const std::string result = ExpandVariables(text, s, tileX, tileY, time);
        ASSERT_EQ(result, vesktest::ReferenceExpand(text, s, tileX, tileY, time))
            << "text " << text << " X1 " << s.X1 << " Y1 " << s.Y1 << " steps " << s.Stepx << ","
            << s.Stepy << " widths " << s.Minxy << "," << s.Mintile << " scheme " << s.Scheme
            << " zoom " << s.Zoom1 << " tile " << tileX << "," << tileY << " time " << time;
        if (!TemplateUsesTime(text, s)) {
            const std::uint64_t other = time == 7 ? 3 : 7;
            ASSERT_EQ(ExpandVariables(text, s, tileX, tileY, other), result) << text;
        }
    }
}

TEST(ExpandTest, TemplateUsesTime) {
    JobSettings classic;
    JobSettings xyz;
    xyz.Scheme = SCHEME_XYZ;
    const struct {
        const char* m_szText;
        bool m_bClassic;
        bool m_bXyz;
    } cases[] = {
        {"{time}", true, true},
        {"/a?t=%7Btime%7D", true, true},
        {"%%7Bx%7DBtime%7D", true, true},
        {"{tilex}{tiley}.gif", false, false},
        {"/t/{z}/{x}/{y}.png?q={q}", false, false},
        {"%7Bti{q}me%7D", false, true},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TemplateUsesTime(c.m_szText, classic), c.m_bClassic) << c.m_szText;
        EXPECT_EQ(TemplateUsesTime(c.m_szText, xyz), c.m_bXyz) << c.m_szText;
    }
}

TEST(ExpandTest, JobUsesTimeLooksAtEveryTemplate) {
    JobSettings s;
    EXPECT_FALSE(JobUsesTime(s, "/directory/mapscript.cgi?x={x}&y={y}"));
    EXPECT_TRUE(JobUsesTime(s, "/m?t=%7Btime%7D"));
    s.Filemask = "{tilex}-{time}.gif";
    EXPECT_TRUE(JobUsesTime(s, "/m"));
    s = JobSettings();
    s.Variables = {{"x", "{x}"}, {"stamp", "{time}"}};
    EXPECT_TRUE(JobUsesTime(s, "/m"));
    s.Variables = {{"{time}", "1"}};
    EXPECT_TRUE(JobUsesTime(s, "/m"));
}

// The cheap clock must give what the per-call conversion gives, in zones with daylight saving
// (Central Europe, New York, Lord Howe Island's half-hour shift, switches off the hour) and in
// one a quarter hour off, written as POSIX rules so that no zone files are needed.
// Where the local time is ambiguous (the hour that repeats in autumn) the C library itself
// answers either way depending on what it converted before; there either answer is right.
TEST(CurrentTimeMsTest, CheapClockMatchesTheConversionOfEveryInstant) {
    const struct {
        const char* m_szZone;
        bool m_bSwitches;  // has daylight saving in 2024
    } zones[] = {{"CET-1CEST,M3.5.0,M10.5.0/3", true},
                 {"EST5EDT,M3.2.0,M11.1.0", true},
                 {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", true},
                 {"<+01>-1<+02>-2,M3.5.0/1:30,M10.5.0/2:45", true},
                 {"<+0545>-5:45", false},
                 {"UTC0", false}};
    // 2024-01-01T00:00:00Z and 2025-01-01T00:00:00Z.
    constexpr std::int64_t YEAR_START = 1704067200;
    constexpr std::int64_t YEAR_END = 1735689600;
    constexpr std::int64_t WINTER = 1704067200 + 10 * 86400;
    constexpr std::int64_t SUMMER = 1704067200 + 190 * 86400;
    for (const auto& z : zones) {
        const char* zone = z.m_szZone;
        ZoneGuard guard(zone);
        // The instants: every hour of the year, and every minute (and the second on either
        // side of the hour) of the hours around each change of the offset.
        std::vector<std::int64_t> instants;
        std::uint64_t lastOffset = 0;
        for (std::int64_t hour = YEAR_START; hour < YEAR_END; hour += 3600) {
            const std::uint64_t offset =
                LocalStampMs(hour * 1000) - static_cast<std::uint64_t>(hour) * 1000;
            instants.push_back(hour * 1000 + 1);
            if (hour != YEAR_START && offset != lastOffset) {
                for (std::int64_t t = hour - 7200; t < hour + 7200; t += 60) {
                    instants.push_back(t * 1000 + 999);
                    instants.push_back((t + 1) * 1000);
                }
            }
            lastOffset = offset;
        }
        // Two switches, each with its four hours of minutes.
        ASSERT_EQ(instants.size(), z.m_bSwitches ? 8784u + 2 * 480u : 8784u) << zone;
        CLocalClock walking;
        for (const std::int64_t ms : instants) {
            const std::uint64_t got = walking.StampMs(ms);
            const std::uint64_t fresh = CLocalClock().StampMs(ms);
            LocalStampMs(WINTER * 1000);
            const std::uint64_t afterWinter = LocalStampMs(ms);
            LocalStampMs(SUMMER * 1000);
            const std::uint64_t afterSummer = LocalStampMs(ms);
            if (afterWinter == afterSummer) {
                EXPECT_EQ(got, afterWinter) << zone << " " << ms;
                EXPECT_EQ(fresh, afterWinter) << zone << " " << ms;
            } else {
                EXPECT_TRUE(got == afterWinter || got == afterSummer) << zone << " " << ms;
                EXPECT_TRUE(fresh == afterWinter || fresh == afterSummer) << zone << " " << ms;
            }
        }
    }
}

// Before 1900 the stamp is the milliseconds alone, with the cheap clock as well.
TEST(CurrentTimeMsTest, BeforeNineteenHundredGivesOnlyTheMilliseconds) {
    ZoneGuard guard("UTC0");
    CLocalClock clock;
    constexpr std::int64_t YEAR_1899 = -2240524800;  // 1899-01-01T00:00:00Z
    EXPECT_EQ(LocalStampMs(YEAR_1899 * 1000 + 250), 250u);
    EXPECT_EQ(clock.StampMs(YEAR_1899 * 1000 + 250), 250u);
    EXPECT_EQ(clock.StampMs(-1), LocalStampMs(-1));
}

// A front end that only waits for the end of the job.
class QuietView : public CDispatcherView {
public:
    void ShowStartError(const std::string& text) override { m_strError = text; }
    void ShowWorkerError(const std::string&, const std::string& text) override {
        m_strError = text;
    }
    void PostWorkerFinished() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nPosts;
        m_cv.notify_all();
    }
    void SetIdle(bool) override {}

    bool WaitForPost() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::seconds(20), [this] { return m_nPosts > 0; })) {
            return false;
        }
        --m_nPosts;
        return true;
    }

    std::string m_strError;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_nPosts = 0;
};

// What the dispatcher handed out for one tile.
struct HandedOut {
    std::uint64_t m_nTime;
    std::string m_strObject;
    std::string m_strFilemask;
    std::string m_strField;
};

// Runs a job with one scripted worker that takes every tile and reports it done.
std::vector<HandedOut> RunJob(const JobSettings& settings) {
    std::vector<HandedOut> tiles;
    vesktest::CScriptedFactory factory([&tiles](vesktest::CScriptedWorker& worker) {
        CTileJob& job = worker.Job();
        // Bounded: the plans here are a few tiles.
        for (int i = 0; i < 100 && worker.Host().NextJob(job) == NEXTJOB_READY; ++i) {
            tiles.push_back({job.m_nTime, job.m_request.m_strObject, job.m_request.m_strFilemask,
                             job.m_request.m_fields.empty()
                                 ? std::string()
                                 : job.m_request.m_fields[0].m_strValue});
            worker.Host().JobDone(job);
        }
    });
    QuietView view;
    CProgressDisplay display;
    display.SetupMap(40, 40);
    CTileDispatcher dispatcher(view, factory, display);
    EXPECT_TRUE(dispatcher.Start(settings)) << view.m_strError;
    while (!dispatcher.IsIdle()) {
        if (!view.WaitForPost()) {
            ADD_FAILURE() << "the job did not end";
            break;
        }
        dispatcher.OnWorkerFinished();
    }
    return tiles;
}

// The dispatcher stamps tiles only for a job that shows the stamp somewhere, and then every
// template of a tile shows the same stamp; the scheme's variables get the job's zoom.
TEST(ExpandJobTest, StampsOnlyWhenATemplateShowsThem) {
    vesktest::TempDir dir;
    JobSettings base;
    base.Path = dir.Path();
    base.X1 = 3;
    base.X2 = 4;
    base.Y1 = 5;
    base.Y2 = 5;
    base.Maxsockets = 1;
    base.Skipexist = 0;
    base.Filemask = "{x}-{y}.png";
    base.Url = "http://127.0.0.1/t?x={x}";

    const std::vector<HandedOut> plain = RunJob(base);
    ASSERT_EQ(plain.size(), 2u);
    for (const HandedOut& tile : plain) {
        EXPECT_EQ(tile.m_nTime, 0u) << tile.m_strObject;
    }
    EXPECT_EQ(plain[0].m_strObject, "/t?x=3");
    EXPECT_EQ(plain[1].m_strFilemask, "4-5.png");

    JobSettings inField = base;
    inField.Method = 1;
    inField.Variables = {{"t", "{time}"}};
    JobSettings inMask = base;
    inMask.Filemask = "{x}-{time}.png";
    JobSettings inUrl = base;
    inUrl.Url = "http://127.0.0.1/t?x={x}&t=%7Btime%7D";
    for (const JobSettings& settings : {inField, inMask, inUrl}) {
        const std::vector<HandedOut> tiles = RunJob(settings);
        ASSERT_EQ(tiles.size(), 2u) << settings.Filemask;
        EXPECT_NE(tiles[0].m_nTime, 0u);
        EXPECT_NE(tiles[0].m_nTime, tiles[1].m_nTime);
        for (const HandedOut& tile : tiles) {
            const std::string stamp = std::to_string(tile.m_nTime);
            const std::string shown = tile.m_strField + tile.m_strFilemask + tile.m_strObject;
            EXPECT_NE(shown.find(stamp), std::string::npos) << shown;
        }
    }

    JobSettings map = base;
    map.Scheme = SCHEME_XYZ;
    map.Zoom1 = 3;
    map.Filemask = "{z}/{x}/{y}.png";
    map.Url = "http://127.0.0.1/t?q={q}";
    const std::vector<HandedOut> tiles = RunJob(map);
    ASSERT_EQ(tiles.size(), 2u);
    EXPECT_EQ(tiles[0].m_strFilemask, "3/3/5.png");
    EXPECT_EQ(tiles[0].m_strObject, "/t?q=213");
    EXPECT_EQ(tiles[0].m_nTime, 0u);
}

}  // namespace
