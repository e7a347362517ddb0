// The clock-taking waits and the condition variable's clock: each measures
// its deadline on the clock it names, never times out before that clock
// has reached the deadline, and refuses clocks a wait cannot measure.
#include "doctest.h"
#include "quorv_test.h"
#include "test_clock.h"

#include <errno.h>
#include <time.h>

#include <initializer_list>

namespace {

using qt::now_ns;

timespec in_ms(clockid_t clock, long long ms) {
    return qt::timespec_of(now_ns(clock) + ms * qt::NS_PER_MS);
}

// The waits that take a clock, each against an object that makes it block
// (the test holds the mutex and the write lock, the semaphore is empty).
// A holder thread keeps the mutex and the write lock, so that the waits,
// made from the main thread, block.
struct blocked_objects {
    pthread_mutex_t mutex;
    pthread_mutex_t cond_mutex;
    pthread_cond_t cond;
    pthread_rwlock_t rwlock;
    sem_t sem;
    qt::signal hold, release;
    HANDLE holder;

    static unsigned __stdcall hold_them(void *arg) {
        auto *o = static_cast<blocked_objects *>(arg);
        pthread_mutex_lock(&o->mutex);
        pthread_rwlock_wrlock(&o->rwlock);
        o->hold.raise();
        o->release.wait();
        pthread_rwlock_unlock(&o->rwlock);
        pthread_mutex_unlock(&o->mutex);
        return 0;
    }

    blocked_objects() {
        REQUIRE(pthread_mutex_init(&mutex, nullptr) == 0);
        REQUIRE(pthread_mutex_init(&cond_mutex, nullptr) == 0);
        REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
        REQUIRE(pthread_rwlock_init(&rwlock, nullptr) == 0);
        REQUIRE(sem_init(&sem, 0, 0) == 0);
        holder = qt::start_raw(hold_them, this);
        REQUIRE(hold.wait());
    }
    ~blocked_objects() {
        release.raise();
        qt::join_raw(holder);
        pthread_mutex_destroy(&mutex);
        pthread_mutex_destroy(&cond_mutex);
        pthread_cond_destroy(&cond);
        pthread_rwlock_destroy(&rwlock);
        sem_destroy(&sem);
    }

    // One wait of kind on clock until deadline: its result as an error number.
    int wait(int kind, clockid_t clock, const timespec *deadline) {
        switch (kind) {
        case 0: {
            pthread_mutex_lock(&cond_mutex);
            int rc = pthread_cond_clockwait(&cond, &cond_mutex, clock, deadline);
            // Every way out of a condition wait holds the mutex.
            CHECK(pthread_mutex_trylock(&cond_mutex) == EBUSY);
            pthread_mutex_unlock(&cond_mutex);
            return rc;
        }
        case 1:
            return pthread_mutex_clocklock(&mutex, clock, deadline);
        case 2:
            return pthread_rwlock_clockrdlock(&rwlock, clock, deadline);
        case 3:
            return pthread_rwlock_clockwrlock(&rwlock, clock, deadline);
        default:
            errno = 0;
            return sem_clockwait(&sem, clock, deadline) == 0 ? 0 : errno;
        }
    }

    // The same through the entry points on struct _timespec64, called by
    // their names: kinds 0 to 4 the clock-taking ones on CLOCK_REALTIME, 5
    // to 9 the timed ones.
    int wait64(int kind, const _timespec64 *deadline) {
        switch (kind) {
        case 0:
        case 5: {
            pthread_mutex_lock(&cond_mutex);
            int rc = kind == 0 ? pthread_cond_clockwait64(&cond, &cond_mutex, CLOCK_REALTIME, deadline)
                               : pthread_cond_timedwait64(&cond, &cond_mutex, deadline);
            CHECK(pthread_mutex_trylock(&cond_mutex) == EBUSY);
            pthread_mutex_unlock(&cond_mutex);
            return rc;
        }
        case 1:
            return pthread_mutex_clocklock64(&mutex, CLOCK_REALTIME, deadline);
        case 6:
            return pthread_mutex_timedlock64(&mutex, deadline);
        case 2:
            return pthread_rwlock_clockrdlock64(&rwlock, CLOCK_REALTIME, deadline);
        case 7:
            return pthread_rwlock_timedrdlock64(&rwlock, deadline);
        case 3:
            return pthread_rwlock_clockwrlock64(&rwlock, CLOCK_REALTIME, deadline);
        case 8:
            return pthread_rwlock_timedwrlock64(&rwlock, deadline);
        case 4:
            errno = 0;
            return sem_clockwait64(&sem, CLOCK_REALTIME, deadline) == 0 ? 0 : errno;
        default:
            errno = 0;
            return sem_timedwait64(&sem, deadline) == 0 ? 0 : errno;
        }
    }
};

const char *const kinds[] = {"pthread_cond_clockwait", "pthread_mutex_clocklock",
                             "pthread_rwlock_clockrdlock", "pthread_rwlock_clockwrlock",
                             "sem_clockwait"};
const char *const kinds64[] = {
    "pthread_cond_clockwait64",   "pthread_mutex_clocklock64",    "pthread_rwlock_clockrdlock64",
    "pthread_rwlock_clockwrlock64", "sem_clockwait64",            "pthread_cond_timedwait64",
    "pthread_mutex_timedlock64",  "pthread_rwlock_timedrdlock64", "pthread_rwlock_timedwrlock64",
    "sem_timedwait64"};

// 2106-02-07, past the end of a 32-bit time_t, signed or not.
constexpr long long BEYOND_2038 = 1LL << 32;

}  // namespace

