// The job record of an MBTiles file: which settings make another job's fingerprint, and a
// record that a file of another origin holds in the wrong shape is refused, not believed.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "engine/JobSettings.h"
#include "geo/TileScheme.h"
#include "output/MbtilesDb.h"
#include "output/ShardRecord.h"
#include "tests/support/TestSupport.h"

namespace {

// The common starting point: an area job with an address template. Tests change one thing at a
// time in a fresh copy, so a different fingerprint can be traced to that change.
JobSettings MapJob() {
    JobSettings s;
    s.Scheme = SCHEME_XYZ;
    s.Area = "5.9,45.8,10.5,47.8";
    s.Zoom1 = 3;
    s.Zoom2 = 9;
    s.Url = "http://127.0.0.1:9/{z}/{x}/{y}.png";
    s.Method = 0;
    return s;
}

// A failed fingerprint is reported here but doesn't stop the test; the caller then gets whatever
// text was left in print.
std::string Print(const JobSettings& s) {
    std::string print;
    std::string error;
    EXPECT_TRUE(JobFingerprint(s, print, error)) << error;
    return print;
}

TEST(ShardRecord, TheFingerprintFollowsWhatDecidesTheTilesAndNothingElse) {
    const std::string base = Print(MapJob());
    EXPECT_EQ(base.size(), 64u);
    // m_bOtherJob is true where a change alters which tiles are asked for or what counts as a
    // tile, and false for matters of pace, route or place. The area is compared by value: " 5.9,
    // 45.80,10.5 ,47.8" has the same four numbers as the base and keeps the fingerprint.
    const struct {
        const char* m_szName;
        std::function<void(JobSettings&)> m_change;
        bool m_bOtherJob;
    } cases[] = {
        {"area", [](JobSettings& s) { s.Area = "5.9,45.8,10.5,47.9"; }, true},
        {"zoom", [](JobSettings& s) { s.Zoom2 = 10; }, true},
        {"url", [](JobSettings& s) { s.Url += "?key=2"; }, true},
        {"scheme", [](JobSettings& s) { s.Scheme = SCHEME_TMS; }, true},
        {"grid", [](JobSettings& s) { s.Grid = 1; }, true},
        {"method", [](JobSettings& s) { s.Method = 1; }, true},
        {"field",
         [](JobSettings& s) {
             s.Variables.push_back({"layer", "roads"});
         },
         true},
        {"headers", [](JobSettings& s) { s.Headers = "Accept: image/webp\r\n"; }, true},
        {"metatile", [](JobSettings& s) { s.Metatile = 4; }, true},
        {"missing", [](JobSettings& s) { s.Missing = "404"; }, true},
        {"checktiles", [](JobSettings& s) { s.Checktiles = 1; }, true},
        {"area spacing", [](JobSettings& s) { s.Area = " 5.9, 45.80,10.5 ,47.8"; }, false},
        {"workers", [](JobSettings& s) { s.Maxsockets = 17; }, false},
        {"retries", [](JobSettings& s) { s.Retries = 0; }, false},
        {"rate", [](JobSettings& s) { s.Maxrate = 3; }, false},
        {"proxy", [](JobSettings& s) { s.Useproxy = 1; }, false},
        {"output", [](JobSettings& s) { s.Output = "/elsewhere/part-3.mbtiles"; }, false},
        {"typed ranges", [](JobSettings& s) { s.X2 = 99; }, false},
    };
    for (const auto& c : cases) {
        JobSettings s = MapJob();
        c.m_change(s);
        EXPECT_EQ(Print(s) != base, c.m_bOtherJob) << c.m_szName;
    }
    // Without an area the typed ranges are the tiles.
    JobSettings typed = MapJob();
    // The same field that made no difference in the "typed ranges" row now counts: with no area,
    // lowering X2 from its default of 14 to 5 leaves fewer columns.
    typed.Area.clear();
    const std::string typedPrint = Print(typed);
    typed.X2 = 5;
    EXPECT_NE(Print(typed), typedPrint);
}

TEST(ShardRecord, AShapeCountsByItsBytesNotItsName) {
    vesktest::TempDir dir;
    JobSettings s = MapJob();
    // The area is cleared so that the shape file alone bounds the job.
    s.Area.clear();
    s.Shape = dir.File("area.geojson");
    vesktest::WriteFile(s.Shape, R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]})");
    const std::string first = Print(s);
    // Same path, other polygon: if the fingerprint took in the name alone, it would stay the same
    // here.
    vesktest::WriteFile(s.Shape, R"({"type":"Polygon","coordinates":[[[0,0],[2,0],[2,2],[0,0]]]})");
    EXPECT_NE(Print(s), first);
    std::string print;
    std::string error;
    // A shape that can't be read gives no fingerprint at all, and the error names the file.
    s.Shape = dir.File("gone.geojson");
    EXPECT_FALSE(JobFingerprint(s, print, error));
    EXPECT_NE(error.find("gone.geojson"), std::string::npos) << error;
}

