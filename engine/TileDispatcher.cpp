#include "engine/TileDispatcher.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <thread>

#include "engine/NameCheck.h"
#include "engine/RequestTemplate.h"
#include "engine/StatusList.h"
#include "engine/Text.h"
#include "geo/TileScheme.h"
#include "html/ResolveUrl.h"

namespace {

// The attributes of a page that can carry the address of a tile, as the scanner names them.
constexpr struct {
    const char* m_szTag;
    const char* m_szAttribute;
} LINK_ATTRIBUTES[] = {
    {"A", "HREF"},    {"IMG", "SRC"},     {"INPUT", "SRC"},  {"FRAME", "SRC"},
    {"EMBED", "SRC"}, {"FORM", "ACTION"}, {"IMG", "USEMAP"},
};

bool IsLinkAttribute(const std::string& tag, const std::string& attribute) {
    for (const auto& pair : LINK_ATTRIBUTES) {
        if (tag == pair.m_szTag && attribute == pair.m_szAttribute) {
            return true;
        }
    }
    return false;
}

// A bar's position for `done` of `total`, as the display computes it.
int BarPosition(std::int32_t done, std::int32_t total) {
    if (total == 0) {
        return 0;
    }
    return static_cast<int>(
        std::clamp<std::int64_t>(static_cast<std::int64_t>(done) * 100 / total, 0, 100));
}

// A figure that only the holder of the host lock writes, so a plain add of what it read is
// exact; readers elsewhere only load it.
void Count(std::atomic<std::uint64_t>& figure) {
    figure.store(figure.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

std::uint64_t PackState(WorkerState state, std::int32_t detail) {
    return static_cast<std::uint64_t>(state) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(detail)) << 32;
}

// How long the reaper sleeps between looks at a worker that is on its way out.
constexpr auto REAP_POLL = std::chrono::milliseconds(1);

}  // namespace

CTileDispatcher::CTileDispatcher(CDispatcherView& view, CWorkerFactory& factory,
                                 CProgressDisplay& display)
    : m_view(view), m_factory(factory), m_display(display) {}

CTileDispatcher::~CTileDispatcher() {
    // The front end reaps before it lets the dispatcher go; this only guarantees that no
    // worker thread outlives the object whose host operations it calls.
    StopAll();
    std::lock_guard<std::mutex> reap(m_reapLock);
    for (auto& worker : m_workers) {
        while (worker->IsThreadRunning() && !worker->IsFinished()) {
            std::this_thread::sleep_for(REAP_POLL);
        }
        if (worker->IsThreadRunning()) {
            worker->WaitForThread();
        }
    }
    DeleteWorkers();
}

bool CTileDispatcher::Start(const JobSettings& settings) {
    return Start(settings, nullptr);
}

bool CTileDispatcher::Start(const JobSettings& settings, std::unique_ptr<CJobBlocks> blocks) {
    // The front end disables the start while a job runs; a second start would clear the plan
    // under running workers.
    if (!m_bIdle.load()) {
        return false;
    }
    m_jobSettings = settings;
    m_pBlocks = std::move(blocks);
    m_nBlock = 0;
    m_block = JobBlock{};
    if (m_pBlocks != nullptr && !m_pBlocks->Block(0, m_block)) {
        // A shard of a job with fewer tiles than shards may get none: it is done at once (a
        // scheduler that runs every shard must not see it fail).
        const bool emptyShard = m_pBlocks->WholeTileCount() > 0;
        m_pBlocks.reset();
        if (!emptyShard) {
            m_view.ShowStartError("The area holds no tiles at these zoom levels");
            return false;
        }
        return FinishEmptyJob(settings);
    }
    const JobSettings first = m_pBlocks != nullptr ? BlockSettings() : settings;
    if (!CheckBlock(first)) {
        return false;
    }
    // The store is opened once for the whole job, with the job's own settings (an MBTiles
    // file records the area and the zoom levels), and closed once after its last block.
    if (m_pStore != nullptr) {
        // A link-mode tile is counted in two steps and a metatile's cells together: those
        // wait for their commits.
        m_bDeferredCommits = m_pStore->DeferCommits(
            !IsMetatileJob(settings) && settings.Alternative == 0 ? this : nullptr);
        const std::string storeError = m_pStore->Open(settings);
        if (!storeError.empty()) {
            m_view.ShowStartError(storeError);
            return false;
        }
    }
    m_nJobTiles = m_pBlocks != nullptr ? m_pBlocks->TileCount()
                                       : static_cast<std::uint64_t>(m_plan.TileCount());
    m_bStopping = false;
    m_bUserStop = false;
    {
        std::lock_guard<std::mutex> pause(m_pauseLock);
        m_bPaused = false;
    }
    m_pRateLimiter.reset();
    if (settings.Maxrate > 0) {
        m_pRateLimiter = std::make_unique<CRateLimiter>(settings.Maxrate, *m_pClock);
    }
    ResetCounts();
    // Every block of the job has its number of workers; their slots live as long as the job.
    const std::size_t workers = static_cast<std::size_t>(WorkersOf(settings));
    if (m_nSlots != workers) {
        m_pSlots = std::make_unique<WorkerSlot[]>(workers);
        m_nSlots = workers;
    }
    for (std::size_t i = 0; i < m_nSlots; ++i) {
        m_pSlots[i].m_nState.store(PackState(WorkerState::Idle, 0), std::memory_order_relaxed);
        m_pSlots[i].m_nAttemptBytes.store(0, std::memory_order_relaxed);
        m_pSlots[i].m_nBytes.store(0, std::memory_order_relaxed);
        m_pSlots[i].m_nStatusCode.store(0, std::memory_order_relaxed);
    }
    return StartBlock(first, false);
}

bool CTileDispatcher::CheckBlock(const JobSettings& settings) {
    const std::string error = m_plan.ValidateAndSize(settings);
    if (!error.empty()) {
        m_view.ShowStartError(error);
        return false;
    }
    CRequestTemplate requestTemplate;
    if (!requestTemplate.ParseUrl(settings.Url)) {
        m_view.ShowStartError("Wrong syntax of the URL");
        return false;
    }
    std::string metaError = GridError(settings);
    if (metaError.empty()) {
        metaError = MetatileError(settings);
    }
    if (!metaError.empty()) {
        m_view.ShowStartError(metaError);
        return false;
    }
    HttpProtocol protocol = HttpProtocol::HTTP_1_0;
    if (!ParseProtocol(settings.Protocol, protocol)) {
        m_view.ShowStartError("Protocol: \"" + settings.Protocol.substr(0, 60) +
                              "\" is not an HTTP version: 1.0, 1.1 or 2");
        return false;
    }
    // Ages are measured from the start of the job: a tile stored by this job is never old.
    m_bRefresh = settings.Skipexist != 0 && !settings.Olderthan.empty();
    if (m_bRefresh) {
        std::string error;
        if (!ParseOlderThan(settings.Olderthan, std::time(nullptr), m_nCutoff, error)) {
            m_view.ShowStartError(error);
            return false;
        }
    }
    if (!ParseStatusList(settings.Missing, m_missing)) {
        m_view.ShowStartError("Missing: \"" + settings.Missing.substr(0, 60) +
                              "\" is not a list of HTTP status codes such as 204,404");
        return false;
    }
    // The store says what it cannot keep apart (the folder: names); a job without one (tests)
    // is checked as a folder's.
    const std::string nameError = m_pStore != nullptr ? m_pStore->CheckPlan(settings, m_plan)
                                                      : CheckFileNames(settings, m_plan);
    if (!nameError.empty()) {
        m_view.ShowStartError(nameError);
        return false;
    }
    return true;
}

JobSettings CTileDispatcher::BlockSettings() const {
    return BlockSettingsOf(m_jobSettings, m_block);
}

bool CTileDispatcher::StartBlock(const JobSettings& settings, bool chained) {
    // The first block was checked by Start, before the store was opened.
    if (chained && !CheckBlock(settings)) {
        return false;
    }
    CRequestTemplate requestTemplate;
    requestTemplate.ParseUrl(settings.Url);
    requestTemplate.SetOptions(settings.Method, settings.Headers, settings.Filemask, settings.Path);
    requestTemplate.m_bLinkMode = settings.Alternative != 0;

    m_settings = settings;
    // The next block, asked for once and ahead: a worker that ends this block is not done
    // with the job while one follows.
    m_bMoreBlocks = m_pBlocks != nullptr && m_pBlocks->Block(m_nBlock.load() + 1, m_nextBlock);
    m_nFailedBeforeBlock = m_nFailedTiles.load(std::memory_order_relaxed);
    // Once per block: every worker gets the same session and download options.
    const NetOptions net = NetOptionsOf(settings, m_pRateLimiter.get(), m_missing);
    m_bStampTime = JobUsesTime(settings, requestTemplate.m_strObject);
    m_bMetatile = IsMetatileJob(settings);
    m_plan.Clear();
    if (m_pBlocks != nullptr) {
        // Cells of other shards, and outside a shape, are taken from the start, and count as
        // neither done nor due.
        const std::int64_t count = m_plan.TileCount();
        for (std::int64_t cell = 0; cell < count; ++cell) {
            if (!m_block.InJob(cell)) {
                *m_plan.Cell(static_cast<std::int32_t>(cell % m_plan.m_nTilesX),
                             static_cast<std::int32_t>(cell / m_plan.m_nTilesX)) = TILE_OUTSIDE;
                ++m_plan.m_nDone;
            }
        }
    }
    m_display.JobStarted(chained);

    const int count = WorkersOf(settings);
    const int connections = std::max(settings.Maxsockets, 1);
    // Every worker index draws its own sequence from the same start, on every run.
    m_random.assign(static_cast<std::size_t>(count), CTileRandom{});
    m_workers.clear();
    m_jobs.clear();
    m_workers.reserve(static_cast<std::size_t>(count));
    m_jobs.reserve(static_cast<std::size_t>(count));
    m_bIdle = false;

    std::string startError;
    try {
        m_factory.PlanWorkers(count, connections);
        for (int i = 0; i < count; ++i) {
            std::unique_ptr<CWorkerBase> worker =
                m_factory.CreateWorker([this] { m_view.PostWorkerFinished(); });
            if (!worker) {
                throw std::runtime_error("no worker was created");
            }
            auto job = std::make_unique<CTileJob>();
            job->m_nWorker = i;
            job->m_nState = TILE_FREE;
            job->m_template.CopyFrom(requestTemplate);
            job->m_strUrl = settings.Url;
            job->m_strLinkFilter = settings.Url2;
            job->m_net = net;
            // One row per connection: the first worker on each shows it.
            job->m_pStatus = i < connections ? m_display.StatusRow(i) : nullptr;
            job->m_pProgress = i < connections ? m_display.ProgressRow(i) : nullptr;
            job->m_pSlot = &m_pSlots[static_cast<std::size_t>(i)];
            job->m_pStore = m_pStore;
            if (m_bMetatile) {
                job->m_nMetaTiles = MetatileSide(settings, settings.Zoom1);
                job->m_nMetaBuffer = MetatileBuffer(settings);
            }
            worker->SetHost(this);
            worker->SetJob(job.get());
            m_jobs.push_back(std::move(job));
            m_workers.push_back(std::move(worker));
        }
        for (auto& worker : m_workers) {
            worker->Start();
        }
    } catch (const std::exception& e) {
        startError = std::string("Can't start a worker: ") + e.what();
    }
    m_view.SetIdle(false);
    if (!startError.empty()) {
        // The workers that did start end at once; the job is reaped as soon as they have.
        StopAll();
        m_view.ShowStartError(startError);
        if (!chained) {
            OnWorkerFinished();
        }
        return false;
    }
    return true;
}

void CTileDispatcher::OnAbort() {
    m_bUserStop = true;
    StopAll();
    OnWorkerFinished();
}

void CTileDispatcher::StopAll() {
    StopWorkers(false);
}

void CTileDispatcher::StopWorkers(bool afterError) {
    // The flag goes up before the first stop request, so that the error a stopped worker
    // reports on its way out is always the silent kind. Only one caller does the work.
    if (m_bStopping.exchange(true)) {
        return;
    }
    {
        // Paused workers wake up and end.
        std::lock_guard<std::mutex> pause(m_pauseLock);
        WakePaused();
    }
    for (std::size_t i = 0; i < m_workers.size(); ++i) {
        if (m_workers[i]->IsThreadRunning()) {
            CTileJob& job = *m_jobs[i];
            m_display.SetState(job.m_pStatus, WorkerState::Stopping, 0);
            // A worker that has ended keeps its end; one that is still at work shows the stop
            // until it ends.
            std::uint64_t state = job.m_pSlot->m_nState.load(std::memory_order_relaxed);
            while (!IsFinalState(static_cast<WorkerState>(state & 0xff)) &&
                   !job.m_pSlot->m_nState.compare_exchange_weak(
                       state, PackState(WorkerState::Stopping, 0), std::memory_order_relaxed)) {
            }
            if (afterError) {
                m_workers[i]->RequestStopAfterError();
            } else {
                m_workers[i]->RequestStop();
            }
        }
    }
}

void CTileDispatcher::Pause() {
    std::lock_guard<std::mutex> pause(m_pauseLock);
    m_bPaused = true;
}

void CTileDispatcher::Resume() {
    std::lock_guard<std::mutex> pause(m_pauseLock);
    m_bPaused = false;
    WakePaused();
}

void CTileDispatcher::WakePaused() {
    // Each signal is taken off the list before it is set: its waiter may return at once.
    std::vector<CSignal*> waiters;
    waiters.swap(m_pauseWaiters);
    for (CSignal* waiter : waiters) {
        waiter->Set();
    }
}

bool CTileDispatcher::WaitWhilePaused(CTileJob& job) {
    if (!m_bPaused.load()) {
        return true;
    }
    SetState(job, WorkerState::Paused, 0);
    CSignal wake;
    for (;;) {
        {
            std::lock_guard<std::mutex> pause(m_pauseLock);
            if (!m_bPaused.load() || m_bStopping.load()) {
                break;
            }
            wake.Arm();
            m_pauseWaiters.push_back(&wake);
        }
        wake.Wait();
    }
    return !m_bStopping.load();
}

void CTileDispatcher::OnWorkerFinished() {
    int failed = 0;
    std::vector<std::string> texts;
    if (!Reap(failed, texts) || (failed == 0 && m_strStoreError.empty())) {
        return;
    }
    // Outside the reap lock: the view may open a box, and its event loop may reap again.
    m_view.ShowJobSummary(failed, texts);
}

bool CTileDispatcher::Reap(int& failed, std::vector<std::string>& texts) {
    std::lock_guard<std::mutex> reap(m_reapLock);
    // A job without workers (no sockets) runs until it is stopped; a late message of an
    // earlier job must not end it.
    if (m_bIdle.load()) {
        m_bStopping = false;
        return false;
    }
    if (m_workers.empty() && !m_bStopping.load()) {
        return false;
    }
    for (;;) {
        bool busy = false;
        for (auto& worker : m_workers) {
            if (!worker->IsThreadRunning()) {
                continue;
            }
            if (worker->IsFinished()) {
                // It has made its last host call and only has to leave its thread.
                worker->WaitForThread();
            } else {
                busy = true;
            }
        }
        if (busy) {
            return false;
        }
        // Every tile a worker handed on is counted (or failed) before the block's cells go.
        if (m_pStore != nullptr) {
            m_pStore->Settle();
        }
        ReleaseWaitingTiles();
        if (m_bUserStop.load()) {
            FreeCellsInFlight();
        }
        DeleteWorkers();
        // A block that ended by itself (no Abort, no error box) hands over to the next one.
        if (m_pBlocks == nullptr || m_bStopping.load() || !m_bMoreBlocks) {
            break;
        }
        m_block = m_nextBlock;
        m_nBlock = m_nBlock.load() + 1;
        if (StartBlock(BlockSettings(), true)) {
            return false;
        }
        // The view has been told why the block could not start; what did start is stopping
        // and is reaped like any worker, then the job ends.
        m_bStopping = true;
    }
    // Every worker has ended, so the host lock guards nothing any more. A store that cannot
    // finish its job's tiles fails the job: its text leads the summary, and it is no tile.
    m_strStoreError.clear();
    if (m_pStore != nullptr) {
        JobOutcome outcome;
        outcome.m_nPlanned = m_nJobTiles.load(std::memory_order_relaxed);
        outcome.m_nDone = m_nJobDone.load(std::memory_order_relaxed);
        outcome.m_nMissing = static_cast<std::uint64_t>(m_nMissing.load(std::memory_order_relaxed));
        outcome.m_nFailed =
            static_cast<std::uint64_t>(m_nFailedTiles.load(std::memory_order_relaxed));
        outcome.m_bStopped = m_bStopping.load();
        m_pStore->SetOutcome(outcome);
        const std::string closeError = m_pStore->Close();
        m_strStoreError = m_strStoreFailure.empty() || closeError.empty()
                              ? m_strStoreFailure + closeError
                              : m_strStoreFailure + "; " + closeError;
        m_strStoreFailure.clear();
        if (!m_strStoreError.empty()) {
            m_failedTexts.insert(m_failedTexts.begin(), m_strStoreError);
        }
    }
    failed = m_nFailed;
    texts.swap(m_failedTexts);
    m_nFailed = 0;
    m_bIdle = true;
    m_view.SetIdle(true);
    m_bStopping = false;
    return true;
}

void CTileDispatcher::FreeCellsInFlight() {
    // Every worker has ended. What a stop cut off is not stored, so its cell is free again;
    // a tile that failed earlier has gone on to the next and keeps its mark.
    std::lock_guard<std::mutex> lock(m_hostLock);
    bool changed = false;
    const auto release = [&](std::uint8_t* cell, std::int32_t x, std::int32_t y) {
        if (cell != nullptr && (*cell == TILE_BUSY || *cell == TILE_PAGE_DONE)) {
            *cell = TILE_FREE;
            m_display.CellChanged(x, y);
            changed = true;
        }
    };
    for (const auto& job : m_jobs) {
        if (m_bMetatile) {
            for (const MetatileCell& cell : job->m_meta) {
                release(cell.m_pCell, cell.m_nTileX, cell.m_nTileY);
            }
        } else {
            release(job->m_pCell, job->m_nTileX, job->m_nTileY);
        }
    }
    if (changed) {
        ShowProgress(nullptr, 0, 0);
    }
}

void CTileDispatcher::ReleaseWaitingTiles() {
    // Every worker has ended; tiles left waiting were never handed out (the job stopped), so
    // they are free, as if no run had claimed them.
    std::lock_guard<std::mutex> lock(m_hostLock);
    for (const RunTile& tile : m_toFetch) {
        *m_plan.Cell(tile.m_nTileX, tile.m_nTileY) = TILE_FREE;
        m_display.CellChanged(tile.m_nTileX, tile.m_nTileY);
    }
    if (!m_toFetch.empty()) {
        m_toFetch.clear();
        ShowProgress(nullptr, 0, 0);
    }
}

void CTileDispatcher::ResetCounts() {
    m_nJobDone = 0;
    m_nFailed = 0;
    m_nFetched = 0;
    m_nSkipped = 0;
    m_nRefetched = 0;
    m_nFailedTiles = 0;
    m_nMissing = 0;
    m_nUnchanged = 0;
    m_failedTexts.clear();
    m_notes.clear();
    m_strStoreFailure.clear();
}

bool CTileDispatcher::FinishEmptyJob(const JobSettings& settings) {
    m_nJobTiles = 0;
    ResetCounts();
    if (m_pStore == nullptr) {
        return true;
    }
    // The store is made as for any job, so that a file of it exists and says it is complete.
    m_bDeferredCommits = m_pStore->DeferCommits(nullptr);
    std::string error = m_pStore->Open(settings);
    if (error.empty()) {
        m_pStore->SetOutcome(JobOutcome{});
        error = m_pStore->Close();
    }
    if (!error.empty()) {
        m_view.ShowStartError(error);
        return false;
    }
    return true;
}

void CTileDispatcher::DeleteWorkers() {
    // A worker points at its job record, so the workers go first.
    m_workers.clear();
    m_jobs.clear();
    m_toFetch.clear();
}

JobCounts CTileDispatcher::Counts() const {
    JobCounts counts;
    counts.m_nDone = m_nJobDone.load(std::memory_order_relaxed);
    counts.m_nFetched = m_nFetched.load(std::memory_order_relaxed);
    counts.m_nSkipped = m_nSkipped.load(std::memory_order_relaxed);
    counts.m_nRefetched = m_nRefetched.load(std::memory_order_relaxed);
    counts.m_nFailed = m_nFailedTiles.load(std::memory_order_relaxed);
    counts.m_nMissing = m_nMissing.load(std::memory_order_relaxed);
    counts.m_nUnchanged = m_nUnchanged.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < m_nSlots; ++i) {
        counts.m_nBytes += m_pSlots[i].m_nBytes.load(std::memory_order_relaxed);
    }
    return counts;
}