TEST_CASE("a condition variable's clock: realtime by default, monotonic on request, nothing else") {
    pthread_condattr_t attr;
    REQUIRE(pthread_condattr_init(&attr) == 0);
    clockid_t clock = -1;
    CHECK(pthread_condattr_getclock(&attr, &clock) == 0);
    CHECK(clock == CLOCK_REALTIME);
    struct {
        clockid_t set;
        int rc;
        clockid_t read;
    } rows[] = {
        {CLOCK_MONOTONIC, 0, CLOCK_MONOTONIC},
        {CLOCK_REALTIME, 0, CLOCK_REALTIME},
        {CLOCK_MONOTONIC, 0, CLOCK_MONOTONIC},
        {CLOCK_PROCESS_CPUTIME_ID, EINVAL, CLOCK_MONOTONIC},  // refused, the clock stays
        {CLOCK_THREAD_CPUTIME_ID, EINVAL, CLOCK_MONOTONIC},
        {-1, EINVAL, CLOCK_MONOTONIC},
        {99, EINVAL, CLOCK_MONOTONIC},
    };
    for (auto &row : rows) {
        CAPTURE(row.set);
        CHECK(pthread_condattr_setclock(&attr, row.set) == row.rc);
        CHECK(pthread_condattr_getclock(&attr, &clock) == 0);
        CHECK(clock == row.read);
    }
    CHECK(pthread_condattr_setclock(nullptr, CLOCK_REALTIME) == EINVAL);
    CHECK(pthread_condattr_getclock(&attr, nullptr) == EINVAL);
    pthread_condattr_t empty = nullptr;
    CHECK(pthread_condattr_getclock(&empty, &clock) == EINVAL);
    CHECK(pthread_condattr_destroy(&attr) == 0);
}

TEST_CASE("pthread_cond_timedwait on a monotonic condition variable measures the monotonic clock") {
    pthread_condattr_t attr;
    REQUIRE(pthread_condattr_init(&attr) == 0);
    REQUIRE(pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0);
    pthread_cond_t cond;
    REQUIRE(pthread_cond_init(&cond, &attr) == 0);
    CHECK(pthread_condattr_destroy(&attr) == 0);  // the variable keeps its clock
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&mutex);

    // 40 ms ahead on the monotonic clock: as a realtime deadline this would
    // lie in the first days of 1970 and end the wait at once.
    timespec deadline = in_ms(CLOCK_MONOTONIC, 40);
    CHECK(pthread_cond_timedwait(&cond, &mutex, &deadline) == ETIMEDOUT);
    CHECK(now_ns(CLOCK_MONOTONIC) >= qt::ns_of(deadline));

    // And a realtime deadline given to it would be decades away: it waits
    // until a signal comes instead of timing out.
    struct signaller {
        pthread_cond_t *cond;
        pthread_mutex_t *mutex;
        static unsigned __stdcall run(void *arg) {
            auto *s = static_cast<signaller *>(arg);
            Sleep(100);
            pthread_mutex_lock(s->mutex);
            pthread_cond_signal(s->cond);
            pthread_mutex_unlock(s->mutex);
            return 0;
        }
    } s{&cond, &mutex};
    timespec realtime_soon = in_ms(CLOCK_REALTIME, 10);
    HANDLE h = qt::start_raw(signaller::run, &s);
    CHECK(pthread_cond_timedwait(&cond, &mutex, &realtime_soon) == 0);
    CHECK(qt::join_raw(h));
    pthread_mutex_unlock(&mutex);
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("every clock-taking wait ends only once its own clock has reached the deadline") {
    blocked_objects o;
    for (clockid_t clock : {CLOCK_REALTIME, CLOCK_MONOTONIC}) {
        for (int kind = 0; kind < 5; ++kind) {
            CAPTURE(kinds[kind]);
            CAPTURE(clock);
            timespec deadline = in_ms(clock, 30);
            CHECK(o.wait(kind, clock, &deadline) == ETIMEDOUT);
            CHECK(now_ns(clock) >= qt::ns_of(deadline));
        }
    }
}

