// Read-write locks: writer preference over two library mutexes and one
// condition variable.
//
// Lock order: quorv_rwlock_setup_lock (creation of a -1 word only, which
// takes the condition-variable registry lock inside it), then entry_mutex,
// then exit_mutex. Releases go the other way: exit_mutex first.
#pragma once

#include "frame/frame.h"

constexpr DWORD QUORV_RWLOCK_VALID = 0x0FACADE2;

// A reader whose entry brings readers_in here folds the exits into it.
constexpr LONG QUORV_RWLOCK_FOLD_AT = 0x7FFFFFFF;

struct quorv_rwlock_record {
    // A reader holds it while it counts its entry; a writer from the start
    // of its acquisition until its unlock, so later readers queue behind it.
    pthread_mutex_t entry_mutex;
    // A reader holds it while it counts its exit; a writer from acquisition
    // until unlock, except while its condition wait sleeps.
    pthread_mutex_t exit_mutex;
    // With exit_mutex: the last reader a waiting writer counted has left.
    pthread_cond_t readers_gone;
    // Entries since the last fold. REQUIRES: entry_mutex to change.
    LONG readers_in;
    // 1 while a writer holds the lock. REQUIRES: both mutexes to change;
    // read without a lock by unlock, where only the holder can see 1.
    volatile LONG writer_held;
    // Exits since the last fold; while a writer waits, minus the readers
    // still inside. REQUIRES: exit_mutex.
    LONG readers_out;
    DWORD validity;   // QUORV_RWLOCK_VALID while usable; written last by init
};

struct quorv_rwlockattr_record {
    int pshared;      // always PTHREAD_PROCESS_PRIVATE
};

// Creates the lock behind a word holding -1: 0 or an error number.
int quorv_rwlock_static_init(pthread_rwlock_t *lock);

// Cleanup routine of a writer whose wait for readers ends without the lock
// (failure, time-out, cancellation). REQUIRES: the writer holds both
// mutexes; releases them and restores the counters.
void quorv_rwlock_wait_cleanup(void *record);
