#include "output/FileThreads.h"

#include <cstdlib>
#include <system_error>

int CFileThreads::DefaultCount() {
    const char* text = std::getenv("VESK_WRITERS");
    if (text != nullptr && *text != '\0') {
        char* end = nullptr;
        const long count = std::strtol(text, &end, 10);
        if (*end == '\0' && count >= 0 && count <= 64) {
            return static_cast<int>(count);
        }
    }
    return AUTOMATIC;
}

void CFileThreads::PlanFor(int workers) {
    if (!m_bAutomatic) {
        return;
    }
    // As many as the workers' fiber threads: 3 for 32 workers made 1.2 to 1.3 times the files
    // per second of 2 for about 1.15 times the CPU per tile, and 4 no more than 3; up to 8
    // workers 2 keep up.
    const int count = workers <= 8 ? 2 : 3;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_threads.empty()) {
        m_nCount = count;
    }
}

void CFileThreads::Run(CHandedTask& task) {
    task.m_done.Arm();
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_threads.empty()) {
            try {
                for (int i = 0; i < m_nCount; ++i) {
                    m_threads.emplace_back(
                        [this, generation = m_nGeneration] { Serve(generation); });
                }
            } catch (const std::system_error&) {
                // Out of threads: those that started serve; with none the caller does it.
                if (m_threads.empty()) {
                    lock.unlock();
                    task.RunHanded();
                    return;
                }
            }
        }
        m_queue.push_back(&task);
        if (m_nIdle > 0) {
            m_work.notify_one();
        }
    }
    task.m_done.Wait();
}

void CFileThreads::Stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nGeneration;
        threads.swap(m_threads);
    }
    m_work.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void CFileThreads::Serve(unsigned generation) {
    std::vector<CHandedTask*> batch;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_queue.empty()) {
            if (generation != m_nGeneration) {
                return;
            }
            ++m_nIdle;
            m_work.wait(lock,
                        [&] { return !m_queue.empty() || generation != m_nGeneration; });
            --m_nIdle;
            continue;
        }
        // The older half of what waits, so that the other threads have their share at once.
        const auto take = static_cast<std::ptrdiff_t>((m_queue.size() + 1) / 2);
        batch.assign(m_queue.begin(), m_queue.begin() + take);
        m_queue.erase(m_queue.begin(), m_queue.begin() + take);
        if (!m_queue.empty() && m_nIdle > 0) {
            m_work.notify_one();
        }
        lock.unlock();
        for (CHandedTask* task : batch) {
            task->RunHanded();
            task->m_done.Set();  // the task may be gone from here on
        }
        lock.lock();
    }
}
