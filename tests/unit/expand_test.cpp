#include "engine/Expand.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>

#include "engine/JobSettings.h"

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

}  // namespace