WorkerStatus CTileDispatcher::StatusOf(int worker) const {
    WorkerStatus status;
    if (worker < 0 || static_cast<std::size_t>(worker) >= m_nSlots) {
        return status;
    }
    const WorkerSlot& slot = m_pSlots[static_cast<std::size_t>(worker)];
    const std::uint64_t state = slot.m_nState.load(std::memory_order_relaxed);
    status.m_nState = static_cast<WorkerState>(state & 0xff);
    status.m_nDetail = static_cast<std::int32_t>(static_cast<std::uint32_t>(state >> 32));
    status.m_nAttemptBytes = slot.m_nAttemptBytes.load(std::memory_order_relaxed);
    status.m_nStatusCode = slot.m_nStatusCode.load(std::memory_order_relaxed);
    return status;
}

void CTileDispatcher::ShowProgress(CProgressBar* bar, std::int32_t done, std::int32_t total) {
    m_display.UpdateProgress(bar, done, total, m_plan, m_nJobDone.load(std::memory_order_relaxed),
                             m_nJobTiles.load(std::memory_order_relaxed));
}

void CTileDispatcher::SetStatusCode(CTileJob& job, long code) {
    if (job.m_pSlot != nullptr) {
        job.m_pSlot->m_nStatusCode.store(static_cast<std::int32_t>(code),
                                         std::memory_order_relaxed);
    }
}

