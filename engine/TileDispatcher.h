#pragma once
// Runs a job: validates and starts it, hands tiles to the workers under the host lock,
// collects their reports, stops them, and reaps them once the last one has ended.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/Clock.h"
#include "engine/Expand.h"
#include "engine/JobBlocks.h"
#include "engine/JobSettings.h"
#include "engine/ProgressDisplay.h"
#include "engine/RateLimiter.h"
#include "engine/Signal.h"
#include "engine/TileJob.h"
#include "engine/TilePlan.h"
#include "engine/TileStore.h"
#include "engine/WorkerBase.h"
#include "engine/WorkerHost.h"

// A worker's state as the dispatcher publishes it, for front ends that read it on their own
// thread without a lock. Each worker writes only its own slot, on a cache line of its own.
struct alignas(64) WorkerSlot {
    // state | detail << 32 (the seconds of WaitingServer), one word so that the two agree.
    std::atomic<std::uint64_t> m_nState{0};
    std::atomic<std::int64_t> m_nAttemptBytes{0};  // body bytes of the current attempt so far
    std::atomic<std::uint64_t> m_nBytes{0};        // body bytes of the job, every attempt counted
    std::atomic<std::int32_t> m_nStatusCode{0};    // the answer's HTTP status, 0: none yet
};

// A worker's state as read from its slot.
struct WorkerStatus {
    WorkerState m_nState = WorkerState::Idle;
    std::int32_t m_nDetail = 0;
    std::int64_t m_nAttemptBytes = 0;
    std::int32_t m_nStatusCode = 0;  // the HTTP status of the answer being received
};

// The figures of the whole job (over all its blocks), readable from any thread while it runs.
struct JobCounts {
    std::uint64_t m_nDone = 0;     // tiles finished: fetched, skipped and missing ones
    std::uint64_t m_nFetched = 0;  // tiles downloaded and stored
    std::uint64_t m_nSkipped = 0;  // tiles that skip-existing found stored already
    // Stored tiles that were no images (checked tiles on), fetched again instead of skipped.
    std::uint64_t m_nRefetched = 0;
    std::uint64_t m_nFailed = 0;   // tiles that failed while the job went on
    std::uint64_t m_nMissing = 0;  // tiles the server said are not there
    // Stored tiles old enough to be asked about again that the server found unchanged (kept,
    // not fetched); counted in m_nDone, not in m_nFetched.
    std::uint64_t m_nUnchanged = 0;
    std::uint64_t m_nBytes = 0;    // body bytes received, every attempt counted
};

// What the dispatcher asks of its front end.
class CDispatcherView {
public:
    virtual ~CDispatcherView() = default;
    // A start was refused ("Step can't be zero", "Range error", "Number of tiles too high",
    // "Wrong syntax of the URL", a file name that two tiles share or that leaves the target
    // directory, a store that cannot be opened). On the thread that called Start.
    virtual void ShowStartError(const std::string& text) = 0;
    // A worker's error box; returns when the user has closed it. On the worker's thread,
    // with the host lock held, so every other worker waits meanwhile.
    virtual void ShowWorkerError(const std::string& caption, const std::string& text) = 0;
    // A worker has ended. The front end must call OnWorkerFinished on its own thread later
    // (a queued call or a signal), never from inside this call.
    virtual void PostWorkerFinished() = 0;
    // The job switches between idle (true) and running (false).
    virtual void SetIdle(bool idle) = 0;
    // A job that went on after failed tiles, or whose store could not finish it, has ended:
    // how many tiles failed (0 when only the store did), and the first few distinct error
    // texts, the store's first. On the thread that reaped the job, after SetIdle(true).
    virtual void ShowJobSummary(int /*failed*/, const std::vector<std::string>& /*firstErrors*/) {}
};

class CTileDispatcher : public CWorkerHost, private CCommitSink {
public:
    CTileDispatcher(CDispatcherView& view, CWorkerFactory& factory, CProgressDisplay& display);
    ~CTileDispatcher() override;

    // Where the jobs' tiles go: skip-existing asks it, and every worker writes into it. Not
    // owned; set while idle. Without a store, skip-existing tests each file by its path and
    // the workers write into the request's path.
    void SetStore(CTileStore* store) { m_pStore = store; }

