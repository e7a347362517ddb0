// sigwait, sigwaitinfo, sigtimedwait and sigpending: the signal-handling
// thread's side. The waits are cancellation points; a cancelled wait takes
// nothing.
#include "signal/signal.h"
#include "cancel/cancel.h"
#include "clock/clock.h"
#include "park/park.h"
#include "clock/timespec.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

namespace {

void fill_info(siginfo_t *info, int sig, bool from_console) {
    if (info == nullptr) {
        return;
    }
    memset(info, 0, sizeof *info);
    info->si_signo = sig;
    info->si_code = from_console ? SI_KERNEL : SI_USER;
    info->si_pid = static_cast<pid_t>(GetCurrentProcessId());
}

// Waits until a signal of wanted is pending on the caller or the process and
// takes it: its number; -EAGAIN once the deadline (null: none) has passed,
// -ENOMEM when the caller can get no identity. Does not return when the
// caller acts on a cancel request.
int wait_for(sigset_t wanted, siginfo_t *info, const quorv_deadline *deadline) {
    quorv_thread_record *self = pthread_self();
    if (self == nullptr) {
        return -ENOMEM;
    }
    quorv_cancel_point(self);  // before a signal that is there is taken
    if ((wanted & QUORV_SIGNAL_CONSOLE) != 0) {
        quorv_signal_watch_console();
    }
    // From here to the return not redirected: signal_lock is every
    // thread's, and the node in this frame would stay queued. A request
    // ends the park, and the wait takes nothing then.
    quorv_thread_record *held = quorv_defer_begin_as(self);
    bool from_console = false;
    pthread_mutex_lock(&quorv_signals.lock);
    int sig = quorv_signal_take(self, wanted, &from_console);
    while (sig == 0) {
        quorv_waiter w;
        quorv_waiter_init(&w, self);
        self->signal_waiting = wanted;
        self->signal_waiter = &w;
        quorv_waiter_push(&quorv_signals.waiters, &w);
        pthread_mutex_unlock(&quorv_signals.lock);

        int parked = quorv_waiter_park(&w, deadline, true);

        pthread_mutex_lock(&quorv_signals.lock);
        quorv_waiter_remove(&quorv_signals.waiters, &w);
        self->signal_waiting = 0;
        self->signal_waiter = nullptr;
        if (parked == QUORV_WAITER_CANCELLED) {
            pthread_mutex_unlock(&quorv_signals.lock);
            // Returns only for a stale request, now dropped: wait on.
            quorv_cancel_seen(self);
            pthread_mutex_lock(&quorv_signals.lock);
        }
        sig = quorv_signal_take(self, wanted, &from_console);
        if (sig == 0 && parked == ETIMEDOUT) {
            pthread_mutex_unlock(&quorv_signals.lock);
            quorv_defer_end(held);
            return -EAGAIN;
        }
    }
    pthread_mutex_unlock(&quorv_signals.lock);
    quorv_defer_end(held);
    fill_info(info, sig, from_console);
    return sig;
}

}  // namespace

namespace {

// The timeout is an interval, measured on the monotonic clock; a null one
// waits without limit, a zero one only takes what is pending.
int timed_wait_for(const sigset_t *set, siginfo_t *info, const quorv_time *timeout) {
    if (set == nullptr) {
        return quorv_fail_errno(EINVAL);
    }
    quorv_deadline deadline;
    const quorv_deadline *until = nullptr;
    if (timeout != nullptr) {
        if (timeout->sec < 0 || timeout->nsec < 0 || timeout->nsec >= 1000000000L) {
            return quorv_fail_errno(EINVAL);
        }
        const long long longest = INT64_MAX / QUORV_NSEC_PER_SEC_LL - 1;
        long long sec = timeout->sec;
        long long interval = (sec > longest ? longest : sec) * QUORV_NSEC_PER_SEC_LL + timeout->nsec;
        long long now = quorv_clock_monotonic_ns();
        deadline.clock = QUORV_DEADLINE_MONOTONIC;
        deadline.ns = now > INT64_MAX - interval ? INT64_MAX : now + interval;
        until = &deadline;
    }
    int rc = wait_for(*set, info, until);
    return rc < 0 ? quorv_fail_errno(-rc) : rc;
}

}  // namespace

extern "C" {

int QUORV_CALL sigwait(const sigset_t *set, int *sig) {
    if (set == nullptr || sig == nullptr) {
        return EINVAL;
    }
    int rc = wait_for(*set, nullptr, nullptr);
    if (rc < 0) {
        return -rc;
    }
    *sig = rc;
    return 0;
}

int QUORV_CALL sigwaitinfo(const sigset_t *set, siginfo_t *info) {
    if (set == nullptr) {
        return quorv_fail_errno(EINVAL);
    }
    int rc = wait_for(*set, info, nullptr);
    return rc < 0 ? quorv_fail_errno(-rc) : rc;
}

int QUORV_CALL sigtimedwait(const sigset_t *set, siginfo_t *info, const timespec *timeout) {
    quorv_time t;
    return timed_wait_for(set, info, quorv_time_in(timeout, &t));
}

int QUORV_CALL sigtimedwait64(const sigset_t *set, siginfo_t *info, const _timespec64 *timeout) {
    quorv_time t;
    return timed_wait_for(set, info, quorv_time_in(timeout, &t));
}

// What is pending on the caller or the process and blocked by the caller.
int QUORV_CALL sigpending(sigset_t *set) noexcept {
    if (set == nullptr) {
        return quorv_fail_errno(EINVAL);
    }
    quorv_thread_record *self = pthread_self();
    if (self == nullptr) {
        return quorv_fail_errno(ENOMEM);
    }
    quorv_thread_record *held = quorv_signal_lock();
    *set = (self->signal_pending | quorv_signals.pending) & self->signal_mask;
    quorv_signal_unlock(held);
    return 0;
}

}  // extern "C"
