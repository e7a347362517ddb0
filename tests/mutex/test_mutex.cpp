// The library mutex: attributes, static initialiser words, the results of
// each kind, and mutual exclusion under contention.
#include "test_mutex_support.h"

// One attribute word runs through init, defaults, setters and destroy, and ends as the empty word
// that the last loop needs. The steps depend on that order.
TEST_CASE("attribute setters and getters") {
    pthread_mutexattr_t attr = nullptr;
    REQUIRE(pthread_mutexattr_init(&attr) == 0);
    // The value -1 is refused as a kind and as a sharing mode further down, so a getter that
    // returned 0 without storing anything would fail the check after it.
    int v = -1;
    CHECK(pthread_mutexattr_gettype(&attr, &v) == 0);
    CHECK(v == PTHREAD_MUTEX_DEFAULT);
    CHECK(pthread_mutexattr_getpshared(&attr, &v) == 0);
    CHECK(v == PTHREAD_PROCESS_PRIVATE);

    struct {
        int type;
        int rc;
        int stored;  // kind afterwards (starting from errorcheck)
    } types[] = {
        {PTHREAD_MUTEX_NORMAL, 0, PTHREAD_MUTEX_NORMAL},
        {PTHREAD_MUTEX_RECURSIVE, 0, PTHREAD_MUTEX_RECURSIVE},
        {PTHREAD_MUTEX_ERRORCHECK, 0, PTHREAD_MUTEX_ERRORCHECK},
        {PTHREAD_MUTEX_ADAPTIVE_NP, 0, PTHREAD_MUTEX_ADAPTIVE_NP},
        {4, EINVAL, PTHREAD_MUTEX_ERRORCHECK},
        {-1, EINVAL, PTHREAD_MUTEX_ERRORCHECK},
        {-0x7FFFFFFF - 1, EINVAL, PTHREAD_MUTEX_ERRORCHECK},
    };
    for (auto &c : types) {
        CAPTURE(c.type);
        // Going back to errorcheck before each row shows whether a refused call wrote to the
        // field: type 4 must return EINVAL and leave errorcheck in place, while an accepted type
        // replaces it.
        REQUIRE(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0);
        CHECK(pthread_mutexattr_settype(&attr, c.type) == c.rc);
        CHECK(pthread_mutexattr_gettype(&attr, &v) == 0);
        CHECK(v == c.stored);
        // The _np spellings forward to the same fields.
        CHECK(pthread_mutexattr_setkind_np(&attr, c.type) == c.rc);
        CHECK(pthread_mutexattr_getkind_np(&attr, &v) == 0);
        CHECK(v == c.stored);
    }

    struct {
        int pshared;
        int rc;
    } shares[] = {{PTHREAD_PROCESS_PRIVATE, 0}, {PTHREAD_PROCESS_SHARED, ENOSYS}, {2, EINVAL}, {-1, EINVAL}};
    for (auto &c : shares) {
        CAPTURE(c.pshared);
        // The two error codes differ on purpose in the table: a process-shared mutex is a known
        // request that is not supported (ENOSYS), while 2 and -1 are no sharing mode at all
        // (EINVAL). Either way the stored mode stays private.
        CHECK(pthread_mutexattr_setpshared(&attr, c.pshared) == c.rc);
        CHECK(pthread_mutexattr_getpshared(&attr, &v) == 0);
        CHECK(v == PTHREAD_PROCESS_PRIVATE);
    }

    // The attribute must still be live here, so that EINVAL can only come from the null output
    // pointer.
    CHECK(pthread_mutexattr_gettype(&attr, nullptr) == EINVAL);
    CHECK(pthread_mutexattr_getpshared(&attr, nullptr) == EINVAL);
    CHECK(pthread_mutexattr_destroy(&attr) == 0);
    CHECK(attr == nullptr);

    // An empty word and a null address are refused everywhere.
    for (pthread_mutexattr_t *a : {static_cast<pthread_mutexattr_t *>(nullptr), &attr}) {
        // The first pass uses a null address, the second the address of attr, which the destroy
        // above set to null. Since v is a real output variable, the refusals must come from the
        // attribute argument.
        CHECK(pthread_mutexattr_destroy(a) == EINVAL);
        CHECK(pthread_mutexattr_settype(a, 0) == EINVAL);
        CHECK(pthread_mutexattr_gettype(a, &v) == EINVAL);
        CHECK(pthread_mutexattr_setpshared(a, 0) == EINVAL);
        CHECK(pthread_mutexattr_getpshared(a, &v) == EINVAL);
    }
    CHECK(pthread_mutexattr_init(nullptr) == EINVAL);
}

