// pthread_delay_np: intervals, invalid ones, and the delay as a
// cancellation point (also for intervals beyond the 32-bit ms count).
#include "test_cancel_util.h"

#include <doctest.h>
#include <errno.h>

namespace {

double delay_ms(const timespec &interval, int *rc) {
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&a);
    *rc = pthread_delay_np(&interval);
    QueryPerformanceCounter(&b);
    return double(b.QuadPart - a.QuadPart) * 1000.0 / double(f.QuadPart);
}

}  // namespace

TEST_CASE("pthread_delay_np waits at least the interval, rounded up to whole ms") {
    struct row {
        timespec interval;
        double at_least_ms;
    };
    const row rows[] = {
        {{0, 0}, 0}, {{0, 1}, 1}, {{0, 1000001}, 2}, {{0, 999999}, 1}, {{1, 500000000}, 1500},
    };
    for (const row &r : rows) {
        CAPTURE(r.interval.tv_sec);
        CAPTURE(r.interval.tv_nsec);
        int rc = -1;
        double elapsed = delay_ms(r.interval, &rc);
        CHECK(rc == 0);
        // One clock tick of slack below, seconds above.
        CHECK(elapsed + 16.0 >= r.at_least_ms);
        CHECK(elapsed < r.at_least_ms + 5000.0);
    }
}

TEST_CASE("pthread_delay_np refuses a malformed interval at once, whatever its total") {
    // Several of these add up to a total of 0 ms or more: the parts decide.
    const timespec malformed[] = {
        {-1, 0},         {0, -1},         {0, -2000000},   {1, -1},
        {-1, 999999999}, {0, 1000000000}, {0, 0x7FFFFFFF}, {2, 1000000000},
    };
    for (const timespec &interval : malformed) {
        CAPTURE(interval.tv_sec);
        CAPTURE(interval.tv_nsec);
        CHECK(pthread_delay_np(&interval) == EINVAL);
    }
    CHECK(pthread_delay_np(nullptr) == EINVAL);
}

namespace {

struct sleeper : qc::cancelable_call {
    timespec interval = {0, 0};
    sleeper() {
        call = [](qc::cancelable_call *c) { return pthread_delay_np(&static_cast<sleeper *>(c)->interval); };
    }
};

}  // namespace

TEST_CASE("pthread_delay_np is a cancellation point, also for {0, 0}") {
    const timespec intervals[] = {{0, 0}, {0, 1}, {2, 0}};
    for (const timespec &interval : intervals) {
        CAPTURE(interval.tv_sec);
        sleeper s;
        s.interval = interval;
        s.wait_for_go = true;  // the request is pending when the delay starts
        CHECK(qc::run_and_cancel(s) == PTHREAD_CANCELED);
        CHECK(s.p.reached == 0);
        CHECK(s.p.cleanup_runs == 1);
    }
}

TEST_CASE("a delay longer than the 32-bit ms count waits, and is cancelled while it waits") {
    sleeper s;
    s.interval = {2200000, 0};  // 2.2e9 ms: beyond 2^31 - 1
    // Neither refused nor cut short: still waiting a while later.
    CHECK(qc::run_and_cancel(s, 300) == PTHREAD_CANCELED);
    CHECK(s.p.reached == 0);
}

TEST_CASE("with cancellation disabled the delay sleeps the whole interval") {
    sleeper s;
    s.interval = {0, 200000000};
    s.disabled = true;
    s.wait_for_go = true;
    CHECK(qc::run_and_cancel(s) == nullptr);
    CHECK(s.p.result == 0);
    CHECK(s.p.reached - 1 + 16 >= 200);
    CHECK(s.p.cleanup_runs == 0);
}
