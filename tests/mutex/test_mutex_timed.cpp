// Timed mutex locking: the deadline arithmetic, the results that never
// wait, timeouts that never end early, and the race between a release and
// a timed claimant giving up.
#include "test_mutex_support.h"

#include <limits.h>

namespace {

timespec now_plus_ms(long long ms) {
    timespec t;
    quorv_clock_now(&t);
    long long ns = static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec + ms * 1000000LL;
    long long sec = ns >= 0 ? ns / 1000000000LL : -((-ns + 999999999LL) / 1000000000LL);
    t.tv_sec = static_cast<time_t>(sec);
    t.tv_nsec = static_cast<long>(ns - sec * 1000000000LL);
    return t;
}

// Nanoseconds from a to b.
long long ns_between(const timespec &a, const timespec &b) {
    return (static_cast<long long>(b.tv_sec) - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
}

FILETIME filetime_of(long long intervals) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(intervals & 0xFFFFFFFF);
    ft.dwHighDateTime = static_cast<DWORD>(intervals >> 32);
    return ft;
}

}  // namespace

TEST_CASE("file times convert to seconds and nanoseconds since 1970") {
    struct {
        long long intervals;
        time_t sec;
        long nsec;
    } cases[] = {
        {116444736000000000LL, 0, 0},
        {116444736000000000LL + 15, 0, 1500},
        {116444736000000000LL + 10000000LL * 946684800LL + 1234567, 946684800, 123456700},
        {116444736000000000LL + 10000000LL * INT_MAX + 9999999, INT_MAX, 999999900},
    };
    for (auto &c : cases) {
        CAPTURE(c.intervals);
        FILETIME ft = filetime_of(c.intervals);
        timespec t{-1, -1};
        quorv_clock_to_timespec(&ft, &t);
        CHECK(t.tv_sec == c.sec);
        CHECK(t.tv_nsec == c.nsec);
    }

    timespec now;
    quorv_clock_now(&now);
    CHECK(now.tv_sec > 1700000000);  // a plausible present
    CHECK(now.tv_nsec % 1000000 == 0);
}

TEST_CASE("milliseconds to a deadline, rounded to the nearest") {
    struct {
        timespec now, deadline;
        long long ms;
    } cases[] = {
        {{10, 700000000}, {11, 200000000}, 501},  // 1000 plus the truncated -499
        {{10, 700000000}, {10, 700000000}, 0},
        {{10, 700000000}, {10, 700400000}, 0},
        {{10, 700000000}, {10, 700500000}, 1},
        {{10, 700000000}, {10, 699400000}, 0},    // -0.1 truncates to 0: a poll
        {{10, 700000000}, {10, 698000000}, -1},
        {{10, 700000000}, {10, 400000000}, -299},
        {{10, 0}, {9, 999999999}, 0},
        // Far deadlines keep their size instead of wrapping in 32 bits.
        {{0, 0}, {INT_MAX, 0}, 2147483647000LL},
        {{1766000000, 0}, {INT_MAX, 999999999}, (2147483647LL - 1766000000LL) * 1000 + 1000},
        {{1766000000, 0}, {INT_MIN, 0}, (-2147483648LL - 1766000000LL) * 1000},
    };
    for (auto &c : cases) {
        CAPTURE(c.deadline.tv_sec);
        CAPTURE(c.deadline.tv_nsec);
        CHECK(quorv_deadline_msec(&c.now, &c.deadline) == c.ms);
    }
}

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
            CHECK(f.record()->claim_count == 0);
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
        CHECK(check.record()->claim_count == 0);
        CHECK(pthread_mutex_unlock(&check.mutex) == 0);

        fixture rec(PTHREAD_MUTEX_RECURSIVE);
        REQUIRE(pthread_mutex_lock(&rec.mutex) == 0);
        CHECK(pthread_mutex_timedlock(&rec.mutex, d) == 0);
        CHECK(rec.record()->hold_depth == 2);
        CHECK(rec.record()->claim_count == 0);
        CHECK(pthread_mutex_unlock(&rec.mutex) == 0);
        CHECK(pthread_mutex_unlock(&rec.mutex) == 0);
        CHECK(rec.record()->claim_count == -1);
    }
}