TEST_CASE("pthread_mutex_init: kinds from the attribute, a shared record refused") {
    pthread_mutex_t m = nullptr;
    REQUIRE(pthread_mutex_init(&m, nullptr) == 0);
    // The mutex word is a pointer to its record, so the fields can be read directly. A free mutex
    // has state 0, depth 0 and no owner.
    CHECK(m->state == 0);
    CHECK(m->hold_depth == 0);
    CHECK(m->kind == PTHREAD_MUTEX_NORMAL);
    CHECK(m->owner == nullptr);
    CHECK(pthread_mutex_destroy(&m) == 0);
    CHECK(m == nullptr);

    pthread_mutexattr_t attr = nullptr;
    pthread_mutexattr_t empty = nullptr;
    REQUIRE(pthread_mutexattr_init(&attr) == 0);
    CHECK(pthread_mutex_init(&m, &empty) == 0);  // an empty attribute word means defaults
    CHECK(m->kind == PTHREAD_MUTEX_NORMAL);
    CHECK(pthread_mutex_destroy(&m) == 0);
    // The attribute keeps the adaptive kind; the mutex is a normal one.
    REQUIRE(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP) == 0);
    CHECK(pthread_mutex_init(&m, &attr) == 0);
    CHECK(m->kind == PTHREAD_MUTEX_NORMAL);
    CHECK(pthread_mutex_destroy(&m) == 0);
    // Back to a plain kind, so that the sharing field set next is the only thing left that init
    // can refuse.
    REQUIRE(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_NORMAL) == 0);

    // The field is written directly because pthread_mutexattr_setpshared answers ENOSYS for this
    // value and leaves the field private.
    attr->pshared = PTHREAD_PROCESS_SHARED;  // as the spin lock's fallback may write it
    // The destroy above left m null. A recognisable word in its place shows that a refused init
    // does not write to its target.
    m = PTHREAD_MUTEX_INITIALIZER;
    CHECK(pthread_mutex_init(&m, &attr) == ENOSYS);
    CHECK(m == PTHREAD_MUTEX_INITIALIZER);
    CHECK(pthread_mutex_init(nullptr, nullptr) == EINVAL);
    CHECK(pthread_mutexattr_destroy(&attr) == 0);
}

TEST_CASE("null address and empty word give EINVAL from every operation") {
    pthread_mutex_t empty = nullptr;
    for (pthread_mutex_t *m : {static_cast<pthread_mutex_t *>(nullptr), &empty}) {
        CHECK(pthread_mutex_lock(m) == EINVAL);
        CHECK(pthread_mutex_trylock(m) == EINVAL);
        CHECK(pthread_mutex_unlock(m) == EINVAL);
        CHECK(pthread_mutex_destroy(m) == EINVAL);
    }
    // Locking an initialiser word creates a record, but an empty word must not be treated that
    // way: it stays null after the refused calls.
    CHECK(empty == nullptr);
}

TEST_CASE("static initialiser words") {
    SUBCASE("lock creates the record, unlock releases it") {
        pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
        CHECK(pthread_mutex_lock(&m) == 0);
        // These two must stop the test on failure, because the lines below read through m, and
        // neither an initialiser word nor null points to a record.
        REQUIRE(m != PTHREAD_MUTEX_INITIALIZER);
        REQUIRE(m != nullptr);
        CHECK((m->state & QUORV_LOCK_HELD) != 0);
        CHECK(m->owner == QUORV_ANONYMOUS_OWNER);
        CHECK(pthread_mutex_unlock(&m) == 0);
        CHECK(m->state == 0);
        CHECK(pthread_mutex_destroy(&m) == 0);
        CHECK(m == nullptr);
    }
    SUBCASE("trylock creates the record too") {
        pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
        CHECK(pthread_mutex_trylock(&m) == 0);
        CHECK(m != PTHREAD_MUTEX_INITIALIZER);
        CHECK(pthread_mutex_unlock(&m) == 0);
        CHECK(pthread_mutex_destroy(&m) == 0);
    }
}

