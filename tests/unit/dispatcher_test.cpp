// The dispatcher with scripted workers on real threads and a view that only records.

#include "engine/TileDispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "net/FiberLoop.h"
#include "output/FolderStore.h"
#include "tests/support/JobView.h"
#include "tests/support/ScriptedDownload.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

constexpr auto TIMEOUT = 120s;  // only ever reached when something is broken

// A door that a test opens once; waiting is bounded.
class Gate {
public:
    void Open() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bOpen = true;
        }
        m_cv.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, TIMEOUT, [this] { return m_bOpen; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bOpen = false;
};

// Records what the dispatcher asks of its front end. Nothing here calls back into the
// dispatcher: the end messages are queued for the test thread, as a front end would.
class FakeView : public CDispatcherView {
public:
    void ShowStartError(const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_startErrors.push_back(text);
    }
    void ShowWorkerError(const std::string& caption, const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_workerErrors.emplace_back(caption, text);
    }
    void PostWorkerFinished() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_nPosts;
        }
        m_cv.notify_all();
    }
    void SetIdle(bool idle) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_idleCalls.push_back(idle);
    }

    // Takes one end message off the queue.
    bool WaitForPost() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, TIMEOUT, [this] { return m_nPosts > 0; })) {
            return false;
        }
        --m_nPosts;
        return true;
    }
    int PendingPosts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nPosts;
    }
    std::vector<std::string> StartErrors() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_startErrors;
    }
    std::vector<std::pair<std::string, std::string>> WorkerErrors() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_workerErrors;
    }
    std::vector<bool> IdleCalls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_idleCalls;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_nPosts = 0;
    std::vector<std::string> m_startErrors;
    std::vector<std::pair<std::string, std::string>> m_workerErrors;
    std::vector<bool> m_idleCalls;
};

class FakeFactory;

// A worker thread whose whole run is a script.
class FakeWorker : public CWorkerBase {
public:
    using Body = std::function<void(FakeWorker&)>;

    FakeWorker(std::function<void()> postFinished, Body body, std::atomic<int>& destroyed,
               std::atomic<int>& stopRequests)
        : m_postFinished(std::move(postFinished)),
          m_body(std::move(body)),
          m_destroyed(destroyed),
          m_nStopRequests(stopRequests) {}
    ~FakeWorker() override {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        ++m_destroyed;
    }

    void SetHost(CWorkerHost* host) override { m_pHost = host; }
    void SetJob(CTileJob* job) override { m_pJob = job; }
    CTileJob* GetJob() const override { return m_pJob; }
    void Start() override {
        if (m_bFailStart) {
            throw std::runtime_error("Can't start the thread");
        }
        m_bRunning = true;
        m_thread = std::thread([this] {
            if (m_body) {
                m_body(*this);
            }
            m_bFinished = true;
            m_postFinished();
            m_bRunning = false;
        });
    }
    bool IsFinished() const override { return m_bFinished; }
    bool IsThreadRunning() const override { return m_bRunning; }
    void WaitForThread() override { m_thread.join(); }
    void RequestStop() override {
        const bool first = m_nStopRequests++ == 0;
        m_bStop = true;
        if (first && m_onFirstStop) {
            m_onFirstStop();
        }
    }

    bool StopRequested() const { return m_bStop; }
    int StopRequests() const { return m_nStopRequests; }
    CWorkerHost& Host() { return *m_pHost; }
    CTileJob& Job() { return *m_pJob; }
    int Index() const { return m_pJob->m_nWorker; }

    bool m_bFailStart = false;
    // Runs inside the first RequestStop, on the thread that stops.
    std::function<void()> m_onFirstStop;

private:
    std::function<void()> m_postFinished;
    Body m_body;
    std::atomic<int>& m_destroyed;
    CWorkerHost* m_pHost = nullptr;
    CTileJob* m_pJob = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bFinished{false};
    std::atomic<bool> m_bStop{false};
    std::atomic<int>& m_nStopRequests;
};

class FakeFactory : public CWorkerFactory {
public:
    std::unique_ptr<CWorkerBase> CreateWorker(std::function<void()> postFinished) override {
        const int index = m_nCreated++;
        auto worker = std::make_unique<FakeWorker>(
            std::move(postFinished), m_makeBody ? m_makeBody(index) : FakeWorker::Body(),
            m_nDestroyed, m_stopRequests.emplace_back(0));
        worker->m_bFailStart = index == m_nFailStartAt;
        m_workers.push_back(worker.get());
        return worker;
    }

    // The script of the worker with that creation index (counted over all jobs).
    std::function<FakeWorker::Body(int)> m_makeBody;
    int m_nFailStartAt = -1;
    int m_nCreated = 0;
    std::atomic<int> m_nDestroyed{0};
    std::vector<FakeWorker*> m_workers;           // valid until the job is reaped
    std::deque<std::atomic<int>> m_stopRequests;  // of every worker ever created, kept
};

// The worker's progress check: false once a stop was asked for.
bool Progress(FakeWorker& worker, std::int32_t done, std::int32_t total) {
    if (worker.StopRequested()) {
        return false;
    }
    worker.Host().SetState(worker.Job(), done > 0 ? WorkerState::Downloading : WorkerState::Sending);
    worker.Host().SetProgress(worker.Job(), done, total);
    return true;
}

// A download: 0 done, 1 failed, 2 aborted.
using Download = std::function<int(FakeWorker&)>;

int QuickDownload(FakeWorker& worker) {
    if (!Progress(worker, 0, 100) || !Progress(worker, 100, 100)) {
        return 2;
    }
    return 0;
}

// Reports progress until stopped; fails if no stop comes in time.
int DownloadUntilStopped(FakeWorker& worker) {
    const auto end = std::chrono::steady_clock::now() + TIMEOUT;
    for (int done = 0; std::chrono::steady_clock::now() < end; ++done) {
        if (!Progress(worker, done % 100, 100)) {
            return 2;
        }
        std::this_thread::sleep_for(1ms);
    }
    return 1;
}

// A worker's life in brief for the host-operation tests: ask, download, report, until nothing
// is left or it fails. The rules that depend on the real loop (going on after failed tiles,
// missing tiles) run through CWorker itself, at the end of this file.
void RunWorker(FakeWorker& worker, const Download& download) {
    CWorkerHost& host = worker.Host();
    CTileJob& job = worker.Job();
    host.SetState(job, WorkerState::Connecting);
    bool failed = false;
    std::string error;
    WorkerState status = WorkerState::Done;
    for (;;) {
        const int next = host.NextJob(job);
        if (next == NEXTJOB_NONE) {
            status = WorkerState::Done;
            break;
        }
        if (next == NEXTJOB_NOLINK) {
            failed = true;
            error = "Can't find suitable link in a page\n" + job.m_request.m_strObject;
            status = WorkerState::Aborted;
            break;
        }
        const int result = download(worker);
        if (result == 0) {
            host.JobDone(job);
            continue;
        }
        failed = true;
        error = result == 1 ? "Download failed" : "";
        status = result == 1 ? WorkerState::Error : WorkerState::Aborted;
        break;
    }
    if (failed) {
        host.ReportError(job, error);
    }
    host.SetState(job, status);
}

FakeWorker::Body Runs(Download download) {
    return [download](FakeWorker& worker) { RunWorker(worker, download); };
}

struct Tile {
    int m_nX;
    int m_nY;
    bool operator==(const Tile&) const = default;
};

JobSettings Settings(int tilesX, int tilesY, int sockets) {
    JobSettings settings;
    settings.Url = "http://tiles.test/map.cgi?x={x}&y={y}";
    settings.X1 = 0;
    settings.X2 = tilesX - 1;
    settings.Y1 = 0;
    settings.Y2 = tilesY - 1;
    settings.Stepx = 1;
    settings.Stepy = 1;
    settings.Maxsockets = sockets;
    settings.Skipexist = 0;
    settings.Path = "/nonexistent-vesk-dir/";
    settings.Filemask = "{tilex}_{tiley}.png";
    settings.Minxy = 0;
    settings.Mintile = 0;
    settings.Method = 0;
    return settings;
}

class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest() {
        m_display.SetupMap(40, 40);
        m_pDispatcher = std::make_unique<CTileDispatcher>(m_view, m_factory, m_display);
    }
    ~DispatcherTest() override { m_pDispatcher.reset(); }

    CTileDispatcher& Dispatcher() { return *m_pDispatcher; }

    // Plays the front end: every end message leads to OnWorkerFinished on this thread.
    bool RunUntilIdle() {
        while (!Dispatcher().IsIdle()) {
            if (!m_view.WaitForPost()) {
                return false;
            }
            Dispatcher().OnWorkerFinished();
        }
        return true;
    }

    // Starts a job in which every worker runs the same script and waits for its end.
    bool RunJob(const JobSettings& settings, FakeWorker::Body body) {
        m_factory.m_makeBody = [body](int) { return body; };
        return Dispatcher().Start(settings) && RunUntilIdle();
    }

    CProgressDisplay::Snapshot Snap() {
        CProgressDisplay::Snapshot snapshot;
        m_display.CopyTo(snapshot);
        return snapshot;
    }

    FakeView m_view;
    FakeFactory m_factory;
    CProgressDisplay m_display;
    std::unique_ptr<CTileDispatcher> m_pDispatcher;
};

