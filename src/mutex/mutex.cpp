// The library mutex: a counting lock. claim_count decides uncontended
// acquisition and release with one interlocked operation; claimants that
// find it taken sleep on handoff_sem, and each unit posted there hands the
// mutex straight to one of them.
//
// Invariant: claim_count + 1 == the number of threads holding or claiming
// the mutex. A unit on handoff_sem always belongs to one counted claimant;
// so handoff_sem holds no unit while claim_count is -1.
#include "mutex/mutex.h"
#include "frame/static_word.h"

#include <assert.h>
#include <errno.h>
#include <stdlib.h>

// The words are one pointer each: the record's address, 0, or -1.
static_assert(sizeof(pthread_mutex_t) == sizeof(void *), "mutex word");
static_assert(sizeof(pthread_mutexattr_t) == sizeof(void *), "mutex attribute word");

int quorv_mutex_entry(pthread_mutex_t *mutex, quorv_mutex_record **out,
                      quorv_thread_record **owner) {
    if (mutex == nullptr || *mutex == nullptr) {
        return EINVAL;
    }
    if (*mutex == PTHREAD_MUTEX_INITIALIZER) {
        int rc = quorv_mutex_static_init(mutex);
        if (rc != 0) {
            return rc;
        }
    }
    // The recursive and errorcheck kinds name their holder by its thread
    // record: a caller that has none and cannot get one could take the
    // mutex but never give it back, so it is refused before any claim.
    // The normal kind never needs the caller's record, so the library's
    // internal locks work in a thread that has none.
    quorv_thread_record *self = QUORV_ANONYMOUS_OWNER;
    if ((*mutex)->kind != PTHREAD_MUTEX_NORMAL) {
        self = pthread_self();
        if (self == nullptr) {
            return ENOMEM;
        }
    }
    *out = *mutex;
    *owner = self;
    return 0;
}

void quorv_mutex_take_ownership(quorv_mutex_record *m, quorv_thread_record *owner) {
    // A release clears owner before its decrement, so nobody is named here.
    assert(m->owner == nullptr);
    m->hold_depth = 1;
    m->owner = owner;
}

int quorv_mutex_claim(pthread_mutex_t *mutex, quorv_mutex_record **out,
                     quorv_thread_record **owner) {
    int rc = quorv_mutex_entry(mutex, out, owner);
    if (rc != 0) {
        return rc;
    }
    quorv_mutex_record *m = *out;
    if (InterlockedIncrement(&m->claim_count) == 0) {
        quorv_mutex_take_ownership(m, *owner);
        return 0;
    }
    if (m->kind == PTHREAD_MUTEX_NORMAL || !pthread_equal(m->owner, *owner)) {
        return QUORV_MUTEX_MUST_WAIT;
    }
    // The caller already holds it: the claim was not a real one.
    InterlockedDecrement(&m->claim_count);
    if (m->kind == PTHREAD_MUTEX_RECURSIVE) {
        ++m->hold_depth;
        return 0;
    }
    return EDEADLK;
}

int quorv_mutex_withdraw(quorv_mutex_record *m, int reason, quorv_thread_record *owner) {
    int result = reason;
    EnterCriticalSection(&m->handoff_section);
    if (sem_trywait(&m->handoff_sem) == 0) {
        // A release handed the mutex over between the end of the wait and
        // now: the unit is ours.
        result = 0;
    } else {
        LONG left = InterlockedDecrement(&m->claim_count);
        assert(left >= -1);
        (void)left;
    }
    LeaveCriticalSection(&m->handoff_section);
    if (result == 0) {
        quorv_mutex_take_ownership(m, owner);
    }
    return result;
}

int quorv_mutex_withdraw_unwaited(quorv_mutex_record *m, int reason) {
    int result = reason;
    EnterCriticalSection(&m->handoff_section);
    bool took_unit = sem_trywait(&m->handoff_sem) == 0;
    // A unit taken here was posted for the claimants as a whole: pass it on
    // if any remain, else the mutex is simply free and the unit is gone.
    if (InterlockedDecrement(&m->claim_count) >= 0 && took_unit) {
        if (sem_post(&m->handoff_sem) != 0) {
            result = errno;
        }
    }
    LeaveCriticalSection(&m->handoff_section);
    return result;
}

int quorv_mutex_static_init(pthread_mutex_t *mutex) {
    return quorv_static_word_create(mutex, &quorv_mutex_setup_lock,
                                    [](pthread_mutex_t *word) { return pthread_mutex_init(word, nullptr); });
}

int quorv_semaphore_wait_plain(sem_t *sem) {
    if (sem == nullptr || *sem == nullptr ||
        WaitForSingleObject((*sem)->sem_handle, INFINITE) != WAIT_OBJECT_0) {
        return quorv_fail_errno(EINVAL);
    }
    return 0;
}

