// Whole jobs with the download options through vesk-cli against the loopback map server: going
// on after failed tiles and finishing with a second run, waiting when the server asks, checked
// tiles in link mode, and the options in job files. The job-wide rate is tested on a clock of
// the test's own (polite_download_test).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/JobFile.h"
#include "tests/e2e/CliHarness.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

// Runs whole download jobs against a map server of the test's own and compares three views of the
// outcome: the exit status and printed text, the files in a temporary folder, and the number of
// requests the server counted. Faults come either from a plan given to the server, which picks an
// answer per request, or from parameters in the tile address. Where a test runs the command twice,
// it resets the server's counters in between, so that the second count stands alone. Exit status 1
// marks a job with failed tiles, and 2 a refused option.
class PoliteJobTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no job is sent to a server that
    // did not start.
    void SetUp() override { ASSERT_TRUE(m_server.Start()); }

    // The braces stay in the text and are filled in per tile, so tile 1,0 is asked for as
    // "?x=1&y=0", the form that the fault plan below searches for.
    std::string TileUrl() const {
        return m_server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}";
    }
    std::string Tile(int x, int y) const {
        return m_dir.File(std::to_string(x) + "_" + std::to_string(y) + ".png");
    }
    // Files under final names; a dropped body leaves its "$" file behind, as without the options.
    int FilesIn() const {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path())) {
            // Adds 1 for a name that does not start with "$" and 0 for one that does.
            count += entry.path().filename().string()[0] != '$';
        }
        return count;
    }

    CMapServer m_server;
    TempDir m_dir;
};

TEST_F(PoliteJobTest, KeepGoingFinishesTheBlockAndASecondRunFetchesOnlyTheFailedTiles) {
    // Five tiles of a hundred fail, each in its own way.
    const std::vector<std::pair<std::string, MapFault>> failing = [] {
        std::vector<std::pair<std::string, MapFault>> rows;
        const int kinds[] = {FAULT_STATUS, FAULT_DROP, FAULT_STATUS, FAULT_HTML, FAULT_STATUS};
        for (int i = 0; i < 5; ++i) {
            MapFault fault;
            fault.m_nKind = kinds[i];
            // Gives the three status faults different codes: 404 for i = 0, 406 for i = 2 and 408
            // for i = 4.
            fault.m_nCode = 404 + i;
            fault.m_nAfter = 10;
            // Yields the tiles 1,0 then 3,2 then 5,4 then 7,6 and 9,8, all inside the block of
            // columns and rows 0 to 9.
            rows.emplace_back("x=" + std::to_string(i * 2 + 1) + "&y=" + std::to_string(i * 2),
                              fault);
        }
        return rows;
    }();
    // The plan captures its own copy of the table, so it does not depend on the local one.
    m_server.SetFaultPlan([failing](const MapRequest& request) {
        for (const auto& [query, fault] : failing) {
            // This is a plain text search. It is exact here because coordinates have one digit; in
            // a larger block "y=1" would also match "y=10".
            if (request.m_strTarget.find("?" + query) != std::string::npos) {
                return fault;
            }
        }
        // A default fault means an ordinary answer, which the other 95 tiles get.
        return MapFault{};
    });
    // Both runs share these options. Skipexist lets the second run pass over stored tiles, and
    // Checktiles turns the HTML answer into a failure instead of a stored file.
    const std::vector<std::string> args =
        JobArgs(TileUrl(), m_dir.Path(), 9, 9, 8) +
        std::vector<std::string>{"--set",       "Keepgoing=1", "--set",
                                 "Skipexist=1", "--set",       "Checktiles=1"};
    const CliResult first = RunCli(args + std::vector<std::string>{"--json"});
    // The block was finished, yet the status is 1 because tiles are missing.
    EXPECT_EQ(1, first.m_nStatus);
    EXPECT_NE(std::string::npos, first.m_strOut.find("\"status\":\"failed\"")) << first.m_strOut;
    // Done is the sum of fetched and skipped: 95 + 0 here, 5 + 95 in the second run.
    EXPECT_NE(std::string::npos, first.m_strOut.find("\"done\":95,\"fetched\":95,\"skipped\":0"))
        << first.m_strOut;
    EXPECT_NE(std::string::npos, first.m_strOut.find("\"failed\":5,")) << first.m_strOut;
    EXPECT_NE(std::string::npos, first.m_strErr.find("vesk-cli: 5 tiles failed.\n"))
        << first.m_strErr;
    EXPECT_EQ(5, CountOf(first.m_strErr, "Error downloading /directory/mapscript.cgi?x="));
    EXPECT_NE(std::string::npos, first.m_strErr.find("HTTP status code : 404 (Object not found)"));
    EXPECT_NE(std::string::npos, first.m_strErr.find("an HTML page instead of a tile"));
    // That wording belongs to a job that stops at its first failure, as the test without Keepgoing
    // shows.
    EXPECT_EQ(0, CountOf(first.m_strErr, "Error in socket"));
    EXPECT_EQ(95, FilesIn());
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(Exists(Tile(i * 2 + 1, i * 2))) << i;
    }
    EXPECT_EQ(100, m_server.Requests());  // one attempt each
    EXPECT_FALSE(Exists(Tile(1, 0)));
    EXPECT_TRUE(Exists(Tile(0, 0)));

    // Taking the plan away lets the five tiles succeed. The counters are reset too, or the first
    // run's 100 requests would be added to the five expected below.
    m_server.SetFaultPlan(nullptr);
    m_server.ResetCounters();
    const CliResult second = RunCli(args + std::vector<std::string>{"--json"});
    ASSERT_EQ(0, second.m_nStatus) << second.m_strErr;
    EXPECT_NE(std::string::npos, second.m_strOut.find("\"done\":100,\"fetched\":5,\"skipped\":95"))
        << second.m_strOut;
    // A skipped tile costs no request at all.
    EXPECT_EQ(5, m_server.Requests());
    EXPECT_EQ(100, FilesIn());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(CMapServer::TilePng(i * 2 + 1, i * 2, 0), ReadFile(Tile(i * 2 + 1, i * 2)));
    }
}