int CTileDispatcher::NextJob(CTileJob& job) {
    job.m_nCountedBytes = 0;
    if (job.m_nState == TILE_PAGE_DONE) {
        // Second request of a link-mode tile: the link chosen on its page, rewritten. Only the
        // worker's own record and the block's settings are read, so no lock is needed.
        if (job.m_strLink.empty()) {
            return NEXTJOB_NOLINK;
        }
        job.m_strLink = ReplaceAll(job.m_strLink, m_settings.Replace11, m_settings.Replace12);
        job.m_strLink = ReplaceAll(job.m_strLink, m_settings.Replace21, m_settings.Replace22);
        // A link that cannot be split would leave the page's own address in the request,
        // and the page would be stored as the tile; it counts as no usable link instead.
        CRequestTemplate link;
        if (!link.ParseUrl(job.m_strLink)) {
            return NEXTJOB_NOLINK;
        }
        job.m_request.m_strServer = link.m_strServer;
        job.m_request.m_strObject = link.m_strObject;
        job.m_request.m_nPort = link.m_nPort;
        job.m_request.m_strScheme = link.m_strScheme;
        job.m_request.SetMethod(0);
        job.m_request.m_bLinkMode = false;
        return NEXTJOB_READY;
    }

    // The cell is taken under the host lock, in hand-out order; its request is expanded and
    // the store asked about it outside, so that other workers are not held up meanwhile. A
    // claimed cell is busy at once, so nobody else takes it, but the map is told only once
    // the tile is not skipped: a skipped tile goes from free to done as before.
    if (!WaitWhilePaused(job)) {
        return NEXTJOB_NONE;
    }
    const bool skip = m_settings.Skipexist != 0;
    if (m_bMetatile) {
        if (!NextMetatile(job)) {
            return NEXTJOB_NONE;
        }
    } else if (skip && !m_bRefresh) {
        if (!NextUnstoredTile(job)) {
            return NEXTJOB_NONE;
        }
    } else {
        {
            std::lock_guard<std::mutex> lock(m_hostLock);
            if (!ClaimTile(job, !skip)) {
                return NEXTJOB_NONE;
            }
        }
        for (;;) {
            job.m_request.CopyFrom(job.m_template);
            ExpandRequest(job);
            if (!skip) {
                break;
            }
            if (!TileFresh(job)) {
                m_display.CellChanged(job.m_nTileX, job.m_nTileY);
                break;
            }
            std::lock_guard<std::mutex> lock(m_hostLock);
            MarkTileDone(job);
            Count(m_nSkipped);
            if (!ClaimTile(job, false)) {
                return NEXTJOB_NONE;
            }
        }
    }

    FormFieldList& fields = job.m_request.m_fields;
    fields.clear();
    fields.reserve(m_settings.Variables.size());
    for (const FormField& field : m_settings.Variables) {
        fields.push_back(
            {ExpandVariables(field.m_strName, m_settings, job.m_nTileX, job.m_nTileY, job.m_nTime),
             ExpandVariables(field.m_strValue, m_settings, job.m_nTileX, job.m_nTileY,
                             job.m_nTime)});
    }
    job.m_strLink.clear();
    if (m_settings.Alternative != 0) {
        // The page's own address is the base of its relative links: the template as typed would
        // keep the braces of a variable in its path.
        job.m_strUrl =
            ExpandVariables(m_settings.Url, m_settings, job.m_nTileX, job.m_nTileY, job.m_nTime);
    }
    return NEXTJOB_READY;
}

