// Whole jobs through vesk-cli against the loopback map server: hand-out order, skipping,
// abort, the one error report, link mode, form fields, random order and a full-size block.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "cli/Interrupt.h"
#include "engine/TileJob.h"
#include "engine/WorkerHost.h"
#include "net/Worker.h"
#include "tests/e2e/CliHarness.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

// Runs whole jobs in-process through RunCli against a loopback map server that the fixture starts
// anew for each test. The server's log and counters show which requests came and in what order,
// the temporary directory shows what was stored, and the exit status and texts show what was
// reported. Two worker factories, handed in through the run options, wrap the network one: the
// first fixes which worker gets which first tile, the second records the calls made to it. JobArgs
// ends with the last x, the last y and the worker count, so 2, 1, 1 means six tiles for one
// worker.
class CliJobTest : public ::testing::Test {
protected:
    // A fatal failure here makes the test framework leave out the test body, so no test runs
    // against a server that did not start.
    void SetUp() override { ASSERT_TRUE(m_server.Start()); }

    std::string Url(const std::string& rest) const { return m_server.BaseUrl() + rest; }
    // The braces reach the program unexpanded. It fills in the numbers per tile, which gives the
    // targets that TileTarget() spells out.
    std::string TileUrl() const { return Url("/directory/mapscript.cgi?x={x}&y={y}"); }

    // Keeps the log's order and its repeats, so the result serves both the checks on order and the
    // check that no tile was asked for twice.
    std::vector<std::string> Targets() const {
        std::vector<std::string> targets;
        for (const MapRequest& request : m_server.Log()) {
            targets.push_back(request.m_strTarget);
        }
        return targets;
    }

    CMapServer m_server;
    TempDir m_dir;
};

std::string TileTarget(int x, int y) {
    return "/directory/mapscript.cgi?x=" + std::to_string(x) + "&y=" + std::to_string(y);
}

// One worker sends its requests one after another, so the log shows the hand-out order itself: x
// runs fastest, then y. With more workers the arrival order could differ from it.
TEST_F(CliJobTest, OneWorkerFetchesThreeByTwoTilesInRowOrder) {
    const CliResult result = RunCli(JobArgs(TileUrl(), m_dir.Path(), 2, 1, 1));
    ASSERT_EQ(0, result.m_nStatus) << result.m_strErr;
    EXPECT_EQ(std::vector<std::string>({TileTarget(0, 0), TileTarget(1, 0), TileTarget(2, 0),
                                        TileTarget(0, 1), TileTarget(1, 1), TileTarget(2, 1)}),
              Targets());
    for (int y = 0; y <= 1; ++y) {
        for (int x = 0; x <= 2; ++x) {
            // The third argument goes with the size in the query. These URLs carry none, so the
            // expected picture is made with 0.
            EXPECT_EQ(CMapServer::TilePng(x, y, 0),
                      ReadFile(m_dir.File(std::to_string(x) + "_" + std::to_string(y) + ".png")));
        }
    }
    EXPECT_NE(std::string::npos, result.m_strOut.find("Done: 6 of 6 tiles (6 fetched, 0 skipped)"))
        << result.m_strOut;
    EXPECT_EQ("", result.m_strErr);
}

// 7 and 7 are the last indexes, so the block has 8 * 8 = 64 tiles. Both counts are needed: one
// tile fetched twice and another left out would still give 64 requests, but just 63 different
// ones.
TEST_F(CliJobTest, ThreeWorkersNeverGetTheSameTile) {
    const CliResult result =
        RunCli(JobArgs(TileUrl(), m_dir.Path(), 7, 7, 3) + std::vector<std::string>{"--json"});
    ASSERT_EQ(0, result.m_nStatus) << result.m_strErr;
    const std::vector<std::string> targets = Targets();
    EXPECT_EQ(64u, targets.size());
    EXPECT_EQ(64u, std::set<std::string>(targets.begin(), targets.end()).size());
    EXPECT_NE(std::string::npos, result.m_strOut.find("\"done\":64,\"fetched\":64,\"skipped\":0"))
        << result.m_strOut;
    // Each worker keeps its connection across its tiles.
    EXPECT_EQ(3, m_server.Connections());
}