    // Validates `settings`, sizes the plan, checks its file names, builds the request template,
    // opens the store and starts Maxsockets workers on a copy of the settings. False (after
    // ShowStartError) when refused.
    bool Start(const JobSettings& settings);
    // The same for a job of several blocks, run one after another: each block's ranges replace
    // the typed ones (steps 1), and the next block starts once every worker of the last one
    // has ended. One progress, one summary; Abort or an error box ends the whole job.
    // Blocks that hold none of the job's tiles while the whole job has some (an empty shard)
    // make a job that is done at once: true, the store opened and closed, no worker started.
    bool Start(const JobSettings& settings, std::unique_ptr<CJobBlocks> blocks);
    // Stops every running worker, then reaps those that have ended.
    void OnAbort();
    void StopAll();
    // Pause: no worker gets a next tile until Resume (or a stop); the tiles the workers hold
    // are finished. A new job starts unpaused. From any thread.
    void Pause();
    void Resume();
    bool IsPaused() const { return m_bPaused.load(); }
    // Reaps all workers once every one has ended; the front end calls it for every
    // PostWorkerFinished and it is harmless when others still run.
    void OnWorkerFinished();

    // The clock of the job's request rate (the steady clock unless set); set it before Start.
    void SetClock(CClock& clock) { m_pClock = &clock; }

    bool IsIdle() const { return m_bIdle.load(); }
    bool IsStopping() const { return m_bStopping.load(); }
    // The plan of the current (or last) job. Read it only while the job is idle.
    const CTilePlan& Plan() const { return m_plan; }
    // The settings copy of the current (or last) block.
    const JobSettings& Settings() const { return m_settings; }
    // The whole job, over all its blocks; readable from any thread while it runs.
    std::uint64_t JobTileCount() const { return m_nJobTiles.load(std::memory_order_relaxed); }
    std::uint64_t JobTilesDone() const { return m_nJobDone.load(std::memory_order_relaxed); }
    // The block that runs (or ran last), its index in the job and its zoom level.
    std::uint64_t BlockIndex() const { return m_nBlock.load(std::memory_order_relaxed); }
    const JobBlock& CurrentBlock() const { return m_block; }

    // The job's figures so far, and what worker `worker` (0-based) does: both from any thread
    // while the job runs, and after it until the next Start (which makes the slots afresh, on
    // the front end's thread). A worker the job does not have is idle.
    JobCounts Counts() const;
    WorkerStatus StatusOf(int worker) const;

    // CWorkerHost
    int NextJob(CTileJob& job) override;
    void SetState(CTileJob& job, WorkerState state, std::int32_t detail) override;
    void SetProgress(CTileJob& job, std::int32_t done, std::int32_t total) override;
    void JobDone(CTileJob& job) override;
    void ReportError(CTileJob& job, const std::string& text) override;
    void OnTag(CTileJob& job, const std::string& tag, const std::string& attribute,
               const std::string& value) override;
    bool TileFailed(CTileJob& job, const std::string& text) override;
    void TileMissing(CTileJob& job) override;
    void SetStatusCode(CTileJob& job, long code) override;
    void TileUnchanged(CTileJob& job) override;
    void Note(CTileJob& job, const std::string& text) override;

    // The notes of the current (or last) job, each once, in the order they came (a server
    // that refused HTTP/2, a store that keeps no ETags). Read them only while the job is idle.
    const std::vector<std::string>& Notes() const { return m_notes; }
    // Workers of a block: Maxsockets, times Streams for HTTP/2 (each worker's connection
    // carries that many at once). Worker i talks on connection i % Maxsockets.
    static int WorkersOf(const JobSettings& settings);

    // Tiles that failed in the blocks before the current (or last) one: their cells are gone
    // with their plan. Read it only while the job is idle.
    std::uint64_t FailedBeforeBlock() const { return m_nFailedBeforeBlock; }
    // Tiles of the current (or last) job that the server said are not there; they are
    // counted in the plan's m_nDone too.
    std::int32_t MissingCount() const {
        return static_cast<std::int32_t>(m_nMissing.load(std::memory_order_relaxed));
    }

    // What the store said when it closed after the current (or last) job ("" when it
    // finished its tiles). Read it only while the job is idle.
    const std::string& StoreError() const { return m_strStoreError; }

