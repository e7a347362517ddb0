// The lock word: the lock inside every mutex, and the queue lock of the
// condition variables and read-write locks.
//
// One 32-bit word:
//   QUORV_LOCK_HELD     the lock is held (or being handed over: see GRANTED)
//   QUORV_LOCK_HANDOFF  a waiter that has waited too long asks that the next
//                       release hand the lock over instead of freeing it
//   QUORV_LOCK_GRANTED  a release handed the lock over: it stays held, and
//                       the first counted waiter to clear this bit owns it;
//                       nobody counts itself while it is set
//   bits 3 and up       the waiters counted as parked (or about to park)
//
// A running thread may take a free lock at once, ahead of parked waiters
// (no convoy: a woken waiter that finds the lock taken parks again). The
// unfairness is bounded: a waiter that has been woken and lost the race
// several times, or has waited longer than about a millisecond, sets
// HANDOFF, and the next release then grants the lock to a parked waiter
// (the system's address waits and the parking table both wake the longest
// parked first) without ever making it free.
//
// Invariants: HANDOFF only while HELD and at least one waiter is counted;
// GRANTED only while HELD, and taken by a waiter counted before the grant;
// no waiter parks on a granted word. A release's last access to the word is the
// compare-exchange that frees or grants it; the wake that may follow names
// the address only.
#pragma once

#include <windows.h>

#include "park/deadline.h"

constexpr LONG QUORV_LOCK_HELD = 1;
constexpr LONG QUORV_LOCK_HANDOFF = 2;
constexpr LONG QUORV_LOCK_GRANTED = 4;
constexpr LONG QUORV_LOCK_WAITER = 8;  // one counted waiter

// Whether a word seen holds a lock that a thread may take: counted waiters
// do not stop it.
inline bool quorv_lock_word_free(LONG seen) {
    return (seen & (QUORV_LOCK_HELD | QUORV_LOCK_HANDOFF | QUORV_LOCK_GRANTED)) == 0;
}

inline bool quorv_lock_word_try(volatile LONG *word) {
    LONG seen = *word;
    return quorv_lock_word_free(seen) &&
           InterlockedCompareExchange(word, seen | QUORV_LOCK_HELD, seen) == seen;
}

// The contended part of an acquisition: a short spin (several processors
// only), then parks. 0 once the caller holds the lock; ETIMEDOUT when the
// deadline (null: none) passed first, and the caller then holds nothing and
// is no longer counted.
int quorv_lock_word_wait(volatile LONG *word, const quorv_deadline *deadline);

inline void quorv_lock_word_acquire(volatile LONG *word) {
    if (InterlockedCompareExchange(word, QUORV_LOCK_HELD, 0) != 0) {
        quorv_lock_word_wait(word, nullptr);
    }
}

// The contended part of a release.
void quorv_lock_word_release_slow(volatile LONG *word);

// REQUIRES: the caller holds the lock.
inline void quorv_lock_word_release(volatile LONG *word) {
    if (InterlockedCompareExchange(word, 0, QUORV_LOCK_HELD) != QUORV_LOCK_HELD) {
        quorv_lock_word_release_slow(word);
    }
}
