// The parking table: the layer's own address waits, for systems without
// WaitOnAddress (and for builds that ask for it).
//
// Buckets are hashed by address. Each holds a critical section and a FIFO of
// the threads parked on its addresses; a parked thread's node lives in its
// own frame and it blocks on its own auto-reset event. A waker unlinks the
// node and marks it woken under the bucket lock, then sets the event; a
// thread whose timed wait ends finds out under the same lock whether it was
// woken meanwhile, and then takes the set that is on its way, so no event
// keeps a stale set for the next park.
//
// Lock order: a bucket lock is a leaf; nothing else is taken under it.
#pragma once

#include <windows.h>

#include "park/deadline.h"

void quorv_table_setup();
void quorv_table_teardown();

// event: the caller's own auto-reset event, or null for one made for this
// park alone. Results as quorv_park.
int quorv_table_park(volatile LONG *word, LONG expected, const quorv_deadline *deadline, HANDLE event);
void quorv_table_unpark(const volatile void *word, bool all);
