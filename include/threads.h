/*
 * quorv: the C11 threads of <threads.h>, on the same core as the POSIX
 * functions. A thrd_t is a pthread_t, an mtx_t a pthread_mutex_t, a cnd_t
 * a pthread_cond_t, a tss_t a pthread_key_t and a once_flag a
 * pthread_once_t: an object may be used through either interface.
 *
 * Deadlines (mtx_timedlock, cnd_timedwait) are absolute times on
 * CLOCK_REALTIME, the clock of TIME_UTC.
 */
#ifndef QUORV_THREADS_H
#define QUORV_THREADS_H

#include "pthread.h"
#include <time.h>

/* C11 spells the keyword _Thread_local; C23 and C++ have thread_local. */
#if !defined(__cplusplus) && !defined(thread_local) && defined(__STDC_VERSION__) && \
    __STDC_VERSION__ >= 201112L && __STDC_VERSION__ < 202311L
#define thread_local _Thread_local
#endif

#define TSS_DTOR_ITERATIONS PTHREAD_DESTRUCTOR_ITERATIONS
#define ONCE_FLAG_INIT PTHREAD_ONCE_INIT

typedef pthread_t thrd_t;
typedef pthread_mutex_t mtx_t;
typedef pthread_cond_t cnd_t;
typedef pthread_key_t tss_t;
typedef pthread_once_t once_flag;
typedef int (*thrd_start_t)(void *);
typedef void (*tss_dtor_t)(void *);

enum {
    thrd_success = 0,
    thrd_busy = 1,     /* mtx_trylock: held */
    thrd_error = 2,
    thrd_nomem = 3,
    thrd_timedout = 4
};

enum {
    mtx_plain = 0,
    mtx_recursive = 1,
    mtx_timed = 2
};

#ifdef __cplusplus
extern "C" {
#endif

/* thrd_success, thrd_nomem (no memory or no thread to be had) or
   thrd_error. *thr is set before the new thread runs. */
QUORV_API int QUORV_CALL thrd_create(thrd_t *thr, thrd_start_t func, void *arg) QUORV_NOTHROW;
/* *res (when res is not null) gets the int the thread returned or gave
   thrd_exit, whole. thrd_success or thrd_error. */
QUORV_API int QUORV_CALL thrd_join(thrd_t thr, int *res);
QUORV_API int QUORV_CALL thrd_detach(thrd_t thr) QUORV_NOTHROW;
QUORV_API QUORV_NORETURN void QUORV_CALL thrd_exit(int res);
QUORV_API thrd_t QUORV_CALL thrd_current(void) QUORV_NOTHROW;
QUORV_API int QUORV_CALL thrd_equal(thrd_t thr0, thrd_t thr1) QUORV_NOTHROW;
/* 0 once the interval has passed; -2 for an interval that is not one
   (tv_nsec outside 0..999999999, or negative). Never interrupted: never
   -1, and remaining is never written. */
QUORV_TIMESPEC_API(int, thrd_sleep, (const struct timespec *duration, struct timespec *remaining),
                   (const struct _timespec64 *duration, struct _timespec64 *remaining),
                   ((const struct _timespec64 *)duration, (struct _timespec64 *)remaining),
                   QUORV_CANCELABLE)
QUORV_API void QUORV_CALL thrd_yield(void) QUORV_NOTHROW;

/* type: mtx_plain, mtx_timed, either | mtx_recursive; any other is
   thrd_error. */
QUORV_API int QUORV_CALL mtx_init(mtx_t *mtx, int type) QUORV_NOTHROW;
QUORV_API int QUORV_CALL mtx_lock(mtx_t *mtx) QUORV_NOTHROW;
QUORV_TIMESPEC_API(int, mtx_timedlock, (mtx_t *mtx, const struct timespec *ts),
                   (mtx_t *mtx, const struct _timespec64 *ts),
                   (mtx, (const struct _timespec64 *)ts), QUORV_NOTHROW)
QUORV_API int QUORV_CALL mtx_trylock(mtx_t *mtx) QUORV_NOTHROW;
QUORV_API int QUORV_CALL mtx_unlock(mtx_t *mtx) QUORV_NOTHROW;
QUORV_API void QUORV_CALL mtx_destroy(mtx_t *mtx) QUORV_NOTHROW;

QUORV_API int QUORV_CALL cnd_init(cnd_t *cond) QUORV_NOTHROW;
QUORV_API int QUORV_CALL cnd_signal(cnd_t *cond) QUORV_NOTHROW;
QUORV_API int QUORV_CALL cnd_broadcast(cnd_t *cond) QUORV_NOTHROW;
QUORV_API int QUORV_CALL cnd_wait(cnd_t *cond, mtx_t *mtx);
QUORV_TIMESPEC_API(int, cnd_timedwait, (cnd_t *cond, mtx_t *mtx, const struct timespec *ts),
                   (cnd_t *cond, mtx_t *mtx, const struct _timespec64 *ts),
                   (cond, mtx, (const struct _timespec64 *)ts), QUORV_CANCELABLE)
QUORV_API void QUORV_CALL cnd_destroy(cnd_t *cond) QUORV_NOTHROW;

QUORV_API int QUORV_CALL tss_create(tss_t *key, tss_dtor_t dtor) QUORV_NOTHROW;
QUORV_API void *QUORV_CALL tss_get(tss_t key) QUORV_NOTHROW;
QUORV_API int QUORV_CALL tss_set(tss_t key, void *val) QUORV_NOTHROW;
QUORV_API void QUORV_CALL tss_delete(tss_t key) QUORV_NOTHROW;

QUORV_API void QUORV_CALL call_once(once_flag *flag, void (*func)(void));

#ifdef __cplusplus
}
#endif

#endif /* QUORV_THREADS_H */
