// clock_gettime and clock_getres: every clock reads a valid time at the
// resolution it reports, the monotonic clock is the performance counter,
// the realtime clock is the system time, and the CPU-time clocks count
// computing, not waiting.
#include "doctest.h"
#include "quorv_test.h"
#include "test_clock.h"

#include <errno.h>
#include <time.h>

#include <initializer_list>

namespace {

using qt::now_ns;
using qt::ns_of;

long long counter_ns() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<long long>(static_cast<double>(c.QuadPart) * 1e9 / static_cast<double>(f.QuadPart));
}

long long system_time_ns() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return qt::filetime_ns(ft);
}

// The system timer's tick, at which the coarse time and CPU times advance.
long long tick_ns() {
    DWORD adjustment = 0, increment = 0;
    BOOL disabled;
    GetSystemTimeAdjustment(&adjustment, &increment, &disabled);
    return static_cast<long long>(increment) * 100;
}

bool has_precise_time() {
    return GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetSystemTimePreciseAsFileTime") != nullptr;
}

}  // namespace

TEST_CASE("each clock reads a valid time and reports what it resolves") {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    const long long counter_tick = (1000000000LL + f.QuadPart - 1) / f.QuadPart;
    struct row {
        clockid_t clock_id;
        const char *name;
        long long resolution_ns;
    };
    const row rows[] = {
        {CLOCK_REALTIME, "realtime", has_precise_time() ? 100 : tick_ns()},
        {CLOCK_MONOTONIC, "monotonic", counter_tick},
        {CLOCK_PROCESS_CPUTIME_ID, "process CPU time", tick_ns()},
        {CLOCK_THREAD_CPUTIME_ID, "thread CPU time", tick_ns()},
    };
    for (const row &r : rows) {
        INFO(r.name);
        timespec now = {0, -1};
        CHECK(clock_gettime(r.clock_id, &now) == 0);
        CHECK(now.tv_sec >= 0);
        CHECK((now.tv_nsec >= 0 && now.tv_nsec < 1000000000L));
        timespec res = {-1, -1};
        CHECK(clock_getres(r.clock_id, &res) == 0);
        CHECK(ns_of(res) == r.resolution_ns);
        CHECK((res.tv_nsec >= 0 && res.tv_nsec < 1000000000L));
        CHECK(clock_getres(r.clock_id, nullptr) == 0);
    }
}

TEST_CASE("unknown clocks and a null result give -1 and EINVAL") {
    for (clockid_t clock_id : {-1, 4, 1000}) {
        CAPTURE(clock_id);
        timespec ts = {7, 7};
        errno = 0;
        CHECK(clock_gettime(clock_id, &ts) == -1);
        CHECK(errno == EINVAL);
        errno = 0;
        CHECK(clock_getres(clock_id, &ts) == -1);
        CHECK(errno == EINVAL);
        CHECK((ts.tv_sec == 7 && ts.tv_nsec == 7));
    }
    errno = 0;
    CHECK(clock_gettime(CLOCK_MONOTONIC, nullptr) == -1);
    CHECK(errno == EINVAL);
}

TEST_CASE("CLOCK_MONOTONIC is the performance counter and never goes back") {
    // Each reading lies between two readings of the counter around it
    // (give or take the rounding of the conversion here).
    for (int i = 0; i < 100; ++i) {
        long long before = counter_ns();
        long long mono = now_ns(CLOCK_MONOTONIC);
        long long after = counter_ns();
        CHECK(before - 1000 <= mono);
        CHECK(mono <= after + 1000);
    }
    long long last = now_ns(CLOCK_MONOTONIC);
    int went_back = 0, failed = 0;
    for (int i = 0; i < 100000; ++i) {
        timespec ts;
        failed += clock_gettime(CLOCK_MONOTONIC, &ts) != 0 ? 1 : 0;
        went_back += ns_of(ts) < last ? 1 : 0;
        last = ns_of(ts);
    }
    CHECK(failed == 0);
    CHECK(went_back == 0);
}

TEST_CASE("CLOCK_REALTIME is the system time") {
    // The coarse system time lags the precise one by up to a tick.
    long long coarse_before = system_time_ns();
    long long real = now_ns(CLOCK_REALTIME);
    long long coarse_after = system_time_ns();
    CHECK(real >= coarse_before - 1000000);
    CHECK(real <= coarse_after + tick_ns() + 1000000);
    time_t seconds = time(nullptr);
    timespec ts;
    REQUIRE(clock_gettime(CLOCK_REALTIME, &ts) == 0);
    CHECK(ts.tv_sec >= seconds);
    CHECK(ts.tv_sec <= seconds + 2);
}

TEST_CASE("the CPU-time clocks count computing, not waiting") {
    long long thread_start = now_ns(CLOCK_THREAD_CPUTIME_ID);
    long long process_start = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    unsigned long long give_up = qt::now_ms() + 20000;
    volatile unsigned long long sink = 0;
    long long spent = 0;
    while (spent < 100000000LL && qt::now_ms() < give_up) {
        for (int i = 0; i < 100000; ++i) {
            sink = sink + static_cast<unsigned long long>(i);
        }
        spent = now_ns(CLOCK_THREAD_CPUTIME_ID) - thread_start;
    }
    CHECK(spent >= 100000000LL);
    // The process's count includes this thread's (the two are sampled by
    // the system at its tick, so allow one either way).
    long long process_spent = now_ns(CLOCK_PROCESS_CPUTIME_ID) - process_start;
    CHECK(process_spent + 2 * tick_ns() >= spent);

    long long before_wait = now_ns(CLOCK_THREAD_CPUTIME_ID);
    Sleep(300);
    CHECK(now_ns(CLOCK_THREAD_CPUTIME_ID) - before_wait < 150000000LL);
}
