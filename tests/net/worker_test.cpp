// CWorker with a scripted host against the loopback map server.

#include "net/Worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "engine/JobSettings.h"
#include "engine/RateLimiter.h"
#include "engine/TileJob.h"
#include "engine/WorkerHost.h"
#include "output/FolderStore.h"
#include "tests/support/ScriptedDownload.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

using vesktest::Exists;
using vesktest::TempDir;
using vesktest::WaitFor;

namespace {

// Hands out a fixed list of requests and records every call.
class CFakeHost : public CWorkerHost {
public:
    // The call is recorded before the queue is looked at, so the last, fruitless call shows in
    // m_events as well: two tiles give three "next". Once the queue is empty, each further call
    // answers m_nEnd.
    int NextJob(CTileJob& job) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back("next");
        if (m_queue.empty()) {
            return m_nEnd;
        }
        job.m_request = m_queue.front();
        // The key takes its name from the file mask, which is the name the tests then look for in
        // the target folder.
        job.m_key.m_strName = job.m_request.m_strFilemask;
        m_queue.pop_front();
        return NEXTJOB_READY;
    }
    // Recorded as the status rows show them.
    void SetState(CTileJob&, WorkerState state, std::int32_t detail) override {
        const std::string text = WorkerStateText(state, detail);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only a text equal to the one just before it is dropped. A state that comes back after
        // another one is listed again, as "Sending request .." is for a second tile.
        if (m_statuses.empty() || m_statuses.back() != text) {
            m_statuses.push_back(text);
        }
    }
    // Lets a test stop the worker from within a download. Calls with done at 0 are passed over, so
    // the stop comes only after part of the body has been counted.
    void SetProgress(CTileJob&, std::int32_t done, std::int32_t) override {
        if (done > 0 && m_pStopDuringBody != nullptr) {
            m_pStopDuringBody->RequestStop();
        }
    }
    void JobDone(CTileJob&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back("done");
    }
    void SetStatusCode(CTileJob&, long code) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_codes.push_back(code);
    }
    void ReportError(CTileJob&, const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_errors.push_back(text);
    }
    void OnTag(CTileJob&, const std::string& tag, const std::string& attribute,
               const std::string& value) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tags.push_back(tag + " " + attribute + " " + value);
    }

    // Guards the queue and the lists while the worker's thread calls in. The tests fill the queue
    // before the thread starts and read the lists after it has been waited for.
    std::mutex m_mutex;
    std::deque<CRequestTemplate> m_queue;
    // What NextJob() answers when the queue is empty, and so how the run ends: NEXTJOB_NONE leads
    // to "Done.", NEXTJOB_NOLINK to an error text and "Aborted.".
    int m_nEnd = NEXTJOB_NONE;
    CWorker* m_pStopDuringBody = nullptr;
    std::vector<std::string> m_events;
    std::vector<std::string> m_statuses;  // consecutive repeats folded
    std::vector<std::string> m_errors;
    std::vector<std::string> m_tags;
    std::vector<long> m_codes;  // each change of the answer's status
};

