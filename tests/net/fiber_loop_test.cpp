// CFiberLoop: fibers that wait give the thread to the others, the thread comes and goes with
// its fibers, and one thread carries several downloads at once.

#include "net/FiberLoop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/Clock.h"
#include "engine/RequestTemplate.h"
#include "net/Download.h"
#include "output/FileThreads.h"
#include "tests/support/FolderDownload.h"
#include "tests/support/TestSupport.h"

using vesktest::ReadFile;
using vesktest::TempDir;
using vesktest::WaitFor;

namespace {

class CDoneFlags {
public:
    explicit CDoneFlags(int count) : m_flags(static_cast<std::size_t>(count)) {}
    void Set(int i) { m_flags[static_cast<std::size_t>(i)].store(true); }
    bool All() const {
        for (const auto& flag : m_flags) {
            if (!flag.load()) {
                return false;
            }
        }
        return true;
    }

private:
    std::vector<std::atomic<bool>> m_flags;
};

TEST(FiberLoopTest, ASleepingFiberGivesTheThreadToTheOthers) {
    CFiberLoop loop;
    std::mutex mutex;
    std::vector<std::string> order;
    CDoneFlags done(3);
    const auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(what);
    };
    // The first sleeps through the steady clock, as the pauses and the request rate do; the
    // second sleeps shorter through the loop itself; the third never sleeps.
    ASSERT_TRUE(loop.Spawn([&] {
        note("a starts");
        SteadyClock().SleepFor(std::chrono::milliseconds(200));
        note("a ends");
        done.Set(0);
    }));
    ASSERT_TRUE(loop.Spawn([&] {
        note("b starts");
        EXPECT_TRUE(CFiberLoop::Sleep(std::chrono::milliseconds(1)));
        note("b ends");
        done.Set(1);
    }));
    ASSERT_TRUE(loop.Spawn([&] {
        note("c");
        done.Set(2);
    }));
    ASSERT_TRUE(WaitFor([&] { return done.All(); }));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(5u, order.size());
    // Both starts come before either end: neither sleep held the thread.
    EXPECT_EQ("a ends", order.back());
    EXPECT_NE(order.end(), std::find(order.begin(), order.begin() + 3, "b starts"));
    // Off a fiber nothing is waited for: the caller does it itself.
    EXPECT_FALSE(CFiberLoop::Sleep(std::chrono::milliseconds(1)));
    EXPECT_FALSE(CFiberLoop::WaitOnSockets(nullptr, nullptr, 1));
}

TEST(FiberLoopTest, TheThreadEndsWithItsLastFiberAndALaterSpawnStartsOneAgain) {
    CFiberLoop loop;
    for (int round = 0; round < 3; ++round) {
        std::atomic<bool> ran{false};
        std::thread::id id;
        ASSERT_TRUE(loop.Spawn([&] {
            id = std::this_thread::get_id();
            ran.store(true);
        }));
        ASSERT_TRUE(WaitFor([&] { return ran.load(); })) << round;
        EXPECT_NE(std::this_thread::get_id(), id);
    }
}

// A task that records where it ran and may hold its file thread until a flag is raised.
class CRecordingTask final : public CHandedTask {
public:
    void RunHanded() override {
        if (m_pHoldUntil != nullptr) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!m_pHoldUntil->load() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            m_bReleased = m_pHoldUntil->load();
        }
        m_thread = std::this_thread::get_id();
        ++m_nRuns;
    }

    const std::atomic<bool>* m_pHoldUntil = nullptr;
    bool m_bReleased = false;  // the flag was raised while the task held its thread
    std::thread::id m_thread;
    int m_nRuns = 0;  // read by the handing fiber once its hand-off has returned
};

// A fiber waiting for its hand-off leaves the thread to the others: the first task holds its
// file thread until the second fiber has run, which it never would if the first fiber's wait
// held the loop's thread.
TEST(FiberLoopTest, AFiberWaitingForAFileThreadLeavesTheThreadToTheOthers) {
    CFiberLoop loop;
    CFileThreads threads(1);
    std::atomic<bool> secondRan{false};
    CRecordingTask held;
    held.m_pHoldUntil = &secondRan;
    CDoneFlags done(2);
    std::thread::id loopThread;
    ASSERT_TRUE(loop.Spawn([&] {
        loopThread = std::this_thread::get_id();
        threads.Run(held);
        done.Set(0);
    }));
    ASSERT_TRUE(loop.Spawn([&] {
        secondRan.store(true);
        done.Set(1);
    }));
    ASSERT_TRUE(WaitFor([&] { return done.All(); }));
    EXPECT_EQ(1, held.m_nRuns);
    EXPECT_TRUE(held.m_bReleased);
    EXPECT_NE(loopThread, held.m_thread);
}

