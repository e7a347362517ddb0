// Robust mutexes: a holder that ends, by whatever way, hands the next
// locker EOWNERDEAD with the mutex held; pthread_mutex_consistent mends it,
// an unlock without it makes the mutex unrecoverable for everyone.
#include "test_mutex_support.h"
#include "test_cancel_util.h"

#include <process.h>
#include <stdlib.h>

namespace {

// Drives robust mutexes through each way a holder can end and checks what later lockers are told.
// Usually a holder thread locks, raises have_it, waits for go and ends with the mutex held, while
// the test thread or a peer then locks the same mutex and checks the result codes and the record's
// state, owner and hold_depth. Whoever gets EOWNERDEAD owns the mutex, so mending and unlocking
// must run on that same thread. Thread arguments live on the test's stack, so each thread is
// joined before they go out of scope. The last test swaps the orderly handshake for asynchronous
// cancels that land at arbitrary points.
struct robust_fixture {
    pthread_mutex_t mutex = nullptr;
    explicit robust_fixture(int kind) {
        pthread_mutexattr_t attr = nullptr;
        REQUIRE(pthread_mutexattr_init(&attr) == 0);
        REQUIRE(pthread_mutexattr_settype(&attr, kind) == 0);
        REQUIRE(pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0);
        REQUIRE(pthread_mutex_init(&mutex, &attr) == 0);
        REQUIRE(pthread_mutexattr_destroy(&attr) == 0);
    }
    ~robust_fixture() {
        if (mutex != nullptr) {
            pthread_mutex_destroy(&mutex);
        }
    }
};

// How a holder leaves the world.
enum class way { returns, exits, cancelled, exit_thread, end_thread_ex };

// Gives CAPTURE a readable name, so a failed check says which ending it was. The final return
// serves only a value outside the enum.
const char *name_of(way w) {
    switch (w) {
    case way::returns: return "returns";
    case way::exits: return "pthread_exit";
    case way::cancelled: return "cancelled";
    case way::exit_thread: return "ExitThread";
    case way::end_thread_ex: return "_endthreadex";
    }
    return "?";
}

// A thread that locks mutexes (each `depth` times), reports, waits to be
// told to go, then ends as `how` says, holding what it locked.
struct holder {
    // Only the first count entries are locked, so those must be set and count must not exceed 3.
    pthread_mutex_t *mutexes[3] = {};
    int count = 1;
    int depth = 1;
    way how = way::returns;
    int locked = -1;  // the first non-zero result of its locks, or 0
    qt::signal have_it;
    qt::signal go;

    // Locks in array order and keeps only the first failure. With depth 3 on an abandoned
    // recursive mutex the locks give EOWNERDEAD, 0, 0, and locked stays EOWNERDEAD.
    void body() {
        locked = 0;
        for (int i = 0; i < count; ++i) {
            for (int d = 0; d < depth; ++d) {
                int rc = pthread_mutex_lock(mutexes[i]);
                if (rc != 0 && locked == 0) {
                    locked = rc;
                }
            }
        }
        // Raised after the last lock, so a thread that has waited for it can read locked and rely
        // on the mutex being taken.
        have_it.raise();
        go.wait();
        switch (how) {
        case way::returns:
            return;
        case way::exits:
            // Does not return, so control cannot run on into the next case; the same holds for
            // ExitThread and _endthreadex below.
            pthread_exit(nullptr);
        case way::cancelled:
            // Under the default deferred type, cancelling oneself only leaves a request pending;
            // pthread_testcancel is the point that acts on it and ends the thread.
            pthread_cancel(pthread_self());
            pthread_testcancel();
            return;
        case way::exit_thread:
            ExitThread(0);
        case way::end_thread_ex:
            _endthreadex(0);
        }
    }
    static void *created(void *arg) {
        static_cast<holder *>(arg)->body();
        return nullptr;
    }
    // The entry for qt::start_raw: it runs the same body on a thread that pthread_create did not
    // make.
    static unsigned __stdcall raw(void *arg) {
        static_cast<holder *>(arg)->body();
        return 0;
    }
};

// A created thread locks m (depth times), ends as how says, and is
// joined; what its first lock gave.
int abandon(pthread_mutex_t *m, int depth = 1, way how = way::returns) {
    // The thread works on this stack object until it ends, so the join below has to come before
    // the return.
    holder h;
    h.mutexes[0] = m;
    h.depth = depth;
    h.how = how;
    pthread_t t = nullptr;
    REQUIRE(pthread_create(&t, nullptr, holder::created, &h) == 0);
    REQUIRE(h.have_it.wait());
    h.go.raise();
    REQUIRE(pthread_join(t, nullptr) == 0);
    // 0 when the mutex was sound, EOWNERDEAD when an earlier holder had already abandoned it;
    // callers use this to tell a first abandonment from a second.
    return h.locked;
}

int lock(pthread_mutex_t *m) {
    return pthread_mutex_lock(m);
}

// The 60 seconds are there to not run out: a waiter that is never woken ends with ETIMEDOUT, not a
// hang. The deadline is read from CLOCK_REALTIME because that is the clock pthread_mutex_timedlock
// measures against.
int timed_lock(pthread_mutex_t *m) {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += 60;
    return pthread_mutex_timedlock(m, &t);
}

// The deadline must come from the same clock that is passed to the call; a CLOCK_REALTIME value
// here would lie far from the monotonic time.
int clock_lock(pthread_mutex_t *m) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += 60;
    return pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &t);
}

