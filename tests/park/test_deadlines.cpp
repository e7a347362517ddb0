// Absolute deadlines, the same for every timed wait: sem_timedwait,
// pthread_cond_timedwait, pthread_mutex_timedlock and the timed read and
// write locks. A malformed tv_nsec is EINVAL when the call would block (a
// free object is still taken; a condition wait always blocks); a deadline
// already reached times out at once; ETIMEDOUT is never reported before
// the deadline, as the system's real-time clock reads right after the
// return; and a deadline far ahead is waited for, never wrapped into a
// near one.
//
// Each timed call runs on a worker thread of its own; the main thread
// puts the object in the state the row asks for (free, or held so that the
// call would block), watches the worker, and ends the block with a post,
// an unlock or a signal.
#include "doctest.h"
#include "quorv_test.h"
#include "test_clock.h"
#include "cond/cond.h"
#include "mutex/mutex.h"
#include "rwlock/rwlock.h"

#include <errno.h>
#include <limits.h>
#include <limits>
#include <vector>

namespace {

enum class wait_kind { semaphore, mutex, read_lock, write_lock, condition };

const wait_kind every_wait[] = {wait_kind::semaphore, wait_kind::mutex, wait_kind::read_lock,
                                wait_kind::write_lock, wait_kind::condition};

const char *name_of(wait_kind k) {
    switch (k) {
    case wait_kind::semaphore:
        return "sem_timedwait";
    case wait_kind::mutex:
        return "pthread_mutex_timedlock";
    case wait_kind::read_lock:
        return "pthread_rwlock_timedrdlock";
    case wait_kind::write_lock:
        return "pthread_rwlock_timedwrlock";
    case wait_kind::condition:
        return "pthread_cond_timedwait";
    }
    return "?";
}

// One object of one kind, made by the main thread either free or in the
// state where the timed call must block: the semaphore empty, the mutex
// held by the main thread, the lock held by it for writing (a reader
// blocks) or for reading (a writer blocks). A condition wait always blocks.
struct subject {
    wait_kind kind;
    bool blocking;
    sem_t sem = nullptr;
    pthread_mutex_t mutex = nullptr;  // the mutex, or the condition's (errorcheck)
    pthread_rwlock_t lock = nullptr;
    pthread_cond_t cond = nullptr;

    subject(wait_kind k, bool would_block) : kind(k), blocking(would_block) {
        switch (kind) {
        case wait_kind::semaphore:
            REQUIRE(sem_init(&sem, 0, blocking ? 0 : 1) == 0);
            break;
        case wait_kind::mutex:
            REQUIRE(pthread_mutex_init(&mutex, nullptr) == 0);
            if (blocking) {
                REQUIRE(pthread_mutex_lock(&mutex) == 0);
            }
            break;
        case wait_kind::read_lock:
        case wait_kind::write_lock:
            REQUIRE(pthread_rwlock_init(&lock, nullptr) == 0);
            if (blocking) {
                REQUIRE((kind == wait_kind::read_lock ? pthread_rwlock_wrlock(&lock)
                                                      : pthread_rwlock_rdlock(&lock)) == 0);
            }
            break;
        case wait_kind::condition:
            REQUIRE(qt::init_mutex(&mutex, PTHREAD_MUTEX_ERRORCHECK) == 0);
            REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
            break;
        }
    }