TEST_CASE("clock-taking waits: clocks they cannot measure and malformed deadlines") {
    blocked_objects o;
    timespec soon = in_ms(CLOCK_MONOTONIC, 20);
    for (int kind = 0; kind < 5; ++kind) {
        CAPTURE(kinds[kind]);
        for (clockid_t clock : {CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID, -1, 42}) {
            CAPTURE(clock);
            CHECK(o.wait(kind, clock, &soon) == EINVAL);
        }
        for (long nsec : {-1L, 1000000000L}) {
            CAPTURE(nsec);
            timespec bad = soon;
            bad.tv_nsec = nsec;
            CHECK(o.wait(kind, CLOCK_MONOTONIC, &bad) == EINVAL);
        }
    }
    // Available at once: taken, whatever the deadline says.
    timespec bad = soon;
    bad.tv_nsec = -5;
    pthread_mutex_t free_mutex = PTHREAD_MUTEX_INITIALIZER;
    CHECK(pthread_mutex_clocklock(&free_mutex, CLOCK_MONOTONIC, &bad) == 0);
    CHECK(pthread_mutex_unlock(&free_mutex) == 0);
    sem_t unit;
    REQUIRE(sem_init(&unit, 0, 1) == 0);
    CHECK(sem_clockwait(&unit, CLOCK_MONOTONIC, &bad) == 0);
    CHECK(sem_destroy(&unit) == 0);
    pthread_rwlock_t free_lock = PTHREAD_RWLOCK_INITIALIZER;
    CHECK(pthread_rwlock_clockrdlock(&free_lock, CLOCK_MONOTONIC, &bad) == 0);
    CHECK(pthread_rwlock_unlock(&free_lock) == 0);
    CHECK(pthread_rwlock_clockwrlock(&free_lock, CLOCK_MONOTONIC, &bad) == 0);
    CHECK(pthread_rwlock_unlock(&free_lock) == 0);
    CHECK(pthread_rwlock_destroy(&free_lock) == 0);
}

TEST_CASE("the waits on struct _timespec64: malformed, long past, and past 2038 waited for") {
    blocked_objects o;
    for (int kind = 0; kind < 10; ++kind) {
        CAPTURE(kinds64[kind]);
        for (long nsec : {-1L, 1000000000L}) {
            _timespec64 bad = {BEYOND_2038, nsec};
            CHECK(o.wait64(kind, &bad) == EINVAL);
        }
        // Before 1970, and before the earliest second of a 32-bit time_t.
        for (long long sec : {0LL, -1LL, -BEYOND_2038}) {
            _timespec64 past = {sec, 0};
            CHECK(o.wait64(kind, &past) == ETIMEDOUT);
        }
    }
    // Each family once on a deadline that no 32-bit time_t holds: it waits
    // until the object is let go (wrapped, the deadline would have passed).
    struct letting_go {
        blocked_objects *o;
        volatile LONG waiter_done;
        static unsigned __stdcall run(void *arg) {
            auto *l = static_cast<letting_go *>(arg);
            Sleep(300);
            l->o->release.raise();
            sem_post(&l->o->sem);
            for (int i = 0; i < 20000 && l->waiter_done == 0; ++i) {
                pthread_mutex_lock(&l->o->cond_mutex);
                pthread_cond_signal(&l->o->cond);
                pthread_mutex_unlock(&l->o->cond_mutex);
                Sleep(1);
            }
            return 0;
        }
    } l{&o, 0};
    const _timespec64 distant = {BEYOND_2038, 0};
    unsigned long long start = qt::now_ms();
    HANDLE helper = qt::start_raw(letting_go::run, &l);
    REQUIRE(helper != nullptr);
    for (int kind : {6, 8, 9, 5}) {
        CAPTURE(kinds64[kind]);
        CHECK(o.wait64(kind, &distant) == 0);
        if (kind == 6) {
            CHECK(pthread_mutex_unlock(&o.mutex) == 0);
        } else if (kind == 8) {
            CHECK(pthread_rwlock_unlock(&o.rwlock) == 0);
        }
    }
    InterlockedExchange(&l.waiter_done, 1);
    CHECK(qt::now_ms() - start >= 290);
    CHECK(qt::join_raw(helper));
}