bool CTileDispatcher::ClaimTile(CTileJob& job, bool show) {
    std::int32_t x = 0;
    std::int32_t y = 0;
    if (!m_plan.FindFreeTile(m_settings.Random != 0,
                             m_random[static_cast<std::size_t>(job.m_nWorker)], x, y)) {
        return false;
    }
    job.m_nTileX = x;
    job.m_nTileY = y;
    job.m_pCell = m_plan.Cell(x, y);
    // The clock is read only for a job whose templates show the time stamp.
    job.m_nTime = m_bStampTime ? m_timeStamp.NextTimeStamp() : 0;
    if (show) {
        SetCellState(job, TILE_BUSY);
    } else {
        job.SetState(TILE_BUSY);
    }
    return true;
}

namespace {

// The most tiles a worker claims and tests at once: a finished tree's re-run takes the host
// lock once for this many; a run that finds a tile to fetch halves the next one.
constexpr std::size_t RUN_MOST = 128;

}  // namespace

bool CTileDispatcher::NextUnstoredTile(CTileJob& job) {
    const bool checkImage = m_settings.Checktiles != 0;
    for (;;) {
        std::size_t count = 0;
        {
            std::lock_guard<std::mutex> lock(m_hostLock);
            if (!m_toFetch.empty()) {
                const RunTile tile = m_toFetch.front();
                m_toFetch.pop_front();
                TakeTile(job, tile);
                break;
            }
            job.m_run.resize(std::max<std::size_t>(job.m_nRunLength, 1));
            const bool random = m_settings.Random != 0;
            CTileRandom& rng = m_random[static_cast<std::size_t>(job.m_nWorker)];
            for (RunTile& tile : job.m_run) {
                if (!m_plan.FindFreeTile(random, rng, tile.m_nTileX, tile.m_nTileY)) {
                    break;
                }
                *m_plan.Cell(tile.m_nTileX, tile.m_nTileY) = TILE_BUSY;
                tile.m_nTime = m_bStampTime ? m_timeStamp.NextTimeStamp() : 0;
                ++count;
            }
        }
        if (count == 0) {
            return false;
        }
        // Named and tested outside the host lock, in parallel with other workers' runs where
        // the store allows it.
        if (job.m_runKeys.size() < count) {
            job.m_runKeys.resize(count);
        }
        job.m_runStored.assign(count, CTileStore::Stored::NONE);
        for (std::size_t i = 0; i < count; ++i) {
            const RunTile& tile = job.m_run[i];
            KeyOfCell(job, tile.m_nTileX, tile.m_nTileY, tile.m_nTime, job.m_runKeys[i]);
        }
        if (m_pStore != nullptr) {
            std::unique_lock<std::mutex> storeLock(m_storeLock, std::defer_lock);
            if (!m_pStore->ConcurrentHas()) {
                storeLock.lock();
            }
            m_pStore->HasRun(job.m_runKeys.data(), count, checkImage, job.m_runStored.data());
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                if (FileExists(job.m_template.m_strPath + job.m_runKeys[i].m_strName)) {
                    job.m_runStored[i] = CTileStore::Stored::IMAGE;
                }
            }
        }
        std::size_t refetched = 0;
        for (std::size_t i = 0; i < count; ++i) {
            refetched += checkImage && job.m_runStored[i] == CTileStore::Stored::NOT_IMAGE ? 1 : 0;
        }
        if (refetched != 0) {
            // Checked tiles: an earlier run's error page is no tile, and is fetched again.
            m_nRefetched.fetch_add(refetched, std::memory_order_relaxed);
        }
        bool taken = false;
        std::size_t skipped = 0;
        {
            std::lock_guard<std::mutex> lock(m_hostLock);
            for (std::size_t i = 0; i < count; ++i) {
                const RunTile& tile = job.m_run[i];
                if (job.m_runStored[i] == CTileStore::Stored::IMAGE) {
                    MarkSkipped(tile, job.m_runKeys[i]);
                    ++skipped;
                } else if (!taken) {
                    TakeTile(job, tile);
                    taken = true;
                } else {
                    m_toFetch.push_back(tile);
                }
            }
            if (skipped != 0) {
                ShowProgress(job.m_pProgress, 0, 0);
                job.m_nShownBar = BarPosition(0, 0);
            }
        }
        job.m_nRunLength = skipped == count ? std::min(job.m_nRunLength * 2, RUN_MOST)
                                            : std::max<std::size_t>(job.m_nRunLength / 2, 1);
        if (taken) {
            break;
        }
    }
    job.m_request.CopyFrom(job.m_template);
    ExpandRequest(job);
    return true;
}

