/* Destroys of objects a thread waits on: a condition variable (refused,
   as it always is) and a semaphore (which goes ahead: its waiter sleeps on
   for ever, and the process ends without it). The check names the
   waiter. */
#include "fault_program.h"

#include <semaphore.h>

/* findings: 2 */
/* expect: ^quorv check: destroy of an object in use$ */
/* expect: ^  object: condition variable 0x[0-9a-f]+$ */
/* expect: ^    destroyed at: {cond-destroy}$ */
/* expect: ^  waited on by: [0-9]+ "cond waiter"$ */
/* expect: ^    since: {cond-wait}$ */
/* expect: ^  object: semaphore 0x[0-9a-f]+$ */
/* expect: ^    destroyed at: {sem-destroy}$ */
/* expect: ^  waited on by: [0-9]+ "sem waiter"$ */
/* expect: ^    since: {sem-wait}$ */

static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static int waiting;
static int done;

static void *wait_cond(void *arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), "cond waiter");
    pthread_mutex_lock(&m);
    waiting = 1;
    while (!done) {
        pthread_cond_wait(&cv, &m); /* site: cond-wait */
    }
    pthread_mutex_unlock(&m);
    return NULL;
}

static sem_t sem;
static volatile LONG about_to_wait;

static void *wait_sem(void *arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), "sem waiter");
    InterlockedExchange(&about_to_wait, 1);
    sem_wait(&sem); /* site: sem-wait */
    return NULL;
}

int main(void) {
    int rc = 0;
    /* The waiter is queued once the main thread has the mutex and finds
       it waiting. */
    pthread_t t = fault_start(wait_cond, NULL);
    for (;;) {
        pthread_mutex_lock(&m);
        if (waiting) {
            break;
        }
        pthread_mutex_unlock(&m);
        Sleep(1);
    }
    rc |= pthread_cond_destroy(&cv) != EBUSY; /* site: cond-destroy */
    done = 1;
    pthread_cond_signal(&cv);
    pthread_mutex_unlock(&m);
    pthread_join(t, NULL);
    rc |= pthread_cond_destroy(&cv);

    /* Nothing tells when the waiter is inside its wait; it has only the
       call to make once it says it is about to. */
    sem_init(&sem, 0, 0);
    pthread_detach(fault_start(wait_sem, NULL));
    while (InterlockedCompareExchange(&about_to_wait, 0, 0) == 0) {
        Sleep(1);
    }
    Sleep(300);
    rc |= sem_destroy(&sem); /* site: sem-destroy */
    return rc;
}