// The typed initialisers: each word is made on first use as a mutex of its
// kind, by whichever operation comes first, and a word never used is
// unlocked as a free mutex and destroyed by clearing it.
TEST_CASE("static initialiser words of each kind") {
    // Time zero has already passed, so a timed lock that cannot get the mutex returns ETIMEDOUT at
    // once instead of hanging the test.
    const timespec past{0, 0};
    struct {
        const char *name;
        int (*first)(pthread_mutex_t *);  // the operation that makes it
    } firsts[] = {
        {"lock", pthread_mutex_lock},
        {"trylock", pthread_mutex_trylock},
        {"timedlock", [](pthread_mutex_t *m) {
             // The lambda needs its own deadline: capturing the outer one would stop it converting
             // to a plain function pointer. The first call must still return 0, since a free mutex
             // is taken even when the deadline has passed.
             const timespec past{0, 0};
             return pthread_mutex_timedlock(m, &past);
         }},
        {"clocklock", [](pthread_mutex_t *m) {
             const timespec past{0, 0};
             return pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &past);
         }},
    };
    struct {
        pthread_mutex_t initial;
        int kind;
        // A value of -1 marks a lock that would block forever, so the loop skips that call and
        // tries the holder's second lock only through the timed function.
        int relock;       // the holder's second lock
        int timed_relock; // the same through the timed lock
    } words[] = {
        {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_NORMAL, -1, ETIMEDOUT},
        {PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP, PTHREAD_MUTEX_NORMAL, -1, ETIMEDOUT},
        {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, PTHREAD_MUTEX_RECURSIVE, 0, 0},
        {PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP, PTHREAD_MUTEX_ERRORCHECK, EDEADLK, EDEADLK},
    };
    for (auto &w : words) {
        CAPTURE(w.kind);
        for (auto &f : firsts) {
            CAPTURE(f.name);
            // Each operation gets a fresh copy, because the first successful call replaces the
            // word with a pointer to a record.
            pthread_mutex_t m = w.initial;
            REQUIRE(f.first(&m) == 0);
            REQUIRE(m != nullptr);
            REQUIRE(quorv_mutex_static_kind(m) == -1);
            CHECK(m->kind == w.kind);
            CHECK((m->state & QUORV_LOCK_HELD) != 0);
            CHECK(m->owner == (w.kind == PTHREAD_MUTEX_NORMAL ? QUORV_ANONYMOUS_OWNER : pthread_self()));
            // Counts the holds to be undone. Recursive reaches 3 (first, lock, timed lock);
            // errorcheck stays at 1 because both relocks give EDEADLK; normal stays at 1 because
            // the timed lock runs out.
            int depth = 1;
            if (w.relock >= 0) {
                int rc = pthread_mutex_lock(&m);
                CHECK(rc == w.relock);
                depth += rc == 0;
            }
            int rc = pthread_mutex_timedlock(&m, &past);
            CHECK(rc == w.timed_relock);
            depth += rc == 0;
            CHECK(m->hold_depth == depth);
            for (int i = 0; i < depth; ++i) {
                CHECK(pthread_mutex_unlock(&m) == 0);
            }
            CHECK(m->state == 0);
            // One unlock beyond the counted holds must fail, which shows that the depth reached
            // exactly zero.
            CHECK(pthread_mutex_unlock(&m) == EPERM);
            CHECK(pthread_mutex_destroy(&m) == 0);
            CHECK(m == nullptr);
        }

        pthread_mutex_t never = w.initial;
        int ceiling = -1;
        CHECK(pthread_mutex_getprioceiling(&never, &ceiling) == 0);
        CHECK(ceiling == 0);
        CHECK(pthread_mutex_unlock(&never) == EPERM);
        CHECK(never == w.initial);  // not made by the refused unlock
        CHECK(pthread_mutex_destroy(&never) == 0);
        CHECK(never == nullptr);
        // Destroy stored null, not the initialiser, so this lock finds an empty word and cannot
        // make a new record from it.
        CHECK(pthread_mutex_lock(&never) == EINVAL);  // destroyed: gone for good
        CHECK(pthread_mutex_destroy(&never) == EINVAL);
    }
    // Every other word is a record (or nothing), whatever its bits.
    CHECK(quorv_mutex_static_kind(nullptr) == -1);
    CHECK(quorv_mutex_static_kind(reinterpret_cast<pthread_mutex_t>(static_cast<size_t>(-4))) == -1);
}