void CTileDispatcher::TakeTile(CTileJob& job, const RunTile& tile) {
    job.m_nTileX = tile.m_nTileX;
    job.m_nTileY = tile.m_nTileY;
    job.m_pCell = m_plan.Cell(tile.m_nTileX, tile.m_nTileY);
    job.m_nTime = tile.m_nTime;
    SetCellState(job, TILE_BUSY);
}

void CTileDispatcher::MarkSkipped(const RunTile& tile, const TileKey& key) {
    *m_plan.Cell(tile.m_nTileX, tile.m_nTileY) = TILE_DONE;
    m_display.CellChanged(tile.m_nTileX, tile.m_nTileY);
    ++m_plan.m_nDone;
    m_nJobDone.fetch_add(1, std::memory_order_relaxed);
    Count(m_nSkipped);
    // The tile's file is there: a front end may show its image.
    m_display.TileFinished(tile.m_nTileX, tile.m_nTileY, key);
}

void CTileDispatcher::SetState(CTileJob& job, WorkerState state, std::int32_t detail) {
    if (state == WorkerState::Done && m_bMoreBlocks) {
        // Between blocks a worker waits for the next one; only the job's end is "Done".
        state = WorkerState::Idle;
    }
    job.m_pSlot->m_nState.store(PackState(state, detail), std::memory_order_relaxed);
    // A worker without a row shows nothing; one with a row repeats its state on every block
    // of a body. Neither needs a lock.
    if (job.m_pStatus == nullptr ||
        (job.m_bStateShown && job.m_nShownState == state && job.m_nShownDetail == detail)) {
        return;
    }
    job.m_bStateShown = true;
    job.m_nShownState = state;
    job.m_nShownDetail = detail;
    std::lock_guard<std::mutex> lock(m_hostLock);
    m_display.SetState(job.m_pStatus, state, detail);
}

void CTileDispatcher::SetProgress(CTileJob& job, std::int32_t done, std::int32_t total) {
    // A download reports its running byte count; a smaller one starts a new attempt. Only
    // this worker writes its slot, so a plain add of what it read is exact.
    WorkerSlot& slot = *job.m_pSlot;
    if (done > 0) {
        const std::int32_t delta = done >= job.m_nCountedBytes ? done - job.m_nCountedBytes : done;
        slot.m_nBytes.store(
            slot.m_nBytes.load(std::memory_order_relaxed) + static_cast<std::uint64_t>(delta),
            std::memory_order_relaxed);
    }
    job.m_nCountedBytes = done;
    slot.m_nAttemptBytes.store(done, std::memory_order_relaxed);
    // Only a new position of the bar changes what the display shows: the overall bar and the
    // cells of finished tiles are drawn by the calls that finish them, and cells changed
    // since are drawn at the next change of any bar's position, as a drawing at every call
    // would show them then.
    const int position = BarPosition(done, total);
    if (position == job.m_nShownBar) {
        return;
    }
    job.m_nShownBar = position;
    std::lock_guard<std::mutex> lock(m_hostLock);
    ShowProgress(job.m_pProgress, done, total);
}

