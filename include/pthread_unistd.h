/*
 * Stand-in for the header that the C runtime's <unistd.h> includes by
 * name: it adds sysconf, which the runtime lacks, and the feature macros
 * of the CPU-time clocks, which POSIX programs look for here. Those of
 * threads come with quorv's own <pthread.h>, the other clocks' with
 * <time.h>.
 */
#ifndef QUORV_PTHREAD_UNISTD_STANDIN_H
#define QUORV_PTHREAD_UNISTD_STANDIN_H

#include "quorv_config.h"

#ifndef _POSIX_CPUTIME
#define _POSIX_CPUTIME 200809L
#endif
#ifndef _POSIX_THREAD_CPUTIME
#define _POSIX_THREAD_CPUTIME 200809L
#endif

/* The names sysconf answers, with the numbers Linux gives them. */
#define _SC_CLK_TCK 2
#define _SC_SEMAPHORES 21
#define _SC_VERSION 29
#define _SC_PAGESIZE 30
#define _SC_PAGE_SIZE _SC_PAGESIZE
#define _SC_SEM_NSEMS_MAX 32
#define _SC_SEM_VALUE_MAX 33
#define _SC_THREADS 67
#define _SC_THREAD_SAFE_FUNCTIONS 68
#define _SC_THREAD_DESTRUCTOR_ITERATIONS 73
#define _SC_THREAD_KEYS_MAX 74
#define _SC_THREAD_STACK_MIN 75
#define _SC_THREAD_THREADS_MAX 76
#define _SC_THREAD_ATTR_STACKADDR 77
#define _SC_THREAD_ATTR_STACKSIZE 78
#define _SC_THREAD_PRIORITY_SCHEDULING 79
#define _SC_THREAD_PRIO_INHERIT 80
#define _SC_THREAD_PRIO_PROTECT 81
#define _SC_THREAD_PROCESS_SHARED 82
#define _SC_NPROCESSORS_CONF 83
#define _SC_NPROCESSORS_ONLN 84
#define _SC_PHYS_PAGES 85
#define _SC_AVPHYS_PAGES 86
#define _SC_BARRIERS 133
#define _SC_CLOCK_SELECTION 137
#define _SC_CPUTIME 138
#define _SC_THREAD_CPUTIME 139
#define _SC_MONOTONIC_CLOCK 149
#define _SC_READER_WRITER_LOCKS 153
#define _SC_SPIN_LOCKS 154
#define _SC_TIMEOUTS 164

#ifdef __cplusplus
extern "C" {
#endif

/* The value of a limit or option: -1 with errno unchanged for an option
   quorv does not provide or a limit it does not set, -1 with EINVAL for a
   name it does not know. */
QUORV_API long QUORV_CALL sysconf(int name) QUORV_NOTHROW;

#ifdef __cplusplus
}
#endif

#endif
