// The start check of a plan's file names: names outside the target directory and names that two
// tiles share are refused before anything is fetched.

#include "engine/NameCheck.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "engine/Expand.h"
#include "engine/JobSettings.h"
#include "engine/TilePlan.h"

namespace {

JobSettings Plan(std::int32_t tilesX, std::int32_t tilesY, const std::string& mask) {
    JobSettings s;
    s.X1 = 0;
    s.X2 = tilesX - 1;
    s.Y1 = 0;
    s.Y2 = tilesY - 1;
    s.Stepx = 1;
    s.Stepy = 1;
    s.Path = "/target/";
    s.Filemask = mask;
    return s;
}

std::string Check(const JobSettings& s) {
    CTilePlan plan;
    EXPECT_EQ("", plan.ValidateAndSize(s));
    return CheckFileNames(s, plan);
}

TEST(NameCheckTest, NamesBeneathTheTarget) {
    const struct {
        const char* m_szName;
        bool m_bBeneath;
    } cases[] = {
        {"0011.gif", true},       {"12/3/4.png", true}, {"./a.gif", true},   {"a..b/..c", true},
        {"..a.gif", true},        {"", false},          {"/abs.gif", false}, {"../a.gif", false},
        {"a/../../b.gif", false}, {"a/..", false},      {"..", false},       {"12/3/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.m_bBeneath, IsNameBeneath(c.m_szName)) << '"' << c.m_szName << '"';
    }
}

TEST(NameCheckTest, UniqueNamesInsideTheTargetAreAccepted) {
    JobSettings wide = Plan(512, 512, "{x}{y}.png");
    wide.Minxy = 3;
    JobSettings widerTiles = Plan(201, 211, "{tilex}{tiley}.gif");
    widerTiles.Mintile = 3;
    JobSettings prefixed = Plan(3, 3, "..{x}_{y}.gif");
    prefixed.Path = "/target/pre";  // "pre..0_0.gif"
    // Time stamps differ from tile to tile, so such a mask is not checked for clashes.
    const JobSettings timed = Plan(3, 3, "t{time}.gif");
    for (const JobSettings& s :
         {wide, widerTiles, Plan(201, 211, "{tilex}_{tiley}.gif"),
          Plan(4, 4, "{tilex}/{tiley}.png"), prefixed, timed, Plan(1, 1, "one.gif")}) {
        EXPECT_EQ("", Check(s)) << s.Filemask;
    }
}

TEST(NameCheckTest, NamesOutsideTheTargetAreRefused) {
    JobSettings dotDotPath = Plan(2, 2, "/{x}.gif");
    dotDotPath.Path = "/target/..";  // the path's tail and the mask give "../0.gif"
    for (const JobSettings& s :
         {Plan(2, 2, "../{x}_{y}.gif"), Plan(2, 2, "/abs/{x}_{y}.gif"), Plan(2, 2, ""),
          Plan(2, 2, "{x}/"), Plan(2, 2, "{x}/../../{y}.gif"), dotDotPath}) {
        const std::string message = Check(s);
        EXPECT_NE(std::string::npos, message.find("cannot be written")) << s.Filemask;
        EXPECT_NE(std::string::npos, message.find("the tile at column 0, row 0")) << message;
    }
}

// A job file must not write over a program's settings: no folder or file of a tile is hidden,
// whether the mask or the path's tail puts the "." there.
TEST(NameCheckTest, HiddenNamesAreRefusedNamingThePart) {
    JobSettings dotPath = Plan(2, 2, "bashrc{x}");
    dotPath.Path = "/home/u/.";  // the path's tail and the mask give ".bashrc0"
    const struct {
        JobSettings m_settings;
        const char* m_szPart;  // nullptr: accepted
    } cases[] = {
        {Plan(1, 1, ".bashrc"), ".bashrc"},
        {Plan(2, 2, ".config/autostart/vesk{tilex}.desktop"), ".config"},
        {Plan(2, 2, "a/.hidden/{x}_{y}.png"), ".hidden"},
        {Plan(2, 2, "{x}/.{y}.png"), ".0.png"},
        {dotPath, ".bashrc0"},
        {Plan(2, 2, "./{x}_{y}.png"), nullptr},
        {Plan(2, 2, "a./{x}.{y}.png"), nullptr},
    };
    for (const auto& c : cases) {
        const std::string message = Check(c.m_settings);
        if (c.m_szPart == nullptr) {
            EXPECT_EQ("", message) << c.m_settings.Filemask;
            continue;
        }
        EXPECT_NE(std::string::npos,
                  message.find("its part \"" + std::string(c.m_szPart) + "\" begins with \".\""))
            << message;
        EXPECT_NE(std::string::npos, message.find("the tile at column 0, row 0")) << message;
    }
}

TEST(NameCheckTest, HiddenFoldersOfTheHomeDirectoryAreNamed) {
    const struct {
        const char* m_szPath;
        const char* m_szHidden;
    } cases[] = {
        {"/home/u/.config/autostart/", "/home/u/.config"},
        {"/home/u/.local/share/t.mbtiles", "/home/u/.local"},
        {"/home/u/maps/.cache/x/", "/home/u/maps/.cache"},
        {"/home/u/maps/../.ssh/", "/home/u/.ssh"},
        {"/home/u/maps/", ""},
        {"/home/u/maps/.prefix", ""},  // the tail starts the names: the mask check's part
        {"/home/u/./maps/", ""},
        {"/tmp/.hidden/", ""},  // not in the home directory
        {"/home/user2/.config/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.m_szHidden, HiddenHomeFolder(c.m_szPath, "/home/u")) << c.m_szPath;
    }
    EXPECT_EQ("", HiddenHomeFolder("/home/u/.config/", ""));
}

// The default mask with width 2 from 100 tiles per axis on: the tiles named in the message must
// really share the name it quotes.
TEST(NameCheckTest, SharedNamesAreRefusedNamingTwoTilesAndTheRemedy) {
    for (const JobSettings& s :
         {Plan(201, 211, "{tilex}{tiley}.gif"), Plan(3, 1, "same.gif"), Plan(2, 2, "{x}.png")}) {
        const std::string message = Check(s);
        const std::regex pattern(
            "the tile at column (\\d+), row (\\d+) and the tile at column (\\d+), row (\\d+) of "
            "the block would both be stored as \"([^\"]+)\"");
        std::smatch match;
        ASSERT_TRUE(std::regex_search(message, match, pattern)) << message;
        const int x1 = std::stoi(match[1]);
        const int y1 = std::stoi(match[2]);
        const int x2 = std::stoi(match[3]);
        const int y2 = std::stoi(match[4]);
        EXPECT_TRUE(x1 != x2 || y1 != y2);
        EXPECT_EQ(match[5].str(), ExpandVariables(s.Filemask, s, x1, y1, 0));
        EXPECT_EQ(match[5].str(), ExpandVariables(s.Filemask, s, x2, y2, 0));
        EXPECT_NE(std::string::npos, message.find("\"Minimal width of {tilex}, {tiley}\""));
        EXPECT_NE(std::string::npos, message.find("separator"));
    }
}

}  // namespace
