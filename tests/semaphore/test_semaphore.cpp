// Semaphore objects: creation limits, counts near the maximum, error
// reporting through errno, and sem_getvalue, which reads the count without
// touching it.
#include "doctest.h"
#include "quorv_test.h"
#include "semaphore/semaphore.h"

#include <errno.h>
#include <initializer_list>

namespace {

// A semaphore made for one test case and destroyed at its end.
struct counted {
    sem_t sem = nullptr;
    // A failed REQUIRE throws out of the constructor, so the test case ends there and the
    // destructor does not run for an object that was not fully made.
    explicit counted(unsigned value) { REQUIRE(sem_init(&sem, 0, value) == 0); }
    ~counted() {
        // A successful sem_destroy sets the word to null, so a semaphore that a test has already
        // destroyed is not destroyed a second time here.
        if (sem != nullptr) {
            sem_destroy(&sem);
        }
    }
    int value() {
        // No count can have this value, so a call that returned 0 without storing anything would
        // show up in the caller's comparison.
        int v = -12345;
        REQUIRE(sem_getvalue(&sem, &v) == 0);
        return v;
    }
};

// -1 with errno err, as every failing semaphore function reports.
#define CHECK_FAILS_WITH(call, err) \
    do {                            \
        errno = 0;                  \
        CHECK((call) == -1);        \
        CHECK(errno == (err));      \
    } while (0)

}  // namespace

TEST_CASE("operations on a null address or an empty word fail with EINVAL") {
    sem_t empty = nullptr;
    int v = 7;
    // Two kinds of bad argument: no address at all, and a good address whose word holds null.
    for (sem_t *sem : {static_cast<sem_t *>(nullptr), &empty}) {
        CAPTURE(sem);
        CHECK_FAILS_WITH(sem_destroy(sem), EINVAL);
        CHECK_FAILS_WITH(sem_trywait(sem), EINVAL);
        CHECK_FAILS_WITH(sem_post(sem), EINVAL);
        CHECK_FAILS_WITH(sem_post_multiple(sem, 1), EINVAL);
        CHECK_FAILS_WITH(sem_getvalue(sem, &v), EINVAL);
    }
    // Still the starting value: the failed sem_getvalue calls stored nothing through the pointer.
    CHECK(v == 7);
    // The semaphore is good this time, so the null result pointer is the one thing left to refuse.
    counted s(1);
    CHECK_FAILS_WITH(sem_getvalue(&s.sem, nullptr), EINVAL);
}

TEST_CASE("sem_init refuses what it cannot make and leaves the word alone") {
    // A non-null pattern that is compared but not followed. With a null start, a refused sem_init
    // that cleared the word would go unnoticed.
    sem_t *const marker = reinterpret_cast<sem_t *>(0x5eed);
    struct {
        int pshared;
        unsigned value;
        int err;
    } refused[] = {
        {1, 0, EPERM},
        {PTHREAD_PROCESS_SHARED, 3, EPERM},
        {0, 0x40000000u, ENOSPC},
        {0, 0xFFFFFFFFu, ENOSPC},
    };
    for (auto &c : refused) {
        CAPTURE(c.pshared);
        CAPTURE(c.value);
        sem_t sem = reinterpret_cast<sem_t>(marker);
        CHECK_FAILS_WITH(sem_init(&sem, c.pshared, c.value), c.err);
        CHECK(sem == reinterpret_cast<sem_t>(marker));
    }
    CHECK_FAILS_WITH(sem_init(nullptr, 0, 0), EINVAL);

    // The limit is pinned from both sides: 0x3FFFFFFF is accepted here, and one more, 0x40000000,
    // is refused with ENOSPC above.
    counted full(0x3FFFFFFF);
    CHECK(full.value() == 0x3FFFFFFF);
}

