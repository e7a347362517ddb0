// Read-write locks with writer preference: one state word, and a queue of
// writers under a lock word.
//
// state:
//   QUORV_RW_READERS          the readers inside
//   QUORV_RW_WRITER           a writer holds the lock, or waits for the
//                             readers inside to leave (the drainer); new
//                             readers wait either way
//   QUORV_RW_READERS_PARKED   readers are parked on state until WRITER clears
//   QUORV_RW_WRITERS_QUEUED   writers wait their turn behind the current one
// A reader enters with one compare-exchange while no writer holds or
// waits, and leaves with one interlocked decrement; the last reader to
// leave before a drainer grants it the lock. A writer's release hands the
// lock straight to the next queued writer (WRITER stays set, so readers
// keep waiting), or clears WRITER and wakes the parked readers.
//
// Invariants: a drainer exists exactly while WRITER is set with readers
// inside; writers are queued only while WRITER is set; READERS_PARKED and
// WRITERS_QUEUED only with WRITER. The drainer and the queue change only
// under queue_lock, and whoever reads the drainer to grant it holds
// queue_lock, so a drainer that gives up (time-out, cancellation) either
// still finds readers inside and withdraws or promotes the next writer, or
// finds none and waits for the grant already on its way.
//
// Lock order: quorv_rwlock_setup_lock (creation of a -1 word only), then
// queue_lock, which is a leaf.
#pragma once

#include "frame/frame.h"
#include "park/waiter.h"
#include "clock/timespec.h"

constexpr DWORD QUORV_RWLOCK_VALID = 0x0FACADE2;

constexpr LONG QUORV_RW_READERS = 0x0FFFFFFF;
constexpr LONG QUORV_RW_WRITER = 0x10000000;
constexpr LONG QUORV_RW_READERS_PARKED = 0x20000000;
constexpr LONG QUORV_RW_WRITERS_QUEUED = 0x40000000;

struct quorv_rwlock_record {
    volatile LONG state;
    volatile LONG queue_lock;       // a lock word (mutex/lock_word.h)
    quorv_waiter_queue writers;     // REQUIRES: queue_lock
    quorv_waiter *drainer;          // REQUIRES: queue_lock
    DWORD validity;                 // QUORV_RWLOCK_VALID while usable; written last by init
};

struct quorv_rwlockattr_record {
    int pshared;      // always PTHREAD_PROCESS_PRIVATE
};

// Creates the lock behind a word holding -1: 0 or an error number.
int quorv_rwlock_static_init(pthread_rwlock_t *lock);

// How a lock operation waits.
enum class quorv_rw_mode { blocking, attempt, until };

// The bodies of the read and write locks; abstime and clock only for until.
int quorv_rwlock_read(pthread_rwlock_t *lock, quorv_rw_mode mode, int clock,
                      const quorv_time *abstime);
int quorv_rwlock_write(pthread_rwlock_t *lock, quorv_rw_mode mode, int clock,
                       const quorv_time *abstime);
