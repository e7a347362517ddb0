// pthread_sigmask: the calling thread's mask of blocked signals. No signal
// is ever delivered to a thread here, so the mask is only kept: read,
// changed, and passed on to the threads this one creates.
#include "frame/frame.h"

#include <errno.h>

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
    sigset_t old = self->signal_mask;
    if (set != nullptr) {
        switch (how) {
        case SIG_BLOCK:
            self->signal_mask = old | *set;
            break;
        case SIG_UNBLOCK:
            self->signal_mask = old & ~*set;
            break;
        default:
            self->signal_mask = *set;
            break;
        }
    }
    if (oldset != nullptr) {
        *oldset = old;
    }
    return 0;
}

}  // extern "C"