// The block is 4 * 3 = 12 tiles. The files hold three letters and no picture, which shows that
// presence alone decides about skipping and that a skipped file keeps its contents.
TEST_F(CliJobTest, SkipExistingWithEveryFilePresentDownloadsNothing) {
    for (int y = 0; y <= 2; ++y) {
        for (int x = 0; x <= 3; ++x) {
            WriteFile(m_dir.File(std::to_string(x) + "_" + std::to_string(y) + ".png"), "old");
        }
    }
    const CliResult result =
        RunCli(JobArgs(TileUrl(), m_dir.Path(), 3, 2, 3) + std::vector<std::string>{"--json"});
    ASSERT_EQ(0, result.m_nStatus) << result.m_strErr;
    EXPECT_EQ(0, m_server.Requests());
    EXPECT_NE(std::string::npos, result.m_strOut.find("\"done\":12,\"fetched\":0,\"skipped\":12"))
        << result.m_strOut;
    EXPECT_EQ("old", ReadFile(m_dir.File("3_2.png")));
}

TEST_F(CliJobTest, CtrlCAbortsLeavesNoIncompleteFinalFileAndExits130) {
    // Every body stalls after its first bytes, so that the stop finds downloads under way.
    m_server.SetFaultPlan([](const MapRequest&) {
        MapFault fault;
        fault.m_nKind = FAULT_STALLBODY;
        fault.m_nAfter = 300;
        fault.m_nMs = 300;
        return fault;
    });
    // The handler must be in place before the signal is raised below; with the default action
    // SIGINT would end the whole test program.
    std::atomic<bool> interrupted{false};
    InstallInterruptHandler(interrupted);
    CliRunOptions options;
    options.m_pInterrupt = &interrupted;
    // The job needs its own thread, as this one has to watch the server and raise the signal. The
    // future's destructor waits for the run, so after a failed assertion the options and the flag,
    // both captured or pointed to, still outlive the job.
    auto run = std::async(std::launch::async, [&] {
        return RunCli(
            JobArgs(Url("/directory/mapscript.cgi?x={x}&y={y}&size=3000"), m_dir.Path(), 5, 3, 3),
            options);
    });
    // Three workers must have moved on to further tiles before five requests are counted, so the
    // stop comes in the middle of the block and not at its start.
    ASSERT_TRUE(WaitFor([&] { return m_server.Requests() >= 5; }));
    raise(SIGINT);  // the handler sets the flag, as Ctrl-C does
    ASSERT_EQ(std::future_status::ready, run.wait_for(std::chrono::seconds(20)));
    const CliResult result = run.get();
    // 130 is the shell convention for a program ended by SIGINT: 128 plus signal number 2.
    EXPECT_EQ(130, result.m_nStatus) << result.m_strErr;
    EXPECT_NE(std::string::npos, result.m_strOut.find("Aborted: ")) << result.m_strOut;
    // A stop asked for by the user must not show up as a failed download, although it breaks off
    // transfers.
    EXPECT_EQ(0, CountOf(result.m_strErr, "Error in socket")) << result.m_strErr;

    int finals = 0;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path())) {
        const std::string name = entry.path().filename().string();
        // Names that begin with $ do not count as final files, so they may be incomplete. Whatever
        // else is in the directory must match its picture byte for byte.
        if (name[0] == '$') {
            continue;
        }
        ++finals;
        // The tile is read back from the name: for 4_2.png the first part gives 4, and stoi stops
        // at the dot of "2.png" and gives 2.
        const int x = std::stoi(name.substr(0, name.find('_')));
        const int y = std::stoi(name.substr(name.find('_') + 1));
        EXPECT_EQ(CMapServer::TilePng(x, y, 3000), ReadFile(entry.path().string())) << name;
    }
    // The block has 6 * 4 = 24 tiles. Fewer final files prove that the job was cut short and did
    // not simply run to its end.
    EXPECT_LT(finals, 24);
}