// Must run on the thread that holds the mutex. It unlocks even if the mending failed, so the mutex
// is not left held, and it reports the mending error ahead of the unlock's.
int mend_and_unlock(pthread_mutex_t *m) {
    int rc = pthread_mutex_consistent(m);
    int unlocked = pthread_mutex_unlock(m);
    return rc != 0 ? rc : unlocked;
}

int unlock(pthread_mutex_t *m) {
    return pthread_mutex_unlock(m);
}

}  // namespace

TEST_CASE("the robust attribute: stalled by default, robust or stalled only") {
    pthread_mutexattr_t attr = nullptr;
    REQUIRE(pthread_mutexattr_init(&attr) == 0);
    int v = -1;
    CHECK(pthread_mutexattr_getrobust(&attr, &v) == 0);
    CHECK(v == PTHREAD_MUTEX_STALLED);
    struct {
        int robust;
        int rc;
        int stored;  // starting from robust
    } cases[] = {{PTHREAD_MUTEX_STALLED, 0, PTHREAD_MUTEX_STALLED},
                 {PTHREAD_MUTEX_ROBUST, 0, PTHREAD_MUTEX_ROBUST},
                 {2, EINVAL, PTHREAD_MUTEX_ROBUST},
                 {-1, EINVAL, PTHREAD_MUTEX_ROBUST}};
    for (auto &c : cases) {
        CAPTURE(c.robust);
        // Each row starts again from robust, so a refused value can be seen to change nothing:
        // setting 2 gives EINVAL and the attribute still reads robust.
        REQUIRE(pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0);
        CHECK(pthread_mutexattr_setrobust(&attr, c.robust) == c.rc);
        CHECK(pthread_mutexattr_getrobust(&attr, &v) == 0);
        CHECK(v == c.stored);
    }
    CHECK(pthread_mutexattr_getrobust(&attr, nullptr) == EINVAL);
    CHECK(pthread_mutexattr_destroy(&attr) == 0);
    // By now attr has been destroyed, so the loop covers a null pointer and a dead attribute, and
    // both must be refused.
    for (pthread_mutexattr_t *a : {static_cast<pthread_mutexattr_t *>(nullptr), &attr}) {
        CHECK(pthread_mutexattr_setrobust(a, PTHREAD_MUTEX_ROBUST) == EINVAL);
        CHECK(pthread_mutexattr_getrobust(a, &v) == EINVAL);
    }
}

