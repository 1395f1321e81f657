#include "net/FiberSwitch.h"

#include <cstdint>
#include <cstring>

#if defined(VESK_FIBER_OWN_SWITCH)

// vesk_fiber_switch(void** save, void* load): pushes the callee-saved registers and the
// floating-point control words (the System V ABI keeps MXCSR's control bits and the x87
// control word across calls), saves the stack pointer in *save, takes `load` as the stack and
// pops the same from it. Everything else is the caller's to save, as for any call.
//
// vesk_fiber_start: where a new context's first switch returns to, with the entry in r13 and
// its argument in r12; the entry never returns. Its frame is the outermost one for unwinders.
asm(R"(
    .text
    .p2align 4
    .globl vesk_fiber_switch
    .hidden vesk_fiber_switch
    .type vesk_fiber_switch, @function
vesk_fiber_switch:
    .cfi_startproc
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    pushq %r12
    .cfi_adjust_cfa_offset 8
    pushq %r13
    .cfi_adjust_cfa_offset 8
    pushq %r14
    .cfi_adjust_cfa_offset 8
    pushq %r15
    .cfi_adjust_cfa_offset 8
    subq $8, %rsp
    .cfi_adjust_cfa_offset 8
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    .cfi_adjust_cfa_offset -8
    popq %r15
    .cfi_adjust_cfa_offset -8
    popq %r14
    .cfi_adjust_cfa_offset -8
    popq %r13
    .cfi_adjust_cfa_offset -8
    popq %r12
    .cfi_adjust_cfa_offset -8
    popq %rbx
    .cfi_adjust_cfa_offset -8
    popq %rbp
    .cfi_adjust_cfa_offset -8
    ret
    .cfi_endproc
    .size vesk_fiber_switch, .-vesk_fiber_switch

    .p2align 4
    .globl vesk_fiber_start
    .hidden vesk_fiber_start
    .type vesk_fiber_start, @function
vesk_fiber_start:
    .cfi_startproc
    .cfi_undefined rip
    movq %r12, %rdi
    callq *%r13
    ud2
    .cfi_endproc
    .size vesk_fiber_start, .-vesk_fiber_start
)");

extern "C" void vesk_fiber_switch(void** save, void* load);
extern "C" void vesk_fiber_start();

namespace {

// The new stack from its top down, as vesk_fiber_switch pops it.
struct InitialFrame {
    std::uint32_t mxcsr;
    std::uint16_t fpuControl;
    std::uint16_t padding;
    void* r15;
    void* r14;
    void* r13;  // the entry
    void* r12;  // its argument
    void* rbx;
    void* rbp;
    void* returnAddress;  // vesk_fiber_start
};
static_assert(sizeof(InitialFrame) == 64);

}  // namespace

void MakeFiberContext(FiberContext& context, void* bottom, std::size_t size,
                      void (*entry)(void*), void* argument) {
    // vesk_fiber_start's call must find the stack 16-byte aligned: the return address sits
    // 8 bytes below an aligned top.
    auto top = (reinterpret_cast<std::uintptr_t>(bottom) + size) & ~std::uintptr_t{15};
    top -= 8;
    auto* frame = reinterpret_cast<InitialFrame*>(top + 8 - sizeof(InitialFrame));
    std::memset(frame, 0, sizeof(*frame));
    // The thread's current control words: a fiber computes as the thread would.
    std::uint32_t mxcsr = 0;
    std::uint16_t fpuControl = 0;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    asm volatile("fnstcw %0" : "=m"(fpuControl));
    frame->mxcsr = mxcsr;
    frame->fpuControl = fpuControl;
    frame->r13 = reinterpret_cast<void*>(entry);
    frame->r12 = argument;
    frame->returnAddress = reinterpret_cast<void*>(&vesk_fiber_start);
    context.pStack = frame;
}

void SwitchFiberContext(FiberContext& from, FiberContext& to) {
    vesk_fiber_switch(&from.pStack, to.pStack);
}

bool FiberSwitchKeepsSignalMask() {
    return true;
}

#else

namespace {

// makecontext passes int arguments only: the entry and its argument go as halves.
void StartFromHalves(unsigned entryLow, unsigned entryHigh, unsigned argLow, unsigned argHigh) {
    const auto join = [](unsigned low, unsigned high) {
        return (static_cast<std::uint64_t>(high) << 32) | static_cast<std::uint64_t>(low);
    };
    auto* entry = reinterpret_cast<void (*)(void*)>(
        static_cast<std::uintptr_t>(join(entryLow, entryHigh)));
    entry(reinterpret_cast<void*>(static_cast<std::uintptr_t>(join(argLow, argHigh))));
}

}  // namespace

void MakeFiberContext(FiberContext& context, void* bottom, std::size_t size,
                      void (*entry)(void*), void* argument) {
    ::getcontext(&context.context);
    context.context.uc_stack.ss_sp = bottom;
    context.context.uc_stack.ss_size = size;
    context.context.uc_link = nullptr;
    const auto e = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(entry));
    const auto a = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(argument));
    ::makecontext(&context.context, reinterpret_cast<void (*)()>(&StartFromHalves), 4,
                  static_cast<unsigned>(e & 0xffffffffu), static_cast<unsigned>(e >> 32),
                  static_cast<unsigned>(a & 0xffffffffu), static_cast<unsigned>(a >> 32));
}

void SwitchFiberContext(FiberContext& from, FiberContext& to) {
    ::swapcontext(&from.context, &to.context);
}

bool FiberSwitchKeepsSignalMask() {
    return false;
}

#endif
