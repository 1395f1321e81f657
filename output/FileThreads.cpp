#include "output/FileThreads.h"

#include <system_error>

int CFileThreads::DefaultCount() {
    const int count = ThreadCountFromEnvironment("VESK_WRITERS", 64);
    return count >= 0 ? count : AUTOMATIC;
}

void CFileThreads::PlanFor(int workers) {
    // Measured into one folder: from 4 workers up the hand-over gives more tiles per second for
    // the same or less CPU (2 times the rate at 8); one worker fell to 0.72 of its rate with it.
    int count = m_nConfigured < 0 ? SharedThreadsFor(workers) : m_nConfigured;
    if (workers < MIN_WORKERS) {
        count = 0;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_threads.empty()) {
        m_nCount = count;
    }
}

void CFileThreads::Run(CHandedTask& task) {
    task.m_done.Arm();
    bool wake = false;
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
                    if (std::size_t lane = 0; task.InLane(lane)) {
                        task.RunInLane();
                    }
                    return;
                }
            }
        }
        m_queue.push_back(&task);
        wake = m_nIdle > 0;
    }
    // Outside the lock: a thread woken under it would only wait for the lock next.
    if (wake) {
        m_work.notify_one();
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
        for (std::size_t i = 0; i < batch.size(); ++i) {
            CHandedTask* task = batch[i];
            task->RunHanded();
            std::size_t lane = 0;
            if (!task->InLane(lane)) {
                task->m_done.Set();  // the task may be gone from here on
                continue;
            }
            lock.lock();
            Lane& queue = m_lanes[lane % LANES];
            queue.m_waiting.push_back(task);
            if (!queue.m_bRunning) {
                // This thread runs the lane for as long as tasks come to it: the rest of its
                // batch goes back to the others.
                m_queue.insert(m_queue.begin(), batch.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                               batch.end());
                batch.resize(i + 1);
                if (!m_queue.empty() && m_nIdle > 0) {
                    m_work.notify_one();
                }
                RunLane(queue, lock);
            }
            lock.unlock();
        }
        lock.lock();
    }
}

void CFileThreads::RunLane(Lane& queue, std::unique_lock<std::mutex>& lock) {
    queue.m_bRunning = true;
    std::vector<CHandedTask*> taken;
    while (!queue.m_waiting.empty()) {
        taken.swap(queue.m_waiting);
        lock.unlock();
        for (CHandedTask* waiting : taken) {
            waiting->RunInLane();
            waiting->m_done.Set();
        }
        taken.clear();
        lock.lock();
    }
    queue.m_bRunning = false;
}
