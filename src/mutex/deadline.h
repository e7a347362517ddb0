// Absolute deadlines: the system clock as seconds and nanoseconds since
// 1970, and the milliseconds left until a deadline. Kept inline and free of
// state, so any subsystem (and a test) can use them from any thread.
#pragma once

#include <windows.h>
#include <time.h>
#include "quorv_time.h"

constexpr long long QUORV_EPOCH_INTERVALS = 116444736000000000LL;  // 1601-01-01 to 1970-01-01
constexpr long long QUORV_INTERVALS_PER_SECOND = 10000000LL;      // of 100 ns
constexpr long long QUORV_NSEC_PER_INTERVAL = 100;
constexpr long long QUORV_NSEC_PER_MSEC = 1000000;
constexpr long long QUORV_MSEC_PER_SEC = 1000;
constexpr long QUORV_NSEC_PER_SEC = 1000000000L;

// Seconds truncated toward zero; the nanoseconds are what remains, so for
// any time after 1970 they lie in 0..999999900 and are a multiple of 100.
inline void quorv_clock_to_timespec(const FILETIME *filetime, timespec *out) {
    ULARGE_INTEGER t;
    t.LowPart = filetime->dwLowDateTime;
    t.HighPart = filetime->dwHighDateTime;
    long long d = static_cast<long long>(t.QuadPart) - QUORV_EPOCH_INTERVALS;
    out->tv_sec = static_cast<time_t>(d / QUORV_INTERVALS_PER_SECOND);
    long long whole = static_cast<long long>(out->tv_sec) * QUORV_INTERVALS_PER_SECOND;
    out->tv_nsec = static_cast<long>((d - whole) * QUORV_NSEC_PER_INTERVAL);
}

// UTC at millisecond resolution: the nanoseconds are whole milliseconds.
inline void quorv_clock_now(timespec *out) {
    SYSTEMTIME st;
    FILETIME ft;
    GetSystemTime(&st);
    SystemTimeToFileTime(&st, &ft);
    quorv_clock_to_timespec(&ft, out);
}

// Milliseconds from now to deadline, rounded to the nearest millisecond
// (the nanosecond part is truncated toward zero, so it may lower the count).
// Negative once the deadline has passed by half a millisecond or more.
// Worked in 64 bits: a far deadline never wraps into a short or negative
// count, whatever the 32-bit fields hold.
inline long long quorv_deadline_msec(const timespec *now, const timespec *deadline) {
    long long sec = static_cast<long long>(deadline->tv_sec) - now->tv_sec;
    long long nsec = static_cast<long long>(deadline->tv_nsec) - now->tv_nsec;
    return sec * QUORV_MSEC_PER_SEC + (nsec + QUORV_NSEC_PER_MSEC / 2) / QUORV_NSEC_PER_MSEC;
}