TEST_F(PoliteJobTest, KeepGoingInLinkModeCountsPagesWithoutALinkAndGoesOn) {
    // Only the pages of column 1 hold a link that contains the filter text.
    const CliResult result = RunCli(
        JobArgs(m_server.BaseUrl() + "/directory/page.cgi?x={x}&y={y}", m_dir.Path(), 2, 1, 2) +
        std::vector<std::string>{"--set", "Alternative=1", "--set", "Url2=x=1&", "--set",
                                 "Keepgoing=1", "--json"});
    // Columns 0 to 2 and rows 0 to 1 make six pages. The two of column 1 lead to a tile; the other
    // four count as failed.
    EXPECT_EQ(1, result.m_nStatus);
    EXPECT_NE(std::string::npos, result.m_strOut.find("\"done\":2,")) << result.m_strOut;
    EXPECT_NE(std::string::npos, result.m_strOut.find("\"failed\":4,")) << result.m_strOut;
    EXPECT_EQ(4, CountOf(result.m_strErr, "Can't find suitable link in a page"));
    EXPECT_EQ(CMapServer::TilePng(1, 0, 0), ReadFile(Tile(1, 0)));
    EXPECT_EQ(CMapServer::TilePng(1, 1, 0), ReadFile(Tile(1, 1)));
    EXPECT_EQ(8, m_server.Requests());  // six pages, two links
}

// With a single socket no second request can be under way when the first one fails, so exactly one
// of the 100 tiles is asked for.
TEST_F(PoliteJobTest, WithoutKeepGoingTheFirstFailedTileEndsTheJob) {
    const CliResult result = RunCli(
        JobArgs(m_server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&fault=status&code=404",
                m_dir.Path(), 9, 9, 1));
    EXPECT_EQ(1, result.m_nStatus);
    EXPECT_EQ(1, CountOf(result.m_strErr, "Error in socket 1"));
    EXPECT_EQ(1, m_server.Requests());
}

