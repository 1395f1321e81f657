// The download options against the loopback map server: Retry-After on 429 and 503 answers,
// checked tiles, and the worker's side of waiting and of going on after a failed tile.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/JobSettings.h"
#include "engine/ProgressDisplay.h"
#include "engine/TileDispatcher.h"
#include "engine/TileJob.h"
#include "engine/WorkerHost.h"
#include "net/Download.h"
#include "net/Worker.h"
#include "output/FolderStore.h"
#include "tests/net/LoopbackFixture.h"
#include "tests/support/FolderDownload.h"
#include "tests/support/JobView.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

using vesktest::Exists;
using vesktest::ReadFile;
using vesktest::TempDir;
using vesktest::WaitFor;
using Clock = std::chrono::steady_clock;

namespace {

// Formats a Unix time in the fixed form HTTP headers use, so 1700000000 becomes "Tue, 14 Nov 2023
// 22:13:20 GMT". The "GMT" is literal text, which holds because the parts are split in UTC. Day
// and month names follow the process's locale, so they are English only while it is the C locale.
std::string HttpDate(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// Runs RetryAfterSeconds over a table with a fixed `now`, so that the rows built from dates give
// exact differences. Two results look alike but differ: 0 means the wait is already over, while -1
// means the value names no wait at all.
TEST(RetryAfterTest, SecondsOrDateCappedAndNothingElse) {
    const std::time_t now = 1700000000;
    // Each row holds the header's value, the cap and the seconds expected. The long row of nines
    // is larger than a 64-bit integer can hold and must still come out as the cap. The date of
    // 2015 lies before `now`, so it gives 0, not a negative number.
    const struct {
        std::string m_strValue;
        int m_nCap;
        int m_nSeconds;
    } rows[] = {
        {"30", 600, 30},
        {" 7\t", 600, 7},
        {"0", 600, 0},
        {"600", 600, 600},
        {"601", 600, 600},
        {"99999999999999999999", 600, 600},
        {"5", 2, 2},
        {HttpDate(now + 90), 600, 90},
        {HttpDate(now + 86400), 600, 600},
        {HttpDate(now - 3600), 600, 0},  // already past: at once
        {"Wed, 21 Oct 2015 07:28:00 GMT", 600, 0},
        {"", 600, -1},
        {"   ", 600, -1},
        {"soon", 600, -1},
        {"-5", 600, -1},
        {"1.5", 600, -1},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.m_nSeconds, RetryAfterSeconds(row.m_strValue.c_str(), now, row.m_nCap))
            << "\"" << row.m_strValue << "\"";
    }
    // A null pointer stands for an answer without the header and gives the same -1 as an unusable
    // value.
    EXPECT_EQ(-1, RetryAfterSeconds(nullptr, now));
    // The rows write the cap as a plain 600. This ties that number to the constant which the
    // download tests below rely on.
    EXPECT_EQ(600, MAX_RETRY_WAIT);
}

// How long a cache may keep an answer: Cache-Control first, then Expires against Date.
TEST(FreshSecondsTest, CacheControlThenExpiresAgainstTheAnswersDate) {
    const std::time_t now = 1700000000;
    // The answer's date lies 100 seconds before `now`, so the two ways of counting Expires differ:
    // `now` + 500 gives 600 seconds against this date, but 500 against `now` when the row has no
    // date.
    const std::string date = HttpDate(now - 100);
    // One answer's headers and the seconds it stays fresh. A null pointer means that the header is
    // missing; Expires is a string because some rows compute it, and the loop turns an empty one
    // into null.
    struct Row {
        const char* m_szCacheControl;
        std::string m_strExpires;
        const char* m_szDate;
        std::int64_t m_nSeconds;
    };
    // A result of 0 means the answer is stale at once, and -1 that the headers settle nothing.
    // "no-store" wins over the max-age beside it, and a max-age of 0 wins over an Expires that
    // lies ahead.
    const Row rows[] = {
        {"max-age=3600", "", nullptr, 3600},
        {"public, Max-Age=60, must-revalidate", "", nullptr, 60},
        {"max-age=\"90\"", "", nullptr, 90},
        {"no-cache", "", nullptr, 0},
        {"max-age=3600, no-store", "", nullptr, 0},
        {"max-age=0", HttpDate(now + 500), nullptr, 0},
        // What says nothing of an age leaves it to Expires.
        {"public", HttpDate(now + 500), nullptr, 500},
        {"max-age=-5", HttpDate(now + 500), nullptr, 500},
        {"max-age=soon", "", nullptr, -1},
        // Expires counts from the answer's own Date when it has one.
        {nullptr, HttpDate(now + 500), date.c_str(), 600},
        {nullptr, HttpDate(now - 500), nullptr, 0},
        {nullptr, "0", nullptr, 0},
        {nullptr, "", nullptr, -1},
    };
    for (const Row& row : rows) {
        // An empty string here means no Expires header, not an empty one. The "0" row is
        // different: the header is there but holds no date, and that counts as already expired.
        const char* expires = row.m_strExpires.empty() ? nullptr : row.m_strExpires.c_str();
        EXPECT_EQ(row.m_nSeconds, FreshSeconds(row.m_szCacheControl, expires, row.m_szDate, now))
            << (row.m_szCacheControl != nullptr ? row.m_szCacheControl : "-") << " | "
            << row.m_strExpires;
    }
}

// Stands in for whoever owns a download: it records every wait announced to it and can ask for a
// stop, either from outside through m_bStop or from within the first announced wait.
class CWaitingOwner : public CDownloadOwner {
public:
    int OnProgress(std::int32_t, std::int32_t) override { return 1; }
    // Returns true even when it raises the stop flag, so a download that ends here does so because
    // of StopRequested and not because of this return value.
    bool OnWait(int seconds) override {
        m_waits.push_back(seconds);
        if (m_bStopAtWait) {
            m_bStop = true;
        }
        return true;
    }
    bool StopRequested() const override { return m_bStop.load(); }

