// Thread lifecycle: attributes, creation, the start routine, exit.
#pragma once

#include "frame/frame.h"
#include "sched/sched.h"

constexpr DWORD QUORV_ATTR_MAGIC = 0xc4c0ffee;

struct quorv_thread_attr_record {
    DWORD magic;                 // QUORV_ATTR_MAGIC while valid
    void *stack_address;         // lowest address; set only by pthread_getattr_np
    size_t stack_size;           // 0: the default
    int detach_state;
    struct sched_param priority;
    int sched_inherit;           // PTHREAD_EXPLICIT_SCHED or PTHREAD_INHERIT_SCHED
    int contention_scope;        // always PTHREAD_SCOPE_SYSTEM
    int has_affinity;            // 0: the new thread keeps what the system gives it
    quorv_affinity affinity;     // applied before the new thread runs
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
};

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
