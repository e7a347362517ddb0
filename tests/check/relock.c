/* A thread locks a normal mutex it already holds: the check says so before
   the thread waits on itself for ever, as it always has. The main thread
   stays awake (no picture of waits is drawn); the process is ended once
   the report is written. */
#include "fault_program.h"

/* findings: 1 */
/* expect: ^quorv check: relock of a lock the thread holds: it waits for itself$ */
/* expect: ^  object: mutex 0x[0-9a-f]+$ */
/* expect: ^  thread: [0-9]+ "relocker"$ */
/* expect: ^    locked again at: {relock}$ */
/* expect: ^    held since: {first}$ */

static pthread_mutex_t m;

static void *relock(void *arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), "relocker");
    pthread_mutex_lock(&m); /* site: first */
    pthread_mutex_lock(&m); /* site: relock */
    return NULL;
}

int main(void) {
    fault_end_after_reports(1);
    pthread_mutex_init(&m, NULL);
    fault_start(relock, NULL);
    Sleep(INFINITE);
    return 1;
}
