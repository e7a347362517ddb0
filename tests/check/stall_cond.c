/* Two threads wait on a condition variable that nobody signals, and the
   main thread joins one of them: every thread sleeps, and none of the
   waits can end. The picture is drawn once; the process is ended once it
   is written. */
#include "fault_program.h"

/* findings: 1 */
/* expect: ^quorv check: every thread waits, and none of the waits can end$ */
/* expect: ^  thread: [0-9]+ "waiter"$ */
/* expect: ^    waits for: condition variable 0x[0-9a-f]+ with mutex 0x[0-9a-f]+$ */
/* expect: ^    since: {wait}$ */
/* expect: ^    woken by: nobody: every thread the check knows waits$ */
/* expect: ^  thread: [0-9]+ "main"$ */
/* expect: ^    waits for: the end of thread [0-9]+ "waiter"$ */
/* expect: ^    since: {join}$ */

static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static int signalled;

static void *wait_cond(void *arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), "waiter");
    pthread_mutex_lock(&m);
    while (!signalled) {
        pthread_cond_wait(&cv, &m); /* site: wait */
    }
    pthread_mutex_unlock(&m);
    return NULL;
}

int main(void) {
    pthread_setname_np(pthread_self(), "main");
    fault_end_after_reports(1);
    pthread_t joined = fault_start(wait_cond, NULL);
    fault_start(wait_cond, NULL);
    pthread_join(joined, NULL); /* site: join */
    return 1;
}
