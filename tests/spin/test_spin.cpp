// Spin locks in both modes: spinning when the process may run on several
// processors, a sleeping mutex when its affinity mask allows one only.
#include "doctest.h"
#include "quorv_test.h"
#include "mutex/mutex.h"
#include "spin/spin.h"

#include <errno.h>

namespace {

// Both masks start at zero, so a call that writes nothing yields 0, which several_processors()
// reads as not several.
DWORD_PTR process_mask() {
    DWORD_PTR process = 0, system = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &process, &system);
    return process;
}

// Creates a lock while the process is confined to one processor, or with
// its mask as it is; the mask is restored before the constructor returns,
// so the lock shows that its mode stays what it was at creation.
struct spin_fixture {
    // Stays null until init stores a lock, and is null again after a successful destroy; the
    // destructor relies on both.
    pthread_spinlock_t lock = nullptr;
    LONG mode = 0;
    explicit spin_fixture(bool one_processor, int pshared = PTHREAD_PROCESS_PRIVATE) {
        DWORD_PTR saved = process_mask();
        if (one_processor) {
            // Keeps only the lowest set bit: ~saved + 1 is the two's complement negation, so 1100
            // & 0100 gives 0100. The bit comes from the saved mask because a process can only be
            // confined to processors it may use.
            DWORD_PTR lowest = saved & (~saved + 1);
            REQUIRE(SetProcessAffinityMask(GetCurrentProcess(), lowest));
        }
        // The result is kept and checked only after the mask is restored. A REQUIRE here would
        // throw on failure and leave the whole process confined to one processor for the tests
        // that follow.
        int rc = pthread_spin_init(&lock, pshared);
        if (one_processor) {
            REQUIRE(SetProcessAffinityMask(GetCurrentProcess(), saved));
        }
        REQUIRE(rc == 0);
        // Read before anyone takes the lock, so this is the value of a free lock, which is what
        // the rows of modes are compared with.
        mode = lock->lock_state;
    }
    ~spin_fixture() {
        // A test that has destroyed the lock itself leaves null here, and a second destroy is then
        // skipped.
        if (lock != nullptr) {
            pthread_spin_destroy(&lock);
        }
    }
};

bool several_processors() {
    DWORD_PTR mask = process_mask();
    // Clearing the lowest set bit leaves something only if another bit was set: 0110 & 0101 is
    // 0100, while 0100 & 0011 is 0. An empty mask also gives false.
    return (mask & (mask - 1)) != 0;
}

// One row per mode. Tests loop over the rows and skip the spinning one when the process has a
// single processor, since a lock created there would sleep on a mutex whatever the row asks for.
struct mode_case {
    const char *name;
    bool one_processor;
    LONG mode;
    int destroy_held;   // destroying a held lock
};

const mode_case modes[] = {
    {"spinning", false, QUORV_SPIN_FREE, EINVAL},
    {"mutex", true, QUORV_SPIN_BY_MUTEX, EBUSY},
};

}  // namespace

TEST_CASE("the mode follows the processors the process may use at creation") {
    spin_fixture one(true);
    CHECK(one.mode == QUORV_SPIN_BY_MUTEX);
    CHECK(one.lock->fallback_mutex != nullptr);
    CHECK(one.lock->fallback_mutex->kind == PTHREAD_MUTEX_NORMAL);
    if (several_processors()) {
        spin_fixture many(false);
        CHECK(many.mode == QUORV_SPIN_FREE);
        CHECK(many.lock->fallback_mutex == nullptr);
    }
    // The one-processor lock keeps its mode now that the mask is wide again.
    CHECK(pthread_spin_lock(&one.lock) == 0);
    // In this mode the state word does not show that the lock is held; the mutex's own state does,
    // as the next check shows.
    CHECK(one.lock->lock_state == QUORV_SPIN_BY_MUTEX);
    CHECK((one.lock->fallback_mutex->state & QUORV_LOCK_HELD) != 0);
    CHECK(pthread_spin_unlock(&one.lock) == 0);
}

