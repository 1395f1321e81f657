// The "no tile here" statuses as the user types them.

#include "engine/StatusList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(StatusListTest, CodesSeparatedByCommasOrBlanks) {
    const struct {
        const char* m_szText;
        std::vector<long> m_codes;
    } rows[] = {
        {"", {}},
        {"   ", {}},
        {"404", {404}},
        {"204,404", {204, 404}},
        {" 204 , 404 ", {204, 404}},
        {"204 404\t410", {204, 404, 410}},
        {"201,599", {201, 599}},
    };
    for (const auto& row : rows) {
        // The list starts with a value no row expects, so success must replace the contents: an
        // empty or blank text gives an empty list, not the old {1}.
        std::vector<long> codes = {1};
        EXPECT_TRUE(ParseStatusList(row.m_szText, codes)) << row.m_szText;
        EXPECT_EQ(row.m_codes, codes) << row.m_szText;
    }
}

TEST(StatusListTest, AnythingElseIsRefusedAndLeavesTheListAlone) {
    for (const char* text :
         {"200", "100", "600", "0404x", "404x", "x", "-404", "+404", "4 04", "204,", ",204",
          "204,,404", "404;410", "99999999999999999999", "404.0"}) {
        // The 7 must survive even where a good code comes before the bad part, as 204 does in
        // "204,,404". The limits are tight: 200 and 600 are refused here, while 201 and 599 pass
        // above.
        std::vector<long> codes = {7};
        EXPECT_FALSE(ParseStatusList(text, codes)) << text;
        EXPECT_EQ(std::vector<long>{7}, codes) << text;
    }
}

}  // namespace