TEST_CASE("a mutex held elsewhere: past, null and malformed deadlines give up without waiting") {
    timespec same_second = now_plus_ms(0);
    if (same_second.tv_nsec < 300000000) {
        same_second.tv_nsec += 700000000;  // stay within this second: 300 ms ago is later than that
        same_second.tv_sec -= 1;
    }
    same_second.tv_nsec -= 300000000;
    const timespec past300 = same_second;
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
            CHECK(f.record()->claim_count == 0);  // as before the call
            CHECK(holder.call(pthread_mutex_unlock) == 0);
            CHECK(f.record()->claim_count == -1);
            CHECK(f.units() == 0);
            CHECK(pthread_mutex_trylock(&f.mutex) == 0);
            CHECK(pthread_mutex_unlock(&f.mutex) == 0);
        }
    }
}

TEST_CASE("a timeout never ends before the deadline") {
    fixture f(PTHREAD_MUTEX_NORMAL);
    peer holder(&f.mutex);
    REQUIRE(holder.call(pthread_mutex_lock) == 0);
    for (long long ms : {1LL, 30LL, 250LL}) {
        CAPTURE(ms);
        const timespec deadline = now_plus_ms(ms);
        CHECK(pthread_mutex_timedlock(&f.mutex, &deadline) == ETIMEDOUT);
        timespec after;
        quorv_clock_now(&after);
        // The clock reads whole milliseconds and the count is rounded to the
        // nearest one: allow one millisecond, no more.
        CHECK(ns_between(deadline, after) >= -1000000LL);
        CHECK(ns_between(deadline, after) < 10000000000LL);
        CHECK(f.record()->claim_count == 0);
    }
    CHECK(holder.call(pthread_mutex_unlock) == 0);
    CHECK(f.record()->claim_count == -1);
    CHECK(f.units() == 0);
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
        CHECK(f.record()->claim_count == -1);
        CHECK(f.units() == 0);
    }
}

TEST_CASE("deadlines beyond the longest wait wait instead of wrapping around") {
    const timespec in_30_days = now_plus_ms(30LL * 86400 * 1000);  // more ms than 32 bits hold
    const timespec end_of_time{INT_MAX, 999999999};
    for (const timespec *d : {&in_30_days, &end_of_time}) {
        CAPTURE(d->tv_sec);
        fixture f(PTHREAD_MUTEX_NORMAL);
        peer waiter(&f.mutex);
        REQUIRE(pthread_mutex_lock(&f.mutex) == 0);
        waiter.start_timed(d);
        CHECK(waiter.still_blocked(300));
        CHECK(f.record()->claim_count == 1);
        CHECK(pthread_mutex_unlock(&f.mutex) == 0);
        CHECK(waiter.finish() == 0);
        CHECK(waiter.call(pthread_mutex_unlock) == 0);
        CHECK(f.record()->claim_count == -1);
    }
}

