// The thread context of asynchronous cancellation: the only code that
// knows the processor's registers.
#include "cancel/cancel.h"

#include <stdint.h>

namespace {

// Below the interrupted stack pointer: the redirect routine's frame goes
// here, clear of whatever the thread had just stored near the old top.
constexpr uintptr_t QUORV_REDIRECT_ROOM = 128;
constexpr DWORD QUORV_EFLAGS_DIRECTION = 0x400;

#if defined(__x86_64__)
auto &stack_pointer(CONTEXT &context) { return context.Rsp; }
auto &instruction_pointer(CONTEXT &context) { return context.Rip; }
#elif defined(__i386__)
auto &stack_pointer(CONTEXT &context) { return context.Esp; }
auto &instruction_pointer(CONTEXT &context) { return context.Eip; }
#else
#error "asynchronous cancellation knows the registers of x86 and x86-64 only"
#endif

// Whether the word at address lies in committed, writable memory that is
// not a guard page.
[[maybe_unused]] bool writable_slot(uintptr_t address) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void *>(address), &info, sizeof info) == 0) {
        return false;
    }
    const DWORD writable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE |
                           PAGE_EXECUTE_WRITECOPY;
    return info.State == MEM_COMMIT && (info.Protect & PAGE_GUARD) == 0 &&
           (info.Protect & writable) != 0;
}

}  // namespace

int quorv_redirect_to_cancel(quorv_thread_record *target) {
    HANDLE thread_handle = target->thread_handle;
    CONTEXT context;
    ZeroMemory(&context, sizeof context);
    context.ContextFlags = CONTEXT_CONTROL;
    // SuspendThread only asks; reading the context waits until the thread
    // has actually stopped, so its depth and parked mark can be trusted
    // after this.
    if (!GetThreadContext(thread_handle, &context)) {
        return 0;
    }
    // Inside a stretch that holds shared locks or waits (cancel/defer.h),
    // or parked in the system's wait or the parking table: moving it would
    // abandon them.
    if (target->cancel_defer != 0 || target->parked != 0) {
        return 0;
    }
    // The routine is entered as if called: a 16-byte aligned stack at the
    // call site, then a (missing) return address of one word. Both calling
    // conventions ask for that much (x86-64 requires it: rsp + 8 a multiple
    // of 16 at entry, and the callee's 32-byte home area above the return
    // address, which falls inside the room). The stack pointer only ever
    // moves down, so the frames above it - and on x86 the exception
    // registrations that longjmp unwinds through - stay intact. No stack
    // walk may go past the routine: the unwind ends in a jump that walks no
    // frames (thread/thread.h).
    uintptr_t sp = (static_cast<uintptr_t>(stack_pointer(context)) - QUORV_REDIRECT_ROOM) &
                   ~uintptr_t{15};
    uintptr_t routine = reinterpret_cast<uintptr_t>(&quorv_cancel_redirect);
    stack_pointer(context) = sp - sizeof(void *);
    instruction_pointer(context) = routine;
#if defined(__i386__)
    // An x86 thread stopped as a system call returns may go back to user
    // mode with the new stack pointer but through the return address found
    // there rather than at the new instruction pointer (Wine's does, at
    // times): the slot names the routine too, so either way leads to it,
    // entered by a return on a stack one word higher, which it realigns
    // anyway. Written only into a committed page that is no guard page
    // (which only the thread itself may touch, to grow its stack); the
    // thread is suspended, so nothing else uses that memory meanwhile.
    // Elsewhere, and on x86-64 (whose routine does not realign, and where
    // no such return has been seen), the slot keeps what it held.
    if (writable_slot(sp - sizeof(void *))) {
        *reinterpret_cast<volatile uintptr_t *>(sp - sizeof(void *)) = routine;
    }
#endif
    // The calling convention requires a clear direction flag on entry.
    context.EFlags &= ~QUORV_EFLAGS_DIRECTION;
    return SetThreadContext(thread_handle, &context) ? 1 : 0;
}
