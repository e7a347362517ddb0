// Timed mutex locking: the results that never wait, a timed claimant that
// waits and gives up, and the race between a release and timed claimants
// giving up. Deadlines against the clock (never early, far past, far
// future, malformed) are checked for every timed wait in tests/park.
#include "test_mutex_support.h"
#include "test_clock.h"

#include <limits.h>

namespace {

timespec now_plus_ms(long long ms) {
    return qt::deadline_in_ms(ms);
}

// Held, and nobody else counted or asking for a hand-over: what a holder's
// mutex must look like once every other claimant has given up.
bool held_alone(const fixture &f) {
    return f.record()->state == QUORV_LOCK_HELD;
}

}  // namespace

TEST_CASE("a mutex that is free is taken at once, whatever the deadline") {
    const timespec past = now_plus_ms(-5000);
    const timespec bad_low{past.tv_sec, -1};
    const timespec bad_high{past.tv_sec, 1000000000};
    const timespec ancient{INT_MIN, 0};
    for (int kind : kinds) {
        CAPTURE(kind);
        fixture f(kind);
        for (const timespec *d : {&past, &bad_low, &bad_high, &ancient, static_cast<const timespec *>(nullptr)}) {
            CHECK(pthread_mutex_timedlock(&f.mutex, d) == 0);
            CHECK(held_alone(f));
            CHECK(f.record()->hold_depth == 1);
            CHECK(pthread_mutex_unlock(&f.mutex) == 0);
        }
    }
    pthread_mutex_t word = PTHREAD_MUTEX_INITIALIZER;
    CHECK(pthread_mutex_timedlock(&word, &past) == 0);  // creates a static word
    CHECK(pthread_mutex_unlock(&word) == 0);
    CHECK(pthread_mutex_destroy(&word) == 0);
    pthread_mutex_t empty = nullptr;
    CHECK(pthread_mutex_timedlock(&empty, &past) == EINVAL);
    CHECK(pthread_mutex_timedlock(nullptr, &past) == EINVAL);
}

TEST_CASE("the holder relocking: EDEADLK or a nested hold, whatever the deadline") {
    const timespec past = now_plus_ms(-300);
    const timespec later = now_plus_ms(60000);
    const timespec bad{later.tv_sec, -5};
    for (const timespec *d : {&past, &later, &bad, static_cast<const timespec *>(nullptr)}) {
        fixture check(PTHREAD_MUTEX_ERRORCHECK);
        REQUIRE(pthread_mutex_lock(&check.mutex) == 0);
        CHECK(pthread_mutex_timedlock(&check.mutex, d) == EDEADLK);
        CHECK(held_alone(check));
        CHECK(pthread_mutex_unlock(&check.mutex) == 0);

        fixture rec(PTHREAD_MUTEX_RECURSIVE);
        REQUIRE(pthread_mutex_lock(&rec.mutex) == 0);
        CHECK(pthread_mutex_timedlock(&rec.mutex, d) == 0);
        CHECK(rec.record()->hold_depth == 2);
        CHECK(held_alone(rec));
        CHECK(pthread_mutex_unlock(&rec.mutex) == 0);
        CHECK(pthread_mutex_unlock(&rec.mutex) == 0);
        CHECK(rec.quiet());
    }
}

TEST_CASE("a mutex held elsewhere: past, null and malformed deadlines give up without waiting") {
    const timespec past300 = now_plus_ms(-300);
    const timespec ancient{INT_MIN, 0};
    const timespec bad_low = [] { timespec t = now_plus_ms(60000); t.tv_nsec = -1; return t; }();
    const timespec bad_high = [] { timespec t = now_plus_ms(60000); t.tv_nsec = 1000000000; return t; }();
    struct {
        const char *what;
        const timespec *deadline;
        int rc;
    } cases[] = {
        {"300 ms ago", &past300, ETIMEDOUT},
        {"long ago", &ancient, ETIMEDOUT},
        {"no deadline", nullptr, EINVAL},
        {"negative nanoseconds", &bad_low, EINVAL},
        {"a whole second of nanoseconds", &bad_high, EINVAL},
    };
    for (int kind : kinds) {
        for (auto &c : cases) {
            CAPTURE(kind);
            CAPTURE(c.what);
            fixture f(kind);
            peer holder(&f.mutex);
            REQUIRE(holder.call(pthread_mutex_lock) == 0);
            ULONGLONG t0 = qt::now_ms();
            CHECK(pthread_mutex_timedlock(&f.mutex, c.deadline) == c.rc);
            CHECK(qt::now_ms() - t0 < 5000);
            CHECK(held_alone(f));  // as before the call
            CHECK(holder.call(pthread_mutex_unlock) == 0);
            CHECK(f.quiet());
            CHECK(pthread_mutex_trylock(&f.mutex) == 0);
            CHECK(pthread_mutex_unlock(&f.mutex) == 0);
        }
    }
}

TEST_CASE("a timed claimant that waited and gave up leaves nothing behind") {
    // Long enough to be counted as parked, and to ask for a hand-over: a
    // count or a request left behind would make the holder's release wake
    // or grant to nobody.
    for (int kind : kinds) {
        CAPTURE(kind);
        fixture f(kind);
        peer holder(&f.mutex);
        REQUIRE(holder.call(pthread_mutex_lock) == 0);
        for (long long ms : {1LL, 30LL, 250LL}) {
            CAPTURE(ms);
            const timespec deadline = now_plus_ms(ms);
            CHECK(pthread_mutex_timedlock(&f.mutex, &deadline) == ETIMEDOUT);
            CHECK(held_alone(f));
        }
        CHECK(holder.call(pthread_mutex_unlock) == 0);
        CHECK(f.quiet());
        CHECK(pthread_mutex_trylock(&f.mutex) == 0);
        CHECK(pthread_mutex_unlock(&f.mutex) == 0);
    }
}