TEST_CASE("lock, trylock, unlock and destroy rules in both modes") {
    for (const mode_case &m : modes) {
        if (!m.one_processor && !several_processors()) {
            continue;
        }
        CAPTURE(m.name);
        spin_fixture f(m.one_processor);
        // Stops the case if creation chose the other mode, as the expected codes below would then
        // belong to the wrong row.
        REQUIRE(f.mode == m.mode);

        CHECK(pthread_spin_unlock(&f.lock) == EPERM);
        CHECK(pthread_spin_trylock(&f.lock) == 0);
        // The same thread already holds the lock, so this also shows that trylock is not
        // recursive.
        CHECK(pthread_spin_trylock(&f.lock) == EBUSY);
        // Only the error code differs between the modes. The refused destroy must leave the lock
        // in place and still held, which the next two checks confirm.
        CHECK(pthread_spin_destroy(&f.lock) == m.destroy_held);
        REQUIRE(f.lock != nullptr);
        CHECK(pthread_spin_unlock(&f.lock) == 0);
        CHECK(pthread_spin_unlock(&f.lock) == EPERM);
        CHECK(pthread_spin_lock(&f.lock) == 0);
        CHECK(pthread_spin_unlock(&f.lock) == 0);

        // Success sets the word to null, and from then on every operation answers EINVAL.
        CHECK(pthread_spin_destroy(&f.lock) == 0);
        CHECK(f.lock == nullptr);
        CHECK(pthread_spin_destroy(&f.lock) == EINVAL);
        CHECK(pthread_spin_lock(&f.lock) == EINVAL);
        CHECK(pthread_spin_trylock(&f.lock) == EINVAL);
        CHECK(pthread_spin_unlock(&f.lock) == EINVAL);
    }
    CHECK(pthread_spin_init(nullptr, PTHREAD_PROCESS_PRIVATE) == EINVAL);
    CHECK(pthread_spin_destroy(nullptr) == EINVAL);
    CHECK(pthread_spin_lock(nullptr) == EINVAL);
    CHECK(pthread_spin_trylock(nullptr) == EINVAL);
    CHECK(pthread_spin_unlock(nullptr) == EINVAL);
}

TEST_CASE("process-shared spin locks are refused in both modes; other values give a private lock") {
    if (several_processors()) {
        pthread_spinlock_t lock = nullptr;
        CHECK(pthread_spin_init(&lock, PTHREAD_PROCESS_SHARED) == ENOSYS);
        CHECK(lock == nullptr);
        spin_fixture odd(false, 5);
        CHECK(odd.mode == QUORV_SPIN_FREE);
    }
    DWORD_PTR saved = process_mask();
    REQUIRE(SetProcessAffinityMask(GetCurrentProcess(), saved & (~saved + 1)));
    // Starting from a non-null word lets the later null check prove that a refused init clears it;
    // a word that began as null could not show that.
    pthread_spinlock_t lock = PTHREAD_SPINLOCK_INITIALIZER;
    int rc = pthread_spin_init(&lock, PTHREAD_PROCESS_SHARED);
    REQUIRE(SetProcessAffinityMask(GetCurrentProcess(), saved));
    CHECK(rc == ENOSYS);
    CHECK(lock == nullptr);

    spin_fixture odd(true, 5);
    CHECK(odd.mode == QUORV_SPIN_BY_MUTEX);
    CHECK(pthread_spin_lock(&odd.lock) == 0);
    CHECK(pthread_spin_unlock(&odd.lock) == 0);
}

TEST_CASE("a static spin word is created by lock or trylock only") {
    pthread_spinlock_t lock = PTHREAD_SPINLOCK_INITIALIZER;
    CHECK(pthread_spin_unlock(&lock) == EPERM);
    CHECK(lock == PTHREAD_SPINLOCK_INITIALIZER);
    // No lock was ever created behind this word, yet destroy succeeds and nulls it, so the trylock
    // below can no longer create one.
    CHECK(pthread_spin_destroy(&lock) == 0);
    CHECK(lock == nullptr);
    CHECK(pthread_spin_trylock(&lock) == EINVAL);

    int (*first_ops[])(pthread_spinlock_t *) = {pthread_spin_trylock, pthread_spin_lock};
    for (auto op : first_ops) {
        lock = PTHREAD_SPINLOCK_INITIALIZER;
        CHECK(op(&lock) == 0);
        REQUIRE(lock != PTHREAD_SPINLOCK_INITIALIZER);
        REQUIRE(lock != nullptr);
        // EBUSY shows that the first operation took the lock as well as creating it.
        CHECK(pthread_spin_trylock(&lock) == EBUSY);
        CHECK(pthread_spin_unlock(&lock) == 0);
        CHECK(pthread_spin_destroy(&lock) == 0);
    }
}

