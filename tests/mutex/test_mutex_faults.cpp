// Creation failures of mutexes, mutex attributes and semaphores, injected
// through the DLL's import table: each reports its documented error, leaves
// the caller's word as documented, leaks nothing, and the next call works.
#include "doctest.h"
#include "quorv_test.h"
#include "fault.h"
#include "mutex/mutex.h"

#include <errno.h>

namespace {

constexpr int output_not_as_documented = -1000;

pthread_mutex_t mutex_word;
pthread_mutexattr_t attr_word;
sem_t sem_word;

// A value no creation would store: the word is untouched when it still holds it.
template <typename T>
T marker() {
    return reinterpret_cast<T>(static_cast<size_t>(0x5eed0));
}

int init_mutex() {
    mutex_word = marker<pthread_mutex_t>();
    int rc = pthread_mutex_init(&mutex_word, nullptr);
    return rc != 0 && mutex_word != nullptr ? output_not_as_documented : rc;
}

int lock_static_word() {
    mutex_word = PTHREAD_MUTEX_INITIALIZER;
    int rc = pthread_mutex_lock(&mutex_word);
    // A failed creation leaves the word empty for good.
    if (rc != 0 && (mutex_word != nullptr || pthread_mutex_lock(&mutex_word) != EINVAL)) {
        return output_not_as_documented;
    }
    return rc;
}

void unlock_and_destroy() {
    pthread_mutex_unlock(&mutex_word);
    pthread_mutex_destroy(&mutex_word);
}

void destroy_mutex() {
    pthread_mutex_destroy(&mutex_word);
}

int init_attr() {
    attr_word = marker<pthread_mutexattr_t>();
    int rc = pthread_mutexattr_init(&attr_word);
    return rc != 0 && attr_word != nullptr ? output_not_as_documented : rc;
}

void destroy_attr() {
    pthread_mutexattr_destroy(&attr_word);
}

// sem_init's errno on failure; the word must be untouched then.
int init_sem() {
    sem_word = marker<sem_t>();
    errno = 0;
    if (sem_init(&sem_word, 0, 1) == 0) {
        return errno == 0 ? 0 : output_not_as_documented;
    }
    return sem_word != marker<sem_t>() ? output_not_as_documented : errno;
}

void destroy_sem() {
    sem_destroy(&sem_word);
}

struct fixture {
    fixture() {
        fault::install_once();
        // What a first call makes once: this thread's record (recursive and
        // errorcheck mutexes name their holder by it).
        pthread_self();
    }
};

}  // namespace

TEST_CASE_FIXTURE(fixture, "a failed creation is reported, leaves the word as documented and leaks nothing") {
    struct {
        const char *what;
        int (*attempt)();
        void (*undo)();
        int target;
        int nth;  // which of the operation's calls of target fails
        int expected;
    } cases[] = {
        // A mutex is its record alone: the allocation is all that can fail.
        {"pthread_mutex_init", init_mutex, destroy_mutex, fault::t_calloc, 1, ENOMEM},
        {"first lock of a static word", lock_static_word, unlock_and_destroy, fault::t_calloc, 1, ENOMEM},
        {"pthread_mutexattr_init", init_attr, destroy_attr, fault::t_calloc, 1, ENOMEM},
        {"sem_init", init_sem, destroy_sem, fault::t_calloc, 1, ENOMEM},
        {"sem_init", init_sem, destroy_sem, fault::t_CreateSemaphoreA, 1, ENOSPC},
    };
    for (auto &c : cases) {
        INFO(doctest::String(c.what), " with ", doctest::String(fault::target_name(c.target)),
             " failing at call ", c.nth);
        fault::snapshot before = fault::live();
        int rc = 0;
        CHECK(fault::with_failure(c.target, c.nth, [&] { rc = c.attempt(); }));
        CHECK(rc == c.expected);
        CHECK(fault::live() == before);
        // The call after the failure works and gives everything back.
        REQUIRE(c.attempt() == 0);
        c.undo();
        CHECK(fault::live() == before);
    }
    // The table is complete: a mutex makes one allocation and no kernel object.
    for (int target : {fault::t_calloc, fault::t_CreateSemaphoreA, fault::t_CreateEventA}) {
        CAPTURE(fault::target_name(target));
        int nth = target == fault::t_calloc ? 2 : 1;
        int rc = -1;
        CHECK_FALSE(fault::with_failure(target, nth, [&] { rc = init_mutex(); }));
        CHECK(rc == 0);
        destroy_mutex();
    }
}

TEST_CASE_FIXTURE(fixture, "a destroyed mutex and semaphore give back their memory and handles") {
    fault::snapshot before = fault::live();
    for (int kind : {PTHREAD_MUTEX_NORMAL, PTHREAD_MUTEX_RECURSIVE, PTHREAD_MUTEX_ERRORCHECK}) {
        pthread_mutexattr_t attr = nullptr;
        REQUIRE(pthread_mutexattr_init(&attr) == 0);
        REQUIRE(pthread_mutexattr_settype(&attr, kind) == 0);
        pthread_mutex_t m = nullptr;
        REQUIRE(pthread_mutex_init(&m, &attr) == 0);
        CHECK(pthread_mutex_lock(&m) == 0);
        CHECK(pthread_mutex_unlock(&m) == 0);
        CHECK(pthread_mutex_destroy(&m) == 0);
        CHECK(pthread_mutexattr_destroy(&attr) == 0);
    }
    pthread_mutex_t word = PTHREAD_MUTEX_INITIALIZER;
    CHECK(pthread_mutex_lock(&word) == 0);
    CHECK(pthread_mutex_unlock(&word) == 0);
    CHECK(pthread_mutex_destroy(&word) == 0);
    sem_t s = nullptr;
    REQUIRE(sem_init(&s, 0, 3) == 0);
    CHECK(sem_destroy(&s) == 0);
    CHECK(fault::live() == before);
}