TEST_CASE("a condition wait on a typed static mutex") {
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    const timespec past{0, 0};
    struct {
        pthread_mutex_t initial;
        int kind;
        int relock;  // the holder's lock after the wait took it back
    } words[] = {
        {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, PTHREAD_MUTEX_RECURSIVE, 0},
        {PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP, PTHREAD_MUTEX_ERRORCHECK, EDEADLK},
    };
    for (auto &w : words) {
        CAPTURE(w.kind);
        pthread_mutex_t m = w.initial;
        // Never locked, so not held: the wait fails and leaves the word.
        CHECK(pthread_cond_timedwait(&cv, &m, &past) == EPERM);
        CHECK(m == w.initial);
        // Made by the lock; the wait releases it and takes it back.
        REQUIRE(pthread_mutex_lock(&m) == 0);
        CHECK(m->kind == w.kind);
        // Nobody signals, so the wait ends through its expired deadline. It must still hold the
        // mutex again on return, which the owner and depth checks confirm.
        CHECK(pthread_cond_timedwait(&cv, &m, &past) == ETIMEDOUT);
        CHECK(m->owner == pthread_self());
        CHECK(m->hold_depth == 1);
        int rc = pthread_mutex_lock(&m);
        CHECK(rc == w.relock);
        // A successful relock (recursive) leaves two holds to release; the errorcheck relock was
        // refused, so one remains.
        for (int i = rc == 0 ? 2 : 1; i > 0; --i) {
            CHECK(pthread_mutex_unlock(&m) == 0);
        }
        CHECK(pthread_mutex_destroy(&m) == 0);
    }
    CHECK(pthread_cond_destroy(&cv) == 0);
}

namespace {

// State shared by the threads of one run. The counter is a plain long, so updates get lost if
// exclusion fails; the other tallies can be changed by threads not holding the mutex and therefore
// go through Interlocked calls.
struct contention {
    pthread_mutex_t *mutex = nullptr;
    // Manual reset, initially unset: a single SetEvent releases all the waiting threads and also
    // lets through one that arrives late.
    HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    long counter = 0;            // guarded by *mutex
    volatile LONG inside = 0;    // threads between lock and unlock
    volatile LONG overlaps = 0;  // times two were inside at once
    volatile LONG failures = 0;
    int rounds = 0;
    ~contention() { CloseHandle(start); }
};

unsigned __stdcall contend(void *arg) {
    auto *c = static_cast<contention *>(arg);
    WaitForSingleObject(c->start, 30000);
    for (int i = 0; i < c->rounds; ++i) {
        // Mix trylock in with lock, so both acquisition paths are raced.
        int rc = (i % 7 == 0) ? pthread_mutex_trylock(c->mutex) : EBUSY;
        // The starting value EBUSY sends rounds not divisible by 7 straight to the blocking lock.
        // In rounds 0, 7, 14 and so on, a trylock that finds the mutex busy falls back to it as
        // well.
        if (rc == EBUSY) {
            rc = pthread_mutex_lock(c->mutex);
        }
        if (rc != 0) {
            InterlockedIncrement(&c->failures);
            // Without the mutex the thread must neither touch the counter nor unlock, so it gives
            // up the round.
            continue;
        }
        // InterlockedIncrement returns the new value: 1 means this thread is alone inside, 2 means
        // another is between its lock and unlock.
        if (InterlockedIncrement(&c->inside) != 1) {
            InterlockedIncrement(&c->overlaps);
        }
        // Read and write are kept apart so that a broken lock shows: if two threads both read 5,
        // both store 6 and the final total is one short.
        long seen = c->counter;
        if (i % 64 == 0) {
            SwitchToThread();  // widen the window for a broken exclusion
        }
        c->counter = seen + 1;
        // This must come before the unlock. Otherwise the next holder could enter first, see 2 and
        // report an overlap that never happened.
        InterlockedDecrement(&c->inside);
        if (pthread_mutex_unlock(c->mutex) != 0) {
            InterlockedIncrement(&c->failures);
        }
    }
    return 0;
}

// Runs threads x rounds lock/increment/unlock rounds on *mutex.
void run_contention(contention &c, pthread_mutex_t *mutex, int threads, int rounds) {
    // Set before any thread starts, since the threads read both fields without a lock.
    c.mutex = mutex;
    c.rounds = rounds;
    HANDLE hs[16];
    REQUIRE(threads <= 16);
    for (int i = 0; i < threads; ++i) {
        hs[i] = qt::start_raw(contend, &c);
    }
    SetEvent(c.start);
    for (int i = 0; i < threads; ++i) {
        // The tallies are read only after the threads have been joined, so plain reads are enough.
        // The joins also keep the threads from using the caller's contention object after it is
        // gone.
        REQUIRE(qt::join_raw(hs[i], 60000));
    }
    CHECK(c.failures == 0);
    CHECK(c.overlaps == 0);
    CHECK(c.counter == static_cast<long>(threads) * rounds);
}

}  // namespace

