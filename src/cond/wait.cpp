// Condition-variable waits and wake-ups.
#include "cond/cond.h"
#include "cancel/cancel.h"
#include "cancel/defer.h"
#include "mutex/lock_word.h"
#include "check/check.h"
#include "mutex/mutex.h"
#include "park/park.h"

#include <errno.h>

namespace {

// A waiter's last access to the record: after this a destroy may free it.
void leave_record(quorv_cond_record *cv) {
    quorv_inside_leave(&cv->inside);
}

// A waiter that stops waiting without having seen a grant: it takes itself
// off the queue, or, when a signal granted it meanwhile, passes that
// wake-up on to the next waiter (a broadcast's grant reached every waiter
// already and is not passed on).
void leave_ungranted(quorv_cond_record *cv, quorv_waiter *w) {
    volatile LONG *passed = nullptr;
    quorv_lock_word_acquire(&cv->queue_lock);
    LONG word = *w->word;
    if ((word & QUORV_WAKE_GRANTED) == 0) {
        quorv_waiter_remove(&cv->waiters, w);
        --cv->queued;
    } else if ((word & QUORV_WAKE_BROADCAST) == 0) {
        quorv_waiter *next = quorv_waiter_pop(&cv->waiters);
        if (next != nullptr) {
            --cv->queued;
            passed = quorv_waiter_grant(next, QUORV_WAKE_GRANTED);
        }
    }
    quorv_lock_word_release(&cv->queue_lock);
    leave_record(cv);
    if (passed != nullptr) {
        quorv_unpark_one(passed);
    }
}

// A waiter that a broadcast granted wakes the next one the broadcast
// granted, so that they come back one after another instead of all at once
// to compete for the mutex. Only the word's address is used: that waiter
// may have gone (a spurious wake, a time-out), and then it has passed the
// wake-up on itself. Every broadcast waiter passes on once, whichever way
// it leaves, so the chain reaches the last.
void pass_on_broadcast(quorv_waiter *w) {
    LONG word = __atomic_load_n(w->word, __ATOMIC_ACQUIRE);
    if ((word & QUORV_WAKE_BROADCAST) != 0 && w->next_word != nullptr) {
        quorv_unpark_one(w->next_word);
    }
}

}  // namespace

int quorv_cond_wait_common(pthread_cond_t *cond, pthread_mutex_t *mutex, int clock,
                           const quorv_time *abstime, void *site) {
    // Nobody can cancel a thread that has no record, so it needs none here.
    quorv_thread_record *self = quorv_current_record();
    // A request pending at the call: acted on with the mutex held, as the
    // caller holds it, before anything is queued or released.
    quorv_cancel_point(self);
    if (cond == nullptr || *cond == nullptr) {
        return EINVAL;
    }
    if (*cond == PTHREAD_COND_INITIALIZER) {
        int rc = quorv_cond_static_init(cond);
        if (rc != 0) {
            return rc;
        }
    }
    quorv_cond_record *cv = *cond;
    quorv_deadline deadline;
    if (clock == QUORV_COND_OWN_CLOCK) {
        clock = cv->clock;
    }
    if (abstime != nullptr && quorv_deadline_set(&deadline, clock, abstime) != 0) {
        return EINVAL;
    }

    // From the queueing to the return not redirected: the node in this frame
    // would stay queued, or the mutex half taken. An asynchronous request
    // ends the park (and wins over a signal that came with it, which is
    // passed on), or is acted on once the mutex is held again.
    quorv_thread_record *held = quorv_defer_begin_as(self);
    quorv_waiter w;
    quorv_waiter_init(&w, self);
    quorv_lock_word_acquire(&cv->queue_lock);
    quorv_waiter_push(&cv->waiters, &w);
    ++cv->queued;
    InterlockedIncrement(&cv->inside);  // also lowered without the lock
    quorv_lock_word_release(&cv->queue_lock);

    // The checking mode sees the release and the retake as the program's
    // own unlock and lock at the wait's call.
    bool checked = QUORV_CHECK_ON;
    if (checked) {
        quorv_check_unlock(mutex, QUORV_CHECK_MUTEX, site);
    }
    int result = quorv_mutex_unlock_plain(mutex);
    if (result != 0) {
        // Not released (a mutex the caller does not hold, or no mutex): the
        // wait fails at once, and the mutex is left as it was - neither
        // taken nor waited for.
        leave_ungranted(cv, &w);
        pass_on_broadcast(&w);
        quorv_defer_end(held);
        return result;
    }
    if (checked) {
        quorv_check_wait_begin(cond, QUORV_CHECK_COND, site, mutex, abstime != nullptr);
    }
    int parked = quorv_waiter_park(&w, abstime != nullptr ? &deadline : nullptr, true);
    if (checked) {
        quorv_check_wait_end();
    }
    if (parked == QUORV_WAITER_GRANTED) {
        leave_record(cv);
    } else {
        leave_ungranted(cv, &w);  // timed out or cancelled
        if (parked == ETIMEDOUT) {
            result = ETIMEDOUT;
        }
    }

    // Like every other way out of the wait, a cancellation leaves with the
    // mutex held, so that the cleanup handlers run with it (every thread
    // runs its handlers, whoever made it).
    // A broadcast's next waiter is woken once this one has the mutex, so
    // that it does not find it taken; but never after a wait for the mutex,
    // which could hold the others up behind a mutex they do not need.
    // Only a mutex held elsewhere is waited for: a trylock that took it
    // has done the lock's work, also when it tells of a robust mutex's
    // ended holder (EOWNERDEAD, held), which a lock would then wait on as
    // held by another.
    if (checked) {
        quorv_check_lock_begin(mutex, QUORV_CHECK_MUTEX, QUORV_CHECK_BLOCKING, site);
    }
    int relocked = quorv_mutex_trylock_plain(mutex);
    pass_on_broadcast(&w);
    if (relocked == EBUSY) {
        if (checked) {
            quorv_check_wait_begin(mutex, QUORV_CHECK_MUTEX, site, nullptr, false);
        }
        relocked = quorv_mutex_lock_plain(mutex);
        if (checked) {
            quorv_check_wait_end();
        }
    }
    if (checked) {
        quorv_check_lock_end(mutex, QUORV_CHECK_MUTEX, QUORV_CHECK_BLOCKING, site,
                             relocked == 0 || relocked == EOWNERDEAD);
    }
    if (parked == QUORV_WAITER_CANCELLED) {
        // Returns only for a request already being acted on: the wait then
        // ends as a spurious wake-up.
        quorv_cancel_seen(self);
    }
    quorv_defer_end(held);
    // A robust mutex taken back from a holder that ended (EOWNERDEAD, held)
    // or found unrecoverable (not held) matters more than how the wait
    // ended: the caller must act on it.
    if (relocked == EOWNERDEAD || relocked == ENOTRECOVERABLE) {
        return relocked;
    }
    return result != 0 ? result : relocked;
}

