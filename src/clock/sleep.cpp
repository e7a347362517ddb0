// nanosleep and clock_nanosleep: cancelable sleeps that never end before
// their time as their clock reads it.
//
// A relative sleep measures elapsed time on the monotonic clock, whichever
// clock it names, so setting the system time neither stretches nor cuts it.
// An absolute sleep on the realtime clock follows the system time: it reads
// the clock again after every piece, and its pieces are short enough that
// a change of the time is noticed soon.
#include "cancel/cancel.h"
#include "clock/clock.h"
#include "park/deadline.h"

#include <errno.h>
#include <stdint.h>

namespace {

// How late an absolute realtime sleep may notice that the time was set.
constexpr DWORD QUORV_REALTIME_PIECE_MS = 1000;

// Sleeps until the deadline's clock reaches it, in waits of at most
// piece_ms, each the time left rounded up to whole milliseconds; a wait may
// still end a little early by the clock, so it is read again after each
// one. Watches the caller's cancel request while cancellation is enabled,
// also when the deadline has already passed: 0, or EINVAL when the wait
// fails; does not return when the caller acts on a cancel request.
int sleep_until(const quorv_deadline &deadline, DWORD piece_ms) {
    quorv_thread_record *self = pthread_self();
    bool first = true;
    for (;;) {
        DWORD ms = 0;
        if (!quorv_deadline_left(&deadline, &ms) && !first) {
            return 0;
        }
        first = false;
        DWORD piece = ms < piece_ms ? ms : piece_ms;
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

// The CPU-time clocks cannot be slept on: the system has no wait that
// ends when a CPU-time count reaches a value. POSIX names EINVAL for the
// calling thread's own clock and allows ENOTSUP for the others; an id that
// names no process or thread that can be read is no clock at all.
int sleep_on(clockid_t clock_id, int flags, const quorv_time *request) {
    quorv_cancel_point(quorv_current_record());  // whatever the arguments
    int cpu = quorv_cpuclock_kind(clock_id);
    long long ignored;
    if (clock_id == CLOCK_PROCESS_CPUTIME_ID ||
        ((cpu == QUORV_CPUCLOCK_PROCESS || cpu == QUORV_CPUCLOCK_THREAD_OTHER) &&
         quorv_cpuclock_read(clock_id, &ignored))) {
        return ENOTSUP;
    }
    int clock;
    quorv_deadline deadline;
    if (!quorv_deadline_clock_of(clock_id, &clock) ||
        quorv_deadline_set(&deadline, clock, request) != 0) {
        return EINVAL;
    }
    // Only TIMER_ABSTIME has a meaning; other bits are ignored.
    if ((flags & TIMER_ABSTIME) == 0) {
        long long interval = deadline.ns;
        if (interval < 0) {
            return EINVAL;
        }
        // From now on the monotonic clock, held at the count's far end.
        long long now = quorv_clock_monotonic_ns();
        deadline.clock = QUORV_DEADLINE_MONOTONIC;
        deadline.ns = now > INT64_MAX - interval ? INT64_MAX : now + interval;
        return sleep_until(deadline, QUORV_LONGEST_FINITE_WAIT_MS);
    }
    return sleep_until(deadline, clock == QUORV_DEADLINE_REALTIME ? QUORV_REALTIME_PIECE_MS
                                                                  : QUORV_LONGEST_FINITE_WAIT_MS);
}

// nanosleep: a relative sleep on the realtime clock, -1 and errno.
int sleep_for(const quorv_time *request) {
    int rc = sleep_on(CLOCK_REALTIME, 0, request);
    return rc == 0 ? 0 : quorv_fail_errno(rc);
}

}  // namespace

extern "C" {

// Nothing interrupts a sleep, so remain is never written.
int QUORV_CALL clock_nanosleep(clockid_t clock_id, int flags, const timespec *request, timespec *) {
    quorv_time t;
    return sleep_on(clock_id, flags, quorv_time_in(request, &t));
}

int QUORV_CALL clock_nanosleep64(clockid_t clock_id, int flags, const _timespec64 *request,
                                 _timespec64 *) {
    quorv_time t;
    return sleep_on(clock_id, flags, quorv_time_in(request, &t));
}

int QUORV_CALL nanosleep(const timespec *request, timespec *) {
    quorv_time t;
    return sleep_for(quorv_time_in(request, &t));
}

int QUORV_CALL nanosleep64(const _timespec64 *request, _timespec64 *) {
    quorv_time t;
    return sleep_for(quorv_time_in(request, &t));
}

}  // extern "C"
