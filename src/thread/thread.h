// Thread lifecycle: attributes, creation, the start routine, exit.
#pragma once

#include "frame/frame.h"
#include "sched/sched.h"

constexpr DWORD QUORV_ATTR_MAGIC = 0xc4c0ffee;

struct quorv_thread_attr_record {
    DWORD magic;                 // QUORV_ATTR_MAGIC while valid
    // The lowest byte of a caller's stack (pthread_attr_setstack,
    // setstackaddr), or of the stack pthread_getattr_np reports, which
    // stays the running thread's: pthread_create refuses it. Null: a stack
    // of the system's.
    void *stack_address;
    size_t stack_size;           // 0: the default
    int detach_state;
    struct sched_param priority;
    int sched_inherit;           // PTHREAD_EXPLICIT_SCHED or PTHREAD_INHERIT_SCHED
    int contention_scope;        // always PTHREAD_SCOPE_SYSTEM
    int has_affinity;            // 0: the new thread keeps what the system gives it
    quorv_affinity affinity;     // applied before the new thread runs
    size_t guard_size;           // kept and read back only
    int stack_reported;          // stack_address is pthread_getattr_np's report
};

// 0 when attr is a valid attribute word, 1 otherwise.
int quorv_attr_check(const pthread_attr_t *attr);

// The floating-point environment a new thread inherits from its creator.
struct quorv_fp_environment {
    unsigned short x87_control;  // x87 control word
    unsigned sse_control;        // MXCSR, control and status
    int has_sse;                 // MXCSR exists on this processor
};

void quorv_fp_capture(quorv_fp_environment *env);
void quorv_fp_load(const quorv_fp_environment *env);

// Made by the creator with malloc, freed by the new thread as its first act.
struct quorv_start_params {
    quorv_thread_record *record;
    void *(*start_routine)(void *);
    void *start_arg;
    quorv_fp_environment fp_environment;
    char *stack_low;             // a caller's stack, or null
    char *stack_usable_low;      // its lowest read-write byte
    char *stack_high;
};

// A caller's stack (thread/stack.cpp). The thread is started on a small
// stack of the system's and moves to the caller's memory in its start
// routine: the thread block's stack bounds (base, limit, and the bottom of
// the reservation) name the caller's memory from then on, so the stack
// probes of large frames, the exception dispatcher's checks and the stack
// queries see it; on x86 the exception-registration chain starts afresh
// there, so that no registration lies outside the bounds. The thread's body (its routine, the unwinds of exit
// and cancellation, key destructors, the release of its record) runs
// there; the original bounds and chain come back before the OS thread
// ends.
//
// The smallest stack accepted (PTHREAD_STACK_MIN) leaves room for the body
// and for an exception's dispatch, which under Wine must not start within
// the lowest page.
// Memory a caller may give: [low, low + size) is committed read-write
// memory, apart from inaccessible or guard pages at its bottom (a guard
// of the caller's own); at least PTHREAD_STACK_MIN bytes are read-write.
// *usable_low is then the lowest read-write byte.
bool quorv_stack_usable(char *low, size_t size, char **usable_low);

// Where the thread block keeps the bottom of the thread's stack
// reservation, beside the bounds of its NT_TIB; the system frees the
// reservation from there when the thread ends.
#if defined(__x86_64__)
constexpr size_t QUORV_TEB_DEALLOCATION_STACK = 0x1478;
#else
constexpr size_t QUORV_TEB_DEALLOCATION_STACK = 0xe0c;
#endif

// The system stack the thread starts on, which its start and its end
// (after the caller's stack is left) use: the system's own notifications
// of the thread's end run there.
constexpr size_t QUORV_STARTER_STACK = 64 * 1024;

// Runs body(arg) on [low, high), with the thread block's bounds and (x86)
// the exception chain set for it, and comes back to the caller's stack and
// bounds when body returns. body may leave frames by longjmp only to
// points armed within itself. record is the calling thread's.
void quorv_stack_run(quorv_thread_record *record, char *low, char *usable_low, char *high,
                     void (*body)(void *), void *arg);

// The end of a thread that left a caller's stack no other way than by
// ending there (ExitThread or _endthreadex from its routine), from its
// detach notification: the system then frees the stack it made, not the
// caller's memory. REQUIRES: record is the calling thread's.
void quorv_stack_ended_away(quorv_thread_record *record);

enum : int {
    QUORV_UNWIND_EXIT = 1,
    QUORV_UNWIND_CANCEL = 2,
};

// Arms a thread's resume point (a jmp_buf), to which exit and cancellation
// come back with longjmp from frames that hold no lock and no object with
// a destructor: the jump restores registers and must run nothing in the
// frames it leaves. A macro, as setjmp itself must be.
#if defined(__x86_64__)
// x86-64: the runtime's setjmp records its frame, and longjmp then unwinds
// through SEH to it, calling the unwind handlers of every frame left (C++
// destructors, __finally blocks) and going astray at a frame without
// unwind data or without a true return address - the redirect of an
// asynchronous cancel is entered with none. Armed without a frame, the
// jump is a plain restore of the registers.
#define QUORV_ARM_RESUME_POINT(buffer) _setjmp((buffer), nullptr)
#else
// x86: the runtime's setjmp records the exception-registration chain, and
// longjmp unwinds it back to that point, so the chain never names a dead
// frame. Handlers that the frames left registered see that unwind; code
// built by GCC registers none, so its C++ destructors do not run.
#define QUORV_ARM_RESUME_POINT(buffer) setjmp(buffer)
#endif

unsigned __stdcall quorv_thread_entry(void *params);
[[noreturn]] void quorv_unwind(int code);
void quorv_drain_cleanup(int execute);

// Frees the recorded fork handlers. Called by the teardown at process
// detach. REQUIRES: no other thread in pthread_atfork.
void quorv_atfork_teardown();
