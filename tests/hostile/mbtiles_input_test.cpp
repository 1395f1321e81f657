// MBTiles files that a user may be sent, crafted with SQLite: views that compute a huge blob or
// never end, generated columns, virtual tables, metadata with control characters, tiles that
// are no images. Each goes through --merge, the picture (vesk-mosaic --from) and a job that
// adds to the file; each must end soon with a clear message, in little memory, writing nothing.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "output/TileSources.h"
#include "tests/e2e/CliHarness.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

// The work of a child process: its exit status, peak memory and time. A child still running
// after 60 s is killed (status -1).
struct ChildRun {
    // A normal exit gives 0 to 255 and death by a signal gives 128 plus its number, so -1 can't be
    // mistaken for either.
    int m_nStatus = -1;
    // Taken from ru_maxrss, which Linux counts in KiB; the tests compare it with limits written as
    // MiB times 1024.
    long m_nPeakKiB = 0;
    // Runs from just before the fork until the parent notices the end. The parent looks every 100
    // ms, so the value can be too high by about that much.
    double m_dSeconds = 0;
    std::string m_strOutput;
};

// Runs work in a forked child, so that its memory limit and peak are its own and a crash can't
// take the test program down. The child works on a copy of the parent's memory: what work changes
// there is lost, and only its return value (as exit status) and its output (through the pipe) come
// back. A check that fails inside work would not reach the parent's test result either, so callers
// check the returned ChildRun.
template <typename Work>
ChildRun RunChild(Work work) {
    int pipes[2];
    EXPECT_EQ(0, ::pipe(pipes));
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    // The child's branch ends in _exit, so it never returns into the test loop and runs no
    // destructors: the TempDir it shares with the parent stays in place.
    if (pid == 0) {
        // Room for the work, but not for a blob of 900 MB copied a few times over. A sanitizer
        // reserves terabytes of address space for its shadow, so there the peak alone tells.
        if (!SANITIZED) {
            // 2 << 30 is 2147483648 bytes, 2 GiB, as both the soft and the hard limit. It survives
            // an exec, so it also binds a program that work starts in place of the child.
            const rlimit space{std::size_t{2} << 30, std::size_t{2} << 30};
            ::setrlimit(RLIMIT_AS, &space);
        }
        ::close(pipes[0]);
        ::dup2(pipes[1], STDOUT_FILENO);
        ::dup2(pipes[1], STDERR_FILENO);
        ::_exit(work());
    }
    ::close(pipes[1]);
    // The parent has just closed its own copy of the write end. Without that the read loop below
    // would never see end of file and would block.
    ChildRun run;
    int status = 0;
    rusage usage{};
    // 600 rounds of 100 ms make up the 60 s a child may take.
    for (int i = 0; i < 600; ++i) {
        // With WNOHANG the call returns 0 while the child still runs, and its pid once it has
        // ended; usage is filled in at that point.
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
            // For example, exit(3) gives 3, and a child ended by SIGKILL (9) gives 137.
            run.m_nStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // Last round: the child is killed, and the blocking wait reaps it and still gets its peak
        // memory. The status is not copied, so m_nStatus stays -1.
        if (i == 599) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    run.m_dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.m_nPeakKiB = usage.ru_maxrss;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(pipes[0], buffer, sizeof(buffer))) > 0) {
        run.m_strOutput.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipes[0]);
    return run;
}

// Runs all statements in sql, separated by semicolons, and stops at the first that fails.
// ASSERT_EQ leaves only this function, which must be void for it: the failure is recorded, but the
// caller goes on.
void Exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message))
        << (message ? message : "") << "\n"
        << sql;
}

// sqlite3_open creates the file if it is missing. The connection is closed before the function
// returns, so a test may read, cut or hand on the finished file.
void MakeFile(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    Exec(db, sql);
    sqlite3_close(db);
}