    // On the worker: the timed call, its result as an error number, and the
    // clock read right after it returned. *after is the worker's giving
    // back of what the call left it holding (0 when all went as it should):
    // a lock it got, or the condition's mutex, which every return holds.
    int call(const timespec *deadline, long long *returned_ns, int *after) {
        int rc = 0;
        *after = 0;
        switch (kind) {
        case wait_kind::semaphore:
            rc = sem_timedwait(&sem, deadline) == 0 ? 0 : errno;
            *returned_ns = qt::realtime_ns();
            break;
        case wait_kind::mutex:
            rc = pthread_mutex_timedlock(&mutex, deadline);
            *returned_ns = qt::realtime_ns();
            if (rc == 0) {
                *after = pthread_mutex_unlock(&mutex);
            }
            break;
        case wait_kind::read_lock:
        case wait_kind::write_lock:
            rc = kind == wait_kind::read_lock ? pthread_rwlock_timedrdlock(&lock, deadline)
                                              : pthread_rwlock_timedwrlock(&lock, deadline);
            *returned_ns = qt::realtime_ns();
            if (rc == 0) {
                *after = pthread_rwlock_unlock(&lock);
            }
            break;
        case wait_kind::condition:
            *after = pthread_mutex_lock(&mutex);
            if (*after != 0) {
                return -1;
            }
            rc = pthread_cond_timedwait(&cond, &mutex, deadline);
            *returned_ns = qt::realtime_ns();
            *after = pthread_mutex_unlock(&mutex);
            break;
        }
        return rc;
    }

    // On the main thread: ends the block, so that a waiting call gets the
    // object. For the condition, one signal per call; the caller repeats
    // it until the worker has returned (a signal before it queued is lost).
    void unblock() {
        switch (kind) {
        case wait_kind::semaphore:
            CHECK(sem_post(&sem) == 0);
            break;
        case wait_kind::mutex:
            if (blocking) {
                CHECK(pthread_mutex_unlock(&mutex) == 0);
            }
            break;
        case wait_kind::read_lock:
        case wait_kind::write_lock:
            if (blocking) {
                CHECK(pthread_rwlock_unlock(&lock) == 0);
            }
            break;
        case wait_kind::condition:
            CHECK(pthread_cond_signal(&cond) == 0);
            break;
        }
        blocking = false;
    }

    // After a call that took nothing: the block is as the main thread made
    // it (it can still end it), and then nothing is left held or counted.
    void check_untouched() {
        if (kind == wait_kind::semaphore) {
            int value = -1;
            CHECK(sem_getvalue(&sem, &value) == 0);
            CHECK(value == (blocking ? 0 : 1));
            return;
        }
        if (kind != wait_kind::condition) {
            unblock();
        }
        check_quiet();
    }

    // After a call that took the object (and gave it back): a unit is gone,
    // a lock is free again.
    void check_taken() {
        if (kind == wait_kind::semaphore) {
            int value = -1;
            CHECK(sem_getvalue(&sem, &value) == 0);
            CHECK(value == 0);
            return;
        }
        check_quiet();
    }

    void check_quiet() {
        switch (kind) {
        case wait_kind::semaphore:
            break;
        case wait_kind::mutex:
            CHECK(mutex->state == 0);
            break;
        case wait_kind::read_lock:
        case wait_kind::write_lock:
            CHECK(lock->state == 0);
            CHECK(lock->queue_lock == 0);
            break;
        case wait_kind::condition:
            CHECK(cond->queued == 0);
            CHECK(mutex->state == 0);
            break;
        }
    }

    ~subject() {
        if (blocking && kind != wait_kind::condition && kind != wait_kind::semaphore) {
            unblock();
        }
        if (sem != nullptr) {
            sem_destroy(&sem);
        }
        if (cond != nullptr) {
            pthread_cond_destroy(&cond);
        }
        if (mutex != nullptr) {
            pthread_mutex_destroy(&mutex);
        }
        if (lock != nullptr) {
            pthread_rwlock_destroy(&lock);
        }
    }
};

// One timed call on a worker. The deadline is either absolute, or made on
// the worker from its clock right before the call (relative: ahead_ns on,
// and moved on to the next whole millisecond when whole_ms), so that the
// time the worker takes to start does not eat into a short one.
struct attempt {
    subject *s = nullptr;
    timespec deadline{};
    bool relative = false;
    bool whole_ms = false;
    long long ahead_ns = 0;
    int rc = -12345;
    int after = -12345;
    long long returned_ns = 0;
    volatile LONG returned = 0;
    qt::signal done;
    HANDLE thread = nullptr;

