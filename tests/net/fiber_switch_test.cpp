// The fiber switch: each side's values, stack and floating-point modes survive many switches,
// a new context starts on an aligned stack, and the signal mask stays the thread's.

#include "net/FiberSwitch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESK_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VESK_TEST_SANITIZED 1
#endif
#endif

// The sanitizers must be told of every switch; the fiber loop does that around this switch,
// and its tests run under them. These check the bare switch.
#if defined(VESK_TEST_SANITIZED)
#define SKIP_IF_SANITIZED() GTEST_SKIP() << "bare switches without the loop's sanitizer notes"
#else
#define SKIP_IF_SANITIZED() (void)0
#endif

namespace {

constexpr std::size_t STACK = 256 << 10;

class CStack {
public:
    CStack()
        : m_p(::mmap(nullptr, STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
    ~CStack() { ::munmap(m_p, STACK); }
    void* Bottom() const { return m_p; }

private:
    void* m_p;
};

struct PingPong {
    FiberContext main;
    FiberContext fiber;
    int rounds = 0;
    std::uint64_t fiberSum = 0;  // what the fiber computed, after its last switch
    bool aligned = false;
    bool towardZeroKept = true;
    int fiberRounding = 0;  // the rounding mode the fiber found on entry
};

// Deep enough that its frames hold values in callee-saved registers across the switches.
[[gnu::noinline]] std::uint64_t Recurse(PingPong& game, int depth, std::uint64_t seed) {
    const std::uint64_t mine = seed * 6364136223846793005u + 1442695040888963407u;
    if (depth == 0) {
        for (int i = 0; i < game.rounds; ++i) {
            SwitchFiberContext(game.fiber, game.main);
            // Rounding toward zero is this side's, whatever the other side set meanwhile.
            volatile double x = 2.5;
            game.towardZeroKept = game.towardZeroKept && std::nearbyint(x) == 2.0;
        }
        return mine;
    }
    return mine ^ Recurse(game, depth - 1, mine + static_cast<std::uint64_t>(depth));
}

[[gnu::noinline]] bool StackAligned() {
    alignas(16) volatile char probe[16] = {};
    return (reinterpret_cast<std::uintptr_t>(&probe[0]) & 15) == 0;
}

void FiberBody(void* argument) {
    PingPong& game = *static_cast<PingPong*>(argument);
    game.aligned = StackAligned();
    game.fiberRounding = std::fegetround();
    std::fesetround(FE_TOWARDZERO);
    game.fiberSum = Recurse(game, 40, 7);
    SwitchFiberContext(game.fiber, game.main);  // for good
}

std::uint64_t Expected(int depth, std::uint64_t seed) {
    const std::uint64_t mine = seed * 6364136223846793005u + 1442695040888963407u;
    return depth == 0 ? mine : mine ^ Expected(depth - 1, mine + static_cast<std::uint64_t>(depth));
}

}  // namespace

TEST(FiberSwitchTest, BothSidesKeepTheirValuesStackAndRoundingAcrossManySwitches) {
    SKIP_IF_SANITIZED();
    CStack stack;
    PingPong game;
    game.rounds = 10000;
    MakeFiberContext(game.fiber, stack.Bottom(), STACK, &FiberBody, &game);
    std::string kept = "the main side's string";
    std::uint64_t mainSum = 0;
    for (int i = 0; i <= game.rounds; ++i) {
        SwitchFiberContext(game.main, game.fiber);
        mainSum += static_cast<std::uint64_t>(i) * 3;
        volatile double x = 2.5;
        ASSERT_EQ(2.0, std::nearbyint(x)) << "round " << i;  // to nearest (even): the main side's
        ASSERT_EQ(FE_TONEAREST, std::fegetround());
    }
    EXPECT_EQ("the main side's string", kept);
    EXPECT_EQ(3u * 10000u * 10001u / 2u, mainSum);
    EXPECT_EQ(Expected(40, 7), game.fiberSum);
    EXPECT_TRUE(game.aligned);
    EXPECT_EQ(FE_TONEAREST, game.fiberRounding);  // a new context computes as its thread did
    EXPECT_TRUE(game.towardZeroKept);
    volatile double y = 3.5;
    EXPECT_EQ(4.0, std::nearbyint(y));
}

namespace {

struct MaskGame {
    FiberContext main;
    FiberContext fiber;
};

void BlockOnFiber(void* argument) {
    MaskGame& game = *static_cast<MaskGame*>(argument);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    SwitchFiberContext(game.fiber, game.main);
}

}  // namespace

// The mask is the thread's: what a fiber blocks stays blocked after the switch, because the
// switch no longer costs a system call to save and restore it. swapcontext, where it is the
// switch, puts the main side's mask back.
TEST(FiberSwitchTest, TheSignalMaskStaysTheThreadsOwnSwitchOnlyWhereTheOwnSwitchRuns) {
    SKIP_IF_SANITIZED();
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    ASSERT_FALSE(sigismember(&before, SIGUSR2));
    CStack stack;
    MaskGame game;
    MakeFiberContext(game.fiber, stack.Bottom(), STACK, &BlockOnFiber, &game);
    SwitchFiberContext(game.main, game.fiber);
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, &before, &after);
#if defined(__x86_64__)
    EXPECT_TRUE(FiberSwitchKeepsSignalMask());
#endif
    EXPECT_EQ(FiberSwitchKeepsSignalMask(), sigismember(&after, SIGUSR2) == 1);
}
