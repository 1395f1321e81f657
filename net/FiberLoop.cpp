#include "net/FiberLoop.h"

#include "engine/Clock.h"
#include "net/FiberSwitch.h"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define VESK_FIBER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VESK_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VESK_FIBER_TSAN 1
#endif

// The sanitizers follow a switch of stacks only when told of it.
#if defined(VESK_FIBER_ASAN)
extern "C" void __sanitizer_start_switch_fiber(void** fakeStackSave, const void* bottom,
                                               std::size_t size);
extern "C" void __sanitizer_finish_switch_fiber(void* fakeStackSave, const void** bottomOld,
                                                std::size_t* sizeOld);
#endif
#if defined(VESK_FIBER_TSAN)
extern "C" void* __tsan_get_current_fiber();
extern "C" void* __tsan_create_fiber(unsigned flags);
extern "C" void __tsan_destroy_fiber(void* fiber);
extern "C" void __tsan_switch_to_fiber(void* fiber, unsigned flags);
#endif

namespace {

// Room for libcurl, OpenSSL and the host calls with their strings; only touched pages cost
// memory. The sanitizers' frames are larger.
#if defined(VESK_FIBER_ASAN) || defined(VESK_FIBER_TSAN)
constexpr std::size_t STACK_BYTES = 4u << 20;
#else
constexpr std::size_t STACK_BYTES = 1u << 20;
#endif
constexpr std::size_t GUARD_BYTES = 64u << 10;
constexpr int NOTHING_TO_POLL_MS = 10;

}  // namespace

struct CFiberLoop::Fiber {
    FiberContext context;
    void* pMapping = nullptr;
    std::size_t nMapping = 0;
    std::function<void()> body;
    bool bDone = false;
    bool bReady = true;
    // While it waits: what it polls (a range of the loop's poll list) and until when.
    std::vector<pollfd> fds;
    Clock::time_point deadline{};
    std::size_t nFirstPoll = 0;
    const std::atomic<int>* pDone = nullptr;  // parked until it is nonzero
#if defined(VESK_FIBER_ASAN)
    void* pFakeStack = nullptr;
#endif
#if defined(VESK_FIBER_TSAN)
    void* pTsanFiber = nullptr;
#endif

    ~Fiber() {
#if defined(VESK_FIBER_TSAN)
        if (pTsanFiber != nullptr) {
            __tsan_destroy_fiber(pTsanFiber);
        }
#endif
        if (pMapping != nullptr) {
            ::munmap(pMapping, nMapping);
        }
    }

    const char* StackBottom() const {
        return static_cast<const char*>(pMapping) + GUARD_BYTES;
    }
    std::size_t StackSize() const {
        return nMapping - GUARD_BYTES;
    }
};

namespace {

// The fiber that the calling thread runs, if any, and the thread's own context.
thread_local void* t_pFiber = nullptr;  // CFiberLoop::Fiber*
thread_local FiberContext* t_pMainContext = nullptr;
#if defined(VESK_FIBER_ASAN)
thread_local const void* t_pMainBottom = nullptr;
thread_local std::size_t t_nMainSize = 0;
thread_local void* t_pMainFakeStack = nullptr;
#endif
#if defined(VESK_FIBER_TSAN)
thread_local void* t_pMainTsanFiber = nullptr;
#endif

}  // namespace

CFiberLoop::CFiberLoop() : m_nWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CFiberLoop::~CFiberLoop() {
    std::thread thread;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        thread = std::move(m_thread);
    }
    if (thread.joinable()) {
        thread.join();
    }
    if (m_nWake >= 0) {
        ::close(m_nWake);
    }
}

