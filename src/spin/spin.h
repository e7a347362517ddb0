// Spin locks: a compare-exchange word when the process may run on several
// processors, a library mutex when it may run on one only. The mode is
// chosen once, at creation.
#pragma once

#include "frame/frame.h"

enum : LONG {
    QUORV_SPIN_DESTROYED = 0,
    QUORV_SPIN_FREE = 1,        // spinning mode, not held
    QUORV_SPIN_TAKEN = 2,       // spinning mode, held
    QUORV_SPIN_BY_MUTEX = 3,    // mutex mode, for the whole life of the lock
};

struct quorv_spin_record {
    // Changed only by compare-exchange. No owner is recorded:
    // any thread may release a held lock.
    volatile LONG lock_state;
    pthread_mutex_t fallback_mutex;   // the lock itself in mutex mode (normal kind)
};

// Creates the lock behind a word holding -1: 0 or an error number.
int quorv_spin_static_init(pthread_spinlock_t *lock);
