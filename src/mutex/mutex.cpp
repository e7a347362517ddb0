// The library mutex: creation, destruction, lock, trylock and unlock over
// the lock word.
//
// Uncontended, a lock and an unlock are one compare-exchange each. A
// contended lock spins briefly and parks; an unlock's last access to the
// record is the compare-exchange that frees (or hands over) the lock word,
// so a thread that locks and unlocks after it may destroy and free the
// mutex at once.
#include "mutex/mutex.h"
#include "check/check.h"
#include "frame/static_word.h"
#include "cancel/defer.h"
#include "tsd/tsd.h"

#include <errno.h>
#include <stdlib.h>

// The words are one pointer each: the record's address, 0, or -1.
static_assert(sizeof(pthread_mutex_t) == sizeof(void *), "mutex word");
static_assert(sizeof(pthread_mutexattr_t) == sizeof(void *), "mutex attribute word");

namespace {

// The caller's record as pthread_self gives it, read inline once it exists.
quorv_thread_record *calling_thread() {
    auto *self = static_cast<quorv_thread_record *>(quorv_key_value(quorv_record_key));
    return self != nullptr ? self : pthread_self();
}

// A mutex whose record exists (not a static word still to be made).
bool made(const quorv_mutex_record *m) {
    return m != nullptr && quorv_mutex_static_kind(m) < 0;
}

int create(pthread_mutex_t *mutex, int kind, int prioceiling) {
    auto *m = static_cast<quorv_mutex_record *>(quorv_calloc(1, sizeof(quorv_mutex_record)));
    if (m == nullptr) {
        *mutex = nullptr;
        return ENOMEM;
    }
    m->kind = kind;
    m->prioceiling = prioceiling;
    // Published only complete: the word is read by other threads unlocked.
    __atomic_store_n(mutex, m, __ATOMIC_RELEASE);
    return 0;
}

// The contended lock, in a stretch (cancel/defer.h): an asynchronous
// cancel neither moves the thread out of the wait nor is lost in it, but
// is acted on once the mutex is the caller's.
__attribute__((noinline)) int lock_contended(quorv_mutex_record *m, quorv_thread_record *owner) {
    quorv_thread_record *held = quorv_defer_begin();
    quorv_lock_word_wait(&m->state, nullptr);
    int rc = quorv_mutex_acquired(m, owner);
    quorv_defer_end(held);
    return rc;
}

// A robust mutex is the lock meant to outlive a holder that ends anywhere:
// its lock, uncontended too, is one stretch from the word's acquisition to
// its place on the holder's list, so that an asynchronous cancel never
// ends a thread that holds the word without its end knowing it (every
// later lock would wait for ever). The holder's record is at hand: no
// lookup is added.
__attribute__((noinline)) int lock_robust(quorv_mutex_record *m, quorv_thread_record *owner) {
    quorv_thread_record *held = quorv_defer_begin_as(owner);
    if (InterlockedCompareExchange(&m->state, QUORV_LOCK_HELD, 0) != 0) {
        quorv_lock_word_wait(&m->state, nullptr);
    }
    int rc = quorv_mutex_acquired(m, owner);
    quorv_defer_end(held);
    return rc;
}

}  // namespace

int quorv_mutex_entry(pthread_mutex_t *mutex, quorv_mutex_record **out,
                      quorv_thread_record **owner) {
    if (mutex == nullptr || *mutex == nullptr) {
        return EINVAL;
    }
    if (quorv_mutex_static_kind(*mutex) >= 0) {
        int rc = quorv_mutex_static_init(mutex);
        if (rc != 0) {
            return rc;
        }
    }
    // The recursive and errorcheck kinds name their holder by its thread
    // record: a caller that has none and cannot get one could take the
    // mutex but never give it back, so it is refused before it takes it.
    // The normal kind never needs the caller's record, so the library's
    // internal locks work in a thread that has none.
    quorv_thread_record *self = QUORV_ANONYMOUS_OWNER;
    if ((*mutex)->kind != PTHREAD_MUTEX_NORMAL) {
        self = calling_thread();
        if (self == nullptr) {
            return ENOMEM;
        }
    }
    *out = *mutex;
    *owner = self;
    return 0;
}

int quorv_mutex_relock(quorv_mutex_record *m) {
    switch (quorv_mutex_type(m)) {
    case PTHREAD_MUTEX_RECURSIVE:
        ++m->hold_depth;
        return 0;
    case PTHREAD_MUTEX_ERRORCHECK:
        return EDEADLK;
    default:
        return QUORV_MUTEX_NOT_RELOCKED;
    }
}

void quorv_mutex_take_ownership(quorv_mutex_record *m, quorv_thread_record *owner) {
    m->hold_depth = 1;
    if (owner != QUORV_ANONYMOUS_OWNER) {
        m->owner_generation = owner->generation;
    }
    m->owner = owner;
}