    bool m_bStopAtWait = false;
    std::atomic<bool> m_bStop{false};
    // The seconds announced, in the order of the calls. A wait that is counted down adds several
    // entries, and they pile up over downloads until a test clears them.
    std::vector<int> m_waits;
};

class PoliteDownloadTest : public CLoopbackFixture {
protected:
    // The first `busy` requests get `code` with Retry-After `value`, the rest the tile.
    void BusyFirst(int busy, int code, const std::string& value) {
        // The counter is shared because the plan outlives this call and may be copied: every copy
        // must count the same requests. Each call of BusyFirst makes a new counter, so a later
        // round starts with busy answers again.
        auto count = std::make_shared<std::atomic<int>>(0);
        m_server.SetFaultPlan([=](const MapRequest&) {
            MapFault fault;
            // fetch_add gives the count before this request. With `busy` 1 the first request sees
            // 0 and gets the status; the second sees 1 and gets the tile.
            if (count->fetch_add(1) < busy) {
                fault.m_nKind = FAULT_STATUS;
                fault.m_nCode = code;
                fault.m_strRetryAfter = value;
            }
            return fault;
        });
    }

    CWaitingOwner m_owner;
};

// The x and y here are those of TilePng(3, 4, 0), which the tests compare the stored file with.
const char* const TILE = "/image.cgi?x=3&y=4";

// The pauses run on a clock of the test's own: what was slept is asserted, not how long the
// test took.
TEST_F(PoliteDownloadTest, RetryAfterSecondsIsWaitedThenTheTileIsFetched) {
    // The server and the owner live through both rounds, so their counts and waits are cleared
    // first; otherwise the second round would also see those of the first.
    for (const int code : {503, 429}) {
        m_server.ResetCounters();
        m_owner.m_waits.clear();
        BusyFirst(1, code, "1");
        vesktest::CTestClock clock;
        vesktest::CFolderDownload download(&m_owner);
        download.SetClock(clock);
        download.SetWaitRetry(true);
        // The 2 is the number of attempts: one is used up by the busy answer and the other fetches
        // the tile. With 1 the download would end on the status.
        ASSERT_EQ(0, download.OpenSession("", 2, 2000, 5000, 5000));
        ASSERT_EQ(DownloadResult::Done, download.Download(Request(TILE)))
            << download.GetErrorText();
        EXPECT_EQ(CMapServer::TilePng(3, 4, 0), ReadFile(m_dir.File("tile.png")));
        EXPECT_EQ(2, m_server.Requests());
        // Equality, not a lower bound: nothing else may have slept on this clock, such as a
        // further pause between the attempts.
        EXPECT_EQ(std::chrono::seconds(1), clock.Slept());
        EXPECT_EQ(std::vector<int>({1}), m_owner.m_waits);
    }
}

TEST_F(PoliteDownloadTest, RetryAfterHttpDateIsWaited) {
    // Taken from the real time, since the date is compared with the wall clock; only the sleeping
    // runs on the test's clock.
    BusyFirst(1, 503, HttpDate(std::time(nullptr) + 2));
    vesktest::CTestClock clock;
    vesktest::CFolderDownload download(&m_owner);
    download.SetClock(clock);
    download.SetWaitRetry(true);
    ASSERT_EQ(0, download.OpenSession("", 2, 2000, 5000, 5000));
    ASSERT_EQ(DownloadResult::Done, download.Download(Request(TILE))) << download.GetErrorText();
    EXPECT_EQ(2, m_server.Requests());
    // The date has one-second steps: one or two seconds from now, counted down to one.
    ASSERT_FALSE(m_owner.m_waits.empty());
    EXPECT_GE(m_owner.m_waits.front(), 1);
    EXPECT_LE(m_owner.m_waits.front(), 2);
    EXPECT_EQ(1, m_owner.m_waits.back());
    // The first entry is the whole wait and the later ones are what remained of it, so the time
    // slept must equal the first, not the sum. A wait of two seconds is recorded as 2, then 1.
    EXPECT_EQ(std::chrono::seconds(m_owner.m_waits.front()), clock.Slept());
}

TEST_F(PoliteDownloadTest, EveryWaitUsesAnAttemptAndTheStatusErrorStandsAtTheEnd) {
    vesktest::CFolderDownload download(&m_owner);
    download.SetWaitRetry(true);
    // The fault is part of the address, so each of the 3 attempts meets the same 503. No test
    // clock is needed, because a Retry-After of 0 leaves nothing to sleep.
    ASSERT_EQ(0, download.OpenSession("", 3, 2000, 5000, 5000));
    const std::string object = "/image.cgi?fault=status&code=503&retryafter=0";
    EXPECT_EQ(DownloadResult::Failed, download.Download(Request(object)));
    EXPECT_EQ("Error downloading " + object + "\n\nHTTP status code : 503 (Temporarily overloaded)",
              download.GetErrorText());
    EXPECT_EQ(3, m_server.Requests());
    // A pause of no seconds is not shown.
    EXPECT_TRUE(m_owner.m_waits.empty());
    EXPECT_FALSE(Exists(m_dir.File("tile.png")));
}

TEST_F(PoliteDownloadTest, LongWaitIsCappedAndEndsOnStop) {
    vesktest::CTestClock clock;
    // The stop is raised while the wait is being announced, before its first second has passed.
    m_owner.m_bStopAtWait = true;
    vesktest::CFolderDownload download(&m_owner);
    download.SetClock(clock);
    download.SetWaitRetry(true);
    ASSERT_EQ(0, download.OpenSession("", 5, 2000, 5000, 5000));
    EXPECT_EQ(DownloadResult::Aborted,
              download.Download(Request("/image.cgi?fault=status&code=429&retryafter=86400")));
    // The server asked for 86400 seconds, but the owner is told the capped 600. The single entry
    // shows that no countdown followed the stop.
    EXPECT_EQ(std::vector<int>({MAX_RETRY_WAIT}), m_owner.m_waits);
    // Bounds how long a stop can go unnoticed: less than a second of the clock's time.
    EXPECT_LT(clock.Slept(), std::chrono::seconds(1));
    // Five attempts were allowed, yet the stop ends the download itself and not only the current
    // wait.
    EXPECT_EQ(1, m_server.Requests());

    // A stop in the middle of a wait (here after 10 of 30 seconds) ends it at the next look.
    m_owner.m_bStopAtWait = false;
    // Must be lowered again, or the second download would find the stop already requested.
    m_owner.m_bStop = false;
    clock.m_onSleep = [this](Clock::duration slept) {
        if (slept >= std::chrono::seconds(10)) {
            m_owner.m_bStop = true;
        }
    };
    EXPECT_EQ(DownloadResult::Aborted,
              download.Download(Request("/image.cgi?fault=status&code=503&retryafter=30")));
    EXPECT_GE(clock.Slept(), std::chrono::seconds(10));
    EXPECT_LT(clock.Slept(), std::chrono::seconds(11));
    // The counter was not reset, so this is one request from each of the two downloads.
    EXPECT_EQ(2, m_server.Requests());
}

// The request rate of a whole job, on a clock of the test's own: however many workers, every
// request waits for its slot in one sequence spaced at 1/rate, so the clock must have been
// slept on up to the last slot, (N - 1) intervals on. Workers with limiters of their own would
// reach their last slots 32 times sooner.
TEST_F(PoliteDownloadTest, OneRateHoldsAcrossThirtyTwoWorkers) {
    vesktest::CTestClock clock;
    vesktest::CJobView view;
    CNetWorkerFactory factory;
    CProgressDisplay display;
    CFolderStore store;
    // Declared after the view, factory, display and store it works with, so that it is destroyed
    // before them.
    CTileDispatcher dispatcher(view, factory, display);
    dispatcher.SetStore(&store);
    dispatcher.SetClock(clock);
    JobSettings settings;
    settings.Url = m_server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}";
    settings.Method = 0;
    settings.Path = m_dir.Path();
    settings.Filemask = "{x}_{y}.png";
    // With the columns running from 0 to 11 and the rows from 0 to 7, the job has 12 * 8 = 96
    // tiles, three for each of the 32 workers on average.
    settings.X2 = 11;
    settings.Y2 = 7;
    settings.Maxsockets = 32;
    settings.Skipexist = 0;
    // Two requests a second put the slots 500 ms apart. The first needs no wait, so the 96th comes
    // 95 * 500 ms = 47.5 s after the start, in the test clock's time.
    settings.Maxrate = 2;
    const auto start = clock.Now();
    ASSERT_TRUE(dispatcher.Start(settings));
    ASSERT_TRUE(view.RunToEnd(dispatcher));
    EXPECT_TRUE(view.m_workerErrors.empty());
    EXPECT_EQ(96, m_server.Requests());
    EXPECT_EQ(96, dispatcher.Plan().m_nDone);
    EXPECT_GE(clock.Now() - start, 95 * std::chrono::milliseconds(500));
}

