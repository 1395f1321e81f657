// Skip-existing with checked tiles in an MBTiles file and a GeoPackage: a row that is no
// image by its first bytes (an error page of an earlier run, NULL) is fetched again and
// counted; the images stay. MapServer's XYZ tiles from the loopback map server.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "tests/e2e/CliHarness.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

void Exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

struct RecheckCase {
    const char* m_szFile;
    const char* m_szEmpty;  // a value that holds no bytes (a GeoPackage's tile is NOT NULL)
    // Spoils the tile at zoom 2, column 0, XYZ row 0 with `value`.
    std::string (*m_spoil)(const std::string& value, int xyzRow);
    // The stored bytes of that tile, as hex.
    std::string (*m_read)(int xyzRow);
};

std::string MbtilesSpoil(const std::string& value, int xyzRow) {
    return "UPDATE images SET tile_data = " + value +
           " WHERE tile_id = (SELECT tile_id FROM map WHERE zoom_level = 2 AND tile_column = 0 "
           "AND tile_row = " +
           std::to_string(3 - xyzRow) + ")";
}
std::string MbtilesRead(int xyzRow) {
    return "SELECT hex(tile_data) FROM tiles WHERE zoom_level = 2 AND tile_column = 0 AND "
           "tile_row = " +
           std::to_string(3 - xyzRow);
}
std::string GpkgSpoil(const std::string& value, int xyzRow) {
    return "UPDATE t SET tile_data = " + value +
           " WHERE zoom_level = 2 AND tile_column = 0 AND tile_row = " + std::to_string(xyzRow);
}
std::string GpkgRead(int xyzRow) {
    return "SELECT hex(tile_data) FROM t WHERE zoom_level = 2 AND tile_column = 0 AND "
           "tile_row = " +
           std::to_string(xyzRow);
}

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

class RecheckJob : public ::testing::TestWithParam<RecheckCase> {};

TEST_P(RecheckJob, RowsThatAreNoImagesAreFetchedAgainAndCounted) {
    TempDir dir;
    CMapServer server;
    ASSERT_TRUE(server.Start());
    const std::string path = dir.File(GetParam().m_szFile);
    const auto run = [&](const char* checked, const char* mode = "--json") {
        return RunCli({"--scheme", "xyz", "--zoom", "2", "--set", "X1=0", "--set", "X2=1", "--set",
                       "Y1=0", "--set", "Y2=1", "--set",
                       "Url=" + server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}", "--set",
                       std::string("Checktiles=") + checked, "--output", path, mode});
    };
    CliResult first = run("1");
    ASSERT_EQ(first.m_nStatus, 0) << first.m_strErr;
    const std::string html = "'<html><body>Too many requests</body></html>'";
    for (const char* checked : {"0", "1"}) {
        SCOPED_TRACE(std::string("Checktiles=") + checked);
        Exec(path, GetParam().m_spoil(html, 0));
        Exec(path, GetParam().m_spoil(GetParam().m_szEmpty, 1));
        const std::size_t before = server.Log().size();
        // A dry run lists the tiles the job will fetch, and asks the server nothing.
        const CliResult dry = run(checked, "--dry-run");
        ASSERT_EQ(dry.m_nStatus, 0) << dry.m_strErr;
        EXPECT_EQ(std::count(dry.m_strOut.begin(), dry.m_strOut.end(), '\n'),
                  checked[0] == '0' ? 0 : 2)
            << dry.m_strOut;
        const CliResult r = run(checked);
        ASSERT_EQ(r.m_nStatus, 0) << r.m_strErr;
        if (checked[0] == '0') {
            // Unchecked, whatever is there counts as stored.
            EXPECT_EQ(server.Log().size(), before);
            EXPECT_NE(r.m_strOut.find("\"refetched\":0,"), std::string::npos) << r.m_strOut;
            EXPECT_EQ(SqlRows(path, GetParam().m_read(1)).at(0).at(0), "");
            continue;
        }
        EXPECT_EQ(server.Log().size() - before, 2u);
        EXPECT_NE(r.m_strOut.find("\"fetched\":2,"), std::string::npos) << r.m_strOut;
        EXPECT_NE(r.m_strOut.find("\"refetched\":2,"), std::string::npos) << r.m_strOut;
        for (int row : {0, 1}) {
            EXPECT_EQ(SqlRows(path, GetParam().m_read(row)).at(0).at(0),
                      Hex(CMapServer::TilePng(0, row, 0)))
                << row;
        }
    }
    // The summary says so in words, and a clean file is skipped whole.
    Exec(path, GetParam().m_spoil(html, 0));
    const CliResult words = RunCli(
        {"--scheme", "xyz", "--zoom", "2", "--set", "X1=0", "--set", "X2=1", "--set", "Y1=0",
         "--set", "Y2=1", "--set",
         "Url=" + server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}", "--output", path});
    ASSERT_EQ(words.m_nStatus, 0) << words.m_strErr;
    EXPECT_NE(words.m_strOut.find("1 stored tile was no image and was fetched again"),
              std::string::npos)
        << words.m_strOut;
    const CliResult clean = run("1");
    EXPECT_EQ(run("1", "--dry-run").m_strOut, "");
    EXPECT_NE(clean.m_strOut.find("\"fetched\":0,"), std::string::npos) << clean.m_strOut;
    EXPECT_NE(clean.m_strOut.find("\"refetched\":0,"), std::string::npos) << clean.m_strOut;
    // Refreshing by age checks the stored rows too: a spoiled one is fetched again, not asked
    // about with a conditional request.
    Exec(path, GetParam().m_spoil(html, 0));
    const CliResult refresh =
        RunCli({"--scheme", "xyz", "--zoom", "2", "--set", "X1=0", "--set", "X2=1", "--set", "Y1=0",
                "--set", "Y2=1", "--set",
                "Url=" + server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}", "--older-than",
                "30d", "--output", path, "--json"});
    ASSERT_EQ(refresh.m_nStatus, 0) << refresh.m_strErr;
    EXPECT_NE(refresh.m_strOut.find("\"refetched\":1,"), std::string::npos) << refresh.m_strOut;
    EXPECT_EQ(SqlRows(path, GetParam().m_read(0)).at(0).at(0), Hex(CMapServer::TilePng(0, 0, 0)));
}

INSTANTIATE_TEST_SUITE_P(
    Stores, RecheckJob,
    ::testing::Values(RecheckCase{"t.mbtiles", "NULL", MbtilesSpoil, MbtilesRead},
                      RecheckCase{"t.gpkg", "X''", GpkgSpoil, GpkgRead}),
    [](const auto& info) { return std::string(info.param.m_szFile).substr(2); });

}  // namespace
