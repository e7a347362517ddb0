// sysconf, as POSIX programs size their pools with it, and pthread_yield.
#include "quorv_test.h"

#include <doctest.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

// Holds sysconf's answers against a second source where there is one, such as GetSystemInfo or the
// header constants, and against bounds where the value depends on the machine. Absent options and
// unknown names both return -1, so errno alone tells them apart.
TEST_CASE("sysconf answers the limits and options of threads") {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    CHECK(sysconf(_SC_PAGESIZE) == static_cast<long>(info.dwPageSize));
    CHECK(sysconf(_SC_PAGE_SIZE) == sysconf(_SC_PAGESIZE));
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    CHECK(online >= 1);
    // An inequality, so the count from pthread_num_processors_np may be smaller than the online
    // count, but not larger.
    CHECK(online >= pthread_num_processors_np());
    CHECK(sysconf(_SC_NPROCESSORS_CONF) >= online);
    CHECK(sysconf(_SC_PHYS_PAGES) > 0);
    CHECK(sysconf(_SC_AVPHYS_PAGES) > 0);
    CHECK(sysconf(_SC_AVPHYS_PAGES) <= sysconf(_SC_PHYS_PAGES));
    CHECK(sysconf(_SC_THREAD_KEYS_MAX) == PTHREAD_KEYS_MAX);
    CHECK(sysconf(_SC_THREAD_STACK_MIN) == PTHREAD_STACK_MIN);
    CHECK(sysconf(_SC_THREAD_DESTRUCTOR_ITERATIONS) == PTHREAD_DESTRUCTOR_ITERATIONS);
    CHECK(sysconf(_SC_SEM_VALUE_MAX) == SEM_VALUE_MAX);
    const int provided[] = {_SC_THREADS, _SC_SEMAPHORES, _SC_BARRIERS, _SC_SPIN_LOCKS,
                            _SC_READER_WRITER_LOCKS, _SC_TIMEOUTS, _SC_CLOCK_SELECTION,
                            _SC_MONOTONIC_CLOCK, _SC_THREAD_ATTR_STACKSIZE,
                            _SC_THREAD_ATTR_STACKADDR};
    for (int name : provided) {
        CAPTURE(name);
        // 200809 is the POSIX.1-2008 version number; a plain 1 for "supported" would fail here.
        CHECK(sysconf(name) == 200809L);
    }
    // Options not provided: -1 with errno as it was.
    const int absent[] = {_SC_THREAD_PRIORITY_SCHEDULING, _SC_THREAD_PRIO_INHERIT,
                          _SC_THREAD_PROCESS_SHARED};
    for (int name : absent) {
        CAPTURE(name);
        // Cleared on each pass, since a stale error from an earlier call would fail the zero check
        // below.
        errno = 0;
        CHECK(sysconf(name) == -1);
        CHECK(errno == 0);
    }
    errno = 0;
    CHECK(sysconf(-1) == -1);
    CHECK(errno == EINVAL);
    // Without this reset, the EINVAL left by sysconf(-1) would satisfy the last check by itself.
    errno = 0;
    CHECK(sysconf(100000) == -1);
    CHECK(errno == EINVAL);
}

TEST_CASE("pthread_yield yields as sched_yield does") {
    // Only the return value is checked, not whether another thread got to run.
    CHECK(pthread_yield() == 0);
}
