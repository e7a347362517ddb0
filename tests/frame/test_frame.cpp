// Thread identity, adopted records, pthread_kill and errno.
#include "doctest.h"
#include "quorv_test.h"
#include "frame/frame.h"

#include <errno.h>
#include <limits.h>
#include <semaphore.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

namespace {

// The probe thread fills this in and the test reads it only after joining that thread, so no lock
// is needed. The record's fields are copied out while the thread still runs, because its record is
// released when it ends and may by then be cleared or serve another thread.
struct identity_probe {
    pthread_t first = nullptr;
    pthread_t second = nullptr;
    unsigned flags = 0;
    LONG detach_state = -1;
    DWORD thread_id = 0;
    DWORD own_id = 0;
    bool handle_is_real = false;
};

unsigned __stdcall probe_identity(void *arg) {
    auto *p = static_cast<identity_probe *>(arg);
    p->first = pthread_self();
    // The second call must find the record the first one made, not adopt the thread again.
    p->second = pthread_self();
    p->own_id = GetCurrentThreadId();
    // Without a record the fields below keep their starting values and handle_is_real stays false.
    if (p->first != nullptr) {
        p->flags = p->first->flags;
        p->detach_state = p->first->detach_state;
        p->thread_id = p->first->thread_id;
        HANDLE h = p->first->thread_handle;
        // A pseudo-handle would be (HANDLE)-2; a real one names this thread.
        p->handle_is_real = h != nullptr && h != GetCurrentThread() && GetThreadId(h) == p->own_id;
    }
    return 0;
}

}  // namespace

TEST_CASE("a thread the library did not create gets one adopted, detached record") {
    identity_probe p;
    REQUIRE(qt::join_raw(qt::start_raw(probe_identity, &p)));
    REQUIRE(p.first != nullptr);
    CHECK(p.first == p.second);
    CHECK((p.flags & QUORV_RECORD_ADOPTED) != 0);
    CHECK(p.detach_state == PTHREAD_CREATE_DETACHED);
    CHECK(p.thread_id == p.own_id);
    CHECK(p.handle_is_real);
}

TEST_CASE("pthread_equal compares words only") {
    pthread_t self = pthread_self();
    identity_probe p;
    REQUIRE(qt::join_raw(qt::start_raw(probe_identity, &p)));
    CHECK(pthread_equal(self, self) == 1);
    // The probe's thread has ended, but its pthread_t still differs: this thread held its own
    // record throughout, so the two could not share one. Only the words are compared, so a stale
    // or null pthread_t is acceptable here.
    CHECK(pthread_equal(self, p.first) == 0);
    CHECK(pthread_equal(nullptr, nullptr) == 1);
    CHECK(pthread_equal(self, nullptr) == 0);
}

TEST_CASE("pthread_kill tests validity and delivers no signal") {
    pthread_t self = pthread_self();
    struct row {
        pthread_t thread;
        int sig;
        int expected;
    };
    // The thread is judged before the signal: null with signal 9 gives ESRCH, and EINVAL appears
    // only once the thread is known to be valid.
    const row rows[] = {
        {nullptr, 0, ESRCH},
        {nullptr, 9, ESRCH},
        {self, 0, 0},
        {self, 9, EINVAL},
    };
    for (const row &r : rows) {
        CAPTURE(r.sig);
        CHECK(pthread_kill(r.thread, r.sig) == r.expected);
    }
    // A record without a handle (as on the spare list) is not a thread.
    quorv_thread_record blank{};
    CHECK(pthread_kill(&blank, 0) == ESRCH);
    CHECK(pthread_kill(&blank, 9) == ESRCH);
}

TEST_CASE("pthread_getw32threadhandle_np") {
    CHECK(pthread_getw32threadhandle_np(nullptr) == nullptr);
    pthread_t self = pthread_self();
    // The result is the very handle the record holds, not a duplicate, so a caller that closed it
    // would close the record's own.
    CHECK(pthread_getw32threadhandle_np(self) == self->thread_handle);
}

