// pthread_getattr_np: the stack a thread really runs on (created, main and
// foreign threads), and its detach state, priority and affinity.
#include "test_cancel_util.h"
#include "thread/thread.h"

#include <doctest.h>
#include <errno.h>
#include <process.h>
#include <sched.h>

namespace {

// Checks that pthread_getattr_np describes the stack a thread is running on. A thread notes the
// address of one of its own locals, and the test then asks whether that address lies inside the
// reported range. In the first case each thread queries itself and leaves its findings in a
// report, which is checked once the thread has ended or, for the main thread, straight after the
// call. In the second, a detached thread stays parked between two signals while the test queries
// it from outside.
struct report {
    char *local = nullptr;   // an address in the thread's frame
    int rc = -1;
    void *low = nullptr;
    size_t size = 0;
    int detach = -1;
    int priority = -99;
};

// Fills r from pthread_getattr_np of the calling thread.
void read_own(report *r) {
    char here = 0;
    r->local = &here;
    pthread_attr_t attr;
    r->rc = pthread_getattr_np(pthread_self(), &attr);
    // On failure low stays null and size 0, a range in which holds finds no address.
    if (r->rc == 0) {
        r->low = attr->stack_address;
        r->size = attr->stack_size;
        pthread_attr_getdetachstate(&attr, &r->detach);
        sched_param p;
        pthread_attr_getschedparam(&attr, &p);
        r->priority = p.sched_priority;
        pthread_attr_destroy(&attr);
    }
}

void *report_own(void *arg) {
    read_own(static_cast<report *>(arg));
    return nullptr;
}

unsigned __stdcall report_foreign(void *arg) {
    read_own(static_cast<report *>(arg));
    return 0;
}

// The range is half-open: with low 0x1000 and size 0x1000, 0x1fff is inside and 0x2000 is not. The
// address is only compared, never read through, so it may belong to a frame that is gone.
bool holds(const report &r, const void *address) {
    const char *p = static_cast<const char *>(address);
    return p >= static_cast<char *>(r.low) && p < static_cast<char *>(r.low) + r.size;
}

struct parked {
    qt::signal ready, go;
    char *local = nullptr;
    static void *run(void *arg) {
        auto *self = static_cast<parked *>(arg);
        char here = 0;
        self->local = &here;
        // Raised only after local is set, so whoever waits on ready can read it.
        self->ready.raise();
        self->go.wait();
        return nullptr;
    }
};

}  // namespace

TEST_CASE("every kind of thread finds the stack it runs on") {
    // The main thread (this one).
    report main_thread;
    read_own(&main_thread);
    REQUIRE(main_thread.rc == 0);
    CHECK(holds(main_thread, main_thread.local));
    CHECK(main_thread.size >= 64 * 1024);
    CHECK(main_thread.detach == PTHREAD_CREATE_DETACHED);  // quorv did not create it

    // A created thread, with a stack size asked for and a priority.
    pthread_attr_t attr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    REQUIRE(pthread_attr_setstacksize(&attr, 1024 * 1024) == 0);
    sched_param p{2};
    REQUIRE(pthread_attr_setschedparam(&attr, &p) == 0);
    report created;
    pthread_t t;
    REQUIRE(pthread_create(&t, &attr, report_own, &created) == 0);
    // The join comes before the checks because the thread writes into created until it ends.
    REQUIRE(qc::join_within(t, nullptr) == 0);
    pthread_attr_destroy(&attr);
    CHECK(created.rc == 0);
    CHECK(holds(created, created.local));
    CHECK(created.size >= 1024 * 1024);
    CHECK(created.detach == PTHREAD_CREATE_JOINABLE);
    CHECK(created.priority == 2);

    // A thread quorv did not create.
    report foreign;
    HANDLE h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, report_foreign, &foreign, 0, nullptr));
    REQUIRE(h != nullptr);
    CHECK(qc::raw_exit_code(h) == 0);
    CHECK(foreign.rc == 0);
    CHECK(holds(foreign, foreign.local));
    CHECK(foreign.detach == PTHREAD_CREATE_DETACHED);
}

TEST_CASE("another thread's stack and affinity are read from outside it") {
    parked worker;
    cpu_set_t mine;
    REQUIRE(pthread_getaffinity_np(pthread_self(), sizeof mine, &mine) == 0);
    int cpu = 0;
    // Finds the lowest CPU this thread may use: a mask with bits 2 and 3 gives 2. It relies on at
    // least one bit being set.
    while (!CPU_ISSET(cpu, &mine)) {
        ++cpu;
    }
    pthread_attr_t made;
    REQUIRE(pthread_attr_init(&made) == 0);
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    CPU_SET(cpu, &pinned);
    REQUIRE(pthread_attr_setaffinity_np(&made, sizeof pinned, &pinned) == 0);
    REQUIRE(pthread_attr_setdetachstate(&made, PTHREAD_CREATE_DETACHED) == 0);
    pthread_t t;
    REQUIRE(pthread_create(&t, &made, parked::run, &worker) == 0);
    pthread_attr_destroy(&made);
    // The thread is detached, so its handle can be relied on only while it runs. From here until
    // go is raised it stays parked, with its frame live.
    REQUIRE(worker.ready.wait());
    pthread_attr_t attr;
    REQUIRE(pthread_getattr_np(t, &attr) == 0);
    report r;
    // Only low and size are filled in, as holds reads nothing else.
    r.low = attr->stack_address;
    r.size = attr->stack_size;
    CHECK(holds(r, worker.local));
    int detach = -1;
    CHECK(pthread_attr_getdetachstate(&attr, &detach) == 0);
    CHECK(detach == PTHREAD_CREATE_DETACHED);
    cpu_set_t seen;
    CHECK(pthread_attr_getaffinity_np(&attr, sizeof seen, &seen) == 0);
    CHECK(CPU_EQUAL(&seen, &pinned));
    pthread_attr_destroy(&attr);
    worker.go.raise();
}

TEST_CASE("pthread_getattr_np refusals") {
    pthread_attr_t attr;
    CHECK(pthread_getattr_np(pthread_self(), nullptr) == EINVAL);
    CHECK(pthread_getattr_np(nullptr, &attr) == ESRCH);
}
