/*
 * quorv: struct timespec. Absolute deadlines are seconds and nanoseconds
 * since 1970-01-01 00:00 UTC, two 32-bit signed words. The runtime's own
 * definition is used when it has one; otherwise an identical one.
 */
#ifndef QUORV_TIME_H
#define QUORV_TIME_H

#include <time.h>

#ifndef _TIMESPEC_DEFINED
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

#endif /* QUORV_TIME_H */