TEST_F(PoliteDownloadTest, WithoutTheOptionOrWithoutRetryAfterTheStatusIsAnErrorAtOnce) {
    // Four reasons not to wait: the option is off, the header is missing, the status is 500 rather
    // than 429 or 503, or the header's value cannot be read.
    const struct {
        bool m_bWaitRetry;
        std::string m_strObject;
    } rows[] = {
        {false, "/image.cgi?fault=status&code=503&retryafter=0"},
        {true, "/image.cgi?fault=status&code=503"},
        {true, "/image.cgi?fault=status&code=500&retryafter=0"},
        {true, "/image.cgi?fault=status&code=503&retryafter=later"},
    };
    for (const auto& row : rows) {
        m_server.ResetCounters();
        m_owner.m_waits.clear();
        vesktest::CFolderDownload download(&m_owner);
        download.SetWaitRetry(row.m_bWaitRetry);
        ASSERT_EQ(0, download.OpenSession("", 3, 2000, 5000, 5000));
        EXPECT_EQ(DownloadResult::Failed, download.Download(Request(row.m_strObject)))
            << row.m_strObject;
        // Three attempts were allowed, so a single request shows that such a status is not tried
        // again.
        EXPECT_EQ(1, m_server.Requests()) << row.m_strObject;
        EXPECT_TRUE(m_owner.m_waits.empty());
    }
}

