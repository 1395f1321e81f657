#include "engine/Text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

struct ReplaceCase {
    const char* m_szSource;
    const char* m_szSearch;
    const char* m_szReplacement;
    const char* m_szExpected;
};

class ReplaceAllTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceAllTest, GivesExpectedText) {
    const ReplaceCase& c = GetParam();
    EXPECT_EQ(ReplaceAll(c.m_szSource, c.m_szSearch, c.m_szReplacement), c.m_szExpected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceAllTest,
    ::testing::Values(ReplaceCase{"abc", "", "x", "abc"},           // empty search: unchanged
                      ReplaceCase{"", "a", "x", ""},                // empty source
                      ReplaceCase{"a{x}b{x}", "{x}", "7", "a7b7"},  // every occurrence
                      ReplaceCase{"{X}", "{x}", "7", "{X}"},        // case-sensitive
                      ReplaceCase{"%20a%20", "%20", "+", "+a+"}, ReplaceCase{"abc", "abc", "", ""},
                      // Restarting at the beginning finds what a replacement completes with the
                      // text before it: one pass would leave "a//b".
                      ReplaceCase{"a////b", "//", "/", "a/b"}, ReplaceCase{"aaab", "ab", "b", "b"},
                      // A replacement containing the search text goes on behind the inserted text.
                      ReplaceCase{"xax", "a", "aa", "xaax"}, ReplaceCase{"aa", "a", "ba", "baba"},
                      ReplaceCase{"{x}{x}", "{x}", "{x}{x}", "{x}{x}{x}{x}"},
                      // A growing replacement still finds what it completes with the text after it.
                      ReplaceCase{"abb", "ab", "xa", "xxa"},
                      // ... but not what it completes with the text before it ("a" + "bbaa" would
                      // give another "ab", and restarting would double the "a"s at every "b").
                      ReplaceCase{"aab", "ab", "bbaa", "abbaa"}));

TEST(ReplaceAllTest, GrowingReplacementStaysLinear) {
    // Restarting from the beginning would produce 2^40 "a"s here.
    const std::string source = "a" + std::string(40, 'b');
    const std::string result = ReplaceAll(source, "ab", "bbaa");
    EXPECT_LE(result.size(), source.size() * 4);
    std::string expected;
    for (int i = 0; i < 39; ++i) {
        expected += "bba";
    }
    EXPECT_EQ(result, expected + "bbaa");
}

TEST(UInt64ToStringTest, Values) {
    EXPECT_EQ(UInt64ToString(0), "0");
    EXPECT_EQ(UInt64ToString(7), "7");
    EXPECT_EQ(UInt64ToString(1000), "1000");
    EXPECT_EQ(UInt64ToString(1700000000123ull), "1700000000123");
    EXPECT_EQ(UInt64ToString(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

}  // namespace
