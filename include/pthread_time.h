/*
 * quorv: POSIX clocks and sleeps. The C runtime's <time.h> includes this
 * file by name at its end, so <time.h> alone declares them; <pthread.h>
 * includes it too.
 *
 * struct timespec is the runtime's (see quorv_time.h): on x86 its tv_sec
 * is 32 or 64 bits as the program's time_t, and each function below has an
 * entry point for either (QUORV_TIMESPEC_API in quorv_config.h).
 */
#ifndef QUORV_PTHREAD_TIME_H
#define QUORV_PTHREAD_TIME_H

#include "quorv_config.h"
#include <time.h>
#include <sys/types.h>

/* A program whose time_t is not the width the headers chose would hand the
   library deadlines it misreads: refused here instead. */
typedef char quorv_time_t_has_the_width_of_QUORV_TIME_BITS[
    (sizeof(time_t) * 8 == QUORV_TIME_BITS) ? 1 : -1];

typedef int clockid_t;

#define CLOCK_REALTIME           0  /* UTC, follows changes of the system time */
#define CLOCK_MONOTONIC          1  /* the performance counter: never set, never goes back */
#define CLOCK_PROCESS_CPUTIME_ID 2  /* CPU time of the process, user and kernel */
#define CLOCK_THREAD_CPUTIME_ID  3  /* CPU time of the calling thread, user and kernel */

/* clock_nanosleep: the request is a time on the clock, not an interval. */
#define TIMER_ABSTIME 1

#ifndef _POSIX_MONOTONIC_CLOCK
#define _POSIX_MONOTONIC_CLOCK 200809L
#endif
/* clock_getcpuclockid and pthread_getcpuclockid (also in <unistd.h>). */
#ifndef _POSIX_CPUTIME
#define _POSIX_CPUTIME 200809L
#endif
#ifndef _POSIX_THREAD_CPUTIME
#define _POSIX_THREAD_CPUTIME 200809L
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 0, or -1 with errno EINVAL (unknown clock, null result) or EOVERFLOW
   (the seconds do not fit in time_t: after January 2038 with a 32-bit one). */
QUORV_TIMESPEC_API(int, clock_gettime, (clockid_t clock_id, struct timespec *tp),
                   (clockid_t clock_id, struct _timespec64 *tp),
                   (clock_id, (struct _timespec64 *)tp), QUORV_NOTHROW)
QUORV_TIMESPEC_API(int, clock_getres, (clockid_t clock_id, struct timespec *res),
                   (clockid_t clock_id, struct _timespec64 *res),
                   (clock_id, (struct _timespec64 *)res), QUORV_NOTHROW)
/* Only CLOCK_REALTIME, to the millisecond: 0, or -1 with errno EINVAL or
   EPERM (the caller may not set the system time). */
QUORV_TIMESPEC_API(int, clock_settime, (clockid_t clock_id, const struct timespec *tp),
                   (clockid_t clock_id, const struct _timespec64 *tp),
                   (clock_id, (const struct _timespec64 *)tp), QUORV_NOTHROW)
/* The CPU-time clock of a process (0: the caller's), which clock_gettime
   and clock_getres read while it runs: 0, ESRCH, EPERM or EINVAL. The id
   is negative: bit 30 clear, the process id / 4 in bits 0 to 29. */
QUORV_API int QUORV_CALL clock_getcpuclockid(pid_t pid, clockid_t *clock_id) QUORV_NOTHROW;

/* Cancellation points. Nothing interrupts them, so remain is never written.
   nanosleep: 0, or -1 with errno EINVAL. clock_nanosleep: 0, EINVAL or
   ENOTSUP (the process CPU-time clock). */
QUORV_TIMESPEC_API(int, nanosleep, (const struct timespec *request, struct timespec *remain),
                   (const struct _timespec64 *request, struct _timespec64 *remain),
                   ((const struct _timespec64 *)request, (struct _timespec64 *)remain),
                   QUORV_CANCELABLE)
QUORV_TIMESPEC_API(int, clock_nanosleep,
                   (clockid_t clock_id, int flags, const struct timespec *request,
                    struct timespec *remain),
                   (clockid_t clock_id, int flags, const struct _timespec64 *request,
                    struct _timespec64 *remain),
                   (clock_id, flags, (const struct _timespec64 *)request,
                    (struct _timespec64 *)remain), QUORV_CANCELABLE)

#ifdef __cplusplus
}
#endif

#endif /* QUORV_PTHREAD_TIME_H */
