/* Two threads join each other: the second join closes the cycle, and
   neither can ever end. The main thread stays awake (no picture of waits
   is drawn); the process is ended once the report is written. */
#include "fault_program.h"

/* findings: 1 */
/* expect: ^quorv check: threads join each other: none of the joins can end$ */
/* expect: ^  thread: [0-9]+ "a"$ */
/* expect: ^  thread: [0-9]+ "b"$ */
/* expect: ^    waits for: the end of thread [0-9]+ "b"$ */
/* expect: ^    waits for: the end of thread [0-9]+ "a"$ */
/* expect: ^    since: {a-joins-b}$ */
/* expect: ^    since: {b-joins-a}$ */

static pthread_t a;
static pthread_t b;
static pthread_barrier_t both_known;

static void *join_b(void *arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), "a");
    pthread_barrier_wait(&both_known);
    pthread_join(b, NULL); /* site: a-joins-b */
    return NULL;
}

static void *join_a(void *arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), "b");
    pthread_barrier_wait(&both_known);
    pthread_join(a, NULL); /* site: b-joins-a */
    return NULL;
}

int main(void) {
    fault_end_after_reports(1);
    pthread_barrier_init(&both_known, NULL, 3);
    a = fault_start(join_b, NULL);
    b = fault_start(join_a, NULL);
    pthread_barrier_wait(&both_known);
    Sleep(INFINITE);
    return 1;
}
