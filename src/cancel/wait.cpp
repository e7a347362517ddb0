// Cancelable waits on Win32 handles, and the cancelable delay.
// Cancellation points for deferred and asynchronous threads alike.
#include "cancel/cancel.h"
#include "cancel/defer.h"
#include "clock/timespec.h"

#include <errno.h>
#include <stdint.h>

namespace {

// The longest single wait: below INFINITE, which would mean no limit.
constexpr DWORD QUORV_DELAY_PIECE_MS = 0x7FFFFFFF;

}  // namespace

int quorv_wait_watching_cancel(HANDLE handle, DWORD timeout) {
    HANDLE slots[2] = {handle, nullptr};
    DWORD count = 1;
    quorv_thread_record *self = pthread_self();
    if (self != nullptr && self->cancel_request_event != nullptr && quorv_waits_cancelable(self)) {
        slots[1] = self->cancel_request_event;
        count = 2;
    }
    // The lower index wins when both are signalled: a wait whose object
    // came through succeeds, and the request stays pending.
    DWORD rc = WaitForMultipleObjects(count, slots, FALSE, timeout);
    if (rc == WAIT_OBJECT_0) {
        return 0;
    }
    if (rc == WAIT_OBJECT_0 + 1 && count == 2) {
        return QUORV_WAIT_CANCEL;
    }
    if (rc == WAIT_TIMEOUT) {
        return ETIMEDOUT;
    }
    return EINVAL;
}

int quorv_sleep_watching_cancel(quorv_thread_record *self, DWORD ms) {
    if (!quorv_waits_cancelable(self)) {
        Sleep(ms);
        return 0;
    }
    DWORD rc = WaitForSingleObject(self->cancel_request_event, ms);
    if (rc == WAIT_OBJECT_0) {
        // Returns only for a stale request.
        quorv_cancel_seen(self);
        return ESRCH;
    }
    return rc == WAIT_TIMEOUT ? 0 : EINVAL;
}

int quorv_wait_or_cancel(HANDLE handle, DWORD timeout) {
    int rc = quorv_wait_watching_cancel(handle, timeout);
    if (rc == QUORV_WAIT_CANCEL) {
        return quorv_cancel_seen(quorv_current_record());
    }
    return rc;
}

int quorv_cancelable_wait(HANDLE handle, DWORD timeout) {
    quorv_thread_record *self = quorv_current_record();
    quorv_cancel_point(self);
    // A redirect inside the system's wait would come when the wait returns,
    // after it may have taken the object (an auto-reset event, a unit):
    // the request ends the wait instead, or is acted on as it returns.
    quorv_thread_record *held = quorv_defer_begin_as(self);
    int rc = quorv_wait_or_cancel(handle, timeout);
    quorv_defer_end(held);
    return rc;
}

namespace {

// The body of pthread_delay_np: an interval, not a deadline.
int delay(const quorv_time *interval) {
    quorv_cancel_point(quorv_current_record());  // whatever the interval
    // Malformed whatever the total: a negative part, or nanoseconds that
    // are a second or more.
    if (interval == nullptr || interval->sec < 0 || interval->nsec < 0 ||
        interval->nsec >= 1000000000L) {
        return EINVAL;
    }
    if (interval->sec == 0 && interval->nsec == 0) {
        Sleep(0);
        pthread_testcancel();
        return 0;
    }
    // Whole milliseconds, a positive nanosecond part rounded up; computed
    // wide, so that intervals beyond the 32-bit millisecond count are
    // waited out in full rather than wrapped.
    int64_t seconds = interval->sec;
    constexpr int64_t longest = INT64_MAX / 1000 - 1000;  // millennia beyond any wait
    if (seconds > longest) {
        seconds = longest;
    }
    int64_t total = seconds * 1000 + (static_cast<int64_t>(interval->nsec) + 999999) / 1000000;
    quorv_thread_record *self = pthread_self();
    if (self == nullptr) {
        return ENOMEM;
    }
    do {
        DWORD piece = total > QUORV_DELAY_PIECE_MS ? QUORV_DELAY_PIECE_MS
                                                  : static_cast<DWORD>(total);
        total -= piece;
        // A stale request, dropped, ends the delay: it reports ESRCH.
        int rc = quorv_sleep_watching_cancel(self, piece);
        if (rc != 0) {
            return rc;
        }
    } while (total > 0);
    return 0;
}

}  // namespace

extern "C" {

int QUORV_CALL pthreadCancelableWait(void *handle) {
    return quorv_cancelable_wait(static_cast<HANDLE>(handle), INFINITE);
}

int QUORV_CALL pthreadCancelableTimedWait(void *handle, unsigned long timeout) {
    return quorv_cancelable_wait(static_cast<HANDLE>(handle), static_cast<DWORD>(timeout));
}

int QUORV_CALL pthread_delay_np(const timespec *interval) {
    quorv_time t;
    return delay(quorv_time_in(interval, &t));
}

int QUORV_CALL pthread_delay_np64(const _timespec64 *interval) {
    quorv_time t;
    return delay(quorv_time_in(interval, &t));
}

}  // extern "C"
