// Leaks and recycling over time: thousands of threads created and joined,
// created detached, or using keys with destructors, mutexes and condition
// variables, and every object type made and destroyed in a loop. After a
// warm-up, the library's live allocations and kernel handles (counted
// through its import table) and the process's handle count stay flat, and
// the spare list serves every thread record.
#include "doctest.h"
#include "quorv_test.h"
#include "fault.h"

#include <errno.h>
#include <set>

namespace {

struct levels {
    fault::snapshot dll;
    DWORD process_handles;
};

// The process's handle count, or 0 where the system keeps none (Wine
// answers 0); the DLL's own handles are counted through its imports anyway.
levels now() {
    DWORD handles = 0;
    if (!GetProcessHandleCount(GetCurrentProcess(), &handles)) {
        handles = 0;
    }
    return {fault::live(), handles};
}

void check_flat(const levels &before, const levels &after) {
    CHECK(after.dll.blocks == before.dll.blocks);
    CHECK(after.dll.handles == before.dll.handles);
    if (before.process_handles != 0) {
        CHECK(after.process_handles == before.process_handles);
    }
}

// Runs cycle warm_up times, then n times, and checks that nothing grew.
template <typename Cycle>
void stays_flat(int warm_up, int n, Cycle cycle) {
    for (int i = 0; i < warm_up; ++i) {
        cycle();
    }
    levels before = now();
    for (int i = 0; i < n; ++i) {
        cycle();
    }
    check_flat(before, now());
}

void *return_arg(void *arg) {
    return arg;
}

// A detached thread cannot be joined: it hands the test a handle of its
// own, and the test waits on that until the thread, and with it the
// release of its record, has ended.
HANDLE detached_self;
qt::signal detached_ready;

void *note_own_handle(void *) {
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &detached_self,
                    SYNCHRONIZE, FALSE, 0);
    detached_ready.raise();
    return nullptr;
}

pthread_key_t keys[2];
int destructor_runs;
void free_value(void *p) {
    ++destructor_runs;
    free(p);
}

pthread_mutex_t shared_mutex;
pthread_cond_t shared_cond = PTHREAD_COND_INITIALIZER;

void *use_keys_mutex_cond(void *) {
    for (pthread_key_t k : keys) {
        void *value = calloc(1, 16);
        pthread_setspecific(k, value);
    }
    pthread_mutex_lock(&shared_mutex);
    pthread_mutex_lock(&shared_mutex);  // recursive
    timespec past{1, 0};
    int rc = pthread_cond_timedwait(&shared_cond, &shared_mutex, &past);
    pthread_cond_signal(&shared_cond);
    pthread_mutex_unlock(&shared_mutex);
    pthread_mutex_unlock(&shared_mutex);
    return reinterpret_cast<void *>(static_cast<size_t>(rc));
}

struct fixture {
    fixture() {
        fault::install_once();
        pthread_self();
    }
};

}  // namespace

TEST_CASE_FIXTURE(fixture, "10,000 threads created and joined: flat, and served by the spare list") {
    std::set<pthread_t> records;
    int failures = 0;
    stays_flat(100, 10000, [&] {
        pthread_t t = nullptr;
        void *status = nullptr;
        if (pthread_create(&t, nullptr, return_arg, &records) != 0 || pthread_join(t, &status) != 0 ||
            status != &records) {
            ++failures;
        }
        records.insert(t);
    });
    CHECK(failures == 0);
    // One thread at a time: the first record is recycled for every later one.
    CHECK(records.size() <= 2);
}

TEST_CASE_FIXTURE(fixture, "10,000 detached threads: flat, and served by the spare list") {
    pthread_attr_t attr = nullptr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    REQUIRE(pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0);
    std::set<pthread_t> records;
    int failures = 0;
    stays_flat(100, 10000, [&] {
        pthread_t t = nullptr;
        if (pthread_create(&t, &attr, note_own_handle, nullptr) != 0 || !detached_ready.wait()) {
            ++failures;
            return;
        }
        records.insert(t);
        if (WaitForSingleObject(detached_self, 30000) != WAIT_OBJECT_0) {
            ++failures;
        }
        CloseHandle(detached_self);
    });
    CHECK(failures == 0);
    CHECK(records.size() <= 2);
    CHECK(pthread_attr_destroy(&attr) == 0);
}

TEST_CASE_FIXTURE(fixture, "threads using keys with destructors, a mutex and a condition variable: flat") {
    for (pthread_key_t &k : keys) {
        REQUIRE(pthread_key_create(&k, free_value) == 0);
    }
    pthread_mutexattr_t ma = nullptr;
    REQUIRE(pthread_mutexattr_init(&ma) == 0);
    REQUIRE(pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE) == 0);
    REQUIRE(pthread_mutex_init(&shared_mutex, &ma) == 0);
    REQUIRE(pthread_mutexattr_destroy(&ma) == 0);
    // The values are the program's own blocks, freed by the destructors:
    // not counted by the library's hooks, but they must all be freed.
    std::set<pthread_t> records;
    int failures = 0;
    destructor_runs = 0;
    stays_flat(100, 3000, [&] {
        pthread_t t = nullptr;
        void *status = nullptr;
        if (pthread_create(&t, nullptr, use_keys_mutex_cond, nullptr) != 0 || pthread_join(t, &status) != 0 ||
            status != reinterpret_cast<void *>(ETIMEDOUT)) {
            ++failures;
        }
        records.insert(t);
    });
    CHECK(failures == 0);
    CHECK(destructor_runs == 2 * 3100);
    CHECK(records.size() <= 2);
    for (pthread_key_t k : keys) {
        CHECK(pthread_key_delete(k) == 0);
    }
    CHECK(pthread_mutex_destroy(&shared_mutex) == 0);
    CHECK(pthread_cond_destroy(&shared_cond) == 0);
}

