// Read-write locks with writer preference.
//
// A reader counts its entry under entry_mutex and its exit under
// exit_mutex, so entering and leaving readers do not contend. A writer
// takes entry_mutex first, which stops new readers, then exit_mutex, and
// waits on readers_gone until the readers it counted have left. It holds
// both mutexes until it unlocks.
#include "rwlock/rwlock.h"
#include "frame/static_word.h"

#include <assert.h>
#include <errno.h>
#include <stdlib.h>

namespace {

quorv_rwlock_record *const STATIC_WORD = PTHREAD_RWLOCK_INITIALIZER;

quorv_rwlock_record *load_word(pthread_rwlock_t *lock) {
    return __atomic_load_n(lock, __ATOMIC_ACQUIRE);
}

// How a lock operation waits for a mutex.
enum class wait_mode { blocking, attempt, until };

int take(pthread_mutex_t *mutex, wait_mode mode, const struct timespec *deadline) {
    switch (mode) {
    case wait_mode::attempt:
        return pthread_mutex_trylock(mutex);
    case wait_mode::until:
        return pthread_mutex_timedlock(mutex, deadline);
    case wait_mode::blocking:
        break;
    }
    return pthread_mutex_lock(mutex);
}

// The usable record behind the word, creating a static lock on first use.
int resolve(pthread_rwlock_t *lock, quorv_rwlock_record **out) {
    if (lock == nullptr) {
        return EINVAL;
    }
    quorv_rwlock_record *record = load_word(lock);
    if (record == STATIC_WORD) {
        int rc = quorv_rwlock_static_init(lock);
        if (rc != 0) {
            return rc;
        }
        record = load_word(lock);
    }
    if (record == nullptr || record->validity != QUORV_RWLOCK_VALID) {
        return EINVAL;
    }
    *out = record;
    return 0;
}

// REQUIRES: exit_mutex held.
void fold(quorv_rwlock_record *record) {
    record->readers_in -= record->readers_out;
    record->readers_out = 0;
}

// Resolves the word and takes entry_mutex, as readers and writers begin.
int enter(pthread_rwlock_t *lock, wait_mode mode, const struct timespec *deadline,
          quorv_rwlock_record **out) {
    int rc = resolve(lock, out);
    return rc != 0 ? rc : take(&(*out)->entry_mutex, mode, deadline);
}

int reader_enter(pthread_rwlock_t *lock, wait_mode mode, const struct timespec *deadline) {
    quorv_rwlock_record *record;
    int rc = enter(lock, mode, deadline, &record);
    if (rc != 0) {
        return rc;
    }
    if (++record->readers_in == QUORV_RWLOCK_FOLD_AT) {
        // A try-reader has already got in; only a deadline may stop it now.
        rc = take(&record->exit_mutex, mode == wait_mode::until ? mode : wait_mode::blocking,
                  deadline);
        if (rc == 0) {
            fold(record);
            rc = pthread_mutex_unlock(&record->exit_mutex);
        }
        if (rc != 0) {
            // A reader that reports a failure holds no read lock; the next
            // entry folds again.
            --record->readers_in;
            pthread_mutex_unlock(&record->entry_mutex);
            return rc;
        }
    }
    return pthread_mutex_unlock(&record->entry_mutex);
}

int writer_enter(pthread_rwlock_t *lock, wait_mode mode, const struct timespec *deadline) {
    quorv_rwlock_record *record;
    int rc = enter(lock, mode, deadline, &record);
    if (rc != 0) {
        return rc;
    }
    // From here no reader can enter.
    rc = take(&record->exit_mutex, mode, deadline);
    if (rc != 0) {
        int unlocked = pthread_mutex_unlock(&record->entry_mutex);
        return mode == wait_mode::attempt && unlocked != 0 ? unlocked : rc;
    }
    if (record->readers_out > 0) {
        fold(record);
    }
    if (record->readers_in > 0) {
        if (mode == wait_mode::attempt) {
            rc = pthread_mutex_unlock(&record->exit_mutex);
            if (rc != 0) {
                pthread_mutex_unlock(&record->entry_mutex);
                return rc;
            }
            rc = pthread_mutex_unlock(&record->entry_mutex);
            return rc != 0 ? rc : EBUSY;
        }
        // Each leaving reader counts up; the one that reaches 0 signals.
        record->readers_out = -record->readers_in;
        // The frame lives here, in the writer's own storage: an unwind from
        // the condition wait runs it with both mutexes held again.
        quorv_cleanup_frame frame;
        bool pushed = quorv_push_cleanup(&frame, quorv_rwlock_wait_cleanup, record) == 0;
        do {
            rc = mode == wait_mode::until
                     ? pthread_cond_timedwait(&record->readers_gone, &record->exit_mutex, deadline)
                     : pthread_cond_wait(&record->readers_gone, &record->exit_mutex);
        } while (rc == 0 && record->readers_out < 0);
        if (pushed) {
            quorv_pop_cleanup(rc != 0);
        } else if (rc != 0) {
            // Not on the stack (the thread could get no record, so nothing
            // can cancel it either): undo the wait by hand.
            quorv_rwlock_wait_cleanup(record);
        }
        if (rc != 0) {
            return rc;
        }
        assert(record->readers_out == 0);
        record->readers_in = 0;
    }
    record->writer_held = 1;
    return 0;
}

}  // namespace

