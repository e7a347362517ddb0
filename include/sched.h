/*
 * quorv: scheduling interface.
 */
#ifndef QUORV_SCHED_H
#define QUORV_SCHED_H

#include "quorv_config.h"
#include "quorv_time.h"  /* struct timespec, as POSIX has <sched.h> define it */
#include <sys/types.h>

/* Declares the scheduling policy numbers, the parameter struct that carries a priority, and
   C-linkage calls to yield, query a policy's priority range and set or read a policy by pid. */
#define SCHED_OTHER 0
#define SCHED_FIFO  1
#define SCHED_RR    2
/* Bounds of the policy numbers, 0 to 2; a policy added outside them must move a bound. */
#define SCHED_MIN   SCHED_OTHER
#define SCHED_MAX   SCHED_RR

struct sched_param {
    int sched_priority;
};

/*
 * Processor sets. Processors are numbered across the system's processor
 * groups: group 0's first, then group 1's, and so on, each group counted
 * by the most processors it can hold. A set is a bit array; the _S forms
 * take its size in bytes, for sets made by CPU_ALLOC for more than
 * CPU_SETSIZE processors.
 */
#define CPU_SETSIZE 1024
#define QUORV_CPU_BITS (8 * sizeof(unsigned long))
typedef struct quorv_cpu_set {
    unsigned long quorv_bits[CPU_SETSIZE / (8 * sizeof(unsigned long))];
} cpu_set_t;

#define QUORV_CPU_WORD(cpu) ((size_t)(cpu) / QUORV_CPU_BITS)
#define QUORV_CPU_MASK(cpu) (1UL << ((size_t)(cpu) % QUORV_CPU_BITS))
#define CPU_ALLOC_SIZE(count) \
    ((((size_t)(count) + QUORV_CPU_BITS - 1) / QUORV_CPU_BITS) * sizeof(unsigned long))
#define CPU_ALLOC(count) quorv_cpu_alloc(count)
#define CPU_FREE(set) quorv_cpu_free(set)
#define CPU_ZERO_S(size, set) quorv_cpu_zero((size), (set))
#define CPU_SET_S(cpu, size, set) \
    ((size_t)(cpu) < 8 * (size_t)(size) \
         ? (((unsigned long *)(void *)(set))[QUORV_CPU_WORD(cpu)] |= QUORV_CPU_MASK(cpu)) : 0UL)
#define CPU_CLR_S(cpu, size, set) \
    ((size_t)(cpu) < 8 * (size_t)(size) \
         ? (((unsigned long *)(void *)(set))[QUORV_CPU_WORD(cpu)] &= ~QUORV_CPU_MASK(cpu)) : 0UL)
#define CPU_ISSET_S(cpu, size, set) \
    ((size_t)(cpu) < 8 * (size_t)(size) \
         && (((const unsigned long *)(const void *)(set))[QUORV_CPU_WORD(cpu)] & QUORV_CPU_MASK(cpu)) != 0)
#define CPU_COUNT_S(size, set) quorv_cpu_count((size), (set))
#define CPU_EQUAL_S(size, set1, set2) (quorv_cpu_compare((size), (set1), (set2)) == 0)
#define CPU_AND_S(size, dest, set1, set2) quorv_cpu_combine((size), (dest), (set1), (set2), 0)
#define CPU_OR_S(size, dest, set1, set2) quorv_cpu_combine((size), (dest), (set1), (set2), 1)
#define CPU_XOR_S(size, dest, set1, set2) quorv_cpu_combine((size), (dest), (set1), (set2), 2)
#define CPU_ZERO(set) CPU_ZERO_S(sizeof(cpu_set_t), set)
#define CPU_SET(cpu, set) CPU_SET_S(cpu, sizeof(cpu_set_t), set)
#define CPU_CLR(cpu, set) CPU_CLR_S(cpu, sizeof(cpu_set_t), set)
#define CPU_ISSET(cpu, set) CPU_ISSET_S(cpu, sizeof(cpu_set_t), set)
#define CPU_COUNT(set) CPU_COUNT_S(sizeof(cpu_set_t), set)
#define CPU_EQUAL(set1, set2) CPU_EQUAL_S(sizeof(cpu_set_t), set1, set2)
#define CPU_AND(dest, set1, set2) CPU_AND_S(sizeof(cpu_set_t), dest, set1, set2)
#define CPU_OR(dest, set1, set2) CPU_OR_S(sizeof(cpu_set_t), dest, set1, set2)
#define CPU_XOR(dest, set1, set2) CPU_XOR_S(sizeof(cpu_set_t), dest, set1, set2)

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

/* Affinity of the calling thread (pid 0, or the process's own id): 0, or
   -1 with errno (EINVAL, ESRCH, EFAULT). */
QUORV_API int QUORV_CALL sched_setaffinity(pid_t pid, size_t cpusetsize,
                                           const cpu_set_t *cpuset) QUORV_NOTHROW;
QUORV_API int QUORV_CALL sched_getaffinity(pid_t pid, size_t cpusetsize,
                                           cpu_set_t *cpuset) QUORV_NOTHROW;
/* The processor the caller runs on, numbered as in a cpu_set_t. */
QUORV_API int QUORV_CALL sched_getcpu(void) QUORV_NOTHROW;

/* What the CPU_ macros stand on; sets from quorv_cpu_alloc are freed with
   quorv_cpu_free. */
QUORV_API cpu_set_t *QUORV_CALL quorv_cpu_alloc(size_t count) QUORV_NOTHROW;
QUORV_API void QUORV_CALL quorv_cpu_free(cpu_set_t *set) QUORV_NOTHROW;
QUORV_API void QUORV_CALL quorv_cpu_zero(size_t setsize, cpu_set_t *set) QUORV_NOTHROW;
QUORV_API int QUORV_CALL quorv_cpu_count(size_t setsize, const cpu_set_t *set) QUORV_NOTHROW;
QUORV_API int QUORV_CALL quorv_cpu_compare(size_t setsize, const cpu_set_t *set1,
                                           const cpu_set_t *set2) QUORV_NOTHROW;
QUORV_API void QUORV_CALL quorv_cpu_combine(size_t setsize, cpu_set_t *dest, const cpu_set_t *set1,
                                            const cpu_set_t *set2, int op) QUORV_NOTHROW;

#ifdef __cplusplus
}
#endif

#endif /* QUORV_SCHED_H */
