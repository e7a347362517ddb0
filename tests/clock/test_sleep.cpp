// nanosleep and clock_nanosleep: never short by their clock, relative and
// absolute, deadlines far behind and far ahead, the argument table, and
// the sleep as a cancellation point.
#include "test_cancel_util.h"
#include "test_clock.h"

#include <doctest.h>
#include <errno.h>
#include <limits.h>
#include <time.h>

#include <initializer_list>

namespace {

using qt::now_ns;
using qt::ns_of;
using qt::timespec_of;

// For worker threads, which record rather than assert.
long long worker_monotonic_ns() {
    timespec ts = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ns_of(ts);
}

// Preset in remain before a call, so that any write to it shows up as a changed value.
const timespec sentinel = {12345, 678};

}  // namespace

TEST_CASE("a relative sleep never ends before its interval has passed") {
    // 999999, 1000000 and 1000001 lie around one millisecond. A conversion that rounded 1000001 ns
    // down to 1 ms would ask for a sleep 1 ns too short.
    const long long intervals[] = {0, 1, 999999, 1000000, 1000001, 20000000, 250000000, 1000000000};
    for (long long interval : intervals) {
        CAPTURE(interval);
        for (clockid_t clock_id : {CLOCK_REALTIME, CLOCK_MONOTONIC}) {
            CAPTURE(clock_id);
            timespec request = timespec_of(interval);
            timespec remain = sentinel;
            // Elapsed time is taken from the monotonic clock for both clocks, so setting the
            // system time during a CLOCK_REALTIME sleep does not distort the measurement.
            long long start = now_ns(CLOCK_MONOTONIC);
            CHECK(clock_nanosleep(clock_id, 0, &request, &remain) == 0);
            long long elapsed = now_ns(CLOCK_MONOTONIC) - start;
            CHECK(elapsed >= interval);
            CHECK(elapsed < interval + 5000000000LL);
            // Nothing interrupts a sleep here: remain is never written.
            CHECK((remain.tv_sec == sentinel.tv_sec && remain.tv_nsec == sentinel.tv_nsec));
        }
    }
    timespec request = {0, 30000000};
    timespec remain = sentinel;
    // Cleared first so that the check after the call shows a successful nanosleep leaving errno
    // alone.
    errno = 0;
    long long start = now_ns(CLOCK_MONOTONIC);
    CHECK(nanosleep(&request, &remain) == 0);
    CHECK(now_ns(CLOCK_MONOTONIC) - start >= 30000000);
    CHECK(errno == 0);
    CHECK((remain.tv_sec == sentinel.tv_sec && remain.tv_nsec == sentinel.tv_nsec));
}

TEST_CASE("an absolute sleep ends once its clock reads the deadline, at once if it has passed") {
    struct row {
        clockid_t clock_id;
        long long ahead_ns;   // deadline relative to now; negative: already past
    };
    const row rows[] = {
        {CLOCK_REALTIME, 1}, {CLOCK_REALTIME, 1500000}, {CLOCK_REALTIME, 300000000},
        {CLOCK_MONOTONIC, 1}, {CLOCK_MONOTONIC, 1500000}, {CLOCK_MONOTONIC, 300000000},
        {CLOCK_REALTIME, -1}, {CLOCK_REALTIME, -3600000000000LL},
        {CLOCK_MONOTONIC, -1}, {CLOCK_MONOTONIC, -1000000000},
    };
    for (const row &r : rows) {
        CAPTURE(r.clock_id);
        CAPTURE(r.ahead_ns);
        // The deadline has to come from the row's own clock, since the two clocks count from
        // different starting points. Only the duration further down is measured on the monotonic
        // clock.
        long long deadline = now_ns(r.clock_id) + r.ahead_ns;
        timespec request = timespec_of(deadline);
        long long start = now_ns(CLOCK_MONOTONIC);
        CHECK(clock_nanosleep(r.clock_id, TIMER_ABSTIME, &request, nullptr) == 0);
        CHECK(now_ns(r.clock_id) >= deadline);
        // A past deadline counts as no sleep at all. The row an hour behind must therefore return
        // within the 5 s allowance, which it would miss if the distance were slept as an interval.
        long long expected = r.ahead_ns > 0 ? r.ahead_ns : 0;
        CHECK(now_ns(CLOCK_MONOTONIC) - start < expected + 5000000000LL);
    }
    // Times before 1970 are long past.
    const timespec early[] = {{0, 0}, {-1, 999999999}, {INT_MIN, 0}};
    // {-1, 999999999} is -1 s plus 0.999999999 s, one nanosecond before zero. Its nanoseconds are
    // in range, so it is a valid deadline, although the same value is refused as a relative
    // interval in the next test.
    for (const timespec &t : early) {
        CAPTURE(t.tv_sec);
        CHECK(clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &t, nullptr) == 0);
        CHECK(clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == 0);
    }
}

