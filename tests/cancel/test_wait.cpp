// Cancelable waits on Win32 handles: the object against the cancel
// request, disabled cancellation, timeouts and failures.
#include "test_cancel_util.h"

#include <doctest.h>
#include <errno.h>

namespace {

// Runs pthreadCancelableWait and pthreadCancelableTimedWait on event handles, with and without a
// cancel request. A worker records its progress in a shared waiter: reached stays 0 if the wait
// itself ended the thread, becomes 1 once the wait has returned, and 2 if pthread_testcancel
// returned as well. The ready and go signals fix the order for the pending cases, so that the
// request is made before the wait starts. The last test calls the waits on its own thread, with no
// request.
enum class wait_kind { untimed, timed_zero, timed_long };

// Lives on the test's stack and is used by the worker through a pointer, so the test must join the
// worker before leaving the scope. The handle is borrowed: whoever created it closes it.
struct waiter {
    qt::signal ready, go;
    qc::progress p;
    HANDLE object = nullptr;
    wait_kind kind = wait_kind::untimed;
    bool disabled = false;
};

int do_wait(waiter *w) {
    switch (w->kind) {
    case wait_kind::timed_zero:
        return pthreadCancelableTimedWait(w->object, 0);
    case wait_kind::timed_long:
        return pthreadCancelableTimedWait(w->object, 50);
    default:
        return pthreadCancelableWait(w->object);
    }
}

// Waits once with the request pending, then reaches a testcancel.
void *pending_worker(void *arg) {
    auto *w = static_cast<waiter *>(arg);
    // Push and pop must stay paired in one scope. The pop with 0 drops the handler without running
    // it, so a cleanup count of 1 shows that cancellation ended the thread.
    pthread_cleanup_push(qc::count_cleanup, &w->p);
    if (w->disabled) {
        // Must come before ready is raised, since the test sends its request as soon as it sees
        // that signal.
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    }
    w->ready.raise();
    w->go.wait();
    w->p.result = do_wait(w);
    w->p.reached = 1;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_testcancel();  // the request, if still pending, ends it here
    w->p.reached = 2;
    pthread_cleanup_pop(0);
    return nullptr;
}

struct pending_case {
    const char *name;
    bool object_signalled;
    wait_kind kind;
    bool disabled;
    LONG expect_reached;  // 0: the wait itself acted
    // Compared only when expect_reached is not 0; a wait that acts on the request returns no
    // result.
    LONG expect_result;
};

const pending_case pending_cases[] = {
    {"request pending at the call with the object signalled: the request wins", true,
     wait_kind::untimed, false, 0, 0},
    {"same, timed wait", true, wait_kind::timed_long, false, 0, 0},
    {"request pending at the start ends an untimed wait", false, wait_kind::untimed, false, 0, 0},
    {"request pending at the start ends a wait with timeout 0", false, wait_kind::timed_zero,
     false, 0, 0},
    {"cancellation disabled: the wait times out, the request stays", false,
     wait_kind::timed_long, true, 1, ETIMEDOUT},
    {"cancellation disabled: the object is reported", true, wait_kind::untimed, true, 1, 0},
};

}  // namespace

TEST_CASE("a cancelable wait with a request pending") {
    for (const pending_case &c : pending_cases) {
        CAPTURE(c.name);
        waiter w;
        HANDLE object = CreateEventA(nullptr, TRUE, c.object_signalled, nullptr);
        w.object = object;
        w.kind = c.kind;
        w.disabled = c.disabled;
        pthread_t t;
        REQUIRE(pthread_create(&t, nullptr, pending_worker, &w) == 0);
        REQUIRE(w.ready.wait());
        CHECK(pthread_cancel(t) == 0);
        w.go.raise();
        void *value = nullptr;
        REQUIRE(qc::join_within(t, &value) == 0);
        CHECK(value == PTHREAD_CANCELED);
        CHECK(w.p.reached == c.expect_reached);
        if (c.expect_reached != 0) {
            CHECK(w.p.result == c.expect_result);
        }
        CHECK(w.p.cleanup_runs == 1);
        CloseHandle(object);
    }
}

namespace {

void *blocking_worker(void *arg) {
    auto *w = static_cast<waiter *>(arg);
    pthread_cleanup_push(qc::count_cleanup, &w->p);
    w->ready.raise();
    w->p.result = do_wait(w);
    w->p.reached = 1;
    pthread_cleanup_pop(0);
    return nullptr;
}

}  // namespace

TEST_CASE("a cancel request ends a thread blocked in a cancelable wait") {
    qc::never object;
    waiter w;
    w.object = object.event;
    pthread_t t;
    REQUIRE(pthread_create(&t, nullptr, blocking_worker, &w) == 0);
    REQUIRE(w.ready.wait());
    // Gives the worker time to block. If it is late, the request is already pending at the call
    // and the expected outcome is the same.
    Sleep(20);
    CHECK(pthread_cancel(t) == 0);
    void *value = nullptr;
    int rc = qc::join_within(t, &value, 10000);
    if (rc == -1) {
        // Releases a worker the request did not end, so that it can be joined before w and object
        // go away. The checks on value and reached still fail then.
        SetEvent(object.event);
        rc = qc::join_within(t, &value);
    }
    CHECK(rc == 0);
    CHECK(value == PTHREAD_CANCELED);
    CHECK(w.p.reached == 0);
    CHECK(w.p.cleanup_runs == 1);
}

TEST_CASE("cancelable waits: timeouts never end early, failures are EINVAL") {
    qc::never object;
    const DWORD timeouts[] = {0, 1, 30, 200};
    for (DWORD ms : timeouts) {
        CAPTURE(ms);
        LARGE_INTEGER f, a, b;
        QueryPerformanceFrequency(&f);
        QueryPerformanceCounter(&a);
        CHECK(pthreadCancelableTimedWait(object.event, ms) == ETIMEDOUT);
        QueryPerformanceCounter(&b);
        // Ticks to milliseconds: 300000 ticks at 10000000 per second give 30.
        double elapsed = double(b.QuadPart - a.QuadPart) * 1000.0 / double(f.QuadPart);
        // A wait may end up to one clock tick before its nominal time.
        CHECK(elapsed + 16.0 >= double(ms));
        CHECK(elapsed < double(ms) + 5000.0);
    }
    // Manual reset keeps the event signalled for both waits; with auto reset the first would
    // consume it.
    HANDLE ready = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    CHECK(pthreadCancelableWait(ready) == 0);
    CHECK(pthreadCancelableTimedWait(ready, 0) == 0);
    CloseHandle(ready);
    CHECK(pthreadCancelableWait(nullptr) == EINVAL);
    CHECK(pthreadCancelableTimedWait(nullptr, 10) == EINVAL);
    HANDLE closed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(closed);
    CHECK(pthreadCancelableTimedWait(closed, 10) == EINVAL);
}
