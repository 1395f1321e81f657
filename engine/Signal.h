#pragma once
// A hand-off's "done": one waiter waits for one other thread to set it. On a fiber the wait
// gives the thread to the other fibers and the setter wakes the fiber's thread; on a plain
// thread it sleeps on a condition variable.

#include <atomic>
#include <condition_variable>
#include <mutex>

// A thread that runs fibers: Wake makes it look at its parked fibers' signals again.
class CFiberWaker {
public:
    virtual void Wake() = 0;

protected:
    ~CFiberWaker() = default;
};

// Set by a thread that drives several workers on fibers, for its fibers: the waker of the
// thread, and the park of the current fiber until `done` is nonzero (false off a fiber).
inline thread_local CFiberWaker* t_pFiberWaker = nullptr;
inline thread_local bool (*t_pFiberPark)(const std::atomic<int>& done) = nullptr;

class CSignal {
public:
    // Before the hand-off, on the waiter's thread. The waker is taken here, so that the setter
    // never reads what the waiter may change after it has been released.
    void Arm() {
        m_done.store(0, std::memory_order_relaxed);
        m_pWaker = t_pFiberPark != nullptr ? t_pFiberWaker : nullptr;
    }

    // The setter's last touch of the signal that a fiber waits on is the store: the fiber may
    // go on (and the signal's owner go away) at once. The waker outlives its fibers.
    void Set() {
        if (CFiberWaker* waker = m_pWaker) {
            m_done.store(1, std::memory_order_release);
            waker->Wake();
            return;
        }
        // The waiter cannot return before the lock is given up, after which nothing is
        // touched.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done.store(1, std::memory_order_release);
        m_changed.notify_one();
    }

    void Wait() {
        if (m_pWaker != nullptr && t_pFiberPark != nullptr) {
            while (m_done.load(std::memory_order_acquire) == 0) {
                t_pFiberPark(m_done);
            }
            return;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_done.load(std::memory_order_acquire) != 0; });
    }

private:
    std::atomic<int> m_done{0};
    CFiberWaker* m_pWaker = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_changed;
};