TEST_F(DispatcherTest, RefusedStartsShowTheFirstFailingTestAndStartNothing) {
    struct Case {
        std::function<void(JobSettings&)> m_change;
        const char* m_szMessage;
    } cases[] = {
        {[](JobSettings& s) { s.Stepx = 0; }, "Step can't be zero"},
        {[](JobSettings& s) { s.Stepy = 0, s.X2 = -5, s.Url = "bad"; }, "Step can't be zero"},
        {[](JobSettings& s) { s.X1 = 10, s.X2 = 0, s.Stepx = 3; }, "Range error"},
        {[](JobSettings& s) { s.X2 = 512, s.Y2 = -7; }, "Range error"},
        {[](JobSettings& s) { s.Y2 = 512; }, "Number of tiles too high"},
        {[](JobSettings& s) { s.X2 = 512, s.Url = "bad"; }, "Number of tiles too high"},
        {[](JobSettings& s) { s.Url = "not a url"; }, "Wrong syntax of the URL"},
    };
    // A finished job whose state the refusals must leave alone.
    ASSERT_TRUE(RunJob(Settings(3, 2, 1), Runs(QuickDownload)));
    const int created = m_factory.m_nCreated;
    for (const Case& c : cases) {
        JobSettings settings = Settings(3, 2, 2);
        c.m_change(settings);
        EXPECT_FALSE(Dispatcher().Start(settings)) << c.m_szMessage;
        EXPECT_EQ(m_view.StartErrors().back(), c.m_szMessage);
    }
    EXPECT_EQ(m_view.StartErrors().size(), std::size(cases));
    EXPECT_EQ(m_factory.m_nCreated, created);
    EXPECT_EQ(m_view.IdleCalls(), (std::vector<bool>{false, true}));
    EXPECT_TRUE(Dispatcher().IsIdle());
    EXPECT_EQ(Dispatcher().Plan().m_nDone, 6);
    EXPECT_EQ(Dispatcher().Plan().CellState(2, 1), TILE_DONE);
}

TEST_F(DispatcherTest, OneWorkerGetsTheTilesInRowOrderAndEndsIdle) {
    std::vector<Tile> tiles;
    std::vector<std::string> objects;
    std::vector<std::string> files;
    JobSettings settings = Settings(3, 2, 1);
    settings.X1 = 100;
    settings.X2 = 120;
    settings.Stepx = 10;
    m_factory.m_makeBody = [&](int) {
        return Runs([&](FakeWorker& worker) {
            const CTileJob& job = worker.Job();
            tiles.push_back({job.m_nTileX, job.m_nTileY});
            objects.push_back(job.m_request.m_strObject);
            files.push_back(job.m_request.m_strPath + job.m_request.m_strFilemask);
            EXPECT_EQ(job.m_nState, TILE_BUSY);
            EXPECT_EQ(*job.m_pCell, TILE_BUSY);
            return QuickDownload(worker);
        });
    };
    ASSERT_TRUE(Dispatcher().Start(settings));
    EXPECT_EQ(m_view.IdleCalls(), (std::vector<bool>{false}));
    ASSERT_TRUE(RunUntilIdle());

    EXPECT_EQ(tiles, (std::vector<Tile>{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}));
    EXPECT_EQ(objects[0], "/map.cgi?x=100&y=0");
    EXPECT_EQ(objects[5], "/map.cgi?x=120&y=1");
    EXPECT_EQ(files[4], "/nonexistent-vesk-dir/1_1.png");
    const CTilePlan& plan = Dispatcher().Plan();
    for (int x = 0; x < 3; ++x) {
        for (int y = 0; y < 2; ++y) {
            EXPECT_EQ(plan.CellState(x, y), TILE_DONE);
        }
    }
    EXPECT_EQ(plan.m_nDone, 6);
    const auto snapshot = Snap();
    EXPECT_EQ(snapshot.m_status[0], "Done.");
    EXPECT_EQ(snapshot.m_nOverall, 100);
    EXPECT_EQ(snapshot.m_bars[0], 0);
    EXPECT_EQ(m_view.IdleCalls(), (std::vector<bool>{false, true}));
    EXPECT_TRUE(m_view.WorkerErrors().empty());
    EXPECT_EQ(m_factory.m_nDestroyed, 1);
}

TEST_F(DispatcherTest, SeveralWorkersNeverGetTheSameTile) {
    struct Case {
        int m_nTiles;
        int m_nSockets;
        bool m_bSlow;
    } cases[] = {{4, 3, true}, {512, 32, false}};
    for (const Case& c : cases) {
        std::vector<std::vector<Tile>> received(static_cast<std::size_t>(c.m_nSockets));
        const bool slow = c.m_bSlow;
        m_factory.m_makeBody = [&received, slow](int) {
            return Runs([&received, slow](FakeWorker& worker) {
                received[static_cast<std::size_t>(worker.Index())].push_back(
                    {worker.Job().m_nTileX, worker.Job().m_nTileY});
                if (slow) {
                    std::this_thread::sleep_for(1ms);
                }
                return 0;
            });
        };
        JobSettings settings = Settings(c.m_nTiles, c.m_nTiles, c.m_nSockets);
        ASSERT_TRUE(Dispatcher().Start(settings));
        ASSERT_TRUE(RunUntilIdle());

        std::vector<int> count(static_cast<std::size_t>(c.m_nTiles * c.m_nTiles));
        for (const auto& tiles : received) {
            for (const Tile& tile : tiles) {
                ++count[static_cast<std::size_t>(tile.m_nY * c.m_nTiles + tile.m_nX)];
            }
        }
        for (std::size_t i = 0; i < count.size(); ++i) {
            ASSERT_EQ(count[i], 1) << "tile " << i << " of " << c.m_nTiles << " x " << c.m_nTiles;
        }
        EXPECT_EQ(Dispatcher().Plan().m_nDone, c.m_nTiles * c.m_nTiles);
    }
}

TEST_F(DispatcherTest, ExistingFilesAreSkippedInsideOneNextJob) {
    vesktest::TempDir dir;
    for (const char* name : {"0_0.png", "1_0.png", "2_0.png", "4_0.png"}) {
        vesktest::WriteFile(dir.File(name), "tile");
    }
    JobSettings settings = Settings(6, 1, 1);
    settings.Skipexist = 1;
    settings.Path = dir.Path();
    std::vector<Tile> tiles;
    std::vector<int> doneAtFirstTile;
    m_factory.m_makeBody = [&](int) {
        return Runs([&](FakeWorker& worker) {
            tiles.push_back({worker.Job().m_nTileX, worker.Job().m_nTileY});
            if (tiles.size() == 1) {
                const CTilePlan& plan = Dispatcher().Plan();
                doneAtFirstTile = {plan.m_nDone, plan.CellState(0, 0), plan.CellState(2, 0),
                                   plan.CellState(3, 0), plan.CellState(4, 0)};
            }
            return QuickDownload(worker);
        });
    };
    ASSERT_TRUE(Dispatcher().Start(settings));
    ASSERT_TRUE(RunUntilIdle());
    EXPECT_EQ(tiles, (std::vector<Tile>{{3, 0}, {5, 0}}));
    // The tiles before the first one fetched are done; (4, 0) may have been tested in the same
    // run as (3, 0), and then it is done too, but never handed out.
    ASSERT_EQ(doneAtFirstTile.size(), 5u);
    EXPECT_GE(doneAtFirstTile[0], 3);
    EXPECT_EQ(doneAtFirstTile[1], TILE_DONE);
    EXPECT_EQ(doneAtFirstTile[2], TILE_DONE);
    EXPECT_EQ(doneAtFirstTile[3], TILE_BUSY);
    EXPECT_NE(doneAtFirstTile[4], TILE_BUSY);
    EXPECT_EQ(Dispatcher().Plan().m_nDone, 6);
}

// A store whose tiles are what a rule says, asked in runs; it counts the runs, and notes
// whether two ever overlapped.
class CRunStore : public CTileStore {
public:
    using Rule = std::function<Stored(const TileKey&)>;
    CRunStore(Rule rule, bool concurrent) : m_rule(std::move(rule)), m_bConcurrent(concurrent) {}
    std::string Open(const JobSettings&) override { return ""; }
    bool Has(const TileKey& key) override { return m_rule(key) != Stored::NONE; }
    Stored HasImage(const TileKey& key) override { return m_rule(key); }
    void HasRun(const TileKey* keys, std::size_t count, bool checkImage, Stored* stored) override {
        if (m_nInside.fetch_add(1) != 0) {
            m_bOverlapped = true;
        }
        ++m_nRuns;
        CTileStore::HasRun(keys, count, checkImage, stored);
        m_nInside.fetch_sub(1);
    }
    bool ConcurrentHas() const override { return m_bConcurrent; }
    CTileWriter* NewWriter() override { return nullptr; }
    std::string Close() override { return ""; }

    std::atomic<bool> m_bOverlapped{false};
    std::atomic<int> m_nRuns{0};

private:
    Rule m_rule;
    bool m_bConcurrent;
    std::atomic<int> m_nInside{0};
};

