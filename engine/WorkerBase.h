#pragma once
// What the dispatcher needs of a worker thread. The engine never sees the network code: the
// front end hands the dispatcher a factory, and tests hand it scripted fakes.

#include <functional>
#include <memory>

class CTileJob;
class CWorkerHost;

class CWorkerBase {
public:
    virtual ~CWorkerBase() = default;

    // Both are set before Start and never again.
    virtual void SetHost(CWorkerHost* host) = 0;
    virtual void SetJob(CTileJob* job) = 0;
    virtual CTileJob* GetJob() const = 0;

    // Starts the thread.
    virtual void Start() = 0;
    // True once the worker has made its last host call and is about to post its end.
    virtual bool IsFinished() const = 0;
    // True from Start until the thread's function has returned.
    virtual bool IsThreadRunning() const = 0;
    // Waits until the thread has ended; called only once IsFinished is true.
    virtual void WaitForThread() = 0;
    // Asks the worker to stop at its next progress check; returns at once. Any thread.
    virtual void RequestStop() = 0;
};

class CWorkerFactory {
public:
    virtual ~CWorkerFactory() = default;
    // A new worker, not yet started. `postFinished` is the worker's last act on its thread.
    virtual std::unique_ptr<CWorkerBase> CreateWorker(std::function<void()> postFinished) = 0;
    // Before a block's workers are created: how many there will be.
    virtual void PlanWorkers(int /*count*/) {}
};
