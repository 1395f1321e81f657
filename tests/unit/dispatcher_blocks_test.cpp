// A job of several blocks: one block after another, one count, Abort and errors end all.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "engine/JobBlocks.h"
#include "engine/ProgressDisplay.h"
#include "engine/TileDispatcher.h"
#include "engine/TileJob.h"
#include "engine/TileStore.h"
#include "tests/support/ScriptedWorker.h"

namespace {

using vesktest::CScriptedFactory;
using vesktest::CScriptedWorker;

class QueueView : public CDispatcherView {
public:
    void ShowStartError(const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_startErrors.push_back(text);
    }
    void ShowWorkerError(const std::string&, const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_workerErrors.push_back(text);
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
        m_nIdleTrue += idle ? 1 : 0;
    }
    bool WaitForPost() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::seconds(20), [this] { return m_nPosts > 0; })) {
            return false;
        }
        --m_nPosts;
        return true;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_nPosts = 0;
    int m_nIdleTrue = 0;
    std::vector<std::string> m_startErrors;
    std::vector<std::string> m_workerErrors;
};

// (zoom, x, y) of every tile the workers were handed, with the count of hand-outs.
struct Fetched {
    std::mutex m_mutex;
    std::map<std::tuple<int, int, int>, int> m_tiles;
};

JobSettings Plain(int workers) {
    JobSettings s;
    s.Url = "http://127.0.0.1:9/{x}/{y}";
    s.Method = 0;
    s.Maxsockets = workers;
    s.Skipexist = 0;
    s.Scheme = 1;
    return s;
}

JobBlock Whole(int zoom, int x1, int x2, int y1, int y2) {
    JobBlock b;
    b.m_nZoom = zoom;
    b.m_nX1 = x1;
    b.m_nX2 = x2;
    b.m_nY1 = y1;
    b.m_nY2 = y2;
    b.m_nEndCell = static_cast<std::int64_t>(x2 - x1 + 1) * (y2 - y1 + 1);
    return b;
}

class BlocksTest : public ::testing::Test {
protected:
    BlocksTest()
        : m_factory([this](CScriptedWorker& w) { Work(w); }),
          m_dispatcher(m_view, m_factory, m_display) {
        m_display.SetupMap(40, 40);
    }

    void Work(CScriptedWorker& w) {
        while (!w.StopRequested() && w.Host().NextJob(w.Job()) == NEXTJOB_READY) {
            const CTileJob& job = w.Job();
            const JobSettings& s = m_dispatcher.Settings();
            const auto key = std::make_tuple(s.Zoom1, s.X1 + job.m_nTileX, s.Y1 + job.m_nTileY);
            {
                std::lock_guard<std::mutex> lock(m_fetched.m_mutex);
                ++m_fetched.m_tiles[key];
                ++m_nHandedOut;
            }
            if (m_nFailAt > 0 && m_nHandedOut == m_nFailAt) {
                w.Host().ReportError(w.Job(), "broken");
                return;
            }
            if (m_nAbortAt > 0 && m_nHandedOut == m_nAbortAt) {
                m_dispatcher.StopAll();
            }
            w.Host().JobDone(w.Job());
        }
        if (m_bEndStates) {
            // As a real worker ends: its last state, then what the job publishes of it.
            w.Host().SetState(w.Job(), WorkerState::Done, 0);
            const WorkerStatus status = m_dispatcher.StatusOf(w.Job().m_nWorker);
            std::lock_guard<std::mutex> lock(m_fetched.m_mutex);
            m_endStates.emplace_back(m_dispatcher.BlockIndex(), status.m_nState);
        }
    }

    bool RunUntilIdle() {
        for (int i = 0; i < 100000 && !m_dispatcher.IsIdle(); ++i) {
            if (!m_view.WaitForPost()) {
                return false;
            }
            m_dispatcher.OnWorkerFinished();
        }
        return m_dispatcher.IsIdle();
    }

    QueueView m_view;
    CScriptedFactory m_factory;
    CProgressDisplay m_display;
    CTileDispatcher m_dispatcher;
    Fetched m_fetched;
    std::atomic<int> m_nHandedOut{0};
    int m_nFailAt = 0;
    int m_nAbortAt = 0;
    bool m_bEndStates = false;
    std::vector<std::pair<std::uint64_t, WorkerState>> m_endStates;  // block, published state
};

