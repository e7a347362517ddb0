/*
 * quorv: struct timespec, the runtime's time_t of seconds and a long of
 * nanoseconds. time_t is 64 bits on x86-64; on x86 32 or 64, as the program
 * is built (see QUORV_TIME_BITS in quorv_config.h), and quorv serves both.
 * Absolute deadlines are times on CLOCK_REALTIME (since 1970-01-01 00:00
 * UTC), unless the wait names its clock or its condition variable was made
 * with CLOCK_MONOTONIC. The runtime's own definition is used when it has one
 * (Microsoft's <time.h> always does); otherwise an identical one.
 */
#ifndef QUORV_TIME_H
#define QUORV_TIME_H

#include "quorv_config.h"
#include <time.h>

#if !defined(_TIMESPEC_DEFINED) && !defined(QUORV_MSVC_HEADERS)
#define _TIMESPEC_DEFINED
struct timespec {
    time_t tv_sec;
    long tv_nsec;
};
struct itimerspec {
    struct timespec it_interval;
    struct timespec it_value;
};
#endif

/* The clocks. The runtime's <time.h> leaves them out when a program asks
   for a strict environment (_STRICT_STDC, __XOPEN_OR_POSIX); quorv's
   headers declare them whatever was asked. */
#include "pthread_time.h"

#endif /* QUORV_TIME_H */
