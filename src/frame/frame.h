// Library frame: process-wide state, thread records and identity.
//
// Lock order (process-wide): a static-initialisation lock (mutex, cond,
// rwlock, spin setup) before quorv_cond_registry_lock; that before a
// condition variable's count_lock. quorv_spare_lock is a leaf: nothing is
// taken while it is held, and it is never held together with a record's
// cancel_guard.
#pragma once

#include <windows.h>
#include <setjmp.h>
#include <signal.h>
#include <pthread.h>

struct quorv_key_binding;
struct quorv_waiter;
struct quorv_cond_record;

enum quorv_thread_state : LONG {
    QUORV_THREAD_INITIAL = 0,
    QUORV_THREAD_RUNNING = 1,
    QUORV_THREAD_CANCELLING = 3,
    QUORV_THREAD_ENDING = 5,
};

// Bits of quorv_thread_record::flags.
constexpr unsigned QUORV_RECORD_ADOPTED = 1u;

// The record behind a pthread_t. Records are recycled through the spare
// list, never freed before teardown, so a stale pthread_t stays readable.
struct quorv_thread_record {
    DWORD thread_id;
    HANDLE thread_handle;               // null when there is none
    quorv_thread_record *spare_next;    // 0 exactly while off the spare list
    volatile LONG state;                // quorv_thread_state; under cancel_guard
    void *exit_status;
    volatile LONG detach_state;         // written by pthread_detach without a lock
    pthread_mutex_t priority_lock;      // around priority changes
    int priority;                       // last POSIX priority applied
    pthread_mutex_t cancel_guard;       // state, cancel_state, cancel_type, event
    volatile LONG cancel_state;
    volatile LONG cancel_type;
    HANDLE cancel_request_event;        // manual reset; signalled = request pending
    jmp_buf resume_point;               // armed by the start routine
    unsigned flags;
    quorv_key_binding *key_binding_head;  // changed only by the owning thread
    // The robust mutexes the thread holds (mutex/mutex.h), the last taken
    // first; changed only by the thread, and walked at its end.
    quorv_mutex_record *robust_held;
    // While the thread runs its routine on a caller's stack
    // (thread/stack.cpp): the bottom of the stack the system made for it,
    // which the system must free should the thread end there; null
    // otherwise. Only the thread uses it.
    void *system_stack_bottom;
    // Raised each time the record is recycled: a thread is its record
    // together with this, so a stored identity (a mutex's owner) never
    // passes for the next thread that gets the record.
    LONG generation;
    // Waiting (park/park.h, park/waiter.h).
    volatile LONG wake_word;       // a granted or cancellable wait parks here
    volatile LONG cancel_pending;  // 1 from a cancel request until it is acted on or dropped;
                                   // set and cleared with cancel_request_event
    volatile LONG parked;          // 1 inside a park: an asynchronous cancel leaves it there
    // Depth of the stretches (cancel/defer.h) in which an asynchronous
    // cancel leaves the thread where it is; changed only by the thread.
    volatile LONG cancel_defer;
    HANDLE park_event;             // the parking table's auto-reset event; null with address waits

    // What POSIX keeps per thread beyond the above; cleared with the rest.
    // Signals (signal/signal.h), REQUIRES: quorv_signals.lock for all four
    // and for signal_mask once the thread runs.
    sigset_t signal_mask;               // the thread's own; set by its creator before it runs
    sigset_t signal_pending;            // sent to it while it blocked or waited for them
    sigset_t signal_waiting;            // what it waits for in a sigwait; 0 when it does not
    struct quorv_waiter *signal_waiter; // its waiter while signal_waiting is not 0
    LONG signal_live;                   // 1 while it counts among the live threads
    char name[QUORV_THREAD_NAME_MAX];   // NUL-terminated; REQUIRES: quorv_spare_lock
};

// End marker of the spare list; 0 would be indistinguishable from "in use".
#define QUORV_SPARE_END (reinterpret_cast<quorv_thread_record *>(1))

