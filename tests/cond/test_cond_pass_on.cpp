// A waiter that a signal chooses just as it gives up (its time is out, or
// it acts on a cancel request) must pass the wake-up on to the next waiter.
// The window in which only the waiter itself can do so: it has given up,
// and the signal chooses it before it has taken the queue lock back to
// leave the queue. The test stages exactly that, on any number of
// processors; test_cond_no_lost_signal.cpp races the signal against the
// time-out and the cancellation around it.
#include "test_cancel_util.h"
#include "test_cond_support.h"

namespace {

constexpr long long DOOMED_DEADLINE_MS = 500;
constexpr DWORD PASSED_ON_BOUND_MS = 5000;

// Waits once, timed or until cancelled; its cleanup handler gives the
// mutex back.
struct doomed {
    ct::fixture *f = nullptr;
    bool timed = false;
    timespec deadline{};
    int rc = -1;
    volatile LONG handler_runs = 0;
    pthread_t thread = nullptr;

    static void unlock(void *arg) {
        auto *d = static_cast<doomed *>(arg);
        pthread_mutex_unlock(&d->f->mutex);
        InterlockedIncrement(&d->handler_runs);
    }
    static void *run(void *arg) {
        auto *d = static_cast<doomed *>(arg);
        pthread_mutex_lock(&d->f->mutex);
        pthread_cleanup_push(unlock, d);
        d->rc = d->timed ? pthread_cond_timedwait(&d->f->cond, &d->f->mutex, &d->deadline)
                         : pthread_cond_wait(&d->f->cond, &d->f->mutex);
        pthread_cleanup_pop(1);
        return nullptr;
    }
};

// The queue lock taken as a thread that finds it free takes it.
void hold_queue_lock(quorv_cond_record *cv) {
    REQUIRE(ct::eventually([&] { return quorv_lock_word_try(&cv->queue_lock); }));
}

// Given back free, with the waiter counted on it left asleep: the next
// holder's release owes it the wake.
void free_queue_lock(quorv_cond_record *cv) {
    LONG seen = cv->queue_lock;
    REQUIRE((seen & QUORV_LOCK_HELD) != 0);
    LONG freed = seen & ~(QUORV_LOCK_HELD | QUORV_LOCK_HANDOFF);
    REQUIRE(InterlockedCompareExchange(&cv->queue_lock, freed, seen) == seen);
}

}  // namespace

TEST_CASE("a waiter that a signal chooses after it gave up, before it left the queue, passes the wake-up on") {
    for (bool cancelled : {false, true}) {
        CAPTURE(cancelled);
        ct::fixture f(PTHREAD_MUTEX_NORMAL);
        doomed d;
        d.f = &f;
        d.timed = !cancelled;
        d.deadline = ct::deadline_in(DOOMED_DEADLINE_MS);
        REQUIRE(pthread_create(&d.thread, nullptr, doomed::run, &d) == 0);
        HANDLE h = pthread_getw32threadhandle_np(d.thread);
        REQUIRE(ct::eventually([&] { return f.asleep(1); }));
        if (d.timed) {
            ct::suspend_parked(h, d.thread);  // its deadline waits for the rest
        }
        ct::waiter other;  // the younger waiter, which the signal is not for
        other.start(f);
        REQUIRE(ct::eventually([&] { return f.asleep(2); }));

        // The main thread holds the queue lock while the first waiter gives
        // up, which stops that waiter on its way to leave the queue.
        hold_queue_lock(f.cv());
        if (d.timed) {
            while (qt::ns_past(d.deadline) < 50 * qt::NS_PER_MS) {
                Sleep(10);
            }
            ResumeThread(h);
        } else {
            REQUIRE(pthread_cancel(d.thread) == 0);
        }
        REQUIRE(ct::eventually([&] { return f.cv()->queue_lock / QUORV_LOCK_WAITER == 1; }));
        // Stopped there, it cannot take the lock before the signal does:
        // the signal chooses it, the oldest waiter, which has given up.
        ct::suspend_parked(h, d.thread);
        free_queue_lock(f.cv());
        CHECK(f.queued() == 2);
        CHECK(pthread_cond_signal(&f.cond) == 0);
        ResumeThread(h);

        bool woken = ct::eventually([&] { return other.finished(); }, PASSED_ON_BOUND_MS);
        CHECK_MESSAGE(woken, "the signal went with the waiter that gave up");
        if (!woken) {
            pthread_mutex_lock(&f.mutex);
            pthread_cond_broadcast(&f.cond);
            pthread_mutex_unlock(&f.mutex);
        }
        REQUIRE(other.join());
        CHECK(other.rc == 0);
        void *status = nullptr;
        REQUIRE(qc::join_within(d.thread, &status) == 0);
        if (cancelled) {
            CHECK(status == PTHREAD_CANCELED);
        } else {
            CHECK(status == nullptr);
            CHECK(d.rc == ETIMEDOUT);
        }
        CHECK(d.handler_runs == 1);
        CHECK(f.quiet());
    }
}
