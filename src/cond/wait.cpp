// Condition-variable waits and wake-ups.
//
// A wake-up cycle: a signal or broadcast that finds no cycle open closes
// the gate, writes the abandoned waiters off, selects one or all of the
// enrolled ones and posts that many units to sleep_sem. Further wake-ups
// add to the open cycle. Every waiter that leaves while a cycle is open
// counts as one of its selected (a waiter that timed out or was cancelled
// takes a selected one's place, and the unit stays for a later waiter: a
// spurious wake-up), and the one that brings selected_count to 0 reopens
// the gate.
#include "cond/cond.h"
#include "cancel/cancel.h"
#include "mutex/mutex.h"
#include "semaphore/wait.h"

#include <assert.h>

namespace {

int wake_error_after_unlock(quorv_cond_record *cv, int err) {
    pthread_mutex_unlock(&cv->count_lock);
    return err;
}

// A thread the library did not create ends on cancellation without running
// its cleanup handlers, so its leave runs here, before the request is acted
// on; otherwise the counters would keep a waiter that is gone (destroy
// would report EBUSY for ever, and a wake-up that selected it would keep
// the gate closed for good). The mutex is not taken back, as no handler
// would ever release it. Returns only if the thread is already cancelling.
// REQUIRES: the wait's own frame is the top of the cleanup stack.
int leave_adopted_on_cancel(quorv_thread_record *self, quorv_cond_wait_context *context) {
    pthread_mutex_t *mutex = context->mutex;
    context->mutex = nullptr;
    quorv_pop_cleanup(1);
    int rc = quorv_cancel_seen(self);
    // Not acted on: an ordinary failed wait, which ends with the mutex held.
    int lock_rc = pthread_mutex_lock(mutex);
    if (*context->result != 0) {
        return *context->result;
    }
    return lock_rc != 0 ? lock_rc : rc;
}

}  // namespace

int quorv_cond_wait_common(pthread_cond_t *cond, pthread_mutex_t *mutex,
                           const struct timespec *deadline) {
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

    // Enrol. A cancellation acted on at the gate unwinds before the waiter
    // is counted, with the caller's mutex still held.
    if (sem_wait(&cv->gate_sem) != 0) {
        return errno;
    }
    cv->enrolled_count++;
    if (sem_post(&cv->gate_sem) != 0) {
        int err = errno;
        // The gate is still ours (its unit never went back), so nobody else
        // can change enrolled_count: take the waiter off again.
        cv->enrolled_count--;
        return err;
    }

    int result = 0;
    quorv_cond_wait_context context = {mutex, cv, &result};
    quorv_cleanup_frame frame;
    int pushed = quorv_push_cleanup(&frame, quorv_cond_leave, &context);
    if (pushed != 0) {
        // The frame is not on the stack, so popping would take an older
        // one. Leave at once, keep the mutex, report the failure.
        context.mutex = nullptr;
        quorv_cond_leave(&context);
        return result != 0 ? result : pushed;
    }

    quorv_thread_record *self = quorv_current_record();
    result = pthread_mutex_unlock(mutex);
    if (result != 0) {
        // Not released (for instance an errorcheck mutex the caller does
        // not hold): the waiter leaves at once, and like every wait it
        // returns with the mutex locked by the caller, so the caller's
        // unlock after the wait stays right on every path.
    } else if (self != nullptr && (self->flags & QUORV_RECORD_ADOPTED) != 0) {
        int rc = quorv_sem_wait_until_with(&cv->sleep_sem, deadline, quorv_wait_watching_cancel);
        if (rc == QUORV_WAIT_CANCEL) {
            return leave_adopted_on_cancel(self, &context);
        }
        result = rc;
    } else if (sem_timedwait(&cv->sleep_sem, deadline) != 0) {
        // Cancellation here unwinds through the frame above: the leave runs
        // and takes the mutex back before any older handler.
        result = errno;
    }
    quorv_pop_cleanup(1);
    return result;
}