namespace {

using errno_fn = int *(__cdecl *)();

// The two _errno entries a program could bind to: the runtime's and ours
// (linked statically, the library's entry keeps its own name, so that the
// program's _errno stays the runtime's).
errno_fn runtime_errno() {
    // GetModuleHandleA finds a module that is already loaded and takes no reference, so there is
    // nothing to free.
    return reinterpret_cast<errno_fn>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA(QUORV_TEST_CRT_DLL), "_errno")));
}
errno_fn library_errno() {
#ifdef QUORV_STATIC
    return quorv_errno;
#else
    // Asking the DLL by name gets its own entry, whichever _errno the linker bound the program to.
    return reinterpret_cast<errno_fn>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA(QUORV_TEST_DLL), "_errno")));
#endif
}

// The three pointers name a cell of the probe's thread. Once that thread has ended they may be
// compared but not dereferenced.
struct errno_probe {
    int *address = nullptr;
    int *runtime_address = nullptr;
    int *library_address = nullptr;
    int after_fopen = 0;
    int read_back = 0;
};

unsigned __stdcall probe_errno(void *arg) {
    auto *p = static_cast<errno_probe *>(arg);
    p->address = &errno;
    p->runtime_address = runtime_errno()();
    p->library_address = library_errno()();
    FILE *f = fopen("no such directory\\no such file.txt", "r");
    // If the open succeeded, -1 would make the test's ENOENT check fail.
    p->after_fopen = f == nullptr ? errno : -1;
    errno = 4321;
    p->read_back = errno;
    return 0;
}

}  // namespace

TEST_CASE("errno is the runtime's own, per thread, through the library's _errno") {
    // Set before the probe runs: were the cell shared, the probe's 4321 would replace 1234 and the
    // later check would fail.
    errno = 1234;
    errno_probe p;
    REQUIRE(qt::join_raw(qt::start_raw(probe_errno, &p)));
    REQUIRE((runtime_errno() != nullptr));
    REQUIRE((library_errno() != nullptr));
    CHECK(p.address == p.runtime_address);
    CHECK(p.library_address == p.runtime_address);
    CHECK(p.after_fopen == ENOENT);
    CHECK(p.read_back == 4321);
    CHECK(errno == 1234);
    CHECK(library_errno()() == runtime_errno()());
    CHECK(&errno != p.address);
}

// The program links quorv's import library before its runtime's: its errno
// must still be its runtime's cell, where the runtime's failures and
// quorv's both land.
TEST_CASE("a program linked with quorv keeps its runtime's errno and sees quorv's in it") {
    CHECK(&errno == runtime_errno()());
    // Cleared before each call that should fail, so that an error left by an earlier one cannot
    // satisfy the check.
    errno = 0;
    FILE *f = fopen("no such directory\\no such file.txt", "r");
    CHECK(f == nullptr);
    CHECK(errno == ENOENT);
    errno = 0;
    // Twenty nines exceed even a 64-bit integer, so strtol clamps to LONG_MAX and reports ERANGE.
    CHECK(strtol("99999999999999999999", nullptr, 10) == LONG_MAX);
    CHECK(errno == ERANGE);

    sem_t sem;
    // With a count of 0, sem_trywait has nothing to take and fails at once instead of blocking.
    REQUIRE(sem_init(&sem, 0, 0) == 0);
    errno = 0;
    CHECK(sem_trywait(&sem) == -1);
    CHECK(errno == EAGAIN);
    CHECK(sem_destroy(&sem) == 0);
    errno = 0;
    CHECK(sched_get_priority_max(12345) == -1);
    CHECK(errno == EINVAL);
    timespec ts{};
    errno = 0;
    CHECK(clock_gettime(static_cast<clockid_t>(12345), &ts) == -1);
    CHECK(errno == EINVAL);
    // One past the largest valid tv_nsec, 999999999, so nanosleep rejects the request instead of
    // sleeping.
    ts.tv_nsec = 1000000000;
    errno = 0;
    CHECK(nanosleep(&ts, nullptr) == -1);
    CHECK(errno == EINVAL);
}