    // How many error texts of failed tiles the summary keeps.
    static constexpr std::size_t SUMMARY_TEXTS = 5;

private:
    // StopAll's work; `afterError`: an error ends the job, so no worker keeps a partial tile.
    void StopWorkers(bool afterError);
    // Sizes the plan for `settings` (the block's), starts its workers. False after
    // ShowStartError when refused or when no worker could be started. `chained`: called by
    // the reaper, which then reaps what did start.
    bool StartBlock(const JobSettings& settings, bool chained);
    // Sizes the plan for the block and checks its URL and file names; false after
    // ShowStartError.
    bool CheckBlock(const JobSettings& settings);
    // The settings of block `m_block`: the job's, with the block's ranges.
    JobSettings BlockSettings() const;
    // The reaping of OnWorkerFinished; true when it ended the job, with the failure summary.
    bool Reap(int& failed, std::vector<std::string>& texts);
    // Takes the next free tile for `job` and marks it busy (host lock held); false when none
    // is free. `show`: the map shows it busy now, else the caller reports the change later.
    bool ClaimTile(CTileJob& job, bool show);
    void ExpandRequest(CTileJob& job);
    // The key of cell (x, y) with time stamp `time`, as ExpandRequest makes it.
    void KeyOfCell(const CTileJob& job, std::int32_t x, std::int32_t y, std::uint64_t time,
                   TileKey& key) const;
    // Skip-existing without refreshing: the next tile to fetch for `job`, one that waits in
    // m_toFetch, or else the first not stored of runs of free tiles claimed under one lock,
    // tested together outside it and counted in one step; the run's other tiles to fetch go
    // into m_toFetch, in the order they were claimed. False when no tile is left.
    bool NextUnstoredTile(CTileJob& job);
    // Makes `tile`, claimed and busy, the job's current tile and shows it busy (host lock).
    void TakeTile(CTileJob& job, const RunTile& tile);
    // A claimed tile found stored: done and counted as skipped; the bars are left to the
    // caller (host lock held).
    void MarkSkipped(const RunTile& tile, const TileKey& key);
    // A metatile job: claims the grid-aligned metatile of the next free tile, as far as its
    // tiles are free cells of this block (host lock held), and marks them busy.
    bool ClaimMetatile(CTileJob& job, bool show);
    // Claims metatiles until one has a tile that is not stored yet (skip-existing), expands
    // its request; false when no tile is free.
    bool NextMetatile(CTileJob& job);
    // The key of the block's tile in cell (x, y).
    void KeyOf(std::int32_t x, std::int32_t y, std::uint64_t time, TileKey& key) const;
    // JobDone, TileFailed and TileMissing of a metatile job: every tile the job claimed is
    // stored, failed or missing.
    void MetatileDone(CTileJob& job);
    bool MetatileFailed(CTileJob& job, const std::string& text);
    void MetatileMissing(CTileJob& job);
    // A claimed tile of a metatile finished: stored, or stored already (host lock held).
    void MarkCellDone(CTileJob& job, MetatileCell& cell);
    // Skip-existing: whether a metatile's tile is stored already. Without the host lock.
    bool TileExists(const CTileJob& job, const TileKey& key);
    // Refreshing: whether the job's current tile is stored and younger than the cut-off (then
    // it is skipped); an older one gets a request conditional on what the store kept of it.
    bool TileFresh(CTileJob& job);
    void MarkTileDone(CTileJob& job);
    // A fetched tile of cell (x, y) whose store committed it after its worker went on.
    void TilesCommitted(const std::uint64_t* tokens, std::size_t count) override;
    void TilesLost(const std::uint64_t* tokens, std::size_t count,
                   const std::string& error) override;
    // The display's bars and figures, the overall ones over the whole job (host lock held).
    void ShowProgress(CProgressBar* bar, std::int32_t done, std::int32_t total);
    void SetCellState(CTileJob& job, std::uint8_t state);
    // Holds the calling worker while the job is paused; false when the job stops meanwhile.
    bool WaitWhilePaused(CTileJob& job);
    // After a user's stop: the cells of the tiles in flight are free again (host lock taken).
    void FreeCellsInFlight();
    // After any stop: the cells of the tiles waiting in m_toFetch are free again (host lock
    // taken).
    void ReleaseWaitingTiles();
    // Keeps a failed tile's text for the summary, unless it has it already (host lock held).
    void KeepFailedText(const std::string& text);
    // Deletes every job record and worker; only once all their threads have ended.
    void DeleteWorkers();
    // A job whose blocks hold none of its tiles (an empty shard): the store is opened and
    // closed, nothing runs, and the dispatcher stays idle. False after ShowStartError.
    bool FinishEmptyJob(const JobSettings& settings);
    // The job's figures back to none, at its start.
    void ResetCounts();

