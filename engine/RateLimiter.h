#pragma once
// One request rate for a whole job, shared by all its workers: requests are spaced evenly at
// 1/rate. Each caller reserves the next free slot under a short lock and sleeps until it
// outside the lock, so a waiting worker holds up nobody but itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

class CRateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // `perSecond` > 0.
    explicit CRateLimiter(std::int32_t perSecond);

    // Reserves the next slot and returns once it has come: true. Returns false as soon as
    // `stopped` says so (it is asked every few milliseconds while waiting); the slot is then
    // lost, which only slows the job.
    bool Wait(const std::function<bool()>& stopped);

    // The slot a caller at `now` would get, reserved as Wait does; for tests.
    Clock::time_point Reserve(Clock::time_point now);

    Clock::duration Interval() const { return m_interval; }

private:
    Clock::duration m_interval;
    std::mutex m_lock;
    Clock::time_point m_next{};  // the earliest free slot
};
