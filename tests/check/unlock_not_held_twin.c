/* The mutex of unlock_not_held.c handed over properly: each thread
   unlocks what it locked, and the unlocks that POSIX refuses (a free
   normal mutex, a recursive one held by another thread) say so to their
   caller, which is no silent misuse. */
#include "fault_program.h"

/* findings: 0 */

static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t recursive = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

static void *take_turn(void *arg) {
    (void)arg;
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
    return pthread_mutex_unlock(&recursive) == EPERM ? NULL : &m;
}

int main(void) {
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
    pthread_mutex_lock(&recursive);
    void *status = &m;
    pthread_join(fault_start(take_turn, NULL), &status);
    pthread_mutex_unlock(&recursive);
    int rc = pthread_mutex_unlock(&m) == EPERM && status == NULL ? 0 : 1;
    return rc | pthread_mutex_destroy(&m) | pthread_mutex_destroy(&recursive);
}
