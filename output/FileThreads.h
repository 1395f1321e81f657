#pragma once
// A few threads that do the file-system work of every worker's tiles. Each name created in a
// folder takes the folder's lock in the kernel, which spins while it waits: with 8 or 32
// threads making files in one folder most of the CPU per tile goes there, where 2 or 3 threads
// make about as many files per second at a third to a half of the CPU each. The workers'
// threads (and fibers) hand a whole tile over and wait for it, fibers without holding up their
// thread. A task may leave the part that takes such a lock to its lane (its folder): one
// thread at a time runs a lane's tasks, one after another, while the other threads go on with
// the rest of the work, so that no two threads name files in one folder at once and a tree's
// folders are still named in parallel.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/Signal.h"
#include "engine/WorkerBase.h"

// What a worker hands over: Run is called on one of the threads while the worker waits.
class CHandedTask {
public:
    virtual void RunHanded() = 0;
    // After RunHanded: whether the task has a second part for RunInLane, and its lane. Tasks
    // of one lane run that part one at a time, in the order they came.
    virtual bool InLane(std::size_t& /*lane*/) { return false; }
    virtual void RunInLane() {}

protected:
    ~CHandedTask() = default;

private:
    friend class CFileThreads;
    CSignal m_done;
};

class CFileThreads {
public:
    // VESK_WRITERS=N sets a count, 0 leaves the work to the workers themselves; without it
    // AUTOMATIC.
    static int DefaultCount();
    // Chosen per job by PlanFor (SharedThreadsFor).
    static constexpr int AUTOMATIC = -1;

    explicit CFileThreads(int count = DefaultCount())
        : m_nConfigured(count), m_nCount(count < 0 ? SharedThreadsFor(MOST_WORKERS) : count) {}
    ~CFileThreads() { Stop(); }
    CFileThreads(const CFileThreads&) = delete;
    CFileThreads& operator=(const CFileThreads&) = delete;

    // Whether tasks go to the threads at all (false: the callers do their own work).
    bool Enabled() const { return m_nCount > 0; }
    // Before a job, with no task under way: the threads for `workers` workers, none for 1 to
    // 3 (MIN_WORKERS), whose two wakes per tile would cost more than they save.
    void PlanFor(int workers);
    static constexpr int MIN_WORKERS = 4;
    // Runs `task` on one of the threads (started at the first need) and returns when it has
    // run.
    void Run(CHandedTask& task);
    // Ends the threads once the tasks handed over have run; a later Run starts them again.
    void Stop();

private:
    // A thread of the generation that a Stop has ended leaves once nothing waits.
    void Serve(unsigned generation);
    // A lane's tasks waiting for its part, and whether a thread runs them now. Folders share
    // the lanes by their hash: two in one lane are only named one at a time.
    struct Lane {
        std::vector<CHandedTask*> m_waiting;
        bool m_bRunning = false;
    };
    static constexpr std::size_t LANES = 64;
    // Runs the lane's waiting tasks, and those that come meanwhile, until none waits; `lock`
    // holds m_mutex on entry and on return.
    void RunLane(Lane& queue, std::unique_lock<std::mutex>& lock);

    const int m_nConfigured;  // a count, or AUTOMATIC
    int m_nCount;             // for this job
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::vector<CHandedTask*> m_queue;
    int m_nIdle = 0;
    unsigned m_nGeneration = 0;
    std::vector<std::thread> m_threads;
    Lane m_lanes[LANES];
};
