/* Destroys of held locks: a mutex, a read-write lock held for writing and
   one held for reading, a spin lock. Each destroy is refused, as it always
   is, and the check names the holder. */
#include "fault_program.h"

/* findings: 4 */
/* expect: ^quorv check: destroy of an object in use$ */
/* expect: ^  object: mutex 0x[0-9a-f]+$ */
/* expect: ^    destroyed at: {mutex-destroy}$ */
/* expect: ^    taken at: {mutex-lock}$ */
/* expect: ^  object: rwlock 0x[0-9a-f]+ \(write\)$ */
/* expect: ^    destroyed at: {write-destroy}$ */
/* expect: ^    taken at: {write-lock}$ */
/* expect: ^    destroyed at: {read-destroy}$ */
/* expect: ^    read lock taken at: {read-lock}$ */
/* expect: ^  object: spin lock 0x[0-9a-f]+$ */
/* expect: ^    destroyed at: {spin-destroy}$ */
/* expect: ^    taken at: {spin-lock}$ */
/* expect: ^  held by: [0-9]+ "holder"$ */

int main(void) {
    int rc = 0;
    pthread_setname_np(pthread_self(), "holder");

    pthread_mutex_t m;
    pthread_mutex_init(&m, NULL);
    pthread_mutex_lock(&m); /* site: mutex-lock */
    rc |= pthread_mutex_destroy(&m) != EBUSY; /* site: mutex-destroy */
    pthread_mutex_unlock(&m);
    rc |= pthread_mutex_destroy(&m);

    pthread_rwlock_t rw;
    pthread_rwlock_init(&rw, NULL);
    pthread_rwlock_wrlock(&rw); /* site: write-lock */
    rc |= pthread_rwlock_destroy(&rw) != EBUSY; /* site: write-destroy */
    pthread_rwlock_unlock(&rw);
    rc |= pthread_rwlock_destroy(&rw);

    pthread_rwlock_t rd;
    pthread_rwlock_init(&rd, NULL);
    pthread_rwlock_rdlock(&rd); /* site: read-lock */
    rc |= pthread_rwlock_destroy(&rd) != EBUSY; /* site: read-destroy */
    pthread_rwlock_unlock(&rd);
    rc |= pthread_rwlock_destroy(&rd);

    pthread_spinlock_t spin;
    pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE);
    pthread_spin_lock(&spin); /* site: spin-lock */
    rc |= pthread_spin_destroy(&spin) == 0; /* site: spin-destroy */
    pthread_spin_unlock(&spin);
    rc |= pthread_spin_destroy(&spin);
    return rc;
}
