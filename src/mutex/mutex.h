// The library mutex: a lock word (mutex/lock_word.h) with the kind's
// ownership around it. It is also the lock used inside the library (always
// of the normal kind).
#pragma once

#include "frame/frame.h"
#include "mutex/lock_word.h"
#include "clock/timespec.h"

// owner of a held normal-kind mutex, which needs no thread record.
#define QUORV_ANONYMOUS_OWNER (reinterpret_cast<quorv_thread_record *>(1))

struct quorv_mutex_record {
    volatile LONG state;         // the lock word
    LONG hold_depth;             // nesting of a recursive holder
    LONG kind;                   // PTHREAD_MUTEX_NORMAL, _RECURSIVE, _ERRORCHECK
    // The holder: written only by it, after it has acquired and before it
    // releases; 0 while free. A record names a thread only together with
    // its generation, since records are recycled.
    quorv_thread_record *volatile owner;
    LONG owner_generation;
    // Stored and read back, never applied: Windows has no priority
    // ceilings. Changed only by its holder.
    LONG prioceiling;
};

// A zero-filled record is the default attribute: normal, private, no
// priority protocol, ceiling 0.
struct quorv_mutexattr_record {
    int pshared;
    int kind;         // PTHREAD_MUTEX_NORMAL .. PTHREAD_MUTEX_ADAPTIVE_NP (made as normal)
    int protocol;     // always PTHREAD_PRIO_NONE
    int prioceiling;  // within the scheduling functions' priority range
};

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

// The holder's relock: a nested hold (recursive, 0) or EDEADLK (errorcheck).
// REQUIRES: quorv_mutex_held_by(m, owner).
int quorv_mutex_relock(quorv_mutex_record *m);

// REQUIRES: the caller has just acquired m's lock word (not a nested hold).
void quorv_mutex_take_ownership(quorv_mutex_record *m, quorv_thread_record *owner);

// The body of the timed and clock-bound locks.
int quorv_mutex_lock_until(pthread_mutex_t *mutex, int clock, const quorv_time *abstime);