TEST_F(BlocksTest, EveryTileOfEveryBlockIsHandedOutOnceAndCountedInOneProgress) {
    std::vector<JobBlock> blocks = {Whole(0, 0, 0, 0, 0), Whole(3, 2, 5, 1, 3),
                                    Whole(4, 10, 12, 7, 7)};
    ASSERT_TRUE(m_dispatcher.Start(Plain(8), std::make_unique<CJobBlockList>(blocks)));
    EXPECT_EQ(m_dispatcher.JobTileCount(), 1u + 12u + 3u);
    ASSERT_TRUE(RunUntilIdle());
    EXPECT_EQ(m_dispatcher.JobTilesDone(), 16u);
    EXPECT_EQ(m_dispatcher.BlockIndex(), 2u);
    EXPECT_EQ(m_fetched.m_tiles.size(), 16u);
    for (const auto& [key, count] : m_fetched.m_tiles) {
        EXPECT_EQ(count, 1);
    }
    EXPECT_EQ(m_fetched.m_tiles.count({3, 5, 3}), 1u);
    EXPECT_EQ(m_fetched.m_tiles.count({4, 12, 7}), 1u);
    // The front end hears of idle once, at the very end.
    EXPECT_EQ(m_view.m_nIdleTrue, 1);
    EXPECT_TRUE(m_view.m_startErrors.empty());
}

// The overall bar and the figures follow the whole job: they never go back when the next
// block (another zoom level) starts, and they end at every tile of the job.
TEST_F(BlocksTest, TheOverallProgressNeverGoesBackAcrossBlocks) {
    std::vector<std::pair<int, std::int64_t>> seen;  // overall percent, tiles done
    std::mutex seenMutex;
    m_display.m_onChanged = [&] {
        CProgressDisplay::Snapshot snapshot;
        m_display.CopyTo(snapshot);
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.emplace_back(snapshot.m_nOverall, snapshot.m_figures.m_nDone);
    };
    std::vector<JobBlock> blocks = {Whole(2, 0, 3, 0, 3), Whole(3, 0, 7, 0, 7),
                                    Whole(4, 0, 1, 0, 1)};
    ASSERT_TRUE(m_dispatcher.Start(Plain(3), std::make_unique<CJobBlockList>(blocks)));
    ASSERT_TRUE(RunUntilIdle());
    m_display.m_onChanged = nullptr;
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GE(seen[i].first, seen[i - 1].first) << "at change " << i;
        EXPECT_GE(seen[i].second, seen[i - 1].second) << "at change " << i;
    }
    CProgressDisplay::Snapshot last;
    m_display.CopyTo(last);
    EXPECT_EQ(last.m_nOverall, 100);
    EXPECT_EQ(last.m_figures.m_nDone, 16 + 64 + 4);
    EXPECT_EQ(last.m_figures.m_nTotal, 16 + 64 + 4);
}

// A worker that ends a block waits for the next one: only the job's last block ends "Done".
TEST_F(BlocksTest, NothingSaysDoneBetweenBlocks) {
    m_bEndStates = true;
    std::vector<JobBlock> blocks = {Whole(2, 0, 3, 0, 3), Whole(3, 0, 7, 0, 7),
                                    Whole(4, 0, 1, 0, 1)};
    ASSERT_TRUE(m_dispatcher.Start(Plain(3), std::make_unique<CJobBlockList>(blocks)));
    ASSERT_TRUE(RunUntilIdle());
    ASSERT_EQ(m_endStates.size(), 9u);
    for (const auto& [block, state] : m_endStates) {
        EXPECT_EQ(state, block == 2 ? WorkerState::Done : WorkerState::Idle) << "block " << block;
    }
}

