/* A normal mutex unlocked by a thread that does not hold it: the unlock
   succeeds, as it always has for this kind, and the check names the
   unlocker and the holder. The holder's hold is over with it, so its next
   lock of the mutex is no relock. */
#include "fault_program.h"

/* findings: 1 */
/* expect: ^quorv check: unlock of a mutex the thread does not hold$ */
/* expect: ^  object: mutex 0x[0-9a-f]+$ */
/* expect: ^  thread: [0-9]+ "stranger"$ */
/* expect: ^    unlocked at: {unlock}$ */
/* expect: ^  held by: [0-9]+$ */
/* expect: ^    taken at: {lock}$ */

static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;

static void *unlock_it(void *arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), "stranger");
    pthread_mutex_unlock(&m); /* site: unlock */
    return NULL;
}

int main(void) {
    pthread_mutex_lock(&m); /* site: lock */
    pthread_join(fault_start(unlock_it, NULL), NULL);
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
    return pthread_mutex_destroy(&m);
}