void quorv_cond_leave(void *arg) {
    auto *context = static_cast<quorv_cond_wait_context *>(arg);
    quorv_cond_record *cv = context->cond;

    int rc = pthread_mutex_lock(&cv->count_lock);
    if (rc != 0) {
        *context->result = rc;
        return;
    }
    int n = cv->selected_count;
    assert(n >= 0 && cv->abandoned_count >= 0);
    if (n != 0) {
        // However this waiter got here, it leaves as one of the cycle's.
        cv->selected_count = n - 1;
    } else if (++cv->abandoned_count == QUORV_ABANDONED_FOLD_LIMIT) {
        // No cycle is open (count_lock is held and selected_count is 0), so
        // the gate is only ever held briefly by an enroling waiter.
        int fold_error = 0;
        if (quorv_semaphore_wait_plain(&cv->gate_sem) != 0) {
            fold_error = errno;
        } else {
            cv->enrolled_count -= cv->abandoned_count;
            cv->abandoned_count = 0;
            if (sem_post(&cv->gate_sem) != 0) {
                fold_error = errno;
            }
        }
        if (fold_error != 0) {
            *context->result = fold_error;
            pthread_mutex_unlock(&cv->count_lock);
            return;
        }
    }
    rc = pthread_mutex_unlock(&cv->count_lock);
    if (rc != 0) {
        *context->result = rc;
        return;
    }
    // Reopen the gate before taking the mutex: a thread blocked at the gate
    // may be holding that very mutex. After this post the record may be
    // destroyed at any moment; it is not touched again.
    if (n == 1 && sem_post(&cv->gate_sem) != 0) {
        *context->result = errno;
        return;
    }
    if (context->mutex != nullptr) {
        rc = pthread_mutex_lock(context->mutex);
        if (rc != 0) {
            *context->result = rc;
        }
    }
}

int quorv_cond_wake(pthread_cond_t *cond, int all) {
    if (cond == nullptr || *cond == nullptr) {
        return EINVAL;
    }
    if (*cond == PTHREAD_COND_INITIALIZER) {
        return 0;  // never waited on, so nobody to wake; not created here
    }
    quorv_cond_record *cv = *cond;

    // Nobody enrolled: whatever the cycle, there is no one to select, and the
    // locked path below would only take and release count_lock. A waiter
    // enrols before it releases its mutex, so a signaller that changed the
    // predicate under that mutex sees the enrolment here; one that did not is
    // racing the waiter either way, as it is on the locked path.
    if (__atomic_load_n(&cv->enrolled_count, __ATOMIC_ACQUIRE) == 0) {
        return 0;
    }

    int rc = pthread_mutex_lock(&cv->count_lock);
    if (rc != 0) {
        return rc;
    }
    int n = 1;
    if (cv->selected_count != 0) {
        // A cycle is open and holds the gate: add to it.
        if (cv->enrolled_count == 0) {
            return pthread_mutex_unlock(&cv->count_lock);
        }
        if (all) {
            n = cv->enrolled_count;
            cv->selected_count += n;
            cv->enrolled_count = 0;
        } else {
            cv->selected_count += 1;
            cv->enrolled_count -= 1;
        }
    } else {
        if (cv->enrolled_count <= cv->abandoned_count) {
            return pthread_mutex_unlock(&cv->count_lock);  // everyone has left
        }
        if (quorv_semaphore_wait_plain(&cv->gate_sem) != 0) {
            return wake_error_after_unlock(cv, errno);
        }
        if (cv->abandoned_count != 0) {
            cv->enrolled_count -= cv->abandoned_count;
            cv->abandoned_count = 0;
        }
        if (all) {
            n = cv->enrolled_count;
            cv->selected_count = n;
            cv->enrolled_count = 0;
        } else {
            cv->selected_count = 1;
            cv->enrolled_count -= 1;
        }
        // The gate stays closed; the last selected waiter to leave opens it.
    }
    assert(n > 0 && cv->enrolled_count >= 0);
    rc = pthread_mutex_unlock(&cv->count_lock);
    if (rc != 0) {
        return rc;
    }
    // Posted outside count_lock, so the woken waiters do not queue on it.
    if (sem_post_multiple(&cv->sleep_sem, n) != 0) {
        return errno;
    }
    return 0;
}

extern "C" {

int QUORV_CALL pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex) {
    return quorv_cond_wait_common(cond, mutex, nullptr);
}

int QUORV_CALL pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
                                      const struct timespec *abstime) {
    if (abstime == nullptr) {
        return EINVAL;
    }
    return quorv_cond_wait_common(cond, mutex, abstime);
}

int QUORV_CALL pthread_cond_signal(pthread_cond_t *cond) noexcept {
    return quorv_cond_wake(cond, 0);
}

int QUORV_CALL pthread_cond_broadcast(pthread_cond_t *cond) noexcept {
    return quorv_cond_wake(cond, 1);
}

}  // extern "C"