    CDispatcherView& m_view;
    CWorkerFactory& m_factory;
    CProgressDisplay& m_display;

    JobSettings m_jobSettings;              // as the job was started
    JobSettings m_settings;                 // the current block's
    std::unique_ptr<CJobBlocks> m_pBlocks;  // null for a plain job of one block
    JobBlock m_block;
    // The block after m_block, and whether there is one; set before the block's workers
    // start, read by them and by the reaper.
    JobBlock m_nextBlock;
    bool m_bMoreBlocks = false;
    std::atomic<std::uint64_t> m_nBlock{0};
    std::atomic<std::uint64_t> m_nJobTiles{0};
    std::atomic<std::uint64_t> m_nJobDone{0};
    CTilePlan m_plan;
    CTimeStamp m_timeStamp;
    CTileStore* m_pStore = nullptr;
    // The store counts this job's fetched tiles once they are committed (TilesCommitted): a
    // worker's JobDone only hands its tile on.
    bool m_bDeferredCommits = false;
    // Whether any template of the job shows {time}; without one no tile reads the clock.
    bool m_bStampTime = false;
    // Whether the block's requests are metatiles.
    bool m_bMetatile = false;
    std::vector<std::unique_ptr<CWorkerBase>> m_workers;
    std::vector<std::unique_ptr<CTileJob>> m_jobs;
    // Claimed tiles that skip-existing found not stored, waiting for a worker to fetch them;
    // busy, but not yet shown so (host lock).
    std::deque<RunTile> m_toFetch;
    // The random-order generator of each worker index, reset for every job.
    std::vector<CTileRandom> m_random;
    // The job's request rate, shared by its workers; null without a limit.
    std::unique_ptr<CRateLimiter> m_pRateLimiter;
    CClock* m_pClock = &SteadyClock();
    // Tiles that failed while the job went on, and the first texts (host lock).
    int m_nFailed = 0;
    // The job's figures (m_nJobDone is the done count); written under the host lock.
    std::atomic<std::uint64_t> m_nFetched{0};
    std::atomic<std::uint64_t> m_nSkipped{0};
    std::atomic<std::uint64_t> m_nRefetched{0};
    std::atomic<std::uint64_t> m_nFailedTiles{0};
    std::uint64_t m_nFailedBeforeBlock = 0;  // failed tiles of the blocks before the current
    std::atomic<std::uint64_t> m_nMissing{0};
    std::atomic<std::uint64_t> m_nUnchanged{0};
    // Refreshing: the cut-off of Olderthan in Unix seconds; off for a job without it.
    bool m_bRefresh = false;
    std::int64_t m_nCutoff = 0;
    std::vector<std::string> m_notes;  // host lock
    // One slot per worker of the job, made by Start while idle.
    std::unique_ptr<WorkerSlot[]> m_pSlots;
    std::size_t m_nSlots = 0;
    std::vector<long> m_missing;  // the job's statuses that mean "no tile here"
    std::vector<std::string> m_failedTexts;
    std::string m_strStoreError;
    // The store's own failure that stopped the job in place of a worker's error box.
    std::string m_strStoreFailure;
    std::mutex m_hostLock;
    // A store answers one Has at a time, unless it allows runs tested at once
    // (ConcurrentHas); taken without the host lock.
    std::mutex m_storeLock;
    std::mutex m_reapLock;
    std::atomic<bool> m_bStopping{false};
    std::atomic<bool> m_bUserStop{false};  // the stop is an Abort, not an error's
    std::atomic<bool> m_bIdle{true};
    // Written under m_pauseLock, so that no worker misses the wake-up of a Resume or a stop.
    // A waiting worker may be a fiber that shares its thread with others, so each waits on a
    // signal of its own rather than blocking the thread on a condition variable.
    std::atomic<bool> m_bPaused{false};
    std::mutex m_pauseLock;
    std::vector<CSignal*> m_pauseWaiters;
    // Wakes every waiting worker (m_pauseLock held).
    void WakePaused();
};