// With one worker, skip-existing hands out exactly the tiles a job without it would fetch that
// are not stored (or, with checked tiles, no images), in the same order, row by row and in
// random order, while it tests the stored ones in runs: long stored stretches, isolated gaps,
// a missing stretch across rows.
TEST_F(DispatcherTest, SkipExistingFetchesTheUnstoredTilesInTheOrderOfAJobWithoutIt) {
    constexpr int COLUMNS = 24;
    constexpr int ROWS = 16;
    using Stored = CTileStore::Stored;
    const auto rule = [](const TileKey& key) {
        const std::int64_t index = key.m_nRow * COLUMNS + key.m_nColumn;
        if (index % 53 == 7 || (index >= 200 && index < 230)) {
            return Stored::NONE;
        }
        return index % 41 == 3 ? Stored::NOT_IMAGE : Stored::IMAGE;
    };
    struct Case {
        int m_nRandom;
        int m_nChecktiles;
    } cases[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "random " << c.m_nRandom << ", checked "
                                        << c.m_nChecktiles);
        JobSettings settings = Settings(COLUMNS, ROWS, 1);
        settings.Random = c.m_nRandom;
        settings.Checktiles = c.m_nChecktiles;
        std::vector<Tile> tiles;
        auto body = Runs([&](FakeWorker& worker) {
            tiles.push_back({worker.Job().m_nTileX, worker.Job().m_nTileY});
            return QuickDownload(worker);
        });
        ASSERT_TRUE(RunJob(settings, body));
        std::vector<Tile> expected;
        std::uint64_t refetched = 0;
        for (const Tile& tile : tiles) {
            TileKey key;
            key.m_nColumn = tile.m_nX;
            key.m_nRow = tile.m_nY;
            const Stored stored = rule(key);
            refetched += c.m_nChecktiles != 0 && stored == Stored::NOT_IMAGE;
            if (stored == Stored::NONE || (c.m_nChecktiles != 0 && stored == Stored::NOT_IMAGE)) {
                expected.push_back(tile);
            }
        }
        ASSERT_EQ(tiles.size(), std::size_t{COLUMNS * ROWS});

        CRunStore store(rule, false);
        Dispatcher().SetStore(&store);
        settings.Skipexist = 1;
        tiles.clear();
        ASSERT_TRUE(RunJob(settings, body));
        Dispatcher().SetStore(nullptr);
        EXPECT_EQ(tiles, expected);
        const JobCounts counts = Dispatcher().Counts();
        EXPECT_EQ(counts.m_nFetched, expected.size());
        EXPECT_EQ(counts.m_nSkipped, COLUMNS * ROWS - expected.size());
        EXPECT_EQ(counts.m_nRefetched, refetched);
        EXPECT_EQ(counts.m_nDone, std::uint64_t{COLUMNS * ROWS});
        EXPECT_EQ(Dispatcher().Plan().m_nDone, COLUMNS * ROWS);
        EXPECT_EQ(Snap().m_nOverall, 100);
        // The stored stretches were tested many tiles to a call.
        EXPECT_LT(store.m_nRuns.load(), COLUMNS * ROWS / 4);
    }
}

// Many workers testing their runs at once in a store that allows it, row by row and at random:
// every tile not stored is handed out once, every tile ends done, and the figures add up.
TEST_F(DispatcherTest, ManyWorkersTestingRunsAtOnceHandOutEveryUnstoredTileOnce) {
    constexpr int COLUMNS = 64;
    constexpr int ROWS = 32;
    using Stored = CTileStore::Stored;
    CRunStore store(
        [](const TileKey& key) {
            return (key.m_nColumn * 7 + key.m_nRow) % 11 == 0 ? Stored::NONE : Stored::IMAGE;
        },
        true);
    Dispatcher().SetStore(&store);
    for (const int random : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "random " << random);
        std::mutex mutex;
        std::vector<int> fetched(COLUMNS * ROWS, 0);
        auto body = Runs([&](FakeWorker& worker) {
            const CTileJob& job = worker.Job();
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++fetched[static_cast<std::size_t>(job.m_nTileY * COLUMNS + job.m_nTileX)];
            }
            return QuickDownload(worker);
        });
        JobSettings settings = Settings(COLUMNS, ROWS, 16);
        settings.Skipexist = 1;
        settings.Random = random;
        ASSERT_TRUE(RunJob(settings, body));
        std::uint64_t due = 0;
        for (int y = 0; y < ROWS; ++y) {
            for (int x = 0; x < COLUMNS; ++x) {
                const bool stored = (x * 7 + y) % 11 != 0;
                due += !stored;
                EXPECT_EQ(fetched[static_cast<std::size_t>(y * COLUMNS + x)], stored ? 0 : 1)
                    << x << "," << y;
                EXPECT_EQ(Dispatcher().Plan().CellState(x, y), TILE_DONE) << x << "," << y;
            }
        }
        const JobCounts counts = Dispatcher().Counts();
        EXPECT_EQ(counts.m_nFetched, due);
        EXPECT_EQ(counts.m_nSkipped, std::uint64_t{COLUMNS * ROWS} - due);
        EXPECT_EQ(counts.m_nDone, std::uint64_t{COLUMNS * ROWS});
    }
}

// A stop while tiles of a tested run wait to be fetched, by the user or by an error: none of
// them stays busy, so that the job's record resumes them and no summary counts them as cut
// off; the stored ones stay done, and the tile in flight is as it always was (free after an
// Abort, busy after an error).
TEST_F(DispatcherTest, AStopFreesTheTestedTilesThatWaitForAWorker) {
    constexpr int COLUMNS = 40;
    using Stored = CTileStore::Stored;
    // Stored at first, then a stretch of gaps between stored tiles.
    const auto stored = [](std::int64_t x) { return x < 20 || x % 2 == 0; };
    CRunStore store(
        [&](const TileKey& key) { return stored(key.m_nColumn) ? Stored::IMAGE : Stored::NONE; },
        false);
    Dispatcher().SetStore(&store);
    for (const bool error : {false, true}) {
        SCOPED_TRACE(error ? "error" : "abort");
        Gate fetching;
        int inFlight = -1;
        m_factory.m_makeBody = [&](int) {
            return Runs([&](FakeWorker& worker) {
                inFlight = worker.Job().m_nTileX;
                fetching.Open();
                return error ? 1 : DownloadUntilStopped(worker);
            });
        };
        JobSettings settings = Settings(COLUMNS, 1, 1);
        settings.Skipexist = 1;
        ASSERT_TRUE(Dispatcher().Start(settings));
        ASSERT_TRUE(fetching.Wait());
        if (!error) {
            Dispatcher().OnAbort();
        }
        ASSERT_TRUE(RunUntilIdle());
        EXPECT_EQ(m_view.WorkerErrors().size(), error ? 1u : 0u);
        const CTilePlan& plan = Dispatcher().Plan();
        int done = 0;
        for (int x = 0; x < COLUMNS; ++x) {
            const std::uint8_t state = plan.CellState(x, 0);
            if (error && x == inFlight) {
                EXPECT_EQ(state, TILE_BUSY) << x;
            } else if (!stored(x)) {
                EXPECT_EQ(state, TILE_FREE) << x;
            } else {
                EXPECT_NE(state, TILE_BUSY) << x;
            }
            done += state == TILE_DONE;
        }
        EXPECT_GE(done, 20);
        EXPECT_EQ(plan.m_nDone, done);
        EXPECT_EQ(Dispatcher().Counts().m_nSkipped, static_cast<std::uint64_t>(done));
    }
}

// A store for skip-existing whose Has answers by a rule and notes whether two calls ever
// overlapped.
class CRuleStore : public CTileStore {
public:
    explicit CRuleStore(std::function<bool(const TileKey&)> has) : m_has(std::move(has)) {}
    std::string Open(const JobSettings&) override { return ""; }
    bool Has(const TileKey& key) override {
        if (m_nInside.fetch_add(1) != 0) {
            m_bOverlapped = true;
        }
        const bool has = m_has(key);
        m_nInside.fetch_sub(1);
        return has;
    }
    CTileWriter* NewWriter() override { return nullptr; }
    std::string Close() override { return ""; }

    std::atomic<bool> m_bOverlapped{false};

private:
    std::function<bool(const TileKey&)> m_has;
    std::atomic<int> m_nInside{0};
};

// The store is asked outside the host lock: while one worker waits for its answer, another
// reports to the host.
TEST_F(DispatcherTest, ASlowStoreAnswerHoldsUpNoOtherWorker) {
    std::atomic<bool> asking{false};
    std::atomic<bool> reported{false};
    bool answeredAfterTheReport = false;
    CRuleStore store([&](const TileKey& key) {
        if (key.m_nColumn == 0) {
            asking = true;
            for (int i = 0; i < 10000 && !reported; ++i) {
                std::this_thread::sleep_for(1ms);
            }
            answeredAfterTheReport = reported;
        }
        return false;
    });
    Dispatcher().SetStore(&store);
    m_factory.m_makeBody = [&](int index) -> FakeWorker::Body {
        if (index == 0) {
            return Runs(QuickDownload);
        }
        return [&](FakeWorker& worker) {
            for (int i = 0; i < 10000 && !asking; ++i) {
                std::this_thread::sleep_for(1ms);
            }
            // A change of the row's state takes the host lock.
            worker.Host().SetState(worker.Job(), WorkerState::Connecting);
            reported = true;
            RunWorker(worker, QuickDownload);
        };
    };
    JobSettings settings = Settings(2, 1, 2);
    settings.Skipexist = 1;
    ASSERT_TRUE(Dispatcher().Start(settings));
    ASSERT_TRUE(RunUntilIdle());
    EXPECT_TRUE(answeredAfterTheReport);
    EXPECT_EQ(Dispatcher().Counts().m_nFetched, 2u);
    EXPECT_EQ(Dispatcher().Counts().m_nSkipped, 0u);
    EXPECT_FALSE(store.m_bOverlapped);
}

// Many workers skipping and fetching at once: the store answers one call at a time, every tile
// is handed out once, and every tile ends done.
TEST_F(DispatcherTest, SkipExistingWithManyWorkersAsksTheStoreOneCallAtATime) {
    CRuleStore store([](const TileKey& key) { return (key.m_nColumn + key.m_nRow) % 3 != 0; });
    Dispatcher().SetStore(&store);
    std::mutex mutex;
    std::vector<int> fetched(64 * 8, 0);
    m_factory.m_makeBody = [&](int) {
        return Runs([&](FakeWorker& worker) {
            const CTileJob& job = worker.Job();
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++fetched[static_cast<std::size_t>(job.m_nTileY * 64 + job.m_nTileX)];
            }
            return QuickDownload(worker);
        });
    };
    JobSettings settings = Settings(64, 8, 16);
    settings.Skipexist = 1;
    ASSERT_TRUE(Dispatcher().Start(settings));
    ASSERT_TRUE(RunUntilIdle());
    EXPECT_FALSE(store.m_bOverlapped);
    std::uint64_t due = 0;
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 64; ++x) {
            const bool stored = (x + y) % 3 != 0;
            due += !stored;
            EXPECT_EQ(fetched[static_cast<std::size_t>(y * 64 + x)], stored ? 0 : 1) << x << "," << y;
            EXPECT_EQ(Dispatcher().Plan().CellState(x, y), TILE_DONE);
        }
    }
    const JobCounts counts = Dispatcher().Counts();
    EXPECT_EQ(counts.m_nFetched, due);
    EXPECT_EQ(counts.m_nSkipped, 64u * 8 - due);
    EXPECT_EQ(counts.m_nDone, 64u * 8);
    EXPECT_EQ(Snap().m_nOverall, 100);
}

