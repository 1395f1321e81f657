#include "output/MbtilesStore.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/JobSettings.h"
#include "geo/TileMath.h"
#include "geo/TileScheme.h"
#include "tests/support/CheckedTiles.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestSupport.h"

using vesktest::Hex;
using vesktest::SqlPairs;
using vesktest::SqlRows;

namespace {

using Place = std::tuple<std::int32_t, std::int64_t, std::int64_t>;  // zoom, column, XYZ row

// A body that passes for a PNG (the store reads only the signature) and names its tile.
std::string PngBody(const std::string& payload, std::size_t size = 0) {
    std::string body = "\x89PNG\r\n\x1a\n" + payload;
    if (body.size() < size) {
        body.resize(size, static_cast<char>('a' + payload.size() % 26));
    }
    return body;
}

std::string BodyOf(const Place& p, std::size_t size = 0) {
    return PngBody(std::to_string(std::get<0>(p)) + "/" + std::to_string(std::get<1>(p)) + "/" +
                       std::to_string(std::get<2>(p)),
                   size);
}

std::string One(const std::string& path, const std::string& sql) {
    const auto rows = SqlRows(path, sql);
    return rows.empty() || rows[0].empty() ? "(none)" : rows[0][0];
}

std::map<std::string, std::string> Metadata(const std::string& path) {
    return SqlPairs(path, "SELECT name, value FROM metadata");
}

JobSettings MbtilesJob(const std::string& path, std::int32_t zoom1 = 3, std::int32_t zoom2 = 3,
                       const std::string& area = "") {
    JobSettings s;
    s.Scheme = SCHEME_XYZ;
    s.Output = path;
    s.Zoom1 = zoom1;
    s.Zoom2 = zoom2;
    s.Area = area;
    return s;
}

TileKey Key(const Place& p) {
    TileKey key;
    key.m_nZoom = std::get<0>(p);
    key.m_nColumn = std::get<1>(p);
    key.m_nRow = std::get<2>(p);
    key.m_nToken = static_cast<std::uint64_t>(key.m_nColumn) << 32 |
                   static_cast<std::uint64_t>(key.m_nRow);
    return key;
}

// Begin, Write in two pieces, Commit; "" or the writer's error.
std::string Put(CTileWriter& writer, const Place& p, const std::string& body) {
    if (!writer.Begin(Key(p))) {
        return writer.ErrorText();
    }
    const std::size_t half = body.size() / 2;
    if (!writer.Write(body.data(), half) || !writer.Write(body.data() + half, body.size() - half)) {
        const std::string error = writer.ErrorText();
        writer.Abandon(false);
        return error;
    }
    if (!writer.Commit()) {
        return writer.ErrorText();
    }
    return "";
}

// The rows of the tiles view as "z/column/tmsrow" -> hex of the blob.
std::map<std::string, std::string> StoredTiles(const std::string& path) {
    std::map<std::string, std::string> tiles;
    for (const auto& row :
         SqlRows(path, "SELECT zoom_level, tile_column, tile_row, hex(tile_data) FROM tiles")) {
        tiles[row[0] + "/" + row[1] + "/" + row[2]] = row[3];
    }
    return tiles;
}

std::string TmsName(const Place& p) {
    return std::to_string(std::get<0>(p)) + "/" + std::to_string(std::get<1>(p)) + "/" +
           std::to_string(FlipRow(std::get<0>(p), std::get<2>(p)));
}

TEST(MbtilesStore, StoresServedBytesInTmsRowsWithMetadata) {
    vesktest::TempDir dir;
    const std::string path = dir.File("job.mbtiles");
    CMbtilesStore store;
    ASSERT_EQ(store.Open(MbtilesJob(path, 2, 3, " 10 , 40 ,20, 50 ")), "");
    std::unique_ptr<CTileWriter> writer(store.NewWriter());
    const std::vector<Place> places = {{2, 2, 1}, {3, 4, 2}, {3, 4, 3}, {3, 5, 2}};
    for (const Place& p : places) {
        ASSERT_EQ(Put(*writer, p, BodyOf(p)), "");
    }
    // An attempt abandoned leaves nothing.
    ASSERT_TRUE(writer->Begin(Key({3, 5, 3})));
    ASSERT_TRUE(writer->Write("\x89PNG\r\n\x1a\n", 8));
    writer->Abandon(true);
    ASSERT_EQ(store.Close(), "");

    std::map<std::string, std::string> expected;
    for (const Place& p : places) {
        expected[TmsName(p)] = Hex(BodyOf(p));
    }
    EXPECT_EQ(StoredTiles(path), expected);

    const auto meta = Metadata(path);
    EXPECT_EQ(meta.at("name"), "job");
    EXPECT_EQ(meta.at("format"), "png");
    EXPECT_EQ(meta.at("type"), "baselayer");
    // The edges of the area's tiles at zoom 3 (column 4, rows 2 and 3); the centre is the
    // area's middle at the middle zoom.
    EXPECT_EQ(meta.at("bounds"), "0,0,45,66.51326044311188");
    EXPECT_EQ(meta.at("center"), "15,45,3");
    EXPECT_EQ(meta.at("minzoom"), "2");
    EXPECT_EQ(meta.at("maxzoom"), "3");
    EXPECT_EQ(One(path, "PRAGMA application_id"), "1297105496");
    EXPECT_EQ(One(path, "PRAGMA integrity_check"), "ok");
    // A finished file is a plain database again: nothing beside it.
    EXPECT_EQ(One(path, "PRAGMA journal_mode"), "delete");
    EXPECT_FALSE(vesktest::Exists(path + "-wal"));
    EXPECT_FALSE(vesktest::Exists(path + "-shm"));
}

TEST(MbtilesStore, BoundsFollowTheTilesWithoutAnArea) {
    vesktest::TempDir dir;
    const std::string path = dir.File("t.mbtiles");
    CMbtilesStore store;
    ASSERT_EQ(store.Open(MbtilesJob(path, 1, 1)), "");
    std::unique_ptr<CTileWriter> writer(store.NewWriter());
    // The north-west quarter of the world and the tile south of it at zoom 1.
    ASSERT_EQ(Put(*writer, {1, 0, 0}, BodyOf({1, 0, 0})), "");
    ASSERT_EQ(Put(*writer, {1, 0, 1}, BodyOf({1, 0, 1})), "");
    ASSERT_EQ(store.Close(), "");
    const auto meta = Metadata(path);
    LonLatBounds bounds;
    ASSERT_TRUE(ParseBoundsText(meta.at("bounds"), bounds)) << meta.at("bounds");
    EXPECT_EQ(bounds.m_dWest, -180);
    EXPECT_EQ(bounds.m_dEast, 0);
    EXPECT_NEAR(bounds.m_dSouth, -MERCATOR_MAX_LATITUDE, 1e-9);
    EXPECT_NEAR(bounds.m_dNorth, MERCATOR_MAX_LATITUDE, 1e-9);
    EXPECT_EQ(meta.at("minzoom"), "1");
    EXPECT_EQ(meta.at("maxzoom"), "1");
}

// The centre lies in the job's area (across the antimeridian too) at the middle zoom, with
// no noise of the arithmetic; bounds never wrap.
TEST(MbtilesStore, CentreLiesInTheAreaAtTheMiddleZoom) {
    struct Case {
        const char* m_area;
        std::int32_t m_nZoom1;
        std::int32_t m_nZoom2;
        const char* m_center;
        double m_dWest;
        double m_dEast;
    };
    const Case cases[] = {
        // Fiji: from 175 east across 180 to -178; the middle of the 7 degrees is 178.5.
        {"175,-21,-178,-15", 5, 8, "178.5,-18,7", -180, 180},
        // The middle beyond 180 comes back to -170.
        {"170,0,-150,10", 0, 0, "-170,5,0", -180, 180},
        // (0.1 + 4.3) / 2 is 2.1999999999999997 in a double.
        {"0.1,1,4.3,2", 2, 5, "2.2,1.5,4", 0, 11.25},
    };
    for (const Case& c : cases) {
        vesktest::TempDir dir;
        const std::string path = dir.File("c.mbtiles");
        CMbtilesStore store;
        ASSERT_EQ(store.Open(MbtilesJob(path, c.m_nZoom1, c.m_nZoom2, c.m_area)), "") << c.m_area;
        ASSERT_EQ(store.Close(), "");
        const auto meta = Metadata(path);
        EXPECT_EQ(meta.at("center"), c.m_center) << c.m_area;
        LonLatBounds bounds;
        ASSERT_TRUE(ParseBoundsText(meta.at("bounds"), bounds)) << meta.at("bounds");
        EXPECT_EQ(bounds.m_dWest, c.m_dWest) << c.m_area;
        EXPECT_EQ(bounds.m_dEast, c.m_dEast) << c.m_area;
        EXPECT_LE(bounds.m_dWest, bounds.m_dEast) << c.m_area;
    }
}

TEST(MbtilesStore, IdenticalTilesShareOneImage) {
    vesktest::TempDir dir;
    const std::string path = dir.File("sea.mbtiles");
    CMbtilesStore store;
    ASSERT_EQ(store.Open(MbtilesJob(path, 5, 5)), "");
    std::unique_ptr<CTileWriter> writer(store.NewWriter());
    const std::string sea = PngBody("sea", 3000);
    const std::string land = PngBody("land", 3000);
    std::map<std::string, std::string> expected;
    for (std::int64_t x = 0; x < 10; ++x) {
        for (std::int64_t y = 0; y < 10; ++y) {
            const std::string& body = (x == 3 && y == 4) ? land : sea;
            ASSERT_EQ(Put(*writer, {5, x, y}, body), "");
            expected[TmsName({5, x, y})] = Hex(body);
        }
    }
    ASSERT_EQ(store.Close(), "");
    EXPECT_EQ(StoredTiles(path), expected);
    EXPECT_EQ(One(path, "SELECT count(*) FROM images"), "2");
    EXPECT_EQ(One(path, "SELECT count(*) FROM map"), "100");
    EXPECT_EQ(One(path, "SELECT type FROM sqlite_master WHERE name = 'tiles'"), "view");
}

TEST(MbtilesStore, ReRunKnowsWhatIsInTheFileAndReplacesCleanly) {
    vesktest::TempDir dir;
    const std::string path = dir.File("again.mbtiles");
    // Tiles on both sides of an aligned 512 boundary at zoom 10, and at zoom 2 whose whole
    // grid is smaller than that.
    const std::vector<Place> stored = {
        {10, 511, 100}, {10, 512, 100}, {10, 512, 1023}, {2, 3, 0}, {2, 0, 3}};
    {
        CMbtilesStore store;
        ASSERT_EQ(store.Open(MbtilesJob(path, 2, 10)), "");
        std::unique_ptr<CTileWriter> writer(store.NewWriter());
        for (const Place& p : stored) {
            ASSERT_EQ(Put(*writer, p, BodyOf(p)), "");
        }
        ASSERT_EQ(store.Close(), "");
    }
    CMbtilesStore store;
    ASSERT_EQ(store.Open(MbtilesJob(path, 2, 10)), "");
    for (const Place& p : stored) {
        EXPECT_TRUE(store.Has(Key(p))) << TmsName(p);
    }
    for (const Place& p : std::vector<Place>{{10, 511, 101},
                                             {10, 513, 100},
                                             {10, 100, 511},
                                             {2, 0, 0},
                                             {2, 3, 3},
                                             {3, 3, 0},
                                             {11, 512, 100}}) {
        EXPECT_FALSE(store.Has(Key(p))) << TmsName(p);
    }
    // A tile fetched again with other bytes replaces the old one, and the old image goes.
    std::unique_ptr<CTileWriter> writer(store.NewWriter());
    ASSERT_EQ(Put(*writer, {2, 3, 0}, PngBody("new picture")), "");
    ASSERT_EQ(store.Close(), "");
    EXPECT_EQ(StoredTiles(path).at(TmsName({2, 3, 0})), Hex(PngBody("new picture")));
    EXPECT_EQ(One(path, "SELECT count(*) FROM images"), "5");
    EXPECT_EQ(
        One(path, "SELECT count(*) FROM images WHERE tile_id NOT IN (SELECT tile_id FROM map)"),
        "0");
    const auto meta = Metadata(path);
    EXPECT_EQ(meta.at("minzoom"), "2");
    EXPECT_EQ(meta.at("maxzoom"), "10");
}

// Checked tiles of a re-run, against what the tiles view holds: a row of it whose first bytes
// are an image is stored, one whose bytes are not (an error page, NULL) is no image, and a place
// without a row of it (its image gone) is not stored. Zoom 4's square is one stretch of the map
// table with zoom 3's images between its own, shared images and a tile stored again at the end;
// zoom 3's is spread over the table.
TEST(MbtilesStore, CheckedTilesOfASquareAreWhatTheTilesViewHolds) {
    vesktest::TempDir dir;
    const std::string path = dir.File("checked.mbtiles");
    {
        CMbtilesStore store;
        ASSERT_EQ(store.Open(MbtilesJob(path, 3, 4)), "");
        std::unique_ptr<CTileWriter> writer(store.NewWriter());
        int written = 0;
        for (std::int64_t y = 0; y < 16; ++y) {
            for (std::int64_t x = 0; x < 16; ++x) {
                const Place p{4, x, y};
                ASSERT_EQ(Put(*writer, p, x % 5 == 0 ? PngBody("shared") : BodyOf(p)), "");
                if (++written % 4 == 0) {
                    const Place q{3, (written / 4 - 1) % 8, (written / 4 - 1) / 8};
                    ASSERT_EQ(Put(*writer, q, BodyOf(q)), "");
                }
            }
        }
        ASSERT_EQ(store.Close(), "");
    }
    const auto tms = [](int zoom, std::int64_t row) { return std::to_string(FlipRow(zoom, row)); };
    for (const std::string& sql : {
             // another program's error page, and a NULL
             "UPDATE images SET tile_data = CAST('<html>' AS BLOB) WHERE tile_id = (SELECT tile_id"
             " FROM map WHERE zoom_level = 4 AND tile_column = 3 AND tile_row = " +
                 tms(4, 2) + ")",
             "UPDATE images SET tile_data = NULL WHERE tile_id = (SELECT tile_id FROM map WHERE"
             " zoom_level = 3 AND tile_column = 2 AND tile_row = " +
                 tms(3, 4) + ")",
             // a place whose image is gone, at zoom 4 and at zoom 3
             "UPDATE map SET tile_id = 'gone' WHERE zoom_level = 4 AND tile_column = 7 AND"
             " tile_row = " + tms(4, 9),
             "UPDATE map SET tile_id = 'gone' WHERE zoom_level = 3 AND tile_column = 6 AND"
             " tile_row = " + tms(3, 1),
             // a tile stored again, its row now last
             "INSERT OR REPLACE INTO map SELECT zoom_level, tile_column, tile_row, tile_id FROM"
             " map WHERE zoom_level = 4 AND tile_column = 9 AND tile_row = " + tms(4, 0),
         }) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << (message != nullptr ? message : "") << ": " << sql;
        sqlite3_free(message);
        EXPECT_EQ(sqlite3_changes(db), 1) << sql;
        sqlite3_close(db);
    }
    CMbtilesStore store;
    ASSERT_EQ(store.Open(MbtilesJob(path, 3, 4)), "");
    EXPECT_EQ(vesktest::ExpectCheckedAsTheFileShows(
                  store, path,
                  "SELECT zoom_level, tile_column, tile_row, hex(substr(tile_data, 1, 12)) FROM"
                  " tiles",
                  {4, 3},
                  [](int zoom, std::int64_t x, std::int64_t y) { return TmsName({zoom, x, y}); }),
              2);
    EXPECT_EQ(One(path, "SELECT count(*) FROM tiles"), std::to_string(256 + 64 - 2));
    ASSERT_EQ(store.Close(), "");
}

