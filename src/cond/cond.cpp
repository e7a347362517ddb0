// Condition variables: creation, destruction, static words and the
// process-wide registry that the time-change handler walks.
#include "cond/cond.h"
#include "cancel/defer.h"
#include "check/check.h"
#include "frame/static_word.h"

#include "mutex/lock_word.h"
#include "park/park.h"

#include <stdlib.h>

// A condition variable is a heap record that the caller's word points to, linked into a registry
// list under one lock. A word holding PTHREAD_COND_INITIALIZER gets its record at the first wait.
// Destruction undoes creation in stages: clear the word, unlink the record, wait for woken waiters
// to leave, then free it. The time-change handler broadcasts along the list, so sleeping waiters
// return and can recheck their deadlines.
static_assert(sizeof(pthread_cond_t) == sizeof(void *), "condition variable word");
static_assert(sizeof(pthread_condattr_t) == sizeof(void *), "condition attribute word");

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
    // The record must be on the list: one that is not the first is taken to have a predecessor.
    // Removing the sole record takes both first branches and leaves both ends null.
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
    auto *cv = static_cast<quorv_cond_record *>(quorv_calloc(1, sizeof(quorv_cond_record)));
    if (cv == nullptr) {
        *cond = nullptr;
        return ENOMEM;
    }
    cv->clock = attr != nullptr && *attr != nullptr ? (*attr)->clock : QUORV_DEADLINE_REALTIME;
    // Registered and published in one stretch: a redirect between the two
    // would leave a registered record that no word names.
    quorv_thread_record *held = quorv_shared_lock(&quorv_cond_registry_lock);
    registry_append(cv);
    LeaveCriticalSection(&quorv_cond_registry_lock);
    __atomic_store_n(cond, cv, __ATOMIC_RELEASE);
    quorv_defer_end(held);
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
    // Waited on while a waiter is queued: one already woken is on its way
    // out, which the drain below waits for.
    if (QUORV_CHECK_ON && __atomic_load_n(&cv->queued, __ATOMIC_ACQUIRE) != 0) {
        quorv_check_destroy_begin(cond, QUORV_CHECK_COND, QUORV_CHECK_SITE);
    }
    // One stretch to the free: a redirect in the drain would leave the
    // record to nobody.
    quorv_thread_record *held = quorv_shared_lock(&quorv_cond_registry_lock);
    quorv_lock_word_acquire(&cv->queue_lock);
    if (cv->queued != 0) {
        quorv_lock_word_release(&cv->queue_lock);
        quorv_shared_unlock(&quorv_cond_registry_lock, held);
        return EBUSY;
    }
    *cond = nullptr;
    quorv_lock_word_release(&cv->queue_lock);
    registry_remove(cv);
    LeaveCriticalSection(&quorv_cond_registry_lock);

    // Waiters already granted may still be on their way out; nobody queues
    // any more (the word is cleared, and a wait that began now is the
    // caller's error), so their count only falls.
    quorv_inside_drain(&cv->inside);
    quorv_free(cv);
    quorv_defer_end(held);
    return 0;
}

int QUORV_CALL pthread_timechange_handler_np(void *) noexcept {
    int result = 0;
    quorv_thread_record *held = quorv_shared_lock(&quorv_cond_registry_lock);
    for (quorv_cond_record *cv = quorv_cond_registry_first; cv != nullptr; cv = cv->next_cond) {
        pthread_cond_t word = cv;
        if (pthread_cond_broadcast(&word) != 0) {
            result = EAGAIN;
            break;
        }
    }
    quorv_shared_unlock(&quorv_cond_registry_lock, held);
    return result;
}

}  // extern "C"
