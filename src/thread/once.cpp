// pthread_once. completed turns 1 once the routine has returned; arrivals
// elects the runner (the caller whose increment yields 0). Later callers
// block until the runner completes or abandons the run. A runner that
// leaves its routine by exit or cancellation puts the control back to
// "not done" (arrivals -1) and wakes every waiter, so one of them, or the
// next caller, runs the routine.
#include "cancel/cancel.h"

#include <errno.h>

namespace {

static_assert(sizeof(pthread_once_t) == 8, "two 32-bit words");
static_assert(offsetof(pthread_once_t, completed) == 0, "completed first");
static_assert(offsetof(pthread_once_t, arrivals) == 4, "then arrivals");

// A caller blocked on a control, linked from its own stack frame. The
// wait is not a cancellation point, so no unwind ever leaves the node.
struct once_waiter {
    pthread_once_t *control;
    HANDLE wake;             // auto-reset event, set by the waker
    once_waiter *next;
};

// Guards once_waiters. A library mutex, so it needs no set-up at load.
pthread_mutex_t once_lock = PTHREAD_MUTEX_INITIALIZER;
once_waiter *once_waiters = nullptr;  // REQUIRES: once_lock

volatile LONG *arrivals_of(pthread_once_t *control) {
    return reinterpret_cast<volatile LONG *>(&control->arrivals);
}

bool completed(const pthread_once_t *control) {
    // The runner publishes with a full barrier; on x86 a plain load then
    // sees everything the routine wrote. The compiler must not move it.
    bool done = *reinterpret_cast<const volatile int *>(&control->completed) != 0;
    MemoryBarrier();
    return done;
}

// Wakes every caller blocked on control. The change it announces has
// been made before, so a caller that is not in the list yet sees it.
void wake_waiters(pthread_once_t *control) {
    if (pthread_mutex_lock(&once_lock) != 0) {
        return;  // never made, so nobody ever enrolled
    }
    once_waiter **link = &once_waiters;
    while (*link != nullptr) {
        once_waiter *waiter = *link;
        if (waiter->control == control) {
            *link = waiter->next;
            SetEvent(waiter->wake);
        } else {
            link = &waiter->next;
        }
    }
    pthread_mutex_unlock(&once_lock);
}

// The runner left its routine without returning: the control goes back
// to "not done" and the waiters compete again.
void abandon_run(void *arg) {
    pthread_once_t *control = static_cast<pthread_once_t *>(arg);
    InterlockedExchange(arrivals_of(control), -1);
    wake_waiters(control);
}

// Blocks until control is completed (true) or its run was abandoned
// (false: the caller competes again).
bool wait_for_run(pthread_once_t *control) {
    once_waiter self = {control, nullptr, nullptr};
    bool done = false;
    if (pthread_mutex_lock(&once_lock) != 0) {
        // No memory for the lock: back off and look again, unenrolled.
        for (;;) {
            if (completed(control)) {
                return true;
            }
            if (*arrivals_of(control) < 0) {
                return false;
            }
            Sleep(1);
        }
    }
    for (;;) {
        if (completed(control)) {
            done = true;
            break;
        }
        if (*arrivals_of(control) < 0) {
            break;  // abandoned since this caller arrived
        }
        if (self.wake == nullptr) {
            self.wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        }
        if (self.wake != nullptr) {
            self.next = once_waiters;
            once_waiters = &self;
            pthread_mutex_unlock(&once_lock);
            WaitForSingleObject(self.wake, INFINITE);  // the waker unlinked us
        } else {
            // No event to block on: back off and look again.
            pthread_mutex_unlock(&once_lock);
            Sleep(1);
        }
        pthread_mutex_lock(&once_lock);
    }
    pthread_mutex_unlock(&once_lock);
    if (self.wake != nullptr) {
        CloseHandle(self.wake);
    }
    return done;
}

}  // namespace

extern "C" {

int QUORV_CALL pthread_once(pthread_once_t *once_control, void (*init_routine)(void)) {
    if (once_control == nullptr || init_routine == nullptr) {
        return EINVAL;
    }
    while (!completed(once_control)) {
        if (InterlockedIncrement(arrivals_of(once_control)) != 0) {
            if (wait_for_run(once_control)) {
                break;
            }
            continue;
        }
        // Unlinked only if it went on: a failed push leaves the stack as
        // it was, and popping would remove the caller's own frame.
        quorv_cleanup_frame frame;
        bool pushed = quorv_push_cleanup(&frame, abandon_run, once_control) == 0;
        init_routine();
        if (pushed) {
            quorv_pop_cleanup(0);
        }
        InterlockedExchange(reinterpret_cast<volatile LONG *>(&once_control->completed), 1);
        wake_waiters(once_control);
        break;
    }
    return 0;
}

}  // extern "C"
