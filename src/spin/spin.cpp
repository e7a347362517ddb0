// Spin locks. Spinning can only help while the holder runs on another
// processor; with one processor a waiter would burn its whole time slice,
// so such a process gets a sleeping lock instead.
#include "spin/spin.h"
#include "cancel/defer.h"
#include "check/check.h"
#include "frame/static_word.h"
#include "mutex/mutex.h"
#include "park/park.h"
#include "sched/sched.h"

#include <errno.h>
#include <stdlib.h>

namespace {

quorv_spin_record *const STATIC_WORD = PTHREAD_SPINLOCK_INITIALIZER;

quorv_spin_record *load_word(pthread_spinlock_t *lock) {
    return __atomic_load_n(lock, __ATOMIC_ACQUIRE);
}

// One locked compare-exchange, inline: the value found.
LONG exchange_state(quorv_spin_record *record, LONG to, LONG from) {
    return InterlockedCompareExchange(&record->lock_state, to, from);
}

// The record behind the word, creating a static lock on first use.
__attribute__((always_inline)) inline int resolve(pthread_spinlock_t *lock, quorv_spin_record **out) {
    if (lock == nullptr) {
        return EINVAL;
    }
    quorv_spin_record *record = load_word(lock);
    if (record == STATIC_WORD) {
        int rc = quorv_spin_static_init(lock);
        if (rc != 0) {
            return rc;
        }
        record = load_word(lock);
    }
    if (record == nullptr) {
        return EINVAL;
    }
    *out = record;
    return 0;
}

// A normal-kind mutex, private unless pshared asks otherwise (which the
// mutex refuses for PTHREAD_PROCESS_SHARED).
int make_fallback_mutex(quorv_spin_record *record, int pshared) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc == 0) {
        attr->pshared = pshared;
        rc = pthread_mutex_init(&record->fallback_mutex, &attr);
        if (rc == 0) {
            record->lock_state = QUORV_SPIN_BY_MUTEX;
        }
        pthread_mutexattr_destroy(&attr);
    }
    return rc;
}

// The body of pthread_spin_init, also for a static initialiser's lock: the
// checking mode sees only the program's own inits.
int make(pthread_spinlock_t *lock, int pshared) {
    if (lock == nullptr) {
        return EINVAL;
    }
    int processors = 1;
    if (quorv_processor_count(&processors) != 0) {
        processors = 1;
    }
    bool spinning = processors > 1;
    if (spinning && pshared == PTHREAD_PROCESS_SHARED) {
        return ENOSYS;
    }
    auto *record = static_cast<quorv_spin_record *>(quorv_calloc(1, sizeof(quorv_spin_record)));
    if (record == nullptr) {
        return ENOMEM;
    }
    int rc = 0;
    if (spinning) {
        record->lock_state = QUORV_SPIN_FREE;
    } else {
        rc = make_fallback_mutex(record, pshared);
    }
    if (rc != 0) {
        quorv_free(record);
        *lock = nullptr;
        return rc;
    }
    __atomic_store_n(lock, record, __ATOMIC_RELEASE);
    return 0;
}

}  // namespace

// Out of line, so that the common case of resolve (the lock exists) stays a
// read of the word inside lock and trylock.
__attribute__((noinline)) int quorv_spin_static_init(pthread_spinlock_t *lock) {
    return quorv_static_word_create(lock, &quorv_spin_setup_lock, [](pthread_spinlock_t *word) {
        return make(word, PTHREAD_PROCESS_PRIVATE);
    });
}

extern "C" {

int QUORV_CALL pthread_spin_init(pthread_spinlock_t *lock, int pshared) noexcept {
    if (lock != nullptr && QUORV_CHECK_ON) {
        quorv_check_made(lock);
    }
    return make(lock, pshared);
}

}  // extern "C"