// Runs a real worker with a real folder store against a map server on the loopback address; only
// the host is faked. A test fills m_host.m_queue, changes m_job where it needs to, calls
// RunWorker() and then checks the host's records, the files in m_dir and the server's counters.
class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server has to be started first, as Tile() asks it for the port that goes into each
        // request.
        ASSERT_TRUE(m_server.Start());
        m_job.m_net.m_session.m_nRetries = 1;
        m_job.m_net.m_session.m_nTimeoutConnect = 2000;
        m_job.m_net.m_session.m_nTimeoutReceive = 5000;
        m_job.m_net.m_session.m_nTimeoutSend = 5000;
        // The tiles go where a job's folder store puts them: the file mask in the target.
        JobSettings settings;
        settings.Path = m_dir.Path();
        // Open() answers with an error text, so an empty one means that the store is ready.
        ASSERT_EQ("", m_store.Open(settings));
        m_job.m_pStore = &m_store;
    }

    // Requests differ only in object and file mask. Scheme, server and port stay the same, which
    // lets one worker fetch several tiles over a single connection.
    CRequestTemplate Tile(const std::string& object, const std::string& name) const {
        CRequestTemplate request;
        request.m_strScheme = "http";
        request.m_strServer = "127.0.0.1";
        request.m_nPort = static_cast<std::uint16_t>(m_server.Port());
        request.m_strObject = object;
        request.m_strPath = m_dir.Path();
        request.m_strFilemask = name;
        return request;
    }

    // Runs the worker on its thread to its end; checks the end protocol on the way.
    void RunWorker() {
        // Host and job must be set before Start(). A worker that runs without a host returns
        // without posting, and the wait below would then never see its post.
        m_worker.SetHost(&m_host);
        m_worker.SetJob(&m_job);
        m_worker.Start();
        ASSERT_TRUE(WaitFor([this] { return m_nPosted.load() == 1; }));
        m_worker.WaitForThread();
        EXPECT_FALSE(m_worker.IsThreadRunning());
        EXPECT_TRUE(m_worker.IsFinished());
        // The post is made from the worker's thread as it ends: by then IsFinished() is already
        // true while the thread still runs. An owner that gets the post therefore still has to
        // call WaitForThread().
        EXPECT_TRUE(m_bFinishedWhenPosted.load());
        EXPECT_TRUE(m_bRunningWhenPosted.load());
        // Counted again after the thread is gone, because a second post could have followed the
        // one that ended the wait.
        EXPECT_EQ(1, m_nPosted.load());
    }

    CMapServer m_server;
    TempDir m_dir;
    CFolderStore m_store;
    CFakeHost m_host;
    CTileJob m_job;
    // This and the two flags below are written on the worker's thread and read on the test's,
    // hence atomic.
    std::atomic<int> m_nPosted{0};
    std::atomic<bool> m_bFinishedWhenPosted{false};
    std::atomic<bool> m_bRunningWhenPosted{false};
    // Declared last so that it is destroyed first, while the host, job, store and flags that it
    // reaches through pointers still exist.
    CWorker m_worker{[this] {
        m_bFinishedWhenPosted = m_worker.IsFinished();
        m_bRunningWhenPosted = m_worker.IsThreadRunning();
        // Raised last: RunWorker() waits for this count, so once it reads 1 both flags already
        // hold their values.
        ++m_nPosted;
    }};
};

TEST_F(WorkerTest, DownloadsEveryTileThenEndsWithDone) {
    m_host.m_queue = {Tile("/image.cgi?x=1&y=1&size=20000", "a.png"),
                      Tile("/image.cgi?x=2&y=1", "b.png")};
    RunWorker();
    EXPECT_TRUE(Exists(m_dir.File("a.png")));
    EXPECT_TRUE(Exists(m_dir.File("b.png")));
    // Each tile is reported done before the next is asked for; the closing "next" is the call that
    // found the queue empty.
    const std::vector<std::string> events = {"next", "done", "next", "done", "next"};
    EXPECT_EQ(events, m_host.m_events);
    const std::vector<std::string> statuses = {"Connecting to server ..", "Sending request ..",
                                               "Downloading ..",          "Sending request ..",
                                               "Downloading ..",          "Done."};
    EXPECT_EQ(statuses, m_host.m_statuses);
    // Each answer's status as it arrives; a new request has none until its head comes.
    EXPECT_EQ((std::vector<long>{200, 0, 200}), m_host.m_codes);
    EXPECT_TRUE(m_host.m_errors.empty());
    // Both tiles came over one kept connection.
    EXPECT_EQ(1, m_server.Connections());
}

TEST_F(WorkerTest, ARequestHeldBackByTheRequestRateSaysSoInItsRow) {
    CRateLimiter limiter(1000);
    // The job holds only a pointer, so the limiter must outlive the worker's thread.
    m_job.m_net.m_download.m_pRateLimiter = &limiter;
    m_host.m_queue = {Tile("/image.cgi?x=1&y=1", "a.png")};
    RunWorker();
    EXPECT_TRUE(Exists(m_dir.File("a.png")));
    // The wait interrupts the sending state, so "Sending request .." stands on both sides of it
    // and is not folded.
    const std::vector<std::string> statuses = {
        "Connecting to server ..", "Sending request ..", "Waiting for a request slot ..",
        "Sending request ..",      "Downloading ..",     "Done."};
    EXPECT_EQ(statuses, m_host.m_statuses);
}

