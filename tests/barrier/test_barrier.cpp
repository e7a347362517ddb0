// Barriers: arguments and attributes, one serial thread per cycle over many
// cycles, and a deferred cancel request that waits for the next
// cancellation point.
#include "doctest.h"
#include "quorv_test.h"
#include "barrier/barrier.h"

#include <errno.h>
#include <limits.h>

TEST_CASE("barrier attributes carry only a private process-shared setting") {
    pthread_barrierattr_t attr = nullptr;
    CHECK(pthread_barrierattr_init(nullptr) == EINVAL);
    REQUIRE(pthread_barrierattr_init(&attr) == 0);
    // Each row pairs a value with the result expected from the setter. The getter runs after every
    // row, so the rejected ones (shared, 2 and -1) must also leave the earlier private setting in
    // place.
    struct { int value; int rc; } cases[] = {
        {PTHREAD_PROCESS_PRIVATE, 0}, {PTHREAD_PROCESS_SHARED, ENOSYS}, {2, EINVAL}, {-1, EINVAL}};
    for (auto c : cases) {
        CAPTURE(c.value);
        CHECK(pthread_barrierattr_setpshared(&attr, c.value) == c.rc);
        // Starts at a value that is neither setting, so a getter that returned 0 without writing
        // would fail the next check.
        int pshared = -1;
        CHECK(pthread_barrierattr_getpshared(&attr, &pshared) == 0);
        CHECK(pshared == PTHREAD_PROCESS_PRIVATE);
    }
    CHECK(pthread_barrierattr_getpshared(&attr, nullptr) == EINVAL);

    pthread_barrier_t barrier = nullptr;
    REQUIRE(pthread_barrier_init(&barrier, &attr, 2) == 0);
    CHECK(barrier->pshared == PTHREAD_PROCESS_PRIVATE);
    CHECK(pthread_barrier_destroy(&barrier) == 0);

    CHECK(pthread_barrierattr_destroy(&attr) == 0);
    // Destroy nulls the caller's word, and the calls that follow depend on it: a second destroy, a
    // get and a set each see null and answer EINVAL.
    CHECK(attr == nullptr);
    CHECK(pthread_barrierattr_destroy(&attr) == EINVAL);
    int pshared;
    CHECK(pthread_barrierattr_getpshared(&attr, &pshared) == EINVAL);
    CHECK(pthread_barrierattr_setpshared(&attr, 0) == EINVAL);
    CHECK(pthread_barrierattr_destroy(nullptr) == EINVAL);
}

TEST_CASE("barrier init, wait and destroy check their arguments") {
    pthread_barrier_t barrier = nullptr;
    CHECK(pthread_barrier_init(nullptr, nullptr, 1) == EINVAL);
    CHECK(pthread_barrier_init(&barrier, nullptr, 0) == EINVAL);
    // A cycle this large could not count the threads it releases.
    CHECK(pthread_barrier_init(&barrier, nullptr, UINT_MAX) == EINVAL);
    CHECK(barrier == nullptr);
    CHECK(pthread_barrier_wait(&barrier) == EINVAL);
    CHECK(pthread_barrier_wait(nullptr) == EINVAL);
    CHECK(pthread_barrier_destroy(&barrier) == EINVAL);
    CHECK(pthread_barrier_destroy(nullptr) == EINVAL);

    REQUIRE(pthread_barrier_init(&barrier, nullptr, 5) == 0);
    CHECK(barrier->count == 5);
    CHECK(barrier->state == 0);  // cycle 0, nobody arrived
    CHECK(pthread_barrier_destroy(&barrier) == 0);
    CHECK(barrier == nullptr);
    CHECK(pthread_barrier_destroy(&barrier) == EINVAL);
}

TEST_CASE("a barrier of one makes every caller the serial thread at once") {
    pthread_barrier_t barrier = nullptr;
    REQUIRE(pthread_barrier_init(&barrier, nullptr, 1) == 0);
    for (int i = 0; i < 5; ++i) {
        CHECK(pthread_barrier_wait(&barrier) == PTHREAD_BARRIER_SERIAL_THREAD);
        CHECK(barrier->state == 0);  // a caller of its own cycle changes nothing
    }
    CHECK(barrier->leaving == 0);  // nobody to release, so nobody to wait out
    CHECK(pthread_barrier_destroy(&barrier) == 0);
}