void CTileDispatcher::JobDone(CTileJob& job) {
    if (m_bMetatile) {
        MetatileDone(job);
        return;
    }
    job.m_nCountedBytes = 0;
    std::lock_guard<std::mutex> lock(m_hostLock);
    if (m_settings.Alternative != 0 && job.m_nState == TILE_BUSY) {
        // Only the page is in; the tile counts once its link has been fetched.
        SetCellState(job, TILE_PAGE_DONE);
        return;
    }
    if (m_bDeferredCommits) {
        // The tile is on its way into the store, which counts it once it is committed; the
        // cell stays busy until then.
        if (job.m_pProgress != nullptr) {
            ShowProgress(job.m_pProgress, 0, 0);
        }
        job.m_nShownBar = BarPosition(0, 0);
        return;
    }
    MarkTileDone(job);
    Count(m_nFetched);
}

void CTileDispatcher::TilesCommitted(const std::uint64_t* tokens, std::size_t count) {
    std::lock_guard<std::mutex> lock(m_hostLock);
    TileKey key;
    key.m_nZoom = m_settings.Zoom1;
    for (std::size_t i = 0; i < count; ++i) {
        const auto x = static_cast<std::int32_t>(tokens[i] >> 32);
        const auto y = static_cast<std::int32_t>(tokens[i] & 0xffffffffu);
        *m_plan.Cell(x, y) = TILE_DONE;
        m_display.CellChanged(x, y);
        ++m_plan.m_nDone;
        m_nJobDone.fetch_add(1, std::memory_order_relaxed);
        Count(m_nFetched);
        key.m_nColumn = std::int64_t{m_settings.X1} + std::int64_t{m_settings.Stepx} * x;
        key.m_nRow = XyzRow(m_settings.Scheme, key.m_nZoom,
                            std::int64_t{m_settings.Y1} + std::int64_t{m_settings.Stepy} * y);
        m_display.TileFinished(x, y, key);
    }
    ShowProgress(nullptr, 0, 0);
}

void CTileDispatcher::TilesLost(const std::uint64_t* tokens, std::size_t count,
                                const std::string& error) {
    std::lock_guard<std::mutex> lock(m_hostLock);
    if (m_settings.Keepgoing != 0 && !m_bStopping.load()) {
        // As a tile whose own Commit failed: red, counted, its text said once.
        for (std::size_t i = 0; i < count; ++i) {
            m_display.TileFailed(static_cast<std::int32_t>(tokens[i] >> 32),
                                 static_cast<std::int32_t>(tokens[i] & 0xffffffffu));
            ++m_nFailed;
            Count(m_nFailedTiles);
        }
        KeepFailedText(error);
        ShowProgress(nullptr, 0, 0);
        return;
    }
    // The store takes no more tiles: the job stops, and its end says why once.
    if (m_strStoreFailure.empty()) {
        m_strStoreFailure = error;
    }
    StopAll();
}

void CTileDispatcher::ReportError(CTileJob& job, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_hostLock);
    if (m_bStopping.load()) {
        return;
    }
    // A store that can take no more tiles (a full disk) is the job's failure, not a worker's:
    // the job stops, and its end says it once, with what the store's close adds.
    if (m_pStore != nullptr && !m_pStore->FailureText().empty()) {
        m_strStoreFailure = m_pStore->FailureText();
        StopAll();
        return;
    }
    // The box is shown with the host lock held: every other worker waits until it is closed.
    m_view.ShowWorkerError("Error in socket " + std::to_string(job.m_nWorker + 1), text);
    // Ended by an error, not by the user: no other worker leaves a partial tile behind.
    StopWorkers(true);
}

bool CTileDispatcher::TileFailed(CTileJob& job, const std::string& text) {
    if (m_bMetatile) {
        return MetatileFailed(job, text);
    }
    job.m_nCountedBytes = 0;
    if (m_settings.Keepgoing == 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_hostLock);
    if (m_bStopping.load()) {
        return false;
    }
    // Red, and no longer half done: a link-mode tile must not be taken for its second request.
    SetCellState(job, TILE_BUSY);
    // Its own mark on the map, and counted in the progress figures.
    m_display.TileFailed(job.m_nTileX, job.m_nTileY);
    ShowProgress(nullptr, 0, 0);
    ++m_nFailed;
    Count(m_nFailedTiles);
    KeepFailedText(text);
    return true;
}

void CTileDispatcher::KeepFailedText(const std::string& text) {
    // One cause (a full disk) fails every later tile with the same words: said once.
    if (m_failedTexts.size() < SUMMARY_TEXTS &&
        std::find(m_failedTexts.begin(), m_failedTexts.end(), text) == m_failedTexts.end()) {
        m_failedTexts.push_back(text);
    }
}

void CTileDispatcher::TileMissing(CTileJob& job) {
    if (m_bMetatile) {
        MetatileMissing(job);
        return;
    }
    job.m_nCountedBytes = 0;
    std::lock_guard<std::mutex> lock(m_hostLock);
    // Finished like a done tile, so that the bars reach their end, but with no file.
    SetCellState(job, TILE_MISSING);
    m_display.TileMissing(job.m_nTileX, job.m_nTileY);
    Count(m_nMissing);
    ++m_plan.m_nDone;
    m_nJobDone.fetch_add(1, std::memory_order_relaxed);
    ShowProgress(job.m_pProgress, 0, 0);
    job.m_nShownBar = BarPosition(0, 0);
}

void CTileDispatcher::TileUnchanged(CTileJob& job) {
    if (m_bMetatile) {
        MetatileDone(job);
        return;
    }
    job.m_nCountedBytes = 0;
    std::lock_guard<std::mutex> lock(m_hostLock);
    MarkTileDone(job);
    Count(m_nUnchanged);
}

void CTileDispatcher::Note(CTileJob& /*job*/, const std::string& text) {
    constexpr std::size_t MOST_NOTES = 8;
    std::lock_guard<std::mutex> lock(m_hostLock);
    if (m_notes.size() < MOST_NOTES &&
        std::find(m_notes.begin(), m_notes.end(), text) == m_notes.end()) {
        m_notes.push_back(text);
    }
}