TEST(MbtilesStore, WritesIntoAPlainTilesTableOfAnotherProgram) {
    vesktest::TempDir dir;
    const std::string path = dir.File("other.mbtiles");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE metadata (name text, value text);"
                           "CREATE TABLE tiles (zoom_level integer, tile_column integer,"
                           " tile_row integer, tile_data blob);"
                           "CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column,"
                           " tile_row);"
                           "INSERT INTO metadata VALUES ('format', 'jpg');"
                           "INSERT INTO tiles VALUES (4, 1, 1, x'FFD8FF00');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    CMbtilesStore store;
    ASSERT_EQ(store.Open(MbtilesJob(path, 4, 4)), "");
    EXPECT_TRUE(store.Has(Key({4, 1, 14})));
    std::unique_ptr<CTileWriter> writer(store.NewWriter());
    ASSERT_EQ(Put(*writer, {4, 2, 14}, BodyOf({4, 2, 14})), "");
    ASSERT_EQ(store.Close(), "");
    EXPECT_EQ(StoredTiles(path), (std::map<std::string, std::string>{
                                     {"4/1/1", "FFD8FF00"}, {"4/2/1", Hex(BodyOf({4, 2, 14}))}}));
    EXPECT_EQ(Metadata(path).at("format"), "jpg");
}

