// The two entry points of the clocks, sleeps, delay and joins: the POSIX name, on
// this program's struct timespec, and the name with 64 appended, on struct
// _timespec64, called here by that name, as source that wants 64-bit
// seconds whatever its time_t does. Both read the same clocks and keep the
// same rules, the 64-bit one for any 64-bit seconds. (The waits' 64-bit
// entry points are in the clock waits' test; the POSIX names with a 64-bit
// time_t on x86 are the *_time64 builds of the deadline, clock and sleep
// tests.)
#include "doctest.h"
#include "quorv_test.h"
#include "test_clock.h"

#include <errno.h>
#include <signal.h>
#include <time.h>

#include <initializer_list>

namespace {

long long ns_of64(const _timespec64 &t) {
    return t.tv_sec * qt::NS_PER_SEC + t.tv_nsec;
}

_timespec64 timespec64_of(long long ns) {
    _timespec64 t;
    t.tv_sec = ns / qt::NS_PER_SEC;
    long long rest = ns % qt::NS_PER_SEC;
    if (rest < 0) {
        rest += qt::NS_PER_SEC;
        --t.tv_sec;
    }
    t.tv_nsec = static_cast<long>(rest);
    return t;
}

// 2106-02-07, past the end of a 32-bit time_t, signed or not.
constexpr long long BEYOND_2038 = 1LL << 32;

}  // namespace

TEST_CASE("both entry points of the clocks read the same clocks, resolutions and time slice") {
    for (clockid_t clock : {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID,
                            CLOCK_THREAD_CPUTIME_ID}) {
        CAPTURE(clock);
        timespec before, after, res;
        _timespec64 between, res64;
        REQUIRE(clock_gettime(clock, &before) == 0);
        REQUIRE(clock_gettime64(clock, &between) == 0);
        REQUIRE(clock_gettime(clock, &after) == 0);
        if (clock == CLOCK_MONOTONIC) {
            CHECK(qt::ns_of(before) <= ns_of64(between));
            CHECK(ns_of64(between) <= qt::ns_of(after));
        } else {
            // Read a moment apart; the CPU-time clocks advance at the tick.
            CHECK(ns_of64(between) >= qt::ns_of(before) - qt::NS_PER_SEC);
            CHECK(ns_of64(between) <= qt::ns_of(after) + qt::NS_PER_SEC);
        }
        CHECK((between.tv_nsec >= 0 && between.tv_nsec < 1000000000L));
        REQUIRE(clock_getres(clock, &res) == 0);
        REQUIRE(clock_getres64(clock, &res64) == 0);
        CHECK(ns_of64(res64) == qt::ns_of(res));
    }
    timespec slice;
    _timespec64 slice64;
    REQUIRE(sched_rr_get_interval(0, &slice) == 0);
    REQUIRE(sched_rr_get_interval64(0, &slice64) == 0);
    CHECK(ns_of64(slice64) == qt::ns_of(slice));
    errno = 0;
    CHECK(clock_gettime64(4, nullptr) == -1);
    CHECK(errno == EINVAL);
    errno = 0;
    CHECK(clock_getres64(-1, nullptr) == -1);
    CHECK(errno == EINVAL);
}

TEST_CASE("the 64-bit sleeps and delay keep the rules of their POSIX names") {
    for (long long interval : {0LL, 1LL, 20000000LL}) {
        CAPTURE(interval);
        _timespec64 request = timespec64_of(interval);
        long long start = qt::now_ns(CLOCK_MONOTONIC);
        CHECK(clock_nanosleep64(CLOCK_MONOTONIC, 0, &request, nullptr) == 0);
        CHECK(nanosleep64(&request, nullptr) == 0);
        CHECK(qt::now_ns(CLOCK_MONOTONIC) - start >= 2 * interval);
    }
    _timespec64 soon = timespec64_of(qt::now_ns(CLOCK_MONOTONIC) + 10 * qt::NS_PER_MS);
    CHECK(clock_nanosleep64(CLOCK_MONOTONIC, TIMER_ABSTIME, &soon, nullptr) == 0);
    CHECK(qt::now_ns(CLOCK_MONOTONIC) >= ns_of64(soon));
    _timespec64 past_2038_ago = {-BEYOND_2038, 0};
    CHECK(clock_nanosleep64(CLOCK_REALTIME, TIMER_ABSTIME, &past_2038_ago, nullptr) == 0);

    struct row {
        const char *what;
        _timespec64 request;
    };
    const row malformed[] = {
        {"negative nanoseconds", {0, -1}},
        {"a second of nanoseconds", {0, 1000000000}},
        {"a negative interval", {-1, 0}},
        {"an interval of minus 2^32 s", {-BEYOND_2038, 0}},
    };
    for (const row &r : malformed) {
        INFO(r.what);
        CHECK(clock_nanosleep64(CLOCK_MONOTONIC, 0, &r.request, nullptr) == EINVAL);
        errno = 0;
        CHECK(nanosleep64(&r.request, nullptr) == -1);
        CHECK(errno == EINVAL);
        CHECK(pthread_delay_np64(&r.request) == EINVAL);
    }
    _timespec64 ms = {0, 1000000};
    CHECK(pthread_delay_np64(&ms) == 0);
    CHECK(pthread_delay_np64(nullptr) == EINVAL);
    CHECK(clock_nanosleep64(CLOCK_PROCESS_CPUTIME_ID, 0, &ms, nullptr) == ENOTSUP);
}

TEST_CASE("the 64-bit joins: a deadline past 2038 is waited for, a past one times out") {
    struct worker {
        static void *run(void *arg) {
            Sleep(200);
            return arg;
        }
    };
    int token = 0;
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, worker::run, &token) == 0);
    _timespec64 past = {-BEYOND_2038, 0};
    _timespec64 malformed = {BEYOND_2038, 1000000000L};
    void *status = nullptr;
    CHECK(pthread_timedjoin_np64(thread, &status, &past) == ETIMEDOUT);
    CHECK(pthread_clockjoin_np64(thread, &status, CLOCK_MONOTONIC, &past) == ETIMEDOUT);
    CHECK(pthread_timedjoin_np64(thread, &status, &malformed) == EINVAL);
    CHECK(pthread_clockjoin_np64(thread, &status, CLOCK_THREAD_CPUTIME_ID, &past) == EINVAL);
    _timespec64 distant = {BEYOND_2038, 0};
    CHECK(pthread_clockjoin_np64(thread, &status, CLOCK_REALTIME, &distant) == 0);
    CHECK(status == &token);

    REQUIRE(pthread_create(&thread, nullptr, worker::run, &token) == 0);
    status = nullptr;
    CHECK(pthread_timedjoin_np64(thread, &status, &distant) == 0);
    CHECK(status == &token);
}

TEST_CASE("sigtimedwait64: an interval past 2^32 s is no error, a malformed one is") {
    sigset_t none;
    REQUIRE(sigemptyset(&none) == 0);
    _timespec64 zero = {0, 0};
    errno = 0;
    CHECK(sigtimedwait64(&none, nullptr, &zero) == -1);
    CHECK(errno == EAGAIN);
    _timespec64 malformed = {BEYOND_2038, -1};
    errno = 0;
    CHECK(sigtimedwait64(&none, nullptr, &malformed) == -1);
    CHECK(errno == EINVAL);
    errno = 0;
    CHECK(sigtimedwait64(nullptr, nullptr, &zero) == -1);
    CHECK(errno == EINVAL);
}
