/*
 * Pins the behaviour of the settings layer: default values, the home-based image path, the key
 * table and the rules for turning typed text into values. The key tests go from a name through
 * FindSettingKey to a SettingKey, whose member pointer then selects a field of a JobSettings
 * object. SetSettingFromText and SettingValueText are run as a pair, so a value has to survive
 * being written and read back. ParseIntText is tested apart from the keys with its own parameter
 * table. The path test changes the HOME variable of the whole process, so a guard object restores
 * it.
 */
#include "engine/JobSettings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(JobSettingsTest, Defaults) {
    const JobSettings s;
    EXPECT_EQ(s.Method, 1);
    // rfind with position 0 can match at the very start and nowhere else, so this is a prefix
    // test; the host that follows is left open.
    EXPECT_EQ(s.Url.rfind("http://", 0), 0u);
    EXPECT_NE(s.Url.find("/directory/mapscript.cgi"), std::string::npos);
    EXPECT_EQ(s.Url2, "image.cgi");
    EXPECT_EQ(s.Alternative, 0);
    EXPECT_EQ(s.Filemask, "{tilex}{tiley}.gif");
    EXPECT_EQ(s.Maxsockets, 5);
    EXPECT_EQ(s.X1, 0);
    EXPECT_EQ(s.X2, 14);
    EXPECT_EQ(s.Y1, 0);
    EXPECT_EQ(s.Y2, 9);
    EXPECT_EQ(s.Stepx, 1);
    EXPECT_EQ(s.Stepy, 1);
    // The whole block is compared as one string: the order of the headers counts, and each line,
    // the last included, ends in CRLF.
    EXPECT_EQ(s.Headers,
              "User-Agent: Mozilla/4.51 [en] (WinNT; I)\r\n"
              "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, image/png, */*\r\n"
              "Accept-Encoding: gzip\r\n"
              "Accept-Language: cs\r\n"
              "Accept-Charset: iso-8859-1,*,utf-8\r\n");
    EXPECT_EQ(s.Retries, 5);
    EXPECT_EQ(s.Timeout_c, 10000);
    EXPECT_EQ(s.Timeout_r, 15000);
    EXPECT_EQ(s.Timeout_s, 15000);
    EXPECT_EQ(s.Useproxy, 0);
    // Just the port at the end is pinned. A proxy text shorter than five characters would make the
    // subtraction wrap and substr throw.
    EXPECT_EQ(s.Proxy.substr(s.Proxy.size() - 5), ":3128");
    EXPECT_EQ(s.Minxy, 0);
    EXPECT_EQ(s.Mintile, 2);
    EXPECT_EQ(s.Skipexist, 1);
    EXPECT_EQ(s.Tooltips, 1);
    EXPECT_EQ(s.Random, 0);
    EXPECT_TRUE(s.Replace11.empty() && s.Replace12.empty() && s.Replace21.empty() &&
                s.Replace22.empty());
    // The download options are off unless asked for.
    EXPECT_EQ(s.Maxrate, 0);
    EXPECT_EQ(s.Waitretry, 0);
    EXPECT_EQ(s.Keepgoing, 0);
    EXPECT_EQ(s.Checktiles, 0);
    // So are the map settings; the tile-size limit holds unless turned off.
    EXPECT_EQ(s.Scheme, 0);
    EXPECT_EQ(s.Zoom1, 0);
    EXPECT_EQ(s.Zoom2, 0);
    EXPECT_EQ(s.Area, "");
    EXPECT_EQ(s.Missing, "");
    EXPECT_EQ(s.Output, "");
    EXPECT_EQ(s.Maxtilesize, 256);
    EXPECT_EQ(s.Maxtime, 0);
    EXPECT_TRUE(s.Variables.empty());
}

TEST(JobSettingsTest, TheVeskHeaderSetNamesThisProgramAndAsksForImages) {
    // Wrapping the constant in std::string makes this a comparison of characters and not of
    // addresses.
    EXPECT_EQ(std::string(HEADERS_VESK),
              "User-Agent: Vesk/1.0.0 (+map tile downloader)\r\n"
              "Accept: image/png,image/jpeg,image/webp,image/*;q=0.8\r\n");
}

// Restores HOME when the test ends.
class HomeGuard {
public:
    // The value is copied at once, because the pointer from getenv may no longer hold the old text
    // after a later setenv or unsetenv.
    HomeGuard() {
        const char* home = getenv("HOME");
        m_bHad = home != nullptr;
        if (m_bHad) {
            m_strHome = home;
        }
    }
    ~HomeGuard() {
        if (m_bHad) {
            setenv("HOME", m_strHome.c_str(), 1);
        } else {
            // An unset HOME and an empty one are different states, so a variable that was absent
            // is removed again and not set to "".
            unsetenv("HOME");
        }
    }

private:
    bool m_bHad = false;
    std::string m_strHome;
};

