// Refreshing an MBTiles file from Debian's nginx: the file keeps each tile's age and the
// server's validators in a table of its own, a re-run asks with them, and a changed tile that
// shared its image with another one gets an image of its own while the other keeps the old.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/CliHarness.h"
#include "tests/e2e/mbtiles_fixture.h"
#include "tests/support/NginxServer.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestSupport.h"

namespace {

using vesktest::operator+;

// Gives the stored bytes of one tile as upper-case hex, to be compared with Hex() of the picture
// expected. Anything but exactly one matching row gives an empty string, so a missing tile shows
// up as a failed comparison in the caller.
std::string TileAt(const std::string& file, int z, int x, int xyzRow) {
    // MBTiles counts rows from the south, XYZ from the north: at zoom 2 there are 4 rows, so XYZ
    // row 0 is stored as row 3 and row 1 as row 2.
    const int tmsRow = (1 << z) - 1 - xyzRow;
    const auto rows = vesktest::SqlRows(
        file, "SELECT hex(tile_data) FROM tiles WHERE zoom_level = " + std::to_string(z) +
                  " AND tile_column = " + std::to_string(x) + " AND tile_row = " +
                  std::to_string(tmsRow));
    return rows.size() == 1 ? rows[0][0] : std::string();
}

// Runs one job twice over a served folder in which a single file changes in between, then reads
// the tables to see what the second run replaced, kept and dropped.
TEST(MbtilesRefreshTest, ChangedTilesAreReplacedSharedImagesStayAndAgesAreKept) {
    vesktest::NginxServer nginx;
    ASSERT_TRUE(nginx.Running()) << nginx.Error();
    vesktest::TempDir dir;
    // Zoom 2: 4 x 4 tiles, each a colour of its own except two that share red.
    const std::string red = vesktest::SolidPng(255, 0, 0, 8);
    for (int x = 0; x < 4; ++x) {
        for (int y = 0; y < 4; ++y) {
            const std::string folder = nginx.Root() + "tiles/2/" + std::to_string(x) + "/";
            std::filesystem::create_directories(folder);
            // Tiles 0/0 and 1/1 are the red pair. The other 14 have a blue part of 200 and differ
            // in 10 * x or 10 * y, so none of them equals another, the red, or the blue (0, 0,
            // 255) used later.
            const bool shared = (x == 0 && y == 0) || (x == 1 && y == 1);
            vesktest::WriteFile(folder + std::to_string(y) + ".png",
                                shared ? red : vesktest::SolidPng(10 * x, 10 * y, 200, 8));
        }
    }
    const std::string file = dir.File("world.mbtiles");
    // With an age of 0 each stored tile is due again, so the second run asks the server about all
    // 16 rather than skipping them.
    const std::vector<std::string> job = {
        "--scheme", "xyz", "--area", "-180,-85,180,85", "--zoom", "2", "--output", file,
        "--set", "Url=http://127.0.0.1:" + std::to_string(nginx.Port()) + "/tiles/{z}/{x}/{y}.png",
        "--set", "Maxsockets=3", "--older-than", "0", "--json"};
    const vesktest::CliResult first = vesktest::RunCli(job);
    ASSERT_EQ(0, first.m_nStatus) << first.m_strErr;
    EXPECT_NE(std::string::npos, first.m_strOut.find("\"fetched\":16,")) << first.m_strOut;
    // 14 single colours and one red used by two tiles: 15 images for 16 tiles.
    EXPECT_EQ("15", vesktest::SqlRows(file, "SELECT count(*) FROM images").at(0).at(0));
    // Every tile's state, with the server's ETag.
    EXPECT_EQ("16", vesktest::SqlRows(file, "SELECT count(*) FROM vesk_tile_state WHERE etag "
                                            "LIKE '\"%\"' AND last_modified LIKE '% GMT'")
                        .at(0)
                        .at(0));

    // The first red tile turns blue, a second later.
    const std::string blue = vesktest::SolidPng(0, 0, 255, 8);
    const std::string changed = nginx.Root() + "tiles/2/0/0.png";
    vesktest::WriteFile(changed, blue);
    // nginx makes both Last-Modified and the ETag from the modification time in whole seconds, the
    // ETag also from the size. Moving the time 5 seconds ahead changes both validators even when
    // the rewrite falls within the same second and the size stays the same.
    struct timespec later[2] = {{std::time(nullptr) + 5, 0}, {std::time(nullptr) + 5, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, changed.c_str(), later, 0));
    // Has to be read before the second run, which may write new check times.
    const auto checkedBefore = vesktest::SqlRows(file, "SELECT min(checked) FROM vesk_tile_state");

    const vesktest::CliResult second = vesktest::RunCli(job);
    ASSERT_EQ(0, second.m_nStatus) << second.m_strErr;
    EXPECT_NE(std::string::npos, second.m_strOut.find("\"fetched\":1,\"skipped\":0")) << second.m_strOut;
    EXPECT_NE(std::string::npos, second.m_strOut.find("\"unchanged\":15,")) << second.m_strOut;
    // Tile 0/0 has the new picture, while 1/1, which pointed to the same image row, must still
    // read red: overwriting that row in place would turn both blue.
    EXPECT_EQ(vesktest::Hex(blue), TileAt(file, 2, 0, 0));
    EXPECT_EQ(vesktest::Hex(red), TileAt(file, 2, 1, 1));
    EXPECT_EQ("16", vesktest::SqlRows(file, "SELECT count(*) FROM tiles").at(0).at(0));
    // Red is still used once, blue is new: 16 images, none unused.
    EXPECT_EQ("16", vesktest::SqlRows(file, "SELECT count(*) FROM images").at(0).at(0));
    EXPECT_EQ("0", vesktest::SqlRows(file, "SELECT count(*) FROM images WHERE tile_id NOT IN "
                                           "(SELECT tile_id FROM map)")
                       .at(0)
                       .at(0));
    // The minimum speaks for the whole table: no tile's check time may fall behind the oldest one
    // before the re-run. Equal is allowed, as the runs can be very close together.
    EXPECT_GE(vesktest::SqlRows(file, "SELECT min(checked) FROM vesk_tile_state").at(0).at(0),
              checkedBefore.at(0).at(0));
    // Still one row per tile: the refresh must not add a second state row for a tile it asked
    // about again.
    EXPECT_EQ("16", vesktest::SqlRows(file, "SELECT count(*) FROM vesk_tile_state").at(0).at(0));
}

TEST(MbtilesRefreshTest, AJobWithoutOlderthanWritesNoStateTable) {
    vesktest::NginxServer nginx;
    ASSERT_TRUE(nginx.Running()) << nginx.Error();
    vesktest::TempDir dir;
    std::filesystem::create_directories(nginx.Root() + "tiles/0/0");
    vesktest::WriteFile(nginx.Root() + "tiles/0/0/0.png", vesktest::SolidPng(1, 2, 3, 8));
    const std::string file = dir.File("classic.mbtiles");
    const vesktest::CliResult result = vesktest::RunCli(
        {"--scheme", "xyz", "--area", "-180,-85,180,85", "--zoom", "0", "--output", file, "--set",
         "Url=http://127.0.0.1:" + std::to_string(nginx.Port()) + "/tiles/{z}/{x}/{y}.png"});
    ASSERT_EQ(0, result.m_nStatus) << result.m_strErr;
    EXPECT_EQ("1", vesktest::SqlRows(file, "SELECT count(*) FROM tiles").at(0).at(0));
    // sqlite_master lists indexes and views as well as tables, and the trailing % takes in longer
    // names with the same start.
    EXPECT_EQ("0", vesktest::SqlRows(file, "SELECT count(*) FROM sqlite_master WHERE name LIKE "
                                           "'vesk_tile_state%'")
                       .at(0)
                       .at(0));
}

}  // namespace
