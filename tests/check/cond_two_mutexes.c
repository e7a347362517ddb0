/* A condition variable waited on with two different mutexes at the same
   time: a signaller holds one of them at most, so the other waiter's
   predicate is not under it. */
#include "fault_program.h"

/* findings: 1 */
/* expect: ^quorv check: condition variable waited on with two mutexes at once$ */
/* expect: ^  object: condition variable 0x[0-9a-f]+$ */
/* expect: ^  thread: [0-9]+ "first"$ */
/* expect: ^  thread: [0-9]+ "second"$ */
/* expect: ^    waits for: condition variable 0x[0-9a-f]+ with mutex 0x[0-9a-f]+$ */
/* expect: ^    since: {first-wait}$ */
/* expect: ^    since: {second-wait}$ */

static pthread_mutex_t m1 = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t m2 = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static int waiting1;
static int waiting2;
static int done;

static void *wait_with_m1(void *arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), "first");
    pthread_mutex_lock(&m1);
    waiting1 = 1;
    while (!done) {
        pthread_cond_wait(&cv, &m1); /* site: first-wait */
    }
    pthread_mutex_unlock(&m1);
    return NULL;
}

static void *wait_with_m2(void *arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), "second");
    pthread_mutex_lock(&m2);
    waiting2 = 1;
    while (!done) {
        pthread_cond_wait(&cv, &m2); /* site: second-wait */
    }
    pthread_mutex_unlock(&m2);
    return NULL;
}

/* Returns holding mutex once *flag is set under it: the waiter is then
   queued, having released mutex in its wait. */
static void until_waiting(pthread_mutex_t *mutex, int *flag) {
    for (;;) {
        pthread_mutex_lock(mutex);
        if (*flag) {
            return;
        }
        pthread_mutex_unlock(mutex);
        Sleep(1);
    }
}

int main(void) {
    pthread_t first = fault_start(wait_with_m1, NULL);
    until_waiting(&m1, &waiting1);
    pthread_mutex_unlock(&m1);
    pthread_t second = fault_start(wait_with_m2, NULL);
    until_waiting(&m2, &waiting2);
    pthread_mutex_unlock(&m2);
    pthread_mutex_lock(&m1);
    pthread_mutex_lock(&m2);
    done = 1;
    pthread_cond_broadcast(&cv);
    pthread_mutex_unlock(&m2);
    pthread_mutex_unlock(&m1);
    pthread_join(first, NULL);
    pthread_join(second, NULL);
    return 0;
}