TEST(JobSettingsTest, DefaultImagePathFollowsHome) {
    // Constructed before the first setenv, so it saves the real value; its destructor runs on
    // whichever way the test is left.
    HomeGuard guard;
    setenv("HOME", "/home/mapper", 1);
    EXPECT_EQ(DefaultImagePath(), "/home/mapper/IMAGES/");
    EXPECT_EQ(JobSettings().Path, "/home/mapper/IMAGES/");
    // A home that already ends in a slash must not yield "//IMAGES/".
    setenv("HOME", "/", 1);
    EXPECT_EQ(DefaultImagePath(), "/IMAGES/");
    // Without HOME the user database answers; either way the path is absolute.
    unsetenv("HOME");
    const std::string path = DefaultImagePath();
    // "/IMAGES/" is eight characters long, hence the 8 below; both checks need a non-empty path.
    EXPECT_EQ(path.front(), '/');
    EXPECT_EQ(path.substr(path.size() - 8), "/IMAGES/");
}

// Compares the key table by position, so inserting, moving or renaming a key fails here. A new
// setting has to be added to this list at the same index as in the table.
TEST(JobSettingsTest, SettingKeysInStoreOrder) {
    const std::vector<std::string> expected = {
        "Method",     "Url",        "Url2",       "Alternative", "Path",      "Filemask",
        "Maxsockets", "X1",         "X2",         "Y1",          "Y2",        "Stepx",
        "Stepy",      "Headers",    "Retries",    "Timeout_c",   "Timeout_r", "Timeout_s",
        "Useproxy",   "Proxy",      "Minxy",      "Mintile",     "Skipexist", "Tooltips",
        "Random",     "Replace11",  "Replace12",  "Replace21",   "Replace22", "Maxrate",
        "Waitretry",  "Keepgoing",  "Checktiles", "Scheme",      "Zoom1",     "Zoom2",
        "Area",       "Missing",    "Output",     "Maxtilesize", "Maxtime",   "Shape",
        "Shapelayer", "Shapewhere", "Buffer",     "Lowspeed",    "Metatile",  "Metabuffer",
        "Olderthan",  "Protocol",   "Streams",    "Grid", "Name", "Description", "Attribution"};
    const auto& keys = SettingKeys();
    // Fatal on purpose: the loop indexes both lists with the same i, so unequal sizes could read
    // past the end of expected.
    ASSERT_EQ(keys.size(), expected.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(keys[i].m_szName, expected[i]);
        // The two null tests must differ, which means a key points to either an integer member or
        // a text member, not both and not neither.
        EXPECT_NE(keys[i].m_pInt == nullptr, keys[i].m_pText == nullptr) << expected[i];
    }
}

TEST(JobSettingsTest, KeysReachTheirMembers) {
    JobSettings s;
    const SettingKey* minxy = FindSettingKey("Minxy");
    ASSERT_NE(minxy, nullptr);
    ASSERT_NE(minxy->m_pInt, nullptr);
    // m_pInt is a pointer to member, not an address: it names a field and needs an object, here s,
    // to reach a value. Mintile is read afterwards to show that its neighbour kept its default of
    // 2.
    s.*(minxy->m_pInt) = 50;
    EXPECT_EQ(s.Minxy, 50);
    EXPECT_EQ(s.Mintile, 2);

    const SettingKey* headers = FindSettingKey("Headers");
    ASSERT_NE(headers, nullptr);
    ASSERT_NE(headers->m_pText, nullptr);
    // Comparing addresses proves that the key selects this very field; comparing texts could pass
    // by chance, for instance between the Replace fields, which all start empty.
    EXPECT_EQ(&(s.*(headers->m_pText)), &s.Headers);
    const SettingKey* replace22 = FindSettingKey("Replace22");
    ASSERT_NE(replace22, nullptr);
    EXPECT_EQ(&(s.*(replace22->m_pText)), &s.Replace22);

    // Lookup is case-sensitive and gives null for an unknown name. Variables is a member of
    // JobSettings but has no key, so it is not found either.
    EXPECT_EQ(FindSettingKey("minxy"), nullptr);
    EXPECT_EQ(FindSettingKey("Variables"), nullptr);
    EXPECT_EQ(FindSettingKey(""), nullptr);
}

