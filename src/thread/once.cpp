// pthread_once over the control's two words. completed turns 1 once the
// routine has returned; arrivals is the state the callers park on:
//   -1  not done, nobody running it (the initial value)
//    0  a caller runs the routine, nobody waits
//    1  a caller runs the routine, others are parked on arrivals
//    2  done (completed is 1 as well)
// A runner that leaves its routine by exit or cancellation puts the state
// back to -1 and wakes every waiter, so one of them, or the next caller,
// runs the routine. The runner's last access to the control is the exchange
// that publishes the outcome; the wake that follows names the address.
#include "cancel/cancel.h"
#include "cancel/defer.h"
#include "park/park.h"

#include <errno.h>

namespace {

static_assert(sizeof(pthread_once_t) == 8, "two 32-bit words");
static_assert(offsetof(pthread_once_t, completed) == 0, "completed first");
static_assert(offsetof(pthread_once_t, arrivals) == 4, "then arrivals");

constexpr LONG NOT_DONE = -1;
constexpr LONG RUNNING = 0;
constexpr LONG RUNNING_WAITED_ON = 1;
constexpr LONG DONE = 2;

volatile LONG *state_of(pthread_once_t *control) {
    return reinterpret_cast<volatile LONG *>(&control->arrivals);
}

bool completed(const pthread_once_t *control) {
    return __atomic_load_n(&control->completed, __ATOMIC_ACQUIRE) != 0;
}

// Publishes the runner's outcome and wakes whoever waited for it.
void finish_run(pthread_once_t *control, LONG outcome) {
    volatile LONG *state = state_of(control);
    if (InterlockedExchange(state, outcome) == RUNNING_WAITED_ON) {
        quorv_unpark_all(state);
    }
}

// The runner left its routine without returning.
void abandon_run(void *arg) {
    finish_run(static_cast<pthread_once_t *>(arg), NOT_DONE);
}

}  // namespace

extern "C" {

// Not a cancellation point: waiters park uncancelably.
int QUORV_CALL pthread_once(pthread_once_t *once_control, void (*init_routine)(void)) {
    if (once_control == nullptr || init_routine == nullptr) {
        return EINVAL;
    }
    volatile LONG *state = state_of(once_control);
    while (!completed(once_control)) {
        LONG seen = *state;
        if (seen == NOT_DONE) {
            // The runner's claim and its outcome are each taken in a
            // stretch (cancel/defer.h): an asynchronous cancel between the
            // claim and the cleanup frame, or between the frame's pop and
            // the outcome, would leave the control running for ever. The
            // routine itself runs outside them; a cancel there runs the
            // frame, which gives the run back.
            quorv_thread_record *held = quorv_defer_begin();
            if (InterlockedCompareExchange(state, RUNNING, NOT_DONE) != NOT_DONE) {
                quorv_defer_end(held);
                continue;
            }
            // Unlinked only if it went on: a failed push leaves the stack as
            // it was, and popping would remove the caller's own frame.
            quorv_cleanup_frame frame;
            bool pushed = quorv_push_cleanup(&frame, abandon_run, once_control) == 0;
            quorv_defer_end(held);
            init_routine();
            held = quorv_defer_begin();
            if (pushed) {
                quorv_pop_cleanup(0);
            }
            __atomic_store_n(&once_control->completed, 1, __ATOMIC_RELEASE);
            finish_run(once_control, DONE);
            quorv_defer_end(held);
            break;
        }
        if (seen == RUNNING) {
            InterlockedCompareExchange(state, RUNNING_WAITED_ON, RUNNING);
            continue;
        }
        if (seen == RUNNING_WAITED_ON) {
            if (!quorv_spin_while(state, RUNNING_WAITED_ON)) {
                // An asynchronous cancel that comes meanwhile is acted on
                // as the park ends, not lost in it (cancel/defer.h).
                quorv_thread_record *held = quorv_defer_begin();
                quorv_park(state, RUNNING_WAITED_ON, nullptr);
                quorv_defer_end(held);
            }
            continue;
        }
        // DONE: completed is already set, or about to be read as set.
    }
    return 0;
}

}  // extern "C"
