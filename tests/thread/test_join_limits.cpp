// pthread_tryjoin_np, pthread_timedjoin_np and pthread_clockjoin_np: a join
// that cannot wait leaves the thread joinable, the deadline rules of the
// timed waits, and the joins as cancellation points.
#include "test_cancel_util.h"
#include "test_clock.h"

#include <doctest.h>
#include <errno.h>
#include <stdint.h>

namespace {

void *status(intptr_t v) {
    return reinterpret_cast<void *>(v);
}

void *wait_then_return(void *arg) {
    static_cast<qt::signal *>(arg)->wait();
    return status(-7);
}

// A thread held until release(); then it returns -7.
struct held_thread {
    qt::signal go;
    pthread_t t = nullptr;
    held_thread() { REQUIRE(pthread_create(&t, nullptr, wait_then_return, &go) == 0); }
    void release() { go.raise(); }
    ~held_thread() {
        go.raise();
        if (t != nullptr) {
            qc::join_within(t, nullptr);
        }
    }
    // Joins with pthread_join after release; the status must be whole.
    void join_now() {
        release();
        void *value = nullptr;
        CHECK(qc::join_within(t, &value) == 0);
        CHECK(value == status(-7));
        t = nullptr;
    }
};

timespec on_clock_in_ms(clockid_t clock, long long ms) {
    return qt::timespec_of(qt::now_ns(clock) + ms * qt::NS_PER_MS);
}

}  // namespace

TEST_CASE("a join that cannot finish yet leaves the thread joinable") {
    held_thread h;
    void *value = status(1);
    CHECK(pthread_tryjoin_np(h.t, &value) == EBUSY);
    timespec soon = qt::deadline_in_ms(50);
    CHECK(pthread_timedjoin_np(h.t, &value, &soon) == ETIMEDOUT);
    CHECK(qt::ns_past(soon) >= 0);
    timespec mono = on_clock_in_ms(CLOCK_MONOTONIC, 50);
    CHECK(pthread_clockjoin_np(h.t, &value, CLOCK_MONOTONIC, &mono) == ETIMEDOUT);
    CHECK(qt::now_ns(CLOCK_MONOTONIC) >= qt::ns_of(mono));
    CHECK(value == status(1));  // nothing written by a join that failed
    // Still joinable, by any join: a second waiter is not refused.
    h.join_now();
}

TEST_CASE("each join with a limit takes the status of a thread that has ended") {
    struct row {
        const char *name;
        int (*join)(pthread_t, void **);
    };
    const row rows[] = {
        {"tryjoin", [](pthread_t t, void **v) { return pthread_tryjoin_np(t, v); }},
        {"timedjoin",
         [](pthread_t t, void **v) {
             timespec later = qt::deadline_in_ms(20000);
             return pthread_timedjoin_np(t, v, &later);
         }},
        {"timedjoin, deadline passed",
         [](pthread_t t, void **v) {
             timespec past = qt::deadline_in_ms(-1000);
             return pthread_timedjoin_np(t, v, &past);
         }},
        {"timedjoin, malformed deadline",
         [](pthread_t t, void **v) {
             timespec bad = {0, 1000000000L};
             return pthread_timedjoin_np(t, v, &bad);
         }},
        {"timedjoin, no deadline", [](pthread_t t, void **v) { return pthread_timedjoin_np(t, v, nullptr); }},
        {"clockjoin, monotonic",
         [](pthread_t t, void **v) {
             timespec later = on_clock_in_ms(CLOCK_MONOTONIC, 20000);
             return pthread_clockjoin_np(t, v, CLOCK_MONOTONIC, &later);
         }},
    };
    for (const row &r : rows) {
        CAPTURE(r.name);
        qt::signal go;
        pthread_t t;
        REQUIRE(pthread_create(&t, nullptr, wait_then_return, &go) == 0);
        go.raise();
        REQUIRE(WaitForSingleObject(pthread_getw32threadhandle_np(t), 20000) == WAIT_OBJECT_0);
        void *value = nullptr;
        CHECK(r.join(t, &value) == 0);
        CHECK(value == status(-7));
        CHECK(pthread_kill(t, 0) == ESRCH);  // joined: the record is gone
    }
}

