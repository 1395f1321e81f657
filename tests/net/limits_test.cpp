// The limits that hold on any server: the size of a tile (decoded), the time of a tile, and
// statuses that mean "no tile here", against the loopback map server's hostile answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/NetOptions.h"
#include "engine/ProgressDisplay.h"
#include "engine/TileDispatcher.h"
#include "net/Download.h"
#include "net/Worker.h"
#include "output/FolderStore.h"
#include "tests/net/LoopbackFixture.h"
#include "tests/support/FolderDownload.h"
#include "tests/support/JobView.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

using vesktest::Exists;
using vesktest::ReadFile;

namespace {

// Runs downloads against the fixture's loopback map server and checks how each one ends when it
// meets a size limit, a time limit or a status that stands for a missing tile. The first tests
// drive a single download: options are set, the session is opened, then result, error text,
// request count and the files in the folder are compared. The last two send a whole job through
// the dispatcher and look at its plan, its view and the progress map. Several tests put an "old"
// tile in place beforehand, so that a failed or missing download can be seen to leave it
// untouched.
class CQuietOwner : public CDownloadOwner {
public:
    int OnProgress(std::int32_t, std::int32_t) override { return 1; }
};

// 1 << 20 is 1048576 bytes. The size tests rely on the exact value: a body of 1048576 passes this
// limit and one of 1048577 does not.
constexpr std::int64_t MIB = std::int64_t{1} << 20;

class LimitsTest : public CLoopbackFixture {
protected:
    // The count given as retries is the number of attempts in all: the drip tests open with 2 and
    // expect two requests. A failed ASSERT leaves only this helper, and the calling test goes on
    // to its own checks.
    void Open(CDownload& download, int retries = 1) {
        ASSERT_EQ(0, download.OpenSession("", retries, 2000, 5000, 5000));
    }

    // Downloads get a pointer to this owner. As a fixture member it outlives every download
    // declared inside a test body.
    CQuietOwner m_owner;
};

TEST_F(LimitsTest, TilePastTheSizeLimitFailsAndNothingOfItIsKept) {
    const struct {
        const char* m_szObject;
        // With true the limit is met by the page, so the expected message speaks of a page instead
        // of a tile.
        bool m_bLinkMode;
        const char* m_szWhy;
    } rows[] = {
        // 16 MiB of zeros in about 16 KiB of gzip.
        {"/image.cgi?fault=bomb&size=16777216", false, "Tile larger than the limit of 1 MiB"},
        {"/image.cgi?fault=endless", false, "Tile larger than the limit of 1 MiB"},
        {"/blob?size=3000000", false, "Tile larger than the limit of 1 MiB"},
        {"/directory/page.cgi?fault=endless", true, "Page larger than the limit of 1 MiB"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.m_szObject);
        vesktest::WriteFile(m_dir.File("tile.png"), "old");
        // The server lives across the rows and each row makes a second, good request at its end.
        // Without the reset the count of 1 below would hold for the first row only.
        m_server.ResetCounters();
        vesktest::CFolderDownload download(&m_owner);
        DownloadOptions options;
        // The limit applies to decoded bytes: the gzip row sends about 16 KiB, far below 1 MiB,
        // and fails only because it unpacks to 16 MiB.
        options.m_nMaxBodyBytes = MIB;
        download.SetOptions(options);
        // Three attempts are allowed, so a single request shows that an oversized body ends the
        // download at once.
        Open(download, 3);
        CRequestTemplate request = Request(row.m_szObject);
        request.m_bLinkMode = row.m_bLinkMode;
        EXPECT_EQ(DownloadResult::Failed, download.Download(request));
        EXPECT_EQ(std::string("Error downloading ") + row.m_szObject + "\n\n" + row.m_szWhy,
                  download.GetErrorText());
        EXPECT_EQ(1, m_server.Requests()) << "no retry";
        EXPECT_EQ("old", ReadFile(m_dir.File("tile.png")));
        EXPECT_FALSE(Exists(m_dir.File("$tile.png")));
        // The connection was given up; the next tile gets a new one.
        EXPECT_EQ(DownloadResult::Done, download.Download(Request("/image.cgi?x=1&y=2")));
        // The whole file is compared, so neither a byte of the oversized body nor the "old"
        // content can remain in it.
        EXPECT_EQ(CMapServer::TilePng(1, 2, 0), ReadFile(m_dir.File("tile.png")));
    }
}

// The limit is inclusive: 3000000 bytes pass a limit of 3000000 and fail one of 2999999. The
// message gives a limit of 1048576 as 1 MiB, but 2999999 in plain bytes.
TEST_F(LimitsTest, TileUpToTheSizeLimitIsStoredAndZeroIsNoLimit) {
    const struct {
        std::int64_t m_nLimit;
        const char* m_szObject;
        const char* m_szWhy;  // empty: stored
    } rows[] = {
        {3000000, "/blob?size=3000000", ""},
        {2999999, "/blob?size=3000000", "Tile larger than the limit of 2999999 bytes"},
        {0, "/blob?size=3000000", ""},
        {MIB, "/image.cgi?fault=bomb&size=1048576", ""},
        {MIB, "/image.cgi?fault=bomb&size=1048577", "Tile larger than the limit of 1 MiB"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.m_szObject) + " " + std::to_string(row.m_nLimit));
        const bool stored = row.m_szWhy[0] == '\0';
        vesktest::CFolderDownload download(&m_owner);
        DownloadOptions options;
        options.m_nMaxBodyBytes = row.m_nLimit;
        download.SetOptions(options);
        Open(download);
        EXPECT_EQ(stored ? DownloadResult::Done : DownloadResult::Failed,
                  download.Download(Request(row.m_szObject)));
        if (!stored) {
            EXPECT_EQ(std::string("Error downloading ") + row.m_szObject + "\n\n" + row.m_szWhy,
                      download.GetErrorText());
        }
        EXPECT_EQ(stored, Exists(m_dir.File("tile.png")));
        EXPECT_FALSE(Exists(m_dir.File("$tile.png")));
        // The next row must start without a tile. The file stored by the first row would otherwise
        // make the second row's check for a missing file fail.
        std::remove(m_dir.File("tile.png").c_str());
    }
}

