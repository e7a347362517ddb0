/* A thread waits on a semaphore that nobody posts, and the main thread
   joins it. */
#include "fault_program.h"

#include <semaphore.h>

/* findings: 1 */
/* expect: ^quorv check: every thread waits, and none of the waits can end$ */
/* expect: ^    waits for: semaphore 0x[0-9a-f]+$ */
/* expect: ^    since: {wait}$ */
/* expect: ^    woken by: nobody: every thread the check knows waits$ */
/* expect: ^    since: {join}$ */

static sem_t sem;

static void *wait_sem(void *arg) {
    (void)arg;
    sem_wait(&sem); /* site: wait */
    return NULL;
}

int main(void) {
    fault_end_after_reports(1);
    sem_init(&sem, 0, 0);
    pthread_join(fault_start(wait_sem, NULL), NULL); /* site: join */
    return 1;
}