TEST_F(PoliteDownloadTest, CheckedTilesRefuseHtmlAndEmptyBodiesAndStoreNothing) {
    // An older tile is in place from the start: a refused answer must leave it as it was, neither
    // emptied nor removed.
    vesktest::WriteFile(m_dir.File("tile.png"), "old");
    vesktest::CFolderDownload download(&m_owner);
    download.SetCheckTiles(true);
    ASSERT_EQ(0, download.OpenSession("", 3, 2000, 5000, 5000));
    const struct {
        std::string m_strObject;
        std::string m_strWhy;
    } rows[] = {
        {"/image.cgi?fault=html", "The server sent an HTML page instead of a tile"},
        {"/image.cgi?fault=empty", "The server sent an empty answer instead of a tile"},
        {"/directory/page.cgi?x=1&y=1", "The server sent an HTML page instead of a tile"},
    };
    for (const auto& row : rows) {
        m_server.ResetCounters();
        EXPECT_EQ(DownloadResult::Failed, download.Download(Request(row.m_strObject)));
        EXPECT_EQ("Error downloading " + row.m_strObject + "\n\n" + row.m_strWhy,
                  download.GetErrorText());
        EXPECT_EQ(1, m_server.Requests()) << "no retry";
        EXPECT_EQ("old", ReadFile(m_dir.File("tile.png")));
        EXPECT_FALSE(Exists(m_dir.File("$tile.png")));
    }
    // The connection stays usable, and a tile is stored as ever.
    ASSERT_EQ(DownloadResult::Done, download.Download(Request(TILE)));
    EXPECT_EQ(CMapServer::TilePng(3, 4, 0), ReadFile(m_dir.File("tile.png")));
    EXPECT_EQ(1, m_server.Connections());

    // A link-mode page is HTML by nature.
    CRequestTemplate page = Request("/directory/page.cgi?x=1&y=1");
    // Checking is still switched on, and this is the very page refused in the last row above; only
    // the link mode makes it acceptable.
    page.m_bLinkMode = true;
    EXPECT_EQ(DownloadResult::Done, download.Download(page));
}

