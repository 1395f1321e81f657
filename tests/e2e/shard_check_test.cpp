// Shards as a scheduler runs them: each MBTiles file carries its job's record, --verify says
// which shards are done, --merge joins only every complete shard of one job, and the runs a
// scheduler must not count as failures (an empty shard, a complete one, one running
// elsewhere) end at once with their own status.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "cli/VeskCli.h"
#include "engine/JobSettings.h"
#include "geo/TileScheme.h"
#include "output/MbtilesStore.h"
#include "tests/e2e/CliHarness.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

extern char** environ;

using namespace vesktest;

namespace {

constexpr const char* AREA = "-10,35,30,60";
constexpr const char* ZOOMS = "3-5";

class ShardCheckTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_server.Start()); }

    std::string Url() const {
        return m_server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&z={z}";
    }
    std::vector<std::string> ShardArgs(int index, int count, const std::string& out,
                                       const char* area = AREA) const {
        return {"--scheme", "xyz",
                "--area",   area,
                "--zoom",   ZOOMS,
                "--shard",  std::to_string(index) + "/" + std::to_string(count),
                "--set",    "Url=" + Url(),
                "--set",    "Method=0",
                "--set",    "Retries=0",
                "--set",    "Maxsockets=2",
                "--output", out,
                "--quiet"};
    }
    std::string Part(int index) const {
        return m_dir.File("part" + std::to_string(index) + ".mbtiles");
    }
    // Shards 0..3 of the job, each complete.
    void RunAll() {
        for (int i = 0; i < 4; ++i) {
            const CliResult r = RunCli(ShardArgs(i, 4, Part(i)));
            ASSERT_EQ(r.m_nStatus, CLI_EXIT_OK) << r.m_strErr;
        }
    }
    // The requested places as "z/x/y" (from the query), each once.
    std::multiset<std::string> Requested() const {
        std::multiset<std::string> places;
        for (const MapRequest& request : m_server.Log()) {
            const std::string& t = request.m_strTarget;
            auto value = [&](const std::string& key) {
                const std::size_t at = t.find(key + "=");
                return t.substr(at + key.size() + 1, t.find('&', at) - at - key.size() - 1);
            };
            places.insert(value("z") + "/" + value("x") + "/" + value("y"));
        }
        return places;
    }
    // The places in an MBTiles file as "z/x/y" with XYZ rows.
    static std::multiset<std::string> Stored(const std::string& file) {
        std::multiset<std::string> places;
        for (const auto& row : SqlRows(file,
                                       "SELECT zoom_level, tile_column, (1 << zoom_level) - 1 - "
                                       "tile_row FROM tiles")) {
            places.insert(row[0] + "/" + row[1] + "/" + row[2]);
        }
        return places;
    }

    CMapServer m_server;
    TempDir m_dir;
};

TEST_F(ShardCheckTest, EveryCompleteShardMergesIntoTheWholeJobMarkedComplete) {
    RunAll();
    const CliResult verify = RunCli({"--verify", Part(0), Part(1), Part(2), Part(3), "--json"});
    EXPECT_EQ(verify.m_nStatus, CLI_EXIT_OK) << verify.m_strOut;
    EXPECT_NE(verify.m_strOut.find("\"complete\":true,\"shards\":4"), std::string::npos)
        << verify.m_strOut;
    EXPECT_NE(verify.m_strOut.find("\"missing\":[],\"rerun\":[]"), std::string::npos);

    const std::string all = m_dir.File("all.mbtiles");
    const CliResult merge = RunCli({"--merge", all, Part(3), Part(1), Part(0), Part(2)});
    ASSERT_EQ(merge.m_nStatus, CLI_EXIT_OK) << merge.m_strErr;
    // Every tile requested once, and the merged file holds exactly those.
    const std::multiset<std::string> requested = Requested();
    EXPECT_EQ(std::set<std::string>(requested.begin(), requested.end()).size(), requested.size());
    EXPECT_EQ(Stored(all), requested);
    const auto record = SqlRows(all,
                                "SELECT shard_index, shard_count, job_tiles, stored, complete "
                                "FROM vesk_shard");
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0], (std::vector<std::string>{"0", "1", std::to_string(requested.size()),
                                                   std::to_string(requested.size()), "1"}));
    // The record's table is no part of what map readers see.
    std::string info;
    EXPECT_EQ(RunShell("gdalinfo '" + all + "'", &info), 0) << info;
    EXPECT_NE(info.find("Driver: MBTiles"), std::string::npos) << info;
}