namespace {

constexpr int PARTIES = 3;
constexpr int CYCLES = 1000;

// Shared by the three threads and the test. The counters have one slot per cycle, so a thread slow
// to leave cycle 7 still reads cycle 7's count while faster ones are already adding to cycle 8.
struct cycling {
    pthread_barrier_t barrier = nullptr;
    volatile LONG arrived[CYCLES] = {};
    volatile LONG serials[CYCLES] = {};
    volatile LONG early = 0;     // passed before every party of the cycle arrived
    volatile LONG failures = 0;
};

unsigned __stdcall cycle_party(void *arg) {
    auto *c = static_cast<cycling *>(arg);
    for (int cycle = 0; cycle < CYCLES; ++cycle) {
        // Counted before the wait: once any party gets through, all three increments of this slot
        // must have happened. A slot goes no higher than 3, as each thread adds to it once, so
        // reading 2 after the wait means the barrier opened too soon.
        InterlockedIncrement(&c->arrived[cycle]);
        int rc = pthread_barrier_wait(&c->barrier);
        if (c->arrived[cycle] != PARTIES) {
            InterlockedIncrement(&c->early);
        }
        if (rc == PTHREAD_BARRIER_SERIAL_THREAD) {
            InterlockedIncrement(&c->serials[cycle]);
        } else if (rc != 0) {
            InterlockedIncrement(&c->failures);
        }
    }
    return 0;
}

}  // namespace

TEST_CASE("three threads pass a barrier of three many times, one serial thread per cycle") {
    auto *c = new cycling;
    REQUIRE(pthread_barrier_init(&c->barrier, nullptr, PARTIES) == 0);
    HANDLE threads[PARTIES];
    for (HANDLE &h : threads) {
        h = qt::start_raw(cycle_party, c);
    }
    for (HANDLE h : threads) {
        REQUIRE(qt::join_raw(h, 60000));
    }
    CHECK(c->failures == 0);
    CHECK(c->early == 0);
    int wrong = 0;
    for (int cycle = 0; cycle < CYCLES; ++cycle) {
        if (c->serials[cycle] != 1) {
            ++wrong;
        }
    }
    CHECK(wrong == 0);
    // Every released thread has left, and the barrier is armed again.
    CHECK(c->barrier->leaving == 0);
    CHECK(c->barrier->half.arrivals == 0);
    CHECK(c->barrier->half.cycle == CYCLES);
    CHECK(pthread_barrier_destroy(&c->barrier) == 0);
    delete c;
}

namespace {

struct cancel_case {
    pthread_barrier_t barrier = nullptr;
    volatile bool passed = false;
    volatile int wait_rc = -1;
    volatile int state_after = -1;
};

void *wait_then_testcancel(void *arg) {
    auto *c = static_cast<cancel_case *>(arg);
    c->wait_rc = pthread_barrier_wait(&c->barrier);
    // Set before the cancellation point below, where the thread is expected to end, so it records
    // that the wait itself returned.
    c->passed = true;
    // The caller's own setting came back: enabled, with the request pending.
    int old = -1;
    // Called mainly for the old state it hands back.
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
    c->state_after = old;
    // The pending request takes effect here. Were it lost, the thread would return null and the
    // join would not see PTHREAD_CANCELED.
    pthread_testcancel();
    return nullptr;
}

}  // namespace

TEST_CASE("a deferred cancel request does not end a barrier wait") {
    cancel_case c;
    REQUIRE(pthread_barrier_init(&c.barrier, nullptr, 2) == 0);
    pthread_t t;
    REQUIRE(pthread_create(&t, nullptr, wait_then_testcancel, &c) == 0);
    for (int i = 0; i < 30000 && c.barrier->half.arrivals != 1; ++i) {
        Sleep(1);
    }
    REQUIRE(c.barrier->half.arrivals == 1);
    Sleep(50);   // well into its wait
    REQUIRE(pthread_cancel(t) == 0);
    Sleep(200);
    CHECK_FALSE(c.passed);

    int rc = pthread_barrier_wait(&c.barrier);
    void *status = nullptr;
    REQUIRE(pthread_join(t, &status) == 0);
    CHECK(c.passed);
    CHECK(status == PTHREAD_CANCELED);
    CHECK(c.state_after == PTHREAD_CANCEL_ENABLE);
    // Exactly one of the two was the serial thread.
    CHECK((rc == PTHREAD_BARRIER_SERIAL_THREAD) != (c.wait_rc == PTHREAD_BARRIER_SERIAL_THREAD));
    CHECK((rc == 0 || c.wait_rc == 0));
    CHECK(pthread_barrier_destroy(&c.barrier) == 0);
}

#include "fault.h"

