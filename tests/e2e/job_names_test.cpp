// File names over a whole map job: two tiles of different blocks or zoom levels never share a
// name unnoticed. Run in-process as dry runs, so nothing is fetched.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/CliHarness.h"
#include "tests/support/TestSupport.h"

using namespace vesktest;

namespace {

const char* const WORLD = "-180,-85,180,85";

struct NameCase {
    const char* m_szMask;
    const char* m_szArea;   // "" the whole world
    const char* m_szZooms;  // as --zoom takes it
    // "" when the job starts; else the two tiles and their name, as the refusal names them.
    const char* m_szClash;
};

TEST(JobNamesTest, NamesSharedAcrossBlocksOrZoomsAreRefusedBeforeAnythingIsFetched) {
    const NameCase CASES[] = {
        // The default mask starts again in every block: zooms 10 and 11 each begin at 00.
        {"{tilex}{tiley}.gif", "5,45,5.6,45.3", "10-11",
         "the tile at zoom 10, column 526, row 367 and the tile at zoom 11, column 1052, row 734 "
         "would both be stored as \"0000.gif\""},
        // Without {z}, zoom 0's tile and zoom 1's first tile are both 0/0.
        {"{x}/{y}.png", "", "0-2",
         "the tile at zoom 0, column 0, row 0 and the tile at zoom 1, column 0, row 0 would both "
         "be stored as \"0/0.png\""},
        // Zoom 10 of the world is four blocks of 512 x 512, each starting at 0_0.
        {"{z}/{tilex}_{tiley}.png", "", "10",
         "the tile at zoom 10, column 0, row 1 and the tile at zoom 10, column 512, row 1 would "
         "both be stored as \"10/00_00.png\""},
        // The two sides of the antimeridian are two blocks.
        {"{tilex}_{tiley}.png", "175,-21,-178,-15", "6",
         "the tile at zoom 6, column 0, row 34 and the tile at zoom 6, column 63, row 34 would "
         "both be stored as \"00_00.png\""},
        // Unique names start, whatever the plan's size.
        {"{z}/{x}/{y}.png", "", "0-6", ""},
        {"{q}.png", "", "0-5", ""},
        // Two blocks side by side, told apart by {x}.
        {"{z}_{tilex}_{tiley}_{x}.png", "-180,0,180,0.5", "10", ""},
        // Without {z} but over columns that no two zoom levels share.
        {"{x}/{y}.png", "5,45,5.6,45.3", "10-11", ""},
    };
    for (const NameCase& c : CASES) {
        SCOPED_TRACE(std::string(c.m_szMask) + " " + c.m_szArea + " " + c.m_szZooms);
        TempDir dir;
        std::vector<std::string> args = {"--dry-run",
                                         "--scheme",
                                         "xyz",
                                         "--zoom",
                                         c.m_szZooms,
                                         "--set",
                                         "Url=http://tiles.example.org/{z}/{x}/{y}.png",
                                         "--set",
                                         "Method=0",
                                         "--set",
                                         "Path=" + dir.Path(),
                                         "--set",
                                         std::string("Filemask=") + c.m_szMask};
        args.insert(args.end(), {"--area", *c.m_szArea != '\0' ? c.m_szArea : WORLD});
        if (*c.m_szClash == '\0') {
            const CliResult result = RunCli(args);
            EXPECT_EQ(0, result.m_nStatus) << result.m_strErr.substr(0, 500);
            continue;
        }
        const CliResult result = RunCli(args);
        EXPECT_EQ(2, result.m_nStatus);
        EXPECT_EQ("", result.m_strOut.substr(0, 500));
        EXPECT_NE(std::string::npos, result.m_strErr.find(c.m_szClash)) << result.m_strErr;
    }
}

}  // namespace