TEST_F(BlocksTest, AShardTakesOnlyItsCellsOfABlock) {
    // Row-order cells 5..9 of a 4 x 3 block: (1,1) (2,1) (3,1) (0,2) (1,2).
    JobBlock part = Whole(2, 0, 3, 0, 2);
    part.m_nFirstCell = 5;
    part.m_nEndCell = 10;
    ASSERT_TRUE(
        m_dispatcher.Start(Plain(3), std::make_unique<CJobBlockList>(std::vector<JobBlock>{part})));
    EXPECT_EQ(m_dispatcher.JobTileCount(), 5u);
    ASSERT_TRUE(RunUntilIdle());
    std::set<std::tuple<int, int, int>> got;
    for (const auto& [key, count] : m_fetched.m_tiles) {
        got.insert(key);
    }
    const std::set<std::tuple<int, int, int>> want = {
        {2, 1, 1}, {2, 2, 1}, {2, 3, 1}, {2, 0, 2}, {2, 1, 2}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(m_dispatcher.JobTilesDone(), 5u);
}

// Skip-existing over blocks of three zoom levels and a shard's part of a block: runs of tested
// tiles end with their block, so exactly the tiles not stored are handed out, once each, among
// them the last of a block and the first of the next, and the figures cover the whole job.
TEST_F(BlocksTest, SkipExistingHandsOutExactlyTheMissingTilesOfEveryBlock) {
    using Place = std::tuple<int, int, int>;
    const std::set<Place> missing = {{3, 9, 5}, {4, 2, 0}, {4, 6, 3}, {4, 7, 3}, {5, 20, 9}};
    class MissingStore : public CTileStore {
    public:
        explicit MissingStore(const std::set<Place>& places) : m_places(places) {}
        std::string Open(const JobSettings&) override { return ""; }
        bool Has(const TileKey& key) override {
            return m_places.count({key.m_nZoom, static_cast<int>(key.m_nColumn),
                                   static_cast<int>(key.m_nRow)}) == 0;
        }
        bool ConcurrentHas() const override { return true; }
        CTileWriter* NewWriter() override { return nullptr; }
        std::string Close() override { return ""; }

    private:
        const std::set<Place>& m_places;
    } store(missing);
    JobBlock shard = Whole(5, 16, 23, 8, 11);
    shard.m_nFirstCell = 9;  // from (17, 9) on
    const std::vector<JobBlock> blocks = {Whole(3, 0, 9, 0, 5), Whole(4, 2, 7, 0, 3), shard};
    m_dispatcher.SetStore(&store);
    for (const int workers : {1, 6}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        m_fetched.m_tiles.clear();
        JobSettings settings = Plain(workers);
        settings.Skipexist = 1;
        ASSERT_TRUE(m_dispatcher.Start(settings, std::make_unique<CJobBlockList>(blocks)));
        ASSERT_TRUE(RunUntilIdle());
        std::set<Place> got;
        for (const auto& [key, count] : m_fetched.m_tiles) {
            EXPECT_EQ(count, 1);
            got.insert(key);
        }
        EXPECT_EQ(got, missing);
        const std::uint64_t tiles = 60 + 24 + (32 - 9);
        EXPECT_EQ(m_dispatcher.JobTileCount(), tiles);
        EXPECT_EQ(m_dispatcher.JobTilesDone(), tiles);
        EXPECT_EQ(m_dispatcher.Counts().m_nSkipped, tiles - missing.size());
        EXPECT_EQ(m_dispatcher.Counts().m_nFetched, missing.size());
    }
    m_dispatcher.SetStore(nullptr);
}

TEST_F(BlocksTest, AbortAndErrorBoxesEndTheWholeJobNotJustTheBlock) {
    std::vector<JobBlock> blocks = {Whole(1, 0, 1, 0, 1), Whole(2, 0, 3, 0, 3),
                                    Whole(3, 0, 7, 0, 7)};
    m_nAbortAt = 6;  // inside the second block
    ASSERT_TRUE(m_dispatcher.Start(Plain(1), std::make_unique<CJobBlockList>(blocks)));
    ASSERT_TRUE(RunUntilIdle());
    EXPECT_EQ(m_dispatcher.BlockIndex(), 1u);
    EXPECT_LT(m_dispatcher.JobTilesDone(), m_dispatcher.JobTileCount());

    m_fetched.m_tiles.clear();
    m_nHandedOut = 0;
    m_nAbortAt = 0;
    m_nFailAt = 3;  // inside the first block
    ASSERT_TRUE(m_dispatcher.Start(Plain(1), std::make_unique<CJobBlockList>(blocks)));
    ASSERT_TRUE(RunUntilIdle());
    EXPECT_EQ(m_view.m_workerErrors.size(), 1u);
    EXPECT_EQ(m_dispatcher.BlockIndex(), 0u);
    EXPECT_EQ(m_nHandedOut.load(), 3);
}

TEST_F(BlocksTest, APlainJobIsOneBlockWithItsTypedRanges) {
    JobSettings s = Plain(2);
    s.Scheme = 0;
    s.X1 = 3;
    s.X2 = 6;
    s.Y1 = 0;
    s.Y2 = 1;
    ASSERT_TRUE(m_dispatcher.Start(s));
    EXPECT_EQ(m_dispatcher.JobTileCount(), 8u);
    ASSERT_TRUE(RunUntilIdle());
    EXPECT_EQ(m_dispatcher.JobTilesDone(), 8u);
    EXPECT_EQ(m_dispatcher.Settings().X1, 3);
}

}  // namespace