TEST_F(PoliteDownloadTest, MediaTypeIsComparedWithoutCaseOrParameters) {
    // The type counts as HTML only if it is exactly text/html once case, surrounding blanks and
    // everything from the semicolon on are ignored. "text/htmlx" merely begins with it, and the
    // last text/plain row has it only inside a parameter.
    const struct {
        const char* m_szType;
        DownloadResult m_nResult;
    } rows[] = {
        {"Text/HTML", DownloadResult::Failed},
        {"  text/html ; charset=iso-8859-1", DownloadResult::Failed},
        {"text/htmlx", DownloadResult::Done},
        {"application/xhtml+xml", DownloadResult::Done},
        {"text/plain; x=text/html", DownloadResult::Done},
        {"image/png", DownloadResult::Done},
    };
    for (const auto& row : rows) {
        const std::string type = row.m_szType;
        // The body is always GIF89a, which passes as an image by its bytes, so only the
        // Content-Type can make a row fail.
        CRawServer raw([type](const std::string&) {
            return "HTTP/1.0 200 OK\r\nContent-Type: " + type +
                   "\r\nContent-Length: 6\r\n\r\nGIF89a";
        });
        ASSERT_TRUE(raw.Start());
        vesktest::CFolderDownload download(&m_owner);
        download.SetCheckTiles(true);
        ASSERT_EQ(0, download.OpenSession("", 1, 2000, 5000, 5000));
        EXPECT_EQ(row.m_nResult, download.Download(Request("/x", raw.Port()))) << type;
        EXPECT_EQ(row.m_nResult == DownloadResult::Done, Exists(m_dir.File("tile.png"))) << type;
        // Without this a tile stored by one row would still be there when the next row expects
        // none. For a refused row there is nothing to remove, and the result is ignored.
        std::remove(m_dir.File("tile.png").c_str());
    }
}