// What the worker saw at each step of a link-mode tile.
struct LinkSteps {
    std::vector<int> m_results;
    std::vector<int> m_states;
    std::vector<int> m_done;
    std::vector<CRequestTemplate> m_requests;
    std::vector<std::string> m_links;
};

FakeWorker::Body LinkWorker(LinkSteps& steps, std::vector<std::string> values,
                            const CTilePlan& plan) {
    return [&steps, values, &plan](FakeWorker& worker) {
        CWorkerHost& host = worker.Host();
        CTileJob& job = worker.Job();
        auto note = [&](int result) {
            steps.m_results.push_back(result);
            steps.m_states.push_back(*job.m_pCell);
            steps.m_done.push_back(plan.m_nDone);
            steps.m_requests.push_back(job.m_request);
            steps.m_links.push_back(job.m_strLink);
        };
        note(host.NextJob(job));
        for (const std::string& value : values) {
            host.OnTag(job, "IMG", "SRC", value);
        }
        host.JobDone(job);
        note(NEXTJOB_READY);
        const int second = host.NextJob(job);
        note(second);
        if (second == NEXTJOB_READY) {
            host.JobDone(job);
            note(NEXTJOB_READY);
        } else {
            host.ReportError(job,
                             "Can't find suitable link in a page\n" + job.m_request.m_strObject);
        }
    };
}

JobSettings LinkSettings() {
    JobSettings settings = Settings(2, 1, 1);
    settings.Url = "http://host.test/maps/map.cgi?x={x}";
    settings.Url2 = "tile";
    settings.Alternative = 1;
    settings.Method = 1;
    settings.Variables = {{"a", "{x}"}};
    return settings;
}

TEST_F(DispatcherTest, LinkModeFetchesThePageThenTheRewrittenLinkAndCountsOnce) {
    JobSettings settings = LinkSettings();
    // The second pair applies to what the first one wrote.
    settings.Replace11 = "thumb";
    settings.Replace12 = "mid";
    settings.Replace21 = "mid";
    settings.Replace22 = "full";
    LinkSteps steps;
    ASSERT_TRUE(RunJob(
        settings, LinkWorker(steps, {"thumb/other.gif", "thumb/tile7.gif"}, Dispatcher().Plan())));
    ASSERT_EQ(steps.m_results.size(), 4u);
    EXPECT_EQ(steps.m_results,
              (std::vector<int>{NEXTJOB_READY, NEXTJOB_READY, NEXTJOB_READY, NEXTJOB_READY}));
    EXPECT_EQ(steps.m_states,
              (std::vector<int>{TILE_BUSY, TILE_PAGE_DONE, TILE_PAGE_DONE, TILE_DONE}));
    EXPECT_EQ(steps.m_done, (std::vector<int>{0, 0, 0, 1}));

    const CRequestTemplate& page = steps.m_requests[0];
    EXPECT_TRUE(page.m_bLinkMode);
    EXPECT_EQ(page.m_nMethod, 1);
    EXPECT_EQ(page.m_strObject, "/maps/map.cgi?x=0");
    const CRequestTemplate& link = steps.m_requests[2];
    EXPECT_FALSE(link.m_bLinkMode);
    EXPECT_EQ(link.m_nMethod, 0);
    EXPECT_EQ(link.m_strServer, "host.test");
    EXPECT_EQ(link.m_strObject, "/maps/full/tile7.gif");
    EXPECT_EQ(steps.m_links[2], "http://host.test/maps/full/tile7.gif");
    // The tile keeps its file name and directory.
    EXPECT_EQ(link.m_strFilemask, "0_0.png");
    EXPECT_EQ(link.m_strPath, page.m_strPath);
    EXPECT_TRUE(m_view.WorkerErrors().empty());
}

TEST_F(DispatcherTest, LinkModeWithoutASuitableLinkReportsOnce) {
    struct Case {
        std::vector<std::string> m_values;
    } cases[] = {
        {{}},
        {{"other.gif"}},
        {{"tile1.gif", "mailto:tile"}},
        // Absolute but not a URL that can be split: the page must not be stored as the tile.
        {{"bad scheme://tile"}},
    };
    for (const Case& c : cases) {
        FakeView view;
        FakeFactory factory;
        CTileDispatcher dispatcher(view, factory, m_display);
        LinkSteps steps;
        factory.m_makeBody = [&](int) { return LinkWorker(steps, c.m_values, dispatcher.Plan()); };
        ASSERT_TRUE(dispatcher.Start(LinkSettings()));
        while (!dispatcher.IsIdle()) {
            ASSERT_TRUE(view.WaitForPost());
            dispatcher.OnWorkerFinished();
        }
        ASSERT_EQ(steps.m_results.size(), 3u);
        EXPECT_EQ(steps.m_results[2], NEXTJOB_NOLINK);
        EXPECT_EQ(steps.m_states[2], TILE_PAGE_DONE);
        EXPECT_EQ(steps.m_requests[2].m_strObject, "/maps/map.cgi?x=0");
        EXPECT_EQ(dispatcher.Plan().m_nDone, 0);
        const auto errors = view.WorkerErrors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].first, "Error in socket 1");
        EXPECT_EQ(errors[0].second, "Can't find suitable link in a page\n/maps/map.cgi?x=0");
    }
}

TEST_F(DispatcherTest, OnTagKeepsTheLastQualifyingAttribute) {
    struct Report {
        const char* m_szTag;
        const char* m_szAttribute;
        const char* m_szValue;
    };
    struct Case {
        std::vector<Report> m_reports;
        const char* m_szLink;
    } cases[] = {
        {{{"IMG", "SRC", "tile7.gif"}}, "http://host.example/maps/tile7.gif"},
        {{{"A", "HREF", "/img/tile7.gif"}}, "http://host.example/img/tile7.gif"},
        {{{"INPUT", "SRC", "tile1"}}, "http://host.example/maps/tile1"},
        {{{"FRAME", "SRC", "tile2"}}, "http://host.example/maps/tile2"},
        {{{"EMBED", "SRC", "tile3"}}, "http://host.example/maps/tile3"},
        {{{"FORM", "ACTION", "tile4"}}, "http://host.example/maps/tile4"},
        {{{"IMG", "USEMAP", "tile5"}}, "http://host.example/maps/tile5"},
        {{{"LINK", "HREF", "tile.css"}, {"IMG", "LOWSRC", "tile.gif"}, {"A", "SRC", "tile.gif"}},
         ""},
        {{{"img", "src", "tile.gif"}}, ""},
        {{{"A", "HREF", "Tile7.gif"}}, ""},
        {{{"IMG", "SRC", "tile1.gif"}, {"A", "HREF", "tile2.gif"}},
         "http://host.example/maps/tile2.gif"},
        {{{"IMG", "SRC", "tile1.gif"}, {"A", "HREF", "other.gif"}},
         "http://host.example/maps/tile1.gif"},
        {{{"A", "HREF", "tile1.gif"}, {"A", "HREF", "mailto:tile"}}, ""},
        {{{"A", "HREF", "tile1.gif"}, {"A", "HREF", "javascript:tile()"}}, ""},
    };
    JobSettings settings = Settings(1, 1, 1);
    settings.Url = "http://host.example/maps/map.cgi?x={x}";
    settings.Url2 = "tile";
    std::vector<std::string> links;
    auto body = [&](FakeWorker& worker) {
        CTileJob& job = worker.Job();
        worker.Host().NextJob(job);
        for (const Case& c : cases) {
            job.m_strLink.clear();
            for (const Report& report : c.m_reports) {
                worker.Host().OnTag(job, report.m_szTag, report.m_szAttribute, report.m_szValue);
            }
            links.push_back(job.m_strLink);
        }
    };
    for (const int alternative : {1, 0}) {
        links.clear();
        settings.Alternative = alternative;
        ASSERT_TRUE(RunJob(settings, body));
        ASSERT_EQ(links.size(), std::size(cases));
        for (std::size_t i = 0; i < links.size(); ++i) {
            EXPECT_EQ(links[i], alternative != 0 ? cases[i].m_szLink : "")
                << "case " << i << ", link mode " << alternative;
        }
    }
}

TEST_F(DispatcherTest, FormFieldsAreExpandedForEveryTileInListOrder) {
    JobSettings settings = Settings(2, 2, 1);
    settings.X1 = 10;
    settings.X2 = 15;
    settings.Stepx = 5;
    settings.Method = 1;
    settings.Variables = {{"n{tilex}", "v{y}"}, {"second", "{x}"}};
    std::vector<FormFieldList> fields;
    m_factory.m_makeBody = [&](int) {
        return Runs([&](FakeWorker& worker) {
            fields.push_back(worker.Job().m_request.m_fields);
            EXPECT_TRUE(worker.Job().m_template.m_fields.empty());
            return QuickDownload(worker);
        });
    };
    ASSERT_TRUE(Dispatcher().Start(settings));
    // The job works on its own copy of the settings.
    settings.Variables.clear();
    ASSERT_TRUE(RunUntilIdle());
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0], (FormFieldList{{"n0", "v0"}, {"second", "10"}}));
    EXPECT_EQ(fields[1], (FormFieldList{{"n1", "v0"}, {"second", "15"}}));
    EXPECT_EQ(fields[3], (FormFieldList{{"n1", "v1"}, {"second", "15"}}));

    fields.clear();
    ASSERT_TRUE(RunJob(settings, Runs([&](FakeWorker& worker) {
                           fields.push_back(worker.Job().m_request.m_fields);
                           return QuickDownload(worker);
                       })));
    ASSERT_EQ(fields.size(), 4u);
    for (const FormFieldList& list : fields) {
        EXPECT_TRUE(list.empty());
    }
}