TEST_CASE("requests and clocks that cannot be slept on") {
    struct row {
        const char *what;
        clockid_t clock_id;
        int flags;
        timespec request;
        int expected;
    };
    // Valid nanoseconds run from 0 to 999999999, so -1 and 1000000000 are the nearest values
    // outside. The clock rows use the valid request {0, 1}, which leaves the clock as the only
    // reason for the error.
    const row rows[] = {
        {"negative nanoseconds", CLOCK_MONOTONIC, 0, {0, -1}, EINVAL},
        {"a whole second of nanoseconds", CLOCK_MONOTONIC, 0, {0, 1000000000}, EINVAL},
        {"absolute, negative nanoseconds", CLOCK_REALTIME, TIMER_ABSTIME, {0, -1}, EINVAL},
        {"absolute, too many nanoseconds", CLOCK_MONOTONIC, TIMER_ABSTIME, {0, 1000000000}, EINVAL},
        {"negative interval", CLOCK_REALTIME, 0, {-1, 0}, EINVAL},
        {"negative interval, positive nanoseconds", CLOCK_MONOTONIC, 0, {-1, 999999999}, EINVAL},
        {"unknown clock", 4, 0, {0, 1}, EINVAL},
        {"negative clock", -1, TIMER_ABSTIME, {0, 1}, EINVAL},
        {"the calling thread's CPU time", CLOCK_THREAD_CPUTIME_ID, 0, {0, 1}, EINVAL},
        {"the process's CPU time", CLOCK_PROCESS_CPUTIME_ID, 0, {0, 1}, ENOTSUP},
        {"the process's CPU time, absolute", CLOCK_PROCESS_CPUTIME_ID, TIMER_ABSTIME, {0, 1}, ENOTSUP},
    };
    for (const row &r : rows) {
        INFO(r.what);
        timespec remain = sentinel;
        errno = 0;
        // clock_nanosleep hands back the error number itself and must leave errno at 0, unlike
        // nanosleep below, which returns -1 and sets errno.
        CHECK(clock_nanosleep(r.clock_id, r.flags, &r.request, &remain) == r.expected);
        CHECK(errno == 0);
        CHECK((remain.tv_sec == sentinel.tv_sec && remain.tv_nsec == sentinel.tv_nsec));
        // nanosleep takes neither clock nor flags, so only a relative CLOCK_REALTIME row can be
        // repeated with it. In this table that is the {-1, 0} row.
        if (r.clock_id == CLOCK_REALTIME && r.flags == 0) {
            CHECK(nanosleep(&r.request, &remain) == -1);
            CHECK(errno == EINVAL);
        }
    }
    CHECK(clock_nanosleep(CLOCK_MONOTONIC, 0, nullptr, nullptr) == EINVAL);
    errno = 0;
    CHECK(nanosleep(nullptr, nullptr) == -1);
    CHECK(errno == EINVAL);
}