// A checked tile is an image by its first bytes, whatever the answer's type says; a document
// is refused with the first line of its text, and nothing of it is stored.
TEST_F(PoliteDownloadTest, CheckedTilesAreImagesByTheirFirstBytes) {
    // Bodies with zero bytes are built with an explicit length, because a plain literal would end
    // at the first zero. "GIF89" is one byte short of a signature and so is quoted as text, the
    // binary row has no text to quote, and the HTML row is quoted without its tags.
    const struct {
        std::string m_strBody;
        std::string m_strWhy;  // empty: stored
    } rows[] = {
        {CMapServer::TilePng(1, 1, 0), ""},
        {"\xff\xd8\xff\xe0 jpeg", ""},
        {"GIF89a", ""},  // shorter than the longest signature: decided at the end
        {std::string("RIFF\x10\0\0\0WEBPVP8 data", 20), ""},
        {std::string("MM\0*\0\0\0\x08", 8), ""},
        {"GIF89", "The server sent no image: GIF89"},
        {"Tile not found\n", "The server sent no image: Tile not found"},
        {std::string("\0\x01\x02\x03 binary", 11), "The server sent no image"},
        {"<html><body><h1>Quota exceeded</h1></body></html>",
         "The server sent no image: Quota exceeded"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.m_strWhy);
        const std::string body = row.m_strBody;
        // Every answer claims to be image/png, so a refusal can come only from the body. The
        // length is taken from the string's size, which counts the zero bytes too.
        CRawServer raw([body](const std::string&) {
            return "HTTP/1.0 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body;
        });
        ASSERT_TRUE(raw.Start());
        vesktest::CFolderDownload download(&m_owner);
        download.SetCheckTiles(true);
        ASSERT_EQ(0, download.OpenSession("", 3, 2000, 5000, 5000));
        const DownloadResult result = download.Download(Request("/x", raw.Port()));
        if (row.m_strWhy.empty()) {
            EXPECT_EQ(DownloadResult::Done, result) << download.GetErrorText();
            EXPECT_EQ(body, ReadFile(m_dir.File("tile.png")));
        } else {
            EXPECT_EQ(DownloadResult::Failed, result);
            EXPECT_EQ("Error downloading /x\n\n" + row.m_strWhy, download.GetErrorText());
            EXPECT_FALSE(Exists(m_dir.File("tile.png")));
            EXPECT_EQ(1, raw.Connections()) << "no retry";
        }
        EXPECT_FALSE(Exists(m_dir.File("$tile.png")));
        std::remove(m_dir.File("tile.png").c_str());
    }
}

TEST_F(PoliteDownloadTest, CheckedTilesRefuseAWmsExceptionAndTakeATileThatComesByteByByte) {
    vesktest::CFolderDownload download(&m_owner);
    download.SetCheckTiles(true);
    // One attempt is allowed for each download, not for the session: the tile below is still
    // fetched after the refused exception has used its own.
    ASSERT_EQ(0, download.OpenSession("", 1, 2000, 5000, 5000));
    EXPECT_EQ(DownloadResult::Failed, download.Download(Request("/image.cgi?fault=xml")));
    EXPECT_EQ(
        "Error downloading /image.cgi?fault=xml\n\nThe server sent no image: "
        "msWMSLoadGetMapParams(): WMS server error. Invalid SRS given",
        download.GetErrorText());
    EXPECT_FALSE(Exists(m_dir.File("tile.png")));
    // The first bytes arrive one at a time and are held until they show the image.
    ASSERT_EQ(DownloadResult::Done,
              download.Download(Request("/image.cgi?x=2&y=5&fault=slow&interval=1")))
        << download.GetErrorText();
    EXPECT_EQ(CMapServer::TilePng(2, 5, 0), ReadFile(m_dir.File("tile.png")));
}