// Runs 27 combinations: five endings for created threads and four for raw ones, each with three
// kinds of mutex.
TEST_CASE("a holder that ends, by any way, leaves the next locker EOWNERDEAD with the mutex held") {
    const way ways[] = {way::returns, way::exits, way::cancelled, way::exit_thread, way::end_thread_ex};
    for (bool made_by_quorv : {true, false}) {
        for (way how : ways) {
            if (!made_by_quorv && how == way::end_thread_ex) {
                continue;  // the same end as ExitThread for a raw thread
            }
            for (int kind : kinds) {
                CAPTURE(made_by_quorv);
                CAPTURE(name_of(how));
                CAPTURE(kind);
                robust_fixture f(kind);
                holder h;
                h.mutexes[0] = &f.mutex;
                // Two holds on a recursive mutex check that the thread's end drops the whole nest,
                // not one level; the next locker must then see hold_depth 1.
                h.depth = kind == PTHREAD_MUTEX_RECURSIVE ? 2 : 1;
                h.how = how;
                pthread_t t = nullptr;
                HANDLE raw = nullptr;
                if (made_by_quorv) {
                    REQUIRE(pthread_create(&t, nullptr, holder::created, &h) == 0);
                } else {
                    raw = qt::start_raw(holder::raw, &h);
                    REQUIRE(raw != nullptr);
                }
                REQUIRE(h.have_it.wait());
                CHECK(h.locked == 0);
                // Shows the mutex is really held before the holder is let go; without this, a
                // holder that never locked would be noticed only later.
                CHECK(pthread_mutex_trylock(&f.mutex) == EBUSY);
                h.go.raise();
                if (made_by_quorv) {
                    CHECK(pthread_join(t, nullptr) == 0);
                } else {
                    CHECK(qt::join_raw(raw));
                }

                CHECK(pthread_mutex_lock(&f.mutex) == EOWNERDEAD);
                // The owner is recorded even for the normal kind. A normal mutex that is not
                // robust shows QUORV_ANONYMOUS_OWNER instead, as the timed tests check.
                CHECK(f.mutex->owner == pthread_self());
                CHECK(f.mutex->hold_depth == 1);
                CHECK(pthread_mutex_consistent(&f.mutex) == 0);
                CHECK(pthread_mutex_consistent(&f.mutex) == EINVAL);  // nothing left to mend
                CHECK(pthread_mutex_unlock(&f.mutex) == 0);
                // A plain 0 shows that the mending lasts beyond the hold in which it was done.
                CHECK(pthread_mutex_lock(&f.mutex) == 0);
                CHECK(pthread_mutex_unlock(&f.mutex) == 0);
                CHECK(f.mutex->state == 0);
                // The thread's own list of held robust mutexes must be empty again, or its end
                // would act on a mutex it no longer holds.
                CHECK(pthread_self()->robust_held == nullptr);
            }
        }
    }
}

TEST_CASE("a waiter asleep on the mutex wakes when its holder ends") {
    int (*const waits[])(pthread_mutex_t *) = {lock, timed_lock, clock_lock};
    for (auto wait : waits) {
        robust_fixture f(PTHREAD_MUTEX_NORMAL);
        holder h;
        h.mutexes[0] = &f.mutex;
        pthread_t t = nullptr;
        REQUIRE(pthread_create(&t, nullptr, holder::created, &h) == 0);
        REQUIRE(h.have_it.wait());
        {
            peer p(&f.mutex);
            p.start(wait);
            CHECK(p.still_blocked());
            // The holder is released only after the peer has been seen blocked, so the EOWNERDEAD
            // below reaches a waiter that was already in its lock call.
            h.go.raise();
            CHECK(p.finish() == EOWNERDEAD);
            // Runs on the peer's thread, since that is the one the mutex now belongs to; from the
            // test thread the mending would give EPERM.
            CHECK(p.call(mend_and_unlock) == 0);
        }
        CHECK(pthread_join(t, nullptr) == 0);
        CHECK(pthread_mutex_trylock(&f.mutex) == 0);
        CHECK(pthread_mutex_unlock(&f.mutex) == 0);
    }
}