// Makes the hand-out of first tiles follow the worker numbers: worker i asks for its first
// tile only after worker i - 1 has received its own, and no worker asks for a second tile
// before every worker has its first. The tile a given worker gets is then known in advance.
class CInOrderFactory : public CWorkerFactory {
public:
    // The number must equal the job's worker count. If it is higher, the count of first tiles
    // never gets there and each later request sits out the full time limit in WaitForTurn().
    explicit CInOrderFactory(int workers) : m_nWorkers(workers) {}

    // The wrapper keeps a reference to this factory for its lock and count, so the factory must
    // outlive the workers it makes.
    std::unique_ptr<CWorkerBase> CreateWorker(std::function<void()> postFinished) override {
        return std::make_unique<CGateWorker>(m_net.CreateWorker(std::move(postFinished)), *this);
    }

private:
    // Stands between the two sides: a worker towards the dispatcher, a host towards the real
    // worker. Calls go down through m_pInner and reports come up through m_pTarget unchanged;
    // NextJob() alone adds something, the wait.
    class CGateWorker : public CWorkerBase, public CWorkerHost {
    public:
        CGateWorker(std::unique_ptr<CWorkerBase> inner, CInOrderFactory& gate)
            : m_pInner(std::move(inner)), m_gate(gate) {}
        // The target is stored first, so it is there before the inner worker can report anything.
        // Null is passed on as null, which detaches the inner worker too instead of leaving it
        // pointing here.
        void SetHost(CWorkerHost* host) override {
            m_pTarget = host;
            m_pInner->SetHost(host != nullptr ? this : nullptr);
        }
        void SetJob(CTileJob* job) override { m_pInner->SetJob(job); }
        CTileJob* GetJob() const override { return m_pInner->GetJob(); }
        void Start() override { m_pInner->Start(); }
        bool IsFinished() const override { return m_pInner->IsFinished(); }
        bool IsThreadRunning() const override { return m_pInner->IsThreadRunning(); }
        void WaitForThread() override { m_pInner->WaitForThread(); }
        void RequestStop() override { m_pInner->RequestStop(); }

        // A worker's first call waits until as many first tiles are taken as its zero-based
        // number: 0 goes at once, 1 waits for one, 2 for two. Later calls wait for all of them.
        // The number is read before the host is asked, so it must already be in the job.
        int NextJob(CTileJob& job) override {
            const bool first = !m_bAsked;
            m_bAsked = true;
            m_gate.WaitForTurn(first ? job.m_nWorker : m_gate.m_nWorkers);
            const int result = m_pTarget->NextJob(job);
            // Counted after the host has answered, or the next worker could overtake this one. It
            // counts whatever the answer was, so a worker that finds no tile left does not hold up
            // the others.
            if (first) {
                m_gate.FirstTileTaken();
            }
            return result;
        }
        void SetState(CTileJob& job, WorkerState state, std::int32_t detail) override {
            m_pTarget->SetState(job, state, detail);
        }
        void SetProgress(CTileJob& job, std::int32_t done, std::int32_t total) override {
            m_pTarget->SetProgress(job, done, total);
        }
        void JobDone(CTileJob& job) override { m_pTarget->JobDone(job); }
        void ReportError(CTileJob& job, const std::string& text) override {
            m_pTarget->ReportError(job, text);
        }
        void OnTag(CTileJob& job, const std::string& tag, const std::string& attribute,
                   const std::string& value) override {
            m_pTarget->OnTag(job, tag, attribute, value);
        }

    private:
        std::unique_ptr<CWorkerBase> m_pInner;
        CInOrderFactory& m_gate;
        CWorkerHost* m_pTarget = nullptr;
        bool m_bAsked = false;
    };

    // The condition is tested under the lock before sleeping, so a notification sent earlier is
    // not lost. After ten seconds the caller goes on even if the count was not reached; the job
    // then finishes, but the order is no longer fixed.
    void WaitForTurn(int firstTilesTaken) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_turn.wait_for(lock, std::chrono::seconds(10),
                        [&] { return m_nFirstTaken >= firstTilesTaken; });
    }
    // The waiters wait for different counts, so all are woken and each tests its own; waking a
    // single one could pick a worker whose turn has not come. The lock is released first, so they
    // can take it at once.
    void FirstTileTaken() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            ++m_nFirstTaken;
        }
        m_turn.notify_all();
    }

    CNetWorkerFactory m_net;
    const int m_nWorkers;
    std::mutex m_lock;
    std::condition_variable m_turn;
    // Read and changed under m_lock only.
    int m_nFirstTaken = 0;
};

