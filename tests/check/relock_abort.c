/* The relock of relock.c with QUORV_CHECK_ABORT=1: the finding ends the
   process, with abort's status, right after its report. */
#include <pthread.h>

/* env: QUORV_CHECK_ABORT=1 */
/* exit: 3 */
/* findings: 1 */
/* expect: ^quorv check: relock of a lock the thread holds: it waits for itself$ */
/* expect: ^    locked again at: {relock}$ */

int main(void) {
    pthread_mutex_t m;
    pthread_mutex_init(&m, NULL);
    pthread_mutex_lock(&m);
    pthread_mutex_lock(&m); /* site: relock */
    return 1;
}