TEST_CASE("unlocked without being made consistent, the mutex is not recoverable for anyone") {
    robust_fixture f(PTHREAD_MUTEX_ERRORCHECK);
    REQUIRE(abandon(&f.mutex) == 0);
    REQUIRE(pthread_mutex_lock(&f.mutex) == EOWNERDEAD);

    // Two waiters asleep while the mutex is still held: both are told.
    peer p1(&f.mutex), p2(&f.mutex);
    p1.start(lock);
    p2.start(timed_lock);
    CHECK(p1.still_blocked());
    CHECK(p2.still_blocked(10));
    // This one unlock has to wake both waiters. Nobody can hold the mutex afterwards, so no later
    // unlock would come to wake the second.
    CHECK(pthread_mutex_unlock(&f.mutex) == 0);
    CHECK(p1.finish() == ENOTRECOVERABLE);
    CHECK(p2.finish() == ENOTRECOVERABLE);

    // A deadline long gone: getting ENOTRECOVERABLE and not ETIMEDOUT below shows that the mutex's
    // condition is reported ahead of the expired deadline.
    timespec past{0, 0};
    CHECK(pthread_mutex_lock(&f.mutex) == ENOTRECOVERABLE);
    CHECK(pthread_mutex_trylock(&f.mutex) == ENOTRECOVERABLE);
    CHECK(pthread_mutex_timedlock(&f.mutex, &past) == ENOTRECOVERABLE);
    CHECK(pthread_mutex_clocklock(&f.mutex, CLOCK_MONOTONIC, &past) == ENOTRECOVERABLE);
    CHECK(pthread_mutex_setprioceiling(&f.mutex, 0, nullptr) == ENOTRECOVERABLE);
    CHECK(pthread_mutex_unlock(&f.mutex) == EPERM);
    CHECK(pthread_mutex_consistent(&f.mutex) == EPERM);
    CHECK(f.mutex->state == 0);  // nobody holds it, nobody is counted
    CHECK(pthread_mutex_destroy(&f.mutex) == 0);
}

TEST_CASE("the owner's death is passed on until someone makes the mutex consistent") {
    robust_fixture f(PTHREAD_MUTEX_RECURSIVE);
    REQUIRE(abandon(&f.mutex) == 0);
    // The next holder is told, does nothing about it, and ends too.
    CHECK(abandon(&f.mutex, 3, way::exits) == EOWNERDEAD);  // the first lock; the nested ones give 0
    CHECK(pthread_mutex_trylock(&f.mutex) == EOWNERDEAD);
    CHECK(pthread_mutex_lock(&f.mutex) == 0);  // nests
    // One call mends the mutex for both nested holds, but each hold still needs its own unlock.
    CHECK(pthread_mutex_consistent(&f.mutex) == 0);
    CHECK(pthread_mutex_unlock(&f.mutex) == 0);
    CHECK(pthread_mutex_unlock(&f.mutex) == 0);
    CHECK(f.mutex->state == 0);
}