TEST_CASE("counts near the maximum: a post that would pass it adds nothing") {
    // A post is all or nothing. From 0x3FFFFFFE, adding 2 would give 0x40000000, one past the
    // limit, so the count stays at 0x3FFFFFFE instead of taking the one unit that would still fit.
    struct {
        unsigned start;
        int add;     // units posted (1 through sem_post)
        int result;  // 0 or -1
        int after;
    } cases[] = {
        {0x3FFFFFFF, 1, -1, 0x3FFFFFFF},
        {0x3FFFFFFE, 1, 0, 0x3FFFFFFF},
        {0x3FFFFFFE, 2, -1, 0x3FFFFFFE},
        {0x3FFFFFFD, 2, 0, 0x3FFFFFFF},
        {0, 0x3FFFFFFF, 0, 0x3FFFFFFF},
        {1, 0x3FFFFFFF, -1, 1},
        {2, 3, 0, 5},
    };
    for (auto &c : cases) {
        CAPTURE(c.start);
        CAPTURE(c.add);
        counted s(c.start);
        // Cleared after the semaphore is made, so what is read below comes from the post alone.
        errno = 0;
        // Rows that add 1 go through sem_post and the rest through sem_post_multiple, so both
        // functions meet the limit.
        int rc = c.add == 1 ? sem_post(&s.sem) : sem_post_multiple(&s.sem, c.add);
        CHECK(rc == c.result);
        CHECK(errno == (c.result == 0 ? 0 : EINVAL));
        CHECK(s.value() == c.after);
    }
}

TEST_CASE("sem_post_multiple takes only a positive count") {
    counted s(2);
    // The last value is the lowest int. It is written as a subtraction because 0x80000000 would be
    // an unsigned literal, and the list needs one type.
    for (int bad : {0, -1, -0x7FFFFFFF - 1}) {
        CAPTURE(bad);
        CHECK_FAILS_WITH(sem_post_multiple(&s.sem, bad), EINVAL);
    }
    // A negative count must not work as a way to take units off.
    CHECK(s.value() == 2);
}

TEST_CASE("sem_trywait takes a unit or fails with EAGAIN") {
    counted s(1);
    CHECK(sem_trywait(&s.sem) == 0);
    CHECK(s.value() == 0);
    CHECK_FAILS_WITH(sem_trywait(&s.sem), EAGAIN);
    CHECK(s.value() == 0);
}

TEST_CASE("sem_getvalue reports the count and leaves it as it was") {
    counted s(5);
    CHECK(s.value() == 5);
    CHECK(s.value() == 5);
    // Five takes succeed and the sixth fails, so the two reads above neither took a unit nor added
    // one.
    for (int i = 0; i < 5; ++i) {
        CHECK(sem_trywait(&s.sem) == 0);
    }
    CHECK_FAILS_WITH(sem_trywait(&s.sem), EAGAIN);
}

namespace {

// Shared between the test and its reading thread. It lives on the test's stack, so the thread has
// to be joined before the test case ends.
struct reader {
    sem_t *sem;
    volatile bool running = true;
    volatile LONG reads = 0;
    volatile LONG wrong = 0;   // a value other than 0 or 1, or a failed call
};

unsigned __stdcall read_value(void *arg) {
    auto *r = static_cast<reader *>(arg);
    while (r->running) {
        // Outside the accepted values, so a call that succeeds without storing a count is counted
        // as wrong.
        int v = -1;
        // The test thread holds the unit for a moment between its take and its post, so both 0 and
        // 1 are right answers here.
        if (sem_getvalue(r->sem, &v) != 0 || (v != 0 && v != 1)) {
            InterlockedIncrement(&r->wrong);
        }
        InterlockedIncrement(&r->reads);
    }
    return 0;
}

}  // namespace

TEST_CASE("sem_getvalue takes nothing: a try with one unit there always gets it") {
    counted s(1);
    reader r{&s.sem};
    HANDLE t = qt::start_raw(read_value, &r);
    // Lets the reader get going first, so that the tries below run against reads in progress.
    while (r.reads < 10) {
        Sleep(1);
    }
    int failed = 0;
    for (int i = 0; i < 2000; ++i) {
        // No other thread takes units, and this one gives back each unit it gets. A failed try
        // would therefore mean that a read had held the unit for a moment, as reading by a wait
        // and a release would. After a failure the post is skipped, since it would raise the count
        // to 2.
        if (sem_trywait(&s.sem) != 0) {
            ++failed;
            continue;
        }
        CHECK(sem_post(&s.sem) == 0);
    }
    // The reader is stopped and joined before its counters are judged, so they no longer change.
    r.running = false;
    REQUIRE(qt::join_raw(t));
    CHECK(failed == 0);
    CHECK(r.wrong == 0);
    CHECK(r.reads > 10);
    CHECK(s.value() == 1);
}