// A real tile, as SQL: the loopback map server's PNG.
std::string PngLiteral() {
    const std::string png = CMapServer::TilePng(0, 0, 0);
    static const char hex[] = "0123456789abcdef";
    std::string text = "x'";
    // The unsigned type matters: a byte of 0x80 or more in a signed char would shift to a negative
    // index. As it is, 0x89 gives hex[8] and hex[9], the text "89".
    for (const unsigned char c : png) {
        text += hex[c >> 4];
        text += hex[c & 15];
    }
    return text + "'";
}

// Has no rows, so a case that starts with it can only be refused for its tiles, or for the
// metadata row it adds itself.
const char* const METADATA = "CREATE TABLE metadata (name TEXT, value TEXT);";
// Counts 0, 1, 2 and so on with no stop condition, so a reader that steps through c to its end
// never gets there. The trailing space lets a SELECT follow directly.
const char* const RECURSIVE = "WITH RECURSIVE c(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM c) ";

struct HostileCase {
    const char* m_szName;
    std::string m_strSql;
    const char* m_szText;  // in the message of every refusal
};

// The files stay tiny although they promise 900 MB: a view stores only its text, and a generated
// column is virtual by default, so zeroblob runs only when a row is read. 900000000 stays below
// SQLite's default limit of 1000000000 bytes per value, so SQLite itself would not refuse it,
// while it is far over the 67108864 bytes (64 MiB) named in the expected message.
std::vector<HostileCase> HostileCases() {
    // In the recursive view of tiles, n starts at 0 and grows, so "n < 0" never holds: a reader
    // gets neither a first row nor an end. The generated blobs depend on a column (seed, or the
    // length of tile_id), and 'a' gives 900000001 bytes. The format case holds a real PNG, which
    // leaves the CR and LF in the metadata as the only thing to refuse.
    return {
        {"a view of one 900 MB blob",
         std::string(METADATA) +
             "CREATE VIEW tiles AS SELECT 0 AS zoom_level, 0 AS tile_column, 0 AS tile_row,"
             " zeroblob(900000000) AS tile_data;",
         "its tiles are a view of tables other than map and images"},
        {"a recursive view",
         std::string(METADATA) + "CREATE VIEW tiles AS " + RECURSIVE +
             "SELECT 0 AS zoom_level, 0 AS tile_column, 0 AS tile_row, x'00' AS tile_data"
             " FROM c WHERE n < 0;",
         "its tiles are a view of tables other than map and images"},
        {"a table whose tile is a generated 900 MB blob",
         std::string(METADATA) +
             "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER,"
             " seed INTEGER, tile_data BLOB GENERATED ALWAYS AS (zeroblob(900000000 + seed)));"
             "INSERT INTO tiles (zoom_level, tile_column, tile_row, seed) VALUES (0, 0, 0, 0);",
         "larger than 67108864 bytes"},
        {"map and images behind a recursive view, the image a generated 900 MB blob",
         std::string(METADATA) +
             "CREATE TABLE map (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER,"
             " tile_id TEXT);"
             "CREATE TABLE images (tile_id TEXT,"
             " tile_data BLOB GENERATED ALWAYS AS (zeroblob(900000000 + length(tile_id))));"
             "INSERT INTO map VALUES (0, 0, 0, 'a'); INSERT INTO images (tile_id) VALUES ('a');"
             "CREATE VIEW tiles AS " +
             RECURSIVE +
             "SELECT 0 AS zoom_level, n AS tile_column, 0 AS tile_row, x'00' AS tile_data"
             " FROM c;",
         "larger than 67108864 bytes"},
        {"a recursive metadata view",
         "CREATE VIEW metadata AS " + std::string(RECURSIVE) +
             "SELECT 'name' AS name, n AS value FROM c;"
             "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER,"
             " tile_data BLOB);",
         "its metadata is a view"},
        {"a virtual table of tiles",
         std::string(METADATA) +
             "CREATE VIRTUAL TABLE tiles USING fts4(zoom_level, tile_column, tile_row,"
             " tile_data);",
         "virtual table"},
        {"a format with a header in it",
         std::string(METADATA) +
             "INSERT INTO metadata VALUES ('format', 'png' || char(13, 10) || 'X: y');"
             "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER,"
             " tile_data BLOB);"
             "INSERT INTO tiles VALUES (0, 0, 0, " +
             PngLiteral() + ");",
         "its metadata \"format\" holds a control character"},
    };
}