extern "C" {

int QUORV_CALL pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr) noexcept {
    if (mutex == nullptr) {
        return EINVAL;
    }
    const quorv_mutexattr_record *a = attr == nullptr ? nullptr : *attr;
    if (a != nullptr && a->pshared == PTHREAD_PROCESS_SHARED) {
        return ENOSYS;
    }
    auto *m = static_cast<quorv_mutex_record *>(calloc(1, sizeof(quorv_mutex_record)));
    if (m == nullptr) {
        *mutex = nullptr;
        return ENOMEM;
    }
    m->claim_count = -1;
    m->hold_depth = 0;
    m->kind = a == nullptr ? PTHREAD_MUTEX_NORMAL : a->kind;
    m->owner = nullptr;
    if (sem_init(&m->handoff_sem, 0, 0) != 0) {
        free(m);
        *mutex = nullptr;
        return EAGAIN;
    }
    InitializeCriticalSection(&m->handoff_section);
    // Published only complete: the word is read by other threads unlocked.
    MemoryBarrier();
    *mutex = m;
    return 0;
}

int QUORV_CALL pthread_mutex_lock(pthread_mutex_t *mutex) noexcept {
    quorv_mutex_record *m = nullptr;
    quorv_thread_record *owner = nullptr;
    int rc = quorv_mutex_claim(mutex, &m, &owner);
    if (rc != QUORV_MUTEX_MUST_WAIT) {
        return rc;
    }
    if (quorv_semaphore_wait_plain(&m->handoff_sem) == 0) {
        quorv_mutex_take_ownership(m, owner);
        return 0;
    }
    // Only a broken handle gets here. Give the claim back so the counter
    // stays true; a unit that arrived meanwhile still makes us the owner.
    return quorv_mutex_withdraw(m, EINVAL, owner);
}

int QUORV_CALL pthread_mutex_trylock(pthread_mutex_t *mutex) noexcept {
    quorv_mutex_record *m = nullptr;
    quorv_thread_record *owner = nullptr;
    int rc = quorv_mutex_entry(mutex, &m, &owner);
    if (rc != 0) {
        return rc;
    }
    if (quorv_compare_exchange(&m->claim_count, 0, -1) == -1) {
        quorv_mutex_take_ownership(m, owner);
        return 0;
    }
    if (m->kind == PTHREAD_MUTEX_RECURSIVE && pthread_equal(m->owner, owner)) {
        ++m->hold_depth;
        return 0;
    }
    return EBUSY;
}

int QUORV_CALL pthread_mutex_unlock(pthread_mutex_t *mutex) noexcept {
    if (mutex == nullptr || *mutex == nullptr || *mutex == PTHREAD_MUTEX_INITIALIZER) {
        return EINVAL;
    }
    quorv_mutex_record *m = *mutex;
    quorv_thread_record *owner = m->owner;
    // A free mutex (or one being handed over) has no owner to release for;
    // testing this first also keeps a thread without a record (pthread_self
    // null) from matching the empty owner.
    if (owner == nullptr) {
        return EPERM;
    }
    if (owner != QUORV_ANONYMOUS_OWNER && !pthread_equal(owner, pthread_self())) {
        return EPERM;
    }
    if (m->kind == PTHREAD_MUTEX_RECURSIVE && --m->hold_depth != 0) {
        return 0;
    }
    m->owner = nullptr;
    // claim_count 0: nobody else holds or claims the mutex, so there is
    // neither a waiter to hand it to nor a timed claimant whose withdrawal
    // the section would order against this release. Any claim that comes
    // later finds the counter at -1 or makes the exchange fail.
    if (quorv_compare_exchange(&m->claim_count, -1, 0) == 0) {
        return 0;
    }
    int result = 0;
    EnterCriticalSection(&m->handoff_section);
    LONG remaining = InterlockedDecrement(&m->claim_count);
    assert(remaining >= -1);  // more releases than acquisitions
    if (remaining >= 0 && sem_post(&m->handoff_sem) != 0) {
        result = errno;
    }
    LeaveCriticalSection(&m->handoff_section);
    return result;
}

int QUORV_CALL pthread_mutex_destroy(pthread_mutex_t *mutex) noexcept {
    if (mutex == nullptr || *mutex == nullptr) {
        return EINVAL;
    }
    if (*mutex == PTHREAD_MUTEX_INITIALIZER) {
        return quorv_static_word_destroy(mutex, &quorv_mutex_setup_lock);
    }
    // Locking a copy of the word proves nobody holds it, without making the
    // caller's word look usable to a thread that starts now.
    pthread_mutex_t local = *mutex;
    quorv_mutex_record *m = local;
    int rc = pthread_mutex_trylock(&local);
    if (rc != 0) {
        return rc;
    }
    if (m->hold_depth != 1) {
        --m->hold_depth;  // the caller holds it recursively: undo our nesting
        return EBUSY;
    }
    *mutex = nullptr;
    rc = pthread_mutex_unlock(&local);
    if (rc != 0) {
        *mutex = m;
        return rc;
    }
    sem_destroy(&m->handoff_sem);
    DeleteCriticalSection(&m->handoff_section);
    free(m);
    return 0;
}

}  // extern "C"
