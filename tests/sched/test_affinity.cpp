// Processor sets and affinity: the CPU_ macros, the affinity of running
// threads and of attributes (applied before the thread runs), the
// processor a thread runs on, and the refusals.
#include "quorv_test.h"

#include <doctest.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

// The lowest processor in set, -1 when it is empty.
int first_cpu(const cpu_set_t &set) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            return cpu;
        }
    }
    return -1;
}

// Builds a set holding just one processor. The set starts uninitialised, so CPU_ZERO has to come
// before CPU_SET. An index outside the set is ignored by CPU_SET and would leave it empty.
cpu_set_t only(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return set;
}

// What a created thread saw of itself. The starting values cannot pass for results: a successful
// call gives 0, not -1, and -2 is no processor number. affinity has no starting value, so it means
// something only when affinity_rc is 0.
struct seen {
    cpu_set_t affinity;
    int affinity_rc = -1;
    int cpu = -2;
};

// Runs on the created thread and asks about that thread itself. The creator may read the fields
// once pthread_join has returned.
void *report_affinity(void *arg) {
    auto *s = static_cast<seen *>(arg);
    s->affinity_rc = pthread_getaffinity_np(pthread_self(), sizeof(cpu_set_t), &s->affinity);
    s->cpu = sched_getcpu();
    return nullptr;
}

}  // namespace

TEST_CASE("the CPU_ macros work on fixed and allocated sets") {
    cpu_set_t a;
    CPU_ZERO(&a);
    CHECK(CPU_COUNT(&a) == 0);
    CPU_SET(0, &a);
    CPU_SET(33, &a);
    CPU_SET(1023, &a);
    CPU_SET(1024, &a);  // beyond the set: ignored
    CPU_SET(-1, &a);    // likewise
    CHECK(CPU_COUNT(&a) == 3);
    CHECK(CPU_ISSET(33, &a));
    CHECK_FALSE(CPU_ISSET(32, &a));
    CHECK_FALSE(CPU_ISSET(1024, &a));
    // This leaves 0 and 1023 in a. Against b, which holds 0 alone, the intersection is {0}, the
    // union {0, 1023} and the symmetric difference {1023}.
    CPU_CLR(33, &a);
    CHECK_FALSE(CPU_ISSET(33, &a));
    cpu_set_t b = only(0);
    cpu_set_t both, either, one_side;
    CPU_AND(&both, &a, &b);
    CPU_OR(&either, &a, &b);
    CPU_XOR(&one_side, &a, &b);
    CHECK(CPU_EQUAL(&both, &b));
    CHECK(CPU_COUNT(&either) == 2);
    CHECK(CPU_COUNT(&one_side) == 1);
    CHECK(CPU_ISSET(1023, &one_side));

    // More processors than a cpu_set_t holds, so the set is allocated and the _S forms take its
    // size in bytes.
    const size_t count = 4000;
    cpu_set_t *big = CPU_ALLOC(count);
    REQUIRE(big != nullptr);
    size_t size = CPU_ALLOC_SIZE(count);
    CHECK(size * 8 >= count);
    CPU_ZERO_S(size, big);
    CPU_SET_S(3999, size, big);
    CPU_SET_S(5, size, big);
    // The limit is the allocated size in bits, not count. The allocation may be rounded up, so
    // processor 4000 could still fit, while size * 8 is the first index that cannot.
    CPU_SET_S(size * 8, size, big);  // beyond: ignored
    CHECK(CPU_COUNT_S(size, big) == 2);
    CHECK(CPU_ISSET_S(3999, size, big));
    CPU_FREE(big);
}

TEST_CASE("a thread's affinity reads back as set, and it runs there") {
    cpu_set_t mine;
    REQUIRE(pthread_getaffinity_np(pthread_self(), sizeof mine, &mine) == 0);
    int count = CPU_COUNT(&mine);
    CHECK(count >= 1);
    CHECK(count <= sysconf(_SC_NPROCESSORS_ONLN));
    cpu_set_t same;
    CHECK(sched_getaffinity(0, sizeof same, &same) == 0);
    CHECK(CPU_EQUAL(&mine, &same));
    // The thread may move right after this call, so the number is compared with the whole
    // permitted set and not with one processor.
    int cpu = sched_getcpu();
    CHECK(cpu >= 0);
    CHECK(CPU_ISSET(cpu, &mine));

    // Pinned to one processor: it reads back, and the thread is there.
    int last = -1;
    // Runs to the end without stopping, so last ends as the highest permitted processor.
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &mine)) {
            last = c;
        }
    }
    cpu_set_t pinned = only(last);
    // This changes the thread that runs the tests, so the set saved in mine is put back at the
    // end.
    REQUIRE(pthread_setaffinity_np(pthread_self(), sizeof pinned, &pinned) == 0);
    sched_yield();
    cpu_set_t now;
    CHECK(pthread_getaffinity_np(pthread_self(), sizeof now, &now) == 0);
    CHECK(CPU_EQUAL(&now, &pinned));
    CHECK(sched_getcpu() == last);
    // Processors the process may not use are left out of a set, not refused.
    CPU_SET(CPU_SETSIZE - 1, &pinned);
    CHECK(sched_setaffinity(0, sizeof pinned, &pinned) == 0);
    CHECK(sched_getaffinity(0, sizeof now, &now) == 0);
    // now holds last alone, so it equals mine exactly when mine had one processor. With four
    // permitted, both sides are false; with one, both are true.
    CHECK(CPU_EQUAL(&now, &mine) == (count == 1));
    CHECK(CPU_ISSET(last, &now));
    CHECK(CPU_COUNT(&now) == 1);
    CHECK(pthread_setaffinity_np(pthread_self(), sizeof mine, &mine) == 0);
}

