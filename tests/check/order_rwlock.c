/* A read-write lock and a mutex in opposite orders: the writer holds the
   lock while it takes the mutex, the reader holds the mutex while it takes
   the read side. A reader waits for a writer, so this can deadlock; the
   sides are named in the report. */
#include <pthread.h>

/* findings: 1 */
/* expect: ^quorv check: lock-order cycle$ */
/* expect: ^  edge: rwlock 0x[0-9a-f]+ \(write\) -> mutex 0x[0-9a-f]+$ */
/* expect: ^  edge: mutex 0x[0-9a-f]+ -> rwlock 0x[0-9a-f]+ \(read\)$ */
/* expect: ^    held at: {write-held}$ */
/* expect: ^    taken at: {read-taken}$ */

static pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

static void *writer(void *arg) {
    (void)arg;
    pthread_rwlock_wrlock(&lock); /* site: write-held */
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
    pthread_rwlock_unlock(&lock);
    return 0;
}

static void *reader(void *arg) {
    (void)arg;
    pthread_mutex_lock(&mutex);
    pthread_rwlock_rdlock(&lock); /* site: read-taken */
    pthread_rwlock_unlock(&lock);
    pthread_mutex_unlock(&mutex);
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
