// The two entry points of every function that takes or gives a timespec:
// the POSIX name, on this program's struct timespec, and the name with 64
// appended, on struct _timespec64, called here by that name, as source that
// wants 64-bit seconds whatever its time_t does. Both read the same clocks,
// keep the same deadline rules, and the 64-bit one takes deadlines past
// 2038 on either machine. (The POSIX names with a 64-bit time_t on x86 are
// the *_time64 builds of the deadline, clock and sleep tests.)
#include "doctest.h"
#include "quorv_test.h"
#include "test_clock.h"

#include <errno.h>
#include <time.h>

#include <initializer_list>

namespace {

long long ns_of64(const _timespec64 &t) {
    return t.tv_sec * qt::NS_PER_SEC + t.tv_nsec;
}

_timespec64 timespec64_of(long long ns) {
    _timespec64 t;
    t.tv_sec = ns / qt::NS_PER_SEC;
    long long rest = ns % qt::NS_PER_SEC;
    if (rest < 0) {
        rest += qt::NS_PER_SEC;
        --t.tv_sec;
    }
    t.tv_nsec = static_cast<long>(rest);
    return t;
}

// 2106-02-07, past the end of a 32-bit time_t, signed or not.
constexpr long long BEYOND_2038 = 1LL << 32;

// Waits of each family through the 64-bit entry points, against objects a
// holder thread keeps busy until told to let go: the mutex, the write lock
// and the semaphore (empty); the condition variable is signalled until its
// waiter has returned.
struct busy_objects {
    pthread_mutex_t mutex = nullptr;
    pthread_mutex_t cond_mutex = nullptr;
    pthread_cond_t cond = nullptr;
    pthread_rwlock_t rwlock = nullptr;
    sem_t sem = nullptr;
    qt::signal held, let_go;
    volatile LONG waiter_done = 0;
    HANDLE holder = nullptr;

    static unsigned __stdcall hold(void *arg) {
        auto *o = static_cast<busy_objects *>(arg);
        pthread_mutex_lock(&o->mutex);
        pthread_rwlock_wrlock(&o->rwlock);
        o->held.raise();
        o->let_go.wait();
        pthread_rwlock_unlock(&o->rwlock);
        pthread_mutex_unlock(&o->mutex);
        sem_post(&o->sem);
        for (int i = 0; i < 20000 && o->waiter_done == 0; ++i) {
            pthread_mutex_lock(&o->cond_mutex);
            pthread_cond_signal(&o->cond);
            pthread_mutex_unlock(&o->cond_mutex);
            Sleep(1);
        }
        return 0;
    }

    busy_objects() {
        REQUIRE(pthread_mutex_init(&mutex, nullptr) == 0);
        REQUIRE(pthread_mutex_init(&cond_mutex, nullptr) == 0);
        REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
        REQUIRE(pthread_rwlock_init(&rwlock, nullptr) == 0);
        REQUIRE(sem_init(&sem, 0, 0) == 0);
        holder = qt::start_raw(hold, this);
        REQUIRE(held.wait());
    }
    ~busy_objects() {
        let_go.raise();
        InterlockedExchange(&waiter_done, 1);
        qt::join_raw(holder);
        pthread_mutex_destroy(&mutex);
        pthread_mutex_destroy(&cond_mutex);
        pthread_cond_destroy(&cond);
        pthread_rwlock_destroy(&rwlock);
        sem_destroy(&sem);
    }

    // One wait of the kind: its result as an error number.
    int wait(int kind, const _timespec64 *deadline) {
        switch (kind) {
        case 0: {
            pthread_mutex_lock(&cond_mutex);
            int rc = pthread_cond_timedwait64(&cond, &cond_mutex, deadline);
            pthread_mutex_unlock(&cond_mutex);
            return rc;
        }
        case 1: {
            pthread_mutex_lock(&cond_mutex);
            int rc = pthread_cond_clockwait64(&cond, &cond_mutex, CLOCK_REALTIME, deadline);
            pthread_mutex_unlock(&cond_mutex);
            return rc;
        }
        case 2:
            return pthread_mutex_timedlock64(&mutex, deadline);
        case 3:
            return pthread_mutex_clocklock64(&mutex, CLOCK_REALTIME, deadline);
        case 4:
            return pthread_rwlock_timedrdlock64(&rwlock, deadline);
        case 5:
            return pthread_rwlock_timedwrlock64(&rwlock, deadline);
        case 6:
            return pthread_rwlock_clockrdlock64(&rwlock, CLOCK_REALTIME, deadline);
        case 7:
            return pthread_rwlock_clockwrlock64(&rwlock, CLOCK_REALTIME, deadline);
        case 8:
            errno = 0;
            return sem_timedwait64(&sem, deadline) == 0 ? 0 : errno;
        default:
            errno = 0;
            return sem_clockwait64(&sem, CLOCK_REALTIME, deadline) == 0 ? 0 : errno;
        }
    }

    // Gives back what a successful wait of the kind took.
    void give_back(int kind) {
        if (kind == 2 || kind == 3) {
            CHECK(pthread_mutex_unlock(&mutex) == 0);
        } else if (kind >= 4 && kind <= 7) {
            CHECK(pthread_rwlock_unlock(&rwlock) == 0);
        }
    }
};

const char *const kinds[] = {
    "pthread_cond_timedwait64",     "pthread_cond_clockwait64",     "pthread_mutex_timedlock64",
    "pthread_mutex_clocklock64",    "pthread_rwlock_timedrdlock64", "pthread_rwlock_timedwrlock64",
    "pthread_rwlock_clockrdlock64", "pthread_rwlock_clockwrlock64", "sem_timedwait64",
    "sem_clockwait64"};
constexpr int kind_count = 10;

}  // namespace

