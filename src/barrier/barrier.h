// Barriers: an arrival countdown and a generation word that the waiters of
// a cycle park on. The last arrival of a cycle re-arms the countdown, bumps
// the generation (which releases the others) and is the cycle's serial
// thread.
//
// Destruction: the released waiters still read the generation after the
// serial thread has returned, so the last arrival counts them in `leaving`
// before it releases them, each decrements it as its last access, and
// destroy waits until it is 0.
#pragma once

#include "frame/frame.h"

struct quorv_barrier_record {
    volatile LONG remaining;     // arrivals still to come in this cycle
    volatile LONG generation;    // raised once per cycle, by its last arrival
    volatile LONG leaving;       // released waiters not yet out (park/park.h's inside count)
    unsigned count;              // never 0
    int pshared;                 // from the attribute; always private
};

struct quorv_barrierattr_record {
    int pshared;                 // always PTHREAD_PROCESS_PRIVATE
};
