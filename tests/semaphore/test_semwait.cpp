// The blocking semaphore operations: blocking until a post, the deadline
// conversion (against a clock and a wait that the test controls), far
// deadlines, errors, and cancellation while waiting.
#include "doctest.h"
#include "quorv_test.h"
#include "fault.h"
#include "semaphore/semaphore.h"

#include <errno.h>
#include <vector>

namespace {

// The system clock and the kernel wait as the library sees them, replaced for
// the calling thread while armed: the clock reads `now`, and a wait on
// `target` is recorded, moves the clock on by its timeout and times out.
namespace fake {

BOOL(WINAPI *system_time_to_file_time)(const SYSTEMTIME *, LPFILETIME) = nullptr;
DWORD(WINAPI *wait_multiple)(DWORD, const HANDLE *, BOOL, DWORD) = nullptr;
DWORD armed_thread = 0;
HANDLE target = nullptr;
long long now = 0;  // 100 ns units since 1970
std::vector<DWORD> waits;

BOOL WINAPI hook_system_time_to_file_time(const SYSTEMTIME *st, LPFILETIME ft) {
    if (armed_thread != GetCurrentThreadId()) {
        return system_time_to_file_time(st, ft);
    }
    ULARGE_INTEGER t;
    t.QuadPart = static_cast<ULONGLONG>(now + 116444736000000000LL);
    ft->dwLowDateTime = t.LowPart;
    ft->dwHighDateTime = t.HighPart;
    return TRUE;
}

DWORD WINAPI hook_wait_multiple(DWORD count, const HANDLE *handles, BOOL all, DWORD ms) {
    if (armed_thread != GetCurrentThreadId() || handles[0] != target) {
        return wait_multiple(count, handles, all, ms);
    }
    waits.push_back(ms);
    now += static_cast<long long>(ms) * 10000;
    return WAIT_TIMEOUT;
}

void install() {
    if (wait_multiple != nullptr) {
        return;
    }
    HMODULE dll = fault::library_module();
    REQUIRE(fault::patch_import(dll, "kernel32.dll", "SystemTimeToFileTime",
                                reinterpret_cast<void *>(hook_system_time_to_file_time),
                                reinterpret_cast<void **>(&system_time_to_file_time)));
    REQUIRE(fault::patch_import(dll, "kernel32.dll", "WaitForMultipleObjects",
                                reinterpret_cast<void *>(hook_wait_multiple),
                                reinterpret_cast<void **>(&wait_multiple)));
}

// sem_timedwait on an empty semaphore at clock time `at` (100 ns units):
// the result, errno, and the waits it made.
struct outcome {
    int rc;
    int err;
    std::vector<DWORD> waits;
};

outcome timed_wait_at(long long at, const timespec &deadline) {
    install();
    sem_t sem = nullptr;
    REQUIRE(sem_init(&sem, 0, 0) == 0);
    target = sem->sem_handle;
    now = at;
    waits.clear();
    armed_thread = GetCurrentThreadId();
    errno = 0;
    outcome o;
    o.rc = sem_timedwait(&sem, &deadline);
    o.err = errno;
    armed_thread = 0;
    o.waits = waits;
    sem_destroy(&sem);
    return o;
}

}  // namespace fake

long long at(long long sec, long long nsec) {
    return sec * 10000000 + nsec / 100;
}

timespec ts(long long sec, long nsec) {
    timespec t;
    t.tv_sec = static_cast<time_t>(sec);
    t.tv_nsec = nsec;
    return t;
}

// An absolute deadline ms from now, and how late the clock is past one.
timespec deadline_in(long long ms) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    long long t = ((long long)ft.dwHighDateTime << 32 | ft.dwLowDateTime) - 116444736000000000LL + ms * 10000;
    return ts(t / 10000000, static_cast<long>(t % 10000000 * 100));
}

long long ms_past(const timespec &deadline) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    long long t = ((long long)ft.dwHighDateTime << 32 | ft.dwLowDateTime) - 116444736000000000LL;
    return (t - ((long long)deadline.tv_sec * 10000000 + deadline.tv_nsec / 100)) / 10000;
}

