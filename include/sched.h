/*
 * quorv: scheduling interface.
 */
#ifndef QUORV_SCHED_H
#define QUORV_SCHED_H

#include "quorv_config.h"
#include "quorv_time.h"  /* struct timespec, as POSIX has <sched.h> define it */
#include <sys/types.h>

/* pid_t is MinGW-w64's (its <sys/types.h>): an int on x86, 64-bit on
   x86-64, as ptrdiff_t. Microsoft's headers have none; the same one, then. */
#if defined(QUORV_MSVC_HEADERS) && !defined(_PID_T_)
#define _PID_T_
typedef ptrdiff_t pid_t;
#endif

#define SCHED_OTHER 0
#define SCHED_FIFO  1
#define SCHED_RR    2
#define SCHED_MIN   SCHED_OTHER
#define SCHED_MAX   SCHED_RR

struct sched_param {
    int sched_priority;
};

#ifdef __cplusplus
extern "C" {
#endif

QUORV_API int QUORV_CALL sched_yield(void) QUORV_NOTHROW;
QUORV_API int QUORV_CALL sched_get_priority_min(int policy) QUORV_NOTHROW;
QUORV_API int QUORV_CALL sched_get_priority_max(int policy) QUORV_NOTHROW;
QUORV_API int QUORV_CALL sched_setscheduler(pid_t pid, int policy,
                                            const struct sched_param *param) QUORV_NOTHROW;
QUORV_API int QUORV_CALL sched_getscheduler(pid_t pid) QUORV_NOTHROW;
/* A process's priority is its Win32 priority class on the -15..15 scale
   of thread priorities: idle -15, below normal -1, normal 0, above normal
   1, high 2, realtime 15. 0, or -1 with errno EINVAL, ESRCH or EPERM. */
QUORV_API int QUORV_CALL sched_getparam(pid_t pid, struct sched_param *param) QUORV_NOTHROW;
QUORV_API int QUORV_CALL sched_setparam(pid_t pid, const struct sched_param *param) QUORV_NOTHROW;
/* The time slice Windows gives a thread: two timer ticks. */
QUORV_TIMESPEC_API(int, sched_rr_get_interval, (pid_t pid, struct timespec *interval),
                   (pid_t pid, struct _timespec64 *interval),
                   (pid, (struct _timespec64 *)interval), QUORV_NOTHROW)

#ifdef __cplusplus
}
#endif

#endif /* QUORV_SCHED_H */
