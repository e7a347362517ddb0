// The parking layer: every wait of the library's mutexes, condition
// variables, read-write locks, barriers and once controls goes through here.
// A primitive is a small state machine over words; it decides *what* to wait
// for (a 32-bit word and the value it still holds), this layer decides *how*.
//
// Where the system has WaitOnAddress and WakeByAddressSingle/All (looked up
// once at process attach: kernelbase.dll, or the synchronisation API set),
// a park is one WaitOnAddress. Elsewhere the layer keeps a table of its own:
// buckets hashed by address, each a short lock and a FIFO of parked
// threads, each thread blocked on its own auto-reset event (made with its
// thread record). The build option QUORV_PARK_FALLBACK_ONLY always uses the
// table.
//
// The rule that every primitive keeps, and that this layer makes possible:
//   No thread reads or writes an object after the step that lets another
//   thread return from the call that permits destroying it. That step is
//   the thread's last access to the object's memory; what follows may only
//   wake by address. A wake names an address and never reads or writes the
//   memory there, so a wake that comes after the object was freed (or its
//   memory reused) costs at most a spurious return of an unrelated park,
//   and every park re-checks its word. A destroy waits out the threads still
//   inside (they report their last access on a word the destroyer parks on).
//
// A thread inside a park is marked in its record (parked), so that an
// asynchronous cancel never moves it out of the system's wait or the table.
#pragma once

#include <windows.h>

#include "park/deadline.h"

// Looks the address waits up (unless the build uses the table only) and
// makes the table's locks when they are missing. Called at process attach.
void quorv_park_setup();
// Frees what the setup made. Called at process detach.
void quorv_park_teardown();

// 1 when parks use the system's address waits, 0 when they use the table.
int quorv_park_uses_address_wait();

// Waits while *word holds expected, until a wake of word or the deadline
// (null: none). 0 when woken, when the word did not hold expected, or
// spuriously: the caller re-checks its state. ETIMEDOUT only once the
// deadline's clock has reached it.
int quorv_park(volatile LONG *word, LONG expected, const quorv_deadline *deadline);

// Wake one (the longest parked) or every thread parked on word. Neither reads
// nor writes *word.
void quorv_unpark_one(const volatile void *word);
void quorv_unpark_all(const volatile void *word);

// A count of the threads still inside an object after the step that let
// another thread destroy it (woken waiters on their way out): each leaves
// with quorv_inside_leave as its last access, and a destroy waits for them
// with quorv_inside_drain, which marks the count while it waits.
constexpr LONG QUORV_INSIDE_DRAINING = 0x40000000;

inline void quorv_inside_leave(volatile LONG *inside) {
    if (InterlockedDecrement(inside) == QUORV_INSIDE_DRAINING) {
        quorv_unpark_all(inside);
    }
}

// Returns once no thread is inside; the count is not used again.
void quorv_inside_drain(volatile LONG *inside);

// Whether parks on a multi-processor machine may spin first; 0 on one
// processor, where spinning only delays the holder.
int quorv_park_spin_allowed();

// The processor's spin-wait hint.
inline void quorv_spin_pause() {
    __builtin_ia32_pause();
}

// How often a contended lock looks at its word before it parks, and how
// often a wait (a barrier's, a granted waiter's, a once caller's) looks at
// its word before it parks, on several processors only. A lock released,
// or a wake that comes, within a few microseconds (a barrier's last
// arrival, a signal in a hand-over) then costs no park and no wake, which
// on the parking table are kernel calls. A wait spins longer than a lock:
// its wake comes from a thread that runs and owes it, while a lock's
// waiters compete with every other thread that wants it. The benchmark
// chose both figures (docs/performance.md); a build may set others to
// measure them again.
#ifndef QUORV_PARK_SPIN
#define QUORV_PARK_SPIN 25
#endif
#ifndef QUORV_PARK_WAIT_SPIN
#define QUORV_PARK_WAIT_SPIN 1000
#endif

// Spins, where spinning is allowed, while *word holds expected, at most
// QUORV_PARK_WAIT_SPIN looks. true once it no longer holds expected.
inline bool quorv_spin_while(const volatile LONG *word, LONG expected) {
    if (quorv_park_spin_allowed()) {
        for (int i = 0; i < QUORV_PARK_WAIT_SPIN; ++i) {
            if (*word != expected) {
                return true;
            }
            quorv_spin_pause();
        }
    }
    return *word != expected;
}
