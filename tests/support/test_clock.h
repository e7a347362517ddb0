// The realtime clock as the timed waits read it, for tests that check a
// deadline from outside: GetSystemTimePreciseAsFileTime where the system has
// it (looked up at run time, as the library does), GetSystemTimeAsFileTime
// otherwise. Deadlines are built from it and results are checked against it.
// Also the reading of any clock and the conversions between timespecs and
// nanosecond counts that such checks use.
#pragma once

#include <windows.h>
#include <time.h>
#include "doctest.h"
#include "quorv_time.h"

namespace qt {

constexpr long long NS_PER_SEC = 1000000000LL;
constexpr long long NS_PER_MS = 1000000LL;

// A system time as nanoseconds since 1970-01-01 UTC.
inline long long filetime_ns(const FILETIME &ft) {
    long long intervals = static_cast<long long>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
    return (intervals - 116444736000000000LL) * 100;
}

// Nanoseconds since 1970-01-01 UTC.
inline long long realtime_ns() {
    using precise_fn = VOID(WINAPI *)(LPFILETIME);
    static const precise_fn precise = reinterpret_cast<precise_fn>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
    FILETIME ft;
    if (precise != nullptr) {
        precise(&ft);
    } else {
        GetSystemTimeAsFileTime(&ft);
    }
    return filetime_ns(ft);
}

inline long long ns_of(const timespec &t) {
    return static_cast<long long>(t.tv_sec) * NS_PER_SEC + t.tv_nsec;
}

// What a clock reads now, in nanoseconds; on the main thread only (the
// read is asserted).
inline long long now_ns(clockid_t clock_id) {
    timespec ts;
    REQUIRE(clock_gettime(clock_id, &ts) == 0);
    return ns_of(ts);
}

// The timespec of a count, with tv_nsec in 0..999999999 also before 1970.
inline timespec timespec_of(long long ns) {
    long long sec = ns / NS_PER_SEC;
    long long rest = ns % NS_PER_SEC;
    if (rest < 0) {
        rest += NS_PER_SEC;
        --sec;
    }
    timespec t;
    t.tv_sec = static_cast<time_t>(sec);
    t.tv_nsec = static_cast<long>(rest);
    return t;
}

// An absolute deadline ms from now (negative: in the past).
inline timespec deadline_in_ms(long long ms) {
    return timespec_of(realtime_ns() + ms * NS_PER_MS);
}

// How far the clock is past t now, in nanoseconds (negative: before it).
inline long long ns_past(const timespec &t) {
    return realtime_ns() - ns_of(t);
}

}  // namespace qt
