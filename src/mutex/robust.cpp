// Robust mutexes: what a lock finds when the holder before it ended holding
// the mutex, and the walk that lets the mutexes of an ending thread go.
// The lock word knows nothing of this: an ending holder releases its words
// as an unlock would, and the state beside the word tells the next holder
// what happened.
#include "mutex/mutex.h"

#include <errno.h>

int quorv_robust_acquired(quorv_mutex_record *m, quorv_thread_record *owner) {
    LONG state = m->robust_state;
    if (state == QUORV_ROBUST_NOT_RECOVERABLE) {
        // Nobody may hold it: let it go again, which wakes the next waiter
        // to find the same.
        m->owner = nullptr;
        quorv_lock_word_release(&m->state);
        return ENOTRECOVERABLE;
    }
    m->robust_prev = nullptr;
    m->robust_next = owner->robust_held;
    if (owner->robust_held != nullptr) {
        owner->robust_held->robust_prev = m;
    }
    owner->robust_held = m;
    return state == QUORV_ROBUST_ABANDONED ? EOWNERDEAD : 0;
}

void quorv_robust_released(quorv_mutex_record *m, quorv_thread_record *self) {
    if (m->robust_prev != nullptr) {
        m->robust_prev->robust_next = m->robust_next;
    } else {
        self->robust_held = m->robust_next;
    }
    if (m->robust_next != nullptr) {
        m->robust_next->robust_prev = m->robust_prev;
    }
    m->robust_next = nullptr;
    m->robust_prev = nullptr;
    if (m->robust_state == QUORV_ROBUST_ABANDONED) {
        m->robust_state = QUORV_ROBUST_NOT_RECOVERABLE;
    }
}

void quorv_robust_abandon(quorv_thread_record *record) {
    quorv_mutex_record *m = record->robust_held;
    record->robust_held = nullptr;
    while (m != nullptr) {
        // Read first: once released, the mutex may be taken, unlocked,
        // destroyed and freed by another thread.
        quorv_mutex_record *next = m->robust_next;
        m->robust_next = nullptr;
        m->robust_prev = nullptr;
        if (m->robust_state == QUORV_ROBUST_CONSISTENT) {
            m->robust_state = QUORV_ROBUST_ABANDONED;
        }
        m->hold_depth = 0;
        m->owner = nullptr;
        quorv_lock_word_release(&m->state);
        m = next;
    }
}

extern "C" {

// Only the holder of an abandoned robust mutex may declare it mended.
int QUORV_CALL pthread_mutex_consistent(pthread_mutex_t *mutex) noexcept {
    // A static word not yet made is no robust mutex, whatever its kind.
    if (mutex == nullptr || *mutex == nullptr || quorv_mutex_static_kind(*mutex) >= 0 ||
        ((*mutex)->kind & QUORV_MUTEX_ROBUST) == 0) {
        return EINVAL;
    }
    quorv_mutex_record *m = *mutex;
    quorv_thread_record *self = quorv_current_record();
    if (self == nullptr || !quorv_mutex_held_by(m, self)) {
        return EPERM;
    }
    if (m->robust_state != QUORV_ROBUST_ABANDONED) {
        return EINVAL;
    }
    m->robust_state = QUORV_ROBUST_CONSISTENT;
    return 0;
}

}  // extern "C"