// One byte in every 100 ms never trips a receive time-out of 5 s; the whole-tile limit ends
// each attempt, and the attempts are retried as a stall is.
TEST_F(LimitsTest, TileThatDripsPastTheTimeLimitFailsEveryAttempt) {
    vesktest::WriteFile(m_dir.File("tile.png"), "old");
    vesktest::CFolderDownload download(&m_owner);
    DownloadOptions options;
    options.m_nMaxSeconds = 1;
    download.SetOptions(options);
    Open(download, 2);
    // At one byte per 100 ms, 2000 bytes need about 200 s, so the limit of 1 s always strikes
    // first.
    const std::string object = "/image.cgi?size=2000&fault=slow&interval=100";
    EXPECT_EQ(DownloadResult::Failed, download.Download(Request(object)));
    EXPECT_EQ("Error downloading " + object +
                  "\n\nNot complete after 1 s, the limit of one tile: operation timed out",
              download.GetErrorText());
    EXPECT_EQ(2, m_server.Requests());
    EXPECT_EQ("old", ReadFile(m_dir.File("tile.png")));
    // Within the limit the tile is stored as ever.
    EXPECT_EQ(DownloadResult::Done, download.Download(Request("/image.cgi?x=1&y=2")));
    EXPECT_EQ(CMapServer::TilePng(1, 2, 0), ReadFile(m_dir.File("tile.png")));
}

// A server that drips 10 bytes a second: libcurl's speed bound ends each attempt, without
// any limit of the whole tile; the job's default sets it, and 0 turns it off.
TEST_F(LimitsTest, TileThatDripsBelowTheLowSpeedFailsEveryAttempt) {
    // Settings left at their defaults must yield 60 seconds, and an explicit 0 must arrive as 0
    // instead of being replaced by that default.
    EXPECT_EQ(60, NetOptionsOf(JobSettings{}, nullptr, {}).m_download.m_nLowSpeedSeconds);
    JobSettings off;
    off.Lowspeed = 0;
    EXPECT_EQ(0, NetOptionsOf(off, nullptr, {}).m_download.m_nLowSpeedSeconds);
    vesktest::WriteFile(m_dir.File("tile.png"), "old");
    vesktest::CFolderDownload download(&m_owner);
    DownloadOptions options;
    options.m_nLowSpeedSeconds = 1;
    download.SetOptions(options);
    Open(download, 2);
    const std::string object = "/image.cgi?size=2000&fault=slow&interval=100";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DownloadResult::Failed, download.Download(Request(object)));
    // Two attempts must fit in 10 s. Waiting for the full body would take about 200 s, so this
    // shows that the speed bound ended them.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(std::string::npos, download.GetErrorText().find("too slow"))
        << download.GetErrorText();
    EXPECT_EQ(2, m_server.Requests());
    EXPECT_EQ("old", ReadFile(m_dir.File("tile.png")));
    EXPECT_EQ(DownloadResult::Done, download.Download(Request("/image.cgi?x=1&y=2")));
    EXPECT_EQ(CMapServer::TilePng(1, 2, 0), ReadFile(m_dir.File("tile.png")));
}

TEST_F(LimitsTest, StatusesOfTheMissingListStoreNothingAndAreNoError) {
    vesktest::WriteFile(m_dir.File("tile.png"), "old");
    vesktest::CFolderDownload download(&m_owner);
    DownloadOptions options;
    // 410 and 500 are not listed and come back as Failed. They too are requested just once,
    // although three attempts are allowed.
    options.m_missing = {204, 404};
    download.SetOptions(options);
    Open(download, 3);
    const struct {
        const char* m_szObject;
        DownloadResult m_nResult;
    } rows[] = {
        {"/image.cgi?fault=status&code=404", DownloadResult::Missing},
        {"/image.cgi?fault=status&code=204", DownloadResult::Missing},
        {"/nothing.cgi", DownloadResult::Missing},
        {"/image.cgi?fault=status&code=410", DownloadResult::Failed},
        {"/image.cgi?fault=status&code=500", DownloadResult::Failed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.m_szObject);
        m_server.ResetCounters();
        EXPECT_EQ(row.m_nResult, download.Download(Request(row.m_szObject)));
        EXPECT_EQ(1, m_server.Requests()) << "no retry";
        EXPECT_EQ("old", ReadFile(m_dir.File("tile.png")));
        EXPECT_FALSE(Exists(m_dir.File("$tile.png")));
    }
    // The connection stays for the next tile.
    EXPECT_EQ(DownloadResult::Done, download.Download(Request("/image.cgi?x=1&y=2")));
    EXPECT_EQ(1, m_server.Connections());
}

