// The library mutex: a counting lock over a hand-off semaphore. It is also
// the lock used inside the library (always of the normal kind).
//
// Lock order: nothing is taken inside handoff_section.
#pragma once

#include "frame/frame.h"
#include "semaphore/semaphore.h"
#include "mutex/deadline.h"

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
// wait), -1 failure with errno EINVAL. A deadline beyond the longest finite
// wait is reached in several waits, and a wait that the system ends while
// the deadline is still a millisecond or more away is resumed, so 1 never
// comes early.
int quorv_semaphore_wait_until(sem_t *sem, const struct timespec *deadline);

// quorv_clock_to_timespec and quorv_clock_now: mutex/deadline.h.

// Shared by the lock operations of this subsystem.

// Entry checks of lock, trylock and timed lock: EINVAL for a null address
// or an empty word; a static initialiser word is created first; ENOMEM
// for a recursive or errorcheck mutex when the caller has no thread record
// and none can be made. On 0, *out is the record and *owner what the
// caller's hold stores as owner (its record, or QUORV_ANONYMOUS_OWNER for the
// normal kind), found once per call.
int quorv_mutex_entry(pthread_mutex_t *mutex, quorv_mutex_record **out,
                      quorv_thread_record **owner);
// REQUIRES: the caller has just acquired m (not a nested hold).
void quorv_mutex_take_ownership(quorv_mutex_record *m, quorv_thread_record *owner);
// Entry checks, then the caller's claim (lock and timed lock). Returns
// QUORV_MUTEX_MUST_WAIT when another thread holds the mutex and the claim
// stays counted: the caller must wait on handoff_sem or withdraw. Any other
// result is final: 0 (acquired, or a recursive hold nested), EDEADLK for an
// errorcheck holder, or an error of the entry checks.
constexpr int QUORV_MUTEX_MUST_WAIT = -1;
int quorv_mutex_claim(pthread_mutex_t *mutex, quorv_mutex_record **out,
                     quorv_thread_record **owner);
// REQUIRES: the caller's claim is counted and its wait has ended without a
// unit. Under handoff_section: a unit posted meanwhile makes the caller the
// owner (result 0); else the claim is withdrawn and the result is reason.
int quorv_mutex_withdraw(quorv_mutex_record *m, int reason, quorv_thread_record *owner);
// REQUIRES: the caller's claim is counted and it has not waited. Under
// handoff_section the claim is withdrawn; a unit posted meanwhile is passed
// on to the remaining claimants (or dropped when none remain). The caller
// never becomes the owner. Result: reason, or errno of a failed re-post.
int quorv_mutex_withdraw_unwaited(quorv_mutex_record *m, int reason);