TEST_CASE("threads that first lock a static word together share one record") {
    for (pthread_mutex_t initial : {PTHREAD_MUTEX_INITIALIZER, PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP,
                                    PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP}) {
        CAPTURE(quorv_mutex_static_kind(initial));
        pthread_mutex_t word = initial;
        contention c;
        // Round 0 is a trylock in every thread, so the record is created in a race. Two separate
        // records would let two threads in at once; with one, the counter reaches 6 x 200 = 1200.
        run_contention(c, &word, 6, 200);
        REQUIRE(quorv_mutex_static_kind(word) == -1);
        // The word now points to a record, so the expected kind has to be taken from the saved
        // initialiser.
        CHECK(word->kind == quorv_mutex_static_kind(initial));
        CHECK(word->state == 0);
        CHECK(pthread_mutex_destroy(&word) == 0);
    }
}


TEST_CASE("results per kind") {
    struct expect {
        int kind;
        int holder_trylock;   // the holder's trylock
        int holder_lock;      // the holder's second lock (-1: blocks)
        int other_unlock;     // unlock by a thread that does not hold it
    } table[] = {
        {PTHREAD_MUTEX_NORMAL, EBUSY, -1, 0},
        {PTHREAD_MUTEX_RECURSIVE, 0, 0, EPERM},
        {PTHREAD_MUTEX_ERRORCHECK, EBUSY, EDEADLK, EPERM},
    };
    for (auto &e : table) {
        CAPTURE(e.kind);
        fixture f(e.kind);
        peer other(&f.mutex);

        // Free: nobody can unlock it.
        CHECK(pthread_mutex_unlock(&f.mutex) == EPERM);
        CHECK(other.call(pthread_mutex_unlock) == EPERM);
        CHECK(f.quiet());

        REQUIRE(pthread_mutex_lock(&f.mutex) == 0);
        // A normal mutex stores only an anonymous marker, not the locking thread. That fits the
        // table, where another thread's unlock succeeds for this kind and gives EPERM for the
        // other two.
        CHECK(f.record()->owner == (e.kind == PTHREAD_MUTEX_NORMAL ? QUORV_ANONYMOUS_OWNER : pthread_self()));
        CHECK(other.call(pthread_mutex_trylock) == EBUSY);

        int held = 1;  // holds by this thread
        int rc = pthread_mutex_trylock(&f.mutex);
        CHECK(rc == e.holder_trylock);
        // Recursive gains a hold here and another from the lock below, ending at 3. Normal and
        // errorcheck stay at 1.
        held += rc == 0;
        CHECK(f.held());
        if (e.holder_lock >= 0) {
            rc = pthread_mutex_lock(&f.mutex);
            CHECK(rc == e.holder_lock);
            held += rc == 0;
            CHECK(f.held());
        }
        CHECK(f.record()->hold_depth == held);

        rc = other.call(pthread_mutex_unlock);
        CHECK(rc == e.other_unlock);
        // If the other thread's unlock succeeded (normal), the mutex is already free and unlocking
        // here would give EPERM. If it was refused, this thread still has all its holds to
        // release.
        if (rc != 0) {
            for (int i = 0; i < held; ++i) {
                CHECK(f.held());
                CHECK(pthread_mutex_unlock(&f.mutex) == 0);
            }
        }
        // The relocks and the refused calls left nothing behind: the last
        // unlock freed it for everyone.
        CHECK(f.quiet());
        CHECK(pthread_mutex_unlock(&f.mutex) == EPERM);
        CHECK(other.call(pthread_mutex_trylock) == 0);
        CHECK(other.call(pthread_mutex_unlock) == 0);
    }
}

