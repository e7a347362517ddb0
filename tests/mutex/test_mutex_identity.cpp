// A mutex's owner is a thread, not the thread record it ran on: records
// are recycled, and a new thread that gets the record of one that ended
// holding a recursive or errorcheck mutex must not pass for its owner.
#include "doctest.h"
#include "quorv_test.h"
#include "test_clock.h"

#include <errno.h>
#include <time.h>

#include <initializer_list>

namespace {

pthread_mutex_t make_mutex(int kind) {
    pthread_mutex_t m;
    REQUIRE(qt::init_mutex(&m, kind) == 0);
    return m;
}

// The first thread locks and ends holding it (an application error, but a
// detectable one).
void *lock_and_end(void *arg) {
    pthread_mutex_lock(static_cast<pthread_mutex_t *>(arg));
    return nullptr;
}

struct seen_by_successor {
    pthread_mutex_t *m;
    pthread_t self;
    int unlock_rc, trylock_rc, timedlock_rc;
};

void *act_as_successor(void *arg) {
    auto *s = static_cast<seen_by_successor *>(arg);
    s->self = pthread_self();
    s->unlock_rc = pthread_mutex_unlock(s->m);
    s->trylock_rc = pthread_mutex_trylock(s->m);
    timespec soon = qt::deadline_in_ms(30);
    s->timedlock_rc = pthread_mutex_timedlock(s->m, &soon);
    return nullptr;
}

}  // namespace

TEST_CASE("the thread that gets an ended owner's record is not the owner") {
    for (int kind : {PTHREAD_MUTEX_RECURSIVE, PTHREAD_MUTEX_ERRORCHECK}) {
        CAPTURE(kind);
        pthread_mutex_t m = make_mutex(kind);
        pthread_t first;
        REQUIRE(pthread_create(&first, nullptr, lock_and_end, &m) == 0);
        REQUIRE(pthread_join(first, nullptr) == 0);

        // The join put the record back; the next thread takes it.
        seen_by_successor s = {&m, nullptr, -1, -1, -1};
        pthread_t second;
        REQUIRE(pthread_create(&second, nullptr, act_as_successor, &s) == 0);
        REQUIRE(pthread_join(second, nullptr) == 0);
        REQUIRE(s.self == first);  // the same record, so the case is really exercised

        CHECK(s.unlock_rc == EPERM);
        CHECK(s.trylock_rc == EBUSY);          // no nested hold
        CHECK(s.timedlock_rc == ETIMEDOUT);    // waits like any other thread: no EDEADLK
        // Still held by the ended thread: nobody can take it.
        CHECK(pthread_mutex_trylock(&m) == EBUSY);
        CHECK(pthread_mutex_destroy(&m) == EBUSY);
    }
}

TEST_CASE("the real owner keeps its rights while records around it are recycled") {
    pthread_mutex_t m = make_mutex(PTHREAD_MUTEX_ERRORCHECK);
    REQUIRE(pthread_mutex_lock(&m) == 0);
    for (int i = 0; i < 3; ++i) {
        pthread_t t;
        REQUIRE(pthread_create(&t, nullptr, [](void *) -> void * { return nullptr; }, nullptr) == 0);
        REQUIRE(pthread_join(t, nullptr) == 0);
    }
    CHECK(pthread_mutex_lock(&m) == EDEADLK);
    CHECK(pthread_mutex_unlock(&m) == 0);
    CHECK(pthread_mutex_destroy(&m) == 0);
}
