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

// Above the routine's return address slot, the part of its frame that the
// routine may write at once: x86-64's 32-byte home area; nothing on x86.
#if defined(__x86_64__)
constexpr uintptr_t QUORV_REDIRECT_HOME = 32;
#else
constexpr uintptr_t QUORV_REDIRECT_HOME = 0;
#endif

// Whether a word of the target's stack may be written from this thread:
// committed and writable, and not its guard page, which only the thread
// itself may touch (a touch from here would consume the guard, and the
// stack could no longer grow).
bool writable_from_here(uintptr_t address) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<void *>(address), &info, sizeof info) == 0) {
        return false;
    }
    constexpr DWORD writable = PAGE_READWRITE | PAGE_EXECUTE_READWRITE;
    return info.State == MEM_COMMIT && (info.Protect & PAGE_GUARD) == 0 &&
           (info.Protect & writable) != 0;
}

// The stack pointer at the routine's entry for a thread stopped at top:
// room bytes below it, aligned as at a call (see below).
uintptr_t entry_stack_pointer(uintptr_t top, uintptr_t room) {
    return ((top - room) & ~uintptr_t{15}) - sizeof(void *);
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
    // call site, then a return address of one word. Both calling
    // conventions ask for that much (x86-64 requires it: rsp + 8 a multiple
    // of 16 at entry, and the callee's 32-byte home area above the return
    // address, which falls inside the room). The stack pointer only ever
    // moves down, so the frames above it - and on x86 the exception
    // registrations that longjmp unwinds through - stay intact. The unwind
    // ends in a jump that walks no frames (thread/thread.h), so no stack
    // walk goes past the routine.
    //
    // The return address slot holds the routine's own address. A thread
    // stopped inside a system call may come back by returning from the
    // call's stub on the new stack pointer instead of at the new
    // instruction pointer (Wine 8 on x86 does, when the stop lands just
    // after its system-call return has loaded the old return address and
    // before it loads the stack pointer): the stub's return takes this
    // slot, and the thread still enters the routine instead of jumping to
    // whatever the word held. The slot is written only where the stack is
    // plainly writable from here; near a guard page the frame moves up to
    // the least room, and a slot that even then is not writable is left
    // alone, which only that return path cannot use.
    uintptr_t top = static_cast<uintptr_t>(stack_pointer(context));
    uintptr_t sp = entry_stack_pointer(top, QUORV_REDIRECT_ROOM);
    bool writable = writable_from_here(sp);
    if (!writable) {
        uintptr_t closest = entry_stack_pointer(top, QUORV_REDIRECT_HOME);
        writable = writable_from_here(closest);
        if (writable) {
            sp = closest;
        }
    }
    if (writable) {
        *reinterpret_cast<void (*volatile *)()>(sp) = &quorv_cancel_redirect;
    }
    stack_pointer(context) = sp;
    instruction_pointer(context) = reinterpret_cast<uintptr_t>(&quorv_cancel_redirect);
    // The calling convention requires a clear direction flag on entry.
    context.EFlags &= ~QUORV_EFLAGS_DIRECTION;
    return SetThreadContext(thread_handle, &context) ? 1 : 0;
}
