// Read-write locks: one state word, and a queue of writers under a lock
// word. Two kinds share the word and differ in what a waiting writer does.
//
// state:
//   QUORV_RW_READERS          the readers inside
//   QUORV_RW_WRITER           a writer holds the lock; in the writer kind
//                             also a writer waiting for the readers inside
//                             to leave (the drainer). New readers wait
//                             while it is set
//   QUORV_RW_READERS_PARKED   readers are parked on state until WRITER clears
//   QUORV_RW_WRITERS_QUEUED   writers wait their turn in the queue
//
// The writer kind (the default): a reader enters with one compare-exchange
// while no writer holds or waits, and leaves with one interlocked
// decrement; the last reader to leave before a drainer grants it the lock.
// A writer's release hands the lock straight to the next queued writer
// (WRITER stays set, so readers keep waiting), or clears WRITER and wakes
// the parked readers. Invariants: a drainer exists exactly while WRITER is
// set with readers inside; writers are queued only while WRITER is set;
// READERS_PARKED and WRITERS_QUEUED only with WRITER. The drainer and the
// queue change only under queue_lock, and whoever reads the drainer to
// grant it holds queue_lock, so a drainer that gives up (time-out,
// cancellation) either still finds readers inside and withdraws or
// promotes the next writer, or finds none and waits for the grant already
// on its way.
//
// The reader kind: a reader enters whenever no writer holds the lock, also
// while writers are queued, so a thread may take its read lock again
// without waiting behind them; a writer waits until no reader is inside,
// for as long as readers keep coming (writers may starve, as POSIX
// allows). WRITER is set only with no reader inside, and there is no
// drainer: writers queue while readers are inside, and the last reader to
// leave with WRITERS_QUEUED set grants the lock to the oldest queued
// writer, in the compare-exchange by which it leaves, under queue_lock. Readers waiting for a writer to leave count themselves in
// readers_waiting (from before they park to after they entered or gave
// up); a writer's release hands over to the next queued writer only when
// none are counted, else it lets the readers in and their last one hands
// over. A reader that gives up lowers the count before it reads state, and
// a release clears WRITER before it reads the count, so one of them sees
// the other: a reader that finds WRITER clear enters (and will hand over
// as it leaves), else the release sees the count without it. Invariants:
// READERS_PARKED only with WRITER; WRITERS_QUEUED exactly while the queue
// is not empty, as seen under queue_lock; WRITER never with readers inside.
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
    quorv_waiter *drainer;          // REQUIRES: queue_lock; the writer kind only
    volatile LONG readers_waiting;  // the reader kind only; interlocked
    bool prefer_readers;            // the reader kind; set by init
    DWORD validity;                 // QUORV_RWLOCK_VALID while usable; written last by init
};

struct quorv_rwlockattr_record {
    int pshared;      // always PTHREAD_PROCESS_PRIVATE
    int kind;         // PTHREAD_RWLOCK_PREFER_*_NP, as set (init stores the default)
};

// The kinds that make a reader-preferring lock: PREFER_READER_NP, and
// PREFER_WRITER_NP, which promises read locks taken again by their holder
// (a writer-preferring lock would deadlock on them).
inline bool quorv_rwlock_kind_prefers_readers(int kind) {
    return kind == PTHREAD_RWLOCK_PREFER_READER_NP || kind == PTHREAD_RWLOCK_PREFER_WRITER_NP;
}

// Creates the lock behind a word holding -1: 0 or an error number.
int quorv_rwlock_static_init(pthread_rwlock_t *lock);

// How a lock operation waits.
enum class quorv_rw_mode { blocking, attempt, until };

// The body of pthread_rwlock_init, also for a static initialiser's lock:
// the checking mode sees only the program's own inits.
int quorv_rwlock_make(pthread_rwlock_t *lock, const pthread_rwlockattr_t *attr);

// The bodies of the read and write locks; abstime and clock only for
// until; site is the call's, for the checking mode.
int quorv_rwlock_read(pthread_rwlock_t *lock, quorv_rw_mode mode, int clock,
                      const quorv_time *abstime, void *site);
int quorv_rwlock_write(pthread_rwlock_t *lock, quorv_rw_mode mode, int clock,
                       const quorv_time *abstime, void *site);