namespace {

struct blocked_waiter {
    HANDLE handle = nullptr;
    qt::signal started;
    DWORD rc = 0;
};

unsigned __stdcall wait_on_handle(void *arg) {
    auto *w = static_cast<blocked_waiter *>(arg);
    w->started.raise();
    // Waits on the kernel object directly, without sem_wait. The limit of 30 seconds lets the
    // thread end even if no post reaches it.
    w->rc = WaitForSingleObject(w->handle, 30000);
    return 0;
}

}  // namespace

TEST_CASE("sem_getvalue reports 0 while a thread waits, and the waiter gets the next post") {
    counted s(0);
    blocked_waiter w;
    w.handle = s.sem->sem_handle;
    HANDLE t = qt::start_raw(wait_on_handle, &w);
    REQUIRE(w.started.wait());
    Sleep(50);  // let it block; the results hold whether or not it has yet
    // A waiting thread is not shown as a negative count.
    CHECK(s.value() == 0);
    CHECK(sem_post(&s.sem) == 0);
    REQUIRE(qt::join_raw(t));
    CHECK(w.rc == WAIT_OBJECT_0);
    // 0 again, because the posted unit went to the waiter.
    CHECK(s.value() == 0);
}

namespace {

// A handle to a real semaphore that grants no access at all: every wait and
// release on it fails, as for a handle that no longer works.
HANDLE handle_without_rights() {
    HANDLE s = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    HANDLE d = nullptr;
    // The access mask is 0 and DUPLICATE_SAME_ACCESS is not given, so the copy gets none of the
    // original's rights. It still keeps the object alive once the original is closed.
    DuplicateHandle(GetCurrentProcess(), s, GetCurrentProcess(), &d, 0, FALSE, 0);
    CloseHandle(s);
    return d;
}

}  // namespace

TEST_CASE("a handle that no longer works is reported, never taken for a count") {
    // The record is built by hand on the stack, not by sem_init, so the test closes its handle
    // itself at the end.
    quorv_sem_record broken{handle_without_rights(), nullptr};
    REQUIRE(broken.sem_handle != nullptr);
    sem_t sem = &broken;
    int v = 99;
    CHECK_FAILS_WITH(sem_getvalue(&sem, &v), EINVAL);
    CHECK(v == 99);
    CHECK_FAILS_WITH(sem_trywait(&sem), EINVAL);
    CHECK_FAILS_WITH(sem_post(&sem), EINVAL);
    CHECK_FAILS_WITH(sem_post_multiple(&sem, 2), EINVAL);

    // A handle that cannot be closed: the word is given back, still usable.
    SetHandleInformation(broken.sem_handle, HANDLE_FLAG_PROTECT_FROM_CLOSE, HANDLE_FLAG_PROTECT_FROM_CLOSE);
    // The protection flag makes closing the handle fail, and sem_destroy has to pass that on.
    CHECK_FAILS_WITH(sem_destroy(&sem), EINVAL);
    CHECK(sem == &broken);
    // The flag has to come off first, or the CloseHandle that follows would fail as well.
    SetHandleInformation(broken.sem_handle, HANDLE_FLAG_PROTECT_FROM_CLOSE, 0);
    CloseHandle(broken.sem_handle);
}

TEST_CASE("sem_destroy empties the word; a second destroy fails") {
    sem_t sem = nullptr;
    REQUIRE(sem_init(&sem, 0, 0) == 0);
    CHECK(sem != nullptr);
    CHECK(sem_destroy(&sem) == 0);
    CHECK(sem == nullptr);
    // The word is null by now, so this is refused as an empty word and no stale pointer is
    // followed.
    CHECK_FAILS_WITH(sem_destroy(&sem), EINVAL);
}

TEST_CASE("a successful call leaves errno as it was") {
    counted s(1);
    int v = 0;
    // A nonzero value, so that a success which cleared errno would be noticed too. The count goes
    // from 1 to 2, to 4, and back to 3 below.
    errno = ERANGE;
    CHECK(sem_post(&s.sem) == 0);
    CHECK(sem_post_multiple(&s.sem, 2) == 0);
    CHECK(sem_getvalue(&s.sem, &v) == 0);
    CHECK(sem_trywait(&s.sem) == 0);
    CHECK(errno == ERANGE);
}