namespace {

int destroy_plain(pthread_spinlock_t *lock) {
    if (lock == nullptr || *lock == nullptr) {
        return EINVAL;
    }
    quorv_spin_record *record = load_word(lock);
    if (record == STATIC_WORD) {
        return quorv_static_word_destroy(lock, &quorv_spin_setup_lock);
    }
    int rc;
    if (record->lock_state == QUORV_SPIN_BY_MUTEX) {
        rc = pthread_mutex_destroy(&record->fallback_mutex);
    } else {
        // Only a free lock may be destroyed; a held one stays held and usable.
        rc = exchange_state(record, QUORV_SPIN_DESTROYED, QUORV_SPIN_FREE) == QUORV_SPIN_FREE ? 0 : EINVAL;
    }
    if (rc == 0) {
        *lock = nullptr;
        quorv_free(record);
    }
    return rc;
}

__attribute__((always_inline)) inline int lock_plain(pthread_spinlock_t *lock) {
    quorv_spin_record *record;
    int rc = resolve(lock, &record);
    if (rc != 0) {
        return rc;
    }
    LONG seen;
    while ((seen = exchange_state(record, QUORV_SPIN_TAKEN, QUORV_SPIN_FREE)) == QUORV_SPIN_TAKEN) {
        // Wait on plain reads, so the waiters do not keep pulling the line
        // away from the holder, and tell the processor this is a spin.
        while (record->lock_state == QUORV_SPIN_TAKEN) {
            quorv_spin_pause();
        }
    }
    if (seen == QUORV_SPIN_FREE) {
        return 0;
    }
    return seen == QUORV_SPIN_BY_MUTEX ? quorv_mutex_lock_plain(&record->fallback_mutex) : EINVAL;
}

__attribute__((always_inline)) inline int trylock_plain(pthread_spinlock_t *lock) {
    quorv_spin_record *record;
    int rc = resolve(lock, &record);
    if (rc != 0) {
        return rc;
    }
    switch (exchange_state(record, QUORV_SPIN_TAKEN, QUORV_SPIN_FREE)) {
    case QUORV_SPIN_FREE:
        return 0;
    case QUORV_SPIN_TAKEN:
        return EBUSY;
    case QUORV_SPIN_BY_MUTEX:
        return quorv_mutex_trylock_plain(&record->fallback_mutex);
    default:
        return EINVAL;
    }
}

__attribute__((always_inline)) inline int unlock_plain(pthread_spinlock_t *lock) {
    if (lock == nullptr) {
        return EINVAL;
    }
    quorv_spin_record *record = load_word(lock);
    if (record == nullptr) {
        return EINVAL;
    }
    if (record == STATIC_WORD) {
        return EPERM;   // never created, so never held; not created here
    }
    switch (exchange_state(record, QUORV_SPIN_FREE, QUORV_SPIN_TAKEN)) {
    case QUORV_SPIN_FREE:
        return EPERM;
    case QUORV_SPIN_TAKEN:
        return 0;
    case QUORV_SPIN_BY_MUTEX:
        return quorv_mutex_unlock_plain(&record->fallback_mutex);
    default:
        return EINVAL;
    }
}

__attribute__((noinline)) int checked_lock(pthread_spinlock_t *lock, quorv_check_how how, void *site) {
    quorv_check_lock_begin(lock, QUORV_CHECK_SPIN, how, site);
    // A lock that would spin now shows in the picture of waits: it has no
    // deadline, and spins for ever behind a holder that sleeps for ever.
    quorv_spin_record *record = how == QUORV_CHECK_ATTEMPT || lock == nullptr ? nullptr : load_word(lock);
    bool waits = false;
    if (record != nullptr && record != STATIC_WORD) {
        LONG seen = record->lock_state;
        waits = seen == QUORV_SPIN_TAKEN ||
                (seen == QUORV_SPIN_BY_MUTEX && quorv_mutex_looks_held(&record->fallback_mutex));
    }
    if (waits) {
        quorv_check_wait_begin(lock, QUORV_CHECK_SPIN, site, nullptr, false);
    }
    int rc = how == QUORV_CHECK_ATTEMPT ? trylock_plain(lock) : lock_plain(lock);
    if (waits) {
        quorv_check_wait_end();
    }
    quorv_check_lock_end(lock, QUORV_CHECK_SPIN, how, site, rc == 0);
    return rc;
}

__attribute__((noinline)) int checked_unlock(pthread_spinlock_t *lock, void *site) {
    quorv_check_unlock(lock, QUORV_CHECK_SPIN, site);
    return unlock_plain(lock);
}

__attribute__((noinline)) int checked_destroy(pthread_spinlock_t *lock, void *site) {
    return quorv_check_destroying(lock, QUORV_CHECK_SPIN, site, destroy_plain);
}

}  // namespace

extern "C" {

int QUORV_CALL pthread_spin_destroy(pthread_spinlock_t *lock) noexcept {
    if (QUORV_CHECK_ON) {
        return checked_destroy(lock, QUORV_CHECK_SITE);
    }
    return destroy_plain(lock);
}

int QUORV_CALL pthread_spin_lock(pthread_spinlock_t *lock) noexcept {
    if (QUORV_CHECK_ON) {
        return checked_lock(lock, QUORV_CHECK_BLOCKING, QUORV_CHECK_SITE);
    }
    return lock_plain(lock);
}

int QUORV_CALL pthread_spin_trylock(pthread_spinlock_t *lock) noexcept {
    if (QUORV_CHECK_ON) {
        return checked_lock(lock, QUORV_CHECK_ATTEMPT, QUORV_CHECK_SITE);
    }
    return trylock_plain(lock);
}

int QUORV_CALL pthread_spin_unlock(pthread_spinlock_t *lock) noexcept {
    if (QUORV_CHECK_ON) {
        return checked_unlock(lock, QUORV_CHECK_SITE);
    }
    return unlock_plain(lock);
}

}  // extern "C"
