// Read-write locks under a bounded mix of readers and writers: no reader
// sees a half-written value and no writer overlaps another or a reader.
#include "doctest.h"
#include "quorv_test.h"
#include "mutex/mutex.h"
#include "rwlock/rwlock.h"

#include <errno.h>

namespace {

// One test case starts reader and writer threads that park on a shared event, then loop over one
// lock until their rounds or the time budget run out. The threads assert nothing themselves: they
// record overlaps, torn reads and unexpected return codes in interlocked counters of the shared
// state. The test case joins them all before it reads those counters and the lock's internal
// record.
constexpr int WORDS = 16;
constexpr int READERS = 6;
constexpr int WRITERS = 3;
constexpr int ROUNDS = 20000;          // per thread, at most
constexpr unsigned long long BUDGET_MS = 3000;

struct shared_state {
    pthread_rwlock_t lock = nullptr;
    volatile LONG data[WORDS] = {};
    volatile LONG writers_inside = 0;
    volatile LONG readers_inside = 0;
    volatile LONG torn_reads = 0;
    volatile LONG overlaps = 0;
    volatile LONG unexpected = 0;
    volatile LONG reads = 0;
    volatile LONG writes = 0;
    unsigned long long stop_at = 0;
    // Manual reset: one SetEvent releases all the threads, and one that reaches its wait late
    // still passes.
    HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~shared_state() { CloseHandle(start); }
};

// Gives an absolute deadline. FILETIME counts 100 ns units, so 5 ms adds 50000, and a remainder of
// 1234567 units becomes 123456700 ns.
struct timespec soon(int ms) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    long long t = (static_cast<long long>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) -
                  116444736000000000LL + ms * 10000LL;
    struct timespec ts;
    ts.tv_sec = static_cast<long>(t / 10000000);
    ts.tv_nsec = static_cast<long>(t % 10000000 * 100);
    return ts;
}

// Takes the lock the i-th way: blocking, try or timed. 0 when held.
int acquire(shared_state *s, int i, bool writer) {
    // Only the timed case uses this: i = 2 gets a deadline that is already due, i = 5 gets 5 ms.
    struct timespec deadline = soon(i % 2 == 0 ? 0 : 5);
    int rc;
    switch (i % 3) {
    case 0:
        rc = writer ? pthread_rwlock_wrlock(&s->lock) : pthread_rwlock_rdlock(&s->lock);
        break;
    case 1:
        rc = writer ? pthread_rwlock_trywrlock(&s->lock) : pthread_rwlock_tryrdlock(&s->lock);
        // Contention is a normal outcome here, so it returns before the unexpected count below.
        if (rc == EBUSY) {
            return rc;
        }
        break;
    default:
        rc = writer ? pthread_rwlock_timedwrlock(&s->lock, &deadline)
                    : pthread_rwlock_timedrdlock(&s->lock, &deadline);
        if (rc == ETIMEDOUT) {
            return rc;
        }
        break;
    }
    if (rc != 0) {
        InterlockedIncrement(&s->unexpected);
    }
    return rc;
}

void release(shared_state *s) {
    if (pthread_rwlock_unlock(&s->lock) != 0) {
        InterlockedIncrement(&s->unexpected);
    }
}

unsigned __stdcall reader(void *arg) {
    auto *s = static_cast<shared_state *>(arg);
    WaitForSingleObject(s->start, INFINITE);
    for (int i = 0; i < ROUNDS && qt::now_ms() < s->stop_at; ++i) {
        if (acquire(s, i, false) != 0) {
            // A failed attempt still uses up a round, and there is nothing to release.
            continue;
        }
        // Readers and writers each announce themselves before looking for the other side, so if
        // both are inside, at least one notices.
        InterlockedIncrement(&s->readers_inside);
        if (s->writers_inside != 0) {
            InterlockedIncrement(&s->overlaps);
        }
        LONG first = s->data[0];
        for (int w = 1; w < WORDS; ++w) {
            if (s->data[w] != first) {
                InterlockedIncrement(&s->torn_reads);
                break;
            }
        }
        // Must come before the unlock, or the next writer could see a stale count and report a
        // false overlap.
        InterlockedDecrement(&s->readers_inside);
        InterlockedIncrement(&s->reads);
        release(s);
    }
    return 0;
}

unsigned __stdcall writer(void *arg) {
    auto *s = static_cast<shared_state *>(arg);
    WaitForSingleObject(s->start, INFINITE);
    for (int i = 0; i < ROUNDS && qt::now_ms() < s->stop_at; ++i) {
        if (acquire(s, i, true) != 0) {
            continue;
        }
        if (InterlockedIncrement(&s->writers_inside) != 1 || s->readers_inside != 0) {
            InterlockedIncrement(&s->overlaps);
        }
        LONG value = s->data[0] + 1;
        for (int w = 0; w < WORDS; ++w) {
            s->data[w] = value;
            // At w = 8, words 0 to 8 are new and 9 to 15 still old.
            if (w == WORDS / 2) {
                SwitchToThread();   // invite a reader into the middle of the write
            }
        }
        InterlockedDecrement(&s->writers_inside);
        InterlockedIncrement(&s->writes);
        release(s);
    }
    return 0;
}

}  // namespace

TEST_CASE("readers never see a half-written value and writers never overlap") {
    shared_state s;
    REQUIRE(pthread_rwlock_init(&s.lock, nullptr) == 0);
    HANDLE threads[READERS + WRITERS];
    for (int i = 0; i < READERS + WRITERS; ++i) {
        threads[i] = qt::start_raw(i < READERS ? reader : writer, &s);
        REQUIRE(threads[i] != nullptr);
    }
    // Set before the event, since threads read it as soon as they wake.
    s.stop_at = qt::now_ms() + BUDGET_MS;
    SetEvent(s.start);
    for (HANDLE h : threads) {
        REQUIRE(qt::join_raw(h, 60000));
    }
    MESSAGE("reads " << s.reads << ", writes " << s.writes);
    CHECK(s.torn_reads == 0);
    CHECK(s.overlaps == 0);
    CHECK(s.unexpected == 0);
    CHECK(s.reads > 0);
    CHECK(s.writes > 0);
    // Each write adds one to a value that began at 0, so a lost update would leave this short.
    CHECK(s.data[0] == s.writes);

    // The threads are joined, so the record is idle; it is read before destroy.
    quorv_rwlock_record *r = s.lock;
    CHECK(r->writer_held == 0);
    CHECK(r->readers_in == r->readers_out);
    CHECK(r->entry_mutex->claim_count == -1);
    CHECK(r->exit_mutex->claim_count == -1);
    CHECK(pthread_rwlock_destroy(&s.lock) == 0);
}
