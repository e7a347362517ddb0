// The timed semaphore wait, for the exported timed and clock-bound waits.
#pragma once

#include "semaphore/semaphore.h"

// The body of the semaphore waits, against a deadline on clock (null: no
// limit): 0, or -1 with errno
// (EINVAL, ETIMEDOUT, or the failure of the wait).
int quorv_sem_wait_until(sem_t *sem, int clock, const struct timespec *abstime);
