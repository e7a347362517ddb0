// Barriers. The last arrival of a cycle re-arms the countdown and releases
// the others with one post on the cycle's semaphore; each thread then
// tries to flip the phase, and the one that succeeds is the serial thread.
// A thread that passes and arrives again reads the flipped phase and waits
// on the other semaphore, so it cannot take a unit meant for a slower
// thread of the cycle before.
#include "barrier/barrier.h"
#include "mutex/mutex.h"
#include "semaphore/semaphore.h"

#include <errno.h>
#include <stdlib.h>

namespace {

// Waits for the caller's release. A barrier wait is not a cancellation
// point for a deferred thread: a request made meanwhile stays pending.
int wait_for_release(sem_t *sem) {
    quorv_thread_record *self = pthread_self();
    if (self == nullptr) {
        // Without a record nothing can cancel this thread; it still takes
        // its part in the cycle, or the others would wait for ever.
        return quorv_semaphore_wait_plain(sem) == 0 ? 0 : errno;
    }
    int old_state = PTHREAD_CANCEL_ENABLE;
    bool restore = self->cancel_type == PTHREAD_CANCEL_DEFERRED &&
                   pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state) == 0;
    int rc = sem_wait(sem) == 0 ? 0 : errno;
    if (restore) {
        pthread_setcancelstate(old_state, nullptr);
    }
    return rc;
}

}  // namespace

extern "C" {

int QUORV_CALL pthread_barrier_init(pthread_barrier_t *barrier, const pthread_barrierattr_t *attr,
                                    unsigned int count) noexcept {
    // The last arrival posts count - 1 units at once, and the countdown is
    // a signed 32-bit value: a larger count could never complete a cycle.
    if (barrier == nullptr || count == 0 || count - 1 > static_cast<unsigned>(QUORV_SEM_MAX_COUNT)) {
        return EINVAL;
    }
    auto *record = static_cast<quorv_barrier_record *>(calloc(1, sizeof(quorv_barrier_record)));
    if (record == nullptr) {
        return ENOMEM;
    }
    record->pshared = attr != nullptr && *attr != nullptr ? (*attr)->pshared : PTHREAD_PROCESS_PRIVATE;
    record->remaining = static_cast<LONG>(count);
    record->count = count;
    record->phase = 0;
    if (sem_init(&record->release_sems[0], record->pshared, 0) != 0) {
        free(record);
        return ENOMEM;
    }
    if (sem_init(&record->release_sems[1], record->pshared, 0) != 0) {
        sem_destroy(&record->release_sems[0]);
        free(record);
        return ENOMEM;
    }
    *barrier = record;
    return 0;
}

int QUORV_CALL pthread_barrier_destroy(pthread_barrier_t *barrier) noexcept {
    if (barrier == nullptr || *barrier == nullptr) {
        return EINVAL;
    }
    quorv_barrier_record *record = *barrier;
    *barrier = nullptr;
    if (sem_destroy(&record->release_sems[0]) != 0) {
        int rc = errno;
        *barrier = record;
        return rc;
    }
    if (sem_destroy(&record->release_sems[1]) != 0) {
        int rc = errno;
        sem_init(&record->release_sems[0], record->pshared, 0);
        *barrier = record;
        return rc;
    }
    free(record);
    return 0;
}

int QUORV_CALL pthread_barrier_wait(pthread_barrier_t *barrier) {
    if (barrier == nullptr || *barrier == nullptr) {
        return EINVAL;
    }
    quorv_barrier_record *record = *barrier;
    LONG p = record->phase;
    int rc = 0;
    if (InterlockedDecrement(&record->remaining) == 0) {
        // Re-armed before anyone is released: a released thread may arrive
        // for the next cycle at once.
        record->remaining = static_cast<LONG>(record->count);
        if (record->count > 1 &&
            sem_post_multiple(&record->release_sems[p], static_cast<int>(record->count - 1)) != 0) {
            rc = errno;
        }
    } else {
        rc = wait_for_release(&record->release_sems[p]);
    }
    if (rc != 0) {
        return rc;
    }
    return quorv_compare_exchange(&record->phase, 1 - p, p) == p ? PTHREAD_BARRIER_SERIAL_THREAD : 0;
}

}  // extern "C"
