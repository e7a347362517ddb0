/* The variable of cond_two_mutexes.c used with the two mutexes one after
   the other: its first waiter has left before the second comes with the
   other mutex. Two waiters that share a mutex are no fault either. */
#include "fault_program.h"

/* findings: 0 */

static pthread_mutex_t m1 = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t m2 = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static int waiting;
static int done;

static void *wait_with(void *arg) {
    pthread_mutex_t *m = arg;
    pthread_mutex_lock(m);
    ++waiting;
    while (!done) {
        pthread_cond_wait(&cv, m);
    }
    --waiting;
    pthread_mutex_unlock(m);
    return NULL;
}

/* Starts threads waiters on cv with m, and ends them once all wait. */
static void round_with(pthread_mutex_t *m, int threads) {
    pthread_t t[2];
    done = 0;
    for (int i = 0; i < threads; ++i) {
        t[i] = fault_start(wait_with, m);
    }
    for (;;) {
        pthread_mutex_lock(m);
        if (waiting == threads) {
            break;
        }
        pthread_mutex_unlock(m);
        Sleep(1);
    }
    done = 1;
    pthread_cond_broadcast(&cv);
    pthread_mutex_unlock(m);
    for (int i = 0; i < threads; ++i) {
        pthread_join(t[i], NULL);
    }
}

int main(void) {
    round_with(&m1, 2);
    round_with(&m2, 1);
    return 0;
}
