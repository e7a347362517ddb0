// The last user of a read-write lock destroys and frees it as soon as it
// knows every other user has released it, while those may still be inside
// pthread_rwlock_unlock: a reader whose release lets a waiting writer in,
// or a writer whose release lets the queued readers in. Crews run rounds on
// fresh locks under random preemption; freed memory is taken back and
// scribbled at once, so a late access crashes or changes the pattern.
#include "stress.h"

namespace {

constexpr int ROUNDS = 1500;  // per crew
constexpr int CREWS = 3;
constexpr DWORD BOUND_MS = 60000;

struct rw_block {
    pthread_rwlock_t lock;
    volatile LONG users;          // counted off while holding the lock
    volatile LONG readers_in;     // readers holding, in readers-first rounds
    volatile LONG writer_coming;  // the writer is on its way into wrlock
    volatile LONG writer_in;      // the writer holds, in writer-first rounds
    volatile LONG queued;         // readers on their way into rdlock
    volatile long first, second;  // written by the writer, always equal
};

// One writer per round (the member named by the round), the rest readers.
// Readers-first rounds: the readers hold the lock until the writer is on
// its way into wrlock, so the writer waits for them to drain and the last
// reader's release lets it in. Writer-first rounds: the readers queue
// behind the writer and its release lets them in. Each user counts itself
// off while it holds the lock; the one that counts the last off unlocks,
// takes the write lock once (proof that every other user has released),
// unlocks, destroys and frees at once.
struct rw_game : qs::game {
    static constexpr int MEMBERS = 4;
    rw_block *block = nullptr;

    void setup(int) {
        block = static_cast<rw_block *>(calloc(1, sizeof(rw_block)));
        if (pthread_rwlock_init(&block->lock, nullptr) != 0) {
            faults.note("pthread_rwlock_init failed");
        }
        block->users = MEMBERS;
    }

    static int write_lock(rw_block *b, bool timed) {
        if (timed) {
            timespec until = qs::deadline_in(BOUND_MS);
            return pthread_rwlock_timedwrlock(&b->lock, &until);
        }
        return pthread_rwlock_wrlock(&b->lock);
    }
    static int read_lock(rw_block *b, bool timed) {
        if (timed) {
            timespec until = qs::deadline_in(BOUND_MS);
            return pthread_rwlock_timedrdlock(&b->lock, &until);
        }
        return pthread_rwlock_rdlock(&b->lock);
    }

    void play(int member, int round) {
        rw_block *b = block;
        unsigned rng = static_cast<unsigned>(round * 977 + member + 1);
        bool writer = member == round % MEMBERS;
        bool readers_first = round % 2 == 0;
        bool timed = (round / 2 + member) % 3 == 0;
        int rc;
        if (writer) {
            if (readers_first) {
                while (b->readers_in != MEMBERS - 1) {
                    SwitchToThread();
                }
                InterlockedExchange(&b->writer_coming, 1);
            }
            rc = write_lock(b, timed);
            if (rc == 0 && !readers_first) {
                InterlockedExchange(&b->writer_in, 1);
                while (b->queued != MEMBERS - 1) {
                    SwitchToThread();
                }
                qs::pause_us(qs::next_random(&rng) % 200);  // let them block
            }
            b->first = round;
            SwitchToThread();
            b->second = round;
        } else {
            if (readers_first) {
                rc = read_lock(b, timed);
                InterlockedIncrement(&b->readers_in);
                while (b->writer_coming == 0) {
                    SwitchToThread();
                }
                qs::pause_us(qs::next_random(&rng) % 200);  // let the writer block
            } else {
                while (b->writer_in == 0) {
                    SwitchToThread();
                }
                InterlockedIncrement(&b->queued);
                rc = read_lock(b, timed);
            }
            if (rc == 0 && b->first != b->second) {
                faults.note("round %d: a reader saw a half-written value", round);
            }
        }
        if (rc != 0) {
            faults.note("round %d: member %d (%s): the lock gave %d", round, member,
                        writer ? "writer" : "reader", rc);
            return;
        }
        bool last = InterlockedDecrement(&b->users) == 0;
        rc = pthread_rwlock_unlock(&b->lock);
        if (rc != 0) {
            faults.note("round %d: member %d: unlock gave %d", round, member, rc);
        }
        if (last) {
            int locked = pthread_rwlock_wrlock(&b->lock);
            int unlocked = locked == 0 ? pthread_rwlock_unlock(&b->lock) : 0;
            int destroyed = pthread_rwlock_destroy(&b->lock);
            if (locked != 0 || unlocked != 0 || destroyed != 0) {
                faults.note("round %d: last wrlock %d, unlock %d, destroy %d", round, locked,
                            unlocked, destroyed);
            }
            free(b);
            scribble.take_back(static_cast<unsigned>(round), sizeof(rw_block));
        }
    }
};

}  // namespace

TEST_CASE("the last user destroys and frees a read-write lock while the others leave unlock") {
    qs::run_crews<rw_game, CREWS>("the read-write lock rounds", ROUNDS, BOUND_MS);
}
