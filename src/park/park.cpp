// The parking layer's front: the system's address waits where it has them,
// the table otherwise.
#include "park/park.h"
#include "park/table.h"

#include "frame/frame.h"
#include "cancel/defer.h"
#include "sched/sched.h"

#include <errno.h>

namespace {

using wait_on_address_fn = BOOL(WINAPI *)(volatile VOID *address, PVOID compare, SIZE_T size,
                                          DWORD milliseconds);
using wake_by_address_fn = VOID(WINAPI *)(PVOID address);

wait_on_address_fn wait_on_address = nullptr;
wake_by_address_fn wake_one = nullptr;
wake_by_address_fn wake_all = nullptr;
int spin_allowed = 0;

template <typename Fn>
Fn lookup(HMODULE module, const char *name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

// Both are loaded into every process that has them (kernel32 itself links
// kernelbase), so neither needs loading here.
bool look_up_address_waits() {
#ifndef QUORV_PARK_FALLBACK_ONLY
    const char *const modules[] = {"kernelbase.dll", "api-ms-win-core-synch-l1-2-0.dll"};
    for (const char *name : modules) {
        HMODULE module = GetModuleHandleA(name);
        if (module == nullptr) {
            continue;
        }
        auto wait = lookup<wait_on_address_fn>(module, "WaitOnAddress");
        auto one = lookup<wake_by_address_fn>(module, "WakeByAddressSingle");
        auto all = lookup<wake_by_address_fn>(module, "WakeByAddressAll");
        if (wait != nullptr && one != nullptr && all != nullptr) {
            wait_on_address = wait;
            wake_one = one;
            wake_all = all;
            return true;
        }
    }
#endif
    return false;
}

int address_park(volatile LONG *word, LONG expected, const quorv_deadline *deadline) {
    for (;;) {
        DWORD ms = INFINITE;
        if (deadline != nullptr && !quorv_deadline_left(deadline, &ms)) {
            return ETIMEDOUT;
        }
        LONG compare = expected;
        if (wait_on_address(word, &compare, sizeof compare, ms)) {
            return 0;
        }
        if (GetLastError() != ERROR_TIMEOUT || deadline == nullptr || *word != expected) {
            return 0;
        }
        // Timed out, or ended early: the clock decides which.
    }
}

// The calling thread's record, if it has one, without making one: parking
// must work in any thread, also during the library's own teardown.
quorv_thread_record *parking_thread() {
    return quorv_record_key != nullptr ? quorv_current_record() : nullptr;
}

}  // namespace

void quorv_park_setup() {
    if (wait_on_address == nullptr && !look_up_address_waits()) {
        quorv_table_setup();
    }
    int processors = 1;
    spin_allowed = quorv_processor_count(&processors) == 0 && processors > 1 ? 1 : 0;
}

void quorv_park_teardown() {
    quorv_table_teardown();
}

int quorv_park_uses_address_wait() {
    return wait_on_address != nullptr ? 1 : 0;
}

void quorv_inside_drain(volatile LONG *inside) {
    InterlockedOr(inside, QUORV_INSIDE_DRAINING);
    for (;;) {
        LONG left = *inside;
        if (left == QUORV_INSIDE_DRAINING) {
            return;
        }
        quorv_park(inside, left, nullptr);
    }
}

int quorv_park_spin_allowed() {
    return spin_allowed;
}

int quorv_park(volatile LONG *word, LONG expected, const quorv_deadline *deadline) {
    // A caller about to read its last error must not find the wait's.
    DWORD last_error = GetLastError();
    quorv_thread_record *self = parking_thread();
    LONG was_parked = 0;
    if (self != nullptr) {
        was_parked = self->parked;
        InterlockedExchange(&self->parked, 1);
    }
    int rc = wait_on_address != nullptr
                 ? address_park(word, expected, deadline)
                 : quorv_table_park(word, expected, deadline, self != nullptr ? self->park_event : nullptr);
    if (self != nullptr) {
        InterlockedExchange(&self->parked, was_parked);
    }
    SetLastError(last_error);
    return rc;
}

// A bucket lock is shared by every object hashed to it, and the system's
// address waits keep a table of their own, every address wait's of the
// process, under locks of their own: a waker is not redirected while it may
// hold one (a parked thread is marked parked instead).
void quorv_unpark_one(const volatile void *word) {
    quorv_thread_record *held = quorv_defer_begin();
    if (wake_one != nullptr) {
        wake_one(const_cast<void *>(word));
    } else {
        quorv_table_unpark(word, false);
    }
    quorv_defer_end(held);
}

void quorv_unpark_all(const volatile void *word) {
    quorv_thread_record *held = quorv_defer_begin();
    if (wake_all != nullptr) {
        wake_all(const_cast<void *>(word));
    } else {
        quorv_table_unpark(word, true);
    }
    quorv_defer_end(held);
}