int quorv_mutex_static_init(pthread_mutex_t *mutex) {
    quorv_mutex_record *initial = *mutex;
    int kind = quorv_mutex_static_kind(initial);
    return quorv_static_word_create(mutex, initial, &quorv_mutex_setup_lock,
                                    [kind](pthread_mutex_t *word) { return create(word, kind, 0); });
}

extern "C" {

int QUORV_CALL pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr) noexcept {
    if (mutex == nullptr) {
        return EINVAL;
    }
    if (QUORV_CHECK_ON) {
        quorv_check_made(mutex);
    }
    const quorv_mutexattr_record *a = attr == nullptr ? nullptr : *attr;
    if (a != nullptr && a->pshared == PTHREAD_PROCESS_SHARED) {
        return ENOSYS;
    }
    int kind = a == nullptr || a->kind == PTHREAD_MUTEX_ADAPTIVE_NP ? PTHREAD_MUTEX_NORMAL : a->kind;
    if (a != nullptr && a->robust == PTHREAD_MUTEX_ROBUST) {
        kind |= QUORV_MUTEX_ROBUST;
    }
    return create(mutex, kind, a == nullptr ? 0 : a->prioceiling);
}

}  // extern "C"

namespace {

// The bodies, inline in the exported functions: the checking mode's branch
// is all that the mode adds to them.
__attribute__((always_inline)) inline int lock(pthread_mutex_t *mutex) {
    quorv_mutex_record *m = mutex != nullptr ? *mutex : nullptr;
    quorv_thread_record *owner = nullptr;
    if (made(m)) {
        // The common case without the entry checks' call: the normal kind
        // needs no record, the others the caller's, read inline.
        owner = m->kind == PTHREAD_MUTEX_NORMAL ? QUORV_ANONYMOUS_OWNER : calling_thread();
        if (owner == nullptr) {
            return ENOMEM;  // as the entry checks say, without trying twice
        }
    } else {
        int rc = quorv_mutex_entry(mutex, &m, &owner);
        if (rc != 0) {
            return rc;
        }
    }
    if (owner != QUORV_ANONYMOUS_OWNER && quorv_mutex_held_by(m, owner)) {
        int rc = quorv_mutex_relock(m);
        if (rc != QUORV_MUTEX_NOT_RELOCKED) {
            return rc;
        }
    }
    if ((m->kind & QUORV_MUTEX_ROBUST) != 0) {
        return lock_robust(m, owner);
    }
    if (InterlockedCompareExchange(&m->state, QUORV_LOCK_HELD, 0) != 0) {
        return lock_contended(m, owner);
    }
    return quorv_mutex_acquired(m, owner);
}

__attribute__((always_inline)) inline int trylock(pthread_mutex_t *mutex) {
    quorv_mutex_record *m = nullptr;
    quorv_thread_record *owner = nullptr;
    int rc = quorv_mutex_entry(mutex, &m, &owner);
    if (rc != 0) {
        return rc;
    }
    if ((m->kind & QUORV_MUTEX_ROBUST) != 0) {
        // As lock_robust: taken and listed in one stretch.
        quorv_thread_record *held = quorv_defer_begin_as(owner);
        if (quorv_lock_word_try(&m->state)) {
            rc = quorv_mutex_acquired(m, owner);
            quorv_defer_end(held);
            return rc;
        }
        quorv_defer_end(held);
    } else if (quorv_lock_word_try(&m->state)) {
        return quorv_mutex_acquired(m, owner);
    }
    if (quorv_mutex_type(m) == PTHREAD_MUTEX_RECURSIVE && quorv_mutex_held_by(m, owner)) {
        ++m->hold_depth;
        return 0;
    }
    // Held only by a thread on its way to the same answer.
    if (m->robust_state == QUORV_ROBUST_NOT_RECOVERABLE) {
        return ENOTRECOVERABLE;
    }
    return EBUSY;
}

__attribute__((always_inline)) inline int unlock(pthread_mutex_t *mutex) {
    quorv_mutex_record *m = mutex != nullptr ? *mutex : nullptr;
    if (m == nullptr) {
        return EINVAL;
    }
    // A static word not yet made is a mutex nobody holds, of whatever
    // kind: refused as any free one is, and not made here.
    if (quorv_mutex_static_kind(m) >= 0) {
        return EPERM;
    }
    quorv_thread_record *owner = m->owner;
    // A free mutex has no owner to release for; testing this first also
    // keeps a thread without a record (pthread_self null) from matching the
    // empty owner.
    if (owner == nullptr) {
        return EPERM;
    }
    if (owner != QUORV_ANONYMOUS_OWNER) {
        quorv_thread_record *self = calling_thread();
        if (self == nullptr || !quorv_mutex_held_by(m, self)) {
            return EPERM;
        }
    }
    LONG kind = m->kind;
    if (kind != PTHREAD_MUTEX_NORMAL) {
        if ((kind & QUORV_MUTEX_TYPE_MASK) == PTHREAD_MUTEX_RECURSIVE && --m->hold_depth != 0) {
            return 0;
        }
        if ((kind & QUORV_MUTEX_ROBUST) != 0) {
            // Off the list and let go in one stretch, as lock_robust took it.
            quorv_thread_record *held = quorv_defer_begin_as(owner);
            quorv_robust_released(m, owner);  // a robust mutex's owner is the caller
            m->owner = nullptr;
            quorv_lock_word_release(&m->state);
            quorv_defer_end(held);
            return 0;
        }
    }
    m->owner = nullptr;
    quorv_lock_word_release(&m->state);
    return 0;
}

int destroy(pthread_mutex_t *mutex) {
    if (mutex == nullptr || *mutex == nullptr) {
        return EINVAL;
    }
    if (quorv_mutex_static_kind(*mutex) >= 0) {
        return quorv_static_word_destroy(mutex, &quorv_mutex_setup_lock, *mutex);
    }
    quorv_mutex_record *m = *mutex;
    // Free and nobody counted as waiting: nobody else is inside, and the
    // last unlock has made its last access. Taking the word also keeps any
    // thread that starts now out while the word is cleared.
    if (InterlockedCompareExchange(&m->state, QUORV_LOCK_HELD, 0) != 0) {
        return EBUSY;
    }
    *mutex = nullptr;
    quorv_free(m);
    return 0;
}

}  // namespace

