/* QUORV_CHECK_ABORT=1: the first finding ends the process once its report
   is written, before the lock that closes the cycle returns. */
#include <pthread.h>
#include <stdio.h>

/* env: QUORV_CHECK_ABORT=1 */
/* exit: 3 */
/* findings: 1 */
/* expect: ^quorv check: lock-order cycle$ */
/* expect: ^    taken at: {closing}$ */

static pthread_mutex_t a = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t b = PTHREAD_MUTEX_INITIALIZER;

int main(void) {
    pthread_mutex_lock(&a);
    pthread_mutex_lock(&b);
    pthread_mutex_unlock(&b);
    pthread_mutex_unlock(&a);
    pthread_mutex_lock(&b);
    pthread_mutex_lock(&a); /* site: closing */
    /* Not reached: the process has ended. */
    return 0;
}