TEST_F(DispatcherTest, RandomOrderIsTheSameOnEveryRun) {
    JobSettings settings = Settings(5, 4, 1);
    settings.Random = 1;
    std::vector<Tile> tiles;
    auto body = Runs([&](FakeWorker& worker) {
        tiles.push_back({worker.Job().m_nTileX, worker.Job().m_nTileY});
        return QuickDownload(worker);
    });
    ASSERT_TRUE(RunJob(settings, body));
    const std::vector<Tile> first = tiles;
    tiles.clear();
    ASSERT_TRUE(RunJob(settings, body));
    EXPECT_EQ(tiles, first);
    ASSERT_EQ(first.size(), 20u);
    std::vector<int> count(20);
    for (const Tile& tile : first) {
        ++count[static_cast<std::size_t>(tile.m_nY * 5 + tile.m_nX)];
    }
    EXPECT_EQ(count, std::vector<int>(20, 1));
    EXPECT_NE(first[1], (Tile{1, 0}));  // not the row order
}

// Tracks every text a status row shows, through the display's change notification.
class StatusHistory {
public:
    explicit StatusHistory(CProgressDisplay& display) : m_display(display) {
        display.m_onChanged = [this] { Record(); };
    }
    ~StatusHistory() { m_display.m_onChanged = nullptr; }
    std::vector<std::string> Row(int row) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_rows[static_cast<std::size_t>(row)];
    }

private:
    void Record() {
        CProgressDisplay::Snapshot snapshot;
        m_display.CopyTo(snapshot);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (std::size_t i = 0; i < CProgressDisplay::ROWS; ++i) {
            if (m_rows[i].empty() || m_rows[i].back() != snapshot.m_status[i]) {
                m_rows[i].push_back(snapshot.m_status[i]);
            }
        }
    }

    CProgressDisplay& m_display;
    std::mutex m_mutex;
    std::array<std::vector<std::string>, CProgressDisplay::ROWS> m_rows;
};

bool Contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST_F(DispatcherTest, AnErrorWhileOthersRunGivesOneBoxAndStopsTheRest) {
    StatusHistory history(m_display);
    std::atomic<int> downloading{0};
    m_factory.m_makeBody = [&](int index) {
        if (index == 1) {
            return Runs([&](FakeWorker&) {
                EXPECT_TRUE(vesktest::WaitFor([&] { return downloading.load() == 2; }));
                return 1;
            });
        }
        return Runs([&](FakeWorker& worker) {
            ++downloading;
            return DownloadUntilStopped(worker);
        });
    };
    ASSERT_TRUE(Dispatcher().Start(Settings(10, 10, 3)));
    ASSERT_TRUE(RunUntilIdle());

    const auto errors = m_view.WorkerErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              std::make_pair(std::string("Error in socket 2"), std::string("Download failed")));
    const auto snapshot = Snap();
    EXPECT_EQ(snapshot.m_status[0], "Aborted.");
    EXPECT_EQ(snapshot.m_status[1], "Error.");
    EXPECT_EQ(snapshot.m_status[2], "Aborted.");
    EXPECT_TRUE(Contains(history.Row(0), "Stopping process .."));
    EXPECT_TRUE(Contains(history.Row(2), "Stopping process .."));
    // The three tiles handed out stay busy; nothing was finished.
    const CTilePlan& plan = Dispatcher().Plan();
    EXPECT_EQ(plan.m_nDone, 0);
    int busy = 0;
    for (int i = 0; i < 100; ++i) {
        busy += plan.CellState(i % 10, i / 10) == TILE_BUSY ? 1 : 0;
    }
    EXPECT_EQ(busy, 3);
    EXPECT_EQ(m_view.IdleCalls(), (std::vector<bool>{false, true}));
    EXPECT_FALSE(Dispatcher().IsStopping());
}

// "Abort" on this thread while a worker reports its error: whichever stop comes first does
// the work, no worker is asked to stop twice, and at most one box is shown.
TEST_F(DispatcherTest, AbortRacingAnErrorStopsEveryWorkerOnce) {
    for (int round = 0; round < 10; ++round) {
        FakeView view;
        FakeFactory factory;
        CTileDispatcher dispatcher(view, factory, m_display);
        std::atomic<int> downloading{0};
        Gate fail;
        factory.m_makeBody = [&](int index) {
            if (index == 1) {
                return Runs([&](FakeWorker&) {
                    EXPECT_TRUE(fail.Wait());
                    return 1;
                });
            }
            return Runs([&](FakeWorker& worker) {
                ++downloading;
                return DownloadUntilStopped(worker);
            });
        };
        ASSERT_TRUE(dispatcher.Start(Settings(10, 10, 3)));
        ASSERT_TRUE(vesktest::WaitFor([&] { return downloading.load() == 2; }));
        fail.Open();
        dispatcher.OnAbort();
        while (!dispatcher.IsIdle()) {
            ASSERT_TRUE(view.WaitForPost());
            dispatcher.OnWorkerFinished();
        }
        EXPECT_LE(view.WorkerErrors().size(), 1u);
        // Workers 0 and 2 end only when stopped; the failing one may be gone before the
        // stop reaches it.
        ASSERT_EQ(factory.m_stopRequests.size(), 3u);
        EXPECT_EQ(factory.m_stopRequests[0].load(), 1) << "round " << round;
        EXPECT_LE(factory.m_stopRequests[1].load(), 1) << "round " << round;
        EXPECT_EQ(factory.m_stopRequests[2].load(), 1) << "round " << round;
    }
}

// A worker that fails while "Abort" is still stopping the others reports silently: the stop
// has begun before the first worker is asked to stop.
TEST_F(DispatcherTest, AnErrorWhileAbortIsStoppingShowsNoBox) {
    std::atomic<int> downloading{0};
    Gate fail;
    m_factory.m_makeBody = [&](int index) {
        if (index == 1) {
            return Runs([&](FakeWorker&) {
                EXPECT_TRUE(fail.Wait());
                return 1;
            });
        }
        return Runs([&](FakeWorker& worker) {
            ++downloading;
            return DownloadUntilStopped(worker);
        });
    };
    ASSERT_TRUE(Dispatcher().Start(Settings(10, 10, 3)));
    ASSERT_TRUE(vesktest::WaitFor([&] { return downloading.load() == 2; }));
    FakeWorker* failing = m_factory.m_workers[1];
    m_factory.m_workers[0]->m_onFirstStop = [&] {
        fail.Open();
        EXPECT_TRUE(vesktest::WaitFor([&] { return failing->IsFinished(); }));
    };
    Dispatcher().OnAbort();
    ASSERT_TRUE(RunUntilIdle());
    EXPECT_TRUE(m_view.WorkerErrors().empty());
    EXPECT_EQ(Snap().m_status[1], "Error.");
}

TEST_F(DispatcherTest, AbortBetweenTilesStopsAtTheNextRequest) {
    Gate between;
    Gate resume;
    m_factory.m_makeBody = [&](int) {
        return [&](FakeWorker& worker) {
            CWorkerHost& host = worker.Host();
            CTileJob& job = worker.Job();
            ASSERT_EQ(host.NextJob(job), NEXTJOB_READY);
            ASSERT_EQ(QuickDownload(worker), 0);
            host.JobDone(job);
            between.Open();
            EXPECT_TRUE(resume.Wait());
            RunWorker(worker, QuickDownload);
        };
    };
    ASSERT_TRUE(Dispatcher().Start(Settings(3, 1, 1)));
    ASSERT_TRUE(between.Wait());
    Dispatcher().OnAbort();
    EXPECT_FALSE(Dispatcher().IsIdle());
    EXPECT_TRUE(Dispatcher().IsStopping());
    EXPECT_EQ(m_factory.m_workers[0]->StopRequests(), 1);
    EXPECT_EQ(Snap().m_status[0], "Stopping process ..");
    EXPECT_EQ(m_view.IdleCalls(), (std::vector<bool>{false}));
    resume.Open();
    ASSERT_TRUE(RunUntilIdle());

    EXPECT_TRUE(m_view.WorkerErrors().empty());
    EXPECT_EQ(Snap().m_status[0], "Aborted.");
    const CTilePlan& plan = Dispatcher().Plan();
    EXPECT_EQ(plan.CellState(0, 0), TILE_DONE);
    // The tile the stop cut off is not stored: it is free again, not shown in flight.
    EXPECT_EQ(plan.CellState(1, 0), TILE_FREE);
    EXPECT_EQ(plan.CellState(2, 0), TILE_FREE);
    EXPECT_EQ(plan.m_nDone, 1);
    EXPECT_EQ(m_view.IdleCalls(), (std::vector<bool>{false, true}));
}