// The network factory shares a block's workers out among its threads by their number, so the
// command line's own wrapping of the factory must pass that number on before any worker is
// made.
class CPlanRecordingFactory : public CWorkerFactory {
public:
    std::unique_ptr<CWorkerBase> CreateWorker(std::function<void()> postFinished) override {
        m_events.push_back("create");
        return m_net.CreateWorker(std::move(postFinished));
    }
    void PlanWorkers(int count, int connections) override {
        m_events.push_back("plan " + std::to_string(count));
        m_net.PlanWorkers(count, connections);
    }
    std::vector<std::string> m_events;  // on the dispatcher's thread only

private:
    CNetWorkerFactory m_net;
};

TEST_F(CliJobTest, TheFactoryHearsHowManyWorkersABlockHasBeforeTheyAreMade) {
    CPlanRecordingFactory factory;
    CliRunOptions options;
    options.m_pFactory = &factory;
    ASSERT_EQ(0, RunCli(JobArgs(TileUrl(), m_dir.Path(), 2, 1, 3), options).m_nStatus);
    // Comparing the whole list also rules out a second plan or a fourth worker. The extra
    // parentheses keep the macro from splitting its arguments at the commas in the braces.
    EXPECT_EQ((std::vector<std::string>{"plan 3", "create", "create", "create"}),
              factory.m_events);
}

TEST_F(CliJobTest, ErrorInWorkerTwoOfThreeGivesExactlyOneReportNamingSocketTwo) {
    // Worker 2 (index 1) gets the tile x = 1, y = 0, which the server refuses.
    m_server.SetFaultPlan([](const MapRequest& request) {
        MapFault fault;
        if (request.m_strTarget == TileTarget(1, 0)) {
            fault.m_nKind = FAULT_STATUS;
            fault.m_nCode = 404;
        }
        return fault;
    });
    // With row order and the gate, worker 0 gets x = 0, worker 1 gets x = 1 and worker 2 gets x =
    // 2, all at y = 0. Messages count sockets from 1, so the refused tile belongs to socket 2.
    CInOrderFactory factory(3);
    CliRunOptions options;
    options.m_pFactory = &factory;
    const CliResult result = RunCli(
        JobArgs(TileUrl(), m_dir.Path(), 2, 2, 3) + std::vector<std::string>{"--json"}, options);
    EXPECT_EQ(1, result.m_nStatus);
    EXPECT_EQ(1, CountOf(result.m_strErr, "Error in socket ")) << result.m_strErr;
    EXPECT_NE(std::string::npos,
              result.m_strErr.find("Error in socket 2\nError downloading " + TileTarget(1, 0) +
                                   "\n\nHTTP status code : 404"))
        << result.m_strErr;
    EXPECT_NE(std::string::npos, result.m_strOut.find("\"status\":\"error\",\"exit\":1"))
        << result.m_strOut;
    // The same report as on the error stream, but as a JSON string: its line breaks appear as
    // backslash and n, hence the doubled backslashes here.
    EXPECT_NE(std::string::npos,
              result.m_strOut.find("\"caption\":\"Error in socket 2\",\"socket\":2,\"text\":"
                                   "\"Error downloading " +
                                   TileTarget(1, 0) + "\\n\\nHTTP status code : 404"))
        << result.m_strOut;
    // The body of an error answer must not be stored as if it were the tile.
    EXPECT_FALSE(Exists(m_dir.File("1_0.png")));
}