struct RefusalCase {
    const char* m_szName;
    std::int32_t m_nScheme;
    const char* m_szExisting;  // bytes of a file already there, or null
    const char* m_szSql;       // or a database made with this SQL
    const char* m_szMessage;   // part of the refusal
};

class MbtilesRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(MbtilesRefusal, RefusesTheStartAndLeavesTheFileAlone) {
    const RefusalCase& c = GetParam();
    vesktest::TempDir dir;
    const std::string path = dir.File("x.mbtiles");
    if (c.m_szExisting) {
        vesktest::WriteFile(path, c.m_szExisting);
    }
    if (c.m_szSql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, c.m_szSql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    const std::string before = vesktest::ReadFile(path);
    JobSettings settings = MbtilesJob(path);
    settings.Scheme = c.m_nScheme;
    CMbtilesStore store;
    const std::string message = store.Open(settings);
    EXPECT_NE(message.find(c.m_szMessage), std::string::npos) << message;
    EXPECT_EQ(vesktest::Exists(path), c.m_szExisting != nullptr || c.m_szSql != nullptr);
    EXPECT_EQ(vesktest::ReadFile(path), before);
    EXPECT_EQ(store.Close(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MbtilesRefusal,
    ::testing::Values(RefusalCase{"NoScheme", SCHEME_NONE, nullptr, nullptr,
                                  "An MBTiles file needs a tile scheme (XYZ or TMS)"},
                      RefusalCase{"NotADatabase", SCHEME_XYZ,
                                  "This is a text file that someone named .mbtiles by mistake.\n",
                                  nullptr,
                                  "x.mbtiles is not an MBTiles file (file is not a database)"},
                      RefusalCase{"AnotherDatabase", SCHEME_TMS, nullptr,
                                  "CREATE TABLE accounts (name text, balance integer);",
                                  "x.mbtiles is not an MBTiles file (it has no tiles table)"},
                      RefusalCase{"TilesWithoutUniqueIndex", SCHEME_XYZ, nullptr,
                                  "CREATE TABLE metadata (name text, value text);"
                                  "CREATE TABLE tiles (zoom_level integer, tile_column integer,"
                                  " tile_row integer, tile_data blob);",
                                  "has no unique index on zoom_level, tile_column, tile_row"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.m_szName; });

TEST(MbtilesStore, WriterRefusesWhatTheFileCannotHold) {
    vesktest::TempDir dir;
    const std::string path = dir.File("w.mbtiles");
    JobSettings settings = MbtilesJob(path);
    settings.Maxtilesize = 1;  // MiB
    CMbtilesStore store;
    ASSERT_EQ(store.Open(settings), "");
    std::unique_ptr<CTileWriter> writer(store.NewWriter());
    EXPECT_EQ(Put(*writer, {3, 1, 1}, "<ServiceExceptionReport>no</ServiceExceptionReport>"),
              "The tile is not a PNG, JPEG or WebP image or a vector tile, so the MBTiles file "
              "cannot hold it");
    EXPECT_EQ(Put(*writer, {3, 1, 1}, ""),
              "The tile is not a PNG, JPEG or WebP image or a vector tile, so the MBTiles file "
              "cannot hold it");
    EXPECT_EQ(Put(*writer, {3, 8, 0}, PngBody("x")), "The tile 3/8/0 lies outside the tile grid");
    EXPECT_EQ(Put(*writer, {31, 0, 0}, PngBody("x")), "The tile 31/0/0 lies outside the tile grid");
    EXPECT_EQ(Put(*writer, {3, 2, 2}, PngBody("big", (1 << 20) + 1)),
              "The tile is larger than 1 MiB, more than the MBTiles file takes");
    // JPEG and WebP go in, and the writer goes on after a refused tile.
    EXPECT_EQ(Put(*writer, {3, 1, 2}, std::string("\xff\xd8\xff\xe0 jpeg", 9)), "");
    EXPECT_EQ(Put(*writer, {3, 1, 3}, std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "");
    EXPECT_EQ(Put(*writer, {3, 2, 2}, PngBody("big", 1 << 20)), "");
    ASSERT_EQ(store.Close(), "");
    EXPECT_EQ(One(path, "SELECT count(*) FROM tiles"), "3");
    // The format comes from the first tile stored.
    EXPECT_EQ(Metadata(path).at("format"), "jpg");
}

TEST(MbtilesStore, SecondWriterOfOneFileIsRefused) {
    vesktest::TempDir dir;
    const std::string path = dir.File("busy.mbtiles");
    const std::string inUse = "The MBTiles file " + path + " is in use by another job";
    {
        // In this process, under its own name and under a second name of the same file.
        CMbtilesStore first;
        ASSERT_EQ(first.Open(MbtilesJob(path)), "");
        ASSERT_EQ(::symlink(path.c_str(), dir.File("alias.mbtiles").c_str()), 0);
        CMbtilesStore second;
        EXPECT_EQ(second.Open(MbtilesJob(path)), inUse);
        EXPECT_EQ(second.Open(MbtilesJob(dir.File("alias.mbtiles"))),
                  "The MBTiles file " + dir.File("alias.mbtiles") + " is in use by another job");
        // The refused attempts took nothing from the first job.
        std::unique_ptr<CTileWriter> writer(first.NewWriter());
        ASSERT_EQ(Put(*writer, {3, 1, 1}, PngBody("kept")), "");
        ASSERT_EQ(first.Close(), "");
        EXPECT_EQ(second.Open(MbtilesJob(path)), "");
        EXPECT_EQ(second.Close(), "");
    }
    // In another process: the child holds the file until the parent has tried.
    int toChild[2];
    int toParent[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(toParent), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CMbtilesStore store;
        const char ready = store.Open(MbtilesJob(path)).empty() ? 'y' : 'n';
        (void)!::write(toParent[1], &ready, 1);
        char go = 0;
        (void)!::read(toChild[0], &go, 1);
        ::_exit(store.Close().empty() ? 0 : 1);
    }
    char ready = 0;
    ASSERT_EQ(::read(toParent[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'y');
    CMbtilesStore store;
    EXPECT_EQ(store.Open(MbtilesJob(path)), inUse);
    ASSERT_EQ(::write(toChild[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(store.Open(MbtilesJob(path)), "");
    EXPECT_EQ(store.Close(), "");
    EXPECT_EQ(StoredTiles(path).size(), 1u);
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) {
        ::close(fd);
    }
}

// What a sink is told, and whether each tile it hears of as committed is in the file then.
class CRecordingSink : public CCommitSink {
public:
    explicit CRecordingSink(std::string path = "") : m_strPath(std::move(path)) {}
    void TilesCommitted(const std::uint64_t* tokens, std::size_t count) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (std::size_t i = 0; i < count; ++i) {
            m_committed.push_back(tokens[i]);
            if (!m_strPath.empty()) {
                // The token is (column << 32 | row) of a zoom-8 tile.
                const std::string sql =
                    "SELECT count(*) FROM tiles WHERE zoom_level = 8 AND tile_column = " +
                    std::to_string(tokens[i] >> 32) + " AND tile_row = " +
                    std::to_string(FlipRow(8, static_cast<std::int64_t>(tokens[i] & 0xffffffff)));
                m_nAbsent += One(m_strPath, sql) == "1" ? 0 : 1;
            }
        }
    }
    void TilesLost(const std::uint64_t* tokens, std::size_t count,
                   const std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lost.insert(m_lost.end(), tokens, tokens + count);
        m_strError = error;
    }

    std::mutex m_mutex;
    std::string m_strPath;
    std::vector<std::uint64_t> m_committed;
    std::vector<std::uint64_t> m_lost;
    std::string m_strError;
    int m_nAbsent = 0;  // tiles reported before they were in the file
};

// Many workers through a queue that fills: nothing is lost, whether each waits for its
// commit or goes on (a sink is told of every tile once, only once it is in the file, and by
// the time Settle returns).
TEST(MbtilesStore, ManyWritersThroughAFullQueueLoseNothing) {
    for (const bool withSink : {false, true}) {
        SCOPED_TRACE(withSink ? "with a sink" : "waiting for each commit");
        vesktest::TempDir dir;
        const std::string path = dir.File("many.mbtiles");
        CMbtilesStore store;
        CRecordingSink sink(path);
        EXPECT_EQ(store.DeferCommits(withSink ? &sink : nullptr), withSink);
        ASSERT_EQ(store.Open(MbtilesJob(path, 8, 8)), "");
        // 64 KiB tiles from 8 threads: the queue fills, and workers wait for the writer.
        constexpr int THREADS = 8;
        constexpr int PER_THREAD = 40;
        std::vector<std::thread> threads;
        std::vector<std::string> errors(THREADS);
        std::vector<std::uint64_t> tokens;
        for (int t = 0; t < THREADS; ++t) {
            for (int i = 0; i < PER_THREAD; ++i) {
                tokens.push_back(Key({8, t, i}).m_nToken);
            }
            threads.emplace_back([&, t] {
                std::unique_ptr<CTileWriter> writer(store.NewWriter());
                for (int i = 0; i < PER_THREAD && errors[t].empty(); ++i) {
                    const Place p{8, t, i};
                    errors[t] = Put(*writer, p, BodyOf(p, 64 << 10));
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        for (const std::string& error : errors) {
            EXPECT_EQ(error, "");
        }
        store.Settle();
        {
            std::lock_guard<std::mutex> lock(sink.m_mutex);
            std::sort(sink.m_committed.begin(), sink.m_committed.end());
            EXPECT_EQ(sink.m_committed, withSink ? tokens : std::vector<std::uint64_t>{});
            EXPECT_EQ(sink.m_nAbsent, 0);
            EXPECT_TRUE(sink.m_lost.empty());
        }
        ASSERT_EQ(store.Close(), "");
        const auto tiles = StoredTiles(path);
        ASSERT_EQ(tiles.size(), std::size_t{THREADS * PER_THREAD});
        for (int t = 0; t < THREADS; ++t) {
            for (int i = 0; i < PER_THREAD; ++i) {
                const Place p{8, t, i};
                EXPECT_EQ(tiles.at(TmsName(p)), Hex(BodyOf(p, 64 << 10))) << TmsName(p);
            }
        }
    }
}

// Tiles that go into the file together (the writer orders each batch by the images' hashes,
// then by place): a place written twice shows its last tile, equal bytes share one image, and
// different bytes under one hash get their own id, the first to come keeping the plain one.
TEST(MbtilesStore, ABatchKeepsTheLastTileOfAPlaceAndTellsImagesApartByTheirBytes) {
    vesktest::TempDir dir;
    const std::string path = dir.File("batch.mbtiles");
    CMbtilesStore store;
    CRecordingSink sink;
    ASSERT_TRUE(store.DeferCommits(&sink));
    ASSERT_EQ(store.Open(MbtilesJob(path, 6, 6)), "");
    const std::string x = PngBody("x", 500);
    const std::string y = PngBody("y", 500);
    const std::string hash(32, '7');  // forged: x and y under one hash
    struct Tile {
        std::int64_t m_nColumn;
        const std::string* m_pBody;
    };
    // Place 1 first shows x, then y; places 2 and 3 show y; place 4 shows x.
    const Tile tiles[] = {{4, &x}, {1, &x}, {2, &y}, {3, &y}, {1, &y}};
    for (const Tile& tile : tiles) {
        MbtilesQueueItem item;
        item.m_nZoom = 6;
        item.m_nColumn = tile.m_nColumn;
        item.m_nTmsRow = 9;
        item.m_strBody = *tile.m_pBody;
        std::copy(hash.begin(), hash.end(), item.m_id.begin());
        std::string error;
        ASSERT_TRUE(store.Queue().Push(item, error)) << error;
    }
    ASSERT_EQ(store.Close(), "");
    EXPECT_EQ(SqlPairs(path, "SELECT tile_column, tile_id FROM map"),
              (std::map<std::string, std::string>{
                  {"1", hash + "-1"}, {"2", hash + "-1"}, {"3", hash + "-1"}, {"4", hash}}));
    EXPECT_EQ(SqlPairs(path, "SELECT tile_id, hex(tile_data) FROM images"),
              (std::map<std::string, std::string>{{hash, Hex(x)}, {hash + "-1", Hex(y)}}));
}

// A job of many batches, each as large as a batch may be, from a worker that never pauses: the
// WAL starts again every few batches, so it never holds more than a few (it grew as large as
// the file when the checkpoint thread was always a batch behind, or when a commit larger than
// the whole last cycle seemed to belong to it).
TEST(MbtilesStore, TheWalStartsAgainAfterEveryLargeBatch) {
    vesktest::TempDir dir;
    // On a tmpfs, where a sync costs nothing: a disk slower than the writer may let the WAL
    // grow further, and that would be no fault.
    vesktest::CSmallDisk disk(dir.File("disk"), "640m");
    if (!disk.Mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(disk.Errno());
    }
    const std::string path = dir.File("disk/large.mbtiles");
    CMbtilesStore store;
    CRecordingSink sink;
    ASSERT_TRUE(store.DeferCommits(&sink));
    ASSERT_EQ(store.Open(MbtilesJob(path, 8, 8)), "");
    std::unique_ptr<CTileWriter> writer(store.NewWriter());
    // 4,096 distinct tiles of 64 KiB: 16 batches of 16 MiB.
    constexpr std::size_t BYTES = 64 << 10;
    std::size_t total = 0;
    for (int column = 0; column < 64; ++column) {
        for (int row = 0; row < 64; ++row) {
            const Place p{8, column, row};
            ASSERT_EQ(Put(*writer, p, BodyOf(p, BYTES)), "");
            total += BYTES;
        }
    }
    store.Settle();
    const std::uintmax_t wal = std::filesystem::file_size(path + "-wal");
    EXPECT_LT(wal, total / 2) << "a WAL of " << wal << " bytes for " << total << " bytes of tiles";
    ASSERT_EQ(store.Close(), "");
    EXPECT_EQ(One(path, "SELECT count(*) FROM tiles"), "4096");
}

// A writer that fails: what it committed is reported so, every tile queued after is lost
// with its error, a renewal (counted by its worker) is never reported, and Settle returns.
TEST(MbtilesQueueSink, AFailureLosesEveryTrackedTileNotYetCommitted) {
    CMbtilesQueue queue(1 << 20);
    CRecordingSink sink;
    queue.SetSink(&sink);
    std::string error;
    for (std::uint64_t token : {11u, 12u, 13u, 14u}) {
        MbtilesQueueItem item;
        item.m_strBody = "tile";
        item.m_bTracked = token != 13;
        item.m_nToken = token;
        ASSERT_TRUE(queue.Push(item, error));
    }
    std::vector<MbtilesQueueItem> items;
    ASSERT_TRUE(queue.Take(items));
    ASSERT_EQ(items.size(), 4u);
    queue.Committed(items[0].m_nTicket);
    queue.Fail("the disk is full");
    queue.Settle();
    EXPECT_EQ(sink.m_committed, (std::vector<std::uint64_t>{11}));
    EXPECT_EQ(sink.m_lost, (std::vector<std::uint64_t>{12, 14}));
    EXPECT_EQ(sink.m_strError, "the disk is full");
    MbtilesQueueItem late;
    late.m_bTracked = true;
    EXPECT_FALSE(queue.Push(late, error));
    queue.Close();
}

// A job's tiles: 64 x 64 at zoom 10, 8 KiB each.
std::vector<Place> KillJobPlaces() {
    std::vector<Place> places;
    for (std::int64_t y = 300; y < 364; ++y) {
        for (std::int64_t x = 500; x < 564; ++x) {
            places.emplace_back(10, x, y);
        }
    }
    return places;
}

TEST(MbtilesStore, KilledJobLeavesAValidFileThatAReRunCompletes) {
    vesktest::TempDir dir;
    const std::string path = dir.File("killed.mbtiles");
    const std::vector<Place> places = KillJobPlaces();
    const JobSettings settings = MbtilesJob(path, 10, 10, "0,0,20,20");
    constexpr std::size_t DURABLE = 1500;
    int toParent[2];
    ASSERT_EQ(::pipe(toParent), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Writes every tile, while a second thread says when the first DURABLE are in the
        // file; then waits to be killed.
        CMbtilesStore store;
        if (!store.Open(settings).empty()) {
            ::_exit(1);
        }
        std::thread watcher([&] {
            vesktest::WaitFor(
                [&] { return std::stoul(One(path, "SELECT count(*) FROM tiles")) >= DURABLE; },
                std::chrono::seconds(60));
            (void)!::write(toParent[1], "d", 1);
        });
        std::unique_ptr<CTileWriter> writer(store.NewWriter());
        for (const Place& p : places) {
            if (!Put(*writer, p, BodyOf(p, 8192)).empty()) {
                ::_exit(1);
            }
        }
        watcher.join();
        while (true) {
            ::pause();
        }
    }
    ::close(toParent[1]);
    pollfd ready{toParent[0], POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 60000), 1);
    char mark = 0;
    ASSERT_EQ(::read(toParent[0], &mark, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ::close(toParent[0]);

    // Valid, with every tile it holds whole, and at least those committed before the kill.
    EXPECT_EQ(One(path, "PRAGMA integrity_check"), "ok");
    auto tiles = StoredTiles(path);
    EXPECT_GE(tiles.size(), DURABLE);
    for (std::size_t i = 0; i < DURABLE; ++i) {
        EXPECT_EQ(tiles.count(TmsName(places[i])), 1u) << TmsName(places[i]);
    }
    for (const Place& p : places) {
        const auto it = tiles.find(TmsName(p));
        if (it != tiles.end()) {
            EXPECT_EQ(it->second, Hex(BodyOf(p, 8192))) << TmsName(p);
        }
    }
    // The re-run fetches exactly what is missing.
    CMbtilesStore store;
    ASSERT_EQ(store.Open(settings), "");
    std::unique_ptr<CTileWriter> writer(store.NewWriter());
    std::size_t fetched = 0;
    for (const Place& p : places) {
        if (!store.Has(Key(p))) {
            ASSERT_EQ(Put(*writer, p, BodyOf(p, 8192)), "");
            ++fetched;
        }
    }
    ASSERT_EQ(store.Close(), "");
    EXPECT_EQ(fetched, places.size() - tiles.size());
    tiles = StoredTiles(path);
    ASSERT_EQ(tiles.size(), places.size());
    for (const Place& p : places) {
        EXPECT_EQ(tiles.at(TmsName(p)), Hex(BodyOf(p, 8192))) << TmsName(p);
    }
    EXPECT_EQ(One(path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Metadata(path).at("bounds"), "0,0,20.0390625,20.3034175184893");
}

using vesktest::CSmallDisk;

// The disk fills while the last checkpoint copies the WAL into the file: Close says so, and
// the WAL stays beside the file with every committed tile, which a re-run then takes in.
TEST(MbtilesStore, DiskFullAtTheLastCheckpointKeepsTheWalAndSaysSo) {
    vesktest::TempDir dir;
    vesktest::CSmallDisk disk(dir.File("disk"));
    if (!disk.Mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(disk.Errno());
    }
    const std::string path = dir.File("disk/full.mbtiles");
    // About 3 MiB of distinct tiles, each committed on its own (one writer at a time): the
    // WAL holds them (below the checkpoint thread's threshold) on the 6 MiB disk, but the
    // file cannot grow by as much again.
    std::vector<Place> places;
    for (std::int64_t x = 0; x < 4; ++x) {
        for (std::int64_t y = 0; y < 5; ++y) {
            places.push_back({8, x, y});
        }
    }
    const JobSettings settings = MbtilesJob(path, 8, 8);
    {
        CMbtilesStore store;
        ASSERT_EQ(store.Open(settings), "");
        std::unique_ptr<CTileWriter> writer(store.NewWriter());
        for (const Place& p : places) {
            ASSERT_EQ(Put(*writer, p, BodyOf(p, 160000)), "");
        }
        const std::string error = store.Close();
        EXPECT_NE(error.find("Cannot finish " + path), std::string::npos) << error;
        EXPECT_NE(error.find(path + "-wal"), std::string::npos) << error;
    }
    ASSERT_TRUE(vesktest::Exists(path + "-wal"));

    // With room again, the file and its WAL hold every tile whole; the re-run ends with a
    // plain file and nothing beside it.
    ASSERT_TRUE(disk.Grow()) << std::strerror(errno);
    EXPECT_EQ(One(path, "PRAGMA integrity_check"), "ok");
    auto tiles = StoredTiles(path);
    ASSERT_EQ(tiles.size(), places.size());
    for (const Place& p : places) {
        EXPECT_EQ(tiles.at(TmsName(p)), Hex(BodyOf(p, 160000))) << TmsName(p);
    }
    CMbtilesStore again;
    ASSERT_EQ(again.Open(settings), "");
    ASSERT_EQ(again.Close(), "");
    EXPECT_FALSE(vesktest::Exists(path + "-wal"));
    EXPECT_EQ(One(path, "PRAGMA journal_mode"), "delete");
    EXPECT_EQ(StoredTiles(path).size(), places.size());
}

}  // namespace