// The connecting state is set before the first job is asked for, so it shows even though no
// request is ever sent.
TEST_F(WorkerTest, NothingToDoShowsConnectingThenDone) {
    RunWorker();
    const std::vector<std::string> statuses = {"Connecting to server ..", "Done."};
    EXPECT_EQ(statuses, m_host.m_statuses);
    EXPECT_TRUE(m_host.m_errors.empty());
    EXPECT_EQ(0, m_server.Requests());
}

TEST_F(WorkerTest, NoSuitableLinkEndsAborted) {
    m_host.m_nEnd = NEXTJOB_NOLINK;
    // With an empty queue the host never fills in a request, so the object that the error text
    // names is set on the job itself.
    m_job.m_request.m_strObject = "/directory/page.cgi?x=1&y=2";
    RunWorker();
    EXPECT_EQ(std::vector<std::string>{"Can't find suitable link in a page\n"
                                       "/directory/page.cgi?x=1&y=2"},
              m_host.m_errors);
    EXPECT_EQ("Aborted.", m_host.m_statuses.back());
}

TEST_F(WorkerTest, StopBeforeFirstRequestSendsNothing) {
    m_host.m_queue = {Tile("/image.cgi?x=1&y=1", "a.png")};
    // The stop is asked for before the thread exists and must survive Start().
    m_worker.RequestStop();
    RunWorker();
    EXPECT_EQ(0, m_server.Requests());
    EXPECT_FALSE(Exists(m_dir.File("a.png")));
    // The "$" name is the one an unfinished tile has, so not even a partial file may be left here.
    EXPECT_FALSE(Exists(m_dir.File("$a.png")));
    EXPECT_EQ(std::vector<std::string>{""}, m_host.m_errors);
    const std::vector<std::string> statuses = {"Connecting to server ..", "Aborted."};
    EXPECT_EQ(statuses, m_host.m_statuses);
}

TEST_F(WorkerTest, StopDuringBodyEndsAfterCurrentBlock) {
    m_host.m_queue = {Tile("/image.cgi?x=1&y=1&size=200000", "a.png"),
                      Tile("/image.cgi?x=2&y=1", "b.png")};
    m_host.m_pStopDuringBody = &m_worker;
    RunWorker();
    // What had arrived stays under the "$" name; the final name is kept for whole tiles. The
    // second tile is never fetched.
    EXPECT_TRUE(Exists(m_dir.File("$a.png")));
    EXPECT_FALSE(Exists(m_dir.File("a.png")));
    EXPECT_FALSE(Exists(m_dir.File("b.png")));
    EXPECT_EQ("Aborted.", m_host.m_statuses.back());
    EXPECT_EQ(1u, m_host.m_errors.size());
}

TEST_F(WorkerTest, SessionFailureEndsWithError) {
    std::atomic<int> posted{0};
    int downloads = 0;
    // This worker never opens a session: it fails with the text given last. It stands in for
    // m_worker, so the steps of RunWorker() are repeated here. The counters are declared before it
    // because its callbacks refer to them.
    auto worker = vesktest::MakeScriptedWorker(
        [&posted] { ++posted; },
        [&downloads](CDownloadOwner&, const CRequestTemplate&, std::string&) {
            ++downloads;
            return DownloadResult::Done;
        },
        "Error opening session [SetOption()]");
    // A tile is waiting, so a download count of 0 comes from the failed session and not from an
    // empty queue.
    m_host.m_queue = {Tile("/image.cgi?x=1&y=1", "a.png")};
    worker->SetHost(&m_host);
    worker->SetJob(&m_job);
    worker->Start();
    ASSERT_TRUE(WaitFor([&posted] { return posted.load() == 1; }));
    worker->WaitForThread();
    EXPECT_EQ(std::vector<std::string>{"Error opening session [SetOption()]"}, m_host.m_errors);
    const std::vector<std::string> statuses = {"Connecting to server ..", "Error."};
    EXPECT_EQ(statuses, m_host.m_statuses);
    EXPECT_TRUE(m_host.m_events.empty());
    EXPECT_EQ(0, downloads);
}