// One sem_wait or sem_timedwait on a raw thread.
struct waiter {
    sem_t *sem;
    const timespec *deadline;
    bool timed;
    int rc = -2;
    int err = 0;
    volatile LONG done = 0;
    HANDLE thread;
    static unsigned __stdcall run(void *arg) {
        auto *w = static_cast<waiter *>(arg);
        errno = 0;
        w->rc = w->timed ? sem_timedwait(w->sem, w->deadline) : sem_wait(w->sem);
        w->err = errno;
        InterlockedExchange(&w->done, 1);
        return 0;
    }
    waiter(sem_t *s, bool t, const timespec *d = nullptr) : sem(s), deadline(d), timed(t) {
        thread = qt::start_raw(run, this);
    }
    bool join() { return qt::join_raw(thread); }
};

}  // namespace

TEST_CASE("deadlines become relative timeouts, each nanosecond part rounded to the millisecond") {
    struct {
        long long now_sec, now_nsec, due_sec;
        long due_nsec;
        DWORD timeout;
    } cases[] = {
        {100, 400000000, 101, 100000000, 700},  // 1100 - 400
        {100, 999600000, 101, 0, 0},            // 1000 against 1000
        {100, 200000000, 100, 100000000, 0},    // 100 against 200
        {100, 0, 99, 900000000, 0},             // seconds already past
        {100, 0, 100, 1500000, 2},              // 2 against 0
        {100, 0, 100, 1499999, 1},              // below the half rounds down
        {100, 499999, 100, 1000000, 1},         // 1 against 0
        {100, 500000, 100, 1000000, 0},         // 1 against 1
        {100, 0, 101, 1500000000, 2500},        // tv_nsec is not validated
        {100, 0, 100 + 4294967, 294000000, 0xFFFFFFFE},  // the longest single wait
    };
    for (auto &c : cases) {
        CAPTURE(c.now_sec);
        CAPTURE(c.now_nsec);
        CAPTURE(c.due_sec);
        CAPTURE(c.due_nsec);
        fake::outcome o = fake::timed_wait_at(at(c.now_sec, c.now_nsec), ts(c.due_sec, c.due_nsec));
        CHECK(o.rc == -1);
        CHECK(o.err == ETIMEDOUT);
        REQUIRE(o.waits.size() == 1);  // one attempt, also for 0
        CHECK(o.waits[0] == c.timeout);
    }
}

TEST_CASE("a deadline beyond the 32-bit millisecond count is waited in full, never wrapped") {
    struct {
        long long ahead_sec;
        long due_nsec;
        long long total_ms;
    } cases[] = {
        {4294967, 295000000, 4294967295LL},    // would be INFINITE
        {4294968, 0, 4294968000LL},            // wraps to 704 ms
        {100LL * 86400, 0, 100LL * 86400000},  // a hundred days
        {0x7FFFFFFFLL - 100, 999999999, (0x7FFFFFFFLL - 100) * 1000 + 1000},
    };
    for (auto &c : cases) {
        CAPTURE(c.ahead_sec);
        fake::outcome o = fake::timed_wait_at(at(100, 0), ts(100 + c.ahead_sec, c.due_nsec));
        CHECK(o.rc == -1);
        CHECK(o.err == ETIMEDOUT);
        long long total = 0;
        for (DWORD w : o.waits) {
            CHECK(w != INFINITE);
            total += w;
        }
        CHECK(o.waits.size() >= 2);
        CHECK(o.waits[0] == 0xFFFFFFFE);
        CHECK(total == c.total_ms);
    }
}

TEST_CASE("invalid semaphores: EINVAL before any time is read") {
    sem_t empty = nullptr;
    timespec t = deadline_in(1000);
    for (sem_t *s : {static_cast<sem_t *>(nullptr), &empty}) {
        errno = 0;
        CHECK(sem_wait(s) == -1);
        CHECK(errno == EINVAL);
        errno = 0;
        CHECK(sem_timedwait(s, &t) == -1);
        CHECK(errno == EINVAL);
        errno = 0;
        CHECK(sem_timedwait(s, nullptr) == -1);
        CHECK(errno == EINVAL);
    }
}

