// C11 condition variables are condition variables on CLOCK_REALTIME, the
// clock of TIME_UTC.
#include "c11/c11.h"

#include <pthread.h>

extern "C" {

int QUORV_CALL cnd_init(cnd_t *cond) noexcept {
    int rc = pthread_cond_init(cond, nullptr);
    return rc == ENOMEM ? thrd_nomem : quorv_c11_done(rc);
}

int QUORV_CALL cnd_signal(cnd_t *cond) noexcept {
    return quorv_c11_done(pthread_cond_signal(cond));
}

int QUORV_CALL cnd_broadcast(cnd_t *cond) noexcept {
    return quorv_c11_done(pthread_cond_broadcast(cond));
}

int QUORV_CALL cnd_wait(cnd_t *cond, mtx_t *mtx) {
    return quorv_c11_done(pthread_cond_wait(cond, mtx));
}

int QUORV_CALL cnd_timedwait(cnd_t *cond, mtx_t *mtx, const timespec *ts) {
    return quorv_c11_timed(pthread_cond_timedwait(cond, mtx, ts));
}

int QUORV_CALL cnd_timedwait64(cnd_t *cond, mtx_t *mtx, const _timespec64 *ts) {
    return quorv_c11_timed(pthread_cond_timedwait64(cond, mtx, ts));
}

void QUORV_CALL cnd_destroy(cnd_t *cond) noexcept {
    pthread_cond_destroy(cond);
}

}  // extern "C"
