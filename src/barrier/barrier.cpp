// Barriers.
#include "barrier/barrier.h"
#include "check/check.h"
#include "park/park.h"
#include "cancel/defer.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

static_assert(sizeof(pthread_barrier_t) == sizeof(void *), "barrier word");
static_assert(offsetof(quorv_barrier_record, half.cycle) == 4, "the cycle is the word's high half");

namespace {

// The most threads a cycle may release (count - 1): the leaving count must
// stay clear of the destroy flag in its signed 32-bit word.
constexpr unsigned MOST_RELEASED = 0x3FFFFFFF;

constexpr ULONG64 ONE_CYCLE = ULONG64(1) << 32;
constexpr ULONG64 ARRIVALS = ONE_CYCLE - 1;

LONG cycle_of(ULONG64 state) {
    return static_cast<LONG>(static_cast<ULONG>(state >> 32));
}

unsigned arrivals_of(ULONG64 state) {
    return static_cast<unsigned>(state);
}

// The word as two 32-bit reads, the cycle first: the compiler's 64-bit load
// on x86 goes through the x87 unit, which rounds when a program has lowered
// its precision. A pair torn by a change in between holds an older cycle
// than the word, so it only costs a compare-exchange that fails and returns
// the word whole, or a wait for a cycle that has already passed.
ULONG64 read_state(const quorv_barrier_record *record) {
    ULONG cycle = static_cast<ULONG>(__atomic_load_n(&record->half.cycle, __ATOMIC_ACQUIRE));
    ULONG arrivals = static_cast<ULONG>(__atomic_load_n(&record->half.arrivals, __ATOMIC_ACQUIRE));
    return ULONG64(cycle) << 32 | arrivals;
}

// Returns once the barrier has left the given cycle.
void wait_past(quorv_barrier_record *record, LONG cycle) {
    if (!quorv_spin_while(&record->half.cycle, cycle)) {
        while (__atomic_load_n(&record->half.cycle, __ATOMIC_ACQUIRE) == cycle) {
            quorv_park(&record->half.cycle, cycle, nullptr);
        }
    }
}

// The checking mode's wait: the picture of waits sees the thread in it.
__attribute__((noinline)) void checked_wait_past(pthread_barrier_t *barrier,
                                                 quorv_barrier_record *record, LONG cycle,
                                                 void *site) {
    quorv_check_wait_begin(barrier, QUORV_CHECK_BARRIER, site, nullptr, false);
    wait_past(record, cycle);
    quorv_check_wait_end();
}

// The body of pthread_barrier_wait for a count above 1; site: its caller's.
int barrier_wait(pthread_barrier_t *barrier, quorv_barrier_record *record, unsigned count,
                 void *site) {
    ULONG64 seen = read_state(record);
    for (;;) {
        if (arrivals_of(seen) == count) {
            // Closed by its serial thread: this arrival is the next cycle's.
            wait_past(record, cycle_of(seen));
            seen = read_state(record);
            continue;
        }
        if (__atomic_compare_exchange_n(&record->state, &seen, seen + 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            break;
        }
    }
    const LONG cycle = cycle_of(seen);
    if (arrivals_of(seen) + 1 < count) {
        if (QUORV_CHECK_ON) {
            checked_wait_past(barrier, record, cycle, site);
        } else {
            wait_past(record, cycle);
        }
        quorv_inside_leave(&record->leaving);
        return 0;
    }
    // The last arrival: the cycle is closed (nobody else changes the word
    // now), and its threads are counted as leaving before the next cycle
    // lets them go. (An exchange, not a store: see read_state.)
    InterlockedExchangeAdd(&record->leaving, static_cast<LONG>(count - 1));
    __atomic_exchange_n(&record->state, (seen + ONE_CYCLE) & ~ARRIVALS, __ATOMIC_ACQ_REL);
    quorv_unpark_all(&record->half.cycle);
    return PTHREAD_BARRIER_SERIAL_THREAD;
}

}  // namespace

extern "C" {

int QUORV_CALL pthread_barrier_init(pthread_barrier_t *barrier, const pthread_barrierattr_t *attr,
                                    unsigned int count) noexcept {
    if (barrier == nullptr || count == 0 || count - 1 > MOST_RELEASED) {
        return EINVAL;
    }
    auto *record = static_cast<quorv_barrier_record *>(quorv_calloc(1, sizeof(quorv_barrier_record)));
    if (record == nullptr) {
        return ENOMEM;
    }
    record->pshared = attr != nullptr && *attr != nullptr ? (*attr)->pshared : PTHREAD_PROCESS_PRIVATE;
    record->count = count;
    __atomic_store_n(barrier, record, __ATOMIC_RELEASE);
    return 0;
}

int QUORV_CALL pthread_barrier_destroy(pthread_barrier_t *barrier) noexcept {
    if (barrier == nullptr || *barrier == nullptr) {
        return EINVAL;
    }
    quorv_barrier_record *record = *barrier;
    // Waited on while the cycle has arrivals: the threads a cycle released
    // are on their way out, which the drain below waits for.
    if (QUORV_CHECK_ON && arrivals_of(read_state(record)) != 0) {
        quorv_check_destroy_begin(barrier, QUORV_CHECK_BARRIER, QUORV_CHECK_SITE);
    }
    *barrier = nullptr;
    // Threads released by the last cycle may still be on their way out.
    quorv_thread_record *held = quorv_defer_begin();
    quorv_inside_drain(&record->leaving);
    quorv_free(record);
    quorv_defer_end(held);
    return 0;
}

// Not a cancellation point: the park never acts on a cancel request, which
// stays pending for the thread's next cancellation point. Not redirected
// either, from the arrival to the return (cancel/defer.h): a redirected
// arrival would leave its cycle one thread short. An asynchronous request
// is acted on as the wait returns, the cycle complete.
int QUORV_CALL pthread_barrier_wait(pthread_barrier_t *barrier) {
    if (barrier == nullptr || *barrier == nullptr) {
        return EINVAL;
    }
    quorv_barrier_record *record = *barrier;
    const unsigned count = record->count;
    if (count == 1) {
        return PTHREAD_BARRIER_SERIAL_THREAD;  // a cycle of its own; nobody to release
    }
    quorv_thread_record *held = quorv_defer_begin();
    int rc = barrier_wait(barrier, record, count, QUORV_CHECK_SITE);
    quorv_defer_end(held);
    return rc;
}

}  // extern "C"
