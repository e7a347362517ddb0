// Shared by the condition-variable tests: a condition variable with its
// mutex, white-box views of its counters, and waiter threads.
#pragma once

#include "doctest.h"
#include "quorv_test.h"
#include "cond/cond.h"
#include "mutex/mutex.h"
#include "semaphore/semaphore.h"
#include "fault.h"

#include <errno.h>
#include <stdio.h>

namespace ct {

struct counts {
    int enrolled, abandoned, selected;
    bool operator==(const counts &o) const {
        return enrolled == o.enrolled && abandoned == o.abandoned && selected == o.selected;
    }
};

inline doctest::String toString(const counts &c) {
    char text[64];
    snprintf(text, sizeof text, "{%d, %d, %d}", c.enrolled, c.abandoned, c.selected);
    return text;
}

inline int sem_value(sem_t *sem) {
    int v = -1;
    sem_getvalue(sem, &v);
    return v;
}

// Polls pred every millisecond; false when it did not hold within ms.
template <typename Pred>
bool eventually(Pred pred, DWORD ms = 20000) {
    ULONGLONG end = qt::now_ms() + ms;
    while (!pred()) {
        if (qt::now_ms() > end) {
            return false;
        }
        Sleep(1);
    }
    return true;
}

// An absolute deadline ms from now (negative: in the past).
inline timespec deadline_in(long long ms) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    long long t = ((long long)ft.dwHighDateTime << 32 | ft.dwLowDateTime) - 116444736000000000LL;
    t += ms * 10000;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(t / 10000000);
    ts.tv_nsec = static_cast<long>(t % 10000000 * 100);
    return ts;
}

// 100 ns units since 1970, read from the system clock.
inline long long clock_now_100ns() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return ((long long)ft.dwHighDateTime << 32 | ft.dwLowDateTime) - 116444736000000000LL;
}

inline long long to_100ns(const timespec &ts) {
    return (long long)ts.tv_sec * 10000000 + ts.tv_nsec / 100;
}

// A condition variable and the mutex its waiters use.
struct fixture {
    pthread_cond_t cond = nullptr;
    pthread_mutex_t mutex = nullptr;
    explicit fixture(int kind = PTHREAD_MUTEX_ERRORCHECK) {
        pthread_mutexattr_t attr = nullptr;
        REQUIRE(pthread_mutexattr_init(&attr) == 0);
        REQUIRE(pthread_mutexattr_settype(&attr, kind) == 0);
        REQUIRE(pthread_mutex_init(&mutex, &attr) == 0);
        REQUIRE(pthread_mutexattr_destroy(&attr) == 0);
        REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
    }
    ~fixture() {
        if (cond != nullptr) {
            CHECK(pthread_cond_destroy(&cond) == 0);
        }
        pthread_mutex_destroy(&mutex);
    }
    quorv_cond_record *cv() const { return cond; }
    // The counters, read under count_lock.
    counts now() const {
        pthread_mutex_lock(&cv()->count_lock);
        counts c{cv()->enrolled_count, cv()->abandoned_count, cv()->selected_count};
        pthread_mutex_unlock(&cv()->count_lock);
        return c;
    }
    int gate() const { return sem_value(&cv()->gate_sem); }
    int units() const { return sem_value(&cv()->sleep_sem); }
    bool mutex_free() const { return mutex->claim_count == -1; }
    // n waiters enrolled and all of them past their mutex release.
    bool asleep(int n) const { return cv()->enrolled_count - cv()->abandoned_count == n && mutex_free(); }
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

    static unsigned __stdcall run(void *arg) {
        auto *w = static_cast<waiter *>(arg);
        pthread_mutex_lock(&w->f->mutex);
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

// Holds back the next post to one semaphore (from inside the library) until
// released, so the state between a wake-up's accounting and its post can be
// looked at: nobody can be woken meanwhile.
struct held_post {
    static inline BOOL(WINAPI *original)(HANDLE, LONG, LPLONG) = nullptr;
    static inline held_post *armed = nullptr;

    HANDLE target;
    LONG units = 0;
    qt::signal arrived, go;

    static BOOL WINAPI hook(HANDLE h, LONG n, LPLONG previous) {
        held_post *p = armed;
        if (p != nullptr && h == p->target) {
            armed = nullptr;
            p->units = n;
            p->arrived.raise();
            p->go.wait();
        }
        return original(h, n, previous);
    }
    explicit held_post(sem_t sem) : target(sem->sem_handle) {
        if (original == nullptr) {
            REQUIRE(fault::patch_import(fault::library_module(), "kernel32.dll", "ReleaseSemaphore",
                                        reinterpret_cast<void *>(hook),
                                        reinterpret_cast<void **>(&original)));
        }
        armed = this;
    }
    ~held_post() {
        armed = nullptr;
        go.raise();
    }
    void release() { go.raise(); }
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