TEST(JobSettingsTest, TypedValuesFollowTheIntegerRuleAndTheKeysRange) {
    // Integers come back normalised, so " 12 " returns as "12", while texts such as Area keep
    // their spaces. The integer rule is tested before any range: "12abc" gets the 32-bit message.
    // Range limits are inclusive, so Mintile takes 20 and refuses 21.
    const struct {
        const char* m_szKey;
        const char* m_szText;
        const char* m_szError;  // null: taken
        const char* m_szValue;  // as SettingValueText gives it back
    } cases[] = {
        {"X2", " 12 ", nullptr, "12"},
        {"X2", "12abc", "X2: \"12abc\" is not a 32-bit integer", nullptr},
        {"Method", "7", nullptr, "7"},  // no range: the dialogs' rules decide
        {"Timeout_c", "-1", nullptr, "-1"},
        {"Timeout_s", "-2147483648", nullptr, "-2147483648"},
        {"Mintile", "20", nullptr, "20"},
        {"Mintile", "21", "Mintile must be between 0 and 20, not 21", nullptr},
        {"Minxy", "-1", "Minxy must be between 0 and 20, not -1", nullptr},
        {"Maxsockets", "0", "Maxsockets must be between 1 and 32, not 0", nullptr},
        {"Maxsockets", "32", nullptr, "32"},
        {"Maxrate", "1001", "Maxrate must be between 0 and 1000, not 1001", nullptr},
        {"Scheme", "2", nullptr, "2"},
        {"Scheme", "3", "Scheme must be between 0 and 2, not 3", nullptr},
        {"Zoom1", "30", nullptr, "30"},
        {"Zoom2", "31", "Zoom2 must be between 0 and 30, not 31", nullptr},
        {"Maxtilesize", "0", nullptr, "0"},
        {"Maxtilesize", "-1", "Maxtilesize must be between 0 and 65536, not -1", nullptr},
        {"Maxtime", "86400", nullptr, "86400"},
        {"Maxtime", "86401", "Maxtime must be between 0 and 86400, not 86401", nullptr},
        {"Metatile", "8", nullptr, "8"},
        {"Metatile", "0", "Metatile must be between 1 and 8, not 0", nullptr},
        {"Metabuffer", "512", nullptr, "512"},
        {"Metabuffer", "513", "Metabuffer must be between 0 and 512, not 513", nullptr},
        {"Area", " 5.5, 45 ,6.5,46 ", nullptr, " 5.5, 45 ,6.5,46 "},
        {"Missing", "204,404", nullptr, "204,404"},
        {"Output", "", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.m_szKey) + "=" + c.m_szText);
        const SettingKey* key = FindSettingKey(c.m_szKey);
        ASSERT_NE(key, nullptr);
        JobSettings s;
        // Output is empty by default, so without this start value the row that sets it to "" would
        // pass even if nothing were written.
        s.Output = "kept.mbtiles";
        const JobSettings before = s;
        std::string error;
        const bool ok = SetSettingFromText(*key, c.m_szText, s, error);
        EXPECT_EQ(ok, c.m_szError == nullptr) << error;
        if (ok) {
            EXPECT_EQ(SettingValueText(*key, s), c.m_szValue);
        } else {
            EXPECT_EQ(error, c.m_szError);
            // A refused value must leave the whole object as it was, not just the field named by
            // the key.
            EXPECT_EQ(s, before);
        }
    }
}

// One row for ParseIntText; m_nValue counts when m_bAccepted is true, and refused rows carry a 0
// that is not compared.
struct IntCase {
    const char* m_szText;
    bool m_bAccepted;
    std::int32_t m_nValue;
};

class ParseIntTextTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(ParseIntTextTest, FollowsTheRule) {
    const IntCase& c = GetParam();
    // A start value that no row expects as its result, so a refused text that still writes to the
    // output is noticed.
    std::int32_t value = 12345;
    EXPECT_EQ(ParseIntText(c.m_szText, value), c.m_bAccepted) << '"' << c.m_szText << '"';
    EXPECT_EQ(value, c.m_bAccepted ? c.m_nValue : 12345) << '"' << c.m_szText << '"';
}

// Blanks and tabs around the number are dropped, newlines are not. Leading zeros don't count
// towards overflow: 23 digits ending in 1 give 1, while 2147483648 is one too large. The lowest
// value is written as -2147483647 - 1 because the literal 2147483648 does not fit a 32-bit int.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseIntTextTest,
    ::testing::Values(IntCase{"0", true, 0}, IntCase{"14", true, 14}, IntCase{"-7", true, -7},
                      IntCase{"+3", true, 3}, IntCase{" \t 42 \t", true, 42},
                      IntCase{"007", true, 7}, IntCase{"2147483647", true, 2147483647},
                      IntCase{"-2147483648", true, -2147483647 - 1},
                      IntCase{"00000000000000000000001", true, 1}, IntCase{"2147483648", false, 0},
                      IntCase{"-2147483649", false, 0}, IntCase{"99999999999999999999", false, 0},
                      IntCase{"", false, 0}, IntCase{"   ", false, 0}, IntCase{"-", false, 0},
                      IntCase{"+", false, 0}, IntCase{"14a", false, 0}, IntCase{"1 4", false, 0},
                      IntCase{"- 4", false, 0}, IntCase{"0x10", false, 0}, IntCase{"1.5", false, 0},
                      IntCase{"\n5", false, 0}, IntCase{"5\n", false, 0},
                      IntCase{"--5", false, 0}));

}  // namespace
