// C11 threads (<threads.h>) over the POSIX functions: every C11 object is
// the POSIX object of the same family, so the only logic here is what C11
// asks beyond them: the results, the int of a thread routine, the kinds of
// mutex.
#pragma once

#include <errno.h>
#include <threads.h>

// The result of a call that reports only thrd_success or thrd_error; the
// calls that may say more (busy, timed out, no memory) test for it first.
inline int quorv_c11_done(int rc) {
    return rc == 0 ? thrd_success : thrd_error;
}

// The result of a timed wait.
inline int quorv_c11_timed(int rc) {
    return rc == ETIMEDOUT ? thrd_timedout : quorv_c11_done(rc);
}