namespace {

// The race: one thread locks and releases around timed claimants whose
// deadlines fall about when it releases. Rounds end at quiet points, where
// the main thread checks the counter and the hand-off semaphore.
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

TEST_CASE("timed claimants race the release: every unit ends with one owner or a free mutex") {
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
            if (f.record()->claim_count != -1 || f.units() != 0 || f.record()->owner != nullptr) {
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
        CHECK(f.record()->claim_count == -1);
        CHECK(f.units() == 0);
    }
}

namespace {

// Polls until the claim counter reaches n; false after 10 s.
bool await_claims(quorv_mutex_record *m, LONG n) {
    for (int i = 0; i < 10000 && m->claim_count != n; ++i) {
        Sleep(1);
    }
    return m->claim_count == n;
}

}  // namespace

TEST_CASE("a release that lands during a withdrawal is never lost") {
    // The test holds handoff_section itself to park the withdrawing claimant
    // in front of it, then releases inside it, so the unit is there when the
    // claimant looks.
    SUBCASE("timed out: the claimant finds the unit and owns the mutex") {
        fixture f(PTHREAD_MUTEX_ERRORCHECK);
        peer waiter(&f.mutex);
        REQUIRE(pthread_mutex_lock(&f.mutex) == 0);
        EnterCriticalSection(&f.record()->handoff_section);
        const timespec deadline = now_plus_ms(50);
        waiter.start_timed(&deadline);
        REQUIRE(await_claims(f.record(), 1));
        Sleep(300);  // its wait has ended; it waits for the section now
        CHECK(pthread_mutex_unlock(&f.mutex) == 0);
        LeaveCriticalSection(&f.record()->handoff_section);
        CHECK(waiter.finish() == 0);
        CHECK(f.record()->owner == waiter.self);
        CHECK(f.record()->claim_count == 0);
        CHECK(waiter.call(pthread_mutex_unlock) == 0);
        CHECK(f.record()->claim_count == -1);
        CHECK(f.units() == 0);
    }
    SUBCASE("deadline passed: the unit goes on to the claimant that remains") {
        fixture f(PTHREAD_MUTEX_NORMAL);
        peer late(&f.mutex);
        REQUIRE(pthread_mutex_lock(&f.mutex) == 0);
        // A second claimant, counted but not yet waiting (this thread plays it).
        InterlockedIncrement(&f.record()->claim_count);
        EnterCriticalSection(&f.record()->handoff_section);
        const timespec past = now_plus_ms(-1000);
        late.start_timed(&past);
        REQUIRE(await_claims(f.record(), 2));
        CHECK(pthread_mutex_unlock(&f.mutex) == 0);  // posts for the claimants
        LeaveCriticalSection(&f.record()->handoff_section);
        CHECK(late.finish() == ETIMEDOUT);
        CHECK(f.record()->claim_count == 0);
        // The remaining claimant now waits and is handed the mutex.
        CHECK(WaitForSingleObject(f.record()->handoff_sem->sem_handle, 5000) == WAIT_OBJECT_0);
        f.record()->hold_depth = 1;
        f.record()->owner = QUORV_ANONYMOUS_OWNER;
        CHECK(pthread_mutex_unlock(&f.mutex) == 0);
        CHECK(f.record()->claim_count == -1);
        CHECK(f.units() == 0);
    }
    SUBCASE("deadline passed, nobody else claims: the mutex ends free, the unit consumed") {
        fixture f(PTHREAD_MUTEX_RECURSIVE);
        peer late(&f.mutex);
        REQUIRE(pthread_mutex_lock(&f.mutex) == 0);
        EnterCriticalSection(&f.record()->handoff_section);
        late.start_timed(nullptr);  // no deadline: withdrawn the same way
        REQUIRE(await_claims(f.record(), 1));
        CHECK(pthread_mutex_unlock(&f.mutex) == 0);
        LeaveCriticalSection(&f.record()->handoff_section);
        CHECK(late.finish() == EINVAL);
        CHECK(f.record()->claim_count == -1);
        CHECK(f.units() == 0);
        CHECK(pthread_mutex_trylock(&f.mutex) == 0);
        CHECK(pthread_mutex_unlock(&f.mutex) == 0);
    }
}

TEST_CASE("a kernel wait that fails gives the claim back") {
    // White-box: the hand-off semaphore's handle stops working while a
    // claimant must wait on it.
    for (bool timed : {false, true}) {
        CAPTURE(timed);
        fixture f(PTHREAD_MUTEX_NORMAL);
        peer claimant(&f.mutex);
        REQUIRE(pthread_mutex_lock(&f.mutex) == 0);
        // A duplicate that grants no access: waits on it fail.
        quorv_sem_record broken{nullptr};
        DuplicateHandle(GetCurrentProcess(), f.record()->handoff_sem->sem_handle, GetCurrentProcess(),
                        &broken.sem_handle, 0, FALSE, 0);
        REQUIRE(broken.sem_handle != nullptr);
        sem_t real = f.record()->handoff_sem;
        f.record()->handoff_sem = &broken;
        const timespec deadline = now_plus_ms(20000);
        if (timed) {
            claimant.start_timed(&deadline);
        } else {
            claimant.start(pthread_mutex_lock);
        }
        CHECK(claimant.finish() == EINVAL);
        f.record()->handoff_sem = real;
        CloseHandle(broken.sem_handle);
        CHECK(f.record()->claim_count == 0);  // only the holder's
        CHECK(f.record()->owner == QUORV_ANONYMOUS_OWNER);
        CHECK(pthread_mutex_unlock(&f.mutex) == 0);
        CHECK(f.record()->claim_count == -1);
        CHECK(f.units() == 0);
    }
}
