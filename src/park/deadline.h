// Absolute deadlines of the timed waits, held on the clock that the wait
// measures against. Converted once, when the wait would block; every piece of
// the wait then asks how long is left.
#pragma once

#include <windows.h>
#include <time.h>
#include "quorv_config.h"  // ETIMEDOUT as the library reports it, not the runtime's
#include "clock/timespec.h"

enum : int {
    QUORV_DEADLINE_REALTIME = 0,   // the system time: follows changes to it
    QUORV_DEADLINE_MONOTONIC = 1,  // the performance counter: never goes back
};

struct quorv_deadline {
    int clock;
    long long ns;  // on that clock; realtime counts from 1970-01-01 UTC
};

// The deadline clock of a POSIX clock id: false for any clock but
// CLOCK_REALTIME (0) and CLOCK_MONOTONIC (1), the two a wait can measure.
inline bool quorv_deadline_clock_of(int clock_id, int *clock) {
    if (clock_id != 0 && clock_id != 1) {
        return false;
    }
    *clock = clock_id == 1 ? QUORV_DEADLINE_MONOTONIC : QUORV_DEADLINE_REALTIME;
    return true;
}

// The longest wait the system can be asked for that is still finite.
constexpr DWORD QUORV_LONGEST_FINITE_WAIT_MS = 0xFFFFFFFE;

// EINVAL for a null deadline or a tv_nsec outside 0..999999999, else 0 and
// *out set. Seconds beyond what the count can hold are held at its far end:
// such a deadline is waited for, never wrapped into a near one.
int quorv_deadline_set(quorv_deadline *out, int clock, const quorv_time *abs);

long long quorv_deadline_now(int clock);

// false once the clock has reached the deadline. Otherwise true, with *ms
// the time left rounded up to whole milliseconds (at most the longest finite
// wait), so a wait of *ms never ends before the deadline; a wait that the
// system still ends early is one more piece, after which the caller asks
// again.
bool quorv_deadline_left(const quorv_deadline *d, DWORD *ms);
