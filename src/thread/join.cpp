// pthread_join, pthread_detach and the hand-off of an ending thread's
// record between the thread, its joiner and its detacher.
#include "thread/join.h"

#include "cancel/cancel.h"
#include "cancel/defer.h"
#include "check/check.h"
#include "thread/thread.h"
#include "park/deadline.h"

#include <errno.h>

namespace {

// Sets bits in detach_state unless one of refused is set. Returns the
// value found before; the bits were set only when (old & refused) == 0.
LONG detach_state_claim(quorv_thread_record *record, LONG bits, LONG refused) {
    for (;;) {
        LONG old = record->detach_state;
        if ((old & refused) != 0) {
            return old;
        }
        if (quorv_compare_exchange(&record->detach_state, old | bits, old) == old) {
            return old;
        }
    }
}

void detach_state_drop(quorv_thread_record *record, LONG bits) {
    for (;;) {
        LONG old = record->detach_state;
        if (quorv_compare_exchange(&record->detach_state, old & ~bits, old) == old) {
            return;
        }
    }
}

}  // namespace

int quorv_thread_end_handoff(quorv_thread_record *record) {
    LONG old = detach_state_claim(record, QUORV_DETACH_ENDED, PTHREAD_CREATE_DETACHED);
    if ((old & PTHREAD_CREATE_DETACHED) != 0) {
        return 1;
    }
    // From here a detacher or joiner may release the record once the OS
    // thread has ended; the detach notification must not find it first.
    pthread_setspecific(quorv_record_key, nullptr);
    return 0;
}

namespace {

// How long a join may wait for the thread to end.
enum class join_limit { none, deadline, no_wait };

// The joins: waits for thread to end (not at all for no_wait, until
// *deadline for deadline), then hands over its status and releases its
// record. A cancellation point: a request pending at entry is acted on
// before anything is joined, and one that comes during the wait leaves
// the thread joinable. When the limit runs out, EBUSY (no_wait) or
// ETIMEDOUT, and the thread stays joinable; a deadline that is malformed
// is reported (EINVAL) only when the thread has not ended yet. site: the
// call's, for the checking mode.
int join(pthread_t thread, void **value_ptr, join_limit limit, int clock,
         const quorv_time *abstime, void *site) {
    // A request pending at the call is acted on before anything is looked
    // at or joined, also when the thread has already ended.
    quorv_cancel_point(quorv_current_record());
    int rc = pthread_kill(thread, 0);
    if (rc != 0) {
        return rc;
    }
    quorv_thread_record *self = pthread_self();
    if (self == nullptr) {
        return ENOENT;
    }
    if (pthread_equal(self, thread)) {
        if (QUORV_CHECK_ON) {
            quorv_check_join_self(site);
        }
        return EDEADLK;
    }
    // From the claim to the release of the record, not redirected: the
    // claim would stay and the record never be released. The request ends
    // the wait instead, or is acted on once the thread is joined.
    quorv_thread_record *held = quorv_defer_begin_as(self);
    // One joiner at a time: the claim decides which of two concurrent
    // joins gets the status; the other is refused before it waits.
    LONG old = detach_state_claim(thread, QUORV_DETACH_JOINING,
                                  PTHREAD_CREATE_DETACHED | QUORV_DETACH_JOINING);
    if ((old & (PTHREAD_CREATE_DETACHED | QUORV_DETACH_JOINING)) != 0) {
        quorv_defer_end(held);
        return EINVAL;
    }
    quorv_deadline deadline;
    if (limit == join_limit::none) {
        // The checking mode sees who waits for whom: a cycle of joins, and
        // the joins among waits that nothing can end.
        bool checked = QUORV_CHECK_ON;
        if (checked) {
            quorv_check_wait_begin(thread, QUORV_CHECK_THREAD, site, nullptr, false);
        }
        rc = quorv_wait_watching_cancel(thread->thread_handle, INFINITE);
        if (checked) {
            quorv_check_wait_end();
        }
    } else {
        rc = quorv_wait_watching_cancel(thread->thread_handle, 0);
        if (rc == ETIMEDOUT) {
            if (limit == join_limit::no_wait) {
                rc = EBUSY;
            } else if (quorv_deadline_set(&deadline, clock, abstime) != 0) {
                detach_state_drop(thread, QUORV_DETACH_JOINING);
                quorv_defer_end(held);
                return EINVAL;
            } else {
                // In pieces, the clock read again after each: a time-out
                // only once the clock has reached the deadline.
                DWORD ms = 0;
                while (rc == ETIMEDOUT && quorv_deadline_left(&deadline, &ms)) {
                    rc = quorv_wait_watching_cancel(thread->thread_handle, ms);
                }
            }
        }
    }
    if (rc == QUORV_WAIT_CANCEL) {
        // The target stays joinable: give the claim back before unwinding.
        detach_state_drop(thread, QUORV_DETACH_JOINING);
        quorv_cancel_seen(self);
        quorv_defer_end(held);
        return ESRCH;
    }
    if (rc != 0) {
        detach_state_drop(thread, QUORV_DETACH_JOINING);
        quorv_defer_end(held);
        // A wait the system refused: the handle is no thread's any more.
        return rc == EINVAL ? ESRCH : rc;
    }
    // The status is the record's, stored by the start routine before the
    // thread ended (the wait orders it before this read): the OS exit code
    // carries only 32 bits of it. A thread ended by the system behind the
    // library's back left none, and joins with null.
    if (value_ptr != nullptr) {
        *value_ptr = thread->exit_status;
    }
    quorv_record_release(thread);
    quorv_defer_end(held);
    return 0;
}

int timed_join(pthread_t thread, void **value_ptr, const quorv_time *abstime, void *site) {
    if (abstime == nullptr) {
        return join(thread, value_ptr, join_limit::none, QUORV_DEADLINE_REALTIME, nullptr, site);
    }
    return join(thread, value_ptr, join_limit::deadline, QUORV_DEADLINE_REALTIME, abstime, site);
}

int clock_join(pthread_t thread, void **value_ptr, clockid_t clock_id,
               const quorv_time *abstime, void *site) {
    int clock;
    if (!quorv_deadline_clock_of(clock_id, &clock)) {
        return EINVAL;
    }
    if (abstime == nullptr) {
        return join(thread, value_ptr, join_limit::none, clock, nullptr, site);
    }
    return join(thread, value_ptr, join_limit::deadline, clock, abstime, site);
}

}  // namespace

