/* Moments when every thread sleeps, yet each wait ends: a post wakes a
   thread that has not run yet while its poster goes to sleep, and a wait
   without a deadline is ended by a thread that sleeps against one. A
   thread that computes, and has never locked anything, is awake too. */
#include "fault_program.h"

#include <semaphore.h>
#include <time.h>

/* findings: 0 */

static sem_t sem;
static sem_t sem_back;
static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static pthread_cond_t nobody = PTHREAD_COND_INITIALIZER;
static int signalled;

/* Answers every post of sem with one of sem_back. */
static void *echo(void *arg) {
    for (int i = 0; i < *(int *)arg; ++i) {
        sem_wait(&sem);
        sem_post(&sem_back);
    }
    return NULL;
}

static void *wait_cond(void *arg) {
    (void)arg;
    pthread_mutex_lock(&m);
    while (!signalled) {
        pthread_cond_wait(&cv, &m);
    }
    pthread_mutex_unlock(&m);
    return NULL;
}

/* Sleeps against a deadline on a variable nobody signals, then wakes the
   waiter of cv. */
static void *wake_later(void *arg) {
    (void)arg;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += 2;
    pthread_mutex_lock(&m);
    while (pthread_cond_timedwait(&nobody, &m, &ts) == 0) {
    }
    signalled = 1;
    pthread_cond_signal(&cv);
    pthread_mutex_unlock(&m);
    return NULL;
}

/* Posts sem once it has counted for about a second and a half. */
static void *compute(void *arg) {
    (void)arg;
    volatile unsigned long long n = 0;
    DWORD start = GetTickCount();
    while (GetTickCount() - start < 1500) {
        ++n;
    }
    sem_post(&sem);
    return NULL;
}

int main(void) {
    int rounds = 200;
    sem_init(&sem, 0, 0);
    sem_init(&sem_back, 0, 0);
    pthread_t t = fault_start(echo, &rounds);
    for (int i = 0; i < rounds; ++i) {
        sem_post(&sem);
        sem_wait(&sem_back);
    }
    pthread_join(t, NULL);

    pthread_t waiter = fault_start(wait_cond, NULL);
    pthread_t timed = fault_start(wake_later, NULL);
    pthread_join(waiter, NULL);
    pthread_join(timed, NULL);

    pthread_t computer = fault_start(compute, NULL);
    sem_wait(&sem);
    pthread_join(computer, NULL);
    return 0;
}