TEST_F(DispatcherTest, PauseHandsOutNoTileUntilResumeAndAStopEndsThePausedWorkers) {
    constexpr int COLUMNS = 8;
    constexpr int ROWS = 5;
    constexpr int SOCKETS = 3;
    // The paused job that is stopped comes first: the next job starts unpaused.
    for (const bool resume : {false, true}) {
        std::mutex lock;
        std::vector<int> count(COLUMNS * ROWS);
        std::atomic<int> handed{0};
        m_factory.m_makeBody = [&](int) {
            return Runs([&](FakeWorker& worker) {
                {
                    std::lock_guard<std::mutex> guard(lock);
                    ++count[static_cast<std::size_t>(worker.Job().m_nTileY * COLUMNS +
                                                     worker.Job().m_nTileX)];
                }
                ++handed;
                std::this_thread::sleep_for(2ms);
                return QuickDownload(worker);
            });
        };
        ASSERT_TRUE(Dispatcher().Start(Settings(COLUMNS, ROWS, SOCKETS)));
        ASSERT_TRUE(vesktest::WaitFor([&] { return handed.load() >= SOCKETS; }));
        Dispatcher().Pause();
        // Each worker finishes the tile it holds, then waits.
        ASSERT_TRUE(vesktest::WaitFor([&] {
            for (int i = 0; i < SOCKETS; ++i) {
                if (Dispatcher().StatusOf(i).m_nState != WorkerState::Paused) {
                    return false;
                }
            }
            return true;
        }));
        const int atPause = handed.load();
        EXPECT_LT(atPause, COLUMNS * ROWS);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(handed.load(), atPause);
        EXPECT_EQ(Dispatcher().JobTilesDone(), static_cast<std::uint64_t>(atPause));
        EXPECT_FALSE(Dispatcher().IsIdle());
        EXPECT_EQ(Snap().m_status[0], "Paused.");
        if (resume) {
            Dispatcher().Resume();
            ASSERT_TRUE(RunUntilIdle());
            EXPECT_EQ(handed.load(), COLUMNS * ROWS);
            for (std::size_t i = 0; i < count.size(); ++i) {
                EXPECT_EQ(count[i], 1) << "tile " << i;
            }
        } else {
            // A stop reaches the waiting workers: the job ends with nothing more fetched.
            Dispatcher().OnAbort();
            ASSERT_TRUE(RunUntilIdle());
            EXPECT_EQ(handed.load(), atPause);
            EXPECT_EQ(Dispatcher().Plan().m_nDone, atPause);
        }
    }
}

TEST_F(DispatcherTest, WorkersAreReapedOnlyAfterTheLastHasEnded) {
    Gate release;
    m_factory.m_makeBody = [&](int index) -> FakeWorker::Body {
        if (index == 1) {
            return [&](FakeWorker& worker) {
                EXPECT_TRUE(release.Wait());
                RunWorker(worker, QuickDownload);
            };
        }
        return Runs(QuickDownload);
    };
    ASSERT_TRUE(Dispatcher().Start(Settings(2, 1, 2)));
    ASSERT_TRUE(m_view.WaitForPost());
    Dispatcher().OnWorkerFinished();
    EXPECT_FALSE(Dispatcher().IsIdle());
    EXPECT_EQ(m_factory.m_nDestroyed, 0);
    EXPECT_EQ(m_view.IdleCalls(), (std::vector<bool>{false}));
    // A repeated message changes nothing either.
    Dispatcher().OnWorkerFinished();
    EXPECT_FALSE(Dispatcher().IsIdle());

    release.Open();
    ASSERT_TRUE(RunUntilIdle());
    EXPECT_EQ(m_factory.m_nDestroyed, 2);
    EXPECT_EQ(m_view.IdleCalls(), (std::vector<bool>{false, true}));
    EXPECT_EQ(Snap().m_status[0], "Done.");
    EXPECT_EQ(Snap().m_status[1], "Done.");
    EXPECT_EQ(Dispatcher().Plan().m_nDone, 2);
}

TEST_F(DispatcherTest, WithoutSocketsTheJobRunsUntilAbort) {
    for (const int sockets : {0, -3}) {
        ASSERT_TRUE(Dispatcher().Start(Settings(3, 3, sockets)));
        EXPECT_EQ(m_factory.m_nCreated, 0);
        EXPECT_FALSE(Dispatcher().IsIdle());
        Dispatcher().OnWorkerFinished();
        EXPECT_FALSE(Dispatcher().IsIdle());
        EXPECT_FALSE(Dispatcher().Start(Settings(3, 3, 1)));  // one job at a time
        Dispatcher().OnAbort();
        EXPECT_TRUE(Dispatcher().IsIdle());
        EXPECT_FALSE(Dispatcher().IsStopping());
    }
    EXPECT_EQ(m_view.IdleCalls(), (std::vector<bool>{false, true, false, true}));
    EXPECT_TRUE(m_view.StartErrors().empty());
}

TEST_F(DispatcherTest, WorkersBeyondTheShownRowsLeaveThemButMoveTheOverallBarAndTheMap) {
    std::vector<CProgressDisplay::Snapshot> seen;
    m_factory.m_makeBody = [&](int index) -> FakeWorker::Body {
        if (index < 5) {
            return {};
        }
        return [&, index](FakeWorker& worker) {
            CWorkerHost& host = worker.Host();
            CTileJob& job = worker.Job();
            // A row of its own in the model, which the dialog does not show.
            EXPECT_EQ(job.m_pStatus, m_display.StatusRow(index));
            EXPECT_EQ(job.m_pProgress, m_display.ProgressRow(index));
            host.SetState(job, WorkerState::Connecting);
            ASSERT_EQ(host.NextJob(job), NEXTJOB_READY);
            host.SetProgress(job, 50, 100);
            seen.emplace_back();
            m_display.CopyTo(seen.back());
            host.JobDone(job);
            seen.emplace_back();
            m_display.CopyTo(seen.back());
            ASSERT_EQ(host.NextJob(job), NEXTJOB_NONE);
        };
    };
    ASSERT_TRUE(Dispatcher().Start(Settings(1, 1, 6)));
    ASSERT_TRUE(RunUntilIdle());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].m_nOverall, 0);
    EXPECT_EQ(seen[1].m_nOverall, 100);
    for (const auto& snapshot : seen) {
        EXPECT_EQ(snapshot.m_bars, (std::array<int, 5>{}));
        EXPECT_EQ(snapshot.m_status[0], "Idle");
        EXPECT_EQ(snapshot.m_status[4], "Idle");
    }
    const auto pixel = [](const CProgressDisplay::Snapshot& s) { return s.m_map.m_pixels[820]; };
    EXPECT_EQ(pixel(seen[0]), MAP_BUSY);
    EXPECT_EQ(pixel(seen[1]), MAP_DONE);
    EXPECT_EQ(Dispatcher().Plan().m_nDone, 1);
}

TEST_F(DispatcherTest, ARowShowsEveryChangeOfItsBarAndTextAcrossTiles) {
    // Repeated calls may leave the display alone, but every call must leave the row as a
    // drawing at that call would: the finished tile sets the bar back to 0, so the next
    // tile's first position must show again even when it equals the last one sent.
    struct Step {
        WorkerState m_nState;
        const char* m_szStatus;  // the row's text afterwards
        std::int32_t m_nDone;
        std::int32_t m_nTotal;
        bool m_bFinish;  // the tile is done after this step
        int m_nBar;      // the row's bar afterwards
    };
    const std::vector<Step> steps = {
        {WorkerState::Sending, "Sending request ..", 0, 100, false, 0},
        {WorkerState::Downloading, "Downloading ..", 50, 100, false, 50},
        {WorkerState::Downloading, "Downloading ..", 50, 100, false, 50},
        {WorkerState::Downloading, "Downloading ..", 50, 100, true, 0},
        {WorkerState::Downloading, "Downloading ..", 50, 100, false, 50},
        {WorkerState::Downloading, "Downloading ..", 70, 0, false, 0},
        {WorkerState::Downloading, "Downloading ..", 70, 0, false, 0},
        {WorkerState::Downloading, "Downloading ..", 100, 100, true, 0},
    };
    std::vector<CProgressDisplay::Snapshot> seen;
    m_factory.m_makeBody = [&](int) -> FakeWorker::Body {
        return [&](FakeWorker& worker) {
            CWorkerHost& host = worker.Host();
            CTileJob& job = worker.Job();
            ASSERT_EQ(host.NextJob(job), NEXTJOB_READY);
            for (const Step& step : steps) {
                host.SetState(job, step.m_nState);
                host.SetProgress(job, step.m_nDone, step.m_nTotal);
                if (step.m_bFinish) {
                    host.JobDone(job);
                    ASSERT_EQ(host.NextJob(job), NEXTJOB_READY);
                }
                seen.emplace_back();
                m_display.CopyTo(seen.back());
            }
        };
    };
    ASSERT_TRUE(Dispatcher().Start(Settings(2, 2, 1)));
    ASSERT_TRUE(RunUntilIdle());
    ASSERT_EQ(seen.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(seen[i].m_status[0], steps[i].m_szStatus) << "step " << i;
        EXPECT_EQ(seen[i].m_bars[0], steps[i].m_nBar) << "step " << i;
    }
    EXPECT_EQ(seen.back().m_nOverall, 50);
}

