// The x86 thread context of asynchronous cancellation: the only code that
// knows the processor's registers.
#include "cancel/cancel.h"

#include <stdint.h>

namespace {

// Below the interrupted stack pointer: the redirect routine's frame goes
// here, clear of whatever the thread had just stored near the old top.
constexpr uintptr_t QUORV_REDIRECT_ROOM = 128;
constexpr DWORD QUORV_EFLAGS_DIRECTION = 0x400;

}  // namespace

int quorv_redirect_to_cancel(quorv_thread_record *target) {
    HANDLE thread_handle = target->thread_handle;
    CONTEXT context;
    ZeroMemory(&context, sizeof context);
    context.ContextFlags = CONTEXT_CONTROL;
    // SuspendThread only asks; reading the context waits until the thread
    // has actually stopped, so its flags can be trusted after this.
    if (!GetThreadContext(thread_handle, &context)) {
        return 0;
    }
    // Inside library code that holds locks, or parked in the system's wait
    // or the parking table: moving it would abandon them.
    if ((*static_cast<volatile unsigned *>(&target->flags) & QUORV_RECORD_CANCEL_BUSY) != 0 ||
        target->parked != 0) {
        return 0;
    }
    // The routine is entered as if called: 16-byte alignment at the call
    // site, then a (missing) return address. The stack pointer only ever
    // moves down, so the frames above it - and the exception registrations
    // that longjmp unwinds through - stay intact. Nothing is written to the
    // target's stack from here: the page below may be its guard page,
    // which only the thread itself may touch.
    uintptr_t sp = (static_cast<uintptr_t>(context.Esp) - QUORV_REDIRECT_ROOM) & ~uintptr_t{15};
    context.Esp = static_cast<DWORD>(sp - sizeof(void *));
    context.Eip = static_cast<DWORD>(reinterpret_cast<uintptr_t>(&quorv_cancel_redirect));
    // The calling convention requires a clear direction flag on entry.
    context.EFlags &= ~QUORV_EFLAGS_DIRECTION;
    return SetThreadContext(thread_handle, &context) ? 1 : 0;
}
