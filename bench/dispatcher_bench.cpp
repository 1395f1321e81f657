// The host calls of whole jobs without a network: workers on threads of their own take every
// tile of a 64 x 64 block through the dispatcher and report as a download does (its state,
// the bytes, the end), so the figure is the cost of the host lock and the display per tile.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/ProgressDisplay.h"
#include "engine/TileDispatcher.h"
#include "engine/TileJob.h"
#include "engine/WorkerHost.h"

namespace {

constexpr std::int32_t SIDE = 64;

class CBenchView : public CDispatcherView {
public:
    void ShowStartError(const std::string&) override {}
    void ShowWorkerError(const std::string&, const std::string&) override {}
    // Posts are counted instead of flagged, so several workers that finish before the loop wakes
    // still get one OnWorkerFinished() call each.
    void PostWorkerFinished() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nPosts;
        m_cv.notify_all();
    }
    void SetIdle(bool) override {}

    // Stands in for an event loop: the calling thread sleeps until a worker posts, takes one post
    // and passes it to the dispatcher, until the dispatcher is idle.
    void RunToEnd(CTileDispatcher& dispatcher) {
        while (!dispatcher.IsIdle()) {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The predicate reads the count, so a post made before this wait begins is not lost
            // and a spurious wakeup goes back to sleep.
            m_cv.wait(lock, [this] { return m_nPosts > 0; });
            --m_nPosts;
            // Released before the dispatcher is called, because a worker ending meanwhile needs
            // this mutex to post; a call that waited for that worker's thread while the mutex was
            // held would never return.
            lock.unlock();
            dispatcher.OnWorkerFinished();
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_nPosts = 0;
};

// Reports every tile as a 4 KiB download in two blocks.
class CBenchWorker : public CWorkerBase {
public:
    explicit CBenchWorker(std::function<void()> postFinished)
        : m_postFinished(std::move(postFinished)) {}
    // The thread uses this object's members, and destroying a joinable std::thread ends the
    // program, so it is joined first. No stop is requested here: the wait lasts until the worker's
    // loop ends.
    ~CBenchWorker() override { WaitForThread(); }
    void SetHost(CWorkerHost* host) override { m_pHost = host; }
    void SetJob(CTileJob* job) override { m_pJob = job; }
    CTileJob* GetJob() const override { return m_pJob; }
    // SetHost() and SetJob() must come first, since the thread dereferences both pointers.
    // m_bRunning is set before the thread exists, so the thread's own final false cannot be
    // overwritten.
    void Start() override {
        m_bRunning = true;
        m_thread = std::thread([this] {
            CWorkerHost& host = *m_pHost;
            CTileJob& job = *m_pJob;
            host.SetState(job, WorkerState::Connecting);
            // A stop request is looked at only between tiles, so a tile already handed out is
            // still reported through to JobDone().
            while (!m_bStop && host.NextJob(job) == NEXTJOB_READY) {
                host.SetState(job, WorkerState::Sending);
                host.SetProgress(job, 0, 0);
                host.SetState(job, WorkerState::Downloading);
                host.SetProgress(job, 2048, 4096);
                host.SetState(job, WorkerState::Downloading);
                host.SetProgress(job, 4096, 4096);
                host.JobDone(job);
            }
            host.SetState(job, WorkerState::Done);
            // Set before the post, so whoever the post wakes already sees IsFinished() as true.
            // m_bRunning drops only after the post, which leaves a short time when the worker is
            // finished but its thread still runs.
            m_bFinished = true;
            m_postFinished();
            m_bRunning = false;
        });
    }
    bool IsFinished() const override { return m_bFinished; }
    bool IsThreadRunning() const override { return m_bRunning; }
    void WaitForThread() override {
        // Makes a wait before Start(), or a second wait from the destructor, do nothing.
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    void RequestStop() override { m_bStop = true; }

private:
    std::function<void()> m_postFinished;
    CWorkerHost* m_pHost = nullptr;
    CTileJob* m_pJob = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bFinished{false};
    std::atomic<bool> m_bStop{false};
};

class CBenchFactory : public CWorkerFactory {
public:
    std::unique_ptr<CWorkerBase> CreateWorker(std::function<void()> postFinished) override {
        return std::make_unique<CBenchWorker>(std::move(postFinished));
    }
};

// `skip`: skip-existing over a folder without the files, so every tile is looked up and then
// handed out.
void RunJobs(benchmark::State& state, bool skip) {
    const int workers = static_cast<int>(state.range(0));
    // The process id keeps two runs at the same time from sharing, and removing, one folder.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vesk-dispatcher-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    JobSettings settings;
    settings.X1 = 0;
    // Both ends belong to the range: 0 to 63 is 64 columns, and with 64 rows a job has 4096 tiles.
    settings.X2 = SIDE - 1;
    settings.Y1 = 0;
    settings.Y2 = SIDE - 1;
    settings.Maxsockets = workers;
    settings.Skipexist = skip ? 1 : 0;
    settings.Url = "http://127.0.0.1/tile?x={x}&y={y}";
    settings.Path = dir.string() + "/";
    std::int64_t tiles = 0;
    for (auto _ : state) {
        // Declared before the dispatcher that is given them, so they are destroyed after it.
        // Building and destroying all four is part of the measured time.
        CBenchView view;
        CBenchFactory factory;
        CProgressDisplay display;
        CTileDispatcher dispatcher(view, factory, display);
        if (!dispatcher.Start(settings)) {
            state.SkipWithError("start refused");
            break;
        }
        view.RunToEnd(dispatcher);
        tiles += dispatcher.JobTilesDone();
    }
    std::filesystem::remove_all(dir);
    state.counters["tiles/s"] =
        benchmark::Counter(static_cast<double>(tiles), benchmark::Counter::kIsRate);
}

void BM_DispatcherJob(benchmark::State& state) {
    RunJobs(state, false);
}
void BM_DispatcherJobSkipExisting(benchmark::State& state) {
    RunJobs(state, true);
}

}  // namespace

// The argument becomes Maxsockets. Wall time is used because the tiles are reported on the
// workers' threads, which the CPU time of the main thread would leave out.
BENCHMARK(BM_DispatcherJob)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DispatcherJobSkipExisting)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