// The job's bytes count each attempt's body once: a download reports its running count, a
// smaller count is a new attempt from the start, and every tile's end (done, failed, missing,
// the next request) starts the count afresh.
TEST_F(DispatcherTest, BytesCountEveryAttemptOfEveryTileOnce) {
    struct Step {
        std::int32_t m_nDone;  // -1: JobDone and NextJob
        std::uint64_t m_nBytes;
    };
    const std::vector<Step> steps = {
        {0, 0},      {100, 100}, {300, 300},  {300, 300},  // repeats add nothing
        {50, 350},   {80, 380},                            // a second attempt from its start
        {0, 380},    {60, 440},                            // a count of 0 starts one too
        {-1, 440},   {150, 590},                           // the next tile starts at 0
        {-1, 590},   {0, 590},    {20, 610},
    };
    std::vector<std::uint64_t> bytes;
    std::vector<std::int64_t> attempt;
    m_factory.m_makeBody = [&](int) -> FakeWorker::Body {
        return [&](FakeWorker& worker) {
            CWorkerHost& host = worker.Host();
            CTileJob& job = worker.Job();
            ASSERT_EQ(host.NextJob(job), NEXTJOB_READY);
            for (const Step& step : steps) {
                if (step.m_nDone < 0) {
                    host.JobDone(job);
                    ASSERT_EQ(host.NextJob(job), NEXTJOB_READY);
                } else {
                    host.SetProgress(job, step.m_nDone, 1000);
                }
                bytes.push_back(Dispatcher().Counts().m_nBytes);
                attempt.push_back(Dispatcher().StatusOf(0).m_nAttemptBytes);
            }
            host.JobDone(job);
        };
    };
    ASSERT_TRUE(Dispatcher().Start(Settings(4, 1, 1)));
    ASSERT_TRUE(RunUntilIdle());
    ASSERT_EQ(bytes.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(bytes[i], steps[i].m_nBytes) << "step " << i;
        if (steps[i].m_nDone >= 0) {
            EXPECT_EQ(attempt[i], steps[i].m_nDone) << "step " << i;
        }
    }
    const JobCounts counts = Dispatcher().Counts();
    EXPECT_EQ(counts.m_nBytes, 610u);
    EXPECT_EQ(counts.m_nFetched, 3u);
    EXPECT_EQ(counts.m_nDone, 3u);
    // A new job counts from zero.
    ASSERT_TRUE(RunJob(Settings(2, 1, 2), Runs(QuickDownload)));
    EXPECT_EQ(Dispatcher().Counts().m_nBytes, 200u);
    EXPECT_EQ(Dispatcher().Counts().m_nFetched, 2u);
}

// What each worker does, with its detail, is readable on any thread while the job runs; a
// stop shows on the workers still at work and leaves the ended ones as they ended.
TEST_F(DispatcherTest, EveryWorkerPublishesItsStateAndAStopShowsOnTheBusyOnes) {
    std::atomic<int> seenStopping{0};
    m_factory.m_makeBody = [&](int index) -> FakeWorker::Body {
        return [&, index](FakeWorker& worker) {
            CWorkerHost& host = worker.Host();
            CTileJob& job = worker.Job();
            if (index == 0) {
                host.SetState(job, WorkerState::Done);
                return;
            }
            host.SetState(job, WorkerState::WaitingServer, 30);
            for (int i = 0; i < 10000 && !worker.StopRequested(); ++i) {
                std::this_thread::sleep_for(1ms);
            }
            if (Dispatcher().StatusOf(index).m_nState == WorkerState::Stopping) {
                ++seenStopping;
            }
            host.SetState(job, WorkerState::Aborted);
        };
    };
    EXPECT_EQ(Dispatcher().StatusOf(0).m_nState, WorkerState::Idle);
    ASSERT_TRUE(Dispatcher().Start(Settings(2, 2, 3)));
    const auto busy = [&](int worker) {
        const WorkerStatus status = Dispatcher().StatusOf(worker);
        return status.m_nState == WorkerState::WaitingServer && status.m_nDetail == 30;
    };
    for (int i = 0; i < 10000 && !(Dispatcher().StatusOf(0).m_nState == WorkerState::Done &&
                                   busy(1) && busy(2));
         ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(busy(1) && busy(2));
    EXPECT_EQ(Snap().m_status[1], "Server busy: waiting 30 s ..");
    Dispatcher().OnAbort();
    ASSERT_TRUE(RunUntilIdle());
    EXPECT_EQ(seenStopping, 2);
    EXPECT_EQ(Dispatcher().StatusOf(0).m_nState, WorkerState::Done);
    EXPECT_EQ(Dispatcher().StatusOf(1).m_nState, WorkerState::Aborted);
    EXPECT_EQ(Dispatcher().StatusOf(2).m_nState, WorkerState::Aborted);
    EXPECT_EQ(Dispatcher().StatusOf(3).m_nState, WorkerState::Idle);  // the job has 3
    EXPECT_EQ(Dispatcher().StatusOf(-1).m_nState, WorkerState::Idle);
    EXPECT_EQ(Snap().m_status[2], "Aborted.");
}

TEST_F(DispatcherTest, AWorkerThatCannotStartEndsTheJob) {
    m_factory.m_nFailStartAt = 2;
    m_factory.m_makeBody = [](int) { return Runs(DownloadUntilStopped); };
    EXPECT_FALSE(Dispatcher().Start(Settings(4, 4, 3)));
    EXPECT_EQ(m_view.StartErrors(),
              (std::vector<std::string>{"Can't start a worker: Can't start the thread"}));
    ASSERT_TRUE(RunUntilIdle());
    EXPECT_EQ(m_factory.m_nDestroyed, 3);
    EXPECT_TRUE(m_view.WorkerErrors().empty());
    EXPECT_EQ(m_view.IdleCalls().back(), true);
    // The next job starts normally.
    m_factory.m_nFailStartAt = -1;
    ASSERT_TRUE(RunJob(Settings(2, 2, 2), Runs(QuickDownload)));
    EXPECT_EQ(Dispatcher().Plan().m_nDone, 4);
}

TEST_F(DispatcherTest, DestroyingTheDispatcherStopsAndJoinsItsWorkers) {
    m_factory.m_makeBody = [](int) { return Runs(DownloadUntilStopped); };
    ASSERT_TRUE(Dispatcher().Start(Settings(4, 4, 3)));
    ASSERT_TRUE(vesktest::WaitFor([&] { return Snap().m_status[2] == "Downloading .."; }));
    m_pDispatcher.reset();
    EXPECT_EQ(m_factory.m_nDestroyed, 3);
    EXPECT_TRUE(m_view.WorkerErrors().empty());
    EXPECT_EQ(Snap().m_status[0], "Aborted.");
}

// The real worker loop (CWorker) with scripted downloads: what the dispatcher does with failed,
// missing and linkless tiles as real workers report them.
class CScriptedNetFactory : public CWorkerFactory {
public:
    explicit CScriptedNetFactory(vesktest::CScriptedDownload::Script script)
        : m_script(std::move(script)) {}
    std::unique_ptr<CWorkerBase> CreateWorker(std::function<void()> postFinished) override {
        return vesktest::MakeScriptedWorker(std::move(postFinished), m_script);
    }

private:
    vesktest::CScriptedDownload::Script m_script;
};

// Tiles of column 1 fail, tile (2,0) is missing, the rest are done.
DownloadResult ColumnFails(CDownloadOwner& owner, const CRequestTemplate& request,
                           std::string& error) {
    if (owner.OnProgress(0, 1) == 0) {
        return DownloadResult::Aborted;
    }
    if (request.m_strObject.find("x=1&") != std::string::npos) {
        error = "Error downloading " + request.m_strObject + "\n\nscripted";
        return DownloadResult::Failed;
    }
    if (request.m_strObject.find("x=2&y=0") != std::string::npos) {
        return DownloadResult::Missing;
    }
    return owner.OnProgress(10, 10) == 0 ? DownloadResult::Aborted : DownloadResult::Done;
}

class RealWorkerDispatchTest : public ::testing::Test {
protected:
    explicit RealWorkerDispatchTest(vesktest::CScriptedDownload::Script script = ColumnFails)
        : m_factory(std::move(script)) {
        m_display.SetupMap(40, 40);
        m_dispatcher.SetStore(&m_store);
    }

    bool RunJob(const JobSettings& settings) {
        return m_dispatcher.Start(settings) && m_view.RunToEnd(m_dispatcher);
    }
    std::uint8_t Cell(int x, int y) const { return m_dispatcher.Plan().CellState(x, y); }

    vesktest::CJobView m_view;
    CScriptedNetFactory m_factory;
    CProgressDisplay m_display;
    // Real workers refuse a job without a store; the scripts write nothing into it.
    CFolderStore m_store;
    CTileDispatcher m_dispatcher{m_view, m_factory, m_display};
};

TEST_F(RealWorkerDispatchTest, KeepGoingRecordsFailedTilesAndFinishesTheBlock) {
    JobSettings settings = Settings(4, 3, 2);
    settings.Keepgoing = 1;
    ASSERT_TRUE(RunJob(settings));
    EXPECT_TRUE(m_view.m_workerErrors.empty());
    EXPECT_EQ(3, m_view.m_nSummaryFailed);
    ASSERT_EQ(3u, m_view.m_summaryTexts.size());
    for (const std::string& text : m_view.m_summaryTexts) {
        EXPECT_EQ(0u, text.rfind("Error downloading /map.cgi?x=1&y=", 0)) << text;
    }
    for (int x = 0; x < 4; ++x) {
        for (int y = 0; y < 3; ++y) {
            const std::uint8_t state = x == 1             ? TILE_BUSY
                                       : x == 2 && y == 0 ? TILE_MISSING
                                                          : TILE_DONE;
            EXPECT_EQ(state, Cell(x, y)) << x << "," << y;
        }
    }
    EXPECT_EQ(9, m_dispatcher.Plan().m_nDone);
    EXPECT_EQ(1, m_dispatcher.MissingCount());
    CProgressDisplay::Snapshot snapshot;
    m_display.CopyTo(snapshot);
    EXPECT_EQ("Done.", snapshot.m_status[0]);
    EXPECT_EQ("Done.", snapshot.m_status[1]);
}

TEST_F(RealWorkerDispatchTest, WithoutKeepGoingTheFirstFailedTileStopsTheJob) {
    ASSERT_TRUE(RunJob(Settings(4, 3, 1)));
    ASSERT_EQ(1u, m_view.m_workerErrors.size());
    EXPECT_EQ("Error in socket 1: Error downloading /map.cgi?x=1&y=0\n\nscripted",
              m_view.m_workerErrors[0]);
    EXPECT_EQ(-1, m_view.m_nSummaryFailed);
    EXPECT_EQ(TILE_DONE, Cell(0, 0));
    EXPECT_EQ(TILE_BUSY, Cell(1, 0));
    EXPECT_EQ(TILE_FREE, Cell(2, 0));
    EXPECT_EQ(1, m_dispatcher.Plan().m_nDone);
    CProgressDisplay::Snapshot snapshot;
    m_display.CopyTo(snapshot);
    EXPECT_EQ("Error.", snapshot.m_status[0]);
}

// The job's figures as the real worker loop reports its tiles: fetched, skipped because
// stored, failed while the job went on, missing; and their bytes.
TEST_F(RealWorkerDispatchTest, CountsFollowEveryKindOfTile) {
    vesktest::TempDir dir;
    // (0,1) and (3,2) are stored already, and (1,2), which would fail, too.
    for (const char* name : {"0_1.png", "3_2.png", "1_2.png"}) {
        vesktest::WriteFile(dir.File(name), "tile");
    }
    JobSettings settings = Settings(4, 3, 2);
    settings.Keepgoing = 1;
    settings.Skipexist = 1;
    settings.Path = dir.Path();
    ASSERT_TRUE(RunJob(settings));
    const JobCounts counts = m_dispatcher.Counts();
    EXPECT_EQ(counts.m_nSkipped, 3u);
    EXPECT_EQ(counts.m_nFailed, 2u);
    EXPECT_EQ(counts.m_nMissing, 1u);
    EXPECT_EQ(counts.m_nFetched, 6u);
    EXPECT_EQ(counts.m_nDone, 10u);
    EXPECT_EQ(counts.m_nBytes, 60u);  // 10 bytes a fetched tile, none for the others
    EXPECT_EQ(m_dispatcher.MissingCount(), 1);
    EXPECT_EQ(m_dispatcher.JobTilesDone(), 10u);
    EXPECT_EQ(m_view.m_nSummaryFailed, 2);
    EXPECT_EQ(m_dispatcher.StatusOf(0).m_nState, WorkerState::Done);
    EXPECT_EQ(m_dispatcher.StatusOf(1).m_nState, WorkerState::Done);
}

// A page is "fetched" without a link in it; with keep-going the tile counts as failed, is no
// longer half done, and the worker goes on.
DownloadResult PageWithoutLink(CDownloadOwner& owner, const CRequestTemplate&, std::string&) {
    return owner.OnProgress(0, 1) == 0 ? DownloadResult::Aborted : DownloadResult::Done;
}

class RealWorkerLinkTest : public RealWorkerDispatchTest {
protected:
    RealWorkerLinkTest() : RealWorkerDispatchTest(PageWithoutLink) {}
};

TEST_F(RealWorkerLinkTest, KeepGoingCountsPagesWithoutALinkAndGoesOn) {
    JobSettings settings = Settings(3, 1, 2);
    settings.Alternative = 1;
    settings.Keepgoing = 1;
    ASSERT_TRUE(RunJob(settings));
    EXPECT_TRUE(m_view.m_workerErrors.empty());
    EXPECT_EQ(3, m_view.m_nSummaryFailed);
    ASSERT_FALSE(m_view.m_summaryTexts.empty());
    EXPECT_EQ(0u,
              m_view.m_summaryTexts[0].rfind("Can't find suitable link in a page\n/map.cgi?x=", 0));
    for (int x = 0; x < 3; ++x) {
        EXPECT_EQ(TILE_BUSY, Cell(x, 0)) << x;
    }
    EXPECT_EQ(0, m_dispatcher.Plan().m_nDone);
}

}  // namespace