// The counterpart of the checked tests: the same address that is refused there is stored here,
// since checking is off unless SetCheckTiles turns it on.
TEST_F(PoliteDownloadTest, WithoutCheckingAnHtmlPageIsStoredAsTheTile) {
    vesktest::CFolderDownload download(&m_owner);
    ASSERT_EQ(0, download.OpenSession("", 1, 2000, 5000, 5000));
    ASSERT_EQ(DownloadResult::Done, download.Download(Request("/image.cgi?fault=html")));
    EXPECT_NE(std::string::npos, ReadFile(m_dir.File("tile.png")).find("<html>"));
}

// A host that hands out fixed requests, goes on after failed tiles when asked to, and records
// the worker's statuses.
class CGoingOnHost : public CWorkerHost {
public:
    // Hands out the queue from the front, each entry with the code the worker is to see. An empty
    // queue answers NEXTJOB_NONE, which is how the worker comes to its end.
    int NextJob(CTileJob& job) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_queue.empty()) {
            return NEXTJOB_NONE;
        }
        const int next = m_queue.front().first;
        job.m_request = m_queue.front().second;
        // The file mask also serves as the tile's name in the store, so a request with the mask
        // "second.png" ends up in a file of that name.
        job.m_key.m_strName = job.m_request.m_strFilemask;
        m_queue.pop_front();
        return next;
    }
    // Recorded as the status rows show them.
    void SetState(CTileJob&, WorkerState state, std::int32_t detail) override {
        const std::string text = WorkerStateText(state, detail);
        std::lock_guard<std::mutex> lock(m_mutex);
        // A status equal to the one before is dropped, so the list holds changes only and does not
        // depend on how often the worker repeats itself.
        if (m_statuses.empty() || m_statuses.back() != text) {
            m_statuses.push_back(text);
        }
    }
    void SetProgress(CTileJob&, std::int32_t, std::int32_t) override {}
    void JobDone(CTileJob&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back("done");
    }
    void ReportError(CTileJob&, const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back("error: " + text);
    }
    void OnTag(CTileJob&, const std::string&, const std::string&, const std::string&) override {}
    // The answer decides whether the worker takes the next job. The text is recorded either way,
    // so with m_bGoOn false the list shows both this "failed: " entry and the "error: " entry that
    // follows from ReportError.
    bool TileFailed(CTileJob&, const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back("failed: " + text);
        return m_bGoOn;
    }

    // Guards the queue and both lists while the worker's thread runs. The tests touch them without
    // it, which is sound only before the worker starts and after RunWorker has waited for its
    // thread.
    std::mutex m_mutex;
    bool m_bGoOn = true;
    std::deque<std::pair<int, CRequestTemplate>> m_queue;
    std::vector<std::string> m_statuses;
    std::vector<std::string> m_events;
};

class PoliteWorkerTest : public PoliteDownloadTest {
protected:
    // Runs one worker over the host's queue until its thread has ended. The queue, m_job and
    // m_bGoOn must be set beforehand. A failed ASSERT in here returns from this method only, so
    // the calling test still goes on to its own checks.
    void RunWorker() {
        // The tiles go where a job's folder store puts them: the file mask in the target.
        JobSettings settings;
        settings.Path = m_dir.Path();
        // Open returns an error text, empty on success. The store is opened before the job points
        // to it, so the worker finds it ready.
        ASSERT_EQ("", m_store.Open(settings));
        m_job.m_pStore = &m_store;
        std::atomic<int> posted{0};
        // The worker calls this from its own side when it has finished, hence the atomic counter.
        // The counter is declared before the worker so that it outlives it.
        CWorker worker([&posted] { ++posted; });
        worker.SetHost(&m_host);
        worker.SetJob(&m_job);
        worker.Start();
        ASSERT_TRUE(WaitFor([&posted] { return posted.load() == 1; }));
        // The notice may come while the thread is still winding up. Only after this wait can the
        // host's lists be read without the lock.
        worker.WaitForThread();
    }

