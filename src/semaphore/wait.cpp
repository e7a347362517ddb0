// The blocking semaphore operations. Both are cancellation points: they
// wait through the cancelable wait, which also watches the caller's cancel
// request event.
#include "semaphore/wait.h"
#include "cancel/cancel.h"
#include "mutex/mutex.h"

#include <stdint.h>

namespace {

// The longest wait the system can be asked for that is not INFINITE.
constexpr DWORD QUORV_LONGEST_FINITE_WAIT = 0xFFFFFFFE;

// Milliseconds from now to deadline. Each nanosecond part is rounded to the
// nearest millisecond, a half rounding up, before the two are compared;
// whole seconds are taken as they are. tv_nsec is not validated and enters
// as an unsigned 32-bit value. The sum is kept in 64 bits so a far deadline
// cannot wrap into a short wait: beyond the longest finite wait, *beyond is
// set and that longest wait is returned, to be waited in pieces.
DWORD milliseconds_until(const struct timespec &now, const struct timespec &deadline,
                         bool *beyond) {
    *beyond = false;
    int32_t now_sec = static_cast<int32_t>(now.tv_sec);
    int32_t due_sec = static_cast<int32_t>(deadline.tv_sec);
    if (due_sec < now_sec) {
        return 0;
    }
    uint64_t due_ms = uint64_t(uint32_t(due_sec) - uint32_t(now_sec)) * 1000u +
                      (uint32_t(deadline.tv_nsec) + 500000u) / 1000000u;
    uint64_t now_ms = (uint32_t(now.tv_nsec) + 500000u) / 1000000u;
    if (due_ms <= now_ms) {
        return 0;
    }
    uint64_t left = due_ms - now_ms;
    if (left > QUORV_LONGEST_FINITE_WAIT) {
        *beyond = true;
        return QUORV_LONGEST_FINITE_WAIT;
    }
    return static_cast<DWORD>(left);
}

}  // namespace

int quorv_sem_wait_until_with(sem_t *sem, const struct timespec *deadline,
                              int (*wait)(HANDLE handle, DWORD timeout)) {
    HANDLE handle = (*sem)->sem_handle;
    if (deadline == nullptr) {
        return wait(handle, INFINITE);
    }
    // The clock is read once per piece; only a deadline beyond the longest
    // finite wait takes more than one.
    int rc;
    bool beyond;
    do {
        struct timespec now;
        quorv_clock_now(&now);
        rc = wait(handle, milliseconds_until(now, *deadline, &beyond));
    } while (rc == ETIMEDOUT && beyond);
    return rc;
}

extern "C" {

int QUORV_CALL sem_wait(sem_t *sem) {
    if (sem == nullptr || *sem == nullptr) {
        return quorv_fail_errno(EINVAL);
    }
    int rc = quorv_wait_or_cancel((*sem)->sem_handle, INFINITE);
    return rc == 0 ? 0 : quorv_fail_errno(rc);
}

int QUORV_CALL sem_timedwait(sem_t *sem, const struct timespec *abstime) {
    if (sem == nullptr || *sem == nullptr) {
        return quorv_fail_errno(EINVAL);
    }
    int rc = quorv_sem_wait_until_with(sem, abstime, quorv_wait_or_cancel);
    return rc == 0 ? 0 : quorv_fail_errno(rc);
}

}  // extern "C"