// Follow one link: image.cgi?x=1&y=0 becomes image.cgi?size=300&x=1&y=0 by the first pair and
// image.cgi?size=400&x=1&y=0 by the second. Applied the other way round, the pairs would leave
// size=300.
TEST_F(CliJobTest, LinkModeRewritesTheLinkByBothReplacePairsInOrder) {
    // The second pair only matches what the first one wrote.
    const CliResult result = RunCli(
        JobArgs(Url("/directory/page.cgi?x={x}&y={y}"), m_dir.Path(), 1, 0, 1) +
        std::vector<std::string>{"--set", "Alternative=1", "--set", "Url2=image.cgi", "--set",
                                 "Replace11=image.cgi?", "--set", "Replace12=image.cgi?size=300&",
                                 "--set", "Replace21=size=300", "--set", "Replace22=size=400"});
    ASSERT_EQ(0, result.m_nStatus) << result.m_strErr;
    // Each tile costs two requests, the page and then the picture it links to. With one worker the
    // pairs do not interleave.
    EXPECT_EQ(
        std::vector<std::string>({"/directory/page.cgi?x=0&y=0", "/image.cgi?size=400&x=0&y=0",
                                  "/directory/page.cgi?x=1&y=0", "/image.cgi?size=400&x=1&y=0"}),
        Targets());
    EXPECT_EQ(CMapServer::TilePng(0, 0, 400), ReadFile(m_dir.File("0_0.png")));
    EXPECT_EQ(CMapServer::TilePng(1, 0, 400), ReadFile(m_dir.File("1_0.png")));
    EXPECT_NE(std::string::npos, result.m_strOut.find("Done: 2 of 2 tiles (2 fetched"))
        << result.m_strOut;
}

// The page itself loads, but no link in it matches Url2. That ends the job like a failed download,
// with the page's target in the report.
TEST_F(CliJobTest, LinkModeWithoutASuitableLinkIsOneError) {
    const CliResult result =
        RunCli(JobArgs(Url("/directory/page.cgi?x={x}&y={y}"), m_dir.Path(), 0, 0, 1) +
               std::vector<std::string>{"--set", "Alternative=1", "--set", "Url2=no-such-link"});
    EXPECT_EQ(1, result.m_nStatus);
    EXPECT_EQ(1, CountOf(result.m_strErr, "Error in socket ")) << result.m_strErr;
    EXPECT_NE(
        std::string::npos,
        result.m_strErr.find(
            "Error in socket 1\nCan't find suitable link in a page\n/directory/page.cgi?x=0&y=0"))
        << result.m_strErr;
    EXPECT_FALSE(Exists(m_dir.File("0_0.png")));
}

TEST_F(CliJobTest, GetAndPostFieldsAreExpandedForEveryTile) {
    // {x} is put in as it is, {tiley} with two digits: tile 1, 0 gives q=t1 and n=00.
    const std::vector<std::string> fields = {"--field", "q=t{x}", "--field", "n={tiley}"};
    const CliResult get = RunCli(JobArgs(Url("/echo"), m_dir.Path(), 1, 1, 2) + fields +
                                 std::vector<std::string>{"--set", "Method=1"});
    ASSERT_EQ(0, get.m_nStatus) << get.m_strErr;
    for (int y = 0; y <= 1; ++y) {
        for (int x = 0; x <= 1; ++x) {
            // The server answers /echo with a description of the request, and the job stores it
            // under the tile's name, so these .png files hold plain text.
            const std::string echo =
                ReadFile(m_dir.File(std::to_string(x) + "_" + std::to_string(y) + ".png"));
            EXPECT_NE(std::string::npos,
                      echo.find("method: GET\ntarget: /echo?q=t" + std::to_string(x) + "&n=0" +
                                std::to_string(y) + "\n"))
                << echo;
        }
    }

    TempDir postDir;
    // The blank shows the form encoding of the body, where it turns into a plus sign. The target
    // must stay free of a query, as the fields travel in the body alone.
    const std::vector<std::string> postFields = {"--field", "q=map {x}", "--field", "n={tiley}"};
    const CliResult post = RunCli(JobArgs(Url("/echo"), postDir.Path(), 1, 1, 2) + postFields +
                                  std::vector<std::string>{"--set", "Method=2"});
    ASSERT_EQ(0, post.m_nStatus) << post.m_strErr;
    for (int y = 0; y <= 1; ++y) {
        for (int x = 0; x <= 1; ++x) {
            const std::string echo =
                ReadFile(postDir.File(std::to_string(x) + "_" + std::to_string(y) + ".png"));
            EXPECT_NE(std::string::npos, echo.find("method: POST\ntarget: /echo\n")) << echo;
            EXPECT_NE(std::string::npos, echo.find("body: q=map+" + std::to_string(x) + "&n=0" +
                                                   std::to_string(y) + "\n"))
                << echo;
        }
    }
}

