/* Two threads each hold the mutex the other waits for, and the main thread
   joins one of them. The order of the two locks is reported as they are
   taken, and then the picture of waits, which names each mutex's holder. */
#include "fault_program.h"

/* findings: 2 */
/* expect: ^quorv check: lock-order cycle$ */
/* expect: ^quorv check: every thread waits, and none of the waits can end$ */
/* expect: ^  thread: [0-9]+ "a"$ */
/* expect: ^    since: {a-waits}$ */
/* expect: ^    held by: [0-9]+ "b"$ */
/* expect: ^      taken at: {b-holds}$ */
/* expect: ^  thread: [0-9]+ "b"$ */
/* expect: ^    since: {b-waits}$ */
/* expect: ^    held by: [0-9]+ "a"$ */
/* expect: ^      taken at: {a-holds}$ */
/* expect: ^    waits for: the end of thread [0-9]+ "a"$ */

static pthread_mutex_t m1 = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t m2 = PTHREAD_MUTEX_INITIALIZER;
static pthread_barrier_t both_hold;

static void *take_1_then_2(void *arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), "a");
    pthread_mutex_lock(&m1); /* site: a-holds */
    pthread_barrier_wait(&both_hold);
    pthread_mutex_lock(&m2); /* site: a-waits */
    return NULL;
}

static void *take_2_then_1(void *arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), "b");
    pthread_mutex_lock(&m2); /* site: b-holds */
    pthread_barrier_wait(&both_hold);
    pthread_mutex_lock(&m1); /* site: b-waits */
    return NULL;
}

int main(void) {
    fault_end_after_reports(2);
    pthread_barrier_init(&both_hold, NULL, 2);
    pthread_t joined = fault_start(take_1_then_2, NULL);
    fault_start(take_2_then_1, NULL);
    pthread_join(joined, NULL);
    return 1;
}
