/* The correct twin of order_rwlock: the lock before the mutex on both
   sides; a read lock taken twice by one thread is one hold, counted. */
#include <pthread.h>

/* findings: 0 */

static pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

static void *writer(void *arg) {
    (void)arg;
    pthread_rwlock_wrlock(&lock);
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
    pthread_rwlock_unlock(&lock);
    return 0;
}

static void *reader(void *arg) {
    (void)arg;
    pthread_rwlock_rdlock(&lock);
    pthread_rwlock_rdlock(&lock);
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
    pthread_rwlock_unlock(&lock);
    /* Still held once: the mutex after it keeps the same order. */
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
    pthread_rwlock_unlock(&lock);
    return 0;
}

int main(void) {
    pthread_t t;
    if (pthread_create(&t, 0, writer, 0) != 0 || pthread_join(t, 0) != 0) {
        return 1;
    }
    if (pthread_create(&t, 0, reader, 0) != 0 || pthread_join(t, 0) != 0) {
        return 1;
    }
    return 0;
}