int CTileDispatcher::WorkersOf(const JobSettings& settings) {
    const int sockets = std::max(settings.Maxsockets, 0);
    HttpProtocol protocol = HttpProtocol::HTTP_1_0;
    if (ParseProtocol(settings.Protocol, protocol) && protocol == HttpProtocol::HTTP_2) {
        return sockets * std::clamp(settings.Streams, 1, 128);
    }
    return sockets;
}

void CTileDispatcher::OnTag(CTileJob& job, const std::string& tag, const std::string& attribute,
                            const std::string& value) {
    std::lock_guard<std::mutex> lock(m_hostLock);
    if (m_settings.Alternative == 0 || !IsLinkAttribute(tag, attribute)) {
        return;
    }
    if (value.find(job.m_strLinkFilter) == std::string::npos) {
        return;
    }
    // The last qualifying attribute of the page wins, even one that cannot be fetched. The
    // base is the page's expanded address (NextJob).
    job.m_strLink = ResolveUrl(value, job.m_strUrl);
}

void CTileDispatcher::ExpandRequest(CTileJob& job) {
    CRequestTemplate& request = job.m_request;
    KeyOfCell(job, job.m_nTileX, job.m_nTileY, job.m_nTime, job.m_key);
    request.m_strFilemask = job.m_key.m_strName;
    request.m_strObject =
        ExpandVariables(request.m_strObject, m_settings, job.m_nTileX, job.m_nTileY, job.m_nTime);
}

void CTileDispatcher::KeyOfCell(const CTileJob& job, std::int32_t x, std::int32_t y,
                                std::uint64_t time, TileKey& key) const {
    // The tile as a store knows it: its file name, and its place in the scheme's grid (the
    // typed ranges are tile numbers at the first zoom; rows are kept in XYZ numbering).
    key.m_strName = ExpandVariables(job.m_template.m_strFilemask, m_settings, x, y, time);
    key.m_nZoom = m_settings.Zoom1;
    key.m_nColumn = std::int64_t{m_settings.X1} + std::int64_t{m_settings.Stepx} * x;
    key.m_nRow = std::int64_t{m_settings.Y1} + std::int64_t{m_settings.Stepy} * y;
    key.m_nRow = XyzRow(m_settings.Scheme, key.m_nZoom, key.m_nRow);
    key.m_nToken = static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)) << 32 |
                   static_cast<std::uint32_t>(y);
}

bool CTileDispatcher::TileFresh(CTileJob& job) {
    TileFreshness fresh;
    CTileStore::Stored stored = CTileStore::Stored::NONE;
    if (m_pStore != nullptr) {
        std::lock_guard<std::mutex> lock(m_storeLock);
        stored = m_pStore->Freshness(job.m_key, m_settings.Checktiles != 0, fresh);
    } else if (FileExists(job.m_request.m_strPath + job.m_request.m_strFilemask)) {
        stored = CTileStore::Stored::IMAGE;  // no store: no age, so old
    }
    if (stored == CTileStore::Stored::NOT_IMAGE) {
        m_nRefetched.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (stored == CTileStore::Stored::NONE) {
        return false;
    }
    if (m_nCutoff != EVERY_TILE && fresh.m_nChecked >= m_nCutoff) {
        return true;
    }
    if (m_settings.Alternative != 0) {
        return false;  // the first request is the page: fetched again without conditions
    }
    // Asked again, on the condition that it has changed since the server's version kept, or
    // else since it was stored.
    CRequestTemplate& request = job.m_request;
    const TileValidators& kept = fresh.m_validators;
    if (IsHeaderSafe(kept.m_strEtag)) {
        request.m_strIfNoneMatch = kept.m_strEtag;
    }
    if (IsHeaderSafe(kept.m_strLastModified)) {
        request.m_strIfModifiedSince = kept.m_strLastModified;
    } else if (fresh.m_nChecked > 0) {
        request.m_strIfModifiedSince = HttpDate(fresh.m_nChecked);
    }
    return false;
}

bool CTileDispatcher::TileExists(const CTileJob& job, const TileKey& key) {
    if (m_pStore != nullptr) {
        std::lock_guard<std::mutex> lock(m_storeLock);
        if (m_bRefresh) {
            // A metatile is one render of many tiles: an old tile is fetched again with it.
            TileFreshness fresh;
            return m_pStore->Freshness(key, false, fresh) != CTileStore::Stored::NONE &&
                   m_nCutoff != EVERY_TILE && fresh.m_nChecked >= m_nCutoff;
        }
        return m_pStore->Has(key);
    }
    return FileExists(job.m_template.m_strPath + key.m_strName);
}

void CTileDispatcher::MarkTileDone(CTileJob& job) {
    SetCellState(job, TILE_DONE);
    ++m_plan.m_nDone;
    m_nJobDone.fetch_add(1, std::memory_order_relaxed);
    // The tile's file is there now (downloaded, or skipped because it existed): a front end
    // may show its image.
    m_display.TileFinished(job.m_nTileX, job.m_nTileY, job.m_key);
    ShowProgress(job.m_pProgress, 0, 0);
    job.m_nShownBar = BarPosition(0, 0);
}

void CTileDispatcher::SetCellState(CTileJob& job, std::uint8_t state) {
    job.SetState(state);
    m_display.CellChanged(job.m_nTileX, job.m_nTileY);
}

void CTileDispatcher::KeyOf(std::int32_t x, std::int32_t y, std::uint64_t time,
                            TileKey& key) const {
    key.m_strName = ExpandVariables(m_settings.Filemask, m_settings, x, y, time);
    key.m_nZoom = m_settings.Zoom1;
    key.m_nColumn = std::int64_t{m_settings.X1} + x;
    key.m_nRow = XyzRow(m_settings.Scheme, key.m_nZoom, std::int64_t{m_settings.Y1} + y);
}

bool CTileDispatcher::ClaimMetatile(CTileJob& job, bool show) {
    std::int32_t x = 0;
    std::int32_t y = 0;
    if (!m_plan.FindFreeTile(m_settings.Random != 0,
                             m_random[static_cast<std::size_t>(job.m_nWorker)], x, y)) {
        return false;
    }
    const std::int32_t zoom = m_settings.Zoom1;
    const std::int64_t tiles = job.m_nMetaTiles;
    const auto floorMultiple = [tiles](std::int64_t value) {
        const std::int64_t q = value / tiles;
        return (value % tiles < 0 ? q - 1 : q) * tiles;
    };
    // Steps are 1 in a metatile job: cell (x, y) is column X1 + x, scheme row Y1 + y.
    const std::int64_t west = floorMultiple(std::int64_t{m_settings.X1} + x);
    const std::int64_t north =
        floorMultiple(XyzRow(m_settings.Scheme, zoom, std::int64_t{m_settings.Y1} + y));
    job.m_nTime = m_bStampTime ? m_timeStamp.NextTimeStamp() : 0;
    job.m_nMetaCount = 0;
    job.m_nMetaWanted = 0;
    for (std::int64_t row = 0; row < tiles; ++row) {
        const std::int64_t cellY =
            SchemeRow(m_settings.Scheme, zoom, north + row) - std::int64_t{m_settings.Y1};
        if (cellY < 0 || cellY >= m_plan.m_nTilesY) {
            continue;
        }
        for (std::int64_t column = 0; column < tiles; ++column) {
            const std::int64_t cellX = west + column - std::int64_t{m_settings.X1};
            if (cellX < 0 || cellX >= m_plan.m_nTilesX) {
                continue;
            }
            const auto cx = static_cast<std::int32_t>(cellX);
            const auto cy = static_cast<std::int32_t>(cellY);
            std::uint8_t* cell = m_plan.Cell(cx, cy);
            // Cells of other shards, outside a shape, or taken already stay as they are.
            if (*cell != TILE_FREE) {
                continue;
            }
            if (job.m_meta.size() <= job.m_nMetaCount) {
                job.m_meta.emplace_back();
            }
            MetatileCell& claimed = job.m_meta[job.m_nMetaCount++];
            claimed.m_nTileX = cx;
            claimed.m_nTileY = cy;
            claimed.m_pCell = cell;
            claimed.m_nBit = std::uint64_t{1} << (row * tiles + column);
            job.m_nMetaWanted |= claimed.m_nBit;
            *cell = TILE_BUSY;
            if (show) {
                m_display.CellChanged(cx, cy);
            }
        }
    }
    job.m_nTileX = x;
    job.m_nTileY = y;
    job.m_pCell = m_plan.Cell(x, y);
    job.m_nState = TILE_BUSY;
    return true;
}

bool CTileDispatcher::NextMetatile(CTileJob& job) {
    const bool skip = m_settings.Skipexist != 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_hostLock);
            if (!ClaimMetatile(job, !skip)) {
                return false;
            }
        }
        // Keys and the store's answers outside the host lock, as for single tiles.
        std::uint64_t stored = 0;
        for (std::size_t i = 0; i < job.m_nMetaCount; ++i) {
            MetatileCell& claimed = job.m_meta[i];
            KeyOf(claimed.m_nTileX, claimed.m_nTileY, job.m_nTime, claimed.m_key);
            if (skip && TileExists(job, claimed.m_key)) {
                stored |= claimed.m_nBit;
            }
        }
        if (skip) {
            std::lock_guard<std::mutex> lock(m_hostLock);
            std::size_t kept = 0;
            for (std::size_t i = 0; i < job.m_nMetaCount; ++i) {
                MetatileCell& claimed = job.m_meta[i];
                if ((stored & claimed.m_nBit) != 0) {
                    MarkCellDone(job, claimed);
                    Count(m_nSkipped);
                    continue;
                }
                m_display.CellChanged(claimed.m_nTileX, claimed.m_nTileY);
                if (kept != i) {
                    std::swap(job.m_meta[kept], claimed);
                }
                ++kept;
            }
            job.m_nMetaCount = kept;
            job.m_nMetaWanted &= ~stored;
            if (stored != 0) {
                ShowProgress(job.m_pProgress, 0, 0);
                job.m_nShownBar = BarPosition(0, 0);
            }
        }
        if (job.m_nMetaCount == 0) {
            continue;
        }
        // The request is expanded at the first tile still wanted; its {bbox}, {width} and
        // {height} are the metatile's.
        const MetatileCell& first = job.m_meta[0];
        job.m_nTileX = first.m_nTileX;
        job.m_nTileY = first.m_nTileY;
        job.m_pCell = first.m_pCell;
        job.m_request.CopyFrom(job.m_template);
        ExpandRequest(job);
        return true;
    }
}