TEST_CASE("a timed waiter is handed the mutex by the release") {
    for (int kind : kinds) {
        CAPTURE(kind);
        fixture f(kind);
        peer waiter(&f.mutex);
        REQUIRE(pthread_mutex_lock(&f.mutex) == 0);
        const timespec deadline = now_plus_ms(20000);
        waiter.start_timed(&deadline);
        CHECK(waiter.still_blocked());
        CHECK(pthread_mutex_unlock(&f.mutex) == 0);
        CHECK(waiter.finish() == 0);
        CHECK(f.record()->owner == (kind == PTHREAD_MUTEX_NORMAL ? QUORV_ANONYMOUS_OWNER : waiter.self));
        CHECK(waiter.call(pthread_mutex_unlock) == 0);
        CHECK(f.quiet());
    }
}

namespace {

// The race: one thread locks and releases around timed claimants whose
// deadlines fall about when it releases. Rounds end at quiet points, where
// the main thread checks that the mutex came back free with nobody counted.
struct timed_race {
    pthread_mutex_t *mutex = nullptr;
    volatile LONG stop = 0;
    volatile LONG inside = 0;
    volatile LONG overlaps = 0;
    volatile LONG bad_results = 0;
    volatile LONG acquired = 0;
    volatile LONG timed_out = 0;
    volatile LONG releases = 0;
    long counter = 0;  // guarded by *mutex
    volatile LONG expected = 0;
};

// REQUIRES: the caller holds r->mutex.
void critical(timed_race *r) {
    if (InterlockedIncrement(&r->inside) != 1) {
        InterlockedIncrement(&r->overlaps);
    }
    ++r->counter;
    InterlockedIncrement(&r->expected);
    InterlockedDecrement(&r->inside);
}

// Holds for a few hundred microseconds to a few milliseconds, spinning on
// the clock so the release lands in the claimants' last moments.
void hold_for(unsigned us) {
    LARGE_INTEGER f, t0, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t0);
    do {
        QueryPerformanceCounter(&t);
    } while ((t.QuadPart - t0.QuadPart) * 1000000 / f.QuadPart < us);
}

struct race_worker {
    timed_race *race = nullptr;
    bool timed = false;
    unsigned seed = 1;
    qt::signal go, done;
    HANDLE thread = nullptr;
    volatile LONG quit = 0;

    unsigned next() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    }
    static unsigned __stdcall run(void *arg) {
        auto *w = static_cast<race_worker *>(arg);
        timed_race *r = w->race;
        for (;;) {
            if (!w->go.wait() || w->quit) {
                return 0;
            }
            while (!r->stop) {
                if (!w->timed) {
                    if (pthread_mutex_lock(r->mutex) != 0) {
                        InterlockedIncrement(&r->bad_results);
                        continue;
                    }
                    critical(r);
                    hold_for(200 + w->next() % 3000);
                    InterlockedIncrement(&r->releases);
                    if (pthread_mutex_unlock(r->mutex) != 0) {
                        InterlockedIncrement(&r->bad_results);
                    }
                    if (w->next() % 4 == 0) {
                        SwitchToThread();
                    }
                    continue;
                }
                // -2..3 ms: past deadlines give up without waiting, the
                // others race the release.
                const timespec deadline = now_plus_ms(static_cast<long long>(w->next() % 6) - 2);
                int rc = pthread_mutex_timedlock(r->mutex, &deadline);
                if (rc == 0) {
                    InterlockedIncrement(&r->acquired);
                    critical(r);
                    if (pthread_mutex_unlock(r->mutex) != 0) {
                        InterlockedIncrement(&r->bad_results);
                    }
                } else if (rc == ETIMEDOUT) {
                    InterlockedIncrement(&r->timed_out);
                } else {
                    InterlockedIncrement(&r->bad_results);
                }
            }
            w->done.raise();
        }
    }
    void begin(timed_race *r, bool is_timed, unsigned s) {
        race = r;
        timed = is_timed;
        seed = s;
        thread = qt::start_raw(run, this);
    }
    ~race_worker() {
        quit = 1;
        go.raise();
        qt::join_raw(thread);
    }
};

}  // namespace

TEST_CASE("timed claimants race the release: every round ends with the mutex free and nobody counted") {
    for (int kind : kinds) {
        CAPTURE(kind);
        fixture f(kind);
        timed_race r;
        r.mutex = &f.mutex;
        race_worker workers[4];
        workers[0].begin(&r, false, 7);
        workers[1].begin(&r, true, 11);
        workers[2].begin(&r, true, 13);
        workers[3].begin(&r, false, 17);

        int rounds = 0;
        int broken_rounds = 0;
        const ULONGLONG until = qt::now_ms() + 1500;  // per kind
        while (qt::now_ms() < until && rounds < 400) {
            r.stop = 0;
            for (auto &w : workers) {
                w.go.raise();
            }
            Sleep(15);
            r.stop = 1;
            for (auto &w : workers) {
                REQUIRE(w.done.wait(20000));  // nothing hangs
            }
            ++rounds;
            // Quiet point: nobody holds or claims the mutex.
            if (!f.quiet()) {
                ++broken_rounds;
            }
        }
        MESSAGE("kind " << kind << ": " << rounds << " rounds, " << r.releases << " releases, "
                        << r.acquired << " timed acquisitions, " << r.timed_out << " timeouts");
        CHECK(broken_rounds == 0);
        CHECK(r.bad_results == 0);
        CHECK(r.overlaps == 0);
        CHECK(r.counter == r.expected);
        CHECK(r.acquired > 0);
        CHECK(r.timed_out > 0);
        CHECK(f.quiet());
    }
}

