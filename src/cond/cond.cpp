// Condition variables: creation, destruction, static words and the
// process-wide registry that the time-change handler walks.
#include "cond/cond.h"
#include "frame/static_word.h"

#include "mutex/mutex.h"

#include <assert.h>
#include <stdlib.h>

static_assert(sizeof(pthread_cond_t) == sizeof(void *), "condition variable word");
static_assert(sizeof(pthread_condattr_t) == sizeof(void *), "condition attribute word");
static_assert(sizeof(quorv_cond_wait_context) == 3 * sizeof(void *), "wait context: three words");

namespace {

// REQUIRES: quorv_cond_registry_lock
void registry_append(quorv_cond_record *cv) {
    cv->next_cond = nullptr;
    cv->prev_cond = quorv_cond_registry_last;
    if (quorv_cond_registry_last != nullptr) {
        quorv_cond_registry_last->next_cond = cv;
    }
    quorv_cond_registry_last = cv;
    if (quorv_cond_registry_first == nullptr) {
        quorv_cond_registry_first = cv;
    }
}

// REQUIRES: quorv_cond_registry_lock
void registry_remove(quorv_cond_record *cv) {
    if (cv == quorv_cond_registry_first) {
        quorv_cond_registry_first = cv->next_cond;
    } else {
        cv->prev_cond->next_cond = cv->next_cond;
    }
    if (cv == quorv_cond_registry_last) {
        quorv_cond_registry_last = cv->prev_cond;
    } else {
        cv->next_cond->prev_cond = cv->prev_cond;
    }
}

// The error number a semaphore call just set, or 0 when it succeeded.
int sem_error(int rc) {
    return rc == 0 ? 0 : errno;
}

}  // namespace

int quorv_cond_static_init(pthread_cond_t *cond) {
    return quorv_static_word_create(cond, &quorv_cond_setup_lock,
                                    [](pthread_cond_t *word) { return pthread_cond_init(word, nullptr); });
}

extern "C" {

int QUORV_CALL pthread_cond_init(pthread_cond_t *cond, const pthread_condattr_t *attr) noexcept {
    if (cond == nullptr) {
        return EINVAL;
    }
    if (attr != nullptr && *attr != nullptr && (*attr)->pshared == PTHREAD_PROCESS_SHARED) {
        *cond = nullptr;
        return ENOSYS;
    }
    auto *cv = static_cast<quorv_cond_record *>(calloc(1, sizeof(quorv_cond_record)));
    if (cv == nullptr) {
        *cond = nullptr;
        return ENOMEM;
    }
    cv->enrolled_count = 0;
    cv->selected_count = 0;
    cv->abandoned_count = 0;
    int result = 0;
    if (sem_init(&cv->gate_sem, 0, 1) != 0) {
        result = errno;
    } else if (sem_init(&cv->sleep_sem, 0, 0) != 0) {
        result = errno;
        sem_destroy(&cv->gate_sem);
    } else if ((result = pthread_mutex_init(&cv->count_lock, nullptr)) != 0) {
        sem_destroy(&cv->sleep_sem);
        sem_destroy(&cv->gate_sem);
    }
    if (result != 0) {
        free(cv);
        *cond = nullptr;
        return result;
    }

    EnterCriticalSection(&quorv_cond_registry_lock);
    registry_append(cv);
    LeaveCriticalSection(&quorv_cond_registry_lock);
    *cond = cv;
    return 0;
}

int QUORV_CALL pthread_cond_destroy(pthread_cond_t *cond) noexcept {
    if (cond == nullptr || *cond == nullptr) {
        return EINVAL;
    }
    if (*cond == PTHREAD_COND_INITIALIZER) {
        return quorv_static_word_destroy(cond, &quorv_cond_setup_lock);
    }

    quorv_cond_record *cv = *cond;
    int result = 0;
    EnterCriticalSection(&quorv_cond_registry_lock);
    // Holding the gate: no waiter can enrol and no cycle is open (taking it
    // waits out the open one).
    if (quorv_semaphore_wait_plain(&cv->gate_sem) != 0) {
        result = errno;
    } else if ((result = pthread_mutex_trylock(&cv->count_lock)) != 0) {
        // A signaller or a leaving waiter is inside; try again later.
        sem_post(&cv->gate_sem);
    } else if (cv->enrolled_count > cv->abandoned_count) {
        int gate_error = sem_error(sem_post(&cv->gate_sem));
        int unlock_error = pthread_mutex_unlock(&cv->count_lock);
        result = gate_error != 0 ? gate_error : unlock_error != 0 ? unlock_error : EBUSY;
    } else {
        assert(cv->selected_count == 0);  // the gate is ours: no cycle is open
        *cond = nullptr;
        int gate_error = sem_error(sem_destroy(&cv->gate_sem));
        int sleep_error = sem_error(sem_destroy(&cv->sleep_sem));
        int lock_error = pthread_mutex_unlock(&cv->count_lock);
        if (lock_error == 0) {
            lock_error = pthread_mutex_destroy(&cv->count_lock);
        }
        registry_remove(cv);
        free(cv);
        result = gate_error != 0 ? gate_error : sleep_error != 0 ? sleep_error : lock_error;
    }
    LeaveCriticalSection(&quorv_cond_registry_lock);
    return result;
}

int QUORV_CALL pthread_timechange_handler_np(void *) noexcept {
    int result = 0;
    EnterCriticalSection(&quorv_cond_registry_lock);
    for (quorv_cond_record *cv = quorv_cond_registry_first; cv != nullptr; cv = cv->next_cond) {
        pthread_cond_t word = cv;
        if (pthread_cond_broadcast(&word) != 0) {
            result = EAGAIN;
            break;
        }
    }
    LeaveCriticalSection(&quorv_cond_registry_lock);
    return result;
}

}  // extern "C"
