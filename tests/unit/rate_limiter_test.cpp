// The job-wide request rate: evenly spaced slots, shared by threads, no burst after idling,
// and a wait that ends when the caller is stopped.

#include "engine/RateLimiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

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

TEST(RateLimiterTest, WaitLastsUntilTheSlotAndEndsEarlyOnStop) {
    CRateLimiter limiter(5);  // 200 ms apart
    EXPECT_TRUE(limiter.Wait(nullptr));
    const Clock::time_point before = Clock::now();
    EXPECT_TRUE(limiter.Wait([] { return false; }));
    EXPECT_GE(Clock::now() - before, milliseconds(150));

    // Many slots queued ahead: a stopped caller gives up at once instead of waiting its turn.
    for (int i = 0; i < 50; ++i) {
        limiter.Reserve(Clock::now());
    }
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(milliseconds(100));
        stop = true;
    });
    const Clock::time_point waitStart = Clock::now();
    EXPECT_FALSE(limiter.Wait([&] { return stop.load(); }));
    stopper.join();
    EXPECT_LT(Clock::now() - waitStart, milliseconds(2000));
}

}  // namespace
