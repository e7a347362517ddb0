// Priority protocols and ceilings: only PTHREAD_PRIO_NONE exists, ceilings
// are kept within the scheduling range, and a mutex's ceiling is changed
// under the mutex.
#include "test_mutex_support.h"

namespace {

// Both bounds come from the scheduler calls at start-up, so the cases below step just outside them
// with lowest - 1 and highest + 1 instead of assuming numbers.
const int lowest = sched_get_priority_min(SCHED_FIFO);
const int highest = sched_get_priority_max(SCHED_FIFO);

// Fixes the ceiling and drops the old value, which leaves the one-argument shape that peer::start
// takes for the call it runs on the other thread.
int set_ceiling_to_lowest(pthread_mutex_t *m) {
    return pthread_mutex_setprioceiling(m, lowest, nullptr);
}

}  // namespace

TEST_CASE("attribute protocol and ceiling: what is accepted, what is refused") {
    pthread_mutexattr_t attr = nullptr;
    REQUIRE(pthread_mutexattr_init(&attr) == 0);
    int v = -1;
    CHECK(pthread_mutexattr_getprotocol(&attr, &v) == 0);
    CHECK(v == PTHREAD_PRIO_NONE);
    CHECK(pthread_mutexattr_getprioceiling(&attr, &v) == 0);
    CHECK(v == 0);
    // With equal bounds, a later change from highest to lowest could not be told from no change at
    // all.
    REQUIRE(lowest < highest);

    // A protocol that has a name but no support gives ENOTSUP; a number that names none, such as 3
    // or -1, gives EINVAL. After either refusal the attribute must still read back
    // PTHREAD_PRIO_NONE.
    struct {
        int protocol;
        int rc;
    } protocols[] = {
        {PTHREAD_PRIO_NONE, 0}, {PTHREAD_PRIO_INHERIT, ENOTSUP}, {PTHREAD_PRIO_PROTECT, ENOTSUP},
        {3, EINVAL},            {-1, EINVAL},
    };
    for (auto &c : protocols) {
        CAPTURE(c.protocol);
        CHECK(pthread_mutexattr_setprotocol(&attr, c.protocol) == c.rc);
        CHECK(pthread_mutexattr_getprotocol(&attr, &v) == 0);
        CHECK(v == PTHREAD_PRIO_NONE);
    }

    struct {
        int ceiling;
        int rc;
        int stored;  // starting from 1
    } ceilings[] = {
        {lowest, 0, lowest},      {highest, 0, highest}, {0, 0, 0},
        {lowest - 1, EINVAL, 1},  {highest + 1, EINVAL, 1},
    };
    for (auto &c : ceilings) {
        CAPTURE(c.ceiling);
        // Each case starts again from 1, so a refusal is visible: highest + 1 returns EINVAL and
        // the read gives 1, while an accepted 0 reads back as 0, not as what the case before it
        // left.
        REQUIRE(pthread_mutexattr_setprioceiling(&attr, 1) == 0);
        CHECK(pthread_mutexattr_setprioceiling(&attr, c.ceiling) == c.rc);
        CHECK(pthread_mutexattr_getprioceiling(&attr, &v) == 0);
        CHECK(v == c.stored);
    }

    // The attribute is still live here, so EINVAL can only be about the null output pointer.
    CHECK(pthread_mutexattr_getprotocol(&attr, nullptr) == EINVAL);
    CHECK(pthread_mutexattr_getprioceiling(&attr, nullptr) == EINVAL);
    CHECK(pthread_mutexattr_destroy(&attr) == 0);
    // A null pointer and a destroyed attribute word must be refused alike. The second needs the
    // destroy above to have run first.
    for (pthread_mutexattr_t *a : {static_cast<pthread_mutexattr_t *>(nullptr), &attr}) {
        CHECK(pthread_mutexattr_setprotocol(a, PTHREAD_PRIO_NONE) == EINVAL);
        CHECK(pthread_mutexattr_getprotocol(a, &v) == EINVAL);
        CHECK(pthread_mutexattr_setprioceiling(a, 0) == EINVAL);
        CHECK(pthread_mutexattr_getprioceiling(a, &v) == EINVAL);
    }
}