// Only prints the figures for the test log and checks nothing. The peak is divided as whole
// numbers, so 1535 KiB shows as 1 MiB.
void Report(const char* what, const HostileCase& c, const ChildRun& run) {
    std::cout << what << " of " << c.m_szName << ": " << run.m_nPeakKiB / 1024 << " MiB peak, "
              << run.m_dSeconds << " s\n";
}

// Each case gets its own directory and its own child, so the peak and time of one case don't count
// towards the next.
TEST(HostileMbtiles, MergeRefusesEachQuicklyInLittleMemory) {
    for (const HostileCase& c : HostileCases()) {
        SCOPED_TRACE(c.m_szName);
        TempDir dir;
        MakeFile(dir.File("in.mbtiles"), c.m_strSql);
        const ChildRun run = RunChild([&] {
            // Past the shard check, so that the reading itself is tried.
            const CliResult result = RunCli(
                {"--merge", dir.File("out.mbtiles"), dir.File("in.mbtiles"), "--allow-incomplete"});
            // The flush is needed because the child leaves through _exit, which doesn't write out
            // buffered streams; without it the parent would find no message to check.
            std::cout << result.m_strOut << result.m_strErr << std::flush;
            return result.m_nStatus;
        });
        Report("--merge", c, run);
        EXPECT_EQ(CLI_EXIT_JOB_ERROR, run.m_nStatus) << run.m_strOutput;
        EXPECT_NE(std::string::npos, run.m_strOutput.find(c.m_szText)) << run.m_strOutput;
        // The message may name the file and the failure once. This catches a message wrapped a
        // second time in the same "Cannot read" prefix.
        EXPECT_EQ(std::string::npos,
                  run.m_strOutput.find("Cannot read " + dir.File("in.mbtiles") + ": Cannot read"))
            << run.m_strOutput;
        // 100 MiB is about a ninth of the 900 MB blob, so the blob can't have been built even
        // once.
        EXPECT_LT(run.m_nPeakKiB, 100 * 1024);
        // Well under the 60 s after which RunChild kills, so an endless view that is really
        // followed fails here as well as on the status.
        EXPECT_LT(run.m_dSeconds, 20);
        EXPECT_FALSE(Exists(dir.File("out.mbtiles")));
    }
}

TEST(HostileMbtiles, PictureRefusesEachQuicklyInLittleMemory) {
    for (const HostileCase& c : HostileCases()) {
        SCOPED_TRACE(c.m_szName);
        TempDir dir;
        MakeFile(dir.File("in.mbtiles"), c.m_strSql);
        const std::string in = dir.File("in.mbtiles");
        const std::string out = dir.File("out.tif");
        // Here the child becomes the vesk-mosaic program itself, so the peak and the exit status
        // are those of the program. The paths are built before the fork, and the typed null
        // pointer ends the variable argument list.
        const ChildRun run = RunChild([&] {
            ::execl(VESK_MOSAIC_PROGRAM, VESK_MOSAIC_PROGRAM, "--from", in.c_str(), "--zoom", "0",
                    "--area", "-10,-10,10,10", out.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails. 127 would pass the check for a nonzero status, but the
            // search for the expected text then fails and shows the program did not start.
            return 127;
        });
        Report("the picture", c, run);
        EXPECT_NE(0, run.m_nStatus) << run.m_strOutput;
        EXPECT_NE(std::string::npos, run.m_strOutput.find(c.m_szText)) << run.m_strOutput;
        EXPECT_LT(run.m_nPeakKiB, 200 * 1024);
        EXPECT_LT(run.m_dSeconds, 20);
        EXPECT_FALSE(Exists(out));
    }
}

// Skip-existing into a file a user was sent: refused at the start, nothing fetched.
TEST(HostileMbtiles, JobIntoSuchAFileIsRefusedAtTheStart) {
    // One server is shared by all cases, and its request count is checked once after the loop: a
    // single fetch in any case fails the test.
    CMapServer server;
    ASSERT_TRUE(server.Start());
    for (const HostileCase& c : HostileCases()) {
        SCOPED_TRACE(c.m_szName);
        TempDir dir;
        MakeFile(dir.File("in.mbtiles"), c.m_strSql);
        // Skips the two cases with a generated 900 MB blob; the other five remain.
        if (std::string(c.m_szText).find("larger") != std::string::npos) {
            continue;  // a job adds tiles and never reads one back
        }
        const ChildRun run = RunChild([&] {
            // The crafted file is the output itself, so unlike the two tests above there is no
            // check that the output is absent.
            const CliResult result =
                RunCli({"--scheme", "xyz", "--zoom", "0", "--area", "-10,-10,10,10", "--set",
                        "Url=" + server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}", "--set",
                        "Method=0", "--set", "Skipexist=1", "--output", dir.File("in.mbtiles")});
            std::cout << result.m_strOut << result.m_strErr << std::flush;
            return result.m_nStatus;
        });
        EXPECT_NE(0, run.m_nStatus) << run.m_strOutput;
        EXPECT_NE(std::string::npos, run.m_strOutput.find(c.m_szText)) << run.m_strOutput;
        EXPECT_LT(run.m_dSeconds, 20);
    }
    EXPECT_EQ(0, server.Requests());
}

