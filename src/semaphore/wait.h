// The blocking semaphore waits, for library code that needs a say in how
// the kernel wait treats cancellation.
#pragma once

#include "semaphore/semaphore.h"

// Waits for one unit of *sem until the absolute deadline (null: no limit)
// through wait, which is quorv_wait_or_cancel or a wait that reports a
// cancel request instead of acting on it. Returns what wait returned last.
// REQUIRES: *sem holds a semaphore.
int quorv_sem_wait_until_with(sem_t *sem, const struct timespec *deadline,
                              int (*wait)(HANDLE handle, DWORD timeout));
