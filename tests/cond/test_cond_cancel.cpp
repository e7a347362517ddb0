// Cancellation of condition-variable waiters: asleep, after being selected
// in an open cycle, and at the gate. Cleanup handlers run with the mutex
// held, and the condition variable stays usable and destroyable.
#include "test_cond_support.h"

using ct::caller;
using ct::counts;
using ct::eventually;
using ct::fixture;
using ct::held_post;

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
    // Cancels it and checks how it ended.
    void cancel_and_check() {
        CHECK(pthread_cancel(thread) == 0);
        void *status = nullptr;
        REQUIRE(ct::join_within(thread, &status) == 0);
        CHECK(status == PTHREAD_CANCELED);
        CHECK(handler_runs == 1);
        CHECK(held_in_handler == 1);
        CHECK(unlocked_in_handler == 0);
    }
};

// After the cancellations: another waiter is woken normally.
void still_usable(fixture &f) {
    ct::waiter w;
    w.start(f);
    REQUIRE(eventually([&] { return f.cv()->enrolled_count - f.cv()->abandoned_count >= 1 && f.mutex_free(); }));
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
        CHECK(f.now() == counts{1, 1, 0});  // left unselected
        CHECK(f.gate() == 1);
        CHECK(pthread_cond_destroy(&f.cond) == 0);  // nobody is left
        REQUIRE(pthread_cond_init(&f.cond, nullptr) == 0);
        still_usable(f);
    }
}

TEST_CASE("a selected waiter cancelled before its unit comes: the cycle still ends") {
    fixture f;
    victim v(f, false);
    REQUIRE(eventually([&] { return f.asleep(1); }));
    {
        held_post held(f.cv()->sleep_sem);
        caller signal(pthread_cond_signal, &f.cond);
        REQUIRE(held.arrived.wait());
        CHECK(f.now() == counts{0, 0, 1});
        v.cancel_and_check();
        // It left as the cycle's selected waiter and reopened the gate.
        CHECK(f.now() == counts{0, 0, 0});
        CHECK(f.gate() == 1);
        held.release();
        REQUIRE(signal.join());
        CHECK(signal.rc == 0);
    }
    // The unit stays for a later waiter: a spurious wake-up, not a hang.
    CHECK(f.units() == 1);
    REQUIRE(pthread_mutex_lock(&f.mutex) == 0);
    CHECK(pthread_cond_wait(&f.cond, &f.mutex) == 0);
    CHECK(pthread_mutex_unlock(&f.mutex) == 0);
    CHECK(f.units() == 0);
    still_usable(f);
}

TEST_CASE("a waiter cancelled at the gate unwinds holding its mutex and is never counted") {
    fixture f;
    ct::waiter first;
    first.start(f);
    REQUIRE(eventually([&] { return f.asleep(1); }));
    held_post held(f.cv()->sleep_sem);
    caller signal(pthread_cond_signal, &f.cond);
    REQUIRE(held.arrived.wait());

    victim v(f, true);
    REQUIRE(eventually([&] { return f.mutex->owner == v.thread; }));
    Sleep(50);
    CHECK(f.gate() == 0);
    v.cancel_and_check();
    CHECK(v.returned == 0);
    CHECK(f.now() == counts{0, 0, 1});  // the cycle is untouched

    held.release();
    REQUIRE(signal.join());
    REQUIRE(first.join());
    CHECK(first.rc == 0);
    CHECK(f.now() == counts{0, 0, 0});
    CHECK(f.gate() == 1);
    still_usable(f);
}

namespace {

// A thread made with _beginthreadex, so its record is adopted: it ends on
// cancellation without running cleanup handlers.
struct foreign_waiter {
    fixture *f;
    bool timed;
    pthread_t self = nullptr;
    qt::signal ready;
    volatile LONG returned = 0;
    HANDLE thread = nullptr;

    static unsigned __stdcall run(void *arg) {
        auto *w = static_cast<foreign_waiter *>(arg);
        timespec deadline = ct::deadline_in(60000);
        w->self = pthread_self();
        pthread_mutex_lock(&w->f->mutex);
        w->ready.raise();
        for (;;) {
            if (w->timed) {
                pthread_cond_timedwait(&w->f->cond, &w->f->mutex, &deadline);
            } else {
                pthread_cond_wait(&w->f->cond, &w->f->mutex);
            }
            InterlockedIncrement(&w->returned);
        }
    }
    foreign_waiter(fixture &fx, bool t) : f(&fx), timed(t) {
        thread = qt::start_raw(run, this);
        REQUIRE(ready.wait());
    }
};

}  // namespace

TEST_CASE("a foreign thread cancelled asleep leaves the counters whole and the mutex free") {
    for (bool timed : {false, true}) {
        for (bool selected : {false, true}) {
            CAPTURE(timed);
            CAPTURE(selected);
            fixture f;
            foreign_waiter w(f, timed);
            REQUIRE(eventually([&] { return f.asleep(1); }));
            if (selected) {
                held_post held(f.cv()->sleep_sem);
                caller signal(pthread_cond_signal, &f.cond);
                REQUIRE(held.arrived.wait());
                CHECK(pthread_cancel(w.self) == 0);
                REQUIRE(qt::join_raw(w.thread));
                CHECK(f.now() == counts{0, 0, 0});  // it left as the selected one
                CHECK(f.gate() == 1);
                held.release();
                REQUIRE(signal.join());
                CHECK(f.units() == 1);  // for a later waiter
            } else {
                CHECK(pthread_cancel(w.self) == 0);
                REQUIRE(qt::join_raw(w.thread));
                CHECK(f.now() == counts{1, 1, 0});
                CHECK(f.gate() == 1);
            }
            CHECK(w.returned == 0);
            CHECK(f.mutex_free());
            if (!selected) {
                still_usable(f);
            }
        }
    }
}
