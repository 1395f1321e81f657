#pragma once
// One download worker: opens its session, asks the host for one request after another,
// downloads each and reports back, then posts its end. It runs on a thread of its own, or on
// a fiber of a loop that it shares with other workers.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/WorkerBase.h"
#include "net/ConnectionShare.h"
#include "net/Download.h"
#include "net/FiberLoop.h"

class CWorker : public CWorkerBase, public CDownloadOwner {
public:
    // Makes the worker's download, with the worker as its owner.
    using DownloadMaker = std::function<std::unique_ptr<CDownloadBase>(CDownloadOwner& owner)>;

    // Without a maker the worker downloads with CDownload.
    // With `share` (HTTP/2) the download's connection is shared with the other workers of
    // the loop that have it.
    explicit CWorker(std::function<void()> postFinished, DownloadMaker makeDownload = {},
                     std::shared_ptr<CFiberLoop> loop = nullptr,
                     std::shared_ptr<CConnectionShare> share = nullptr);
    ~CWorker() override;

    void SetHost(CWorkerHost* host) override { m_pHost = host; }
    void SetJob(CTileJob* job) override { m_pJob = job; }
    CTileJob* GetJob() const override { return m_pJob; }
    void Start() override;
    bool IsFinished() const override { return m_bFinished.load(); }
    bool IsThreadRunning() const override;
    void WaitForThread() override;
    void RequestStop() override { m_bStop.store(true); }
    void RequestStopAfterError() override {
        m_bDropPartial.store(true);
        m_bStop.store(true);
    }

    // The whole work of the thread; returns its exit code (0).
    int Run();

    // CDownloadOwner
    int OnProgress(std::int32_t done, std::int32_t total) override;
    bool OnWait(int seconds) override;
    void OnWaitForSlot() override;
    bool StopRequested() const override { return m_bStop.load(); }
    bool KeepPartialOnStop() const override { return !m_bDropPartial.load(); }
    void OnTag(const std::string& tag, const std::string& attribute,
               const std::string& value) override;
    void OnNote(const std::string& text) override;

private:
    // Passes a change of the answer's status on to the host.
    void ShowStatusCode(long code);

    CWorkerHost* m_pHost = nullptr;
    CTileJob* m_pJob = nullptr;
    std::atomic<bool> m_bFinished{false};
    std::atomic<bool> m_bStop{false};         // the stop event: set once, never reset
    std::atomic<bool> m_bDropPartial{false};  // set before m_bStop when an error stops the job
    // Shared with the thread or fiber, which lowers it as its very last act: a fiber's loop
    // still holds it then, when the worker itself may already be gone.
    std::shared_ptr<std::atomic<bool>> m_pRunning = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> m_postFinished;
    DownloadMaker m_makeDownload;
    // The download while Run has it (its progress asks it for the answer's status), and the
    // status last passed on to the host.
    CDownloadBase* m_pDownload = nullptr;
    long m_nShownStatusCode = 0;
    std::thread m_thread;
    std::shared_ptr<CFiberLoop> m_pLoop;  // runs the worker as a fiber; none: a thread
    std::shared_ptr<CConnectionShare> m_pShare;
};

// Creates CWorker objects for the dispatcher: with loops, the workers are shared out among
// that many threads in turn; without, each worker has a thread of its own.
class CNetWorkerFactory : public CWorkerFactory {
public:
    // The loop threads of a job unless told otherwise: VESK_LOOPS, or AUTOMATIC_LOOPS.
    static int DefaultLoops();
    // Chosen per block by PlanWorkers (SharedThreadsFor).
    static constexpr int AUTOMATIC_LOOPS = -1;

    explicit CNetWorkerFactory(int loops = DefaultLoops());
    std::unique_ptr<CWorkerBase> CreateWorker(std::function<void()> postFinished) override;
    void PlanWorkers(int count, int connections) override;

private:
    std::vector<std::shared_ptr<CFiberLoop>> m_loops;
    // HTTP/2: the block's connections when its workers share them (worker i on i % size).
    std::vector<std::shared_ptr<CConnectionShare>> m_shares;
    std::size_t m_nCreated = 0;
    bool m_bAutomatic = false;
    std::size_t m_nUsed = 0;  // the loops that this block's workers are shared out among
    std::size_t m_nNext = 0;
};