TEST_F(PoliteJobTest, BusyServerIsWaitedForOnlyWithTheOption) {
    // The count is shared between the test and the plan held by the server, so that storing 0
    // later makes the same plan refuse once more.
    auto busy = std::make_shared<std::atomic<int>>(0);
    auto plan = [busy](const MapRequest&) {
        MapFault fault;
        // fetch_add returns the value before adding, so the first request alone sees 0 and gets
        // the 503.
        if (busy->fetch_add(1) == 0) {
            fault.m_nKind = FAULT_STATUS;
            fault.m_nCode = 503;
            // A Retry-After of 1 asks the client to come back after one second.
            fault.m_strRetryAfter = "1";
        }
        return fault;
    };
    std::vector<std::string> args = JobArgs(TileUrl(), m_dir.Path(), 1, 1, 1);
    args = args + std::vector<std::string>{"--set", "Retries=2", "--quiet"};

    m_server.SetFaultPlan(plan);
    const CliResult plain = RunCli(args);
    EXPECT_EQ(1, plain.m_nStatus);
    EXPECT_NE(std::string::npos, plain.m_strErr.find("HTTP status code : 503")) << plain.m_strErr;
    // Retries=2 alone does not repeat a refused request: the 503 ends the job at once.
    EXPECT_EQ(1, m_server.Requests());

    // Without this the count would already be past 0, and the second run would meet no busy answer
    // to wait for.
    busy->store(0);
    m_server.ResetCounters();
    const CliResult waiting = RunCli(args + std::vector<std::string>{"--set", "Waitretry=1"});
    ASSERT_EQ(0, waiting.m_nStatus) << waiting.m_strErr;
    // Four tiles and one repeat of the refused request.
    EXPECT_EQ(5, m_server.Requests());
    EXPECT_EQ(4, FilesIn());
}

// The linking pages are HTML themselves, so the check must apply to the tile behind the link and
// not to the page that leads to it.
TEST_F(PoliteJobTest, CheckedTilesAcceptLinkPagesAndRefuseHtmlTiles) {
    const std::vector<std::string> link = {"--set", "Alternative=1", "--set",  "Url2=image.cgi",
                                           "--set", "Checktiles=1",  "--quiet"};
    const CliResult pages = RunCli(
        JobArgs(m_server.BaseUrl() + "/directory/page.cgi?x={x}&y={y}", m_dir.Path(), 1, 1, 2) +
        link);
    ASSERT_EQ(0, pages.m_nStatus) << pages.m_strErr;
    EXPECT_EQ(CMapServer::TilePng(1, 1, 0), ReadFile(Tile(1, 1)));

    // A folder of its own, because m_dir already holds the four tiles of the first job and the
    // test ends by asking for an empty one.
    TempDir other;
    const CliResult html = RunCli(
        JobArgs(m_server.BaseUrl() + "/image.cgi?x={x}&y={y}&fault=html", other.Path(), 1, 1, 2) +
        std::vector<std::string>{"--set", "Checktiles=1", "--quiet"});
    EXPECT_EQ(1, html.m_nStatus);
    EXPECT_NE(std::string::npos,
              html.m_strErr.find("The server sent an HTML page instead of a tile"))
        << html.m_strErr;
    EXPECT_TRUE(std::filesystem::is_empty(other.Path()));
}

TEST_F(PoliteJobTest, OptionsAreSetOnTheCommandLineAndKeptInJobFiles) {
    const std::string plain = m_dir.File("plain.vsk");
    const std::string polite = m_dir.File("polite.vsk");
    ASSERT_EQ(0, RunCli({"--save", plain, "--quiet"}).m_nStatus);
    ASSERT_EQ(0, RunCli({"--set", "Maxrate=7", "--set", "Waitretry=1", "--set", "Keepgoing=1",
                         "--set", "Checktiles=1", "--save", polite, "--quiet"})
                     .m_nStatus);
    // A job saved without options is byte for byte the encoding of default settings.
    EXPECT_EQ(ReadFile(plain), EncodeJobFile(JobSettings{}));
    JobSettings loaded;
    std::string error;
    ASSERT_TRUE(ReadJobFile(polite, loaded, error)) << error;
    EXPECT_EQ(7, loaded.Maxrate);
    EXPECT_EQ(1, loaded.Waitretry);
    EXPECT_EQ(1, loaded.Keepgoing);
    EXPECT_EQ(1, loaded.Checktiles);
    // The file with the options begins with the whole plain file, so they are written after the
    // older content and leave it unchanged.
    EXPECT_EQ(ReadFile(polite).substr(0, ReadFile(plain).size()), ReadFile(plain));
    // A job file's options reach the job and can be overridden.
    const CliResult back =
        RunCli({"--job", polite, "--set", "Maxrate=0", "--save", plain, "--quiet"});
    ASSERT_EQ(0, back.m_nStatus) << back.m_strErr;
    ASSERT_TRUE(ReadJobFile(plain, loaded, error)) << error;
    EXPECT_EQ(0, loaded.Maxrate);
    EXPECT_EQ(1, loaded.Keepgoing);
    // A value that is no number is refused with status 2, apart from the 1 of a failed job.
    EXPECT_EQ(2, RunCli({"--set", "Maxrate=fast", "--dry-run"}).m_nStatus);
}

}  // namespace