void CTileDispatcher::MarkCellDone(CTileJob& job, MetatileCell& cell) {
    *cell.m_pCell = TILE_DONE;
    m_display.CellChanged(cell.m_nTileX, cell.m_nTileY);
    ++m_plan.m_nDone;
    m_nJobDone.fetch_add(1, std::memory_order_relaxed);
    m_display.TileFinished(cell.m_nTileX, cell.m_nTileY, cell.m_key);
    if (cell.m_pCell == job.m_pCell) {
        job.m_nState = TILE_DONE;
    }
}

void CTileDispatcher::MetatileDone(CTileJob& job) {
    job.m_nCountedBytes = 0;
    std::lock_guard<std::mutex> lock(m_hostLock);
    for (std::size_t i = 0; i < job.m_nMetaCount; ++i) {
        MarkCellDone(job, job.m_meta[i]);
        Count(m_nFetched);
    }
    job.SetState(TILE_DONE);
    ShowProgress(job.m_pProgress, 0, 0);
    job.m_nShownBar = BarPosition(0, 0);
}

bool CTileDispatcher::MetatileFailed(CTileJob& job, const std::string& text) {
    job.m_nCountedBytes = 0;
    if (m_settings.Keepgoing == 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_hostLock);
    if (m_bStopping.load()) {
        return false;
    }
    // Each of its tiles stays red and counts as failed; the text is kept once.
    for (std::size_t i = 0; i < job.m_nMetaCount; ++i) {
        const MetatileCell& cell = job.m_meta[i];
        *cell.m_pCell = TILE_BUSY;
        m_display.CellChanged(cell.m_nTileX, cell.m_nTileY);
        m_display.TileFailed(cell.m_nTileX, cell.m_nTileY);
        ++m_nFailed;
        Count(m_nFailedTiles);
    }
    ShowProgress(nullptr, 0, 0);
    KeepFailedText(text);
    return true;
}

void CTileDispatcher::MetatileMissing(CTileJob& job) {
    job.m_nCountedBytes = 0;
    std::lock_guard<std::mutex> lock(m_hostLock);
    for (std::size_t i = 0; i < job.m_nMetaCount; ++i) {
        const MetatileCell& cell = job.m_meta[i];
        *cell.m_pCell = TILE_MISSING;
        m_display.CellChanged(cell.m_nTileX, cell.m_nTileY);
        m_display.TileMissing(cell.m_nTileX, cell.m_nTileY);
        Count(m_nMissing);
        ++m_plan.m_nDone;
        m_nJobDone.fetch_add(1, std::memory_order_relaxed);
    }
    job.m_nState = TILE_MISSING;
    ShowProgress(job.m_pProgress, 0, 0);
    job.m_nShownBar = BarPosition(0, 0);
}
