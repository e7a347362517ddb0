/* The objects of the destroy programs, each destroyed once nobody holds
   or waits on it any more. Among them the destroys that come while the
   threads just released are still on their way out of their waits, which
   the library waits out: a barrier destroyed by its last cycle's serial
   thread, a condition variable by the thread that woke its waiters, round
   after round. */
#include "fault_program.h"

#include <semaphore.h>

/* findings: 0 */

static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static int posted;
static sem_t sem;
static pthread_barrier_t barrier;

static void *waiter(void *arg) {
    (void)arg;
    pthread_mutex_lock(&m);
    while (!posted) {
        pthread_cond_wait(&cv, &m);
    }
    pthread_mutex_unlock(&m);
    sem_wait(&sem);
    pthread_barrier_wait(&barrier);
    return NULL;
}

enum { ROUNDS = 100, CREW = 3 };

static pthread_barrier_t *round_barrier;
static pthread_cond_t *round_cond;
static pthread_mutex_t round_mutex = PTHREAD_MUTEX_INITIALIZER;
static int round_woken;
static volatile LONG round_faults;

static void *crew_member(void *arg) {
    (void)arg;
    for (int round = 0; round < ROUNDS; ++round) {
        pthread_barrier_t *b = round_barrier;
        if (pthread_barrier_wait(b) == PTHREAD_BARRIER_SERIAL_THREAD) {
            /* The others are released and may still be inside. */
            if (pthread_barrier_destroy(b) != 0) {
                InterlockedIncrement(&round_faults);
            }
            static pthread_barrier_t next;
            pthread_barrier_init(&next, NULL, CREW);
            round_barrier = &next;
        }
        /* Between rounds the crew meets on a barrier nobody destroys. */
        pthread_barrier_wait(&barrier);
    }
    return NULL;
}

static int round_waiting = -1;

static void *cond_waiter(void *arg) {
    int round = *(int *)arg;
    pthread_mutex_lock(&round_mutex);
    round_waiting = round;
    while (round_woken <= round) {
        pthread_cond_wait(round_cond, &round_mutex);
    }
    pthread_mutex_unlock(&round_mutex);
    return NULL;
}

static int released_rounds(void) {
    int rc = 0;
    static pthread_barrier_t first;
    pthread_barrier_init(&first, NULL, CREW);
    round_barrier = &first;
    pthread_barrier_init(&barrier, NULL, CREW);
    pthread_t crew[CREW];
    for (int i = 0; i < CREW; ++i) {
        crew[i] = fault_start(crew_member, NULL);
    }
    for (int i = 0; i < CREW; ++i) {
        pthread_join(crew[i], NULL);
    }
    rc |= pthread_barrier_destroy(&barrier) | pthread_barrier_destroy(round_barrier);

    for (int round = 0; round < ROUNDS / 10; ++round) {
        pthread_cond_t cond;
        pthread_cond_init(&cond, NULL);
        round_cond = &cond;
        pthread_t t = fault_start(cond_waiter, &round);
        for (;;) {
            pthread_mutex_lock(&round_mutex);
            /* Queued once it has released the mutex in its wait. */
            if (round_waiting == round) {
                break;
            }
            pthread_mutex_unlock(&round_mutex);
            Sleep(1);
        }
        ++round_woken;
        pthread_cond_broadcast(&cond);
        pthread_mutex_unlock(&round_mutex);
        rc |= pthread_cond_destroy(&cond);
        pthread_join(t, NULL);
    }
    return rc | (round_faults != 0);
}

int main(void) {
    int rc = released_rounds();
    sem_init(&sem, 0, 0);
    pthread_barrier_init(&barrier, NULL, 2);
    pthread_t t = fault_start(waiter, NULL);
    pthread_mutex_lock(&m);
    posted = 1;
    pthread_cond_signal(&cv);
    pthread_mutex_unlock(&m);
    sem_post(&sem);
    pthread_barrier_wait(&barrier);
    pthread_join(t, NULL);
    rc |= pthread_cond_destroy(&cv) | sem_destroy(&sem) | pthread_barrier_destroy(&barrier);
    rc |= pthread_mutex_destroy(&m);

    pthread_rwlock_t rw;
    pthread_rwlock_init(&rw, NULL);
    pthread_rwlock_rdlock(&rw);
    pthread_rwlock_unlock(&rw);
    rc |= pthread_rwlock_destroy(&rw);
    pthread_spinlock_t spin;
    pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE);
    pthread_spin_lock(&spin);
    pthread_spin_unlock(&spin);
    rc |= pthread_spin_destroy(&spin);
    return rc;
}
