/* Locks taken again that are no fault: a recursive mutex nests, an
   errorcheck one refuses (EDEADLK), a read lock enters beside its own,
   and a normal mutex unlocked between two locks is free again. */
#include "fault_program.h"

/* findings: 0 */

int main(void) {
    int rc = 0;
    pthread_mutex_t m;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m, &attr);
    pthread_mutex_lock(&m);
    rc |= pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
    pthread_mutex_unlock(&m);
    rc |= pthread_mutex_destroy(&m);

    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&m, &attr);
    pthread_mutex_lock(&m);
    rc |= pthread_mutex_lock(&m) != EDEADLK;
    pthread_mutex_unlock(&m);
    rc |= pthread_mutex_destroy(&m);
    pthread_mutexattr_destroy(&attr);

    pthread_rwlock_t rw;
    pthread_rwlock_init(&rw, NULL);
    pthread_rwlock_rdlock(&rw);
    rc |= pthread_rwlock_rdlock(&rw);
    pthread_rwlock_unlock(&rw);
    pthread_rwlock_unlock(&rw);
    rc |= pthread_rwlock_destroy(&rw);

    pthread_mutex_init(&m, NULL);
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
    return rc | pthread_mutex_destroy(&m);
}
