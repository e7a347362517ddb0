// The serial thread of a barrier's last cycle destroys and frees it at
// once, while the other threads it released are still on their way out of
// pthread_barrier_wait. They must all return 0, and none may touch the
// barrier after the step that released it. Crews run rounds on fresh
// barriers under random preemption; freed memory is taken back and
// scribbled at once, so a late access crashes, changes the pattern or
// makes a second serial thread.
#include "stress.h"

namespace {

constexpr int ROUNDS = 2000;  // per crew
constexpr int CREWS = 3;
constexpr DWORD BOUND_MS = 60000;

struct barrier_block {
    pthread_barrier_t barrier;
};

struct barrier_game : qs::game {
    static constexpr int MEMBERS = 4;
    barrier_block *block = nullptr;
    int cycles = 1;
    volatile LONG serials = 0;   // in the last cycle
    volatile LONG others = 0;    // returned 0 in the last cycle

    void setup(int round) {
        block = static_cast<barrier_block *>(calloc(1, sizeof(barrier_block)));
        if (pthread_barrier_init(&block->barrier, nullptr, MEMBERS) != 0) {
            faults.note("round %d: pthread_barrier_init failed", round);
        }
        cycles = 1 + round % 3;
        serials = 0;
        others = 0;
    }

    void play(int member, int round) {
        barrier_block *b = block;
        for (int cycle = 1; cycle <= cycles; ++cycle) {
            int rc = pthread_barrier_wait(&b->barrier);
            if (rc != 0 && rc != PTHREAD_BARRIER_SERIAL_THREAD) {
                faults.note("round %d: member %d: pthread_barrier_wait gave %d", round, member, rc);
                return;
            }
            if (cycle < cycles) {
                continue;
            }
            if (rc == 0) {
                InterlockedIncrement(&others);
                return;
            }
            InterlockedIncrement(&serials);
            rc = pthread_barrier_destroy(&b->barrier);
            if (rc != 0) {
                faults.note("round %d: destroy by the serial thread gave %d", round, rc);
            }
            free(b);
            scribble.take_back(static_cast<unsigned>(round), sizeof(barrier_block));
        }
    }

    void check(int round) {
        if (serials != 1 || others != MEMBERS - 1) {
            faults.note("round %d: %ld serial threads and %ld zeros in the last cycle", round,
                        static_cast<long>(serials), static_cast<long>(others));
        }
        check_freed(round);
    }
};

}  // namespace

TEST_CASE("the serial thread destroys and frees the barrier while the others leave their wait") {
    qs::run_crews<barrier_game, CREWS>("the barrier rounds", ROUNDS, BOUND_MS);
}
