// A waiter that a signal has chosen, and that then times out or is
// cancelled, must pass the wake-up on to another waiter: the signal may not
// be lost with it. The test is a token protocol in which a lost wake-up
// hangs: each round the producer adds one token and signals once, and the
// only thread that takes tokens is an untimed consumer that sleeps until it
// is woken. A doomed waiter that went to sleep before the consumer (so it
// is the one a signal in arrival order chooses) leaves at about the moment
// of the signal, by time-out or cancellation, without taking the token.
// In staged rounds the doomed waiter is suspended across its deadline or
// its cancel request and the signal, so it is chosen and gone at once; in
// the others the signal falls at about its deadline or its cancellation.
// Neither reaches the one window in which only the waiter itself can pass
// the wake-up on; test_cond_pass_on.cpp stages that one.
#include "stress.h"
#include "test_cancel_util.h"

#include <initializer_list>

namespace {

constexpr int STAGED_ROUNDS = 40;       // per row: the doomed waiter suspended
constexpr int LOOSE_ROUNDS = 150;       // per row: left to the timing
constexpr long long STEP_US = 50;       // of the staircase in loose timed rounds
constexpr DWORD TOKEN_BOUND_MS = 5000;  // a token not taken by then was lost

// The objects of one test case and what its threads share. Never freed: a
// thread stuck after a failure may still use them.
struct table {
    pthread_mutex_t mutex = nullptr;  // errorcheck: handlers check they hold it
    pthread_cond_t cond = nullptr;
    int tokens = 0;                   // REQUIRES: mutex
    int consumer_waits = 0;           // waits the consumer began; REQUIRES: mutex
    int doomed_waits = 0;             // waits doomed waiters began; REQUIRES: mutex
    bool stop = false;                // REQUIRES: mutex
    volatile LONG taken = 0;          // tokens the consumer took
    volatile LONG passed_on = 0;      // woken doomed waiters that signalled again
    qs::faults faults;

    static table *make() {
        auto *t = new table;
        REQUIRE(qt::init_mutex(&t->mutex, PTHREAD_MUTEX_ERRORCHECK) == 0);
        REQUIRE(pthread_cond_init(&t->cond, nullptr) == 0);
        return t;
    }

    // Polls under the mutex until pred holds; false after ms.
    template <typename Pred>
    bool until(Pred pred, DWORD ms = 20000) {
        ULONGLONG end = qt::now_ms() + ms;
        for (;;) {
            pthread_mutex_lock(&mutex);
            bool ok = pred();
            pthread_mutex_unlock(&mutex);
            if (ok) {
                return true;
            }
            if (qt::now_ms() > end) {
                return false;
            }
            SwitchToThread();
        }
    }

    int doomed_waits_now() { return read_locked(doomed_waits); }
    int consumer_waits_now() { return read_locked(consumer_waits); }
    int read_locked(const int &field) {
        pthread_mutex_lock(&mutex);
        int n = field;
        pthread_mutex_unlock(&mutex);
        return n;
    }

    void produce_one() {
        pthread_mutex_lock(&mutex);
        ++tokens;
        int rc = pthread_cond_signal(&cond);
        pthread_mutex_unlock(&mutex);
        if (rc != 0) {
            faults.note("pthread_cond_signal gave %d", rc);
        }
    }

    // True when the consumer has taken `expected` tokens in time. Else the
    // wake-up was lost: a broadcast frees the consumer so the run can go on.
    bool taken_within_bound(LONG expected) {
        ULONGLONG end = qt::now_ms() + TOKEN_BOUND_MS;
        while (taken < expected) {
            if (qt::now_ms() > end) {
                pthread_mutex_lock(&mutex);
                pthread_cond_broadcast(&cond);
                pthread_mutex_unlock(&mutex);
                for (int i = 0; i < 20000 && taken < expected; ++i) {
                    Sleep(1);
                }
                return false;
            }
            Sleep(0);
        }
        return true;
    }