namespace {

int value_cell;

struct object_cycle {
    const char *what;
    void (*cycle)();
};

const object_cycle object_cycles[] = {
    {"mutexes of each kind, locked and unlocked",
     [] {
         for (int kind : {PTHREAD_MUTEX_NORMAL, PTHREAD_MUTEX_RECURSIVE, PTHREAD_MUTEX_ERRORCHECK}) {
             pthread_mutexattr_t a = nullptr;
             pthread_mutexattr_init(&a);
             pthread_mutexattr_settype(&a, kind);
             pthread_mutex_t m = nullptr;
             pthread_mutex_init(&m, &a);
             pthread_mutex_lock(&m);
             pthread_mutex_unlock(&m);
             timespec past{1, 0};
             pthread_mutex_timedlock(&m, &past);
             pthread_mutex_unlock(&m);
             pthread_mutex_destroy(&m);
             pthread_mutexattr_destroy(&a);
         }
     }},
    {"static mutex words",
     [] {
         pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
         pthread_mutex_trylock(&m);
         pthread_mutex_unlock(&m);
         pthread_mutex_destroy(&m);
     }},
    {"condition variables, waited on, signalled and broadcast",
     [] {
         pthread_condattr_t a = nullptr;
         pthread_condattr_init(&a);
         pthread_cond_t c = nullptr;
         pthread_cond_init(&c, &a);
         pthread_cond_t s = PTHREAD_COND_INITIALIZER;
         pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
         pthread_mutex_lock(&m);
         timespec past{1, 0};
         pthread_cond_timedwait(&c, &m, &past);
         pthread_cond_timedwait(&s, &m, &past);
         pthread_mutex_unlock(&m);
         pthread_cond_signal(&c);
         pthread_cond_broadcast(&s);
         pthread_cond_destroy(&c);
         pthread_cond_destroy(&s);
         pthread_mutex_destroy(&m);
         pthread_condattr_destroy(&a);
     }},
    {"read-write locks, static and made",
     [] {
         pthread_rwlockattr_t a = nullptr;
         pthread_rwlockattr_init(&a);
         pthread_rwlock_t l = nullptr;
         pthread_rwlock_init(&l, &a);
         pthread_rwlock_rdlock(&l);
         pthread_rwlock_unlock(&l);
         pthread_rwlock_wrlock(&l);
         pthread_rwlock_unlock(&l);
         pthread_rwlock_t s = PTHREAD_RWLOCK_INITIALIZER;
         timespec past{1, 0};
         pthread_rwlock_timedwrlock(&s, &past);
         pthread_rwlock_unlock(&s);
         pthread_rwlock_destroy(&s);
         pthread_rwlock_destroy(&l);
         pthread_rwlockattr_destroy(&a);
     }},
    {"barriers",
     [] {
         pthread_barrierattr_t a = nullptr;
         pthread_barrierattr_init(&a);
         pthread_barrier_t b = nullptr;
         pthread_barrier_init(&b, &a, 1);
         pthread_barrier_wait(&b);
         pthread_barrier_destroy(&b);
         pthread_barrierattr_destroy(&a);
     }},
    {"spin locks, static and made",
     [] {
         pthread_spinlock_t s = nullptr;
         pthread_spin_init(&s, PTHREAD_PROCESS_PRIVATE);
         pthread_spin_lock(&s);
         pthread_spin_unlock(&s);
         pthread_spin_destroy(&s);
         pthread_spinlock_t w = PTHREAD_SPINLOCK_INITIALIZER;
         pthread_spin_trylock(&w);
         pthread_spin_unlock(&w);
         pthread_spin_destroy(&w);
     }},
    {"semaphores",
     [] {
         sem_t s = nullptr;
         sem_init(&s, 0, 1);
         sem_wait(&s);
         sem_post_multiple(&s, 2);
         int v;
         sem_getvalue(&s, &v);
         sem_destroy(&s);
     }},
    {"thread attributes",
     [] {
         pthread_attr_t a = nullptr;
         pthread_attr_init(&a);
         pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
         pthread_attr_destroy(&a);
     }},
    // A long-lived thread binding values of keys that come and go.
    {"keys with destructors, bound and deleted",
     [] {
         pthread_key_t k = nullptr;
         pthread_key_create(&k, free_value);
         pthread_setspecific(k, &value_cell);
         pthread_key_delete(k);
     }},
    {"cleanup frames",
     [] {
         quorv_cleanup_frame f;
         quorv_push_cleanup(&f, free_value, nullptr);
         quorv_pop_cleanup(0);
     }},
};

}  // namespace

TEST_CASE_FIXTURE(fixture, "every object type made and destroyed in a loop: flat") {
    for (const object_cycle &c : object_cycles) {
        INFO(doctest::String(c.what));
        stays_flat(20, 1000, c.cycle);
    }
}
