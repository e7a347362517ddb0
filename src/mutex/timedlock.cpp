// Timed locking against an absolute deadline, and the system clock as
// seconds and nanoseconds since 1970.
//
// A timed claimant that gives up must leave the counter and the hand-off
// semaphore as if it had never claimed. It withdraws inside handoff_section,
// which a release holds around its decrement and post: the release comes
// wholly before the withdrawal (its unit is there to be found) or wholly
// after it (it no longer counts the claim).
#include "mutex/mutex.h"

#include <errno.h>

namespace {

// The longest wait that is still finite.
constexpr DWORD QUORV_LONGEST_WAIT = INFINITE - 1;

long long msec_until(const timespec *deadline) {
    timespec now;
    quorv_clock_now(&now);
    return quorv_deadline_msec(&now, deadline);
}

}  // namespace

int quorv_semaphore_wait_until(sem_t *sem, const timespec *deadline) {
    if (sem == nullptr || *sem == nullptr) {
        return quorv_fail_errno(EINVAL);
    }
    long long left = msec_until(deadline);
    if (left < 0) {
        return 2;
    }
    for (;;) {
        DWORD ms = left > QUORV_LONGEST_WAIT ? QUORV_LONGEST_WAIT : static_cast<DWORD>(left);
        DWORD rc = WaitForSingleObject((*sem)->sem_handle, ms);
        if (rc == WAIT_OBJECT_0) {
            return 0;
        }
        if (rc != WAIT_TIMEOUT) {
            return quorv_fail_errno(EINVAL);
        }
        // A clamped wait, or one the system ended before the clock reached
        // the deadline, is not a timeout yet.
        left = msec_until(deadline);
        if (left <= 0) {
            return 1;
        }
    }
}

extern "C" {

int QUORV_CALL pthread_mutex_timedlock(pthread_mutex_t *mutex, const timespec *deadline) noexcept {
    // A mutex that can be had at once is taken whatever the deadline says.
    quorv_mutex_record *m = nullptr;
    quorv_thread_record *owner = nullptr;
    int rc = quorv_mutex_claim(mutex, &m, &owner);
    if (rc != QUORV_MUTEX_MUST_WAIT) {
        return rc;
    }
    if (deadline == nullptr || deadline->tv_nsec < 0 || deadline->tv_nsec >= QUORV_NSEC_PER_SEC) {
        return quorv_mutex_withdraw_unwaited(m, EINVAL);
    }
    switch (quorv_semaphore_wait_until(&m->handoff_sem, deadline)) {
    case 0:
        quorv_mutex_take_ownership(m, owner);
        return 0;
    case 2:
        return quorv_mutex_withdraw_unwaited(m, ETIMEDOUT);
    case 1:
        return quorv_mutex_withdraw(m, ETIMEDOUT, owner);
    default:
        // Only a broken handle gets here; the claim goes back all the same.
        return quorv_mutex_withdraw(m, EINVAL, owner);
    }
}

}  // extern "C"
