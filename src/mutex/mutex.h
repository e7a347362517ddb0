// The library mutex: a lock word (mutex/lock_word.h) with the kind's
// ownership around it. It is also the lock used inside the library (always
// of the normal kind).
#pragma once

#include "frame/frame.h"
#include "mutex/lock_word.h"
#include "clock/timespec.h"

// owner of a held normal-kind mutex, which needs no thread record.
#define QUORV_ANONYMOUS_OWNER (reinterpret_cast<quorv_thread_record *>(1))

// kind: the type in the low bits, and whether the mutex is robust. A robust
// mutex names its holder whatever its type, so only a plain normal mutex
// has kind PTHREAD_MUTEX_NORMAL, and the lock's common case tests one word.
constexpr LONG QUORV_MUTEX_TYPE_MASK = 3;
constexpr LONG QUORV_MUTEX_ROBUST = 8;

// A robust mutex's robust_state. It moves only forward, except that
// pthread_mutex_consistent takes an abandoned mutex back to consistent:
//   CONSISTENT        as any mutex
//   ABANDONED         its holder ended holding it; the thread that takes it
//                     next gets EOWNERDEAD, and so does every one after it
//                     until one calls pthread_mutex_consistent
//   NOT_RECOVERABLE   unlocked while abandoned: every lock gives
//                     ENOTRECOVERABLE, and nobody holds it beyond the
//                     moment it takes to find that out
// Written only by the thread that holds the lock word (the holder, or the
// ending holder's abandon), before it releases the word; read by the next
// holder after it acquires it. trylock reads it unlocked, only to tell
// ENOTRECOVERABLE from EBUSY.
enum quorv_robust_state : LONG {
    QUORV_ROBUST_CONSISTENT = 0,
    QUORV_ROBUST_ABANDONED = 1,
    QUORV_ROBUST_NOT_RECOVERABLE = 2,
};

struct quorv_mutex_record {
    volatile LONG state;         // the lock word
    LONG hold_depth;             // nesting of a recursive holder
    LONG kind;                   // the type (PTHREAD_MUTEX_*), | QUORV_MUTEX_ROBUST
    // The holder: written only by it, after it has acquired and before it
    // releases; 0 while free. A record names a thread only together with
    // its generation, since records are recycled.
    quorv_thread_record *volatile owner;
    LONG owner_generation;
    // Stored and read back, never applied: Windows has no priority
    // ceilings. Changed only by its holder.
    LONG prioceiling;
    // Robust mutexes only. The held ones of a thread form a list from its
    // record's robust_held, through these links, changed only by that
    // thread (or, once it has ended, by whoever releases its record).
    volatile LONG robust_state;  // quorv_robust_state
    quorv_mutex_record *robust_next;
    quorv_mutex_record *robust_prev;
};

// A zero-filled record is the default attribute: normal, private, no
// priority protocol, ceiling 0.
struct quorv_mutexattr_record {
    int pshared;
    int kind;         // PTHREAD_MUTEX_NORMAL .. PTHREAD_MUTEX_ADAPTIVE_NP (made as normal)
    int protocol;     // always PTHREAD_PRIO_NONE
    int prioceiling;  // within the scheduling functions' priority range
    int robust;       // PTHREAD_MUTEX_STALLED or PTHREAD_MUTEX_ROBUST
};

inline LONG quorv_mutex_type(const quorv_mutex_record *m) {
    return m->kind & QUORV_MUTEX_TYPE_MASK;
}

// Whether ceiling lies within the priority range the scheduling functions
// give for SCHED_FIFO, the range POSIX takes ceilings from.
bool quorv_mutex_ceiling_valid(int ceiling);

// A word not yet made holds a static initialiser: -1 (normal, also the
// adaptive one), -2 (recursive) or -3 (errorcheck), that is -1 - kind.
// The kind it stands for, or -1 for any other word (a record, or 0).
inline int quorv_mutex_static_kind(const quorv_mutex_record *word) {
    size_t v = reinterpret_cast<size_t>(word);
    return v >= static_cast<size_t>(-1) - PTHREAD_MUTEX_ERRORCHECK
               ? static_cast<int>(static_cast<size_t>(-1) - v)
               : -1;
}