TEST_CASE("a barrier whose creation fails reports ENOMEM and leaves the word alone" *
          doctest::skip(!fault::available)) {
    fault::install();
    pthread_self();
    for (int target : {fault::t_calloc, fault::t_CreateSemaphoreA, fault::t_CreateEventA}) {
        int failures = 0;
        for (int n = 1; n <= 8; ++n) {
            INFO(doctest::String(fault::target_name(target)), " failing at call ", n);
            fault::snapshot before = fault::live();
            pthread_barrier_t sentinel = reinterpret_cast<pthread_barrier_t>(&sentinel);
            pthread_barrier_t barrier = sentinel;
            int rc = -1;
            if (!fault::with_failure(target, n, [&] { rc = pthread_barrier_init(&barrier, nullptr, 2); })) {
                CHECK(rc == 0);
                CHECK(pthread_barrier_destroy(&barrier) == 0);
                break;
            }
            ++failures;
            CHECK(rc == ENOMEM);
            CHECK(barrier == sentinel);
            CHECK(fault::live() == before);
        }
        // The record is all a barrier is made of.
        CHECK(failures == (target == fault::t_calloc ? 1 : 0));
    }

    // A thread that can get no record still takes its part in a cycle: a
    // wait needs none, and any attempt to make one fails.
    struct party {
        pthread_barrier_t barrier = nullptr;
        int rc = -100;
        static unsigned __stdcall run(void *arg) {
            auto *p = static_cast<party *>(arg);
            p->rc = pthread_barrier_wait(&p->barrier);
            return 0;
        }
    } p;
    REQUIRE(pthread_barrier_init(&p.barrier, nullptr, 2) == 0);
    int main_rc = -100;
    fault::with_failure(fault::t_DuplicateHandle, 1, [&] {
        HANDLE t = qt::start_raw(party::run, &p);
        // It must be the one that waits.
        for (int i = 0; i < 30000 && p.barrier->half.arrivals != 1; ++i) {
            Sleep(1);
        }
        Sleep(20);
        main_rc = pthread_barrier_wait(&p.barrier);
        qt::join_raw(t);
    });
    CHECK((main_rc == PTHREAD_BARRIER_SERIAL_THREAD) != (p.rc == PTHREAD_BARRIER_SERIAL_THREAD));
    CHECK((main_rc == 0 || p.rc == 0));
    CHECK(pthread_barrier_destroy(&p.barrier) == 0);
}

namespace {

// More threads than the count: each cycle takes exactly `count` of them,
// whichever come first, and the others belong to the next cycle. The
// threads share a fixed number of arrivals, a multiple of the count, so
// that the last cycle fills whoever is left.
struct crowd {
    pthread_barrier_t barrier = nullptr;
    LONG arrivals = 0;
    volatile LONG tickets = 0;
    volatile LONG serials = 0;
    volatile LONG zeros = 0;
    volatile LONG failures = 0;
    volatile bool running = true;
    volatile LONG least_leaving = 0;   // the lowest count of leaving threads seen
};

unsigned __stdcall crowd_member(void *arg) {
    auto *c = static_cast<crowd *>(arg);
    while (InterlockedIncrement(&c->tickets) <= c->arrivals) {
        int rc = pthread_barrier_wait(&c->barrier);
        if (rc == PTHREAD_BARRIER_SERIAL_THREAD) {
            InterlockedIncrement(&c->serials);
        } else if (rc == 0) {
            InterlockedIncrement(&c->zeros);
        } else {
            InterlockedIncrement(&c->failures);
        }
    }
    return 0;
}

// Watches the count of released threads still leaving: a thread that left
// a cycle it was never counted in makes it negative.
unsigned __stdcall watch_leaving(void *arg) {
    auto *c = static_cast<crowd *>(arg);
    while (c->running) {
        LONG leaving = c->barrier->leaving;
        if (leaving < c->least_leaving) {
            c->least_leaving = leaving;
        }
    }
    return 0;
}

unsigned __stdcall destroy_barrier(void *arg) {
    return static_cast<unsigned>(pthread_barrier_destroy(static_cast<pthread_barrier_t *>(arg)));
}

}  // namespace

TEST_CASE("a barrier waited on by more threads than its count completes count callers a cycle") {
    constexpr int MOST_THREADS = 8;
    constexpr LONG CYCLES = 4000;
    struct { unsigned count; int threads; } cases[] = {{2, 6}, {3, 7}, {4, 5}};
    for (auto k : cases) {
        CAPTURE(k.count);
        CAPTURE(k.threads);
        auto *c = new crowd;
        c->arrivals = CYCLES * static_cast<LONG>(k.count);
        REQUIRE(pthread_barrier_init(&c->barrier, nullptr, k.count) == 0);
        HANDLE watcher = qt::start_raw(watch_leaving, c);
        HANDLE threads[MOST_THREADS];
        for (int i = 0; i < k.threads; ++i) {
            threads[i] = qt::start_raw(crowd_member, c);
        }
        // A cycle that let extra threads through leaves the last one short
        // of arrivals, and its threads wait for ever.
        int hung = 0;
        for (int i = 0; i < k.threads; ++i) {
            hung += qt::join_raw(threads[i], 60000) ? 0 : 1;
        }
        c->running = false;
        REQUIRE(qt::join_raw(watcher));
        REQUIRE(hung == 0);
        CHECK(c->least_leaving == 0);
        CHECK(c->failures == 0);
        CHECK(c->serials == CYCLES);
        CHECK(c->zeros == CYCLES * static_cast<LONG>(k.count - 1));
        // Every released thread has left, and a destroy returns.
        CHECK(c->barrier->leaving == 0);
        HANDLE destroyer = qt::start_raw(destroy_barrier, &c->barrier);
        REQUIRE(qt::join_raw(destroyer, 30000));
        CHECK(c->barrier == nullptr);
        delete c;
    }
}
