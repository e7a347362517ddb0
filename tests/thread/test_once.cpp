// pthread_once: exactly once under contention, nobody returning early,
// waiters that block, and a routine that is cancelled or exits.
#include "test_cancel_util.h"

#include <doctest.h>
#include <errno.h>

namespace {

volatile LONG runs = 0;
volatile LONG finished = 0;

// finished is set last, after 100 ms, so a caller that returns from pthread_once too early still
// reads 0.
void slow_routine() {
    InterlockedIncrement(&runs);
    Sleep(100);
    finished = 1;
}

void no_routine() {
    InterlockedIncrement(&runs);
}

struct contender {
    pthread_once_t *control;
    HANDLE start;
    volatile LONG rc = -1;
    volatile LONG saw_finished = 0;
};

// All contenders wait for one event, so they reach pthread_once close together. finished is copied
// right after the call, before the routine's end could hide an early return.
void *contend(void *arg) {
    auto *c = static_cast<contender *>(arg);
    WaitForSingleObject(c->start, 30000);
    c->rc = pthread_once(c->control, slow_routine);
    c->saw_finished = finished;
    return nullptr;
}

}  // namespace

TEST_CASE("pthread_once refuses null arguments and leaves a done control alone") {
    pthread_once_t control = PTHREAD_ONCE_INIT;
    CHECK(control.completed == 0);
    CHECK(control.arrivals == -1);
    CHECK(pthread_once(nullptr, no_routine) == EINVAL);
    CHECK(pthread_once(&control, nullptr) == EINVAL);
    runs = 0;
    CHECK(pthread_once(&control, no_routine) == 0);
    CHECK(runs == 1);
    // A call on a control that is done must return without counting itself as an arrival, so the
    // number has to stay the same.
    int arrivals = control.arrivals;
    CHECK(pthread_once(&control, no_routine) == 0);
    CHECK(runs == 1);
    CHECK(control.arrivals == arrivals);
}

TEST_CASE("many threads at once: the routine runs once and nobody returns before it ends") {
    constexpr int n = 16;
    pthread_once_t control = PTHREAD_ONCE_INIT;
    runs = 0;
    finished = 0;
    // A manual-reset event: a single SetEvent lets all 16 threads go, including those that reach
    // the wait later.
    HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    contender c[n];
    pthread_t t[n];
    for (int i = 0; i < n; ++i) {
        c[i].control = &control;
        c[i].start = start;
        REQUIRE(pthread_create(&t[i], nullptr, contend, &c[i]) == 0);
    }
    SetEvent(start);
    for (int i = 0; i < n; ++i) {
        CHECK(qc::join_within(t[i], nullptr) == 0);
        CHECK(c[i].rc == 0);
        CHECK(c[i].saw_finished == 1);
    }
    CHECK(runs == 1);
    CHECK(control.completed == 1);
    CloseHandle(start);
}

// ------------------------------------------------------ abandoned routines

namespace {

// The first run blocks until released and then leaves by cancellation or
// exit; later runs return at once.
struct abandon_plan {
    // attempts counts the runs that were started, abandoned ones included, so one abandoned and
    // one completed run make 2.
    volatile LONG attempts = 0;
    volatile LONG how = 0;       // 0: cancelled at a cancellation point, 1: pthread_exit
    qt::signal first_inside;
    qt::signal release_first;
};
// A once routine takes no argument, so it finds its plan here. Each test points this at a local
// plan before starting threads and waits for them before that plan goes out of scope.
abandon_plan *plan = nullptr;

void abandoning_routine() {
    // Only the run that counts to 1 stays inside and is abandoned. The next one gets 2, skips the
    // block and completes.
    if (InterlockedIncrement(&plan->attempts) == 1) {
        plan->first_inside.raise();
        plan->release_first.wait();
        if (plan->how == 1) {
            pthread_exit(reinterpret_cast<void *>(9));
        }
        // Ends only by cancellation; the loop gives the request a cancellation point about every
        // millisecond.
        for (;;) {
            pthread_testcancel();
            Sleep(1);
        }
    }
}

struct once_caller {
    pthread_once_t *control;
    qt::signal started;
    volatile pthread_t self = nullptr;
    volatile LONG rc = -1;
    volatile LONG returned = 0;
};

// returned stays 0 and rc stays -1 if the thread leaves from inside the routine, because
// pthread_once then never comes back here.
void *call_once(void *arg) {
    auto *c = static_cast<once_caller *>(arg);
    c->self = pthread_self();
    c->started.raise();
    c->rc = pthread_once(c->control, abandoning_routine);
    c->returned = 1;
    return nullptr;
}

// Thread times count units of 100 ns, split over two 32-bit halves. Dividing by 10000 gives
// milliseconds: 1,500,000 units are 150 ms.
double cpu_ms(HANDLE thread) {
    FILETIME created, ended, kernel, user;
    GetThreadTimes(thread, &created, &ended, &kernel, &user);
    auto ms = [](const FILETIME &f) {
        return double((static_cast<unsigned long long>(f.dwHighDateTime) << 32) |
                      f.dwLowDateTime) / 10000.0;
    };
    return ms(kernel) + ms(user);
}

}  // namespace