class LimitsJobDispatchTest : public LimitsTest {
protected:
    LimitsJobDispatchTest() { m_dispatcher.SetStore(&m_store); }

    JobSettings Settings() const {
        JobSettings settings;
        // The fault plan below searches the request target for these x and y values, so their
        // order and the "&" between them matter.
        settings.Url = m_server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}";
        settings.Method = 0;
        settings.Path = m_dir.Path();
        settings.Filemask = "{x}_{y}.png";
        // The job covers columns 0 to 2 and rows 0 to 1, which makes 3 * 2 = 6 tiles.
        settings.X2 = 2;
        settings.Y2 = 1;
        settings.Maxsockets = 2;
        settings.Skipexist = 0;
        settings.Retries = 1;
        return settings;
    }

    vesktest::CJobView m_view;
    CNetWorkerFactory m_factory;
    CProgressDisplay m_display;
    CFolderStore m_store;
    // Declared last because it is built from the view, the factory and the display: members are
    // constructed in order of declaration and destroyed in reverse.
    CTileDispatcher m_dispatcher{m_view, m_factory, m_display};
};

TEST_F(LimitsJobDispatchTest, MissingTilesAreCountedColouredAndTheJobGoesOn) {
    // Column 1 is the sea (404), and tile (2,0) has no content.
    m_server.SetFaultPlan([](const MapRequest& request) {
        MapFault fault;
        // Matches (1,0) and (1,1). With the 204 for (2,0) that makes the three missing tiles
        // counted below. Other requests get the fault as it was constructed.
        if (request.m_strTarget.find("x=1&") != std::string::npos) {
            fault.m_nKind = FAULT_STATUS;
            fault.m_nCode = 404;
        } else if (request.m_strTarget.find("x=2&y=0") != std::string::npos) {
            fault.m_nKind = FAULT_STATUS;
            fault.m_nCode = 204;
        }
        return fault;
    });
    m_display.SetupMap(30, 20);
    JobSettings settings = Settings();
    // The blank after the comma is accepted as part of the list.
    settings.Missing = "204, 404";
    ASSERT_TRUE(m_dispatcher.Start(settings));
    ASSERT_TRUE(m_view.RunToEnd(m_dispatcher));

    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(m_view.m_workerErrors.empty()) << m_view.m_workerErrors.front();
    EXPECT_EQ(3, m_dispatcher.MissingCount());
    const CTilePlan& plan = m_dispatcher.Plan();
    // Missing tiles count as done too: three stored and three missing make 6. Otherwise the
    // overall progress could not reach 100.
    EXPECT_EQ(6, plan.m_nDone);
    for (int x = 0; x <= 2; ++x) {
        for (int y = 0; y <= 1; ++y) {
            const bool missing = x == 1 || (x == 2 && y == 0);
            const std::string name = std::to_string(x) + "_" + std::to_string(y) + ".png";
            EXPECT_EQ(missing ? TILE_MISSING : TILE_DONE, plan.CellState(x, y)) << name;
            EXPECT_EQ(!missing, Exists(m_dir.File(name))) << name;
        }
    }
    EXPECT_EQ(6, m_server.Requests());
    // The map shows missing tiles in a colour of their own; the bar reaches its end.
    CProgressDisplay::Snapshot snapshot;
    m_display.CopyTo(snapshot);
    EXPECT_EQ(100, snapshot.m_nOverall);
    const auto& pixels = snapshot.m_map.m_pixels;
    EXPECT_NE(std::find(pixels.begin(), pixels.end(), MAP_MISSING), pixels.end());
    // Finding the colour proves something only if no other cell state shares it.
    for (const std::uint32_t other : {MAP_FREE, MAP_BUSY, MAP_PAGE_DONE, MAP_DONE}) {
        EXPECT_NE(other, MAP_MISSING);
    }
}

TEST_F(LimitsJobDispatchTest, AMissingListThatIsNoListRefusesTheStart) {
    JobSettings settings = Settings();
    settings.Missing = "404 or 410";
    EXPECT_FALSE(m_dispatcher.Start(settings));
    // The whole list is compared, so the refusal must give exactly this one message, quoting the
    // setting as it was entered.
    EXPECT_EQ(std::vector<std::string>{"Missing: \"404 or 410\" is not a list of HTTP status "
                                       "codes such as 204,404"},
              m_view.m_startErrors);
    EXPECT_EQ(0, m_server.Requests());
}

}  // namespace
