// A round trip between a thread and a fiber (two switches): the fiber loop's own switch
// against glibc's swapcontext, which saves and restores the signal mask with a system call
// each time. Every tile costs a few such round trips (each wait on its sockets or its file).

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdint>
#include <cstdlib>

#include "net/FiberSwitch.h"

namespace {

constexpr std::size_t STACK = 256 << 10;

void* NewStack() {
    void* p = ::mmap(nullptr, STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        std::abort();
    }
    return p;
}

struct OwnPair {
    FiberContext main;
    FiberContext fiber;
};

[[noreturn]] void OwnBody(void* argument) {
    OwnPair& pair = *static_cast<OwnPair*>(argument);
    for (;;) {
        SwitchFiberContext(pair.fiber, pair.main);
    }
}

void BM_OwnSwitchRoundTrip(benchmark::State& state) {
    void* stack = NewStack();
    OwnPair pair;
    MakeFiberContext(pair.fiber, stack, STACK, &OwnBody, &pair);
    for (auto _ : state) {
        SwitchFiberContext(pair.main, pair.fiber);
    }
    // The fiber is left waiting in its loop; its stack goes with it.
    ::munmap(stack, STACK);
}
BENCHMARK(BM_OwnSwitchRoundTrip);

ucontext_t g_main;
ucontext_t g_fiber;

void SwapBody() {
    for (;;) {
        ::swapcontext(&g_fiber, &g_main);
    }
}

void BM_SwapcontextRoundTrip(benchmark::State& state) {
    void* stack = NewStack();
    ::getcontext(&g_fiber);
    g_fiber.uc_stack.ss_sp = stack;
    g_fiber.uc_stack.ss_size = STACK;
    g_fiber.uc_link = nullptr;
    ::makecontext(&g_fiber, &SwapBody, 0);
    for (auto _ : state) {
        ::swapcontext(&g_main, &g_fiber);
    }
    ::munmap(stack, STACK);
}
BENCHMARK(BM_SwapcontextRoundTrip);

}  // namespace

BENCHMARK_MAIN();