    // A woken doomed waiter declines the token, as a consumer hands on
    // what it does not take: it signals again.
    // REQUIRES: mutex
    void decline() {
        if (tokens > 0) {
            InterlockedIncrement(&passed_on);
            pthread_cond_signal(&cond);
        }
    }
};

// Untimed, and the only taker of tokens: it sleeps until some wake-up
// comes. Each wait begins when the main thread says so, after the doomed
// waiter's, so that it is the younger waiter.
struct consumer {
    table *t;
    qt::signal go;
    pthread_t thread = nullptr;

    explicit consumer(table *tab) : t(tab) {
        REQUIRE(pthread_create(&thread, nullptr, run, this) == 0);
    }
    static void *run(void *arg) {
        auto *c = static_cast<consumer *>(arg);
        table &t = *c->t;
        for (;;) {
            c->go.wait(INFINITE);
            pthread_mutex_lock(&t.mutex);
            ++t.consumer_waits;
            while (t.tokens == 0 && !t.stop) {
                int rc = pthread_cond_wait(&t.cond, &t.mutex);
                if (rc != 0) {
                    t.faults.note("the consumer's wait gave %d", rc);
                }
            }
            bool stop = t.stop;
            if (t.tokens > 0) {
                --t.tokens;
                InterlockedIncrement(&t.taken);
            }
            pthread_mutex_unlock(&t.mutex);
            if (stop) {
                return nullptr;
            }
        }
    }
    // Starts the consumer's next wait; true once it is inside it.
    bool waits() {
        int before = t->consumer_waits_now();
        go.raise();
        return t->until([&] { return t->consumer_waits > before; });
    }
    bool stop() {
        pthread_mutex_lock(&t->mutex);
        t->stop = true;
        pthread_cond_broadcast(&t->cond);
        pthread_mutex_unlock(&t->mutex);
        go.raise();
        return qc::join_within(thread, nullptr) == 0;
    }
};

// Waits until its deadline and leaves, round after round.
struct timed_waiter {
    table *t;
    long long ahead_ms;
    qt::signal go, done;
    timespec deadline{};
    volatile LONG quit = 0;
    volatile LONG timeouts = 0;
    HANDLE thread = nullptr;

    timed_waiter(table *tab, long long ahead) : t(tab), ahead_ms(ahead) {
        thread = qt::start_raw(run, this);
    }

    static unsigned __stdcall run(void *arg) {
        auto *w = static_cast<timed_waiter *>(arg);
        table &t = *w->t;
        for (;;) {
            w->go.wait(INFINITE);
            if (w->quit != 0) {
                return 0;
            }
            w->deadline = qs::deadline_in(w->ahead_ms);
            pthread_mutex_lock(&t.mutex);
            ++t.doomed_waits;
            for (;;) {
                int rc = pthread_cond_timedwait(&t.cond, &t.mutex, &w->deadline);
                if (rc == ETIMEDOUT) {
                    InterlockedIncrement(&w->timeouts);
                    break;
                }
                if (rc != 0) {
                    t.faults.note("the timed waiter's wait gave %d", rc);
                    break;
                }
                if (t.tokens > 0) {
                    t.decline();
                    break;
                }
            }
            pthread_mutex_unlock(&t.mutex);
            w->done.raise();
        }
    }
};

// Waits (without a deadline, or with one far ahead) until cancelled. Its
// cleanup handler checks that the wait gave the mutex back to this very
// thread before the handler ran.
struct cancelled_waiter {
    table *t;
    bool timed;
    pthread_t thread = nullptr;
    volatile LONG handler_runs = 0;
    volatile LONG relock_rc = -1;   // EDEADLK: the handler's thread holds it
    volatile LONG unlock_rc = -1;   // 0: and may release it

    cancelled_waiter(table *tab, bool t_) : t(tab), timed(t_) {}

