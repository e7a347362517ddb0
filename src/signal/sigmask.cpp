// pthread_sigmask and sigprocmask: the calling thread's mask of blocked
// signals. A change that unblocks a signal pending on the thread, or on
// the process, delivers it before returning, as POSIX has it: to the C
// runtime's raise when the runtime has an action for the number (its
// handler, or its default), otherwise it has nothing to run and is dropped.
#include "signal/signal.h"

#include <errno.h>
#include <signal.h>

namespace {

sigset_t changed(int how, sigset_t old, sigset_t set) {
    switch (how) {
    case SIG_BLOCK:
        return old | set;
    case SIG_UNBLOCK:
        return old & ~set;
    default:
        return set;
    }
}

}  // namespace

extern "C" {

// As POSIX has it, a null set only reads the mask (how is not looked at),
// and a refused how changes and stores nothing.
int QUORV_CALL pthread_sigmask(int how, const sigset_t *set, sigset_t *oldset) noexcept {
    if (set != nullptr && how != SIG_BLOCK && how != SIG_UNBLOCK && how != SIG_SETMASK) {
        return EINVAL;
    }
    quorv_thread_record *self = pthread_self();
    if (self == nullptr) {
        return ENOMEM;
    }
    quorv_thread_record *held = quorv_signal_lock();
    sigset_t old = self->signal_mask;
    sigset_t delivered = 0;
    if (set != nullptr) {
        quorv_signal_set_mask(self, changed(how, old, *set));
        const sigset_t unblocked = ~self->signal_mask;
        delivered = (self->signal_pending | quorv_signals.pending) & unblocked;
        self->signal_pending &= ~delivered;
        quorv_signals.pending &= ~delivered;
    }
    const sigset_t now = self->signal_mask;
    quorv_signal_unlock(held);
    if (oldset != nullptr) {
        *oldset = old;
    }
    if ((now & ~old & QUORV_SIGNAL_CONSOLE) != 0) {
        quorv_signal_watch_console();
    }
    for (int sig = 1; delivered != 0; ++sig) {
        if ((delivered & quorv_signal_bit(sig)) != 0) {
            delivered &= ~quorv_signal_bit(sig);
            if (quorv_signal_runtime_knows(sig)) {
                raise(sig);
            }
        }
    }
    return 0;
}

int QUORV_CALL sigprocmask(int how, const sigset_t *set, sigset_t *oldset) noexcept {
    int rc = pthread_sigmask(how, set, oldset);
    return rc == 0 ? 0 : quorv_fail_errno(rc);
}

}  // extern "C"
