#pragma once
// A clock of the test's own for the code that waits or measures limits: its time moves only
// when someone sleeps on it (at once, by what was asked), when the test moves it, or by a fixed
// step at every look. Tests then assert what was slept and in what order, never how long a
// run took.

#include <chrono>
#include <functional>
#include <mutex>

#include "engine/Clock.h"

namespace vesktest {

class CTestClock : public CClock {
public:
    // `step`: how far every Now() moves the time on (0: it stands still).
    explicit CTestClock(Clock::duration step = Clock::duration::zero()) : m_step(step) {}

    Clock::time_point Now() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_now += m_step;
        return m_now;
    }
    void SleepFor(Clock::duration duration) override {
        Clock::duration total;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_now += duration;
            m_slept += duration;
            ++m_nSleeps;
            total = m_slept;
        }
        if (m_onSleep) {
            m_onSleep(total);
        }
    }

    Clock::duration Slept() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_slept;
    }
    int Sleeps() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nSleeps;
    }

    // Called after every sleep with the time slept in all; set before the clock is used.
    std::function<void(Clock::duration slept)> m_onSleep;

private:
    std::mutex m_mutex;
    Clock::duration m_step;
    Clock::time_point m_now{std::chrono::hours(1)};
    Clock::duration m_slept{};
    int m_nSleeps = 0;
};

}  // namespace vesktest