TEST_CASE("an attribute's affinity holds from the new thread's first instruction") {
    cpu_set_t mine;
    REQUIRE(pthread_getaffinity_np(pthread_self(), sizeof mine, &mine) == 0);
    int cpu = first_cpu(mine);
    pthread_attr_t attr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    // Without one of its own, an attribute reads as what a thread gets.
    cpu_set_t read;
    CHECK(pthread_attr_getaffinity_np(&attr, sizeof read, &read) == 0);
    CHECK(CPU_EQUAL(&read, &mine));
    cpu_set_t pinned = only(cpu);
    REQUIRE(pthread_attr_setaffinity_np(&attr, sizeof pinned, &pinned) == 0);
    CHECK(pthread_attr_getaffinity_np(&attr, sizeof read, &read) == 0);
    CHECK(CPU_EQUAL(&read, &pinned));
    seen s;
    pthread_t t;
    // The new thread writes into s on this stack frame, so it is joined before s is read or goes
    // out of scope.
    REQUIRE(pthread_create(&t, &attr, report_affinity, &s) == 0);
    REQUIRE(pthread_join(t, nullptr) == 0);
    CHECK(s.affinity_rc == 0);
    CHECK(CPU_EQUAL(&s.affinity, &pinned));
    // An exact comparison works here because the thread was pinned before it ran and had no other
    // processor to move to.
    CHECK(s.cpu == cpu);
    // A null set takes it off again.
    CHECK(pthread_attr_setaffinity_np(&attr, 0, nullptr) == 0);
    CHECK(pthread_attr_getaffinity_np(&attr, sizeof read, &read) == 0);
    CHECK(CPU_EQUAL(&read, &mine));
    pthread_attr_destroy(&attr);
}

TEST_CASE("affinity refusals") {
    cpu_set_t none;
    CPU_ZERO(&none);
    cpu_set_t nowhere = only(CPU_SETSIZE - 1);  // no such processor here
    cpu_set_t any;
    REQUIRE(pthread_getaffinity_np(pthread_self(), sizeof any, &any) == 0);
    pthread_t self = pthread_self();
    CHECK(pthread_setaffinity_np(self, sizeof none, &none) == EINVAL);
    // A processor that cannot be used is dropped from a set, as the pinning test shows with this
    // same index. Here nothing is left after dropping it, so the result is the same EINVAL as for
    // an empty set.
    CHECK(pthread_setaffinity_np(self, sizeof nowhere, &nowhere) == EINVAL);
    CHECK(pthread_setaffinity_np(self, sizeof any, nullptr) == EFAULT);
    CHECK(pthread_setaffinity_np(nullptr, sizeof any, &any) == ESRCH);
    CHECK(pthread_getaffinity_np(nullptr, sizeof any, &any) == ESRCH);
    CHECK(pthread_getaffinity_np(self, sizeof any, nullptr) == EFAULT);
    // A set too small to hold the thread's processors.
    CHECK(pthread_getaffinity_np(self, 0, &any) == EINVAL);
    // The sched_ forms return -1 and put the reason in errno, unlike the pthread_ forms, which
    // return it. errno is cleared first so that an old value cannot satisfy the check.
    errno = 0;
    CHECK(sched_setaffinity(0, sizeof none, &none) == -1);
    CHECK(errno == EINVAL);
    errno = 0;
    CHECK(sched_getaffinity(0x7ffffff0, sizeof any, &any) == -1);
    CHECK(errno == ESRCH);
    pthread_attr_t attr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    CHECK(pthread_attr_setaffinity_np(&attr, sizeof none, &none) == EINVAL);
    CHECK(pthread_attr_setaffinity_np(nullptr, sizeof any, &any) == EINVAL);
    CHECK(pthread_attr_getaffinity_np(&attr, sizeof any, nullptr) == EFAULT);
    pthread_attr_destroy(&attr);
    // A destroyed attribute is refused as invalid, so this check has to follow the destroy and
    // stay last.
    CHECK(pthread_attr_getaffinity_np(&attr, sizeof any, &any) == EINVAL);
}