int quorv_cond_wake(pthread_cond_t *cond, int all) {
    if (cond == nullptr || *cond == nullptr) {
        return EINVAL;
    }
    if (*cond == PTHREAD_COND_INITIALIZER) {
        return 0;  // never waited on, so nobody to wake; not created here
    }
    quorv_cond_record *cv = *cond;

    // Nobody queued: a waiter queues before it releases its mutex, so a
    // signaller that changed the predicate under that mutex sees it here.
    if (__atomic_load_n(&cv->queued, __ATOMIC_ACQUIRE) == 0) {
        return 0;
    }

    // A broadcast wakes under the queue lock: a redirect there would leave
    // it held and the rest of the waiters unwoken.
    quorv_thread_record *held = quorv_defer_begin();
    volatile LONG *woken = nullptr;
    quorv_lock_word_acquire(&cv->queue_lock);
    if (all) {
        // Each queued waiter is told whom to wake after it while none is
        // granted yet (a grant may let a waiter go, node and all); then they
        // are granted from the last to the first, so that a waiter's next
        // has its grant before that waiter can wake it. Only the first is
        // woken here.
        quorv_waiter *head = cv->waiters.head;
        quorv_waiter *w = cv->waiters.tail;
        cv->waiters.head = nullptr;
        cv->waiters.tail = nullptr;
        cv->queued = 0;
        for (quorv_waiter *v = head; v != nullptr; v = v->next) {
            v->next_word = v->next != nullptr ? v->next->word : nullptr;
        }
        while (w != nullptr) {
            quorv_waiter *prev = w->prev;
            woken = quorv_waiter_grant(w, QUORV_WAKE_GRANTED | QUORV_WAKE_BROADCAST);
            w = prev;
        }
    } else {
        quorv_waiter *w = quorv_waiter_pop(&cv->waiters);
        if (w != nullptr) {
            --cv->queued;
            woken = quorv_waiter_grant(w, QUORV_WAKE_GRANTED);
        }
    }
    quorv_lock_word_release(&cv->queue_lock);
    if (woken != nullptr) {
        quorv_unpark_one(woken);
    }
    quorv_defer_end(held);
    return 0;
}

namespace {

// The timed waits need a deadline; an unknown clock is refused at once.
int timed_wait(pthread_cond_t *cond, pthread_mutex_t *mutex, const quorv_time *abstime, void *site) {
    if (abstime == nullptr) {
        return EINVAL;
    }
    return quorv_cond_wait_common(cond, mutex, QUORV_COND_OWN_CLOCK, abstime, site);
}

int clock_wait(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock_id,
               const quorv_time *abstime, void *site) {
    int clock;
    if (abstime == nullptr || !quorv_deadline_clock_of(clock_id, &clock)) {
        return EINVAL;
    }
    return quorv_cond_wait_common(cond, mutex, clock, abstime, site);
}

}  // namespace

extern "C" {

int QUORV_CALL pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex) {
    return quorv_cond_wait_common(cond, mutex, QUORV_DEADLINE_REALTIME, nullptr, QUORV_CHECK_SITE);
}

int QUORV_CALL pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
                                      const timespec *abstime) {
    quorv_time t;
    return timed_wait(cond, mutex, quorv_time_in(abstime, &t), QUORV_CHECK_SITE);
}

int QUORV_CALL pthread_cond_timedwait64(pthread_cond_t *cond, pthread_mutex_t *mutex,
                                        const _timespec64 *abstime) {
    quorv_time t;
    return timed_wait(cond, mutex, quorv_time_in(abstime, &t), QUORV_CHECK_SITE);
}

int QUORV_CALL pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
                                      clockid_t clock_id, const timespec *abstime) {
    quorv_time t;
    return clock_wait(cond, mutex, clock_id, quorv_time_in(abstime, &t), QUORV_CHECK_SITE);
}

int QUORV_CALL pthread_cond_clockwait64(pthread_cond_t *cond, pthread_mutex_t *mutex,
                                        clockid_t clock_id, const _timespec64 *abstime) {
    quorv_time t;
    return clock_wait(cond, mutex, clock_id, quorv_time_in(abstime, &t), QUORV_CHECK_SITE);
}

int QUORV_CALL pthread_cond_signal(pthread_cond_t *cond) noexcept {
    return quorv_cond_wake(cond, 0);
}

int QUORV_CALL pthread_cond_broadcast(pthread_cond_t *cond) noexcept {
    return quorv_cond_wake(cond, 1);
}

}  // extern "C"
