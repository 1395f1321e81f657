#pragma once
// The time source and the sleep of everything that waits or measures a limit (the stall and
// whole-tile checks, pauses the server asks for, the request rate), so that tests can run
// them on a clock of their own and assert what happened instead of how long it took.

#include <chrono>
#include <thread>

class CClock {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~CClock() = default;
    virtual Clock::time_point Now() = 0;
    // Sleeps for about `duration`; a clock of a test may return at once.
    virtual void SleepFor(Clock::duration duration) = 0;
};

// Set by a thread that drives several workers on fibers: a sleep of one of them gives the
// thread to the others instead. Returns false where it cannot (off a fiber).
inline thread_local bool (*t_pFiberSleep)(std::chrono::steady_clock::duration) = nullptr;

// The machine's monotonic clock.
class CSteadyClock : public CClock {
public:
    Clock::time_point Now() override { return Clock::now(); }
    void SleepFor(Clock::duration duration) override {
        if (t_pFiberSleep == nullptr || !t_pFiberSleep(duration)) {
            std::this_thread::sleep_for(duration);
        }
    }
};

// The one steady clock; it has no state, so every user may share it.
inline CClock& SteadyClock() {
    static CSteadyClock clock;
    return clock;
}