    static void handler(void *arg) {
        auto *w = static_cast<cancelled_waiter *>(arg);
        w->relock_rc = pthread_mutex_lock(&w->t->mutex);
        w->unlock_rc = pthread_mutex_unlock(&w->t->mutex);
        InterlockedIncrement(&w->handler_runs);
    }
    static void *run(void *arg) {
        auto *w = static_cast<cancelled_waiter *>(arg);
        table &t = *w->t;
        timespec until = qs::deadline_in(600000);
        pthread_mutex_lock(&t.mutex);
        ++t.doomed_waits;
        pthread_cleanup_push(handler, w);
        for (;;) {
            int rc = w->timed ? pthread_cond_timedwait(&t.cond, &t.mutex, &until)
                              : pthread_cond_wait(&t.cond, &t.mutex);
            if (rc != 0) {
                t.faults.note("the cancelled waiter's wait gave %d", rc);
            }
            t.decline();
        }
        pthread_cleanup_pop(0);
        return nullptr;
    }
    // Started, and inside its wait.
    static cancelled_waiter *start(table *t, bool timed) {
        auto *w = new cancelled_waiter(t, timed);
        int before = t->doomed_waits_now();
        REQUIRE(pthread_create(&w->thread, nullptr, run, w) == 0);
        REQUIRE(t->until([&] { return t->doomed_waits > before; }));
        return w;
    }
    // Joined; true when it ended cancelled, its handler run once holding
    // the mutex. Freed then (leaked if it did not end: it may still run).
    static bool ended_right(cancelled_waiter *w) {
        void *status = nullptr;
        bool joined = qc::join_within(w->thread, &status) == 0;
        bool right = joined && status == PTHREAD_CANCELED && w->handler_runs == 1 &&
                     w->relock_rc == EDEADLK && w->unlock_rc == 0;
        if (joined) {
            delete w;
        }
        return right;
    }
};

// Suspends victim for idle_ms, then runs acts (a signal, a cancel request)
// while it stays suspended, from a thread of their own: a victim stopped
// inside the system's address wait may hold the lock that a wake needs for
// the moment, and the resume that releases it must come whatever the acts
// are doing. The acts get a few milliseconds to themselves, which is all
// they need otherwise.
template <typename Acts>
void while_suspended(HANDLE victim, DWORD idle_ms, Acts acts) {
    struct runner {
        Acts *acts;
        static unsigned __stdcall run(void *arg) {
            (*static_cast<runner *>(arg)->acts)();
            return 0;
        }
    } r{&acts};
    SuspendThread(victim);
    Sleep(idle_ms);
    HANDLE h = qt::start_raw(runner::run, &r);
    WaitForSingleObject(h, 5);
    ResumeThread(victim);
    qt::join_raw(h, INFINITE);
}

struct outcome {
    int rounds = 0;
    int lost = 0;         // tokens nobody took: a swallowed wake-up
    int ended_wrong = 0;  // a doomed waiter that did not end as it should
};

outcome timed_rounds(table &t, consumer &c, bool staged) {
    outcome out;
    auto *w = new timed_waiter(&t, staged ? 20 : 6);
    unsigned rng = 12345;
    LONG base = t.taken;
    long long offset_us = 0;
    LONG timeouts_before = 0;
    for (int round = 0; round < (staged ? STAGED_ROUNDS : LOOSE_ROUNDS) && out.lost == 0; ++round) {
        // Once it is in its wait (or has even left it again), the consumer.
        int before = t.doomed_waits_now();
        w->go.raise();
        if (!t.until([&] { return t.doomed_waits > before; }) || !c.waits()) {
            t.faults.note("timed round %d: a waiter did not start waiting", round);
            break;
        }
        long long left_ms = qs::ms_until(w->deadline);
        if (staged) {
            // Its deadline passes while it cannot run; then the signal.
            while_suspended(w->thread, static_cast<DWORD>(left_ms > 0 ? left_ms + 3 : 3),
                            [&] { t.produce_one(); });
        } else {
            // The signal where a time-out and a wake-up are equally likely:
            // a staircase that steps earlier after each time-out and later
            // after each wake-up, with some dither.
            long long dither_us = long(qs::next_random(&rng) % 200) - 100;
            long long wait_us = left_ms * 1000 + offset_us + dither_us;
            qs::pause_us(wait_us > 0 ? static_cast<unsigned>(wait_us) : 0);
            t.produce_one();
        }
        ++out.rounds;
        out.lost += t.taken_within_bound(base + out.rounds) ? 0 : 1;
        if (!w->done.wait(20000)) {
            ++out.ended_wrong;
            return out;  // still inside its wait: leave it be
        }
        bool timed_out = w->timeouts != timeouts_before;
        timeouts_before = w->timeouts;
        offset_us += timed_out ? -STEP_US : STEP_US;
    }
    MESSAGE("timed waiter, ", doctest::String(staged ? "suspended" : "on time"),
            ": ", out.rounds, " rounds, ", w->timeouts, " timed out");
    w->quit = 1;
    w->go.raise();
    qt::join_raw(w->thread);
    delete w;
    return out;
}

outcome cancel_rounds(table &t, consumer &c, bool staged) {
    outcome out;
    unsigned rng = 54321;
    LONG base = t.taken;
    for (int round = 0; round < (staged ? STAGED_ROUNDS : LOOSE_ROUNDS) && out.lost == 0; ++round) {
        cancelled_waiter *w = cancelled_waiter::start(&t, round % 3 == 2);
        if (!c.waits()) {
            t.faults.note("cancel round %d: the consumer did not start waiting", round);
            break;
        }
        HANDLE h = pthread_getw32threadhandle_np(w->thread);
        bool cancel_first = round % 2 == 0;
        int cancelled = 0;
        auto acts = [&] {
            cancelled = cancel_first ? pthread_cancel(w->thread) : 0;
            if (!cancel_first) {
                t.produce_one();
            }
            if (!staged) {
                qs::pause_us(qs::next_random(&rng) % 100);
            }
            if (cancel_first) {
                t.produce_one();
            } else {
                cancelled = pthread_cancel(w->thread);
            }
        };
        if (staged) {
            while_suspended(h, 0, acts);
        } else {
            acts();
        }
        if (cancelled != 0) {
            t.faults.note("cancel round %d: pthread_cancel gave %d", round, cancelled);
        }
        ++out.rounds;
        out.lost += t.taken_within_bound(base + out.rounds) ? 0 : 1;
        out.ended_wrong += cancelled_waiter::ended_right(w) ? 0 : 1;
    }
    MESSAGE("cancelled waiter, ", doctest::String(staged ? "suspended" : "on time"),
            ": ", out.rounds, " rounds");
    return out;
}

}  // namespace

