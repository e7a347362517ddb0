// The library mutex: a counting lock over a hand-off semaphore. It is also
// the lock used inside the library (always of the normal kind).
//
// Lock order: nothing is taken inside handoff_section.
#pragma once

#include "frame/frame.h"
#include <semaphore.h>

// owner of a held normal-kind mutex, which needs no thread record.
#define QUORV_ANONYMOUS_OWNER (reinterpret_cast<quorv_thread_record *>(1))

struct quorv_mutex_record {
    volatile LONG claim_count;   // -1 free; n >= 0: held with n more claimants
    LONG hold_depth;             // nesting of a recursive holder
    LONG kind;                   // PTHREAD_MUTEX_NORMAL, _RECURSIVE, _ERRORCHECK
    quorv_thread_record *volatile owner;  // 0 while free and during a hand-over
    sem_t handoff_sem;           // one unit per hand-over to a waiter
    CRITICAL_SECTION handoff_section;     // release's decrement+post vs a timed withdrawal
};

struct quorv_mutexattr_record {
    int pshared;
    int kind;
};

int quorv_mutex_static_init(pthread_mutex_t *mutex);

// Uncancelable waits for one unit of a semaphore word.
// wait_plain: 0, or -1 with errno EINVAL.
int quorv_semaphore_wait_plain(sem_t *sem);
// wait_until: 0 unit taken, 1 timed out, 2 deadline already passed (no
// wait), -1 failure with errno EINVAL.
int quorv_semaphore_wait_until(sem_t *sem, const struct timespec *deadline);

void quorv_clock_to_timespec(const FILETIME *filetime, struct timespec *out);
// The current system time as seconds and nanoseconds since 1970.
void quorv_clock_now(struct timespec *out);
