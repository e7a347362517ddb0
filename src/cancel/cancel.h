// Cancellation: cleanup frames, cancel requests, cancelable waits.
//
// Lock order: a record's cancel_guard is a leaf among the library's locks
// (never held together with quorv_spare_lock), and it is never held when
// an unwind starts.
#pragma once

#include "frame/frame.h"

// Acts on a cancel request of the calling thread, whose cancel_guard the
// caller holds: marks the thread cancelling, disables cancellation,
// consumes the request, releases cancel_guard and unwinds. Never returns.
// REQUIRES: self->cancel_guard held by the caller; self is the caller's record.
[[noreturn]] void quorv_cancel_act(quorv_thread_record *self);

// Wait for handle, watching the caller's cancel request event.
// 0, ETIMEDOUT or EINVAL; does not return when the caller is cancelled.
int quorv_wait_or_cancel(HANDLE handle, DWORD timeout);

// The same wait for callers that have bookkeeping to undo before they
// unwind: a cancel request ends the wait with QUORV_WAIT_CANCEL, and the
// caller, once it has undone what it must, calls quorv_cancel_seen.
constexpr int QUORV_WAIT_CANCEL = -1;
int quorv_wait_watching_cancel(HANDLE handle, DWORD timeout);

// A cancel request of the calling thread has been seen: acts on it (never
// returns) unless the thread is already cancelling, in which case the
// stale request is dropped and EINVAL returned.
// REQUIRES: no library lock held; self is the caller's record.
int quorv_cancel_seen(quorv_thread_record *self);

// Where an asynchronously cancelled thread resumes (no return address).
extern "C" void quorv_cancel_redirect();

// Points a suspended thread's instruction pointer at quorv_cancel_redirect.
// The one place that knows the processor's thread context. 1 when the
// context was changed, 0 when the system refused.
// REQUIRES: the thread is suspended and is not the caller.
int quorv_redirect_to_cancel(HANDLE thread_handle);
