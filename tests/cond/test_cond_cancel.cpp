// Cancellation of condition-variable waiters: asleep, and woken by a signal
// as the request comes. Cleanup handlers run with the mutex held, no signal
// is lost, and the condition variable stays usable and destroyable.
#include "test_cond_support.h"

using ct::eventually;
using ct::fixture;

namespace {

// A created thread that waits on the fixture's condition variable inside a
// cleanup handler of its own, until it is cancelled.
struct victim {
    fixture *f;
    bool timed;
    pthread_t thread = nullptr;
    volatile LONG handler_runs = 0;
    volatile LONG held_in_handler = 0;
    volatile LONG unlocked_in_handler = -1;
    volatile LONG returned = 0;

    static void handler(void *arg) {
        auto *v = static_cast<victim *>(arg);
        v->held_in_handler = v->f->mutex->owner == pthread_self();
        v->unlocked_in_handler = pthread_mutex_unlock(&v->f->mutex);
        InterlockedIncrement(&v->handler_runs);
    }
    static void *run(void *arg) {
        auto *v = static_cast<victim *>(arg);
        timespec deadline = ct::deadline_in(60000);
        pthread_mutex_lock(&v->f->mutex);
        pthread_cleanup_push(handler, v);
        while (v->returned < 1000) {  // a spurious wake-up waits again
            if (v->timed) {
                pthread_cond_timedwait(&v->f->cond, &v->f->mutex, &deadline);
            } else {
                pthread_cond_wait(&v->f->cond, &v->f->mutex);
            }
            InterlockedIncrement(&v->returned);
        }
        pthread_cleanup_pop(1);
        return nullptr;
    }
    victim(fixture &fx, bool t) : f(&fx), timed(t) {
        REQUIRE(pthread_create(&thread, nullptr, run, this) == 0);
    }
    // Checks that it ended by the cancellation, its handler run once with
    // the mutex held.
    void check_cancelled() {
        void *status = nullptr;
        REQUIRE(ct::join_within(thread, &status) == 0);
        CHECK(status == PTHREAD_CANCELED);
        CHECK(handler_runs == 1);
        CHECK(held_in_handler == 1);
        CHECK(unlocked_in_handler == 0);
    }
    void cancel_and_check() {
        CHECK(pthread_cancel(thread) == 0);
        check_cancelled();
    }
};

// After the cancellations: another waiter is woken normally.
void still_usable(fixture &f) {
    ct::waiter w;
    w.start(f);
    REQUIRE(eventually([&] { return f.queued() >= 1 && f.mutex_free(); }));
    CHECK(pthread_cond_signal(&f.cond) == 0);
    REQUIRE(w.join());
    CHECK(w.rc == 0);
    CHECK(w.held_after);
}

}  // namespace

TEST_CASE("a waiter cancelled asleep takes its mutex back before its own handler runs") {
    for (bool timed : {false, true}) {
        CAPTURE(timed);
        fixture f;
        victim v(f, timed);
        REQUIRE(eventually([&] { return f.asleep(1); }));
        v.cancel_and_check();
        CHECK(v.returned == 0);
        CHECK(f.mutex_free());
        CHECK(f.quiet());  // it took itself off the queue
        CHECK(pthread_cond_destroy(&f.cond) == 0);  // nobody is left
        REQUIRE(pthread_cond_init(&f.cond, nullptr) == 0);
        still_usable(f);
    }
}

TEST_CASE("a waiter signalled and cancelled before it runs: the signal wakes exactly one thread") {
    // The victim was queued first, so the signal picks it; it is cancelled
    // before it can run. Either it takes the wake-up (its wait returns, and
    // it acts on the request at its next wait) or it passes it on to the
    // other waiter: never both, never neither.
    for (bool cancel_first : {false, true}) {
        CAPTURE(cancel_first);
        fixture f;
        victim v(f, false);
        REQUIRE(eventually([&] { return f.asleep(1); }));
        ct::waiter other;
        other.start(f);
        REQUIRE(eventually([&] { return f.asleep(2); }));
        HANDLE handle = pthread_getw32threadhandle_np(v.thread);
        ct::suspend_parked(handle, v.thread);
        if (cancel_first) {
            CHECK(pthread_cancel(v.thread) == 0);
        }
        CHECK(pthread_cond_signal(&f.cond) == 0);
        if (!cancel_first) {
            CHECK(pthread_cancel(v.thread) == 0);
        }
        ResumeThread(handle);
        v.check_cancelled();
        auto woken = [&] { return v.returned + (other.finished() ? 1 : 0); };
        CHECK(eventually([&] { return woken() >= 1; }, 5000));
        Sleep(100);
        CHECK(woken() == 1);
        if (!other.finished()) {
            CHECK(pthread_cond_signal(&f.cond) == 0);
        }
        REQUIRE(other.join());
        CHECK(other.rc == 0);
        CHECK(other.held_after);
        CHECK(f.quiet());
        still_usable(f);
    }
}

namespace {

// A thread made with _beginthreadex, so its record is adopted. Cancelled,
// it runs its cleanup handlers as a created thread does: its handler finds
// the mutex held by its own thread, and releases it.
struct foreign_waiter {
    fixture *f;
    bool timed;
    pthread_t self = nullptr;
    qt::signal ready;
    volatile LONG returned = 0;
    volatile LONG handler_unlock = -1;  // 0: the handler's thread held the mutex
    HANDLE thread = nullptr;

    static void release(void *arg) {
        auto *w = static_cast<foreign_waiter *>(arg);
        w->handler_unlock = pthread_mutex_unlock(&w->f->mutex);
    }
    static unsigned __stdcall run(void *arg) {
        auto *w = static_cast<foreign_waiter *>(arg);
        timespec deadline = ct::deadline_in(60000);
        w->self = pthread_self();
        pthread_mutex_lock(&w->f->mutex);
        pthread_cleanup_push(release, w);
        w->ready.raise();
        for (;;) {
            if (w->timed) {
                pthread_cond_timedwait(&w->f->cond, &w->f->mutex, &deadline);
            } else {
                pthread_cond_wait(&w->f->cond, &w->f->mutex);
            }
            InterlockedIncrement(&w->returned);
        }
        pthread_cleanup_pop(0);
        return 0;
    }
    foreign_waiter(fixture &fx, bool t) : f(&fx), timed(t) {
        thread = qt::start_raw(run, this);
        REQUIRE(ready.wait());
    }
};

}  // namespace

TEST_CASE("a foreign thread cancelled asleep leaves the queue whole and its handler the mutex") {
    for (bool timed : {false, true}) {
        for (bool signalled : {false, true}) {
            CAPTURE(timed);
            CAPTURE(signalled);
            fixture f;
            foreign_waiter w(f, timed);
            REQUIRE(eventually([&] { return f.asleep(1); }));
            if (signalled) {
                // Woken and cancelled before it runs again.
                ct::suspend_parked(w.thread, w.self);
                CHECK(pthread_cond_signal(&f.cond) == 0);
                CHECK(pthread_cancel(w.self) == 0);
                ResumeThread(w.thread);
            } else {
                CHECK(pthread_cancel(w.self) == 0);
            }
            REQUIRE(qt::join_raw(w.thread));
            CHECK(w.returned <= (signalled ? 1 : 0));
            CHECK(w.handler_unlock == 0);
            CHECK(f.quiet());
            CHECK(f.mutex_free());
            still_usable(f);
        }
    }
}