// NULL, empty, text and a JPEG among PNG tiles: only the PNG goes in, the rest is counted.
TEST(HostileMbtiles, MergeCountsTilesThatAreNoImagesAndLeavesThemOut) {
    // Five rows: four that must be left out and one real PNG at 0/0/0. The JPEG start is rejected
    // only because the metadata sets the format to png. SQLite keeps 'hello' as text even in a
    // BLOB column, so the merge also meets a value of another type.
    TempDir dir;
    MakeFile(dir.File("in.mbtiles"),
             std::string(METADATA) +
                 "INSERT INTO metadata VALUES ('format', 'png');"
                 "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER,"
                 " tile_row INTEGER, tile_data BLOB);"
                 "INSERT INTO tiles VALUES (1, 0, 0, NULL), (1, 1, 0, x''),"
                 " (1, 0, 1, 'hello'), (1, 1, 1, x'ffd8ffe000104a464946'), (0, 0, 0, " +
                 PngLiteral() + ");");
    // The file has no shard record, so --allow-incomplete is what lets the merge go on; the
    // expected text then lists the file as foreign.
    const CliResult result =
        RunCli({"--merge", dir.File("out.mbtiles"), dir.File("in.mbtiles"), "--allow-incomplete"});
    ASSERT_EQ(CLI_EXIT_OK, result.m_nStatus) << result.m_strErr;
    EXPECT_EQ("Merged 1 tile of 1 files into " + dir.File("out.mbtiles") +
                  " (4 tiles that are no image of the set's format left out); marked "
                  "incomplete:\n" +
                  dir.File("in.mbtiles") +
                  ": foreign: no shard record (not written by a job of this program)\n",
              result.m_strOut);
    // Counts the rows in the merged file itself, so the test doesn't rest on the printed summary
    // alone.
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(dir.File("out.mbtiles").c_str(), &db));
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(SQLITE_OK,
              sqlite3_prepare_v2(db, "SELECT count(*) FROM tiles", -1, &statement, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(statement));
    EXPECT_EQ(1, sqlite3_column_int(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

// A PNG whose header says 4096 x 4096 pixels is no map tile: left out and counted.
TEST(HostileMbtiles, MergeLeavesOutTilesOverThePixelBound) {
    TempDir dir;
    // The signature and an IHDR of 4096 x 4096 16-bit RGBA pixels: all that the merge reads.
    const std::string header = "x'89504e470d0a1a0a0000000d49484452000010000000100010060000'";
    // The metadata has no format row here, so the oversized tile can't be dropped for a wrong
    // format. The real PNG beside it must still go in.
    MakeFile(dir.File("in.mbtiles"), std::string(METADATA) +
                                         "CREATE TABLE tiles (zoom_level INTEGER,"
                                         " tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
                                         "INSERT INTO tiles VALUES (1, 0, 0, " +
                                         header + "), (0, 0, 0, " + PngLiteral() + ");");
    const CliResult result =
        RunCli({"--merge", dir.File("out.mbtiles"), dir.File("in.mbtiles"), "--allow-incomplete"});
    ASSERT_EQ(CLI_EXIT_OK, result.m_nStatus) << result.m_strErr;
    // Tiles over the bound have a count and wording of their own, apart from the tiles that are no
    // image. 4096 is over the 1024 named here.
    EXPECT_EQ("Merged 1 tile of 1 files into " + dir.File("out.mbtiles") +
                  " (1 tile wider or higher than 1024 pixels left out); marked incomplete:\n" +
                  dir.File("in.mbtiles") +
                  ": foreign: no shard record (not written by a job of this program)\n",
              result.m_strOut);
}

// A job's bound of a tile holds for what it reads back; a tile within it is read whole.
TEST(HostileMbtiles, SourceOfAJobReadsTilesWithinItsBound) {
    TempDir dir;
    MakeFile(
        dir.File("in.mbtiles"),
        std::string(METADATA) +
            "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER,"
            " tile_row INTEGER, tile_data BLOB);"
            "INSERT INTO tiles VALUES (1, 0, 0, zeroblob(2097152)), (1, 1, 0, zeroblob(1000));");
    std::string error;
    // The last argument is the bound in bytes: 1 << 20 is 1048576. The first tile, 2097152 bytes,
    // is twice that; the second, 1000 bytes, is well within it.
    auto source = OpenMbtilesSource(dir.File("in.mbtiles"), error, std::size_t{1} << 20);
    ASSERT_NE(nullptr, source) << error;
    std::string bytes;
    // At zoom 1 the row flips as 2 - 1 - y, so y = 1 reads stored row 0. The tile is all zero
    // bytes and is still returned: Read judges its size here, not whether it is an image.
    EXPECT_EQ(1, source->Read(1, 1, 1, bytes, error)) << error;  // XYZ row 1 is TMS row 0
    EXPECT_EQ(1000u, bytes.size());
    // A tile over the bound is an error (-1) with a text, which the caller can tell from a tile
    // that was read (1).
    EXPECT_EQ(-1, source->Read(1, 0, 1, bytes, error));
    EXPECT_NE(std::string::npos, error.find("larger than 1048576 bytes")) << error;
}

// A shard cut short: named as damaged, once.
TEST(HostileMbtiles, TruncatedShardIsNamedAsDamagedOnce) {
    TempDir dir;
    std::string sql = std::string(METADATA) +
                      "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER,"
                      " tile_row INTEGER, tile_data BLOB);";
    // 200 rows of more than 3000 bytes each spread the file over many pages, so half of it still
    // starts with a valid header but lacks pages the header counts. Columns 0 to 199 fit zoom 8,
    // which has 256.
    for (int i = 0; i < 200; ++i) {
        sql += "INSERT INTO tiles VALUES (8, " + std::to_string(i) + ", 0, zeroblob(3000) || " +
               PngLiteral() + ");";
    }
    MakeFile(dir.File("in.mbtiles"), sql);
    const std::string whole = ReadFile(dir.File("in.mbtiles"));
    WriteFile(dir.File("in.mbtiles"), whole.substr(0, whole.size() / 2));
    // Without --allow-incomplete, unlike the merges above. The file has no shard record either,
    // yet the damage is what must be reported.
    const CliResult result = RunCli({"--merge", dir.File("out.mbtiles"), dir.File("in.mbtiles")});
    EXPECT_EQ(CLI_EXIT_JOB_ERROR, result.m_nStatus);
    EXPECT_NE(std::string::npos, result.m_strErr.find("damaged")) << result.m_strErr;
    // The first and the last place of the path are the same only if it isn't named a second time.
    EXPECT_EQ(result.m_strErr.find(dir.File("in.mbtiles")),
              result.m_strErr.rfind(dir.File("in.mbtiles")))
        << result.m_strErr;
    EXPECT_FALSE(Exists(dir.File("out.mbtiles")));
}

}  // namespace