int quorv_mutex_lock_plain(pthread_mutex_t *mutex) {
    return lock(mutex);
}

int quorv_mutex_trylock_plain(pthread_mutex_t *mutex) {
    return trylock(mutex);
}

int quorv_mutex_unlock_plain(pthread_mutex_t *mutex) {
    return unlock(mutex);
}

bool quorv_mutex_looks_held(const pthread_mutex_t *mutex) {
    const quorv_mutex_record *m = mutex != nullptr ? *mutex : nullptr;
    return made(m) && (m->state & QUORV_LOCK_HELD) != 0;
}

int quorv_mutex_lock_at(pthread_mutex_t *mutex, void *site) {
    quorv_check_lock_begin(mutex, QUORV_CHECK_MUTEX, QUORV_CHECK_BLOCKING, site);
    bool waits = quorv_mutex_looks_held(mutex);
    if (waits) {
        quorv_check_wait_begin(mutex, QUORV_CHECK_MUTEX, site, nullptr, false);
    }
    int rc = lock(mutex);
    if (waits) {
        quorv_check_wait_end();
    }
    quorv_check_lock_end(mutex, QUORV_CHECK_MUTEX, QUORV_CHECK_BLOCKING, site,
                         rc == 0 || rc == EOWNERDEAD);
    return rc;
}

int quorv_mutex_trylock_at(pthread_mutex_t *mutex, void *site) {
    quorv_check_lock_begin(mutex, QUORV_CHECK_MUTEX, QUORV_CHECK_ATTEMPT, site);
    int rc = trylock(mutex);
    quorv_check_lock_end(mutex, QUORV_CHECK_MUTEX, QUORV_CHECK_ATTEMPT, site,
                         rc == 0 || rc == EOWNERDEAD);
    return rc;
}

int quorv_mutex_unlock_at(pthread_mutex_t *mutex, void *site) {
    quorv_check_unlock(mutex, QUORV_CHECK_MUTEX, site);
    return unlock(mutex);
}

int quorv_mutex_destroy_at(pthread_mutex_t *mutex, void *site) {
    return quorv_check_destroying(mutex, QUORV_CHECK_MUTEX, site, destroy);
}

extern "C" {

// The checking mode's hooks are reached through one branch, so that the
// paths below are what they would be without it.
int QUORV_CALL pthread_mutex_lock(pthread_mutex_t *mutex) noexcept {
    if (QUORV_CHECK_ON) {
        return quorv_mutex_lock_at(mutex, QUORV_CHECK_SITE);
    }
    return lock(mutex);
}

int QUORV_CALL pthread_mutex_trylock(pthread_mutex_t *mutex) noexcept {
    if (QUORV_CHECK_ON) {
        return quorv_mutex_trylock_at(mutex, QUORV_CHECK_SITE);
    }
    return trylock(mutex);
}

int QUORV_CALL pthread_mutex_unlock(pthread_mutex_t *mutex) noexcept {
    if (QUORV_CHECK_ON) {
        return quorv_mutex_unlock_at(mutex, QUORV_CHECK_SITE);
    }
    return unlock(mutex);
}

int QUORV_CALL pthread_mutex_destroy(pthread_mutex_t *mutex) noexcept {
    if (QUORV_CHECK_ON) {
        return quorv_mutex_destroy_at(mutex, QUORV_CHECK_SITE);
    }
    return destroy(mutex);
}

}  // extern "C"
