#pragma once
// A few threads that share skip-existing's tests of a run of tiles with the worker that asks.
// A re-run of a finished tree is all tests (a file-system call or four a tile), and a job's
// workers run on only a few threads: split over these as well, the tests of a whole tree
// take about as long as listing it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/Signal.h"

class CTestThreads {
public:
    // `count` threads, started at the first Split that needs them.
    explicit CTestThreads(int count = DefaultCount()) : m_nCount(count) {}
    ~CTestThreads() { Stop(); }
    CTestThreads(const CTestThreads&) = delete;
    CTestThreads& operator=(const CTestThreads&) = delete;

    // Half the machine's cores, at most 8.
    static int DefaultCount();

    // Runs part(i) for every i below `parts`, on the calling thread and on the threads, and
    // returns when every part has run. A caller on a fiber gives its thread to the others
    // while it waits. From any number of threads at once.
    void Split(std::size_t parts, const std::function<void(std::size_t)>& part);
    // Ends the threads; a later Split starts them again.
    void Stop();

private:
    struct Task {
        const std::function<void(std::size_t)>* m_pPart = nullptr;
        std::size_t m_nParts = 0;
        std::atomic<std::size_t> m_nNext{0};
        std::atomic<std::size_t> m_nLeft{0};
        CSignal m_done;
    };
    void Serve();
    // Runs part `index` of `task` and counts it; the last one sets the task's signal.
    static void RunPart(Task& task, std::size_t index);

    const int m_nCount;
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::deque<Task*> m_tasks;  // those with parts not yet taken (m_mutex)
    std::vector<std::thread> m_threads;
    bool m_bStop = false;
};
