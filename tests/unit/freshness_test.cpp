// Ages and dates of Olderthan, the HTTP dates of If-Modified-Since, and which kept validators
// may go into a request. The expected dates come from GNU date (date -u -d @T).

#include <gtest/gtest.h>

#include "engine/Freshness.h"

namespace {

TEST(FreshnessTest, AgesCountBackFromNowAndDatesAreUtc) {
    // One second before 2026 begins, so the 2026 rows below lie after it: a written date is taken
    // as it stands, even in the future, while an age such as "90s" gives 1767225599 - 90 =
    // 1767225509.
    constexpr std::time_t NOW = 1767225599;  // Wed, 31 Dec 2025 23:59:59 GMT
    const struct {
        const char* m_szText;
        std::int64_t m_nCutoff;
    } rows[] = {
        {"0", EVERY_TILE},
        {" 0 ", EVERY_TILE},
        {"90s", NOW - 90},
        {"45m", NOW - 45 * 60},
        {"12h", NOW - 12 * 3600},
        {"30d", NOW - 30 * 86400},
        {"2w", NOW - 14 * 86400},
        {"2000-02-29", 951782400},
        {"2026-01-31T12:30:05Z", 1769862605},
        {"2026-01-31T12:30", 1769862600},
        {"2026-01-31 12:30:05", 1769862605},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.m_szText);
        std::int64_t cutoff = -1;
        std::string error;
        ASSERT_TRUE(ParseOlderThan(row.m_szText, NOW, cutoff, error)) << error;
        EXPECT_EQ(row.m_nCutoff, cutoff);
    }
    // A bare number needs a unit unless it is 0, and 29 February passes only in a leap year (2000,
    // not 2026). The last entry is about 1.07e14 seconds, refused although that fits in 64 bits.
    for (const char* bad : {"", "30", "30x", "d", "-3d", "1.5h", "2026-02-29", "2025-13-01",
                            "2026-01-31T25:00", "2026-01-31T12:30+01:00", "1234567890d"}) {
        SCOPED_TRACE(bad);
        // The 7 shows that a refused text leaves the caller's cutoff untouched.
        std::int64_t cutoff = 7;
        std::string error;
        EXPECT_FALSE(ParseOlderThan(bad, NOW, cutoff, error));
        EXPECT_EQ(7, cutoff);
        EXPECT_EQ(0u, error.rfind("Olderthan: ", 0)) << error;
    }
}

TEST(FreshnessTest, HttpDatesAreImfFixdates) {
    const struct {
        std::int64_t m_nTime;
        const char* m_szDate;
    } rows[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1767225599, "Wed, 31 Dec 2025 23:59:59 GMT"},
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
    };
    // The 2100 row is 59 days after 1 January, as that year has no 29 February.
    for (const auto& row : rows) {
        EXPECT_EQ(row.m_szDate, HttpDate(row.m_nTime));
    }
}

TEST(FreshnessTest, OnlyPrintableValidatorsGoIntoAHeader) {
    EXPECT_TRUE(IsHeaderSafe("\"6b2f1e3d-64\""));
    EXPECT_TRUE(IsHeaderSafe("W/\"x y\""));
    EXPECT_TRUE(IsHeaderSafe("Sun, 06 Nov 1994 08:49:37 GMT"));
    EXPECT_FALSE(IsHeaderSafe(""));
    // A line break inside the value would end the header and start another.
    EXPECT_FALSE(IsHeaderSafe("\"a\"\r\nX-Injected: 1"));
    EXPECT_FALSE(IsHeaderSafe("\"a\"\n"));
    // The explicit length keeps the NUL, where a plain literal would stop before it.
    EXPECT_FALSE(IsHeaderSafe(std::string("\"a\0b\"", 5)));
    EXPECT_FALSE(IsHeaderSafe("\"\xc3\xa9\""));
    // Each byte here is printable, so the length alone causes the refusal.
    EXPECT_FALSE(IsHeaderSafe(std::string(513, 'a')));
}

}  // namespace
