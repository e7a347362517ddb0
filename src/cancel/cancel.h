// Cancellation: cleanup frames, cancel requests, cancelable waits.
#pragma once

#include "frame/frame.h"

// Acts on a cancel request of the calling thread, whose cancel_guard the
// caller holds: marks the thread cancelling, disables cancellation,
// releases cancel_guard and unwinds. Never returns.
[[noreturn]] void quorv_cancel_act(quorv_thread_record *self);

// Wait for handle, watching the caller's cancel request event.
// 0, ETIMEDOUT or EINVAL; does not return when the caller is cancelled.
int quorv_wait_or_cancel(HANDLE handle, DWORD timeout);

// Where an asynchronously cancelled thread resumes (no return address).
extern "C" void quorv_cancel_redirect();

// Points a suspended thread's instruction pointer at quorv_cancel_redirect.
// The one place that knows the processor's thread context.
void quorv_redirect_to_cancel(HANDLE thread_handle);