TEST_CASE("both entry points of the clocks read the same clocks, resolutions and time slice") {
    for (clockid_t clock : {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID,
                            CLOCK_THREAD_CPUTIME_ID}) {
        CAPTURE(clock);
        timespec before, after, res;
        _timespec64 between, res64;
        REQUIRE(clock_gettime(clock, &before) == 0);
        REQUIRE(clock_gettime64(clock, &between) == 0);
        REQUIRE(clock_gettime(clock, &after) == 0);
        if (clock == CLOCK_MONOTONIC) {
            CHECK(qt::ns_of(before) <= ns_of64(between));
            CHECK(ns_of64(between) <= qt::ns_of(after));
        } else {
            // Read a moment apart; the CPU-time clocks advance at the tick.
            CHECK(ns_of64(between) >= qt::ns_of(before) - qt::NS_PER_SEC);
            CHECK(ns_of64(between) <= qt::ns_of(after) + qt::NS_PER_SEC);
        }
        CHECK((between.tv_nsec >= 0 && between.tv_nsec < 1000000000L));
        REQUIRE(clock_getres(clock, &res) == 0);
        REQUIRE(clock_getres64(clock, &res64) == 0);
        CHECK(ns_of64(res64) == qt::ns_of(res));
    }
    timespec slice;
    _timespec64 slice64;
    REQUIRE(sched_rr_get_interval(0, &slice) == 0);
    REQUIRE(sched_rr_get_interval64(0, &slice64) == 0);
    CHECK(ns_of64(slice64) == qt::ns_of(slice));
    errno = 0;
    CHECK(clock_gettime64(4, nullptr) == -1);
    CHECK(errno == EINVAL);
    errno = 0;
    CHECK(clock_getres64(-1, nullptr) == -1);
    CHECK(errno == EINVAL);
}

TEST_CASE("the 64-bit waits: a malformed deadline, one long past, and one past 2038") {
    busy_objects o;
    for (int kind = 0; kind < kind_count; ++kind) {
        CAPTURE(kinds[kind]);
        for (long nsec : {-1L, 1000000000L}) {
            _timespec64 bad = timespec64_of(qt::realtime_ns() + 60 * qt::NS_PER_SEC);
            bad.tv_nsec = nsec;
            CHECK(o.wait(kind, &bad) == EINVAL);
        }
        // Before 1970, and before the earliest 32-bit second.
        for (long long sec : {0LL, -1LL, -(1LL << 40)}) {
            _timespec64 past = {sec, 0};
            CHECK(o.wait(kind, &past) == ETIMEDOUT);
        }
    }
    // Each family once more, on a deadline no 32-bit time_t holds: it waits
    // until the holder lets go (a wrapped deadline would lie in the past).
    _timespec64 distant = {BEYOND_2038, 0};
    unsigned long long start = qt::now_ms();
    struct letting_go {
        busy_objects *o;
        static unsigned __stdcall run(void *arg) {
            Sleep(300);
            static_cast<letting_go *>(arg)->o->let_go.raise();
            return 0;
        }
    } l{&o};
    HANDLE release = qt::start_raw(letting_go::run, &l);
    REQUIRE(release != nullptr);
    for (int kind : {2, 5, 8, 0}) {
        CAPTURE(kinds[kind]);
        CHECK(o.wait(kind, &distant) == 0);
        o.give_back(kind);
    }
    InterlockedExchange(&o.waiter_done, 1);
    CHECK(qt::now_ms() - start >= 290);
    CHECK(qt::join_raw(release));
}

TEST_CASE("the 64-bit sleeps and delay keep the rules of their POSIX names") {
    for (long long interval : {0LL, 1LL, 20000000LL}) {
        CAPTURE(interval);
        _timespec64 request = timespec64_of(interval);
        long long start = qt::now_ns(CLOCK_MONOTONIC);
        CHECK(clock_nanosleep64(CLOCK_MONOTONIC, 0, &request, nullptr) == 0);
        CHECK(nanosleep64(&request, nullptr) == 0);
        CHECK(qt::now_ns(CLOCK_MONOTONIC) - start >= 2 * interval);
    }
    _timespec64 soon = timespec64_of(qt::now_ns(CLOCK_MONOTONIC) + 10 * qt::NS_PER_MS);
    CHECK(clock_nanosleep64(CLOCK_MONOTONIC, TIMER_ABSTIME, &soon, nullptr) == 0);
    CHECK(qt::now_ns(CLOCK_MONOTONIC) >= ns_of64(soon));
    _timespec64 past_2038_ago = {-BEYOND_2038, 0};
    CHECK(clock_nanosleep64(CLOCK_REALTIME, TIMER_ABSTIME, &past_2038_ago, nullptr) == 0);

    struct row {
        const char *what;
        _timespec64 request;
    };
    const row malformed[] = {
        {"negative nanoseconds", {0, -1}},
        {"a second of nanoseconds", {0, 1000000000}},
        {"a negative interval", {-1, 0}},
        {"an interval of minus 2^32 s", {-BEYOND_2038, 0}},
    };
    for (const row &r : malformed) {
        INFO(r.what);
        CHECK(clock_nanosleep64(CLOCK_MONOTONIC, 0, &r.request, nullptr) == EINVAL);
        errno = 0;
        CHECK(nanosleep64(&r.request, nullptr) == -1);
        CHECK(errno == EINVAL);
        CHECK(pthread_delay_np64(&r.request) == EINVAL);
    }
    _timespec64 ms = {0, 1000000};
    CHECK(pthread_delay_np64(&ms) == 0);
    CHECK(pthread_delay_np64(nullptr) == EINVAL);
    CHECK(clock_nanosleep64(CLOCK_PROCESS_CPUTIME_ID, 0, &ms, nullptr) == ENOTSUP);
}
