#include "engine/RateLimiter.h"

#include <algorithm>

namespace {

// How often a waiting caller looks at its stop flag.
constexpr auto STOP_POLL = std::chrono::milliseconds(20);

}  // namespace

CRateLimiter::CRateLimiter(std::int32_t perSecond, CClock& clock)
    : m_clock(clock),
      m_interval(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
                 std::max<std::int32_t>(perSecond, 1)) {}

CRateLimiter::Clock::time_point CRateLimiter::Reserve(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_lock);
    // An idle spell earns no burst: the slot after it is the present.
    const Clock::time_point slot = std::max(now, m_next);
    m_next = slot + m_interval;
    return slot;
}

bool CRateLimiter::Wait(const std::function<bool()>& stopped) {
    const Clock::time_point slot = Reserve(m_clock.Now());
    for (;;) {
        if (stopped && stopped()) {
            return false;
        }
        const Clock::time_point now = m_clock.Now();
        if (now >= slot) {
            return true;
        }
        m_clock.SleepFor(std::min<Clock::duration>(slot - now, STOP_POLL));
    }
}
