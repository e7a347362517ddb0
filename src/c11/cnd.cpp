// C11 condition variables are condition variables on CLOCK_REALTIME, the
// clock of TIME_UTC.
#include "c11/c11.h"

#include <pthread.h>

#include "check/check.h"
#include "clock/timespec.h"
#include "cond/cond.h"
#include "park/deadline.h"

extern "C" {

int QUORV_CALL cnd_init(cnd_t *cond) noexcept {
    int rc = pthread_cond_init(cond, nullptr);
    // ENOMEM has to be tested first: quorv_c11_done turns any nonzero code into thrd_error.
    return rc == ENOMEM ? thrd_nomem : quorv_c11_done(rc);
}

int QUORV_CALL cnd_signal(cnd_t *cond) noexcept {
    return quorv_c11_done(pthread_cond_signal(cond));
}

int QUORV_CALL cnd_broadcast(cnd_t *cond) noexcept {
    return quorv_c11_done(pthread_cond_broadcast(cond));
}

// Not noexcept, unlike signal and broadcast: a condition wait is a cancellation point, so a cancel
// may unwind through this frame.
int QUORV_CALL cnd_wait(cnd_t *cond, mtx_t *mtx) {
    // The checking mode names the program's call, not this one.
    return quorv_c11_done(quorv_cond_wait_common(cond, mtx, QUORV_DEADLINE_REALTIME, nullptr,
                                                 QUORV_CHECK_SITE));
}

int QUORV_CALL cnd_timedwait(cnd_t *cond, mtx_t *mtx, const timespec *ts) {
    // cnd_wait passes a null deadline to the same function to wait without a limit, so a null time
    // is refused before it gets there.
    if (ts == nullptr) {
        return thrd_error;
    }
    quorv_time t;
    // The deadline is read on the condition variable's own clock; cnd_init passes no attributes,
    // which leaves the POSIX default, CLOCK_REALTIME.
    return quorv_c11_timed(quorv_cond_wait_common(cond, mtx, QUORV_COND_OWN_CLOCK, quorv_time_in(ts, &t),
                                                  QUORV_CHECK_SITE));
}

int QUORV_CALL cnd_timedwait64(cnd_t *cond, mtx_t *mtx, const _timespec64 *ts) {
    if (ts == nullptr) {
        return thrd_error;
    }
    quorv_time t;
    return quorv_c11_timed(quorv_cond_wait_common(cond, mtx, QUORV_COND_OWN_CLOCK, quorv_time_in(ts, &t),
                                                  QUORV_CHECK_SITE));
}

// C11 gives this call no result, so a failure of the POSIX destroy is dropped.
void QUORV_CALL cnd_destroy(cnd_t *cond) noexcept {
    pthread_cond_destroy(cond);
}

}  // extern "C"
