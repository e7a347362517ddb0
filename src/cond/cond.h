// Condition variables: a FIFO of waiters (park/waiter.h) whose nodes live in
// the waiters' own frames, under a lock word. A signal grants the oldest
// waiter, a broadcast every waiter queued at that moment; a waiter that
// leaves without a grant (time-out, cancellation, a mutex it could not
// release) takes itself off the queue, and one that was granted as it left
// passes the wake-up on to the next waiter, so no signal is lost.
//
// A broadcast grants every queued waiter but wakes only the oldest; each
// waiter it granted wakes the next one (its node names that waiter's word)
// once it has taken the mutex back without waiting, or else before it
// waits for the mutex. The waiters thus come back one after another rather
// than all at once to compete for the mutex, and none is held up behind a
// mutex wait of another.
//
// Lock order: quorv_cond_setup_lock, then quorv_cond_registry_lock, then a
// record's queue_lock. The caller's mutex is never taken while queue_lock
// is held: a waiter queues itself before it releases its mutex (so a
// signaller that changed the predicate under that mutex finds it queued)
// and takes the mutex back after it has left the queue.
//
// Destruction: a waiter's last access to the record is its decrement of
// `inside`; destroy refuses while waiters are queued (EBUSY) and otherwise
// waits until every woken waiter has made that last access.
#pragma once

#include "frame/frame.h"
#include "park/waiter.h"
#include "clock/timespec.h"

struct quorv_condattr_record {
    int pshared;  // always PTHREAD_PROCESS_PRIVATE once stored by the setters
    int clock;    // QUORV_DEADLINE_REALTIME (0, as made) or _MONOTONIC
};

struct quorv_cond_record {
    volatile LONG queue_lock;       // a lock word (mutex/lock_word.h)
    quorv_waiter_queue waiters;     // REQUIRES: queue_lock
    // The queue's length: changed under queue_lock, read without it by a
    // signal or broadcast that has nobody to wake.
    volatile LONG queued;
    // Waiters between queueing and their last access to the record
    // (quorv_inside_leave in park/park.h), drained by a destroy.
    volatile LONG inside;
    int clock;                      // what pthread_cond_timedwait measures against
    quorv_cond_record *next_cond;   // REQUIRES: quorv_cond_registry_lock
    quorv_cond_record *prev_cond;   // REQUIRES: quorv_cond_registry_lock
};

// Creates the record of a word that holds PTHREAD_COND_INITIALIZER.
int quorv_cond_static_init(pthread_cond_t *cond);

// The body of every wait; a null deadline waits without limit. The
// deadline is checked (EINVAL) before the caller is queued; it is on clock,
// or on the variable's own clock for QUORV_COND_OWN_CLOCK.
constexpr int QUORV_COND_OWN_CLOCK = -1;
// site: the call's, for the checking mode.
int quorv_cond_wait_common(pthread_cond_t *cond, pthread_mutex_t *mutex, int clock,
                           const quorv_time *abstime, void *site);

// Signal (all == 0) or broadcast (all == 1).
int quorv_cond_wake(pthread_cond_t *cond, int all);
