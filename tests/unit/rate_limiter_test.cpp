// The job-wide request rate: evenly spaced slots, shared by threads, no burst after idling,
// and a wait that ends when the caller is stopped.

#include "engine/RateLimiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/TestClock.h"

namespace {

using Clock = CRateLimiter::Clock;
using std::chrono::milliseconds;

TEST(RateLimiterTest, SlotsAreOneIntervalApartAndIdlingEarnsNoBurst) {
    CRateLimiter limiter(4);
    EXPECT_EQ(limiter.Interval(), milliseconds(250));
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(limiter.Reserve(t0), t0);
    EXPECT_EQ(limiter.Reserve(t0), t0 + milliseconds(250));
    EXPECT_EQ(limiter.Reserve(t0 + milliseconds(10)), t0 + milliseconds(500));
    // After a pause longer than the queue, the next slot is the present, then spacing again.
    const Clock::time_point later = t0 + milliseconds(5000);
    EXPECT_EQ(limiter.Reserve(later), later);
    EXPECT_EQ(limiter.Reserve(later), later + milliseconds(250));
}

TEST(RateLimiterTest, ThreadsShareOneSequenceOfDistinctSlots) {
    CRateLimiter limiter(1000);
    const Clock::time_point t0 = Clock::now();
    std::mutex lock;
    std::vector<Clock::time_point> slots;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                const Clock::time_point slot = limiter.Reserve(t0);
                std::lock_guard<std::mutex> guard(lock);
                slots.push_back(slot);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::sort(slots.begin(), slots.end());
    ASSERT_EQ(slots.size(), 800u);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        EXPECT_EQ(slots[i], t0 + i * limiter.Interval()) << i;
    }
}

TEST(RateLimiterTest, WaitSleepsUntilItsSlotAndEndsEarlyOnStop) {
    vesktest::CTestClock clock;
    CRateLimiter limiter(5, clock);  // 200 ms apart
    EXPECT_TRUE(limiter.Wait(nullptr));
    EXPECT_EQ(clock.Slept(), Clock::duration::zero());
    EXPECT_TRUE(limiter.Wait([] { return false; }));
    EXPECT_EQ(clock.Slept(), milliseconds(200));

    // Many slots queued ahead (10 s): a caller stopped during its wait gives up at its next
    // look instead of waiting its turn.
    for (int i = 0; i < 50; ++i) {
        limiter.Reserve(clock.Now());
    }
    bool stop = false;
    clock.m_onSleep = [&stop](Clock::duration slept) { stop = slept >= milliseconds(300); };
    EXPECT_FALSE(limiter.Wait([&stop] { return stop; }));
    EXPECT_GE(clock.Slept(), milliseconds(300));
    EXPECT_LT(clock.Slept(), milliseconds(400));
}

}  // namespace
