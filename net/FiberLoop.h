#pragma once
// One OS thread that drives several workers. Each worker runs on a fiber of its own, with its
// own stack, so that its download stays the plain sequence of calls it is on a thread; where
// it would block in poll or sleep, the fiber gives the thread to the next ready one, and the
// thread polls the sockets of all its waiting fibers at once. With 32 workers on 4 such threads
// instead of 32 threads, far fewer threads contend for the host lock and for the folder the
// tiles go into, and one poll serves several transfers.
//
// A fiber never moves to another thread. It must not give up the thread while it holds a lock
// that another fiber of the same thread may need; the only points where it does are
// WaitOnSockets and Sleep, which the download and the clock call outside every lock.

#include <curl/curl.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/Signal.h"

class CFiberLoop final : public CFiberWaker {
public:
    using Clock = std::chrono::steady_clock;

    CFiberLoop();
    // Waits until every fiber has ended and the thread with them.
    ~CFiberLoop();
    CFiberLoop(const CFiberLoop&) = delete;
    CFiberLoop& operator=(const CFiberLoop&) = delete;

    // Runs `body` on a new fiber of this loop; starts the thread when it is not running. The
    // thread ends by itself once it has no fiber left. False when no fiber could be made.
    bool Spawn(std::function<void()> body);

    // On a fiber: gives up the thread until one of the multi handle's sockets is ready for
    // what libcurl waits for, or `milliseconds` have passed, and returns true. False at once
    // off a fiber, and for a connection whose socket is too large for a select set (libcurl
    // names sockets in one): the caller waits itself.
    static bool WaitOnSockets(CURLM* multi, CURL* easy, int milliseconds);
    // On a fiber: gives up the thread until one of `fds` is ready for its events, or
    // `milliseconds` have passed, sets each one's revents and returns true. False at once off
    // a fiber: the caller polls itself.
    static bool WaitOnFds(pollfd* fds, std::size_t count, int milliseconds);
    // On a fiber: gives up the thread for about `duration` and returns true; false at once off
    // a fiber.
    static bool Sleep(Clock::duration duration);
    // On a fiber: gives up the thread until `done` is nonzero and the thread has been woken
    // after it became so, then returns true; false at once off a fiber.
    static bool Park(const std::atomic<int>& done);

    // From any thread: the thread looks at its fibers again. Wakes that come while one is
    // still unseen cost nothing.
    void Wake() override;

private:
    struct Fiber;

    void Run();
    // Back to the loop from the current fiber.
    static void Yield();
    static void Start(void* argument);

    std::mutex m_mutex;
    std::vector<std::unique_ptr<Fiber>> m_spawned;  // waiting for the thread to take them
    bool m_bRunning = false;
    std::thread m_thread;
    int m_nWake = -1;  // an eventfd: a spawn or a signal wakes the thread's poll
    std::atomic<bool> m_bWakePending{false};

    // The thread's own.
    std::vector<std::unique_ptr<Fiber>> m_fibers;
    std::vector<pollfd> m_polls;
};