TEST_CASE("a routine that is cancelled or exits leaves the control not done: a waiter runs it") {
    // The runner is made by pthread_create, or by _beginthreadex (it then
    // has no resume point, and ends where it is).
    for (int round = 0; round < 4; ++round) {
        // Rounds 0 and 1 cancel and exit a thread made by pthread_create; rounds 2 and 3 do the
        // same with a foreign one.
        const LONG how = round % 2;
        const bool foreign = round >= 2;
        CAPTURE(how);
        CAPTURE(foreign);
        abandon_plan p;
        p.how = how;
        plan = &p;
        pthread_once_t control = PTHREAD_ONCE_INIT;
        once_caller first, second;
        first.control = second.control = &control;
        qc::any_thread t1;
        pthread_t t2;
        REQUIRE(t1.start(foreign, call_once, &first));
        // The first thread must be inside the routine before the second is created, or the second
        // could become the runner.
        REQUIRE(p.first_inside.wait());
        REQUIRE(pthread_create(&t2, nullptr, call_once, &second) == 0);
        REQUIRE(second.started.wait());
        // started is raised just before the call to pthread_once, so this leaves the second thread
        // time to get in and block.
        Sleep(200);
        // The waiter blocks: it neither returns nor burns the processor.
        HANDLE h2 = pthread_getw32threadhandle_np(t2);
        double before = cpu_ms(h2);
        Sleep(300);
        CHECK(second.returned == 0);
        // A waiter that spins would use close to the full 300 ms of the sleep, a blocked one
        // hardly any.
        CHECK(cpu_ms(h2) - before < 150.0);

        if (how == 0) {
            // Sent before the release, so the request is already pending when the routine reaches
            // its loop.
            CHECK(pthread_cancel(first.self) == 0);
        }
        p.release_first.raise();
        void *value = nullptr;
        REQUIRE(t1.finish(&value) == 0);
        CHECK(value == (how == 0 ? PTHREAD_CANCELED : reinterpret_cast<void *>(9)));
        CHECK(first.returned == 0);
        REQUIRE(qc::join_within(t2, nullptr) == 0);
        CHECK(second.rc == 0);
        // The second run can only be the waiter's: it took over when the first thread left, and
        // its run completed the control.
        CHECK(p.attempts == 2);
        CHECK(control.completed == 1);
        // Done now: no further run.
        CHECK(pthread_once(&control, abandoning_routine) == 0);
        CHECK(p.attempts == 2);
    }
}

TEST_CASE("after an abandoned run with nobody waiting, the next caller runs the routine") {
    abandon_plan p;
    p.how = 1;
    plan = &p;
    pthread_once_t control = PTHREAD_ONCE_INIT;
    once_caller first;
    first.control = &control;
    pthread_t t1;
    REQUIRE(pthread_create(&t1, nullptr, call_once, &first) == 0);
    REQUIRE(p.first_inside.wait());
    p.release_first.raise();
    REQUIRE(qc::join_within(t1, nullptr) == 0);
    // Nobody was waiting to take over, so the abandoned run itself must have left the control
    // ready for another try.
    CHECK(control.completed == 0);
    // The main thread makes attempt 2, which returns at once and completes the control.
    CHECK(pthread_once(&control, abandoning_routine) == 0);
    CHECK(p.attempts == 2);
    CHECK(control.completed == 1);
}