TEST_CASE("normal kind: the holder's second lock waits until another thread unlocks") {
    fixture f(PTHREAD_MUTEX_NORMAL);
    peer self_locker(&f.mutex);
    // A second thread is needed because the first one is stuck inside its own lock call and cannot
    // release anything.
    peer unlocker(&f.mutex);
    REQUIRE(self_locker.call(pthread_mutex_lock) == 0);
    self_locker.start(pthread_mutex_lock);  // the holder locks again
    CHECK(self_locker.still_blocked());
    CHECK(unlocker.call(pthread_mutex_unlock) == 0);
    CHECK(self_locker.finish() == 0);  // the blocked holder now holds it again
    CHECK(f.held());
    // This thread never locked the mutex; the unlock works because the normal kind accepts it from
    // any thread.
    CHECK(pthread_mutex_unlock(&f.mutex) == 0);
    CHECK(f.quiet());
}

TEST_CASE("recursive kind: only the last of three unlocks lets a waiter in") {
    fixture f(PTHREAD_MUTEX_RECURSIVE);
    peer waiter(&f.mutex);
    for (int i = 0; i < 3; ++i) {
        REQUIRE(pthread_mutex_lock(&f.mutex) == 0);
    }
    CHECK(f.record()->hold_depth == 3);
    waiter.start(pthread_mutex_lock);
    CHECK(waiter.still_blocked());
    CHECK(pthread_mutex_unlock(&f.mutex) == 0);
    CHECK(pthread_mutex_unlock(&f.mutex) == 0);
    // Two of the three holds are gone, so the depth is 1 and the waiter must still be kept out.
    CHECK(waiter.still_blocked(50));
    CHECK(pthread_mutex_unlock(&f.mutex) == 0);
    CHECK(waiter.finish() == 0);
    CHECK(f.record()->owner == waiter.self);
    // Ownership has moved to the waiter, so the former holder is now refused like any other
    // thread.
    CHECK(pthread_mutex_unlock(&f.mutex) == EPERM);
    CHECK(waiter.call(pthread_mutex_unlock) == 0);
    CHECK(f.quiet());
}

TEST_CASE("destroy refuses a held mutex and leaves it intact") {
    for (int kind : kinds) {
        CAPTURE(kind);
        fixture f(kind);
        peer holder(&f.mutex);
        REQUIRE(holder.call(pthread_mutex_lock) == 0);
        // Keeps the record pointer, to show that the refused destroy neither cleared nor replaced
        // the word.
        pthread_mutex_t before = f.mutex;
        CHECK(pthread_mutex_destroy(&f.mutex) == EBUSY);
        CHECK(f.mutex == before);
        CHECK(f.held());
        CHECK(holder.call(pthread_mutex_unlock) == 0);

        // Held by the caller itself: busy as well, and a recursive hold
        // keeps its depth.
        REQUIRE(pthread_mutex_lock(&f.mutex) == 0);
        CHECK(pthread_mutex_destroy(&f.mutex) == EBUSY);
        CHECK(f.record()->hold_depth == 1);
        CHECK(f.held());
        CHECK(pthread_mutex_unlock(&f.mutex) == 0);
        CHECK(pthread_mutex_destroy(&f.mutex) == 0);
        CHECK(f.mutex == nullptr);
    }
}

TEST_CASE("mutual exclusion under contention, for each kind") {
    for (int kind : kinds) {
        CAPTURE(kind);
        fixture f(kind);
        // A new object for each kind: the start event stays set once signalled and the counter
        // keeps its total, so a reused one would neither hold back the next threads nor add up to
        // 6 x 3000 = 18000.
        contention c;
        run_contention(c, &f.mutex, 6, 3000);
        CHECK(f.quiet());
    }
}
