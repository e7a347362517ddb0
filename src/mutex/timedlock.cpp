// Timed locking against an absolute deadline. A lock that can be had at once
// is taken whatever the deadline says; the deadline is read only when the
// call would have to wait, and a waiter that gives up simply leaves the lock
// word's count.
#include "mutex/mutex.h"
#include "park/deadline.h"
#include "cancel/defer.h"
#include "check/check.h"

#include <errno.h>

namespace {

int lock_until(pthread_mutex_t *mutex, int clock, const quorv_time *abstime) {
    quorv_mutex_record *m = nullptr;
    quorv_thread_record *owner = nullptr;
    int rc = quorv_mutex_entry(mutex, &m, &owner);
    if (rc != 0) {
        return rc;
    }
    if (owner != QUORV_ANONYMOUS_OWNER && quorv_mutex_held_by(m, owner)) {
        rc = quorv_mutex_relock(m);
        if (rc != QUORV_MUTEX_NOT_RELOCKED) {
            return rc;
        }
    }
    // A robust mutex is taken and put on the holder's list in one stretch,
    // also when it is free (mutex.cpp, lock_robust).
    bool robust = (m->kind & QUORV_MUTEX_ROBUST) != 0;
    quorv_thread_record *held = robust ? quorv_defer_begin_as(owner) : nullptr;
    if (!quorv_lock_word_try(&m->state)) {
        quorv_deadline deadline;
        if (quorv_deadline_set(&deadline, clock, abstime) != 0) {
            quorv_defer_end(held);
            return EINVAL;
        }
        // In a stretch, as the untimed lock's wait (mutex.cpp), which ends
        // only once the lock is the caller's in full: owned, and for a
        // robust mutex on the caller's list (so that its end releases it)
        // or let go again if it is not recoverable.
        if (held == nullptr) {
            held = quorv_defer_begin();
        }
        rc = quorv_lock_word_wait(&m->state, &deadline);
        if (rc == 0) {
            rc = quorv_mutex_acquired(m, owner);
        } else {
            rc = ETIMEDOUT;
        }
        quorv_defer_end(held);
        return rc;
    }
    rc = quorv_mutex_acquired(m, owner);
    quorv_defer_end(held);
    return rc;
}

}  // namespace

int quorv_mutex_lock_until(pthread_mutex_t *mutex, int clock, const quorv_time *abstime, void *site) {
    if (QUORV_CHECK_ON) {
        quorv_check_lock_begin(mutex, QUORV_CHECK_MUTEX, QUORV_CHECK_TIMED, site);
        bool waits = quorv_mutex_looks_held(mutex);
        if (waits) {
            quorv_check_wait_begin(mutex, QUORV_CHECK_MUTEX, site, nullptr, true);
        }
        int rc = lock_until(mutex, clock, abstime);
        if (waits) {
            quorv_check_wait_end();
        }
        quorv_check_lock_end(mutex, QUORV_CHECK_MUTEX, QUORV_CHECK_TIMED, site,
                             rc == 0 || rc == EOWNERDEAD);
        return rc;
    }
    return lock_until(mutex, clock, abstime);
}

namespace {

// An unknown clock is refused before anything else, like a null mutex.
int clock_lock(pthread_mutex_t *mutex, clockid_t clock_id, const quorv_time *abstime, void *site) {
    int clock;
    if (!quorv_deadline_clock_of(clock_id, &clock)) {
        return EINVAL;
    }
    return quorv_mutex_lock_until(mutex, clock, abstime, site);
}

}  // namespace

extern "C" {

int QUORV_CALL pthread_mutex_timedlock(pthread_mutex_t *mutex, const timespec *abstime) noexcept {
    quorv_time t;
    return quorv_mutex_lock_until(mutex, QUORV_DEADLINE_REALTIME, quorv_time_in(abstime, &t), QUORV_CHECK_SITE);
}

int QUORV_CALL pthread_mutex_timedlock64(pthread_mutex_t *mutex, const _timespec64 *abstime) noexcept {
    quorv_time t;
    return quorv_mutex_lock_until(mutex, QUORV_DEADLINE_REALTIME, quorv_time_in(abstime, &t), QUORV_CHECK_SITE);
}

int QUORV_CALL pthread_mutex_clocklock(pthread_mutex_t *mutex, clockid_t clock_id,
                                       const timespec *abstime) noexcept {
    quorv_time t;
    return clock_lock(mutex, clock_id, quorv_time_in(abstime, &t), QUORV_CHECK_SITE);
}

int QUORV_CALL pthread_mutex_clocklock64(pthread_mutex_t *mutex, clockid_t clock_id,
                                         const _timespec64 *abstime) noexcept {
    quorv_time t;
    return clock_lock(mutex, clock_id, quorv_time_in(abstime, &t), QUORV_CHECK_SITE);
}

}  // extern "C"