// Creates the record of a word that holds a static initialiser.
int quorv_mutex_static_init(pthread_mutex_t *mutex);

// Entry checks of lock, trylock and timed lock: EINVAL for a null address
// or an empty word; a static initialiser word is created first; ENOMEM for
// a recursive or errorcheck mutex when the caller has no thread record and
// none can be made. On 0, *out is the record and *owner what the caller's
// hold stores as owner (its record, or QUORV_ANONYMOUS_OWNER for the normal
// kind), found once per call.
int quorv_mutex_entry(pthread_mutex_t *mutex, quorv_mutex_record **out,
                      quorv_thread_record **owner);

// Whether the thread of record self holds m (recursive and errorcheck kinds).
inline bool quorv_mutex_held_by(const quorv_mutex_record *m, const quorv_thread_record *self) {
    return m->owner == self && m->owner_generation == self->generation;
}

// The holder's relock: a nested hold (recursive, 0), EDEADLK (errorcheck),
// or, for a robust mutex of the normal type, QUORV_MUTEX_NOT_RELOCKED: the
// holder then waits for the mutex like any other thread, as the holder of
// a normal mutex does.
// REQUIRES: quorv_mutex_held_by(m, owner).
constexpr int QUORV_MUTEX_NOT_RELOCKED = -1;
int quorv_mutex_relock(quorv_mutex_record *m);

// REQUIRES: the caller has just acquired m's lock word (not a nested hold).
void quorv_mutex_take_ownership(quorv_mutex_record *m, quorv_thread_record *owner);

// The end of an acquisition, once ownership is taken: 0, or for a robust
// mutex what its state makes of it (mutex/robust.cpp).
int quorv_robust_acquired(quorv_mutex_record *m, quorv_thread_record *owner);
inline int quorv_mutex_acquired(quorv_mutex_record *m, quorv_thread_record *owner) {
    quorv_mutex_take_ownership(m, owner);
    return (m->kind & QUORV_MUTEX_ROBUST) == 0 ? 0 : quorv_robust_acquired(m, owner);
}

// A robust mutex's holder lets it go: off its list, and not recoverable if
// it was abandoned. REQUIRES: self holds m (its last hold, if recursive).
void quorv_robust_released(quorv_mutex_record *m, quorv_thread_record *self);

// The end of a thread that may hold robust mutexes: each is marked
// abandoned and released, which wakes a waiter. Called by the ending
// thread itself after its key destructors, or by whoever releases the
// record of a thread that ended without doing so.
void quorv_robust_abandon(quorv_thread_record *record);

// The body of the timed and clock-bound locks; site is the call's, for the
// checking mode.
int quorv_mutex_lock_until(pthread_mutex_t *mutex, int clock, const quorv_time *abstime, void *site);

// The lock, trylock and unlock without the checking mode's hooks (the
// bodies of the exported functions, which have them inline), and with them for
// a call made at site: the condition wait's release and retake, the C11
// mutex, a spin lock over a mutex.
int quorv_mutex_lock_plain(pthread_mutex_t *mutex);
int quorv_mutex_trylock_plain(pthread_mutex_t *mutex);
int quorv_mutex_unlock_plain(pthread_mutex_t *mutex);
__attribute__((noinline)) int quorv_mutex_lock_at(pthread_mutex_t *mutex, void *site);
// For the checking mode's picture of waits: whether a lock of mutex would
// find it held now (read unlocked; a lock that finds it free after all
// merely shows as a wait for a moment).
bool quorv_mutex_looks_held(const pthread_mutex_t *mutex);
__attribute__((noinline)) int quorv_mutex_trylock_at(pthread_mutex_t *mutex, void *site);
__attribute__((noinline)) int quorv_mutex_unlock_at(pthread_mutex_t *mutex, void *site);
__attribute__((noinline)) int quorv_mutex_destroy_at(pthread_mutex_t *mutex, void *site);
