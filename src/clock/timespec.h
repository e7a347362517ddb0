// A caller's struct timespec, of either width, read once where it enters
// the library, and written once where a result leaves it.
//
// Every exported function that takes or gives a timespec has two entry
// points (QUORV_TIMESPEC_API in quorv_config.h): its POSIX name, on the
// machine's first timespec (this build's struct timespec: 32-bit seconds on
// x86, 64-bit on x86-64), and the name with 64 appended, on struct
// _timespec64. Both are one-line functions that read the caller's timespec
// into a quorv_time (quorv_time_in) and call one body that works on it, or
// write the body's result with quorv_time_out:
//
//   int QUORV_CALL pthread_mutex_timedlock(pthread_mutex_t *m, const timespec *abstime) noexcept {
//       quorv_time t;
//       return quorv_mutex_lock_until(m, QUORV_DEADLINE_REALTIME, quorv_time_in(abstime, &t));
//   }
//   int QUORV_CALL pthread_mutex_timedlock64(pthread_mutex_t *m, const _timespec64 *abstime) noexcept {
//       quorv_time t;
//       return quorv_mutex_lock_until(m, QUORV_DEADLINE_REALTIME, quorv_time_in(abstime, &t));
//   }
//
// and both names are listed in src/quorv.def. Bodies never see a timespec.
#pragma once

#include <time.h>
#include "quorv_time.h"

// The plain entry points keep the layout that programs built before the
// 64-bit one existed call them with; the build defines _USE_32BIT_TIME_T
// on x86 so that the library's struct timespec is that layout. (Tests that
// include this header may be built with either.)
#ifdef QUORV_BUILDING_LIBRARY
static_assert(sizeof(static_cast<timespec *>(nullptr)->tv_sec) == sizeof(void *),
              "struct timespec of the plain entry points: 32-bit seconds on x86, 64-bit on x86-64");
#endif
static_assert(sizeof(static_cast<_timespec64 *>(nullptr)->tv_sec) == 8 &&
                  sizeof(_timespec64) == 16,
              "struct _timespec64: 64-bit seconds and a long, 16 bytes on both machines");

// A timespec's two fields, unchecked: a malformed tv_nsec is kept, to be
// refused where the function's rules say (often only when it would wait).
struct quorv_time {
    long long sec;
    long nsec;
};

// Copies the caller's timespec into *out and returns out; a null pointer
// stays null.
template <class Timespec>
inline const quorv_time *quorv_time_in(const Timespec *ts, quorv_time *out) {
    if (ts == nullptr) {
        return nullptr;
    }
    out->sec = static_cast<long long>(ts->tv_sec);
    out->nsec = ts->tv_nsec;
    return out;
}

// ns as seconds (rounded down) and the nanoseconds that remain, written to
// the caller's timespec; false, and nothing written, when the seconds do
// not fit its tv_sec (after January 2038 with 32 bits).
template <class Timespec>
inline bool quorv_time_out(long long ns, Timespec *out) {
    constexpr long long NSEC_PER_SEC = 1000000000LL;
    long long sec = ns / NSEC_PER_SEC;
    long long rest = ns % NSEC_PER_SEC;
    if (rest < 0) {
        sec -= 1;
        rest += NSEC_PER_SEC;
    }
    using seconds_t = decltype(out->tv_sec);
    if (static_cast<long long>(static_cast<seconds_t>(sec)) != sec) {
        return false;
    }
    out->tv_sec = static_cast<seconds_t>(sec);
    out->tv_nsec = static_cast<long>(rest);
    return true;
}
