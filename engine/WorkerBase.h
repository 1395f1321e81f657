#pragma once
// What the dispatcher needs of a worker thread. The engine never sees the network code: the
// front end hands the dispatcher a factory, and tests hand it scripted fakes.

#include <cstdlib>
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
    // The same when another worker's error ends the job: what this one has written of its
    // tile is dropped, not left as a partial file (that is kept only for the user's stop).
    virtual void RequestStopAfterError() { RequestStop(); }
};

// The threads that carry `workers` workers when nobody says otherwise, and the folder store's
// file threads alongside them as many again. Measured into one folder: at 32 workers 3 of each
// took 0.75 of the CPU per tile of 8 threads making their own files at 0.93 to 1.01 of the
// rate, where 2 took 0.65 of it but fell to 0.78 of the rate; at 8 workers 2 of each fetched
// 0.95 as fast as 3 for 0.81 of the CPU, at 4 faster and for less.
inline int SharedThreadsFor(int workers) {
    return workers <= 8 ? 2 : 3;
}
// A job has at most this many workers.
inline constexpr int MOST_WORKERS = 32;

// The thread count that the environment variable `name` sets (VESK_LOOPS, VESK_WRITERS): 0 to
// `most`, or -1 where it is unset or not such a number.
inline int ThreadCountFromEnvironment(const char* name, int most) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return -1;
    }
    char* end = nullptr;
    const long count = std::strtol(text, &end, 10);
    return *end == '\0' && count >= 0 && count <= most ? static_cast<int>(count) : -1;
}

class CWorkerFactory {
public:
    virtual ~CWorkerFactory() = default;
    // A new worker, not yet started. `postFinished` is the worker's last act on its thread.
    virtual std::unique_ptr<CWorkerBase> CreateWorker(std::function<void()> postFinished) = 0;
    // Before a block's workers are created: how many there will be, and over how many
    // connections they share out (worker i on connection i % connections; as many as workers
    // unless HTTP/2 multiplexes them).
    virtual void PlanWorkers(int /*count*/, int /*connections*/) {}
};