namespace {

struct handover {
    pthread_spinlock_t *lock;
    // Starts at a value the test does not accept, so a thread that never stored its result is
    // noticed.
    int rc = -1;
};

unsigned __stdcall unlock_other(void *arg) {
    auto *h = static_cast<handover *>(arg);
    h->rc = pthread_spin_unlock(h->lock);
    return 0;
}

}  // namespace

TEST_CASE("a thread other than the holder may release a spin lock") {
    for (const mode_case &m : modes) {
        if (!m.one_processor && !several_processors()) {
            continue;
        }
        CAPTURE(m.name);
        spin_fixture f(m.one_processor);
        REQUIRE(pthread_spin_lock(&f.lock) == 0);
        handover h{&f.lock};
        REQUIRE(qt::join_raw(qt::start_raw(unlock_other, &h)));
        CHECK(h.rc == 0);
        // The release must really have freed the lock, not just returned 0.
        CHECK(pthread_spin_trylock(&f.lock) == 0);
        CHECK(pthread_spin_unlock(&f.lock) == 0);
    }
}

namespace {

constexpr int CONTENDERS = 4;

struct contention {
    pthread_spinlock_t *lock;
    int rounds;   // per thread: every hand-over of the sleeping lock is a thread switch
    // Manual-reset and initially unsignalled: one SetEvent releases all the contenders together,
    // and it stays set for any that reach the wait late.
    HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    volatile LONG inside = 0;
    volatile LONG overlaps = 0;
    volatile LONG failures = 0;
    volatile LONG entries = 0;
    long counter = 0;   // changed only under the lock, without atomics
    ~contention() { CloseHandle(start); }
};

// Broken exclusion is caught in two ways: inside rises above 1 when two holders overlap, and
// counter falls behind entries when an unprotected update is lost.
unsigned __stdcall contend(void *arg) {
    auto *c = static_cast<contention *>(arg);
    WaitForSingleObject(c->start, INFINITE);
    for (int i = 0; i < c->rounds; ++i) {
        // Rounds 0, 4, 8 and so on use trylock and may give up with EBUSY; the other rounds wait
        // for the lock.
        int rc = i % 4 == 0 ? pthread_spin_trylock(c->lock) : pthread_spin_lock(c->lock);
        if (rc == EBUSY) {
            continue;
        }
        if (rc != 0) {
            InterlockedIncrement(&c->failures);
            continue;
        }
        if (InterlockedIncrement(&c->inside) != 1) {
            InterlockedIncrement(&c->overlaps);
        }
        InterlockedIncrement(&c->entries);
        // The read and the write are kept apart to widen the window for a lost update: two holders
        // that both read 7 would both write 8. The yield falls in rounds divisible by 64, which
        // are all trylock rounds.
        long v = c->counter;
        if (i % 64 == 0) {
            SwitchToThread();
        }
        c->counter = v + 1;
        // Must come before the unlock, or the next holder could enter while this one is still
        // counted and report a false overlap.
        InterlockedDecrement(&c->inside);
        if (pthread_spin_unlock(c->lock) != 0) {
            InterlockedIncrement(&c->failures);
        }
    }
    return 0;
}

}  // namespace

