#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "net/FiberLoop.h"
#include "output/MbtilesQueue.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Ends every wait of the queue, so that the loop's fibers can end whatever a test found.
struct CloseAtEnd {
    CMbtilesQueue& m_queue;
    ~CloseAtEnd() { m_queue.Close(); }
};

// A worker whose tile waits for room in the writer's queue gives its thread to the other
// workers of the thread meanwhile, and goes on once the writer has made room.
TEST(MbtilesQueueOnFibers, AFullQueueHoldsUpOnlyTheFiberThatWaits) {
    CFiberLoop loop;
    CMbtilesQueue queue(8);
    CloseAtEnd closing{queue};
    std::string error;
    MbtilesQueueItem first;
    first.m_strBody.assign(8, 'a');
    ASSERT_TRUE(queue.Push(first, error));

    std::atomic<int> pushed{0};
    std::atomic<bool> otherRan{false};
    ASSERT_TRUE(loop.Spawn([&] {
        MbtilesQueueItem item;
        item.m_strBody.assign(8, 'b');
        std::string text;
        pushed = queue.Push(item, text) ? 1 : -1;
    }));
    ASSERT_TRUE(loop.Spawn([&] { otherRan = true; }));

    ASSERT_TRUE(vesktest::WaitFor([&] { return otherRan.load(); }, 5s));
    EXPECT_EQ(pushed.load(), 0);

    std::vector<MbtilesQueueItem> items;
    ASSERT_TRUE(queue.Take(items, 0ms));
    ASSERT_EQ(items.size(), 1u);
    queue.Done(items[0].m_strBody.size());
    ASSERT_TRUE(vesktest::WaitFor([&] { return pushed.load() != 0; }, 5s));
    EXPECT_EQ(pushed.load(), 1);
    ASSERT_TRUE(queue.Take(items, 0ms));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].m_strBody, std::string(8, 'b'));
}

// A failing writer releases every waiting worker with its error, fiber or thread.
TEST(MbtilesQueueOnFibers, AFailedWriterReleasesEveryWaiterWithItsError) {
    CFiberLoop loop;
    CMbtilesQueue queue(4);
    CloseAtEnd closing{queue};
    std::string error;
    MbtilesQueueItem first;
    first.m_strBody.assign(4, 'a');
    ASSERT_TRUE(queue.Push(first, error));
    constexpr int WAITERS = 3;
    std::atomic<int> failed{0};
    std::vector<std::string> texts(WAITERS);
    for (int i = 0; i < WAITERS; ++i) {
        ASSERT_TRUE(loop.Spawn([&, i] {
            MbtilesQueueItem item;
            item.m_strBody.assign(4, 'b');
            if (!queue.Push(item, texts[i])) {
                ++failed;
            }
        }));
    }
    std::thread plain([&] {
        MbtilesQueueItem item;
        item.m_strBody.assign(4, 'c');
        std::string text;
        if (!queue.Push(item, text) && text == "disk full") {
            ++failed;
        }
    });
    std::this_thread::sleep_for(50ms);
    queue.Fail("disk full");
    plain.join();
    ASSERT_TRUE(vesktest::WaitFor([&] { return failed.load() == WAITERS + 1; }, 5s));
    for (const std::string& text : texts) {
        EXPECT_EQ(text, "disk full");
    }
}

}  // namespace