namespace {

// Plugs a sleep into the shared cancel helper through the base's call pointer. The test sets the
// fields before the run, and slept_ns stays -1 if the sleep is cancelled, because the line that
// stores it is not reached.
struct sleeper : qc::cancelable_call {
    clockid_t clock_id = CLOCK_REALTIME;
    int flags = 0;
    timespec request = {0, 0};
    bool use_nanosleep = false;
    long long slept_ns = -1;   // by the monotonic clock, when the sleep returned
    sleeper() {
        call = [](qc::cancelable_call *c) {
            // The cast down is valid only because this function is installed by sleeper's own
            // constructor, so c is the base part of a sleeper.
            auto *s = static_cast<sleeper *>(c);
            long long start = worker_monotonic_ns();
            // The two calls report failure differently, -1 against an error number, so a test that
            // compares the result must know which one ran.
            int rc = s->use_nanosleep ? nanosleep(&s->request, nullptr)
                                      : clock_nanosleep(s->clock_id, s->flags, &s->request, nullptr);
            s->slept_ns = worker_monotonic_ns() - start;
            return rc;
        };
    }
};

}  // namespace

TEST_CASE("a sleeping thread is cancelled, however far its deadline") {
    struct row {
        const char *what;
        clockid_t clock_id;
        int flags;
        timespec request;
        bool use_nanosleep;
    };
    // The far ones are beyond the 32-bit millisecond count of a kernel
    // wait, or at the end of the 32-bit time: still sleeping when cancelled.
    const row rows[] = {
        {"nanosleep, a day", CLOCK_REALTIME, 0, {86400, 0}, true},
        {"relative, the longest interval", CLOCK_MONOTONIC, 0, {INT_MAX, 999999999}, false},
        {"realtime, at the end of 32-bit time", CLOCK_REALTIME, TIMER_ABSTIME, {INT_MAX, 999999999}, false},
        {"monotonic, far ahead", CLOCK_MONOTONIC, TIMER_ABSTIME, {INT_MAX, 0}, false},
    };
    // A day is 86,400,000 ms and still fits in 32 bits, while INT_MAX seconds is about 2.1 million
    // million ms and does not. A count cut to 32 bits could end such a sleep early.
    for (const row &r : rows) {
        INFO(r.what);
        sleeper s;
        s.clock_id = r.clock_id;
        s.flags = r.flags;
        s.request = r.request;
        s.use_nanosleep = r.use_nanosleep;
        CHECK(qc::run_and_cancel(s, 300) == PTHREAD_CANCELED);
        // Still 0 because the sleep did not return; a sleep that ended by itself would have let
        // the worker go on.
        CHECK(s.p.reached == 0);
        CHECK(s.p.cleanup_runs == 1);
    }
}

TEST_CASE("a request pending when the sleep starts acts, also on a sleep of nothing") {
    const timespec requests[] = {{0, 0}, {0, 1}, {5, 0}};
    for (const timespec &request : requests) {
        for (bool use_nanosleep : {true, false}) {
            CAPTURE(request.tv_sec);
            CAPTURE(request.tv_nsec);
            CAPTURE(use_nanosleep);
            sleeper s;
            s.clock_id = CLOCK_MONOTONIC;
            s.request = request;
            s.use_nanosleep = use_nanosleep;
            // Holds the sleep back until the request has been made. Even {0, 0}, which has nothing
            // to wait for, must then look for a request before returning.
            s.wait_for_go = true;
            CHECK(qc::run_and_cancel(s) == PTHREAD_CANCELED);
            CHECK(s.p.reached == 0);
        }
    }
}

TEST_CASE("with cancellation disabled the sleep runs to its end") {
    sleeper s;
    s.clock_id = CLOCK_MONOTONIC;
    s.request = {0, 200000000};
    s.disabled = true;
    s.wait_for_go = true;
    // nullptr rather than PTHREAD_CANCELED: the thread returned normally with the request still
    // outstanding, which is also why no cleanup handler ran.
    CHECK(qc::run_and_cancel(s) == nullptr);
    CHECK(s.p.result == 0);
    CHECK(s.p.reached > 0);
    CHECK(s.slept_ns >= 200000000);
    CHECK(s.p.cleanup_runs == 0);
}
