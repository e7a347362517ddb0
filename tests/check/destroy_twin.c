/* The objects of the destroy programs, each destroyed once nobody holds
   or waits on it any more, and a mutex destroyed at once after another
   thread's last unlock. */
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

int main(void) {
    int rc = 0;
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
