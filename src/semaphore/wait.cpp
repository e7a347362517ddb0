// The blocking semaphore operations. All are cancellation points: they
// wait through the cancelable wait, which also watches the caller's cancel
// request event.
#include "semaphore/semaphore.h"
#include "cancel/cancel.h"
#include "cancel/defer.h"
#include "check/check.h"
#include "park/deadline.h"

#include <errno.h>

namespace {

// Waits for a unit until the deadline, in pieces: the clock is read again
// after each, so a wait that the system ends early, or a deadline beyond
// the longest finite wait, is waited out in full, and a time-out is
// reported only once the clock has reached the deadline.
int wait_until(HANDLE handle, const quorv_deadline *deadline) {
    for (;;) {
        DWORD ms = 0;
        bool due = !quorv_deadline_left(deadline, &ms);
        // A due deadline still takes a unit that is there at once.
        int rc = quorv_wait_or_cancel(handle, due ? 0 : ms);
        if (rc != ETIMEDOUT || due) {
            return rc;
        }
    }
}

// The checking mode's untimed wait: a unit there at once is taken without
// one. A named semaphore may be posted by another process, so its wait is
// never one that nothing can end.
__attribute__((noinline)) int checked_wait(sem_t *sem, HANDLE handle, void *site) {
    int rc = quorv_wait_or_cancel(handle, 0);
    if (rc != ETIMEDOUT) {
        return rc;
    }
    quorv_check_wait_begin(sem, QUORV_CHECK_SEMAPHORE, site, nullptr, (*sem)->named != nullptr);
    rc = quorv_wait_watching_cancel(handle, INFINITE);
    // Over before a cancellation acts: the thread is no longer waiting.
    quorv_check_wait_end();
    return rc == QUORV_WAIT_CANCEL ? quorv_cancel_seen(quorv_current_record()) : rc;
}

// The body of the semaphore waits, against a deadline on clock (null: no
// limit): 0, or -1 with errno (EINVAL, ETIMEDOUT, or the failure of the
// wait). site: the call's, for the checking mode.
int quorv_sem_wait_until(sem_t *sem, int clock, const quorv_time *abstime, void *site) {
    quorv_thread_record *self = quorv_current_record();
    quorv_cancel_point(self);  // before a unit that is there is taken
    if (sem == nullptr || *sem == nullptr) {
        return quorv_fail_errno(EINVAL);
    }
    HANDLE handle = (*sem)->sem_handle;
    // Not redirected inside the wait, which may have taken a unit by then:
    // the request ends the wait, or is acted on once it returns.
    quorv_thread_record *held = quorv_defer_begin_as(self);
    quorv_deadline deadline;
    int rc;
    if (abstime == nullptr) {
        // No deadline: no limit.
        rc = QUORV_CHECK_ON ? checked_wait(sem, handle, site) : quorv_wait_or_cancel(handle, INFINITE);
    } else if (quorv_deadline_set(&deadline, clock, abstime) != 0) {
        // Malformed: an error only when the call would have to wait.
        rc = WaitForSingleObject(handle, 0) == WAIT_OBJECT_0 ? 0 : EINVAL;
    } else {
        rc = wait_until(handle, &deadline);
    }
    quorv_defer_end(held);
    return rc == 0 ? 0 : quorv_fail_errno(rc);
}

int clock_wait(sem_t *sem, clockid_t clock_id, const quorv_time *abstime, void *site) {
    int clock;
    if (!quorv_deadline_clock_of(clock_id, &clock)) {
        return quorv_fail_errno(EINVAL);
    }
    return quorv_sem_wait_until(sem, clock, abstime, site);
}

}  // namespace

extern "C" {

int QUORV_CALL sem_wait(sem_t *sem) {
    return quorv_sem_wait_until(sem, QUORV_DEADLINE_REALTIME, nullptr, QUORV_CHECK_SITE);
}

int QUORV_CALL sem_timedwait(sem_t *sem, const timespec *abstime) {
    quorv_time t;
    return quorv_sem_wait_until(sem, QUORV_DEADLINE_REALTIME, quorv_time_in(abstime, &t), QUORV_CHECK_SITE);
}

int QUORV_CALL sem_timedwait64(sem_t *sem, const _timespec64 *abstime) {
    quorv_time t;
    return quorv_sem_wait_until(sem, QUORV_DEADLINE_REALTIME, quorv_time_in(abstime, &t), QUORV_CHECK_SITE);
}

int QUORV_CALL sem_clockwait(sem_t *sem, clockid_t clock_id, const timespec *abstime) {
    quorv_time t;
    return clock_wait(sem, clock_id, quorv_time_in(abstime, &t), QUORV_CHECK_SITE);
}

int QUORV_CALL sem_clockwait64(sem_t *sem, clockid_t clock_id, const _timespec64 *abstime) {
    quorv_time t;
    return clock_wait(sem, clock_id, quorv_time_in(abstime, &t), QUORV_CHECK_SITE);
}

}  // extern "C"
