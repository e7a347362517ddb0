// clock_gettime and clock_getres: the four clocks a program can name, and
// the CPU-time clocks of named processes and threads.
#include "clock/clock.h"
#include "clock/timespec.h"
#include "frame/frame.h"

#include <errno.h>
#include <time.h>

namespace {

// The clock's reading in ns; false for a clock that is none of ours, or
// one the system would not read.
bool read_clock(clockid_t clock_id, long long *ns) {
    switch (clock_id) {
    case CLOCK_REALTIME:
        *ns = quorv_clock_realtime_ns();
        return true;
    case CLOCK_MONOTONIC:
        *ns = quorv_clock_monotonic_ns();
        return true;
    case CLOCK_PROCESS_CPUTIME_ID:
        return quorv_clock_process_cpu_ns(ns);
    case CLOCK_THREAD_CPUTIME_ID:
        return quorv_clock_thread_cpu_ns(ns);
    default:
        return quorv_cpuclock_read(clock_id, ns);
    }
}

// The CPU-time counts come in 100 ns units but advance only at the timer
// tick, so the tick is what a reading resolves.
// REQUIRES: clock_id is a clock that exists.
long long resolution_ns(clockid_t clock_id) {
    if (clock_id == CLOCK_REALTIME) {
        return quorv_clock_realtime_resolution_ns();
    }
    if (clock_id == CLOCK_MONOTONIC) {
        return quorv_clock_monotonic_resolution_ns();
    }
    return quorv_clock_tick_ns();
}

template <class Timespec>
int get_time(clockid_t clock_id, Timespec *tp) {
    long long ns;
    if (tp == nullptr || !read_clock(clock_id, &ns)) {
        return quorv_fail_errno(EINVAL);
    }
    if (!quorv_time_out(ns, tp)) {
        return quorv_fail_errno(EOVERFLOW);
    }
    return 0;
}

// res may be null: the call then only tells whether the clock exists. The
// clock of a named process or thread exists while it can be read.
template <class Timespec>
int get_resolution(clockid_t clock_id, Timespec *res) {
    long long ignored;
    if ((clock_id < CLOCK_REALTIME || clock_id > CLOCK_THREAD_CPUTIME_ID) &&
        !quorv_cpuclock_read(clock_id, &ignored)) {
        return quorv_fail_errno(EINVAL);
    }
    if (res != nullptr) {
        quorv_time_out(resolution_ns(clock_id), res);
    }
    return 0;
}

}  // namespace

extern "C" {

int QUORV_CALL clock_gettime(clockid_t clock_id, timespec *tp) noexcept {
    return get_time(clock_id, tp);
}

int QUORV_CALL clock_gettime64(clockid_t clock_id, _timespec64 *tp) noexcept {
    return get_time(clock_id, tp);
}

int QUORV_CALL clock_getres(clockid_t clock_id, timespec *res) noexcept {
    return get_resolution(clock_id, res);
}

int QUORV_CALL clock_getres64(clockid_t clock_id, _timespec64 *res) noexcept {
    return get_resolution(clock_id, res);
}

}  // extern "C"
