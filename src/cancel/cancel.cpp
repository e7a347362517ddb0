// Cancel requests: pthread_cancel, the cancel state and type, and the
// places where a thread acts on a request of its own.
//
// Every decision to act is taken under the target's cancel_guard, the lock
// under which pthread_cancel reads the target's state and signals or
// redirects it. Acting releases cancel_guard before the unwind starts, so
// no cleanup handler runs under it.
//
// An asynchronous canceller suspends its target and moves it; a target
// inside the code below (which takes cancel_guards), or inside any other
// stretch of cancel/defer.h, is left alone, its request pending, until it
// leaves that stretch.
#include "cancel/cancel.h"
#include "cancel/defer.h"

#include "mutex/mutex.h"
#include "park/park.h"
#include "park/waiter.h"
#include "thread/thread.h"

#include <assert.h>
#include <errno.h>

namespace {

// One asynchronous cancel of another thread at a time: two threads that
// suspended each other at once would never be resumed.
// Lock order: a target's cancel_guard before async_cancel_lock.
pthread_mutex_t async_cancel_lock = PTHREAD_MUTEX_INITIALIZER;

bool request_pending(const quorv_thread_record *record) {
    return record->cancel_pending != 0;
}

// Makes a request pending; a kernel wait of the target sees the event.
// False when the event cannot be set: then nothing is left pending
// (pthread_cancel reports that no request was made). The event comes
// first: a wait that it ends acts under cancel_guard, which the canceller
// holds until the word is set too. Takes no lock, so it may be called
// while the target is suspended.
// REQUIRES: the target's cancel_guard held.
bool mark_request(quorv_thread_record *target) {
    if (SetEvent(target->cancel_request_event) == 0) {
        return false;
    }
    InterlockedExchange(&target->cancel_pending, 1);
    return true;
}

// Wakes the target if it is in a cancellable park. The wake word lives in
// the record, so nothing of the object the target waits on is touched.
// The wake may take the parking layer's locks: never while the target is
// suspended.
void wake_parked(quorv_thread_record *target) {
    InterlockedOr(&target->wake_word, QUORV_WAKE_CANCEL);
    quorv_unpark_one(&target->wake_word);
}

bool post_request(quorv_thread_record *target) {
    bool set = mark_request(target);
    wake_parked(target);
    return set;
}

// The request has been acted on or found stale. REQUIRES: self is the
// caller's record.
void drop_request(quorv_thread_record *self) {
    InterlockedExchange(&self->cancel_pending, 0);
    ResetEvent(self->cancel_request_event);
}

// A thread acts on a request once: after that its state stays at
// cancelling or above, and a request seen then is stale.
bool may_act(const quorv_thread_record *record) {
    return record->state < QUORV_THREAD_CANCELLING;
}

bool async_enabled(const quorv_thread_record *record) {
    return record->cancel_state == PTHREAD_CANCEL_ENABLE &&
           record->cancel_type == PTHREAD_CANCEL_ASYNCHRONOUS;
}

// The cancel code's own stretch (cancel/defer.h): it takes cancel_guards,
// whose internals a redirect must not abandon. REQUIRES: self is the
// caller's record.
void busy_begin(quorv_thread_record *self) {
    ++self->cancel_defer;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

// Leaves the stretch; at the outermost end, an asynchronous cancel that
// arrived meanwhile (and left its request pending rather than move the
// thread) is acted on now, as the redirect would have.
void busy_end(quorv_thread_record *self) {
    quorv_defer_end(self);
}

// Common body of the two setters. field is the record's cancel_state or
// cancel_type; acts when, after the change, the thread is enabled,
// asynchronous and has a request pending.
int set_cancel_field(volatile LONG quorv_thread_record::*field, int value, int *old) {
    quorv_thread_record *self = pthread_self();
    if (self == nullptr || (value != 0 && value != 1)) {
        return EINVAL;
    }
    busy_begin(self);
    pthread_mutex_lock(&self->cancel_guard);
    if (old != nullptr) {
        *old = self->*field;
    }
    self->*field = value;
    if (async_enabled(self) && may_act(self) && request_pending(self)) {
        quorv_cancel_act(self);
    }
    pthread_mutex_unlock(&self->cancel_guard);
    busy_end(self);
    return 0;
}

}  // namespace

void quorv_cancel_act(quorv_thread_record *self) {
    assert(self == quorv_current_record());
    assert(self->cancel_guard != PTHREAD_MUTEX_INITIALIZER && (self->cancel_guard->state & QUORV_LOCK_HELD) != 0);
    self->state = QUORV_THREAD_CANCELLING;
    self->cancel_state = PTHREAD_CANCEL_DISABLE;
    // The request is consumed here, wherever it was seen: a cleanup handler
    // that enables cancellation again and waits must not find it.
    drop_request(self);
    pthread_mutex_unlock(&self->cancel_guard);
    // Cancelling now: no canceller looks at the thread again, and the
    // unwind leaves every stretch it was in.
    self->cancel_defer = 0;
    quorv_unwind(QUORV_UNWIND_CANCEL);
}

quorv_thread_record *quorv_defer_open() {
    return quorv_defer_begin();
}

void quorv_defer_close(quorv_thread_record *held) {
    quorv_defer_end(held);
}

void quorv_defer_settle(quorv_thread_record *self) {
    for (;;) {
        MemoryBarrier();
        if (!async_enabled(self) || !may_act(self) || !request_pending(self)) {
            return;
        }
        busy_begin(self);
        pthread_mutex_lock(&self->cancel_guard);
        if (async_enabled(self) && may_act(self) && request_pending(self)) {
            quorv_cancel_act(self);
        }
        pthread_mutex_unlock(&self->cancel_guard);
        // A request posted between this unlock and the end of the stretch
        // found the thread still inside it: look again.
        --self->cancel_defer;
    }
}

int quorv_cancel_seen(quorv_thread_record *self) {
    busy_begin(self);
    pthread_mutex_lock(&self->cancel_guard);
    if (may_act(self)) {
        quorv_cancel_act(self);
    }
    drop_request(self);
    pthread_mutex_unlock(&self->cancel_guard);
    busy_end(self);
    return EINVAL;
}

void quorv_cancel_close(quorv_thread_record *self) {
    busy_begin(self);
    pthread_mutex_lock(&self->cancel_guard);
    self->state = QUORV_THREAD_ENDING;
    pthread_mutex_unlock(&self->cancel_guard);
    busy_end(self);
}

// Entered by a redirected thread with no return address, on a stack that
// the canceller has only moved down; realign it before anything else.
extern "C" __attribute__((force_align_arg_pointer, noreturn, used)) void
quorv_cancel_redirect() {
    quorv_thread_record *self = quorv_current_record();
    if (self != nullptr) {
        // Signalled by the canceller to end a cancelable wait; consumed now.
        drop_request(self);
    }
    quorv_unwind(QUORV_UNWIND_CANCEL);
}

extern "C" {

int QUORV_CALL pthread_setcancelstate(int state, int *oldstate) {
    return set_cancel_field(&quorv_thread_record::cancel_state, state, oldstate);
}

int QUORV_CALL pthread_setcanceltype(int type, int *oldtype) {
    return set_cancel_field(&quorv_thread_record::cancel_type, type, oldtype);
}

void QUORV_CALL pthread_testcancel() {
    quorv_thread_record *self = pthread_self();
    if (self == nullptr) {
        return;
    }
    busy_begin(self);
    pthread_mutex_lock(&self->cancel_guard);
    if (self->cancel_state != PTHREAD_CANCEL_DISABLE && may_act(self) && request_pending(self)) {
        quorv_cancel_act(self);
    }
    pthread_mutex_unlock(&self->cancel_guard);
    busy_end(self);
}

int QUORV_CALL pthread_cancel(pthread_t thread) {
    // Busy from the start: the validity test takes the spare lock, which a
    // redirect must not abandon either.
    quorv_thread_record *self = pthread_self();
    if (self != nullptr) {
        busy_begin(self);
    }
    int rc = pthread_kill(thread, 0);
    if (rc != 0 || self == nullptr) {
        if (self != nullptr) {
            busy_end(self);
        }
        return rc != 0 ? rc : ENOMEM;
    }
    int locked = pthread_mutex_lock(&thread->cancel_guard);
    if (locked != 0) {
        busy_end(self);
        // A released record's guard is gone (EINVAL); any other failure is
        // a guard that could not be made for lack of resources, and the
        // thread is still there.
        return locked == EINVAL ? ESRCH : ENOMEM;
    }
    if (!async_enabled(thread) || !may_act(thread)) {
        rc = 0;
        if (!may_act(thread) || !post_request(thread)) {
            rc = ESRCH;
        }
        pthread_mutex_unlock(&thread->cancel_guard);
        busy_end(self);
        return rc;
    }
    if (pthread_equal(self, thread)) {
        quorv_cancel_act(thread);
    }
    // From suspend to resume take no lock: the thread may hold any.
    HANDLE handle = thread->thread_handle;
    pthread_mutex_lock(&async_cancel_lock);
    SuspendThread(handle);
    if (WaitForSingleObject(handle, 0) == WAIT_TIMEOUT) {
        if (quorv_redirect_to_cancel(thread)) {
            thread->state = QUORV_THREAD_CANCELLING;
            thread->cancel_state = PTHREAD_CANCEL_DISABLE;
        }
        // A thread blocked in a system call takes the new instruction
        // pointer only when the call returns; signalling the request ends
        // a cancelable wait at once, and the redirect routine consumes it.
        // A thread that could not be moved finds the request pending when
        // it leaves its busy stretch, or in its cancellable park.
        mark_request(thread);
    }
    // Resumed before the guard is released: the thread may have been
    // stopped inside the release of this very guard, still holding the
    // lock's internals that our unlock needs.
    ResumeThread(handle);
    wake_parked(thread);
    pthread_mutex_unlock(&async_cancel_lock);
    pthread_mutex_unlock(&thread->cancel_guard);
    busy_end(self);
    return 0;
}

}  // extern "C"