TEST_F(ShardCheckTest, MergeRefusesEachBadSetNamingTheFileAndVerifySaysWhatToRunAgain) {
    RunAll();
    // A shard whose tile failed (the job went on), the same URL and settings as the others.
    const std::string failed = m_dir.File("failed.mbtiles");
    m_server.SetFaultPlan([](const MapRequest& request) {
        MapFault fault;
        if (request.m_strTarget.find("x=16&y=11&z=5") != std::string::npos) {
            fault.m_nKind = FAULT_STATUS;
        }
        return fault;
    });
    std::vector<std::string> args = ShardArgs(3, 4, failed);
    args.insert(args.end(), {"--set", "Keepgoing=1"});
    ASSERT_EQ(RunCli(args).m_nStatus, CLI_EXIT_JOB_ERROR);
    m_server.SetFaultPlan(nullptr);
    // A shard of another area, one of another split, a copy, a file of another program.
    const std::string germany = m_dir.File("germany.mbtiles");
    ASSERT_EQ(RunCli(ShardArgs(2, 4, germany, "5,47,15,55")).m_nStatus, CLI_EXIT_OK);
    const std::string eighth = m_dir.File("eighth.mbtiles");
    ASSERT_EQ(RunCli(ShardArgs(1, 8, eighth)).m_nStatus, CLI_EXIT_OK);
    const std::string copy = m_dir.File("copy.mbtiles");
    std::filesystem::copy_file(Part(1), copy);
    const std::string plain = m_dir.File("plain.mbtiles");
    ASSERT_EQ(RunShell("sqlite3 '" + plain +
                       "' 'CREATE TABLE metadata (name TEXT, value TEXT);"
                       " CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER,"
                       " tile_row INTEGER, tile_data BLOB)'"),
              0);

    struct Case {
        const char* m_szName;
        std::vector<std::string> m_inputs;
        std::string m_strNamed;  // the file or shard the refusal names, and how
        const char* m_szRerun;   // --verify --json's list
    };
    const std::vector<Case> cases = {
        {"one left out", {Part(0), Part(1), Part(3)}, "missing: shard 2 of 4", "[2]"},
        {"failed", {Part(0), Part(1), Part(2), failed}, failed + ": incomplete: shard 3/4", "[3]"},
        {"twice",
         {Part(0), Part(1), copy, Part(2), Part(3)},
         copy + ": duplicate: shard 1/4",
         "[]"},
        {"another area",
         {Part(0), Part(1), germany, Part(3)},
         germany + ": foreign: another job",
         "[2]"},
        {"another split",
         {Part(0), eighth, Part(2), Part(3)},
         eighth + ": foreign: shard 1/8",
         "[1]"},
        {"no record",
         {Part(0), Part(1), Part(2), Part(3), plain},
         plain + ": foreign: no shard record",
         "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_szName);
        const std::string out = m_dir.File(std::string(c.m_szName) + ".out.mbtiles");
        std::vector<std::string> merge = {"--merge", out};
        merge.insert(merge.end(), c.m_inputs.begin(), c.m_inputs.end());
        const CliResult refused = RunCli(merge);
        EXPECT_EQ(refused.m_nStatus, CLI_EXIT_JOB_ERROR);
        EXPECT_NE(refused.m_strErr.find(c.m_strNamed), std::string::npos) << refused.m_strErr;
        EXPECT_FALSE(Exists(out));

        std::vector<std::string> verify = {"--verify"};
        verify.insert(verify.end(), c.m_inputs.begin(), c.m_inputs.end());
        verify.push_back("--json");
        const CliResult listed = RunCli(verify);
        EXPECT_EQ(listed.m_nStatus, CLI_EXIT_JOB_ERROR);
        EXPECT_NE(listed.m_strOut.find(std::string("\"rerun\":") + c.m_szRerun), std::string::npos)
            << listed.m_strOut;

        // Allowed, the same files merge, and the result says it is not complete.
        merge.push_back("--allow-incomplete");
        const CliResult allowed = RunCli(merge);
        EXPECT_EQ(allowed.m_nStatus, CLI_EXIT_OK) << allowed.m_strErr;
        EXPECT_NE(allowed.m_strOut.find("marked incomplete"), std::string::npos);
        EXPECT_EQ(SqlRows(out, "SELECT complete FROM vesk_shard"),
                  (std::vector<std::vector<std::string>>{{"0"}}));
    }
}

#ifdef VESK_CLI_BINARY
TEST_F(ShardCheckTest, AShardKilledOnTheWayIsIncompleteAndItsRerunCompletesIt) {
    RunAll();
    std::filesystem::remove(Part(2));
    // One request a second: the shard is killed with most of its tiles to come.
    std::vector<std::string> args = ShardArgs(2, 4, Part(2));
    args.insert(args.end(), {"--set", "Maxrate=2"});
    std::vector<char*> argv = {const_cast<char*>(VESK_CLI_BINARY)};
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, VESK_CLI_BINARY, nullptr, nullptr, argv.data(), environ), 0);
    const int before = m_server.Requests();
    ASSERT_TRUE(WaitFor([&] { return m_server.Requests() > before; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);

    const CliResult verify = RunCli({"--verify", Part(0), Part(1), Part(2), Part(3)});
    EXPECT_EQ(verify.m_nStatus, CLI_EXIT_JOB_ERROR);
    EXPECT_NE(verify.m_strOut.find(Part(2) + ": incomplete: shard 2/4 did not finish"),
              std::string::npos)
        << verify.m_strOut;
    EXPECT_NE(verify.m_strOut.find("Run again: shard 2\n"), std::string::npos) << verify.m_strOut;
    EXPECT_EQ(RunCli({"--merge", m_dir.File("all.mbtiles"), Part(0), Part(1), Part(2), Part(3)})
                  .m_nStatus,
              CLI_EXIT_JOB_ERROR);

    ASSERT_EQ(RunCli(ShardArgs(2, 4, Part(2))).m_nStatus, CLI_EXIT_OK);
    EXPECT_EQ(RunCli({"--verify", Part(0), Part(1), Part(2), Part(3), "--quiet"}).m_nStatus,
              CLI_EXIT_OK);
}
#endif

TEST_F(ShardCheckTest, AnEmptyShardSucceedsWithAValidEmptyFileAndItsRecord) {
    // Zoom 2 of the area: 2 tiles for 8 shards.
    std::vector<std::string> args = ShardArgs(0, 8, Part(0));
    args[5] = "2";
    const CliResult r = RunCli(args);
    ASSERT_EQ(r.m_nStatus, CLI_EXIT_OK) << r.m_strErr;
    EXPECT_EQ(m_server.Requests(), 0);
    EXPECT_EQ(SqlRows(Part(0), "SELECT count(*) FROM tiles"),
              (std::vector<std::vector<std::string>>{{"0"}}));
    EXPECT_EQ(SqlRows(Part(0),
                      "SELECT shard_index, shard_count, job_tiles, planned, complete "
                      "FROM vesk_shard"),
              (std::vector<std::vector<std::string>>{{"0", "8", "2", "0", "1"}}));
    EXPECT_EQ(SqlRows(Part(0), "PRAGMA integrity_check"),
              (std::vector<std::vector<std::string>>{{"ok"}}));
    EXPECT_EQ(RunCli({"--verify", Part(0), "--quiet"}).m_nStatus, CLI_EXIT_JOB_ERROR);
}

TEST_F(ShardCheckTest, ACompleteShardEndsAtOnceAndOneRunningElsewhereExits75) {
    RunAll();
    const int requests = m_server.Requests();
    const CliResult again = RunCli(ShardArgs(1, 4, Part(1)));
    EXPECT_EQ(again.m_nStatus, CLI_EXIT_OK) << again.m_strErr;
    EXPECT_EQ(m_server.Requests(), requests);
    // A refresh of old tiles has work to do in a complete file.
    std::vector<std::string> refresh = ShardArgs(1, 4, Part(1));
    refresh.insert(refresh.end(), {"--older-than", "0"});
    EXPECT_EQ(RunCli(refresh).m_nStatus, CLI_EXIT_OK);
    EXPECT_GT(m_server.Requests(), requests);
    const int refreshed = m_server.Requests();
    // Another job's settings in the same file: it runs (and fetches what the file lacks).
    std::vector<std::string> other = ShardArgs(1, 4, Part(1));
    other[3] = "-10,35,40,60";
    EXPECT_EQ(RunCli(other).m_nStatus, CLI_EXIT_OK);
    EXPECT_GT(m_server.Requests(), refreshed);

    // The file held by a job of this process, as by another run of the shard.
    JobSettings settings;
    settings.Scheme = SCHEME_XYZ;
    settings.Output = Part(2);
    CMbtilesStore running;
    ASSERT_EQ(running.Open(settings), "");
    std::vector<std::string> busy = ShardArgs(2, 4, Part(2));
    busy.back() = "--json";
    const CliResult refused = RunCli(busy);
    EXPECT_EQ(refused.m_nStatus, CLI_EXIT_BUSY);
    EXPECT_NE(refused.m_strOut.find("\"status\":\"busy\",\"exit\":75"), std::string::npos)
        << refused.m_strOut;
    EXPECT_NE(refused.m_strErr.find("shard 2/4 is running elsewhere"), std::string::npos);
    EXPECT_EQ(running.Close(), "");
}

}  // namespace
