// A struct timespec as a count of nanoseconds, and back. Worked in 64 bits
// whatever the width of time_t, saturating rather than wrapping, so a
// deadline or interval too far out for the count waits longer than any
// process lives instead of coming out short or negative.
#pragma once

#include <stdint.h>
#include <time.h>

#include "clock/clock.h"

constexpr long long QUORV_NSEC_PER_MSEC_LL = 1000000LL;

// The nanosecond part lies in 0..999999999.
inline bool quorv_timespec_valid(const timespec &ts) {
    return ts.tv_nsec >= 0 && ts.tv_nsec < QUORV_NSEC_PER_SEC_LL;
}

// ts in nanoseconds, within +-INT64_MAX. REQUIRES: quorv_timespec_valid(ts).
inline long long quorv_timespec_ns(const timespec &ts) {
    constexpr long long limit = INT64_MAX / QUORV_NSEC_PER_SEC_LL - 1;
    long long sec = static_cast<long long>(ts.tv_sec);
    if (sec > limit) {
        return INT64_MAX;
    }
    if (sec < -limit) {
        return -INT64_MAX;
    }
    return sec * QUORV_NSEC_PER_SEC_LL + ts.tv_nsec;
}

// a + b for b >= 0, INT64_MAX where the sum would not fit.
inline long long quorv_ns_add(long long a, long long b) {
    return a > INT64_MAX - b ? INT64_MAX : a + b;
}

// Whole milliseconds from now until deadline, rounded up, so that a wait
// of that length never ends before the deadline; 0 once it has passed.
inline unsigned long long quorv_ns_until_msec(long long now, long long deadline) {
    if (deadline <= now) {
        return 0;
    }
    // Exact in unsigned arithmetic for any two counts.
    unsigned long long left = static_cast<unsigned long long>(deadline) - static_cast<unsigned long long>(now);
    return left / QUORV_NSEC_PER_MSEC_LL + (left % QUORV_NSEC_PER_MSEC_LL != 0 ? 1 : 0);
}

// ns as seconds (rounded down) and the nanoseconds that remain; false when
// the seconds do not fit in time_t (after January 2038 with a 32-bit one).
inline bool quorv_ns_to_timespec(long long ns, timespec *out) {
    long long sec = ns / QUORV_NSEC_PER_SEC_LL;
    long long rest = ns % QUORV_NSEC_PER_SEC_LL;
    if (rest < 0) {
        sec -= 1;
        rest += QUORV_NSEC_PER_SEC_LL;
    }
    if (static_cast<long long>(static_cast<time_t>(sec)) != sec) {
        return false;
    }
    out->tv_sec = static_cast<time_t>(sec);
    out->tv_nsec = static_cast<long>(rest);
    return true;
}
