// vesk-cli killed with SIGKILL at moments picked at random (a fixed seed) while it fills an
// MBTiles file: each time the file, with the WAL that a killed writer leaves beside it, is
// whole and holds only whole tiles; a re-run completes it, and the finished file stands alone.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/ProgramProcess.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

#ifdef VESK_CLI_BINARY
TEST(MbtilesKill, AKilledJobLeavesAWholeFileThatAReRunCompletes) {
    CMapServer server;
    ASSERT_TRUE(server.Start());
    TempDir dir;
    const std::string path = dir.File("out.mbtiles");
    // All of zoom 7: 16,384 distinct PNG tiles of exactly 3,000 bytes, several batches.
    const std::vector<std::string> args = {
        "--scheme", "xyz",
        "--zoom",   "7",
        "--set",    "X1=0",
        "--set",    "X2=127",
        "--set",    "Y1=0",
        "--set",    "Y2=127",
        "--set",    "Url=" + server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&size=3000",
        "--set",    "Maxsockets=16",
        "--set",    "Retries=1",
        "--output", path};
    std::mt19937 random(28);
    std::uniform_int_distribution<int> delayMs(5, 1200);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        CProgramProcess cli(VESK_CLI_BINARY, args);
        ASSERT_TRUE(cli.Started());
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        cli.Signal(SIGKILL);
        cli.Wait();
        if (!std::filesystem::exists(path) ||
            SqlRows(path, "SELECT count(*) FROM sqlite_master").at(0).at(0) == "0") {
            continue;  // killed before the file was made, or before its tables were
        }
        EXPECT_EQ(SqlRows(path, "PRAGMA integrity_check").at(0).at(0), "ok");
        EXPECT_EQ(SqlRows(path, "SELECT count(*) FROM tiles WHERE length(tile_data) <> 3000"
                                " OR hex(substr(tile_data, 1, 4)) <> '89504E47'")
                      .at(0)
                      .at(0),
                  "0");
    }
    CProgramProcess last(VESK_CLI_BINARY, args);
    ASSERT_TRUE(last.Started());
    EXPECT_EQ(last.Wait(), 0) << last.Output();
    EXPECT_EQ(SqlRows(path, "PRAGMA integrity_check").at(0).at(0), "ok");
    EXPECT_EQ(SqlRows(path, "SELECT count(*) FROM tiles WHERE length(tile_data) = 3000").at(0).at(0),
              "16384");
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}
#endif
