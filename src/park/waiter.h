// Waiters that another thread finds on an object's queue and grants
// something to: a condition variable's waiters, a read-write lock's writers.
//
// The node lives in the waiter's frame and is linked and unlinked only under
// the object's queue lock. The word the waiter parks on lives in its thread
// record where it has one (records are never freed), so that pthread_cancel
// can wake a parked waiter by setting QUORV_WAKE_CANCEL there without
// touching the object or the frame; a thread without a record, which nobody
// can cancel, parks on a word in the node.
//
// A granter sets QUORV_WAKE_GRANTED on the word while it holds the queue
// lock and the node is still its to grant (queued, or just unlinked by the
// granter itself); the waiter cannot leave before it has seen the grant or
// taken the queue lock, so the word is never written after the waiter has
// gone. The granter wakes the word's address after releasing the lock.
#pragma once

#include "frame/frame.h"
#include "park/deadline.h"

constexpr LONG QUORV_WAKE_GRANTED = 1;
constexpr LONG QUORV_WAKE_CANCEL = 2;      // look at the cancel request
constexpr LONG QUORV_WAKE_BROADCAST = 4;   // granted by a wake of every waiter

struct quorv_waiter {
    quorv_waiter *next;            // REQUIRES: the object's queue lock
    quorv_waiter *prev;            // REQUIRES: the object's queue lock
    volatile LONG *word;           // &thread->wake_word, or &own_word
    quorv_thread_record *thread;   // the waiter's record; null without one
    volatile LONG own_word;
    // Set by a broadcast before it grants this waiter: the word of the next
    // waiter it granted, which this one wakes as it leaves (cond/wait.cpp).
    volatile LONG *next_word;
};

// Readies w for one wait of the calling thread (self: its record, or null).
void quorv_waiter_init(quorv_waiter *w, quorv_thread_record *self);

// Results of quorv_waiter_park besides ETIMEDOUT.
constexpr int QUORV_WAITER_GRANTED = 0;
constexpr int QUORV_WAITER_CANCELLED = -1;

// Parks until granted, the deadline (null: none) has passed, or - when
// cancelable - the thread has a cancel request it must act on. A grant seen
// together with the end of the time wins; one seen together with a request
// of an asynchronous thread loses (quorv_cancel_must_act_at_once). The caller, not this, undoes its
// queueing when the result is not a grant (under the queue lock, where it
// may still find a grant that came meanwhile).
int quorv_waiter_park(quorv_waiter *w, const quorv_deadline *deadline, bool cancelable);

// REQUIRES: the object's queue lock held; w is the granter's to grant. Sets
// bits on w's word and returns the word, for quorv_unpark_one once the lock
// is released. w itself must not be read after this.
inline volatile LONG *quorv_waiter_grant(quorv_waiter *w, LONG bits) {
    volatile LONG *word = w->word;
    InterlockedOr(word, bits);
    return word;
}

inline bool quorv_waiter_granted(const quorv_waiter *w) {
    return (*w->word & QUORV_WAKE_GRANTED) != 0;
}

// Queue helpers. REQUIRES: the object's queue lock.
struct quorv_waiter_queue {
    quorv_waiter *head;   // the oldest
    quorv_waiter *tail;
};
void quorv_waiter_push(quorv_waiter_queue *q, quorv_waiter *w);
quorv_waiter *quorv_waiter_pop(quorv_waiter_queue *q);
void quorv_waiter_remove(quorv_waiter_queue *q, quorv_waiter *w);
