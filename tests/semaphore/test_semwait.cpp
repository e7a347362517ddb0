// The blocking semaphore operations: blocking until a post, errors, units
// taken whatever the deadline, and cancellation while waiting. Deadlines
// against the clock (never early, far past, far future, malformed) are
// checked for every timed wait in tests/park.
#include "doctest.h"
#include "quorv_test.h"
#include "test_clock.h"
#include "semaphore/semaphore.h"

#include <errno.h>
#include <initializer_list>

namespace {

timespec deadline_in(long long ms) {
    return qt::deadline_in_ms(ms);
}

// One sem_wait or sem_timedwait on a raw thread.
struct waiter {
    sem_t *sem;
    const timespec *deadline;
    bool timed;
    int rc = -2;
    int err = 0;
    volatile LONG done = 0;
    HANDLE thread;
    static unsigned __stdcall run(void *arg) {
        auto *w = static_cast<waiter *>(arg);
        errno = 0;
        w->rc = w->timed ? sem_timedwait(w->sem, w->deadline) : sem_wait(w->sem);
        w->err = errno;
        InterlockedExchange(&w->done, 1);
        return 0;
    }
    waiter(sem_t *s, bool t, const timespec *d = nullptr) : sem(s), deadline(d), timed(t) {
        thread = qt::start_raw(run, this);
    }
    bool join() { return qt::join_raw(thread); }
};

}  // namespace

TEST_CASE("invalid semaphores: EINVAL before any time is read") {
    sem_t empty = nullptr;
    timespec t = deadline_in(1000);
    for (sem_t *s : {static_cast<sem_t *>(nullptr), &empty}) {
        errno = 0;
        CHECK(sem_wait(s) == -1);
        CHECK(errno == EINVAL);
        errno = 0;
        CHECK(sem_timedwait(s, &t) == -1);
        CHECK(errno == EINVAL);
        errno = 0;
        CHECK(sem_timedwait(s, nullptr) == -1);
        CHECK(errno == EINVAL);
    }
}

TEST_CASE("a unit that is there is taken at once, whatever the deadline") {
    sem_t sem = nullptr;
    REQUIRE(sem_init(&sem, 0, 3) == 0);
    timespec past = deadline_in(-10000);
    errno = 12345;
    CHECK(sem_wait(&sem) == 0);
    CHECK(sem_timedwait(&sem, nullptr) == 0);
    CHECK(sem_timedwait(&sem, &past) == 0);
    CHECK(errno == 12345);  // success leaves the error number alone
    int v = -1;
    CHECK(sem_getvalue(&sem, &v) == 0);
    CHECK(v == 0);

    // Empty, with the deadline gone: one attempt, no blocking.
    CHECK(sem_timedwait(&sem, &past) == -1);
    CHECK(errno == ETIMEDOUT);
    CHECK(sem_destroy(&sem) == 0);
}

TEST_CASE("waits block until a post") {
    sem_t sem = nullptr;
    REQUIRE(sem_init(&sem, 0, 0) == 0);
    timespec later = deadline_in(60000);
    waiter plain(&sem, false);
    waiter unlimited(&sem, true, nullptr);  // a null deadline waits like sem_wait
    waiter timed(&sem, true, &later);
    Sleep(100);
    CHECK(plain.done + unlimited.done + timed.done == 0);
    CHECK(sem_post_multiple(&sem, 3) == 0);
    for (waiter *w : {&plain, &unlimited, &timed}) {
        REQUIRE(w->join());
        CHECK(w->rc == 0);
        CHECK(w->err == 0);
    }
    int v = -1;
    CHECK(sem_getvalue(&sem, &v) == 0);
    CHECK(v == 0);
    CHECK(sem_destroy(&sem) == 0);
}

namespace {

// A created thread blocked in sem_wait or sem_timedwait until cancelled.
struct sem_victim {
    sem_t *sem;
    bool timed;
    pthread_t thread = nullptr;
    qt::signal waiting;
    volatile LONG returned = 0;
    volatile LONG handler_runs = 0;

    sem_victim(sem_t *s, bool t) : sem(s), timed(t) {}
    static void handler(void *arg) {
        InterlockedIncrement(&static_cast<sem_victim *>(arg)->handler_runs);
    }
    static void *run(void *arg) {
        auto *v = static_cast<sem_victim *>(arg);
        timespec later = deadline_in(60000);
        pthread_cleanup_push(handler, v);
        v->waiting.raise();
        if (v->timed) {
            sem_timedwait(v->sem, &later);
        } else {
            sem_wait(v->sem);
        }
        InterlockedIncrement(&v->returned);
        pthread_cleanup_pop(0);
        return nullptr;
    }
};

}  // namespace

TEST_CASE("a thread waiting on a semaphore is cancelled there; no unit is taken") {
    for (bool timed : {false, true}) {
        CAPTURE(timed);
        sem_t sem = nullptr;
        REQUIRE(sem_init(&sem, 0, 0) == 0);
        sem_victim v(&sem, timed);
        REQUIRE(pthread_create(&v.thread, nullptr, sem_victim::run, &v) == 0);
        REQUIRE(v.waiting.wait());
        Sleep(50);  // most likely asleep by now; a request made earlier ends the wait just the same
        CHECK(pthread_cancel(v.thread) == 0);
        HANDLE h = pthread_getw32threadhandle_np(v.thread);
        REQUIRE(WaitForSingleObject(h, 30000) == WAIT_OBJECT_0);
        void *status = nullptr;
        CHECK(pthread_join(v.thread, &status) == 0);
        CHECK(status == PTHREAD_CANCELED);
        CHECK(v.returned == 0);
        CHECK(v.handler_runs == 1);
        int value = -1;
        CHECK(sem_getvalue(&sem, &value) == 0);
        CHECK(value == 0);
        CHECK(sem_destroy(&sem) == 0);
    }
}