extern "C" {

int QUORV_CALL pthread_join(pthread_t thread, void **value_ptr) {
    return join(thread, value_ptr, join_limit::none, QUORV_DEADLINE_REALTIME, nullptr,
                QUORV_CHECK_SITE);
}

int QUORV_CALL pthread_tryjoin_np(pthread_t thread, void **value_ptr) {
    return join(thread, value_ptr, join_limit::no_wait, QUORV_DEADLINE_REALTIME, nullptr,
                QUORV_CHECK_SITE);
}

// A null deadline: no limit.
int QUORV_CALL pthread_timedjoin_np(pthread_t thread, void **value_ptr, const timespec *abstime) {
    quorv_time t;
    return timed_join(thread, value_ptr, quorv_time_in(abstime, &t), QUORV_CHECK_SITE);
}

int QUORV_CALL pthread_timedjoin_np64(pthread_t thread, void **value_ptr,
                                      const _timespec64 *abstime) {
    quorv_time t;
    return timed_join(thread, value_ptr, quorv_time_in(abstime, &t), QUORV_CHECK_SITE);
}

int QUORV_CALL pthread_clockjoin_np(pthread_t thread, void **value_ptr, clockid_t clock_id,
                                    const timespec *abstime) {
    quorv_time t;
    return clock_join(thread, value_ptr, clock_id, quorv_time_in(abstime, &t), QUORV_CHECK_SITE);
}

int QUORV_CALL pthread_clockjoin_np64(pthread_t thread, void **value_ptr, clockid_t clock_id,
                                      const _timespec64 *abstime) {
    quorv_time t;
    return clock_join(thread, value_ptr, clock_id, quorv_time_in(abstime, &t), QUORV_CHECK_SITE);
}

int QUORV_CALL pthread_detach(pthread_t thread) noexcept {
    int rc = pthread_kill(thread, 0);
    if (rc != 0) {
        return rc;
    }
    // A thread that has already ended as a joinable one will not release
    // its record: the detacher claims it as a joiner would (so that a
    // concurrent join is refused) and releases it once the OS thread is gone.
    // Ended is the hand-off mark, or an OS thread found gone before the
    // claim (one that left without the start routine's ending, so it
    // cannot have seen the detach either).
    bool gone = WaitForSingleObject(thread->thread_handle, 0) == WAIT_OBJECT_0;
    LONG old;
    bool ended;
    for (;;) {
        old = thread->detach_state;
        if ((old & (PTHREAD_CREATE_DETACHED | QUORV_DETACH_JOINING)) != 0) {
            return EINVAL;
        }
        ended = gone || (old & QUORV_DETACH_ENDED) != 0;
        LONG claimed = old | (ended ? QUORV_DETACH_JOINING : PTHREAD_CREATE_DETACHED);
        if (quorv_compare_exchange(&thread->detach_state, claimed, old) == old) {
            break;
        }
    }
    if (!ended) {
        return 0;  // the thread releases its own record when it ends
    }
    // Claimed: not redirected before the record is released.
    quorv_thread_record *held = quorv_defer_begin();
    WaitForSingleObject(thread->thread_handle, INFINITE);
    quorv_record_release(thread);
    quorv_defer_end(held);
    return 0;
}

}  // extern "C"
