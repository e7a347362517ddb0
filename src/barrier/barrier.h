// Barriers: one 64-bit state word that holds the number of the current
// cycle and the arrivals counted in it, so that an arrival takes its place
// and learns its cycle in one compare-exchange. The arrival that makes the
// count is the cycle's serial thread: it closes the cycle (arrivals =
// count), counts the threads it releases in `leaving`, then starts the next
// cycle (number + 1, no arrivals), which releases them. The waiters of a
// cycle park on the number's half of the word.
//
// Invariants: arrivals < count, except while the serial thread of the cycle
// holds it closed; a thread arriving meanwhile belongs to the next cycle and
// waits for it to start. A cycle's number changes only after its released
// threads are counted in `leaving`, so `leaving` never goes below 0.
//
// Destruction: a released waiter reads the word until it sees the next
// cycle, so each decrements `leaving` as its last access, and destroy waits
// until it is 0. The serial thread's last access is the store that starts
// the next cycle; its wake names the address only.
#pragma once

#include "frame/frame.h"

struct alignas(8) quorv_barrier_record {
    union {
        volatile ULONG64 state;  // cycle << 32 | arrivals
        struct {
            volatile LONG arrivals;  // read only as part of state
            volatile LONG cycle;     // what waiters park on
        } half;
    };
    volatile LONG leaving;       // released waiters not yet out (park/park.h's inside count)
    unsigned count;              // never 0
    int pshared;                 // from the attribute; always private
};

struct quorv_barrierattr_record {
    int pshared;                 // always PTHREAD_PROCESS_PRIVATE
};