extern int quorv_library_ready;
extern pthread_key_t quorv_record_key;
extern pthread_key_t quorv_handler_stack_key;
extern quorv_thread_record *quorv_spare_top;   // REQUIRES: quorv_spare_lock
extern HMODULE quorv_kernel_module;  // held for the compare-exchange entry (x86 only)
extern quorv_cond_record *quorv_cond_registry_first;  // REQUIRES: quorv_cond_registry_lock
extern quorv_cond_record *quorv_cond_registry_last;
extern int quorv_concurrency_level;
// The fork handlers recorded by pthread_atfork, the last first. The list
// only grows until process detach frees it; a push links its record after
// the exchange, and only the teardown walks the list, when no other thread
// is in the library.
struct quorv_fork_handlers;
extern quorv_fork_handlers *volatile quorv_fork_handlers_head;

// The six process-wide locks, in order of creation.
extern CRITICAL_SECTION quorv_spare_lock;
extern CRITICAL_SECTION quorv_mutex_setup_lock;
extern CRITICAL_SECTION quorv_cond_registry_lock;
extern CRITICAL_SECTION quorv_cond_setup_lock;
extern CRITICAL_SECTION quorv_rwlock_setup_lock;
extern CRITICAL_SECTION quorv_spin_setup_lock;

int quorv_library_setup();
void quorv_library_teardown();

// Atomic compare-exchange through the entry resolved at process attach:
// returns the previous value of *destination and stores exchange only when
// that value was comparand, as one atomic step and a full barrier. The lock
// words and waits (mutex, condition variable, read-write lock, barrier, once,
// spin lock) make theirs with the compiler's inline compare-exchange instead:
// on their fast paths a call through this pointer would cost more than the
// locked instruction itself.
#if defined(__i386__)
// x86: KERNEL32's "InterlockedCompareExchange", looked up at process attach
// and held through quorv_kernel_module; the library's own routine stands in
// where the system has none.
using quorv_compare_exchange_fn = LONG(WINAPI *)(LONG volatile *destination, LONG exchange,
                                                  LONG comparand);
extern quorv_compare_exchange_fn quorv_compare_exchange;
LONG WINAPI quorv_fallback_compare_exchange(LONG volatile *destination, LONG exchange,
                                            LONG comparand);
#elif defined(__x86_64__)
// x86-64: the system exports no such function (its headers make it a
// compiler intrinsic), so the intrinsic is the entry: nothing is looked up
// and no module is held.
inline LONG quorv_compare_exchange(LONG volatile *destination, LONG exchange, LONG comparand) {
    return __sync_val_compare_and_swap(destination, comparand, exchange);
}
#else
#error "quorv is built for Windows on x86 and x86-64"
#endif

// Process attach, on every call: resolves the compare-exchange entry,
// replacing the module handle an earlier attach left. Process detach:
// gives back the module it holds, if any.
void quorv_compare_exchange_resolve();
void quorv_compare_exchange_release();

quorv_thread_record *quorv_record_acquire();
quorv_thread_record *quorv_spare_take();
void quorv_spare_put(quorv_thread_record *record);
void quorv_record_release(quorv_thread_record *record);

// The calling thread's record if it has one; never creates one.
quorv_thread_record *quorv_current_record();

// pthread_kill's test: thread names a record whose handle still refers to
// a thread (running, or ended and not yet joined). Under the lock the
// handle cannot be closed nor the record cleared.
// REQUIRES: quorv_spare_lock
bool quorv_thread_valid(const quorv_thread_record *thread);

// Reports a failure the POSIX way: the C runtime's errno of the calling
// thread gets err, the result is -1.
int quorv_fail_errno(int err);

// Exported as _errno, but left out of the import libraries: the C
// runtime's own per-thread errno cell, the one quorv_fail_errno sets.
extern "C" int *QUORV_CALL quorv_errno();
