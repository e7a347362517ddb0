// Barriers.
#include "barrier/barrier.h"
#include "park/park.h"

#include <errno.h>
#include <stdlib.h>

static_assert(sizeof(pthread_barrier_t) == sizeof(void *), "barrier word");

namespace {

// The most threads a cycle may release (count - 1): the leaving count must
// stay clear of the destroy flag in its signed 32-bit word.
constexpr unsigned MOST_RELEASED = 0x3FFFFFFF;

}  // namespace

extern "C" {

int QUORV_CALL pthread_barrier_init(pthread_barrier_t *barrier, const pthread_barrierattr_t *attr,
                                    unsigned int count) noexcept {
    if (barrier == nullptr || count == 0 || count - 1 > MOST_RELEASED) {
        return EINVAL;
    }
    auto *record = static_cast<quorv_barrier_record *>(calloc(1, sizeof(quorv_barrier_record)));
    if (record == nullptr) {
        return ENOMEM;
    }
    record->pshared = attr != nullptr && *attr != nullptr ? (*attr)->pshared : PTHREAD_PROCESS_PRIVATE;
    record->remaining = static_cast<LONG>(count);
    record->count = count;
    __atomic_store_n(barrier, record, __ATOMIC_RELEASE);
    return 0;
}

int QUORV_CALL pthread_barrier_destroy(pthread_barrier_t *barrier) noexcept {
    if (barrier == nullptr || *barrier == nullptr) {
        return EINVAL;
    }
    quorv_barrier_record *record = *barrier;
    *barrier = nullptr;
    // Threads released by the last cycle may still be on their way out.
    quorv_inside_drain(&record->leaving);
    free(record);
    return 0;
}

// Not a cancellation point: the park never acts on a cancel request, which
// stays pending for the thread's next cancellation point.
int QUORV_CALL pthread_barrier_wait(pthread_barrier_t *barrier) {
    if (barrier == nullptr || *barrier == nullptr) {
        return EINVAL;
    }
    quorv_barrier_record *record = *barrier;
    // Read before arriving: the cycle cannot end before this arrival counts.
    LONG generation = __atomic_load_n(&record->generation, __ATOMIC_ACQUIRE);
    if (InterlockedDecrement(&record->remaining) == 0) {
        // Re-armed before anyone is released: a released thread may arrive
        // for the next cycle at once. A barrier of one releases nobody but
        // is re-armed all the same.
        record->remaining = static_cast<LONG>(record->count);
        LONG released = static_cast<LONG>(record->count - 1);
        if (released == 0) {
            return PTHREAD_BARRIER_SERIAL_THREAD;
        }
        InterlockedExchangeAdd(&record->leaving, released);
        InterlockedIncrement(&record->generation);
        quorv_unpark_all(&record->generation);
        return PTHREAD_BARRIER_SERIAL_THREAD;
    }
    if (!quorv_spin_while(&record->generation, generation)) {
        while (__atomic_load_n(&record->generation, __ATOMIC_ACQUIRE) == generation) {
            quorv_park(&record->generation, generation, nullptr);
        }
    }
    quorv_inside_leave(&record->leaving);
    return 0;
}

}  // extern "C"
