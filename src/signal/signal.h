// Signals within the process: per-thread masks and pending sets, the
// process's pending set, the threads waiting in sigwait, and the console's
// events.
//
// State, all under signal_lock (a leaf but for quorv_spare_lock, which
// pthread_kill takes inside it for its validity test):
//   each record's signal_mask, signal_pending, signal_waiting and
//   signal_waiter; the process's pending set (console events); the queue of
//   waiting threads; the number of live threads and, for each console
//   signal, how many of them block it.
// Only a thread itself changes its mask (its creator sets it before it
// runs); others read it under the lock.
//
// A signal is never queued: pending is one bit per number. A thread-directed
// signal (pthread_kill) is made pending on its target only while the target
// blocks it or waits for it; a console event is made pending for the process
// only while some thread waits for it or every live thread blocks it.
// Otherwise the signal goes where it went before any of this: to the C
// runtime (raise, for the calling thread's own signal of a number the runtime
// knows), the console's next handler, or nowhere (EINVAL).
//
// A waiter is a quorv_waiter on its own record's wake word (park/waiter.h):
// a sender grants it under signal_lock and wakes it; the waiter takes what is
// pending under the lock again, so a grant only says "look".
#pragma once

#include "frame/frame.h"

// A record begins to count as a live thread (its mask empty): at the end of
// quorv_record_acquire. It stops at its thread's end, once its routine has
// been left, or at its release, whichever is first: its mask no longer
// blocks and what was pending on it is dropped.
void quorv_signal_record_begin(quorv_thread_record *record);
void quorv_signal_thread_end(quorv_thread_record *record);

// A created thread's mask is its creator's (null: none, an empty mask).
// REQUIRES: the thread has not run yet.
void quorv_signal_inherit(quorv_thread_record *record, const quorv_thread_record *creator);

// pthread_kill for a signal number other than 0: 0, ESRCH or EINVAL.
int quorv_signal_send(quorv_thread_record *target, int sig);

// Process detach: the console handler, if one was registered, is taken
// back, and the state (its lock's record included) let go.
void quorv_signal_teardown();

// ----------------------------------------- within src/signal: the state

#include "park/waiter.h"
#include "cancel/defer.h"

constexpr sigset_t quorv_signal_bit(int sig) {
    return static_cast<sigset_t>(1) << (sig - 1);
}

inline bool quorv_signal_valid(int sig) {
    return sig >= 1 && sig <= QUORV_SIGSET_BITS;
}

// SIGKILL and SIGSTOP cannot be blocked: a mask drops them without a word.
constexpr sigset_t QUORV_SIGNAL_UNBLOCKABLE = quorv_signal_bit(SIGKILL) | quorv_signal_bit(SIGSTOP);

// The console's events, as signals: Ctrl-C, Ctrl-Break, and close, logoff
// and shutdown as SIGTERM.
constexpr sigset_t QUORV_SIGNAL_CONSOLE =
    quorv_signal_bit(SIGINT) | quorv_signal_bit(SIGBREAK) | quorv_signal_bit(SIGTERM);

struct quorv_signal_process {
    pthread_mutex_t lock;          // signal_lock
    sigset_t pending;              // console events for whichever thread takes them
    quorv_waiter_queue waiters;    // threads in a sigwait, the oldest first
    LONG live;                     // threads counted by quorv_signal_record_begin
    LONG blocking_int;             // live threads whose mask blocks SIGINT
    LONG blocking_break;           //   ... SIGBREAK
    LONG blocking_term;            //   ... SIGTERM
};
extern quorv_signal_process quorv_signals;

// signal_lock is every thread's: it is held in a stretch (cancel/defer.h),
// so that no asynchronous cancel leaves it held and the process without
// signals. quorv_signal_unlock takes what quorv_signal_lock returned.
inline quorv_thread_record *quorv_signal_lock() {
    quorv_thread_record *held = quorv_defer_begin();
    pthread_mutex_lock(&quorv_signals.lock);
    return held;
}

inline void quorv_signal_unlock(quorv_thread_record *held) {
    pthread_mutex_unlock(&quorv_signals.lock);
    quorv_defer_end(held);
}

// The thread's mask becomes mask, the counts of the console signals' blockers
// following it while the thread counts as live.
// REQUIRES: signal_lock.
void quorv_signal_set_mask(quorv_thread_record *record, sigset_t mask);

// Takes the lowest pending signal of wanted, the thread's own before the
// process's: its number, or 0; *from_console tells whose it was.
// REQUIRES: signal_lock.
int quorv_signal_take(quorv_thread_record *self, sigset_t wanted, bool *from_console);

// Registers the console handler once, the first time a thread blocks or
// waits for a console signal. REQUIRES: signal_lock not held (the console's
// own lock is taken, under which the handler may be waiting for ours).
void quorv_signal_watch_console();

// Whether the C runtime has an action for sig (a handler set with signal(),
// or its default): raise runs it.
bool quorv_signal_runtime_knows(int sig);
