#include "output/TestThreads.h"

#include <algorithm>

int CTestThreads::DefaultCount() {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores / 2, 1, 8);
}

void CTestThreads::RunPart(Task& task, std::size_t index) {
    (*task.m_pPart)(index);
    // The waiter may return (and the task go) as soon as the last part is counted.
    if (task.m_nLeft.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        task.m_done.Set();
    }
}

void CTestThreads::Split(std::size_t parts, const std::function<void(std::size_t)>& part) {
    if (parts == 0) {
        return;
    }
    if (parts == 1 || m_nCount <= 0) {
        for (std::size_t i = 0; i < parts; ++i) {
            part(i);
        }
        return;
    }
    Task task;
    task.m_pPart = &part;
    task.m_nParts = parts;
    task.m_nLeft.store(parts, std::memory_order_relaxed);
    task.m_done.Arm();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_threads.empty()) {
            m_bStop = false;
            for (int i = 0; i < m_nCount; ++i) {
                m_threads.emplace_back([this] { Serve(); });
            }
        }
        m_tasks.push_back(&task);
    }
    m_work.notify_all();
    for (std::size_t i; (i = task.m_nNext.fetch_add(1, std::memory_order_relaxed)) < parts;) {
        RunPart(task, i);
    }
    {
        // Taken off the list before it can go: a thread reads the list's tasks only under
        // the lock, and runs only parts it has taken, which the wait below outlasts.
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = std::find(m_tasks.begin(), m_tasks.end(), &task);
        if (it != m_tasks.end()) {
            m_tasks.erase(it);
        }
    }
    task.m_done.Wait();
}

void CTestThreads::Serve() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_work.wait(lock, [this] { return m_bStop || !m_tasks.empty(); });
        if (m_bStop) {
            return;
        }
        Task& task = *m_tasks.front();
        const std::size_t index = task.m_nNext.fetch_add(1, std::memory_order_relaxed);
        if (index + 1 >= task.m_nParts) {
            m_tasks.pop_front();  // no part left to take
        }
        if (index >= task.m_nParts) {
            continue;
        }
        lock.unlock();
        RunPart(task, index);
        lock.lock();
    }
}

void CTestThreads::Stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
        threads.swap(m_threads);
    }
    m_work.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
}
