// pthread_create when the platform refuses: every failing call gives
// EAGAIN, stores 0, starts nothing and leaks nothing; failures it does not
// report (the priority lock) leave a running thread. And a creator that
// cannot get a record still passes on its priority.
#include "doctest.h"
#include "quorv_test.h"
#include "frame/frame.h"
#include "fault.h"

#include <errno.h>

namespace {

volatile LONG routine_runs = 0;

void *count_run(void *) {
    InterlockedIncrement(&routine_runs);
    return reinterpret_cast<void *>(GetThreadPriority(GetCurrentThread()));
}

struct installed {
    installed() {
        static bool done = false;
        if (!done) {
            fault::install();
            done = true;
        }
    }
};

struct inherit_probe {
    pthread_attr_t *attr;
    int create_rc = -1;
    DWORD os_priority = 99;
    int recorded = 99;
};

unsigned __stdcall create_without_record(void *arg) {
    auto *p = static_cast<inherit_probe *>(arg);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
    pthread_t t = nullptr;
    // The creator's own record cannot be made: its adoption fails.
    fault::with_failure(fault::t_DuplicateHandle, 1,
                        [&] { p->create_rc = pthread_create(&t, p->attr, count_run, nullptr); });
    if (p->create_rc == 0) {
        WaitForSingleObject(pthread_getw32threadhandle_np(t), 30000);
        GetExitCodeThread(pthread_getw32threadhandle_np(t), &p->os_priority);
        p->recorded = t->priority;
        pthread_join(t, nullptr);
    }
    return 0;
}

}  // namespace

TEST_CASE_FIXTURE(installed, "each failing platform call makes pthread_create give everything back") {
    pthread_attr_t attr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    const int targets[] = {fault::t_calloc, fault::t_CreateEventA, fault::t_malloc,
                           fault::t_beginthreadex};
    for (int target : targets) {
        int failures_seen = 0;
        for (int n = 1; n <= 4; ++n) {
            INFO(doctest::String(fault::target_name(target)), " failing at call ", n);
            pthread_t t = reinterpret_cast<pthread_t>(&t);
            int rc = -1;
            LONG runs_before = routine_runs;
            bool reached = fault::with_failure(target, n, [&] {
                rc = pthread_create(&t, n % 2 ? &attr : nullptr, count_run, nullptr);
            });
            if (rc == 0) {
                REQUIRE(pthread_join(t, nullptr) == 0);
            }
            if (!reached) {
                break;
            }
            ++failures_seen;
            REQUIRE(rc == EAGAIN);
            CHECK(t == nullptr);
            // A record made before the failure may stay on the spare list;
            // the same failure again must not grow anything.
            fault::snapshot before = fault::live();
            fault::with_failure(target, n, [&] {
                rc = pthread_create(&t, n % 2 ? &attr : nullptr, count_run, nullptr);
            });
            fault::snapshot after = fault::live();
            CHECK(rc == EAGAIN);
            CHECK(after.blocks == before.blocks);
            CHECK(after.handles == before.handles);
            CHECK(routine_runs == runs_before);
            // And without the failure it works.
            REQUIRE(pthread_create(&t, nullptr, count_run, nullptr) == 0);
            CHECK(pthread_join(t, nullptr) == 0);
        }
        INFO(doctest::String(fault::target_name(target)));
        CHECK(failures_seen > 0);
    }
    pthread_attr_destroy(&attr);
}

TEST_CASE_FIXTURE(installed, "a priority lock that cannot be made leaves the thread running at its default") {
    pthread_attr_t attr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    sched_param high{2};
    REQUIRE(pthread_attr_setschedparam(&attr, &high) == 0);
    // A thread that has ended leaves its record spare, so the creation
    // below allocates nothing but the priority lock, on its first use.
    pthread_t t = nullptr;
    REQUIRE(pthread_create(&t, nullptr, count_run, nullptr) == 0);
    REQUIRE(pthread_join(t, nullptr) == 0);
    int rc = -1;
    REQUIRE(fault::with_failure(fault::t_calloc, 1,
                                [&] { rc = pthread_create(&t, &attr, count_run, nullptr); }));
    REQUIRE(rc == 0);
    void *os_priority = nullptr;
    REQUIRE(pthread_join(t, &os_priority) == 0);
    CHECK(os_priority == reinterpret_cast<void *>(THREAD_PRIORITY_NORMAL));
    pthread_attr_destroy(&attr);
}

TEST_CASE_FIXTURE(installed, "inherit with a creator that has no record passes on its OS priority") {
    pthread_attr_t attr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    REQUIRE(pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED) == 0);
    inherit_probe p;
    p.attr = &attr;
    REQUIRE(qt::join_raw(qt::start_raw(create_without_record, &p)));
    CHECK(p.create_rc == 0);
    CHECK(p.os_priority == THREAD_PRIORITY_ABOVE_NORMAL);
    CHECK(p.recorded == THREAD_PRIORITY_ABOVE_NORMAL);
    pthread_attr_destroy(&attr);
}
