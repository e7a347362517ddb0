// Shared by the mutex test programs: a mutex of one kind, and a peer
// thread that runs one mutex operation at a time when told to.
#pragma once

#include "doctest.h"
#include "quorv_test.h"
#include "mutex/mutex.h"

#include <errno.h>
#include <initializer_list>

namespace {

[[maybe_unused]] const int kinds[] = {PTHREAD_MUTEX_NORMAL, PTHREAD_MUTEX_RECURSIVE, PTHREAD_MUTEX_ERRORCHECK};

// A mutex of one kind, made for one test case.
struct fixture {
    pthread_mutex_t mutex = nullptr;
    explicit fixture(int kind) { REQUIRE(qt::init_mutex(&mutex, kind) == 0); }
    ~fixture() {
        if (mutex != nullptr) {
            pthread_mutex_destroy(&mutex);
        }
    }
    quorv_mutex_record *record() const { return mutex; }
    // Nothing held, nobody counted as waiting, no hand-over pending: what a
    // mutex must come back to once every user has left.
    bool quiet() const { return mutex->state == 0 && mutex->owner == nullptr; }
    bool held() const { return (mutex->state & QUORV_LOCK_HELD) != 0; }
};

// A worker thread that runs one mutex operation when told, then reports.
struct peer {
    pthread_mutex_t *mutex = nullptr;
    int (*op)(pthread_mutex_t *) = nullptr;  // null: timed lock
    timespec deadline{};
    const timespec *deadline_arg = nullptr;
    int rc = -1;
    qt::signal go, done;
    HANDLE thread = nullptr;
    bool quit = false;
    pthread_t self = nullptr;

    static unsigned __stdcall run(void *arg) {
        auto *p = static_cast<peer *>(arg);
        p->self = pthread_self();
        for (;;) {
            if (!p->go.wait()) {
                return 1;
            }
            if (p->quit) {
                return 0;
            }
            p->rc = p->op != nullptr ? p->op(p->mutex)
                                     : pthread_mutex_timedlock(p->mutex, p->deadline_arg);
            p->done.raise();
        }
    }
    explicit peer(pthread_mutex_t *m) : mutex(m) { thread = qt::start_raw(run, this); }
    ~peer() {
        quit = true;
        go.raise();
        qt::join_raw(thread);
    }
    void start(int (*f)(pthread_mutex_t *)) {
        op = f;
        go.raise();
    }
    // A timed lock until *until (null: no deadline).
    void start_timed(const timespec *until) {
        if (until != nullptr) {
            deadline = *until;
        }
        deadline_arg = until != nullptr ? &deadline : nullptr;
        start(nullptr);
    }
    // The operation's result, after waiting for it.
    int finish() {
        REQUIRE(done.wait());
        return rc;
    }
    int call(int (*f)(pthread_mutex_t *)) {
        start(f);
        return finish();
    }
    // True while the started operation has not ended after ms.
    bool still_blocked(DWORD ms = 100) { return !done.wait(ms); }
};

}  // namespace