bool CFiberLoop::Spawn(std::function<void()> body) {
    auto fiber = std::make_unique<Fiber>();
    fiber->nMapping = STACK_BYTES + GUARD_BYTES;
    fiber->pMapping = ::mmap(nullptr, fiber->nMapping, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (fiber->pMapping == MAP_FAILED) {
        fiber->pMapping = nullptr;
        return false;
    }
    // The lowest pages stay unmapped for use: an overflow faults instead of writing below.
    ::mprotect(fiber->pMapping, GUARD_BYTES, PROT_NONE);
    fiber->body = std::move(body);
    std::thread old;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_spawned.push_back(std::move(fiber));
    if (m_bRunning) {
        lock.unlock();
        Wake();
        return true;
    }
    // The last thread has left (or is about to: it decided so under this lock).
    old = std::move(m_thread);
    m_bRunning = true;
    if (old.joinable()) {
        old.join();
    }
    m_thread = std::thread([this] { Run(); });
    return true;
}

void CFiberLoop::Wake() {
    // Seen by the thread, in one total order with the signals' stores and its own clearing of
    // the flag, before it looks at the signals again.
    if (m_bWakePending.exchange(true, std::memory_order_seq_cst)) {
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_nWake, &one, sizeof(one));
}

void CFiberLoop::Start(void* argument) {
    Fiber* fiber = static_cast<Fiber*>(argument);
#if defined(VESK_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, &t_pMainBottom, &t_nMainSize);
#endif
    fiber->body();
    fiber->body = nullptr;
    fiber->bDone = true;
    // Back to the loop for good: this stack is never entered again.
#if defined(VESK_FIBER_ASAN)
    __sanitizer_start_switch_fiber(nullptr, t_pMainBottom, t_nMainSize);
#endif
#if defined(VESK_FIBER_TSAN)
    __tsan_switch_to_fiber(t_pMainTsanFiber, 0);
#endif
    SwitchFiberContext(fiber->context, *t_pMainContext);
}

void CFiberLoop::Yield() {
    Fiber* fiber = static_cast<Fiber*>(t_pFiber);
#if defined(VESK_FIBER_ASAN)
    __sanitizer_start_switch_fiber(&fiber->pFakeStack, t_pMainBottom, t_nMainSize);
#endif
#if defined(VESK_FIBER_TSAN)
    __tsan_switch_to_fiber(t_pMainTsanFiber, 0);
#endif
    SwitchFiberContext(fiber->context, *t_pMainContext);
#if defined(VESK_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(fiber->pFakeStack, &t_pMainBottom, &t_nMainSize);
#endif
}

bool CFiberLoop::WaitOnSockets(CURLM* multi, CURL* easy, int milliseconds) {
    Fiber* fiber = static_cast<Fiber*>(t_pFiber);
    if (fiber == nullptr) {
        return false;
    }
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (easy != nullptr && curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
        socket != CURL_SOCKET_BAD && socket >= FD_SETSIZE) {
        return false;
    }
    fd_set readable;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    int highest = -1;
    if (curl_multi_fdset(multi, &readable, &writable, &failed, &highest) != CURLM_OK) {
        highest = -1;
    }
    long curlMs = -1;
    if (curl_multi_timeout(multi, &curlMs) == CURLM_OK && curlMs >= 0 && curlMs < milliseconds) {
        milliseconds = static_cast<int>(curlMs);
    }
    if (highest < 0) {
        // Nothing to poll that fits a select set (or nothing libcurl can name yet): looked at
        // again soon, while the other fibers go on.
        milliseconds = std::min(milliseconds, NOTHING_TO_POLL_MS);
    }
    fiber->fds.clear();
    for (int fd = 0; fd <= highest; ++fd) {
        short events = 0;
        if (FD_ISSET(fd, &readable)) {
            events |= POLLIN;
        }
        if (FD_ISSET(fd, &writable)) {
            events |= POLLOUT;
        }
        if (FD_ISSET(fd, &failed)) {
            events |= POLLPRI;
        }
        if (events != 0) {
            fiber->fds.push_back(pollfd{fd, events, 0});
        }
    }
    fiber->deadline = Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
    fiber->bReady = false;
    Yield();
    return true;
}

bool CFiberLoop::WaitOnFds(pollfd* fds, std::size_t count, int milliseconds) {
    Fiber* fiber = static_cast<Fiber*>(t_pFiber);
    if (fiber == nullptr) {
        return false;
    }
    fiber->fds.assign(fds, fds + count);
    fiber->deadline = Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
    fiber->bReady = false;
    Yield();
    for (std::size_t i = 0; i < count; ++i) {
        fds[i].revents = fiber->fds[i].revents;
    }
    return true;
}

bool CFiberLoop::Sleep(Clock::duration duration) {
    Fiber* fiber = static_cast<Fiber*>(t_pFiber);
    if (fiber == nullptr) {
        return false;
    }
    fiber->fds.clear();
    fiber->deadline = Clock::now() + std::max(duration, Clock::duration::zero());
    fiber->bReady = false;
    Yield();
    return true;
}

bool CFiberLoop::Park(const std::atomic<int>& done) {
    Fiber* fiber = static_cast<Fiber*>(t_pFiber);
    if (fiber == nullptr) {
        return false;
    }
    fiber->fds.clear();
    fiber->pDone = &done;
    fiber->deadline = Clock::time_point::max();
    fiber->bReady = false;
    Yield();
    fiber->pDone = nullptr;
    return true;
}

namespace {

bool SignalDone(const std::atomic<int>* done) {
    return done != nullptr && done->load(std::memory_order_seq_cst) != 0;
}

}  // namespace

void CFiberLoop::Run() {
    FiberContext main;
    t_pMainContext = &main;
    t_pFiberSleep = &CFiberLoop::Sleep;
    t_pFiberPark = &CFiberLoop::Park;
    t_pFiberWaker = this;
#if defined(VESK_FIBER_TSAN)
    t_pMainTsanFiber = __tsan_get_current_fiber();
#endif
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto& fiber : m_spawned) {
                MakeFiberContext(fiber->context, const_cast<char*>(fiber->StackBottom()),
                                 fiber->StackSize(), &CFiberLoop::Start, fiber.get());
#if defined(VESK_FIBER_TSAN)
                fiber->pTsanFiber = __tsan_create_fiber(0);
#endif
                m_fibers.push_back(std::move(fiber));
            }
            m_spawned.clear();
            if (m_fibers.empty()) {
                // Decided under the lock: a spawn from now on starts a new thread.
                m_bRunning = false;
                break;
            }
        }
        // Every ready fiber runs until it waits or ends.
        for (auto& fiber : m_fibers) {
            if (!fiber->bReady || fiber->bDone) {
                continue;
            }
            t_pFiber = fiber.get();
#if defined(VESK_FIBER_ASAN)
            __sanitizer_start_switch_fiber(&t_pMainFakeStack, fiber->StackBottom(),
                                           fiber->StackSize());
#endif
#if defined(VESK_FIBER_TSAN)
            __tsan_switch_to_fiber(fiber->pTsanFiber, 0);
#endif
            SwitchFiberContext(main, fiber->context);
#if defined(VESK_FIBER_ASAN)
            __sanitizer_finish_switch_fiber(t_pMainFakeStack, nullptr, nullptr);
#endif
            t_pFiber = nullptr;
        }
        std::erase_if(m_fibers, [](const std::unique_ptr<Fiber>& fiber) { return fiber->bDone; });
        if (m_fibers.empty()) {
            continue;  // decides under the lock whether to end
        }
        // One poll for the waits of all fibers and for new ones.
        m_polls.clear();
        m_polls.push_back(pollfd{m_nWake, POLLIN, 0});
        Clock::time_point first = Clock::time_point::max();
        bool anyReady = false;
        for (auto& fiber : m_fibers) {
            anyReady = anyReady || fiber->bReady || SignalDone(fiber->pDone);
            fiber->nFirstPoll = m_polls.size();
            m_polls.insert(m_polls.end(), fiber->fds.begin(), fiber->fds.end());
            first = std::min(first, fiber->deadline);
        }
        const Clock::time_point now = Clock::now();
        int timeout = 0;
        if (!anyReady && first > now) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(first - now).count();
            timeout = static_cast<int>(std::min<long long>(wait, 1000));
        }
        const int n = ::poll(m_polls.data(), m_polls.size(), timeout);
        if (n > 0 && (m_polls[0].revents & POLLIN) != 0) {
            // Read, then cleared, then the signals looked at: a wake after the read that
            // found the flag still set has its signal seen below, and one after the clearing
            // writes again.
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t r = ::read(m_nWake, &count, sizeof(count));
            m_bWakePending.store(false, std::memory_order_seq_cst);
        }
        const Clock::time_point after = Clock::now();
        for (auto& fiber : m_fibers) {
            if (fiber->bReady) {
                continue;
            }
            bool ready = after >= fiber->deadline || SignalDone(fiber->pDone);
            // Every one of its sockets' results: the fiber acts on all that are ready.
            for (std::size_t i = 0; i < fiber->fds.size(); ++i) {
                pollfd& fd = fiber->fds[i];
                fd.revents = n > 0 ? m_polls[fiber->nFirstPoll + i].revents : 0;
                ready = ready || fd.revents != 0;
            }
            fiber->bReady = ready;
        }
    }
    t_pMainContext = nullptr;
    t_pFiberSleep = nullptr;
    t_pFiberPark = nullptr;
    t_pFiberWaker = nullptr;
}
