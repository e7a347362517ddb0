// Signal sets: one bit for each signal number, signal n at bit n - 1.
// The runtime defines the numbers it knows; any number that fits in the
// set is accepted, since none is ever delivered.
#include <signal.h>
#include <errno.h>

#include "frame/frame.h"

namespace {

constexpr sigset_t QUORV_SIGSET_ALL = static_cast<sigset_t>(~static_cast<sigset_t>(0));

bool valid_signal(int signo) {
    return signo >= 1 && signo <= QUORV_SIGSET_BITS;
}

sigset_t bit_of(int signo) {
    return static_cast<sigset_t>(1) << (signo - 1);
}

}  // namespace

extern "C" {

int QUORV_CALL sigemptyset(sigset_t *set) noexcept {
    if (set == nullptr) {
        return quorv_fail_errno(EINVAL);
    }
    *set = 0;
    return 0;
}

int QUORV_CALL sigfillset(sigset_t *set) noexcept {
    if (set == nullptr) {
        return quorv_fail_errno(EINVAL);
    }
    *set = QUORV_SIGSET_ALL;
    return 0;
}

int QUORV_CALL sigaddset(sigset_t *set, int signo) noexcept {
    if (set == nullptr || !valid_signal(signo)) {
        return quorv_fail_errno(EINVAL);
    }
    *set |= bit_of(signo);
    return 0;
}

int QUORV_CALL sigdelset(sigset_t *set, int signo) noexcept {
    if (set == nullptr || !valid_signal(signo)) {
        return quorv_fail_errno(EINVAL);
    }
    *set &= ~bit_of(signo);
    return 0;
}

int QUORV_CALL sigismember(const sigset_t *set, int signo) noexcept {
    if (set == nullptr || !valid_signal(signo)) {
        return quorv_fail_errno(EINVAL);
    }
    return (*set & bit_of(signo)) != 0 ? 1 : 0;
}

}  // extern "C"