TEST_CASE("a chosen waiter that times out or is cancelled does not swallow the signal") {
    qs::watchdog dog("the token rounds", 90000);
    table *t = table::make();
    consumer c(t);
    struct {
        bool cancelled;
        bool staged;
    } rows[] = {{false, true}, {false, false}, {true, true}, {true, false}};
    for (auto r : rows) {
        CAPTURE(r.cancelled);
        CAPTURE(r.staged);
        outcome out = r.cancelled ? cancel_rounds(*t, c, r.staged) : timed_rounds(*t, c, r.staged);
        CHECK(out.rounds == (r.staged ? STAGED_ROUNDS : LOOSE_ROUNDS));
        CHECK_MESSAGE(out.lost == 0, "a token was left untaken: the signal was lost");
        CHECK(out.ended_wrong == 0);
        InterlockedIncrement(&dog.progress);
    }
    MESSAGE(t->passed_on, " wake-ups reached a doomed waiter, which passed them on");
    CHECK(c.stop());
    CHECK_MESSAGE(t->faults.count == 0, doctest::String(t->faults.what()));
    CHECK(t->tokens == 0);
}

TEST_CASE("a cancelled waiter runs its handler holding the mutex; the variable lives on") {
    for (bool timed : {false, true}) {
        CAPTURE(timed);
        table *t = table::make();
        cancelled_waiter *w = cancelled_waiter::start(t, timed);
        Sleep(20);  // asleep
        CHECK(pthread_cancel(w->thread) == 0);
        CHECK(cancelled_waiter::ended_right(w));
        // Still usable: a waiter is woken by one signal, then it is destroyed.
        consumer c(t);
        REQUIRE(c.waits());
        t->produce_one();
        CHECK(t->taken_within_bound(1));
        CHECK(c.stop());
        CHECK(pthread_cond_destroy(&t->cond) == 0);
        CHECK(pthread_mutex_destroy(&t->mutex) == 0);
        CHECK_MESSAGE(t->faults.count == 0, doctest::String(t->faults.what()));
        delete t;
    }
}