TEST_F(CliJobTest, RandomOrderWithOneWorkerIsTheSameOnEveryRun) {
    const std::vector<std::string> random = {"--set", "Random=1", "--quiet"};
    ASSERT_EQ(0, RunCli(JobArgs(TileUrl(), m_dir.Path(), 3, 3, 1) + random).m_nStatus);
    const std::vector<std::string> first = Targets();
    m_server.ResetCounters();
    // A second directory is needed, since tiles already present in the first would be skipped and
    // the log would stay empty. The log was cleared above for the same comparison.
    TempDir second;
    ASSERT_EQ(0, RunCli(JobArgs(TileUrl(), second.Path(), 3, 3, 1) + random).m_nStatus);
    EXPECT_EQ(first, Targets());

    std::vector<std::string> rowOrder;
    for (int y = 0; y <= 3; ++y) {
        for (int x = 0; x <= 3; ++x) {
            rowOrder.push_back(TileTarget(x, y));
        }
    }
    EXPECT_NE(rowOrder, first);
    // Sorted, both lists must agree: the random order may move tiles but must neither lose nor
    // repeat one.
    std::vector<std::string> sorted = first;
    std::sort(sorted.begin(), sorted.end());
    std::sort(rowOrder.begin(), rowOrder.end());
    EXPECT_EQ(rowOrder, sorted);

    // The dry run lists the same order.
    const CliResult dry = RunCli(JobArgs(TileUrl(), m_dir.Path() + "none/", 3, 3, 1) + random +
                                 std::vector<std::string>{"--dry-run"});
    // The directory with "none/" added holds no tiles, so nothing is skipped and the list is
    // complete. The arguments include --quiet, which does not silence a dry run.
    ASSERT_EQ(0, dry.m_nStatus);
    std::string expected;
    for (const std::string& target : first) {
        // Cuts the numbers out of the target: from x=3&y=2 the name is "3&y=2", which gives x "3"
        // and y "2".
        const std::string name = target.substr(target.find("x=") + 2);
        const std::string x = name.substr(0, name.find('&'));
        const std::string y = name.substr(name.find("y=") + 2);
        expected += "GET\t" + m_server.BaseUrl() + target + "\t" + m_dir.Path() + "none/" + x +
                    "_" + y + ".png\n";
    }
    EXPECT_EQ(expected, dry.m_strOut);
}

TEST_F(CliJobTest, FullBlockOfTinyTilesWithThirtyTwoWorkersFetchesEveryTileOnce) {
    // The loopback server serves fewer kept connections at once than there are workers; the
    // others wait for a free server thread, so their first answer may take long.
    const CliResult result = RunCli(
        JobArgs(TileUrl(), m_dir.Path(), 511, 511, 32) +
        std::vector<std::string>{"--set", "Timeout_r=240000", "--set", "Headers=", "--json"});
    ASSERT_EQ(0, result.m_nStatus) << result.m_strErr;
    EXPECT_EQ(512 * 512, m_server.Requests("/directory/mapscript.cgi"));
    EXPECT_NE(std::string::npos,
              result.m_strOut.find("\"tiles\":262144,\"done\":262144,\"fetched\":262144,"
                                   "\"skipped\":0,\"failed\":0"))
        << result.m_strOut;
    int missing = 0;
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            const std::string name =
                m_dir.File(std::to_string(x) + "_" + std::to_string(y) + ".png");
            // Comparing the contents of 262144 files would be slow, so every 997th tile in column
            // order is compared, 263 in all, and the rest are checked for presence. 997 shares no
            // factor with 512, so the sample wanders over the rows.
            if ((x * 512 + y) % 997 == 0) {
                EXPECT_EQ(CMapServer::TilePng(x, y, 0), ReadFile(name)) << name;
            } else if (!Exists(name)) {
                // Counted and checked once at the end, so that a failed job does not print a
                // message per tile.
                ++missing;
            }
        }
    }
    EXPECT_EQ(0, missing);
}

}  // namespace