    static unsigned __stdcall run(void *arg) {
        auto *a = static_cast<attempt *>(arg);
        if (a->relative) {
            long long at = qt::realtime_ns();
            if (a->whole_ms) {
                at = (at / qt::NS_PER_MS + 1) * qt::NS_PER_MS;
            }
            a->deadline = qt::timespec_of(at + a->ahead_ns);
        }
        a->rc = a->s->call(&a->deadline, &a->returned_ns, &a->after);
        InterlockedExchange(&a->returned, 1);
        a->done.raise();
        return 0;
    }
    void start(subject *target) {
        s = target;
        thread = qt::start_raw(run, this);
        REQUIRE(thread != nullptr);
    }
    // Whether the call returned within ms.
    bool returned_within(DWORD ms) { return returned != 0 || done.wait(ms); }
    // Ends the block until the call returns; false when it never does.
    bool unblock_until_returned() {
        for (int i = 0; i < 20000 && returned == 0; ++i) {
            s->unblock();
            done.wait(s->kind == wait_kind::condition ? 1 : 20000);
        }
        return returned != 0;
    }
    ~attempt() {
        if (thread != nullptr) {
            qt::join_raw(thread, 20000);
        }
    }
};

// The object states a row runs in: free and would-block, or would-block
// alone for a condition wait, which always blocks.
std::vector<bool> blocking_states(wait_kind k) {
    return k == wait_kind::condition ? std::vector<bool>{true} : std::vector<bool>{false, true};
}

// One call that must return at once, without any unblocking: `refused`
// when it would block, and nothing taken; 0 when the object is free, which
// it then takes.
void check_returns_at_once(wait_kind k, bool blocking, const timespec &deadline, int refused) {
    subject s(k, blocking);
    attempt a;
    a.deadline = deadline;
    a.start(&s);
    bool returned = a.returned_within(15000);
    CHECK_MESSAGE(returned, "the call waited instead of returning at once");
    if (!returned) {
        a.unblock_until_returned();
    }
    CHECK(a.after == 0);  // what it took given back; the condition's mutex held on return
    if (blocking) {
        CHECK(a.rc == refused);
        s.check_untouched();
    } else {
        CHECK(a.rc == 0);
        s.check_taken();
    }
}

// The seconds of a deadline one minute ahead, with a nanosecond part that
// is not one: accepted, it would wait about a minute, or no time at all.
timespec malformed(long nsec) {
    timespec t = qt::deadline_in_ms(60000);
    t.tv_nsec = nsec;
    return t;
}

}  // namespace

TEST_CASE("a malformed deadline is EINVAL when the call would block; a free object is still taken") {
    const long bad[] = {-1, 1000000000, LONG_MIN, LONG_MAX};
    for (wait_kind k : every_wait) {
        for (long nsec : bad) {
            for (bool blocking : blocking_states(k)) {
                INFO(doctest::String(name_of(k)));
                CAPTURE(nsec);
                CAPTURE(blocking);
                check_returns_at_once(k, blocking, malformed(nsec), EINVAL);
            }
        }
    }
}

TEST_CASE("a deadline long past times out at once; a free object is still taken") {
    struct row {
        const char *what;
        timespec deadline;
    };
    const std::vector<row> rows = {
        {"1970-01-01", {0, 0}},
        {"just before 1970", {-1, 999999999}},
        {"the earliest second", {std::numeric_limits<time_t>::min(), 0}},
        {"a second ago", qt::deadline_in_ms(-1000)},
    };
    for (wait_kind k : every_wait) {
        for (const row &r : rows) {
            for (bool blocking : blocking_states(k)) {
                INFO(doctest::String(name_of(k)));
                INFO(doctest::String(r.what));
                CAPTURE(blocking);
                check_returns_at_once(k, blocking, r.deadline, ETIMEDOUT);
            }
        }
    }
}

