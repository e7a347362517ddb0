// Barriers: an atomic countdown and two wake-up semaphores used in
// alternate cycles. No lock is taken.
#pragma once

#include "frame/frame.h"
#include <semaphore.h>

struct quorv_barrier_record {
    // Threads still to arrive in this cycle; changed by arrivals only with
    // InterlockedDecrement, re-armed by the last arrival while all others wait.
    volatile LONG remaining;
    unsigned count;              // never 0
    // Selects release_sems of the current cycle; flipped once per cycle by
    // the first thread of the cycle to compare-exchange it.
    volatile LONG phase;
    int pshared;                 // given to sem_init for both semaphores
    sem_t release_sems[2];       // even and odd cycles, created with value 0
};

struct quorv_barrierattr_record {
    int pshared;                 // always PTHREAD_PROCESS_PRIVATE
};
