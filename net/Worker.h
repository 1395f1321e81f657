#pragma once
// One download thread: opens its session, asks the host for one request after another,
// downloads each and reports back, then posts its end.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine/WorkerBase.h"
#include "net/Download.h"

class CWorker : public CWorkerBase, public CDownloadOwner {
public:
    // Makes the worker's download, with the worker as its owner.
    using DownloadMaker = std::function<std::unique_ptr<CDownloadBase>(CDownloadOwner& owner)>;

    // Without a maker the worker downloads with CDownload.
    explicit CWorker(std::function<void()> postFinished, DownloadMaker makeDownload = {});
    ~CWorker() override;

    void SetHost(CWorkerHost* host) override { m_pHost = host; }
    void SetJob(CTileJob* job) override { m_pJob = job; }
    CTileJob* GetJob() const override { return m_pJob; }
    void Start() override;
    bool IsFinished() const override { return m_bFinished.load(); }
    bool IsThreadRunning() const override;
    void WaitForThread() override;
    void RequestStop() override { m_bStop.store(true); }

    // The whole work of the thread; returns its exit code (0).
    int Run();

    // CDownloadOwner
    int OnProgress(std::int32_t done, std::int32_t total) override;
    bool OnWait(int seconds) override;
    void OnWaitForSlot() override;
    bool StopRequested() const override { return m_bStop.load(); }
    void OnTag(const std::string& tag, const std::string& attribute,
               const std::string& value) override;

private:
    CWorkerHost* m_pHost = nullptr;
    CTileJob* m_pJob = nullptr;
    std::atomic<bool> m_bFinished{false};
    std::atomic<bool> m_bStop{false};  // the stop event: set once, never reset
    std::atomic<bool> m_bThreadRunning{false};
    std::function<void()> m_postFinished;
    DownloadMaker m_makeDownload;
    std::thread m_thread;
};

// Creates CWorker objects for the dispatcher.
class CNetWorkerFactory : public CWorkerFactory {
public:
    std::unique_ptr<CWorkerBase> CreateWorker(std::function<void()> postFinished) override {
        return std::make_unique<CWorker>(std::move(postFinished));
    }
};