TEST_CASE("a timeout is never reported before the deadline, by the clock read right after the return") {
    struct row {
        const char *what;
        long long ahead_ns;     // from the clock on the worker, right before the call
        bool whole_ms;          // moved on to the next whole millisecond of the clock
    };
    const row rows[] = {
        {"1 ms", 1000000, false},
        {"1.3 ms", 1300000, false},
        {"0.2 ms", 200000, false},
        {"2 ms, on a whole millisecond", 2000000, true},
        {"50 ms", 50000000, false},
    };
    constexpr int repeats = 4;  // an early end is a matter of where the clock stands
    for (wait_kind k : every_wait) {
        for (const row &r : rows) {
            for (int i = 0; i < repeats; ++i) {
                INFO(doctest::String(name_of(k)));
                INFO(doctest::String(r.what));
                subject s(k, true);
                attempt a;
                a.relative = true;
                a.whole_ms = r.whole_ms;
                a.ahead_ns = r.ahead_ns;
                a.start(&s);
                REQUIRE(a.returned_within(20000));
                if (r.whole_ms) {
                    CHECK(a.deadline.tv_nsec % qt::NS_PER_MS == 0);
                }
                CHECK(a.rc == ETIMEDOUT);
                CHECK(a.after == 0);
                long long late_ns = a.returned_ns - qt::ns_of(a.deadline);
                CAPTURE(late_ns);
                CHECK(late_ns >= 0);                     // exact
                CHECK(late_ns < 5 * qt::NS_PER_SEC);     // loose
                s.check_untouched();
            }
        }
    }
}

TEST_CASE("a deadline far ahead is waited for, never wrapped into a near one") {
    struct row {
        const char *what;
        timespec deadline;
    };
    const long long now = qt::realtime_ns();
    // Counts that a 32-bit millisecond wait would turn into half a second
    // (unsigned) or a negative time (signed).
    const long long ms32 = 1LL << 32;
    std::vector<row> rows = {
        {"2^32 ms and half a second ahead", qt::timespec_of(now + (ms32 + 500) * qt::NS_PER_MS)},
        {"2^31 ms and half a second ahead", qt::timespec_of(now + (ms32 / 2 + 500) * qt::NS_PER_MS)},
        {"the last second of 2038-01-19 03:14:07", {INT_MAX, 999999999}},
    };
    if (sizeof(time_t) == 8) {
        // Only a 64-bit time_t holds these; the casts keep a 32-bit build compiling.
        const long long beyond[] = {2177452800LL /* 2039-01-01 */, 1LL << 32 /* 2106 */,
                                 32503680000LL /* 3000-01-01 */};
        for (long long sec : beyond) {
            rows.push_back({"beyond 2038", {static_cast<time_t>(sec), 0}});
        }
        rows.push_back({"the largest tv_sec", {std::numeric_limits<time_t>::max(), 999999999}});
    }
    for (const row &r : rows) {
        INFO(doctest::String(r.what));
        // Every wait at once on this deadline, so that the watch is shared.
        std::vector<subject *> subjects;
        attempt attempts[5];
        for (int i = 0; i < 5; ++i) {
            subjects.push_back(new subject(every_wait[i], true));
            attempts[i].deadline = r.deadline;
            attempts[i].start(subjects[i]);
        }
        // Longer than any wrapped wait above would last.
        Sleep(1000);
        for (int i = 0; i < 5; ++i) {
            INFO(doctest::String(name_of(every_wait[i])));
            CHECK_FALSE(attempts[i].returned_within(0));
            REQUIRE(attempts[i].unblock_until_returned());
            CHECK(attempts[i].rc == 0);
            CHECK(attempts[i].after == 0);
            subjects[i]->check_taken();
        }
        for (subject *s : subjects) {
            delete s;
        }
    }
}
