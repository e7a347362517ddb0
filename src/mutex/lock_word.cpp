// The lock word's contended paths.
#include "mutex/lock_word.h"
#include "park/park.h"
#include "clock/clock.h"

#include <errno.h>

namespace {

// Looks at the word in the spin before parking (park/park.h): a spin only
// pays while the holder runs on another processor and is about to release.
constexpr int SPIN_LIMIT = QUORV_PARK_SPIN;

// A waiter asks for a hand-over once it has waited this long, or has been
// woken and lost the lock this often.
constexpr long long STARVING_NS = 1000000;
constexpr int STARVING_WAKES = 4;

LONG waiters_of(LONG seen) {
    return seen / QUORV_LOCK_WAITER;
}

bool cas(volatile LONG *word, LONG from, LONG to) {
    return InterlockedCompareExchange(word, to, from) == from;
}

}  // namespace

int quorv_lock_word_wait(volatile LONG *word, const quorv_deadline *deadline) {
    if (quorv_park_spin_allowed()) {
        for (int i = 0; i < SPIN_LIMIT; ++i) {
            if (quorv_lock_word_try(word)) {
                return 0;
            }
            quorv_spin_pause();
        }
    }

    // Counted from here until the lock is ours or the wait is given up. A
    // granted lock belongs to the waiters counted before the grant: the
    // caller neither takes it nor counts itself on it, but yields until the
    // hand-over is done. (Counted, it would park on a granted word, and could
    // sleep through a later grant whose wake went to nobody and which left
    // the word the same.) So no park is ever on a granted word.
    LONG seen = *word;
    for (;;) {
        if (quorv_lock_word_free(seen)) {
            if (cas(word, seen, seen | QUORV_LOCK_HELD)) {
                return 0;
            }
        } else if ((seen & QUORV_LOCK_GRANTED) != 0) {
            DWORD ms = 0;
            if (deadline != nullptr && !quorv_deadline_left(deadline, &ms)) {
                return ETIMEDOUT;
            }
            SwitchToThread();
        } else if (cas(word, seen, seen + QUORV_LOCK_WAITER)) {
            seen += QUORV_LOCK_WAITER;
            break;
        }
        seen = *word;
    }

    long long started = quorv_clock_monotonic_ns();
    int lost = 0;
    for (;;) {
        int rc = quorv_park(word, seen, deadline);
        for (;;) {
            seen = *word;
            if ((seen & QUORV_LOCK_GRANTED) != 0) {
                // Handed over to the parked waiters; the first to take it
                // owns the lock, which never became free.
                if (cas(word, seen, (seen & ~QUORV_LOCK_GRANTED) - QUORV_LOCK_WAITER)) {
                    return 0;
                }
                continue;
            }
            if ((seen & QUORV_LOCK_HELD) == 0) {
                if (cas(word, seen, (seen | QUORV_LOCK_HELD) - QUORV_LOCK_WAITER)) {
                    return 0;
                }
                continue;
            }
            if (rc == ETIMEDOUT) {
                // Leave; the last waiter to go takes a hand-over request
                // with it, so that no release grants to nobody.
                LONG left = seen - QUORV_LOCK_WAITER;
                if (waiters_of(left) == 0) {
                    left &= ~QUORV_LOCK_HANDOFF;
                }
                if (cas(word, seen, left)) {
                    return ETIMEDOUT;
                }
                continue;
            }
            if ((seen & QUORV_LOCK_HANDOFF) == 0 &&
                (++lost >= STARVING_WAKES || quorv_clock_monotonic_ns() - started >= STARVING_NS)) {
                if (!cas(word, seen, seen | QUORV_LOCK_HANDOFF)) {
                    continue;
                }
                seen |= QUORV_LOCK_HANDOFF;
            }
            break;  // held by another: park again on what was seen
        }
    }
}

void quorv_lock_word_release_slow(volatile LONG *word) {
    LONG seen = *word;
    for (;;) {
        LONG next = (seen & QUORV_LOCK_HANDOFF) != 0
                        ? (seen & ~QUORV_LOCK_HANDOFF) | QUORV_LOCK_GRANTED
                        : seen & ~QUORV_LOCK_HELD;
        LONG found = InterlockedCompareExchange(word, next, seen);
        if (found == seen) {
            break;
        }
        seen = found;
    }
    // From here the word may belong to freed memory: only its address is used.
    if (waiters_of(seen) > 0) {
        quorv_unpark_one(word);
    }
}
