// A disk that fills during a job into an MBTiles file or a GeoPackage: the job fails (exit 1)
// with the disk's error said once, the tiles counted as fetched are exactly those in the
// file, and the file (with its WAL, if the message says it stays) is whole. Needs root to
// mount a small tmpfs; skipped otherwise.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/e2e/CliHarness.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

long JsonNumber(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const std::size_t at = json.find(key);
    return at == std::string::npos ? -1 : std::atol(json.c_str() + at + key.size());
}

struct FullDiskCase {
    const char* m_szFile;
    const char* m_szCount;  // the query that counts the stored tiles
};

class FullDiskJob : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDiskJob, FailsWithOneMessageAndCountsOnlyTheStoredTiles) {
    TempDir dir;
    CSmallDisk disk(dir.File("disk"), "56m");
    if (!disk.Mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(disk.Errno());
    }
    CMapServer server;
    ASSERT_TRUE(server.Start());
    const std::string path = dir.File(std::string("disk/") + GetParam().m_szFile);
    // 4,096 distinct tiles of 20 kB: about 80 MB for a 56 MiB disk, which holds a batch of
    // 16 MiB in its spool and in the WAL, and the next one's spool.
    for (const char* keepgoing : {"0", "1"}) {
        SCOPED_TRACE(std::string("Keepgoing=") + keepgoing);
        std::filesystem::remove(path);
        std::filesystem::remove(path + "-wal");
        const CliResult r =
            RunCli({"--scheme",
                    "xyz",
                    "--zoom",
                    "6",
                    "--set",
                    "X1=0",
                    "--set",
                    "X2=63",
                    "--set",
                    "Y1=0",
                    "--set",
                    "Y2=63",
                    "--set",
                    "Url=" + server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&size=20000",
                    "--set",
                    "Maxsockets=4",
                    "--set",
                    "Retries=1",
                    "--set",
                    std::string("Keepgoing=") + keepgoing,
                    "--output",
                    path,
                    "--json"});
        EXPECT_EQ(r.m_nStatus, 1) << r.m_strOut << r.m_strErr;
        // The disk's error once; the WAL named once if it stays, else not at all.
        EXPECT_EQ(CountOf(r.m_strErr, "Cannot write"), 1) << r.m_strErr;
        EXPECT_EQ(CountOf(r.m_strErr, "-wal"), std::filesystem::exists(path + "-wal") ? 1 : 0)
            << r.m_strErr;
        EXPECT_NE(r.m_strOut.find("\"status\":\"" +
                                  std::string(keepgoing[0] == '1' ? "failed" : "error") + "\""),
                  std::string::npos)
            << r.m_strOut;
        const long fetched = JsonNumber(r.m_strOut, "fetched");
        EXPECT_GT(fetched, 0) << r.m_strOut;
        EXPECT_LT(fetched, 4096) << r.m_strOut;
        if (keepgoing[0] == '1') {
            EXPECT_EQ(JsonNumber(r.m_strOut, "failed"), 4096 - fetched) << r.m_strOut;
        }
        // With room again the file holds exactly the tiles counted, whole.
        ASSERT_TRUE(disk.Grow());
        EXPECT_EQ(SqlRows(path, "PRAGMA integrity_check").at(0).at(0), "ok");
        EXPECT_EQ(std::atol(SqlRows(path, GetParam().m_szCount).at(0).at(0).c_str()), fetched);
        // Back to the small disk for the next round: nothing of this one stays.
        std::filesystem::remove(path);
        std::filesystem::remove(path + "-wal");
        std::filesystem::remove(path + "-shm");
        ASSERT_EQ(::mount("tmpfs", dir.File("disk").c_str(), "tmpfs", MS_REMOUNT, "size=56m"), 0);
    }
}

// Every tile fits in the WAL, but the last checkpoint cannot copy them into the file: exit 1,
// one message that names the WAL to keep, and with room again every tile is there.
TEST_P(FullDiskJob, AtTheLastCheckpointFailsOnceAndKeepsEveryTile) {
    TempDir dir;
    CSmallDisk disk(dir.File("disk"));
    if (!disk.Mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(disk.Errno());
    }
    CMapServer server;
    ASSERT_TRUE(server.Start());
    const std::string path = dir.File(std::string("disk/") + GetParam().m_szFile);
    // 20 tiles of 160 kB, one worker, 30 ms apart (so each is a batch, and the spool holds
    // one tile): about 5 MiB of WAL on the 6 MiB disk.
    const CliResult r = RunCli(
        {"--scheme", "xyz",
         "--zoom",   "6",
         "--set",    "X1=0",
         "--set",    "X2=3",
         "--set",    "Y1=0",
         "--set",    "Y2=4",
         "--set",    "Url=" + server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&size=160000"
                                 "&fault=stall&ms=30",
         "--set",    "Maxsockets=1",
         "--set",    "Retries=1",
         "--output", path,
         "--json"});
    EXPECT_EQ(r.m_nStatus, 1) << r.m_strOut << r.m_strErr;
    EXPECT_EQ(CountOf(r.m_strErr, "\n"), 1) << r.m_strErr;
    EXPECT_NE(r.m_strErr.find("Cannot finish " + path), std::string::npos) << r.m_strErr;
    EXPECT_NE(r.m_strErr.find(path + "-wal"), std::string::npos) << r.m_strErr;
    EXPECT_NE(r.m_strOut.find("\"status\":\"error\""), std::string::npos) << r.m_strOut;
    EXPECT_EQ(JsonNumber(r.m_strOut, "fetched"), 20) << r.m_strOut;
    ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
    ASSERT_TRUE(disk.Grow());
    EXPECT_EQ(SqlRows(path, "PRAGMA integrity_check").at(0).at(0), "ok");
    EXPECT_EQ(SqlRows(path, GetParam().m_szCount).at(0).at(0), "20");
}

INSTANTIATE_TEST_SUITE_P(
    Stores, FullDiskJob,
    ::testing::Values(FullDiskCase{"out.mbtiles", "SELECT COUNT(*) FROM tiles"},
                      FullDiskCase{"out.gpkg", "SELECT COUNT(*) FROM out"}),
    [](const auto& info) { return std::string(info.param.m_szFile).substr(4); });

}  // namespace
