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
};

const char *const kinds[] = {"pthread_cond_clockwait", "pthread_mutex_clocklock",
                             "pthread_rwlock_clockrdlock", "pthread_rwlock_clockwrlock",
                             "sem_clockwait"};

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