TEST_CASE("a unit that is there is taken at once, whatever the deadline") {
    sem_t sem = nullptr;
    REQUIRE(sem_init(&sem, 0, 3) == 0);
    timespec past = deadline_in(-10000);
    errno = 12345;
    CHECK(sem_wait(&sem) == 0);
    CHECK(sem_timedwait(&sem, nullptr) == 0);
    CHECK(sem_timedwait(&sem, &past) == 0);
    CHECK(errno == 12345);  // success leaves the error number alone
    int v = -1;
    CHECK(sem_getvalue(&sem, &v) == 0);
    CHECK(v == 0);

    // Empty, with the deadline gone: one attempt, no blocking.
    CHECK(sem_timedwait(&sem, &past) == -1);
    CHECK(errno == ETIMEDOUT);
    CHECK(sem_destroy(&sem) == 0);
}

TEST_CASE("waits block until a post") {
    sem_t sem = nullptr;
    REQUIRE(sem_init(&sem, 0, 0) == 0);
    timespec later = deadline_in(60000);
    waiter plain(&sem, false);
    waiter unlimited(&sem, true, nullptr);  // a null deadline waits like sem_wait
    waiter timed(&sem, true, &later);
    Sleep(100);
    CHECK(plain.done + unlimited.done + timed.done == 0);
    CHECK(sem_post_multiple(&sem, 3) == 0);
    for (waiter *w : {&plain, &unlimited, &timed}) {
        REQUIRE(w->join());
        CHECK(w->rc == 0);
        CHECK(w->err == 0);
    }
    int v = -1;
    CHECK(sem_getvalue(&sem, &v) == 0);
    CHECK(v == 0);
    CHECK(sem_destroy(&sem) == 0);
}

TEST_CASE("a timed wait on an empty semaphore never ends before its deadline") {
    sem_t sem = nullptr;
    REQUIRE(sem_init(&sem, 0, 0) == 0);
    for (long long ms : {1LL, 50LL, 200LL}) {
        CAPTURE(ms);
        timespec deadline = deadline_in(ms);
        errno = 0;
        CHECK(sem_timedwait(&sem, &deadline) == -1);
        CHECK(errno == ETIMEDOUT);
        long long late = ms_past(deadline);
        CHECK(late >= -16);   // the clock's tick
        CHECK(late < 5000);   // generous slack
    }
    CHECK(sem_destroy(&sem) == 0);
}

namespace {

// A created thread blocked in sem_wait or sem_timedwait until cancelled.
struct sem_victim {
    sem_t *sem;
    bool timed;
    pthread_t thread = nullptr;
    qt::signal waiting;
    volatile LONG returned = 0;
    volatile LONG handler_runs = 0;

    sem_victim(sem_t *s, bool t) : sem(s), timed(t) {}
    static void handler(void *arg) {
        InterlockedIncrement(&static_cast<sem_victim *>(arg)->handler_runs);
    }
    static void *run(void *arg) {
        auto *v = static_cast<sem_victim *>(arg);
        timespec later = deadline_in(60000);
        pthread_cleanup_push(handler, v);
        v->waiting.raise();
        if (v->timed) {
            sem_timedwait(v->sem, &later);
        } else {
            sem_wait(v->sem);
        }
        InterlockedIncrement(&v->returned);
        pthread_cleanup_pop(0);
        return nullptr;
    }
};

}  // namespace

TEST_CASE("a thread waiting on a semaphore is cancelled there; no unit is taken") {
    for (bool timed : {false, true}) {
        CAPTURE(timed);
        sem_t sem = nullptr;
        REQUIRE(sem_init(&sem, 0, 0) == 0);
        sem_victim v(&sem, timed);
        REQUIRE(pthread_create(&v.thread, nullptr, sem_victim::run, &v) == 0);
        REQUIRE(v.waiting.wait());
        Sleep(50);  // most likely asleep by now; a request made earlier ends the wait just the same
        CHECK(pthread_cancel(v.thread) == 0);
        HANDLE h = pthread_getw32threadhandle_np(v.thread);
        REQUIRE(WaitForSingleObject(h, 30000) == WAIT_OBJECT_0);
        void *status = nullptr;
        CHECK(pthread_join(v.thread, &status) == 0);
        CHECK(status == PTHREAD_CANCELED);
        CHECK(v.returned == 0);
        CHECK(v.handler_runs == 1);
        int value = -1;
        CHECK(sem_getvalue(&sem, &value) == 0);
        CHECK(value == 0);
        CHECK(sem_destroy(&sem) == 0);
    }
}
