// The file threads' lanes: a task's second part runs for one task of its lane at a time, while
// other lanes' parts run beside it, and every task's parts run once each before its Run returns.

#include "output/FileThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct LaneCounters {
    std::atomic<int> m_nInside{0};
    std::atomic<int> m_nMostInside{0};
};

class CLaneTask final : public CHandedTask {
public:
    CLaneTask(std::size_t lane, LaneCounters& counters) : m_nLane(lane), m_counters(counters) {}

    void RunHanded() override { ++m_nFirst; }
    bool InLane(std::size_t& lane) override {
        lane = m_nLane;
        return true;
    }
    void RunInLane() override {
        const int inside = ++m_counters.m_nInside;
        int most = m_counters.m_nMostInside.load();
        while (inside > most && !m_counters.m_nMostInside.compare_exchange_weak(most, inside)) {
        }
        // Long enough for another thread to come in, were it let in.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --m_counters.m_nInside;
        ++m_nSecond;
    }

    const std::size_t m_nLane;
    LaneCounters& m_counters;
    int m_nFirst = 0;
    int m_nSecond = 0;
};

// A task whose lane part waits (bounded) until the other one's is under way too.
class CMeetingTask final : public CHandedTask {
public:
    CMeetingTask(std::size_t lane, std::atomic<int>& arrived) : m_nLane(lane), m_arrived(arrived) {}
    void RunHanded() override {}
    bool InLane(std::size_t& lane) override {
        lane = m_nLane;
        return true;
    }
    void RunInLane() override {
        ++m_arrived;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_arrived.load() < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_bMet = m_arrived.load() >= 2;
    }

    const std::size_t m_nLane;
    std::atomic<int>& m_arrived;
    bool m_bMet = false;
};

TEST(FileThreadsTest, ALaneRunsOneTaskAtATimeAndEveryTaskRunsOnce) {
    CFileThreads threads(3);
    threads.PlanFor(16);
    LaneCounters shared;
    std::vector<std::unique_ptr<CLaneTask>> tasks;
    for (int i = 0; i < 16; ++i) {
        tasks.push_back(std::make_unique<CLaneTask>(7, shared));
    }
    std::vector<std::thread> callers;
    for (auto& task : tasks) {
        callers.emplace_back([&threads, &task] {
            for (int round = 0; round < 20; ++round) {
                threads.Run(*task);
                EXPECT_EQ(task->m_nFirst, task->m_nSecond);  // both parts done on return
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(1, shared.m_nMostInside.load());
    for (const auto& task : tasks) {
        EXPECT_EQ(20, task->m_nFirst);
        EXPECT_EQ(20, task->m_nSecond);
    }
    threads.Stop();
}

TEST(FileThreadsTest, TwoLanesRunAtOnce) {
    CFileThreads threads(2);
    threads.PlanFor(8);
    std::atomic<int> arrived{0};
    CMeetingTask first(1, arrived);
    CMeetingTask second(2, arrived);
    std::thread a([&] { threads.Run(first); });
    std::thread b([&] { threads.Run(second); });
    a.join();
    b.join();
    EXPECT_TRUE(first.m_bMet);
    EXPECT_TRUE(second.m_bMet);
}

}  // namespace