    CFolderStore m_store;
    CGoingOnHost m_host;
    CTileJob m_job;
};

TEST_F(PoliteWorkerTest, ServerBusyIsShownWhileWaiting) {
    BusyFirst(1, 503, "1");
    // Two attempts, one for the busy answer and one for the tile. No test clock is set here, so
    // the one-second pause takes real time.
    m_job.m_net.m_session.m_nRetries = 2;
    m_job.m_net.m_download.m_bWaitRetry = true;
    m_host.m_queue.push_back({NEXTJOB_READY, Request(TILE)});
    RunWorker();
    EXPECT_EQ(std::vector<std::string>({"done"}), m_host.m_events);
    EXPECT_NE(std::find(m_host.m_statuses.begin(), m_host.m_statuses.end(),
                        "Server busy: waiting 1 s .."),
              m_host.m_statuses.end());
    EXPECT_EQ("Done.", m_host.m_statuses.back());
}

TEST_F(PoliteWorkerTest, FailedTilesAndMissingLinksAreRecordedAndTheWorkerGoesOn) {
    m_job.m_net.m_session.m_nRetries = 1;
    CRequestTemplate second = Request("/image.cgi?x=5&y=6");
    second.m_strFilemask = "second.png";
    // A tile whose server cannot be named closes the session; the worker opens a new one.
    CRequestTemplate unnamed = Request("/x");
    unnamed.m_strServer = "bad host";
    // The order matters: the good tile comes last, so its "done" shows that the worker survived a
    // bad status, a missing link and a session that could not be opened.
    m_host.m_queue = {{NEXTJOB_READY, Request("/image.cgi?fault=status&code=404")},
                      {NEXTJOB_NOLINK, Request("/page")},
                      {NEXTJOB_READY, unnamed},
                      {NEXTJOB_READY, second}};
    RunWorker();
    ASSERT_EQ(4u, m_host.m_events.size());
    // rfind with position 0 matches only at the start of the string, so a result of 0 means that
    // the text begins with this prefix.
    EXPECT_EQ(0u, m_host.m_events[0].rfind("failed: Error downloading /image.cgi?fault=status", 0));
    EXPECT_EQ("failed: Can't find suitable link in a page\n/page", m_host.m_events[1]);
    EXPECT_EQ(0u, m_host.m_events[2].rfind("failed: Error opening connection", 0))
        << m_host.m_events[2];
    EXPECT_EQ("done", m_host.m_events[3]);
    EXPECT_EQ(CMapServer::TilePng(5, 6, 0), ReadFile(m_dir.File("second.png")));
    EXPECT_EQ("Done.", m_host.m_statuses.back());
}

TEST_F(PoliteWorkerTest, AHostThatDoesNotGoOnEndsTheWorkerAsBefore) {
    m_host.m_bGoOn = false;
    m_job.m_net.m_session.m_nRetries = 1;
    // The second request would succeed if it were made, so the single request counted at the end
    // shows that the worker stopped after the first failure.
    m_host.m_queue = {{NEXTJOB_READY, Request("/image.cgi?fault=status&code=404")},
                      {NEXTJOB_READY, Request(TILE)}};
    RunWorker();
    ASSERT_EQ(2u, m_host.m_events.size());
    // The failure is first offered to TileFailed; only after the host declines to go on is the
    // same tile reported as an error.
    EXPECT_EQ(0u, m_host.m_events[0].rfind("failed: ", 0));
    EXPECT_EQ(0u, m_host.m_events[1].rfind("error: Error downloading", 0));
    EXPECT_EQ("Error.", m_host.m_statuses.back());
    EXPECT_EQ(1, m_server.Requests());
}

}  // namespace