// Changes the file through SQLite itself, past the checks of CMbtilesDb, so that a record can be
// put into a state PutShardRecord was not asked to write. Several statements parted by semicolons
// run in one call.
void Exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    // The message is allocated by SQLite and has to be released with its own function, which
    // accepts null when there was no error.
    sqlite3_free(message);
    sqlite3_close(db);
}

TEST(ShardRecord, ARecordIsReadBackAsWrittenAndOneOfTheWrongShapeIsRefused) {
    vesktest::TempDir dir;
    const std::string path = dir.File("t.mbtiles");
    // The figures agree with each other: 4 stored and 1 missing make the 5 planned. Index 6 is the
    // highest for a count of 7, since indexes start at 0, and 1 << 40 would be cut short if the
    // tile count went through 32 bits.
    ShardRecord written;
    written.m_strFingerprint = std::string(64, 'a');
    written.m_strPlan = "xyz, area 1,2,3,4, zoom 3";
    written.m_strVersion = "1.0.0";
    written.m_nShardIndex = 6;
    written.m_nShardCount = 7;
    written.m_nJobTiles = 1ull << 40;
    written.m_nPlanned = 5;
    written.m_nStored = 4;
    written.m_nMissing = 1;
    written.m_bComplete = true;
    vesktest::WriteFile(path, "");  // as the job's lock makes it
    {
        CMbtilesDb db;
        std::string error;
        ASSERT_TRUE(db.OpenForWriting(path, "t", error)) << error;
        ShardRecord none;
        // GetShardRecord has three answers: 0 for a file without a record, 1 for a record read,
        // and -1 with an error text for one that is refused.
        EXPECT_EQ(db.GetShardRecord(none, error), 0);
        ASSERT_TRUE(db.PutShardRecord(written, error)) << error;
        db.Close();
    }
    // Opens the file anew on each call, so the record comes from disk and sees what Exec changed
    // in between.
    const auto read = [&](ShardRecord& record, std::string& error) {
        CMbtilesDb db;
        EXPECT_TRUE(db.OpenForReading(path, error)) << error;
        return db.GetShardRecord(record, error);
    };
    ShardRecord back;
    std::string error;
    ASSERT_EQ(read(back, error), 1) << error;
    EXPECT_EQ(back.m_strPlan, written.m_strPlan);
    EXPECT_EQ(back.m_nShardIndex, 6u);
    EXPECT_EQ(back.m_nShardCount, 7u);
    EXPECT_EQ(back.m_nJobTiles, written.m_nJobTiles);
    EXPECT_EQ(back.m_nMissing, 1u);
    EXPECT_TRUE(back.m_bComplete);

    // Each row damages one thing: text where a number belongs, an index equal to the count, a
    // negative number, and a view in place of the table.
    const struct {
        const char* m_szSql;
        const char* m_szWhy;
    } bad[] = {
        {"UPDATE vesk_shard SET shard_count = 'many'", "wrong kind"},
        {"UPDATE vesk_shard SET shard_index = 7", "shard 7 of 7"},
        {"UPDATE vesk_shard SET stored = -1", "wrong kind"},
        {"DROP TABLE vesk_shard; CREATE VIEW vesk_shard AS SELECT 1", "no table"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.m_szSql);
        // The first statement undoes the damage of the row before, so that each error has a single
        // cause. The row that drops the table must stay last, because this UPDATE can't work on
        // the view it leaves.
        Exec(path,
             std::string("UPDATE vesk_shard SET shard_count = 7, shard_index = 6, stored = 4;") +
                 c.m_szSql);
        ShardRecord record;
        error.clear();
        EXPECT_EQ(read(record, error), -1);
        EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
        EXPECT_NE(error.find(c.m_szWhy), std::string::npos) << error;
    }
}

}  // namespace