TEST_CASE("every robust mutex a thread holds at its end is released; the ones it unlocked are not touched") {
    robust_fixture a(PTHREAD_MUTEX_NORMAL), b(PTHREAD_MUTEX_RECURSIVE), c(PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_t plain = nullptr;
    REQUIRE(qt::init_mutex(&plain, PTHREAD_MUTEX_ERRORCHECK) == 0);
    // The thread ends holding a, plain and c. b was locked twice and unlocked twice, so it must
    // come back as an ordinary free mutex.
    struct many {
        pthread_mutex_t *a, *b, *c, *plain;
        qt::signal done;
        static void *run(void *arg) {
            auto *m = static_cast<many *>(arg);
            pthread_mutex_lock(m->a);
            pthread_mutex_lock(m->b);
            pthread_mutex_lock(m->b);
            pthread_mutex_lock(m->plain);
            pthread_mutex_lock(m->c);
            pthread_mutex_unlock(m->b);
            pthread_mutex_unlock(m->b);  // b is let go in the middle of the list
            return nullptr;
        }
    } m{&a.mutex, &b.mutex, &c.mutex, &plain, {}};
    pthread_t t = nullptr;
    REQUIRE(pthread_create(&t, nullptr, many::run, &m) == 0);
    CHECK(pthread_join(t, nullptr) == 0);
    CHECK(pthread_mutex_lock(&a.mutex) == EOWNERDEAD);
    CHECK(pthread_mutex_lock(&b.mutex) == 0);
    CHECK(pthread_mutex_lock(&c.mutex) == EOWNERDEAD);
    // A mutex that is not robust stays held by the thread that ended.
    CHECK(pthread_mutex_trylock(&plain) == EBUSY);
    // b is left out because its lock gave 0: there is nothing to mend, and the call would return
    // EINVAL.
    for (pthread_mutex_t *r : {&a.mutex, &c.mutex}) {
        CHECK(pthread_mutex_consistent(r) == 0);
    }
    for (pthread_mutex_t *r : {&a.mutex, &b.mutex, &c.mutex}) {
        CHECK(pthread_mutex_unlock(r) == 0);
    }
    CHECK(pthread_self()->robust_held == nullptr);
}

TEST_CASE("a condition wait that takes an abandoned robust mutex back returns EOWNERDEAD holding it") {
    robust_fixture f(PTHREAD_MUTEX_NORMAL);
    pthread_cond_t cv = nullptr;
    REQUIRE(pthread_cond_init(&cv, nullptr) == 0);
    struct waiter {
        pthread_mutex_t *m;
        pthread_cond_t *cv;
        // Serves both threads: true tells the signaller that the waiter has the mutex and is about
        // to wait, and false is the condition the waiter waits for.
        volatile bool ready = false;
        int rc = -1;
        static void *run(void *arg) {
            auto *w = static_cast<waiter *>(arg);
            pthread_mutex_lock(w->m);
            w->ready = true;
            // A wakeup without a signal finds ready still true and waits again; an error leaves
            // the loop at once.
            while (w->ready) {
                w->rc = pthread_cond_wait(w->cv, w->m);
                if (w->rc != 0) {
                    break;
                }
            }
            if (w->rc == EOWNERDEAD) {
                // EOWNERDEAD from the wait means the mutex is held, so it is mended and unlocked
                // here. The value -2 keeps a failed mending apart from the expected result.
                w->rc = mend_and_unlock(w->m) == 0 ? EOWNERDEAD : -2;
            }
            return nullptr;
        }
    } w{&f.mutex, &cv};
    pthread_t waiting = nullptr;
    REQUIRE(pthread_create(&waiting, nullptr, waiter::run, &w) == 0);

    // The signaller takes the mutex once the waiter has queued (and so let
    // it go), signals, and ends holding it.
    struct signaller {
        waiter *w;
        static void *run(void *arg) {
            auto *s = static_cast<signaller *>(arg);
            while (!s->w->ready) {
                Sleep(1);
            }
            // ready may be seen while the waiter still holds the mutex. This lock succeeds only
            // once pthread_cond_wait has let it go, so the signal cannot come before the wait and
            // be lost.
            pthread_mutex_lock(s->w->m);
            s->w->ready = false;
            pthread_cond_signal(s->w->cv);
            return nullptr;
        }
    } s{&w};
    pthread_t signalling = nullptr;
    REQUIRE(pthread_create(&signalling, nullptr, signaller::run, &s) == 0);
    CHECK(pthread_join(signalling, nullptr) == 0);
    CHECK(pthread_join(waiting, nullptr) == 0);
    CHECK(w.rc == EOWNERDEAD);
    CHECK(pthread_mutex_trylock(&f.mutex) == 0);
    CHECK(pthread_mutex_unlock(&f.mutex) == 0);
    CHECK(pthread_cond_destroy(&cv) == 0);
}

TEST_CASE("ownership rules of robust mutexes") {
    SUBCASE("a normal robust mutex is unlocked only by its holder, and its holder's relock waits") {
        robust_fixture f(PTHREAD_MUTEX_NORMAL);
        REQUIRE(pthread_mutex_lock(&f.mutex) == 0);
        {
            peer p(&f.mutex);
            CHECK(p.call(unlock) == EPERM);
        }
        CHECK(pthread_mutex_trylock(&f.mutex) == EBUSY);
        timespec soon;
        clock_gettime(CLOCK_REALTIME, &soon);
        soon.tv_nsec += 50000000;
        // Carries into the seconds, because tv_nsec must stay below 1000000000: 980000000 plus
        // 50000000 is 1030000000, which becomes 30000000 and one more second.
        if (soon.tv_nsec >= 1000000000) {
            soon.tv_nsec -= 1000000000;
            ++soon.tv_sec;
        }
        // Timed because the relock waits on the caller's own hold, and a plain pthread_mutex_lock
        // would never return.
        CHECK(pthread_mutex_timedlock(&f.mutex, &soon) == ETIMEDOUT);
        CHECK(pthread_mutex_unlock(&f.mutex) == 0);
        CHECK(f.mutex->state == 0);
    }
    SUBCASE("consistent: only for an abandoned robust mutex, only by its holder") {
        robust_fixture f(PTHREAD_MUTEX_NORMAL);
        pthread_mutex_t plain = nullptr;
        REQUIRE(pthread_mutex_init(&plain, nullptr) == 0);
        REQUIRE(pthread_mutex_lock(&plain) == 0);
        CHECK(pthread_mutex_consistent(&plain) == EINVAL);  // not robust
        CHECK(pthread_mutex_unlock(&plain) == 0);
        CHECK(pthread_mutex_destroy(&plain) == 0);
        REQUIRE(pthread_mutex_lock(&f.mutex) == 0);
        CHECK(pthread_mutex_consistent(&f.mutex) == EINVAL);  // consistent already
        CHECK(pthread_mutex_unlock(&f.mutex) == 0);

        REQUIRE(abandon(&f.mutex) == 0);
        CHECK(pthread_mutex_consistent(&f.mutex) == EPERM);  // abandoned, but not held by the caller
        peer p(&f.mutex);
        CHECK(p.call(lock) == EOWNERDEAD);
        CHECK(pthread_mutex_consistent(&f.mutex) == EPERM);  // held by the peer
        CHECK(p.call(mend_and_unlock) == 0);
        pthread_mutex_t empty = nullptr;
        pthread_mutex_t made_later = PTHREAD_MUTEX_INITIALIZER;
        pthread_mutex_t typed = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
        // A null pointer, an empty word and two static initialisers that no lock has yet turned
        // into a mutex: none of them is an abandoned robust mutex.
        for (pthread_mutex_t *w : {static_cast<pthread_mutex_t *>(nullptr), &empty, &made_later, &typed}) {
            CHECK(pthread_mutex_consistent(w) == EINVAL);
        }
    }
}

namespace {

// Locks and unlocks without end, by the three ways of locking, with
// asynchronous cancellation on: the request lands wherever it lands.
struct spinning_holder {
    pthread_mutex_t *mutex = nullptr;
    qt::signal ready;
    volatile LONG rounds = 0;
    static void *run(void *arg) {
        auto *h = static_cast<spinning_holder *>(arg);
        // Set before ready is raised, so that a cancel sent after ready can act in the middle of a
        // call and not just at a cancellation point.
        pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
        h->ready.raise();
        for (;;) {
            switch (h->rounds % 3) {
            case 0: pthread_mutex_lock(h->mutex); break;
            case 1: timed_lock(h->mutex); break;
            default:
                while (pthread_mutex_trylock(h->mutex) == EBUSY) {
                }
            }
            // Counted while the mutex is held. The count also picks the next way of locking:
            // remainder 0 locks, 1 locks with a deadline, 2 spins on trylock.
            h->rounds = h->rounds + 1;
            pthread_mutex_unlock(h->mutex);
        }
    }
};

}  // namespace

TEST_CASE("an asynchronous cancel anywhere in a robust mutex's calls leaves it to the next locker") {
    for (int kind : kinds) {
        robust_fixture f(kind);
        for (int round = 0; round < 12; ++round) {
            CAPTURE(kind);
            CAPTURE(round);
            spinning_holder h;
            h.mutex = &f.mutex;
            pthread_t t = nullptr;
            REQUIRE(pthread_create(&t, nullptr, spinning_holder::run, &h) == 0);
            REQUIRE(h.ready.wait());
            // Shifts the cancel from round to round: the thresholds 10, 17 and 24 leave remainders
            // 1, 2 and 0, so it is aimed at a different way of locking each time. The thread runs
            // on meanwhile, so the exact spot varies.
            while (h.rounds < 10 + round * 7) {
                Sleep(0);
            }
            CHECK(pthread_cancel(t) == 0);
            void *status = nullptr;
            REQUIRE(qc::join_within(t, &status) == 0);
            CHECK(status == PTHREAD_CANCELED);
            // Free, or left by a holder that ended: never held for ever.
            timespec soon;
            clock_gettime(CLOCK_REALTIME, &soon);
            soon.tv_sec += 10;
            // A deadline turns a mutex left held for good into a failed check, where a plain lock
            // would hang the program.
            int rc = pthread_mutex_timedlock(&f.mutex, &soon);
            CHECK((rc == 0 || rc == EOWNERDEAD));
            if (rc == EOWNERDEAD) {
                // Needed before the unlock: all 12 rounds share this mutex, and unlocking it
                // unmended would make it unrecoverable for the rest.
                CHECK(pthread_mutex_consistent(&f.mutex) == 0);
            }
            if (rc == 0 || rc == EOWNERDEAD) {
                CHECK(pthread_mutex_unlock(&f.mutex) == 0);
            }
            // No hold and no counted waiter may remain from the cancelled thread. It is a REQUIRE
            // because the next round starts from this same mutex.
            REQUIRE(f.mutex->state == 0);
        }
    }
}
