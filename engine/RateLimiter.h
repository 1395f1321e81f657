#pragma once
// One request rate for a whole job, shared by all its workers: requests are spaced evenly at
// 1/rate. Each caller reserves the next free slot under a short lock and sleeps until it
// outside the lock, so a waiting worker holds up nobody but itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "engine/Clock.h"

class CRateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // `perSecond` > 0. Waits are measured and slept on `clock`, which must outlive the limiter.
    explicit CRateLimiter(std::int32_t perSecond, CClock& clock = SteadyClock());

    // Reserves the next slot and returns once it has come: true. Returns false as soon as
    // `stopped` says so (it is asked every few milliseconds while waiting); the slot is then
    // lost, which only slows the job.
    bool Wait(const std::function<bool()>& stopped);

    // The slot a caller at `now` would get, reserved as Wait does; for tests.
    Clock::time_point Reserve(Clock::time_point now);

    Clock::duration Interval() const { return m_interval; }

private:
    CClock& m_clock;
    Clock::duration m_interval;
    std::mutex m_lock;
    Clock::time_point m_next{};  // the earliest free slot
};
