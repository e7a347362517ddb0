/* The threads of end_holding.c let go before they end, and one ends
   holding a robust mutex, which the next locker is told of (EOWNERDEAD):
   what such a mutex is for. The main thread ends the process holding a
   lock, which is no thread's end. */
#include "fault_program.h"

/* findings: 0 */

static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t robust;
static pthread_rwlock_t rw = PTHREAD_RWLOCK_INITIALIZER;
static pthread_spinlock_t spin;

static void *let_go(void *arg) {
    (void)arg;
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
    pthread_rwlock_wrlock(&rw);
    pthread_rwlock_unlock(&rw);
    pthread_rwlock_rdlock(&rw);
    pthread_rwlock_unlock(&rw);
    pthread_spin_lock(&spin);
    pthread_spin_unlock(&spin);
    return NULL;
}

static void *hold_robust(void *arg) {
    (void)arg;
    pthread_mutex_lock(&robust);
    return NULL;
}

int main(void) {
    pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&robust, &attr);
    pthread_mutexattr_destroy(&attr);
    pthread_join(fault_start(let_go, NULL), NULL);
    pthread_join(fault_start(hold_robust, NULL), NULL);
    if (pthread_mutex_lock(&robust) != EOWNERDEAD) {
        return 1;
    }
    pthread_mutex_consistent(&robust);
    pthread_mutex_unlock(&robust);
    pthread_mutex_lock(&m);
    return 0;
}
