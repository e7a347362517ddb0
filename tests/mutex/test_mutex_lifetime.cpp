// The last user of a mutex destroys and frees it as soon as it has locked
// and unlocked it, while the thread that handed it the lock may still be
// inside pthread_mutex_unlock: POSIX allows that, so nothing the unlocker
// does after its release may touch the mutex. Crews of threads run rounds
// on fresh mutexes under random preemption; freed memory is taken back and
// scribbled at once, so a late access crashes or changes the pattern.
#include "stress.h"

namespace {

constexpr int ROUNDS = 1500;  // per crew
constexpr int CREWS = 3;
constexpr DWORD BOUND_MS = 60000;

const int kinds[] = {PTHREAD_MUTEX_NORMAL, PTHREAD_MUTEX_RECURSIVE, PTHREAD_MUTEX_ERRORCHECK};

// One round's object and what its users share; freed by the last user.
struct shared_block {
    pthread_mutex_t mutex;
    int users;               // REQUIRES: mutex
    volatile LONG holding;   // the first member holds the mutex
    volatile LONG queued;    // the others are on their way into the lock
};

// Member 0 takes the mutex and holds it until the others queue behind it;
// each member then counts itself off under the mutex and unlocks, and the
// one that counts the last off destroys and frees at once.
struct mutex_game : qs::game {
    static constexpr int MEMBERS = 4;
    shared_block *block = nullptr;
    int kind = 0;

    void setup(int round) {
        block = static_cast<shared_block *>(calloc(1, sizeof(shared_block)));
        kind = kinds[round % 3];
        if (qt::init_mutex(&block->mutex, kind) != 0) {
            faults.note("round %d: pthread_mutex_init failed", round);
        }
        block->users = MEMBERS;
    }

    int take(shared_block *b, int member, int round) {
        if ((round + member) % 3 == 0) {
            timespec until = qs::deadline_in(BOUND_MS);
            return pthread_mutex_timedlock(&b->mutex, &until);
        }
        return pthread_mutex_lock(&b->mutex);
    }

    void play(int member, int round) {
        shared_block *b = block;
        unsigned rng = static_cast<unsigned>(round * 131 + member + 1);
        int rc;
        if (member == 0) {
            rc = pthread_mutex_lock(&b->mutex);
            InterlockedExchange(&b->holding, 1);
            while (b->queued != MEMBERS - 1) {
                SwitchToThread();
            }
            qs::pause_us(qs::next_random(&rng) % 200);  // let them block
        } else {
            while (b->holding == 0) {
                SwitchToThread();
            }
            InterlockedIncrement(&b->queued);
            rc = take(b, member, round);
        }
        if (rc != 0) {
            faults.note("round %d: member %d: the lock gave %d", round, member, rc);
            return;
        }
        if (kind == PTHREAD_MUTEX_RECURSIVE && (rc = pthread_mutex_lock(&b->mutex)) == 0) {
            rc = pthread_mutex_unlock(&b->mutex);
        }
        bool last = --b->users == 0;
        int unlocked = pthread_mutex_unlock(&b->mutex);
        if (rc != 0 || unlocked != 0) {
            faults.note("round %d: member %d: relock %d, unlock %d", round, member, rc, unlocked);
        }
        if (last) {
            rc = pthread_mutex_destroy(&b->mutex);
            if (rc != 0) {
                faults.note("round %d: destroy after the last unlock gave %d", round, rc);
            }
            free(b);
            scribble.take_back(static_cast<unsigned>(round), sizeof(shared_block));
        }
    }
};

}  // namespace

TEST_CASE("the last user destroys and frees a mutex while the previous holder leaves unlock") {
    qs::run_crews<mutex_game, CREWS>("the mutex rounds", ROUNDS, BOUND_MS);
}
