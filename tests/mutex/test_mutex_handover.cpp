// The bounded unfairness of the mutex, measured in relocks rather than in
// time: a waiter that a relocking thread beats every time asks for a
// hand-over, and is then handed the mutex by that thread's next unlock.
#include "parked.h"
#include "test_cancel_util.h"
#include "test_clock.h"
#include "mutex/mutex.h"

#include <errno.h>
#include <initializer_list>

namespace {

// A waiter asks for a hand-over once it has lost the mutex a few times
// (four) or has waited about a millisecond, and the unlock after that gives
// it the mutex: within five relocks, and within two here, where every
// relock comes long after the waiter went to sleep. Relocks whose wake-up
// the waiter had no time to see would add to the count; the bound leaves
// room for three of them.
constexpr int HANDED_WITHIN_RELOCKS = 5;
constexpr int RELOCKS_TRIED = 40;  // far beyond it: a waiter never handed the mutex

struct passed_over {
    pthread_mutex_t *mutex = nullptr;
    bool timed = false;
    int rc = -1;
    pthread_t thread = nullptr;

    static void *run(void *arg) {
        auto *w = static_cast<passed_over *>(arg);
        timespec until = qt::deadline_in_ms(600000);
        w->rc = w->timed ? pthread_mutex_timedlock(w->mutex, &until) : pthread_mutex_lock(w->mutex);
        if (w->rc == 0) {
            pthread_mutex_unlock(w->mutex);
        }
        return nullptr;
    }
};

}  // namespace

TEST_CASE("a waiter that a relocking thread always beats is handed the mutex within a few relocks") {
    for (bool timed : {false, true}) {
        CAPTURE(timed);
        pthread_mutex_t m = nullptr;
        REQUIRE(pthread_mutex_init(&m, nullptr) == 0);
        REQUIRE(pthread_mutex_lock(&m) == 0);
        passed_over w;
        w.mutex = &m;
        w.timed = timed;
        REQUIRE(pthread_create(&w.thread, nullptr, passed_over::run, &w) == 0);
        HANDLE h = pthread_getw32threadhandle_np(w.thread);
        REQUIRE(qt::eventually([&] { return m->state / QUORV_LOCK_WAITER == 1; }));

        // The main thread relocks at once after each unlock, and the waiter
        // is stopped across the unlock and the relock: it always comes too
        // late to take the free mutex, as a waiter that the system is slow
        // to run again would, on any number of processors. Each unlock
        // wakes it, and it loses; only a hand-over gets it in, and the
        // relock then finds the mutex taken.
        int relocks = 0;
        bool handed = false;
        while (!handed && relocks < RELOCKS_TRIED) {
            qt::suspend_parked(h, w.thread);
            int unlocked = pthread_mutex_unlock(&m);
            int relocked = pthread_mutex_trylock(&m);
            ResumeThread(h);
            REQUIRE(unlocked == 0);
            ++relocks;
            handed = relocked == EBUSY;
            REQUIRE((handed || relocked == 0));
        }
        if (!handed) {
            REQUIRE(pthread_mutex_unlock(&m) == 0);
        }
        REQUIRE(qc::join_within(w.thread, nullptr) == 0);
        MESSAGE(doctest::String(timed ? "timed lock" : "lock"),
                doctest::String(handed ? ": handed over at relock " : ": not handed over in "), relocks,
                doctest::String(handed ? "" : " relocks"));
        CHECK_MESSAGE(handed, "the relocking thread kept the waiter out for as long as it went on");
        CHECK(relocks <= HANDED_WITHIN_RELOCKS);
        CHECK(w.rc == 0);
        CHECK(m->state == 0);  // nobody counted, no hand-over left pending
        CHECK(pthread_mutex_destroy(&m) == 0);
    }
}