// Workers that share one thread as fibers: a paused worker must give the thread to the others
// (which then pause too), and Resume wakes every one of them.
class CFiberNetFactory : public CWorkerFactory {
public:
    explicit CFiberNetFactory(vesktest::CScriptedDownload::Script script)
        : m_script(std::move(script)), m_pLoop(std::make_shared<CFiberLoop>()) {}
    std::unique_ptr<CWorkerBase> CreateWorker(std::function<void()> postFinished) override {
        return std::make_unique<CWorker>(
            std::move(postFinished),
            [script = m_script](CDownloadOwner& owner) {
                return std::make_unique<vesktest::CScriptedDownload>(owner, script);
            },
            m_pLoop);
    }

private:
    vesktest::CScriptedDownload::Script m_script;
    std::shared_ptr<CFiberLoop> m_pLoop;
};

// A job of workers on fibers into a folder store, as the front ends run one.
struct FiberJob {
    explicit FiberJob(vesktest::CScriptedDownload::Script script) : m_factory(std::move(script)) {
        m_display.SetupMap(40, 40);
        m_tiles.SetStore(&m_store);
    }
    CFiberNetFactory m_factory;
    vesktest::CJobView m_view;
    CProgressDisplay m_display;
    CFolderStore m_store;
    CTileDispatcher m_tiles{m_view, m_factory, m_display};
};

TEST(FiberPauseTest, PausedFibersLetTheOthersRunAndResumeWakesThemAll) {
    constexpr int SOCKETS = 3;
    std::mutex lock;
    std::vector<std::string> asked;
    CTileDispatcher* dispatcher = nullptr;
    FiberJob job(
        [&](CDownloadOwner& owner, const CRequestTemplate& request, std::string&) {
            bool first = false;
            {
                std::lock_guard<std::mutex> guard(lock);
                asked.push_back(request.m_strObject);
                first = asked.size() == 1;
            }
            // The first tile pauses the job from inside a worker, before any other has begun.
            if (first) {
                dispatcher->Pause();
            }
            return owner.OnProgress(10, 10) == 0 ? DownloadResult::Aborted : DownloadResult::Done;
        });
    CTileDispatcher& tiles = job.m_tiles;
    vesktest::CJobView& view = job.m_view;
    dispatcher = &tiles;
    ASSERT_TRUE(tiles.Start(Settings(4, 3, SOCKETS)));
    ASSERT_TRUE(vesktest::WaitFor([&] {
        for (int i = 0; i < SOCKETS; ++i) {
            if (tiles.StatusOf(i).m_nState != WorkerState::Paused) {
                return false;
            }
        }
        return true;
    }));
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(asked.size(), 1u);
    }
    EXPECT_EQ(tiles.JobTilesDone(), 1u);
    tiles.Resume();
    ASSERT_TRUE(view.RunToEnd(tiles));
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked.size(), 12u);
    EXPECT_EQ(std::adjacent_find(asked.begin(), asked.end()), asked.end());
    EXPECT_EQ(tiles.Plan().m_nDone, 12);
}

// The re-run of a tree by workers on fibers of one thread, whose runs the folder store tests
// on its test threads while the fibers wait: exactly the missing files and the stored error
// pages are fetched, once each, and every other tile is skipped.
TEST(FiberRerunTest, FibersTestingLongRunsOfATreeFetchExactlyWhatIsNotStored) {
    constexpr int COLUMNS = 64;
    constexpr int ROWS = 40;
    vesktest::TempDir dir;
    const auto missing = [](int x, int y) { return (x * 5 + y) % 97 == 0; };
    const auto page = [](int x, int y) { return (x + y * 3) % 89 == 1; };
    const std::string png("\x89PNG\r\n\x1a\n", 8);
    for (int x = 0; x < COLUMNS; ++x) {
        for (int y = 0; y < ROWS; ++y) {
            if (!missing(x, y)) {
                vesktest::WriteFile(
                    dir.File(std::to_string(x) + "_" + std::to_string(y) + ".png"),
                    page(x, y) ? std::string("<html>") : png);
            }
        }
    }
    std::mutex lock;
    std::vector<int> asked(COLUMNS * ROWS, 0);
    FiberJob job([&](CDownloadOwner& owner, const CRequestTemplate& request, std::string&) {
        int x = -1;
        int y = -1;
        if (std::sscanf(request.m_strObject.c_str(), "/map.cgi?x=%d&y=%d", &x, &y) == 2 &&
            x >= 0 && x < COLUMNS && y >= 0 && y < ROWS) {
            std::lock_guard<std::mutex> guard(lock);
            ++asked[static_cast<std::size_t>(y * COLUMNS + x)];
        }
        return owner.OnProgress(10, 10) == 0 ? DownloadResult::Aborted : DownloadResult::Done;
    });
    CTileDispatcher& tiles = job.m_tiles;
    JobSettings settings = Settings(COLUMNS, ROWS, 8);
    settings.Path = dir.Path();
    settings.Skipexist = 1;
    settings.Checktiles = 1;
    ASSERT_TRUE(tiles.Start(settings));
    ASSERT_TRUE(job.m_view.RunToEnd(tiles));
    std::uint64_t due = 0;
    std::uint64_t pages = 0;
    for (int y = 0; y < ROWS; ++y) {
        for (int x = 0; x < COLUMNS; ++x) {
            const bool fetch = missing(x, y) || page(x, y);
            due += fetch;
            pages += !missing(x, y) && page(x, y);
            EXPECT_EQ(asked[static_cast<std::size_t>(y * COLUMNS + x)], fetch ? 1 : 0)
                << x << "," << y;
        }
    }
    const JobCounts counts = tiles.Counts();
    EXPECT_EQ(counts.m_nFetched, due);
    EXPECT_EQ(counts.m_nRefetched, pages);
    EXPECT_EQ(counts.m_nSkipped, std::uint64_t{COLUMNS * ROWS} - due);
    EXPECT_EQ(counts.m_nDone, std::uint64_t{COLUMNS * ROWS});
}
