// Stretches of library code that an asynchronous cancel must not
// interrupt: a hold of a lock that unrelated objects share (the spare list,
// the setup locks, the condition-variable registry, the parking table's
// buckets, the C runtime's heap, the system's thread start and TLS slots),
// and a wait from the moment it begins until it returns to its
// caller's code. A redirect there would leave the lock held, or the wait's
// object half-changed, for every thread that comes after.
//
// While the calling thread is inside such a stretch, pthread_cancel does
// not move it: the request stays pending (and ends a cancelable wait), and
// the thread acts on it itself as the outermost stretch ends, with no lock
// of the library held and the call's work either done or undone. Stretches
// nest; only the thread itself changes its depth, and the canceller reads
// it only while the thread is suspended, so plain stores suffice (a
// suspended thread has retired every instruction before the point where it
// stopped, and none after it).
//
// Used from below the cancellation layer (the frame's locks, the parking
// table): this header needs nothing but the record.
#pragma once

#include "frame/frame.h"

#include <stdlib.h>

// Whether self, found in the calling thread's slot, is a record that an
// asynchronous cancel may still move: one that has acted on a request or
// begun to end is redirected by nobody any more, and may even be on its
// way to the spare list and to another thread.
inline bool quorv_defer_movable(const quorv_thread_record *self) {
    return self->state < QUORV_THREAD_CANCELLING && self->thread_id == GetCurrentThreadId();
}

// The calling thread's record when it may still be asynchronously
// cancelled, else null: a thread without a record (nobody can name it), or
// one that is no longer movable.
inline quorv_thread_record *quorv_defer_candidate() {
    if (quorv_record_key == nullptr) {
        return nullptr;  // before setup, or during teardown
    }
    quorv_thread_record *self = quorv_current_record();
    return self != nullptr && quorv_defer_movable(self) ? self : nullptr;
}

// Acts on a request that an asynchronous cancel left pending while the
// thread was inside a stretch, or returns when there is none to act on.
// REQUIRES: held is the caller's record, at depth 0; no library lock held.
void quorv_defer_settle(quorv_thread_record *held);

// Opens a stretch; returns what quorv_defer_end takes (null: nothing held).
inline quorv_thread_record *quorv_defer_begin() {
    quorv_thread_record *self = quorv_defer_candidate();
    if (self != nullptr) {
        ++self->cancel_defer;
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
    }
    return self;
}

// The same for a caller that has its record at hand (null allowed).
inline quorv_thread_record *quorv_defer_begin_as(quorv_thread_record *self) {
    if (self == nullptr || !quorv_defer_movable(self)) {
        return nullptr;
    }
    ++self->cancel_defer;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    return self;
}

// Closes the stretch opened by the quorv_defer_begin that returned held.
// At the outermost end, acts on a pending asynchronous request: does not
// return then. REQUIRES: no library lock held that the stretch did not
// already hold when it began.
inline void quorv_defer_end(quorv_thread_record *held) {
    if (held == nullptr) {
        return;
    }
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    if (--held->cancel_defer == 0) {
        quorv_defer_settle(held);
    }
}

// A process-wide lock, held inside a stretch.
inline quorv_thread_record *quorv_shared_lock(CRITICAL_SECTION *lock) {
    quorv_thread_record *held = quorv_defer_begin();
    EnterCriticalSection(lock);
    return held;
}

inline void quorv_shared_unlock(CRITICAL_SECTION *lock, quorv_thread_record *held) {
    LeaveCriticalSection(lock);
    quorv_defer_end(held);
}

// quorv_defer_begin and quorv_defer_end out of line: around a call that
// must stay one call site (no branch of the stretch's own to split it).
quorv_thread_record *quorv_defer_open();
void quorv_defer_close(quorv_thread_record *held);

// The C runtime's heap is every thread's: the library allocates and frees
// in a stretch, so that no redirect leaves the heap's lock held. Always
// inlined around a single call, so that each allocation keeps a call site
// of its own (which tools that trace the heap tell apart).
__attribute__((always_inline)) inline void *quorv_calloc(size_t count, size_t size) {
    quorv_thread_record *held = quorv_defer_open();
    void *block = calloc(count, size);
    quorv_defer_close(held);
    return block;
}

__attribute__((always_inline)) inline void *quorv_malloc(size_t size) {
    quorv_thread_record *held = quorv_defer_open();
    void *block = malloc(size);
    quorv_defer_close(held);
    return block;
}

__attribute__((always_inline)) inline void quorv_free(void *block) {
    quorv_thread_record *held = quorv_defer_open();
    free(block);
    quorv_defer_close(held);
}