TEST_CASE("a timed join returns as soon as the thread ends") {
    held_thread h;
    unsigned long long start = qt::now_ms();
    timespec later = qt::deadline_in_ms(60000);
    // The thread ends well before the deadline: the join does not sleep on.
    struct releaser {
        static void *run(void *arg) {
            Sleep(100);
            static_cast<held_thread *>(arg)->release();
            return nullptr;
        }
    };
    pthread_t r;
    REQUIRE(pthread_create(&r, nullptr, releaser::run, &h) == 0);
    void *value = nullptr;
    CHECK(pthread_timedjoin_np(h.t, &value, &later) == 0);
    CHECK(value == status(-7));
    CHECK(qt::now_ms() - start < 50000);
    h.t = nullptr;
    CHECK(qc::join_within(r, nullptr) == 0);
}

TEST_CASE("the joins with limits refuse what pthread_join refuses, and bad deadlines") {
    held_thread h;
    timespec bad_ns = {0, -1};
    timespec later = qt::deadline_in_ms(1000);
    CHECK(pthread_tryjoin_np(nullptr, nullptr) == ESRCH);
    CHECK(pthread_timedjoin_np(nullptr, nullptr, &later) == ESRCH);
    CHECK(pthread_clockjoin_np(h.t, nullptr, 7, &later) == EINVAL);
    CHECK(pthread_clockjoin_np(h.t, nullptr, CLOCK_PROCESS_CPUTIME_ID, &later) == EINVAL);
    CHECK(pthread_tryjoin_np(pthread_self(), nullptr) == EDEADLK);
    CHECK(pthread_timedjoin_np(pthread_self(), nullptr, &later) == EDEADLK);
    // A malformed deadline is an error only when the join would have to wait.
    CHECK(pthread_timedjoin_np(h.t, nullptr, &bad_ns) == EINVAL);
    timespec too_big = {0, 1000000000L};
    CHECK(pthread_clockjoin_np(h.t, nullptr, CLOCK_REALTIME, &too_big) == EINVAL);
    h.join_now();
}

TEST_CASE("the joins with limits are cancellation points") {
    // A request pending at the call is acted on before anything is joined,
    // even when the target has already ended.
    struct row {
        const char *name;
        int (*call)(qc::cancelable_call *);
    };
    static pthread_t target;
    const row rows[] = {
        {"tryjoin", [](qc::cancelable_call *) { return pthread_tryjoin_np(target, nullptr); }},
        {"timedjoin",
         [](qc::cancelable_call *) {
             timespec later = qt::deadline_in_ms(20000);
             return pthread_timedjoin_np(target, nullptr, &later);
         }},
        {"clockjoin",
         [](qc::cancelable_call *) {
             timespec later = on_clock_in_ms(CLOCK_MONOTONIC, 20000);
             return pthread_clockjoin_np(target, nullptr, CLOCK_MONOTONIC, &later);
         }},
    };
    for (const row &r : rows) {
        CAPTURE(r.name);
        qt::signal go;
        REQUIRE(pthread_create(&target, nullptr, wait_then_return, &go) == 0);
        go.raise();
        REQUIRE(WaitForSingleObject(pthread_getw32threadhandle_np(target), 20000) == WAIT_OBJECT_0);
        qc::cancelable_call c;
        c.wait_for_go = true;
        c.call = r.call;
        CHECK(qc::run_and_cancel(c) == PTHREAD_CANCELED);
        CHECK(c.p.reached == 0);
        CHECK(c.p.cleanup_runs == 1);
        // Nothing was joined: the target's status is still there.
        void *value = nullptr;
        CHECK(pthread_join(target, &value) == 0);
        CHECK(value == status(-7));
    }
    // A request that comes during the wait ends it, and the target stays
    // joinable.
    held_thread h;
    target = h.t;
    qc::cancelable_call c;
    c.call = [](qc::cancelable_call *) {
        timespec later = qt::deadline_in_ms(60000);
        return pthread_timedjoin_np(target, nullptr, &later);
    };
    CHECK(qc::run_and_cancel(c, 100) == PTHREAD_CANCELED);
    CHECK(c.p.reached == 0);
    h.join_now();
}
