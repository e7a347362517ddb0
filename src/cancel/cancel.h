// Cancellation: cleanup frames, cancel requests, cancelable waits.
//
// Lock order: a record's cancel_guard, then (asynchronous cancel only) the
// process-wide async_cancel_lock of cancel.cpp; no other lock is taken
// under either, cancel_guard is never held together with quorv_spare_lock,
// and neither is held when an unwind starts. Two cancel_guards are never
// held at once.
#pragma once

#include "frame/frame.h"

// Acts on a cancel request of the calling thread, whose cancel_guard the
// caller holds: marks the thread cancelling, disables cancellation,
// consumes the request, releases cancel_guard and unwinds. Never returns.
// REQUIRES: self->cancel_guard held by the caller; self is the caller's record.
[[noreturn]] void quorv_cancel_act(quorv_thread_record *self);

// Whether a wait of the thread behind self is a cancellation point now:
// its cancellation is enabled and it has neither acted on a request nor
// begun to end. Once it has, no request is acted on again (a request still
// pending when it leaves its routine is simply never acted on), so every
// wait of its cleanup handlers and key destructors is an ordinary one and
// must not watch the request at all. Read without cancel_guard: only the
// thread itself enables cancellation, state never goes down while the
// thread runs, and a canceller can only turn the answer false.
// REQUIRES: self is the caller's record.
inline bool quorv_waits_cancelable(const quorv_thread_record *self) {
    return self->cancel_state == PTHREAD_CANCEL_ENABLE && self->state < QUORV_THREAD_CANCELLING;
}

// Wait for handle, watching the caller's cancel request event while
// quorv_waits_cancelable holds. 0, ETIMEDOUT or EINVAL; does not return
// when the caller is cancelled.
int quorv_wait_or_cancel(HANDLE handle, DWORD timeout);

// pthreadCancelableWait and pthreadCancelableTimedWait, also the body of
// the semaphore waits: a cancellation point (quorv_cancel_point) around
// quorv_wait_or_cancel, inside a stretch of cancel/defer.h.
int quorv_cancelable_wait(HANDLE handle, DWORD timeout);

// The same wait for callers that have bookkeeping to undo before they
// unwind: a cancel request ends the wait with QUORV_WAIT_CANCEL, and the
// caller, once it has undone what it must, calls quorv_cancel_seen.
constexpr int QUORV_WAIT_CANCEL = -1;
int quorv_wait_watching_cancel(HANDLE handle, DWORD timeout);

// One piece of a cancelable sleep: ms milliseconds, watching the caller's
// cancel request while quorv_waits_cancelable holds (it is read once: only
// the thread itself enables cancellation again, so the answer holds for the
// whole piece). 0 when the piece has run out; ESRCH when a stale request
// (the thread already cancelling) ended it, now dropped; EINVAL when the
// wait failed. Does not return when the caller acts on a request.
// REQUIRES: self is the caller's record.
int quorv_sleep_watching_cancel(quorv_thread_record *self, DWORD ms);

// A cancel request of the calling thread has been seen: acts on it (never
// returns) unless the thread is already cancelling, in which case the
// stale request is dropped and EINVAL returned.
// REQUIRES: no library lock held; self is the caller's record.
int quorv_cancel_seen(quorv_thread_record *self);

// The calling thread is leaving (its routine has returned, or it called
// pthread_exit): from now on no cancel request is acted on - a cleanup
// handler or key destructor that reaches a cancellation point carries on,
// and waits as any other thread does - and pthread_cancel answers ESRCH.
// Marks the thread ending. A request still pending stays signalled (it
// costs a kernel call to clear); quorv_waits_cancelable makes it unseen.
// REQUIRES: self is the caller's record.
void quorv_cancel_close(quorv_thread_record *self);

// Whether a thread in a cancellable park must act on a cancel request now:
// one is pending, cancellation is enabled, and the thread has not acted on
// one already. Read by the thread itself.
inline bool quorv_cancel_must_act(const quorv_thread_record *self) {
    return self->cancel_pending != 0 && quorv_waits_cancelable(self);
}

// The same, for a thread whose cancel type is asynchronous: its request
// must be acted on at once, so in a wait it wins over a grant that came
// with it (which a condition waiter then passes on, a writer gives back).
inline bool quorv_cancel_must_act_at_once(const quorv_thread_record *self) {
    return quorv_cancel_must_act(self) && self->cancel_type == PTHREAD_CANCEL_ASYNCHRONOUS;
}

// The entry of every cancellation point: a request already pending is
// acted on here, before the call takes anything (a unit, a lock, a
// joined thread, a signalled object) or even looks at its arguments.
// Returns when there is none to act on. self: the caller's record, or null.
// REQUIRES: no library lock held.
inline void quorv_cancel_point(quorv_thread_record *self) {
    if (self != nullptr && quorv_cancel_must_act(self)) {
        quorv_cancel_seen(self);
    }
}

// Where an asynchronously cancelled thread resumes: its return address is
// itself (redirect.cpp says why), and it never returns.
extern "C" void quorv_cancel_redirect();

// Points a suspended thread's instruction pointer at quorv_cancel_redirect.
// The one place that knows the processor's thread context. 1 when the
// context was changed; 0 when the thread, once it has come to a stop, is
// found inside a stretch (cancel/defer.h) or parked, or the system refuses.
// REQUIRES: target is suspended, is not the caller, and its cancel_guard
// is held by the caller.
int quorv_redirect_to_cancel(quorv_thread_record *target);
