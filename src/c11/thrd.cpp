// C11 threads: a thrd_t is a pthread_t whose routine returns an int. The
// int travels as the thread's pointer-sized exit status, sign-extended, so
// thrd_join gives back exactly what the routine returned or thrd_exit got.
#include "c11/c11.h"
#include "thread/thread.h"
#include "cancel/defer.h"

#include <stdint.h>
#include <stdlib.h>

namespace {

struct start_block {
    thrd_start_t func;
    void *arg;
};

void *status_of(int res) {
    return reinterpret_cast<void *>(static_cast<intptr_t>(res));
}

// Frees the block before the routine runs: exit and cancellation leave
// this frame by a jump, so nothing may be left to release here.
void *run_c11_routine(void *param) {
    auto *block = static_cast<start_block *>(param);
    thrd_start_t func = block->func;
    void *arg = block->arg;
    quorv_free(block);
    return status_of(func(arg));
}

}  // namespace

extern "C" {

int QUORV_CALL thrd_create(thrd_t *thr, thrd_start_t func, void *arg) noexcept {
    if (thr == nullptr || func == nullptr) {
        return thrd_error;
    }
    auto *block = static_cast<start_block *>(quorv_malloc(sizeof(start_block)));
    if (block == nullptr) {
        return thrd_nomem;
    }
    block->func = func;
    block->arg = arg;
    int rc = pthread_create(thr, nullptr, run_c11_routine, block);
    if (rc != 0) {
        quorv_free(block);
        // Every failure to get a thread is a lack of resources (EAGAIN).
        return rc == EAGAIN || rc == ENOMEM ? thrd_nomem : thrd_error;
    }
    return thrd_success;
}

int QUORV_CALL thrd_join(thrd_t thr, int *res) {
    void *status = nullptr;
    int rc = pthread_join(thr, &status);
    if (rc != 0) {
        return thrd_error;
    }
    if (res != nullptr) {
        *res = static_cast<int>(reinterpret_cast<intptr_t>(status));
    }
    return thrd_success;
}

int QUORV_CALL thrd_detach(thrd_t thr) noexcept {
    return quorv_c11_done(pthread_detach(thr));
}

void QUORV_CALL thrd_exit(int res) {
    pthread_exit(status_of(res));
}

thrd_t QUORV_CALL thrd_current(void) noexcept {
    return pthread_self();
}

int QUORV_CALL thrd_equal(thrd_t thr0, thrd_t thr1) noexcept {
    return pthread_equal(thr0, thr1);
}

// The relative sleep of clock_nanosleep: it ends only when its time has
// passed, so nothing is left to report in remaining.
int QUORV_CALL thrd_sleep(const timespec *duration, timespec *remaining) {
    return clock_nanosleep(CLOCK_REALTIME, 0, duration, remaining) == 0 ? 0 : -2;
}

int QUORV_CALL thrd_sleep64(const _timespec64 *duration, _timespec64 *remaining) {
    return clock_nanosleep64(CLOCK_REALTIME, 0, duration, remaining) == 0 ? 0 : -2;
}

void QUORV_CALL thrd_yield(void) noexcept {
    sched_yield();
}

}  // extern "C"
