// C11 mutexes are library mutexes: plain and timed ones of the normal kind
// (every mutex can wait with a deadline), recursive ones of the recursive
// kind.
#include "c11/c11.h"

#include <pthread.h>

#include "check/check.h"
#include "clock/timespec.h"
#include "mutex/mutex.h"
#include "park/deadline.h"

extern "C" {

int QUORV_CALL mtx_init(mtx_t *mtx, int type) noexcept {
    int kind;
    // The type is a set of flags with mtx_recursive = 1 and mtx_timed = 2, so exactly 0 to 3 pass:
    // 0 and 2 give a normal mutex, 1 and 3 a recursive one. Any other value, such as 4, fails
    // before *mtx is touched.
    switch (type) {
    case mtx_plain:
    case mtx_timed:
        kind = PTHREAD_MUTEX_NORMAL;
        break;
    case mtx_plain | mtx_recursive:
    case mtx_timed | mtx_recursive:
        kind = PTHREAD_MUTEX_RECURSIVE;
        break;
    default:
        return thrd_error;
    }
    pthread_mutexattr_t attr = nullptr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc == 0) {
        rc = pthread_mutexattr_settype(&attr, kind);
        if (rc == 0) {
            rc = pthread_mutex_init(mtx, &attr);
        }
        // Reached even when settype or the mutex's init failed, but not when the attribute's own
        // init did. The result is ignored so that rc still holds the first failure.
        pthread_mutexattr_destroy(&attr);
    }
    // Unlike cnd_init, lack of memory is reported as plain thrd_error.
    return quorv_c11_done(rc);
}

int QUORV_CALL mtx_lock(mtx_t *mtx) noexcept {
    // The checking mode names the program's call, not this one.
    return quorv_c11_done(QUORV_CHECK_ON ? quorv_mutex_lock_at(mtx, QUORV_CHECK_SITE)
                                         : pthread_mutex_lock(mtx));
}

int QUORV_CALL mtx_timedlock(mtx_t *mtx, const timespec *ts) noexcept {
    quorv_time t;
    // ETIMEDOUT becomes thrd_timedout, and any other failure thrd_error.
    return quorv_c11_timed(quorv_mutex_lock_until(mtx, QUORV_DEADLINE_REALTIME, quorv_time_in(ts, &t),
                                                  QUORV_CHECK_SITE));
}

int QUORV_CALL mtx_timedlock64(mtx_t *mtx, const _timespec64 *ts) noexcept {
    quorv_time t;
    return quorv_c11_timed(quorv_mutex_lock_until(mtx, QUORV_DEADLINE_REALTIME, quorv_time_in(ts, &t),
                                                  QUORV_CHECK_SITE));
}

int QUORV_CALL mtx_trylock(mtx_t *mtx) noexcept {
    int rc = QUORV_CHECK_ON ? quorv_mutex_trylock_at(mtx, QUORV_CHECK_SITE) : pthread_mutex_trylock(mtx);
    // A held mutex is an expected outcome, so EBUSY is picked out before quorv_c11_done would make
    // it thrd_error.
    return rc == EBUSY ? thrd_busy : quorv_c11_done(rc);
}

int QUORV_CALL mtx_unlock(mtx_t *mtx) noexcept {
    return quorv_c11_done(QUORV_CHECK_ON ? quorv_mutex_unlock_at(mtx, QUORV_CHECK_SITE)
                                         : pthread_mutex_unlock(mtx));
}

void QUORV_CALL mtx_destroy(mtx_t *mtx) noexcept {
    // Both branches drop the result, as the C11 call returns void.
    if (QUORV_CHECK_ON) {
        quorv_mutex_destroy_at(mtx, QUORV_CHECK_SITE);
    } else {
        pthread_mutex_destroy(mtx);
    }
}

}  // extern "C"
