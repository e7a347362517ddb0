// Who releases an ended thread's record: the thread itself, pthread_join
// or pthread_detach. The record's detach_state is the one word they agree
// on, changed only by compare-exchange:
//   PTHREAD_CREATE_DETACHED  the thread releases its own record at its end
//   QUORV_DETACH_JOINING     a pthread_join has claimed the thread
//   QUORV_DETACH_ENDED       the thread has passed the point where it would
//                            release itself; the record waits for a join
//                            or a detach, which then releases it
// Detached and joining never go together; ended may go with joining.
#pragma once

#include "frame/frame.h"

constexpr LONG QUORV_DETACH_JOINING = 2;
constexpr LONG QUORV_DETACH_ENDED = 4;

// Called by an ending created thread after its key destructors, in place
// of a plain read of detach_state. 1: the thread is detached and must
// release its own record. 0: the record is left to pthread_join or
// pthread_detach (which wait for the OS thread to end before they release
// it), and the calling thread's record-key slot has been cleared so that
// its detach notification does not find the record.
// REQUIRES: record is the caller's own; its key destructors have run.
int quorv_thread_end_handoff(quorv_thread_record *record);