void quorv_rwlock_wait_cleanup(void *arg) {
    auto *record = static_cast<quorv_rwlock_record *>(arg);
    assert(record->readers_out <= 0 && record->writer_held == 0);
    // As if the writer had never come: the readers still inside stay counted.
    record->readers_in = -record->readers_out;
    record->readers_out = 0;
    pthread_mutex_unlock(&record->exit_mutex);
    pthread_mutex_unlock(&record->entry_mutex);
}

int quorv_rwlock_static_init(pthread_rwlock_t *lock) {
    return quorv_static_word_create(lock, &quorv_rwlock_setup_lock,
                                    [](pthread_rwlock_t *word) { return pthread_rwlock_init(word, nullptr); });
}

extern "C" {

int QUORV_CALL pthread_rwlock_init(pthread_rwlock_t *lock, const pthread_rwlockattr_t *attr) noexcept {
    if (lock == nullptr) {
        return EINVAL;
    }
    if (attr != nullptr && *attr != nullptr && (*attr)->pshared != PTHREAD_PROCESS_PRIVATE) {
        *lock = nullptr;
        return EINVAL;
    }
    auto *record = static_cast<quorv_rwlock_record *>(calloc(1, sizeof(quorv_rwlock_record)));
    if (record == nullptr) {
        *lock = nullptr;
        return ENOMEM;
    }
    int rc = pthread_mutex_init(&record->entry_mutex, nullptr);
    if (rc == 0) {
        rc = pthread_mutex_init(&record->exit_mutex, nullptr);
        if (rc == 0) {
            rc = pthread_cond_init(&record->readers_gone, nullptr);
            if (rc != 0) {
                pthread_mutex_destroy(&record->exit_mutex);
            }
        }
        if (rc != 0) {
            pthread_mutex_destroy(&record->entry_mutex);
        }
    }
    if (rc != 0) {
        free(record);
        *lock = nullptr;
        return rc;
    }
    record->validity = QUORV_RWLOCK_VALID;
    __atomic_store_n(lock, record, __ATOMIC_RELEASE);
    return 0;
}

int QUORV_CALL pthread_rwlock_destroy(pthread_rwlock_t *lock) noexcept {
    if (lock == nullptr || *lock == nullptr) {
        return EINVAL;
    }
    quorv_rwlock_record *record = load_word(lock);
    if (record == STATIC_WORD) {
        return quorv_static_word_destroy(lock, &quorv_rwlock_setup_lock);
    }
    if (record->validity != QUORV_RWLOCK_VALID) {
        return EINVAL;
    }
    // A writer holds entry_mutex for as long as it holds or waits for the
    // lock: try it, so that destroying a write-held lock reports EBUSY
    // instead of blocking (for ever, when the caller is that writer).
    int rc = pthread_mutex_trylock(&record->entry_mutex);
    if (rc != 0) {
        return rc;
    }
    rc = pthread_mutex_lock(&record->exit_mutex);
    if (rc != 0) {
        pthread_mutex_unlock(&record->entry_mutex);
        return rc;
    }
    if (record->writer_held > 0 || record->readers_in > record->readers_out) {
        int first = pthread_mutex_unlock(&record->exit_mutex);
        int second = pthread_mutex_unlock(&record->entry_mutex);
        return first != 0 ? first : second != 0 ? second : EBUSY;
    }
    record->validity = 0;
    rc = pthread_mutex_unlock(&record->exit_mutex);
    if (rc != 0) {
        pthread_mutex_unlock(&record->entry_mutex);
        return rc;
    }
    rc = pthread_mutex_unlock(&record->entry_mutex);
    if (rc != 0) {
        return rc;
    }
    *lock = nullptr;
    int cond_rc = pthread_cond_destroy(&record->readers_gone);
    int exit_rc = pthread_mutex_destroy(&record->exit_mutex);
    int entry_rc = pthread_mutex_destroy(&record->entry_mutex);
    free(record);
    return cond_rc != 0 ? cond_rc : exit_rc != 0 ? exit_rc : entry_rc;
}

int QUORV_CALL pthread_rwlock_rdlock(pthread_rwlock_t *lock) noexcept {
    return reader_enter(lock, wait_mode::blocking, nullptr);
}

int QUORV_CALL pthread_rwlock_tryrdlock(pthread_rwlock_t *lock) noexcept {
    return reader_enter(lock, wait_mode::attempt, nullptr);
}

int QUORV_CALL pthread_rwlock_timedrdlock(pthread_rwlock_t *lock,
                                          const struct timespec *abstime) noexcept {
    return reader_enter(lock, wait_mode::until, abstime);
}

int QUORV_CALL pthread_rwlock_wrlock(pthread_rwlock_t *lock) {
    return writer_enter(lock, wait_mode::blocking, nullptr);
}

int QUORV_CALL pthread_rwlock_trywrlock(pthread_rwlock_t *lock) noexcept {
    return writer_enter(lock, wait_mode::attempt, nullptr);
}

int QUORV_CALL pthread_rwlock_timedwrlock(pthread_rwlock_t *lock, const struct timespec *abstime) {
    return writer_enter(lock, wait_mode::until, abstime);
}

int QUORV_CALL pthread_rwlock_unlock(pthread_rwlock_t *lock) noexcept {
    if (lock == nullptr) {
        return EINVAL;
    }
    quorv_rwlock_record *record = load_word(lock);
    if (record == nullptr) {
        return EINVAL;
    }
    if (record == STATIC_WORD) {
        return 0;   // never used: nothing to release, and nothing is created
    }
    if (record->validity != QUORV_RWLOCK_VALID) {
        return EINVAL;
    }
    // While a writer holds the lock no reader is inside, so only the
    // writer's own release can find writer_held at 1.
    if (record->writer_held != 0) {
        --record->writer_held;
        int first = pthread_mutex_unlock(&record->exit_mutex);
        int second = pthread_mutex_unlock(&record->entry_mutex);
        return first != 0 ? first : second;
    }
    int rc = pthread_mutex_lock(&record->exit_mutex);
    if (rc != 0) {
        return rc;
    }
    int signal_rc = 0;
    // readers_out reaches 0 from below only for the last reader that a
    // waiting writer counted; without a writer it only grows above 0.
    if (++record->readers_out == 0) {
        signal_rc = pthread_cond_signal(&record->readers_gone);
    }
    rc = pthread_mutex_unlock(&record->exit_mutex);
    return signal_rc != 0 ? signal_rc : rc;
}

}  // extern "C"