TEST_CASE("a mutex keeps its attribute's ceiling, and changes it under the mutex") {
    for (int kind : kinds) {
        CAPTURE(kind);
        pthread_mutexattr_t attr = nullptr;
        REQUIRE(pthread_mutexattr_init(&attr) == 0);
        REQUIRE(pthread_mutexattr_settype(&attr, kind) == 0);
        REQUIRE(pthread_mutexattr_setprioceiling(&attr, highest) == 0);
        pthread_mutex_t m = nullptr;
        REQUIRE(pthread_mutex_init(&m, &attr) == 0);
        // The attribute goes before the ceiling is read, so the mutex must hold its own copy of
        // the value.
        REQUIRE(pthread_mutexattr_destroy(&attr) == 0);

        int v = 0;
        CHECK(pthread_mutex_getprioceiling(&m, &v) == 0);
        CHECK(v == highest);
        int old = 0;
        CHECK(pthread_mutex_setprioceiling(&m, lowest, &old) == 0);
        CHECK(old == highest);
        CHECK(pthread_mutex_getprioceiling(&m, &v) == 0);
        CHECK(v == lowest);
        // Out of range: refused before the mutex is locked, nothing changed.
        CHECK(pthread_mutex_setprioceiling(&m, highest + 1, &old) == EINVAL);
        CHECK(pthread_mutex_setprioceiling(&m, lowest - 1, nullptr) == EINVAL);
        CHECK(pthread_mutex_getprioceiling(&m, &v) == 0);
        CHECK(v == lowest);
        CHECK(m->state == 0);  // left unlocked
        CHECK(m->owner == nullptr);

        // Held by the caller: as its lock would, a recursive mutex nests
        // (and stays held once), an errorcheck one refuses.
        REQUIRE(pthread_mutex_lock(&m) == 0);
        // A normal mutex has no branch: the caller already holds it, and the call would wait for
        // its own thread.
        if (kind == PTHREAD_MUTEX_RECURSIVE) {
            CHECK(pthread_mutex_setprioceiling(&m, 0, nullptr) == 0);
            // The call dropped the level it added, so the single unlock below frees the mutex and
            // the destroy can succeed.
            CHECK(m->hold_depth == 1);
        } else if (kind == PTHREAD_MUTEX_ERRORCHECK) {
            CHECK(pthread_mutex_setprioceiling(&m, 0, nullptr) == EDEADLK);
        }
        CHECK(pthread_mutex_unlock(&m) == 0);
        CHECK(pthread_mutex_destroy(&m) == 0);
    }
}

TEST_CASE("changing the ceiling waits for a mutex held by another thread") {
    fixture f(PTHREAD_MUTEX_NORMAL);
    // Declared after the fixture, so it is destroyed first, while the mutex it points to still
    // exists.
    peer p(&f.mutex);
    REQUIRE(pthread_mutex_lock(&f.mutex) == 0);
    p.start(set_ceiling_to_lowest);
    CHECK(p.still_blocked());
    int v = 1;
    CHECK(pthread_mutex_getprioceiling(&f.mutex, &v) == 0);  // reading takes no lock
    // Still the default 0: the blocked peer has not stored its ceiling yet. Starting v at 1 shows
    // that the read really wrote it.
    CHECK(v == 0);
    CHECK(pthread_mutex_unlock(&f.mutex) == 0);
    // The peer's call can return only after the unlock above, and its result is collected before
    // the new ceiling is read.
    CHECK(p.finish() == 0);
    CHECK(pthread_mutex_getprioceiling(&f.mutex, &v) == 0);
    CHECK(v == lowest);
    CHECK(f.quiet());
}

TEST_CASE("ceilings of static initialiser words and of words that hold no mutex") {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    int v = 1;
    CHECK(pthread_mutex_getprioceiling(&m, &v) == 0);
    CHECK(v == 0);
    CHECK(m == PTHREAD_MUTEX_INITIALIZER);  // reading does not make it
    // Setting has to lock, and locking a static word first creates the mutex, so the word no
    // longer equals the initialiser afterwards.
    CHECK(pthread_mutex_setprioceiling(&m, highest, nullptr) == 0);
    REQUIRE(m != PTHREAD_MUTEX_INITIALIZER);
    CHECK(pthread_mutex_getprioceiling(&m, &v) == 0);
    CHECK(v == highest);
    CHECK(pthread_mutex_destroy(&m) == 0);

    pthread_mutex_t empty = nullptr;
    // The null pointer and the empty word fail the same way, for reading and for setting.
    for (pthread_mutex_t *w : {static_cast<pthread_mutex_t *>(nullptr), &empty}) {
        CHECK(pthread_mutex_getprioceiling(w, &v) == EINVAL);
        CHECK(pthread_mutex_setprioceiling(w, 0, nullptr) == EINVAL);
    }
    // A live mutex leaves the null output pointer as the one thing wrong with the call.
    pthread_mutex_t live = nullptr;
    REQUIRE(pthread_mutex_init(&live, nullptr) == 0);
    CHECK(pthread_mutex_getprioceiling(&live, nullptr) == EINVAL);
    CHECK(pthread_mutex_destroy(&live) == 0);
}
