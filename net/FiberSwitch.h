#pragma once
// The switch between a fiber loop's thread and its fibers. glibc's swapcontext saves and
// restores the signal mask, one rt_sigprocmask system call per switch, for a mask that never
// changes here; on x86-64 a few instructions switch the callee-saved registers and the stack
// instead. Elsewhere the switch is swapcontext.

#include <cstddef>

#if defined(__x86_64__) && !defined(VESK_FIBER_UCONTEXT)
#define VESK_FIBER_OWN_SWITCH 1
#else
#include <ucontext.h>
#endif

struct FiberContext {
#if defined(VESK_FIBER_OWN_SWITCH)
    void* pStack = nullptr;  // the saved stack pointer while the context does not run
#else
    ucontext_t context{};
#endif
};

// Makes `context` start `entry(argument)` on the stack [bottom, bottom + size) at its first
// switch. `entry` never returns: it ends by switching away for good.
void MakeFiberContext(FiberContext& context, void* bottom, std::size_t size,
                      void (*entry)(void*), void* argument);

// Saves the running context in `from` and runs `to`; returns when something switches to
// `from` again.
void SwitchFiberContext(FiberContext& from, FiberContext& to);

// Whether the switch leaves the signal mask alone (the own switch) or goes through
// swapcontext.
bool FiberSwitchKeepsSignalMask();
