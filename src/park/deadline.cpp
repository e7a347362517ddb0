// Deadlines: the conversion of a timespec and the time left.
#include "park/deadline.h"
#include "clock/clock.h"

#include <errno.h>

namespace {

// Whole seconds the nanosecond count holds with room to spare.
constexpr long long FARTHEST_SECONDS = 9223372035LL;

}  // namespace

int quorv_deadline_set(quorv_deadline *out, int clock, const quorv_time *abs) {
    if (abs == nullptr || abs->nsec < 0 || abs->nsec >= QUORV_NSEC_PER_SEC_LL) {
        return EINVAL;
    }
    long long sec = abs->sec;
    if (sec > FARTHEST_SECONDS) {
        sec = FARTHEST_SECONDS;
    } else if (sec < -FARTHEST_SECONDS) {
        sec = -FARTHEST_SECONDS;
    }
    out->clock = clock;
    out->ns = sec * QUORV_NSEC_PER_SEC_LL + abs->nsec;
    return 0;
}

long long quorv_deadline_now(int clock) {
    return clock == QUORV_DEADLINE_MONOTONIC ? quorv_clock_monotonic_ns() : quorv_clock_realtime_ns();
}

bool quorv_deadline_left(const quorv_deadline *d, DWORD *ms) {
    // Compared before subtracting: a deadline held at the far past end
    // minus the present would not fit the count.
    long long now = quorv_deadline_now(d->clock);
    if (d->ns <= now) {
        return false;
    }
    long long left = d->ns - now;
    constexpr long long NSEC_PER_MSEC = 1000000;
    long long whole = left / NSEC_PER_MSEC + (left % NSEC_PER_MSEC != 0 ? 1 : 0);
    *ms = whole > QUORV_LONGEST_FINITE_WAIT_MS ? QUORV_LONGEST_FINITE_WAIT_MS : static_cast<DWORD>(whole);
    return true;
}