TEST_CASE("spin locks exclude each other under contention in both modes") {
    for (const mode_case &m : modes) {
        if (!m.one_processor && !several_processors()) {
            continue;
        }
        CAPTURE(m.name);
        spin_fixture f(m.one_processor);
        contention c;
        c.lock = &f.lock;
        c.rounds = m.one_processor ? 4000 : 20000;
        // The sleeping lock runs where it is meant for: on one processor.
        DWORD_PTR saved = process_mask();
        if (m.one_processor) {
            REQUIRE(SetProcessAffinityMask(GetCurrentProcess(), saved & (~saved + 1)));
        }
        HANDLE threads[CONTENDERS];
        for (HANDLE &h : threads) {
            h = qt::start_raw(contend, &c);
        }
        unsigned long long t0 = qt::now_ms();
        SetEvent(c.start);
        bool joined = true;
        for (HANDLE h : threads) {
            // The join stands first so that an earlier failure does not short-circuit it; each
            // thread uses the lock and counters on this stack frame.
            joined = qt::join_raw(h, 60000) && joined;
        }
        // Restored before REQUIRE can throw.
        SetProcessAffinityMask(GetCurrentProcess(), saved);
        REQUIRE(joined);
        MESSAGE(doctest::String(m.name) << ": " << c.entries << " holds in " << qt::now_ms() - t0 << " ms");
        CHECK(c.failures == 0);
        CHECK(c.overlaps == 0);
        CHECK(c.counter == c.entries);
        // At most the trylock quarter of the rounds may be lost: 4 threads of 20000 rounds need at
        // least 60000 entries, and 4 of 4000 need 12000.
        CHECK(c.entries >= CONTENDERS * c.rounds * 3 / 4);
        CHECK(pthread_spin_trylock(&f.lock) == 0);
        CHECK(pthread_spin_unlock(&f.lock) == 0);
    }
}

#include "fault.h"

TEST_CASE("a spin lock whose creation fails leaves nothing behind" *
          doctest::skip(!fault::available)) {
    fault::install();
    // Runs before the first snapshot, so whatever the library sets up for this thread is not
    // mistaken for a leak by the lock.
    pthread_self();
    for (const mode_case &m : modes) {
        if (!m.one_processor && !several_processors()) {
            continue;
        }
        for (int target : {fault::t_calloc, fault::t_CreateSemaphoreA}) {
            // Each pass fails a later call of the target, until init finishes without reaching the
            // nth one. That last pass must succeed, and it ends the loop.
            for (int n = 1; n <= 8; ++n) {
                INFO(m.name, " with ", doctest::String(fault::target_name(target)), " failing at call ", n);
                fault::snapshot before = fault::live();
                // Its own address serves as a value that is neither null nor the static
                // initializer, so an untouched word can be told from a cleared one.
                pthread_spinlock_t sentinel = reinterpret_cast<pthread_spinlock_t>(&sentinel);
                pthread_spinlock_t lock = sentinel;
                int rc = -1;
                DWORD_PTR saved = process_mask();
                if (m.one_processor) {
                    SetProcessAffinityMask(GetCurrentProcess(), saved & (~saved + 1));
                }
                bool injected = fault::with_failure(target, n, [&] { rc = pthread_spin_init(&lock, 0); });
                SetProcessAffinityMask(GetCurrentProcess(), saved);
                if (!injected) {
                    CHECK(rc == 0);
                    CHECK(pthread_spin_destroy(&lock) == 0);
                    break;
                }
                CHECK(rc != 0);
                if (target == fault::t_calloc && n == 1) {
                    // The record itself: the word is not touched.
                    CHECK(rc == ENOMEM);
                    CHECK(lock == sentinel);
                } else {
                    CHECK(lock == nullptr);
                }
                // Blocks and handles obtained before the failing call must all have been given
                // back.
                CHECK(fault::live() == before);
            }
        }
    }

    // A static word whose record cannot be had keeps -1 and tries again.
    pthread_spinlock_t lock = PTHREAD_SPINLOCK_INITIALIZER;
    int rc = -1;
    CHECK(fault::with_failure(fault::t_calloc, 1, [&] { rc = pthread_spin_lock(&lock); }));
    CHECK(rc == ENOMEM);
    CHECK(lock == PTHREAD_SPINLOCK_INITIALIZER);
    // The failure is disarmed once with_failure returns, so the same word now gets its record and
    // is locked.
    CHECK(pthread_spin_lock(&lock) == 0);
    CHECK(pthread_spin_unlock(&lock) == 0);
    CHECK(pthread_spin_destroy(&lock) == 0);
}
