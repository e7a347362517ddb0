// Shared by the condition-variable tests: a condition variable with its
// mutex, views of its queue, and waiter threads.
#pragma once

#include "doctest.h"
#include "parked.h"
#include "quorv_test.h"
#include "test_clock.h"
#include "cond/cond.h"
#include "mutex/mutex.h"

#include <errno.h>
#include <initializer_list>

namespace ct {

using qt::eventually;
using qt::suspend_parked;

// An absolute deadline ms from now (negative: in the past).
inline timespec deadline_in(long long ms) {
    return qt::deadline_in_ms(ms);
}

// A condition variable and the mutex its waiters use.
struct fixture {
    pthread_cond_t cond = nullptr;
    pthread_mutex_t mutex = nullptr;
    explicit fixture(int kind = PTHREAD_MUTEX_ERRORCHECK) {
        REQUIRE(qt::init_mutex(&mutex, kind) == 0);
        REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
    }
    ~fixture() {
        if (cond != nullptr) {
            CHECK(pthread_cond_destroy(&cond) == 0);
        }
        pthread_mutex_destroy(&mutex);
    }
    quorv_cond_record *cv() const { return cond; }
    LONG queued() const { return cv()->queued; }
    bool mutex_free() const { return (mutex->state & QUORV_LOCK_HELD) == 0; }
    // n waiters queued and all of them past their mutex release.
    bool asleep(int n) const { return queued() == n && mutex_free(); }
    // Nobody queued, nobody still on the way out, the queue lock free.
    bool quiet() const {
        return cv()->queued == 0 && cv()->waiters.head == nullptr && cv()->inside == 0 &&
               cv()->queue_lock == 0;
    }
};

// One waiter on a raw thread: locks the mutex, waits once (timed when a
// deadline is given), notes the result and whether it held the mutex on
// return, then unlocks.
struct waiter {
    fixture *f = nullptr;
    pthread_cond_t *cond = nullptr;
    bool timed = false;
    timespec deadline{};
    int rc = -1;
    bool held_after = false;
    volatile LONG done = 0;
    HANDLE thread = nullptr;
    pthread_t self = nullptr;  // its record, once it has locked the mutex

    static unsigned __stdcall run(void *arg) {
        auto *w = static_cast<waiter *>(arg);
        pthread_mutex_lock(&w->f->mutex);
        w->self = pthread_self();
        w->rc = w->timed ? pthread_cond_timedwait(w->cond, &w->f->mutex, &w->deadline)
                         : pthread_cond_wait(w->cond, &w->f->mutex);
        w->held_after = w->f->mutex->owner == pthread_self();
        pthread_mutex_unlock(&w->f->mutex);
        InterlockedExchange(&w->done, 1);
        return 0;
    }
    void start(fixture &fx, pthread_cond_t *c = nullptr) {
        f = &fx;
        cond = c != nullptr ? c : &fx.cond;
        thread = qt::start_raw(run, this);
    }
    void start_timed(fixture &fx, long long ms_ahead) {
        timed = true;
        deadline = deadline_in(ms_ahead);
        start(fx);
    }
    bool finished() const { return done != 0; }
    bool join() {
        bool ok = qt::join_raw(thread);
        thread = nullptr;
        return ok;
    }
    ~waiter() {
        if (thread != nullptr) {
            qt::join_raw(thread, 1000);
        }
    }
};

// Runs one call on a raw thread and keeps its result.
struct caller {
    int (*fn)(pthread_cond_t *);
    pthread_cond_t *cond;
    int rc = -1;
    volatile LONG done = 0;
    HANDLE thread;
    static unsigned __stdcall run(void *arg) {
        auto *c = static_cast<caller *>(arg);
        c->rc = c->fn(c->cond);
        InterlockedExchange(&c->done, 1);
        return 0;
    }
    caller(int (*f)(pthread_cond_t *), pthread_cond_t *c) : fn(f), cond(c) {
        thread = qt::start_raw(run, this);
    }
    bool join() { return qt::join_raw(thread); }
};

// Waits for a created thread's end with a bound first, so a thread that
// fails to end shows up as a failed check rather than a hung test.
inline int join_within(pthread_t t, void **value, DWORD ms = 30000) {
    if (WaitForSingleObject(pthread_getw32threadhandle_np(t), ms) != WAIT_OBJECT_0) {
        return -1;
    }
    return pthread_join(t, value);
}

}  // namespace ct