// Without a store no tile could be kept: the worker ends at once, as a failed session does.
TEST_F(WorkerTest, AJobWithoutAStoreIsRefusedBeforeAnyRequest) {
    m_job.m_pStore = nullptr;
    m_host.m_queue = {Tile("/image.cgi?x=1&y=1", "a.png")};
    RunWorker();
    EXPECT_EQ(std::vector<std::string>{"Error opening session\n - the job has no tile store"},
              m_host.m_errors);
    const std::vector<std::string> statuses = {"Connecting to server ..", "Error."};
    EXPECT_EQ(statuses, m_host.m_statuses);
    EXPECT_TRUE(m_host.m_events.empty());
    // Connections are counted rather than requests: the worker must not even connect.
    EXPECT_EQ(0, m_server.Connections());
    EXPECT_FALSE(Exists(m_dir.File("a.png")));
}

TEST_F(WorkerTest, NegativeTimeOutsDownloadAsWithout) {
    m_job.m_net.m_session.m_nTimeoutConnect = -1;
    m_job.m_net.m_session.m_nTimeoutReceive = -1;
    m_job.m_net.m_session.m_nTimeoutSend = -1;
    m_host.m_queue = {Tile("/image.cgi?x=1&y=1", "a.png")};
    RunWorker();
    // The streamed text is evaluated only when the check fails, and then the list has a front
    // element.
    EXPECT_TRUE(m_host.m_errors.empty()) << m_host.m_errors.front();
    EXPECT_EQ(CMapServer::TilePng(1, 1, 0), vesktest::ReadFile(m_dir.File("a.png")));
    EXPECT_EQ("Done.", m_host.m_statuses.back());
}

TEST_F(WorkerTest, FailedDownloadReportsItsTextAndEndsWithError) {
    // The third tile is queued only to show that nothing is fetched after the failure; the first
    // one, already stored, stays.
    m_host.m_queue = {Tile("/image.cgi?x=1&y=1", "a.png"), Tile("/nothing.cgi", "b.png"),
                      Tile("/image.cgi?x=3&y=1", "c.png")};
    RunWorker();
    EXPECT_EQ(
        std::vector<std::string>{
            "Error downloading /nothing.cgi\n\nHTTP status code : 404 (Object not found)"},
        m_host.m_errors);
    EXPECT_EQ("Error.", m_host.m_statuses.back());
    EXPECT_EQ(404, m_host.m_codes.back());
    EXPECT_TRUE(Exists(m_dir.File("a.png")));
    EXPECT_FALSE(Exists(m_dir.File("c.png")));
}

TEST_F(WorkerTest, LinkModeTagsReachTheHost) {
    CRequestTemplate page = Tile("/directory/page.cgi?x=4&y=5", "p.png");
    page.m_bLinkMode = true;
    m_host.m_queue = {page};
    RunWorker();
    // OnTag() joins tag, attribute and value with spaces. The link is expected as the page writes
    // it, still relative.
    EXPECT_NE(std::find(m_host.m_tags.begin(), m_host.m_tags.end(), "IMG SRC ../image.cgi?x=4&y=5"),
              m_host.m_tags.end());
    EXPECT_FALSE(Exists(m_dir.File("p.png")));
    EXPECT_EQ("Done.", m_host.m_statuses.back());
}

// Run() is called directly on the test's thread, so a plain int will do for the count. Without a
// host the worker neither posts nor counts as finished.
TEST(WorkerNoHostTest, RunWithoutHostReturnsAtOnce) {
    int posted = 0;
    CWorker worker([&posted] { ++posted; });
    EXPECT_EQ(0, worker.Run());
    EXPECT_EQ(0, posted);
    EXPECT_FALSE(worker.IsFinished());
}

}  // namespace
