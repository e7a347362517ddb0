// nanosleep and clock_nanosleep: cancelable sleeps that never end before
// their time as their clock reads it.
//
// A relative sleep measures elapsed time on the monotonic clock, whichever
// clock it names, so setting the system time neither stretches nor cuts it.
// An absolute sleep on the realtime clock follows the system time: it reads
// the clock again after every piece, and its pieces are short enough that
// a change of the time is noticed soon.
#include "cancel/cancel.h"
#include "clock/timespec.h"

#include <errno.h>

namespace {

// How late an absolute realtime sleep may notice that the time was set.
constexpr unsigned long long QUORV_REALTIME_PIECE_MS = 1000;
// The longest finite kernel wait (INFINITE would mean no limit).
constexpr unsigned long long QUORV_LONGEST_PIECE_MS = INFINITE - 1;

long long read_clock(clockid_t clock_id) {
    return clock_id == CLOCK_REALTIME ? quorv_clock_realtime_ns() : quorv_clock_monotonic_ns();
}

// Sleeps until the clock (realtime or monotonic) reaches deadline, in
// waits of at most piece_ms, each the remaining time rounded up to whole
// milliseconds; a wait may still end a little early by the clock, so it
// is read again after each one. Watches the caller's cancel request while
// cancellation is enabled, also when the deadline has already passed: 0,
// or EINVAL when the wait fails; does not return when the caller acts on
// a cancel request.
int sleep_until(clockid_t clock_id, long long deadline, unsigned long long piece_ms) {
    quorv_thread_record *self = pthread_self();
    bool first = true;
    for (;;) {
        unsigned long long ms = quorv_ns_until_msec(read_clock(clock_id), deadline);
        if (ms == 0 && !first) {
            return 0;
        }
        first = false;
        DWORD piece = static_cast<DWORD>(ms < piece_ms ? ms : piece_ms);
        // A thread without a record cannot be the target of a cancel.
        if (self == nullptr) {
            Sleep(piece);
            continue;
        }
        // A stale request has been dropped, and the sleep goes on.
        if (quorv_sleep_watching_cancel(self, piece) == EINVAL) {
            return EINVAL;
        }
    }
}

}  // namespace

extern "C" {

// The CPU-time clocks cannot be slept on: the system has no wait that
// ends when a CPU-time count reaches a value. POSIX names EINVAL for the
// calling thread's own clock and allows ENOTSUP for the process's.
int QUORV_CALL clock_nanosleep(clockid_t clock_id, int flags, const struct timespec *request,
                               struct timespec *) {
    if (clock_id == CLOCK_PROCESS_CPUTIME_ID) {
        return ENOTSUP;
    }
    if ((clock_id != CLOCK_REALTIME && clock_id != CLOCK_MONOTONIC) || request == nullptr ||
        !quorv_timespec_valid(*request)) {
        return EINVAL;
    }
    long long request_ns = quorv_timespec_ns(*request);
    // Only TIMER_ABSTIME has a meaning; other bits are ignored.
    if ((flags & TIMER_ABSTIME) == 0) {
        if (request_ns < 0) {
            return EINVAL;
        }
        long long deadline = quorv_ns_add(quorv_clock_monotonic_ns(), request_ns);
        return sleep_until(CLOCK_MONOTONIC, deadline, QUORV_LONGEST_PIECE_MS);
    }
    return sleep_until(clock_id, request_ns,
                       clock_id == CLOCK_REALTIME ? QUORV_REALTIME_PIECE_MS : QUORV_LONGEST_PIECE_MS);
}

int QUORV_CALL nanosleep(const struct timespec *request, struct timespec *remain) {
    int rc = clock_nanosleep(CLOCK_REALTIME, 0, request, remain);
    return rc == 0 ? 0 : quorv_fail_errno(rc);
}

}  // extern "C"
