// Condition variables: waiters sleep on a counting semaphore behind a gate
// that stays closed for the whole of a wake-up cycle, so a thread that
// starts waiting during a cycle cannot take a wake-up meant for the
// waiters selected in it.
//
// Lock order: quorv_cond_setup_lock, then quorv_cond_registry_lock, then a
// record's count_lock, then its gate_sem. A waiter passes the gate while it
// holds its own mutex, and takes its mutex back only after it has released
// count_lock and, if it closed the cycle, reopened the gate. Destroy holds
// the gate and only tries count_lock, so its reversed order cannot block.
#pragma once

#include "frame/frame.h"
#include <semaphore.h>

// abandoned_count is folded into enrolled_count when it reaches this, so
// neither counter can overflow however long a variable goes unsignalled.
constexpr int QUORV_ABANDONED_FOLD_LIMIT = 1073741823;  // 2^30 - 1

struct quorv_condattr_record {
    int pshared;  // always PTHREAD_PROCESS_PRIVATE once stored by the setters
};

struct quorv_cond_record {
    // Enrolled and neither selected nor written off. Raised only by a
    // thread holding the gate; lowered only under count_lock with the gate
    // closed (by this thread, or by the open cycle).
    int enrolled_count;
    // Left unselected while no cycle was open; not yet taken off
    // enrolled_count. REQUIRES: count_lock.
    int abandoned_count;
    // Selected in the open cycle and not yet left; non-zero exactly while a
    // cycle is open (and then the gate is closed). REQUIRES: count_lock.
    int selected_count;
    sem_t sleep_sem;             // one unit per selected waiter
    sem_t gate_sem;              // at most 1; 0 while passed or a cycle is open
    pthread_mutex_t count_lock;  // normal kind
    quorv_cond_record *next_cond;  // REQUIRES: quorv_cond_registry_lock
    quorv_cond_record *prev_cond;  // REQUIRES: quorv_cond_registry_lock
};

// Lives on the waiter's stack for one wait; the argument of its cleanup
// frame.
struct quorv_cond_wait_context {
    // The caller's mutex, taken back when the waiter leaves; null when it
    // was never released (a failed unlock), so it is not taken either.
    pthread_mutex_t *mutex;
    quorv_cond_record *cond;
    int *result;  // the wait's result; overwritten by a failing leave
};

// Creates the record of a word that holds PTHREAD_COND_INITIALIZER.
int quorv_cond_static_init(pthread_cond_t *cond);

// The body of both waits; a null deadline waits without limit.
int quorv_cond_wait_common(pthread_cond_t *cond, pthread_mutex_t *mutex,
                           const struct timespec *deadline);

// The cleanup handler of a wait (argument: quorv_cond_wait_context *): the
// leaving accounting, then the caller's mutex. Runs on every way out of the
// sleep, cancellation included, before any older cleanup handler.
void quorv_cond_leave(void *context);

// Signal (all == 0) or broadcast (all == 1).
int quorv_cond_wake(pthread_cond_t *cond, int all);
