// A condition variable may be destroyed as soon as no thread is blocked
// on it: by the last of its users once every woken waiter has returned,
// and, in POSIX's own example, by the thread that has just woken all its
// waiters with a broadcast, while they are still on their way out of the
// wait. Neither a signaller nor a woken waiter may touch the condition
// variable, or the mutex that goes with it, after the step that allows
// that. Crews run rounds on fresh objects under random preemption; freed
// memory is taken back and scribbled at once.
#include "stress.h"

namespace {

constexpr int ROUNDS = 1000;  // per crew
constexpr int CREWS = 2;      // per case
constexpr DWORD BOUND_MS = 60000;
constexpr int WAITERS = 3;    // member 0 wakes them

// A wait with no deadline, or with one far ahead, by round and member.
int wait_on(pthread_cond_t *c, pthread_mutex_t *m, int round, int member) {
    if ((round + member) % 4 == 0) {
        timespec until = qs::deadline_in(BOUND_MS);
        return pthread_cond_timedwait(c, m, &until);
    }
    return pthread_cond_wait(c, m);
}

// Member 0 locks, sees every waiter inside its wait (each counts itself in
// under the mutex, and the wait releases it), sets the flag and wakes them:
// a signal that each woken waiter passes on, or a broadcast. Every member
// then counts itself off under the mutex; the last destroys both objects
// and frees them at once.
struct last_user_block {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int flag;      // REQUIRES: mutex
    int waiting;   // REQUIRES: mutex
    int users;     // REQUIRES: mutex
};

struct last_user_game : qs::game {
    static constexpr int MEMBERS = 1 + WAITERS;
    last_user_block *block = nullptr;

    void setup(int round) {
        block = static_cast<last_user_block *>(calloc(1, sizeof(last_user_block)));
        int kind = round % 2 == 0 ? PTHREAD_MUTEX_NORMAL : PTHREAD_MUTEX_ERRORCHECK;
        if (qt::init_mutex(&block->mutex, kind) != 0 || pthread_cond_init(&block->cond, nullptr) != 0) {
            faults.note("round %d: init failed", round);
        }
        block->users = MEMBERS;
    }

    void play(int member, int round) {
        last_user_block *b = block;
        bool chain = round % 3 != 2;  // else a broadcast
        int rc = pthread_mutex_lock(&b->mutex);
        if (member == 0) {
            while (rc == 0 && b->waiting != WAITERS) {
                pthread_mutex_unlock(&b->mutex);
                SwitchToThread();
                rc = pthread_mutex_lock(&b->mutex);
            }
            b->flag = 1;
            if (rc == 0) {
                rc = chain ? pthread_cond_signal(&b->cond) : pthread_cond_broadcast(&b->cond);
            }
        } else {
            ++b->waiting;
            while (rc == 0 && b->flag == 0) {
                rc = wait_on(&b->cond, &b->mutex, round, member);
            }
            if (rc == 0 && chain) {
                rc = pthread_cond_signal(&b->cond);
            }
        }
        if (rc != 0) {
            faults.note("round %d: member %d: a call gave %d", round, member, rc);
        }
        bool last = --b->users == 0;
        rc = pthread_mutex_unlock(&b->mutex);
        if (rc != 0) {
            faults.note("round %d: member %d: unlock gave %d", round, member, rc);
        }
        if (last) {
            int cond_rc = pthread_cond_destroy(&b->cond);
            int mutex_rc = pthread_mutex_destroy(&b->mutex);
            if (cond_rc != 0 || mutex_rc != 0) {
                faults.note("round %d: destroy gave %d (cond), %d (mutex)", round, cond_rc,
                            mutex_rc);
            }
            free(b);
            scribble.take_back(static_cast<unsigned>(round), sizeof(last_user_block));
        }
    }
};

// POSIX's example for pthread_cond_destroy: waiters sleep on an element's
// condition variable while the element is current, under a list mutex that
// outlives it. Member 0 takes the element away and wakes every waiter (one
// broadcast, or one signal per waiter), unlocks, and at once destroys the
// condition variable and frees the element; the waiters are still leaving
// their waits then, and must all return 0.
struct element {
    pthread_cond_t cond;
};

struct broadcaster_game : qs::game {
    static constexpr int MEMBERS = 1 + WAITERS;
    pthread_mutex_t list_lock = nullptr;
    element *current = nullptr;   // REQUIRES: list_lock
    int waiting = 0;              // REQUIRES: list_lock

    broadcaster_game() { qt::init_mutex(&list_lock, PTHREAD_MUTEX_ERRORCHECK); }
    ~broadcaster_game() { pthread_mutex_destroy(&list_lock); }

    void setup(int round) {
        auto *e = static_cast<element *>(calloc(1, sizeof(element)));
        if (pthread_cond_init(&e->cond, nullptr) != 0) {
            faults.note("round %d: init failed", round);
        }
        current = e;
        waiting = 0;
    }

    void play(int member, int round) {
        int rc = pthread_mutex_lock(&list_lock);
        element *e = current;
        if (member == 0) {
            while (rc == 0 && waiting != WAITERS) {
                pthread_mutex_unlock(&list_lock);
                SwitchToThread();
                rc = pthread_mutex_lock(&list_lock);
            }
            current = nullptr;
            if (round % 2 == 0) {
                rc = rc != 0 ? rc : pthread_cond_broadcast(&e->cond);
            } else {
                for (int i = 0; i < WAITERS && rc == 0; ++i) {
                    rc = pthread_cond_signal(&e->cond);
                }
            }
            int unlocked = pthread_mutex_unlock(&list_lock);
            int destroyed = pthread_cond_destroy(&e->cond);
            if (rc != 0 || unlocked != 0 || destroyed != 0) {
                faults.note("round %d: wake %d, unlock %d, destroy %d", round, rc, unlocked,
                            destroyed);
            }
            free(e);
            scribble.take_back(static_cast<unsigned>(round), sizeof(element));
            return;
        }
        ++waiting;
        while (rc == 0 && current == e) {
            rc = wait_on(&e->cond, &list_lock, round, member);
        }
        int unlocked = pthread_mutex_unlock(&list_lock);
        if (rc != 0 || unlocked != 0) {
            faults.note("round %d: member %d: wait %d, unlock %d", round, member, rc, unlocked);
        }
    }
};

}  // namespace

TEST_CASE("the last user destroys and frees a condition variable and its mutex") {
    qs::run_crews<last_user_game, CREWS>("the last-user rounds", ROUNDS, BOUND_MS);
}

TEST_CASE("the thread that woke every waiter destroys the condition variable at once") {
    qs::run_crews<broadcaster_game, CREWS>("the broadcaster rounds", ROUNDS, BOUND_MS);
}