// Many fibers on two loops and two plain threads hand tasks over at once, across a stop of the
// file threads: every hand-off returns after its task has run once, on a file thread.
TEST(FiberLoopTest, EveryHandOffReturnsAfterItsTaskRan) {
    constexpr int FIBERS = 16;
    constexpr int PLAIN = 2;
    constexpr int ROUNDS = 300;
    CFiberLoop loops[2];
    CFileThreads threads(2);
    std::vector<CRecordingTask> tasks(FIBERS + PLAIN);
    std::vector<std::thread::id> callers(FIBERS + PLAIN);
    std::atomic<int> wrong{0};
    CDoneFlags done(FIBERS + PLAIN);
    const auto hand = [&](int i) {
        callers[i] = std::this_thread::get_id();
        for (int round = 1; round <= ROUNDS; ++round) {
            threads.Run(tasks[i]);
            if (tasks[i].m_nRuns != round || tasks[i].m_thread == callers[i]) {
                ++wrong;
            }
        }
        done.Set(i);
    };
    for (int i = 0; i < FIBERS; ++i) {
        ASSERT_TRUE(loops[i % 2].Spawn([&, i] { hand(i); }));
    }
    std::vector<std::thread> plain;
    for (int i = FIBERS; i < FIBERS + PLAIN; ++i) {
        plain.emplace_back(hand, i);
    }
    threads.Stop();  // tasks handed over after this start the threads again
    ASSERT_TRUE(WaitFor([&] { return done.All(); }, std::chrono::seconds(60)));
    for (std::thread& thread : plain) {
        thread.join();
    }
    EXPECT_EQ(0, wrong.load());
}

// A server that answers nobody until `count` requests have all come in (or 10 s have passed,
// when it closes every connection unanswered).
class CBarrierServer {
public:
    explicit CBarrierServer(int count) : m_nCount(count) {
        m_nListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_nListen < 0 ||
            ::bind(m_nListen, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_nListen, count) != 0 ||
            ::getsockname(m_nListen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        m_nPort = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CBarrierServer() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_nListen >= 0) {
            ::close(m_nListen);
        }
    }
    int Port() const { return m_nPort; }
    bool AllCame() const { return m_bAllCame.load(); }

private:
    void Serve() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<int> clients;
        std::vector<std::string> heads;
        int complete = 0;
        while (complete < m_nCount && std::chrono::steady_clock::now() < deadline) {
            std::vector<pollfd> polls{{m_nListen, POLLIN, 0}};
            for (const int fd : clients) {
                polls.push_back({fd, POLLIN, 0});
            }
            if (::poll(polls.data(), polls.size(), 100) <= 0) {
                continue;
            }
            if ((polls[0].revents & POLLIN) != 0) {
                const int fd = ::accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    clients.push_back(fd);
                    heads.emplace_back();
                }
            }
            for (std::size_t i = 1; i < polls.size(); ++i) {
                if ((polls[i].revents & POLLIN) == 0) {
                    continue;
                }
                char buffer[4096];
                const ssize_t n = ::read(polls[i].fd, buffer, sizeof(buffer));
                std::string& head = heads[i - 1];
                const bool had = head.find("\r\n\r\n") != std::string::npos;
                if (n > 0) {
                    head.append(buffer, static_cast<std::size_t>(n));
                }
                if (!had && head.find("\r\n\r\n") != std::string::npos) {
                    ++complete;
                }
            }
        }
        m_bAllCame.store(complete == m_nCount);
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (m_bAllCame.load()) {
                const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\ntile" +
                                           std::to_string(i % 10) + "\n";
                [[maybe_unused]] const ssize_t n =
                    ::write(clients[i], answer.data(), answer.size());
            }
            ::close(clients[i]);
        }
    }

    const int m_nCount;
    int m_nListen = -1;
    int m_nPort = 0;
    std::atomic<bool> m_bAllCame{false};
    std::thread m_thread;
};

class CQuietOwner : public CDownloadOwner {
public:
    int OnProgress(std::int32_t, std::int32_t) override { return 1; }
};

// If a download held the one thread while it waited for its answer, the other requests would
// never go out and the server would answer none of them.
TEST(FiberLoopTest, OneThreadCarriesSeveralDownloadsAtOnce) {
    constexpr int DOWNLOADS = 4;
    CBarrierServer server(DOWNLOADS);
    ASSERT_NE(0, server.Port());
    TempDir dir;
    CFiberLoop loop;
    CDoneFlags done(DOWNLOADS);
    // Failed until a download has said otherwise.
    std::vector<DownloadResult> results(DOWNLOADS, DownloadResult::Failed);
    for (int i = 0; i < DOWNLOADS; ++i) {
        ASSERT_TRUE(loop.Spawn([&, i] {
            CQuietOwner owner;
            vesktest::CFolderDownload download(&owner);
            CRequestTemplate request;
            request.m_strScheme = "http";
            request.m_strServer = "127.0.0.1";
            request.m_nPort = static_cast<std::uint16_t>(server.Port());
            request.m_strObject = "/tile/" + std::to_string(i);
            request.m_strPath = dir.Path();
            request.m_strFilemask = std::to_string(i) + ".png";
            if (download.OpenSession("", 1, 5000, 15000, 15000) == 0) {
                results[static_cast<std::size_t>(i)] = download.Download(request);
            }
            download.Close();
            done.Set(i);
        }));
    }
    ASSERT_TRUE(WaitFor([&] { return done.All(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(server.AllCame());
    for (int i = 0; i < DOWNLOADS; ++i) {
        EXPECT_EQ(DownloadResult::Done, results[static_cast<std::size_t>(i)]) << i;
        EXPECT_EQ(0u, ReadFile(dir.File(std::to_string(i) + ".png")).rfind("tile", 0)) << i;
    }
}

}  // namespace
