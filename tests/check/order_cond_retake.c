/* A condition wait gives its mutex back and takes it again: taken again
   while the waiter holds another mutex, it is an order like any lock's.
   The waiter takes inner, then outer with a trylock (no order from that
   alone), and waits with inner: its retake is the first time inner is
   taken while outer is held. The main thread takes inner, then outer. The signaller's order closes the cycle, at the wait's line
   for the retake. It uses a timed lock for outer, so the run ends. */
#include <errno.h>
#include <pthread.h>
#include <time.h>

/* findings: 1 */
/* expect: ^quorv check: lock-order cycle$ */
/* expect: ^    held at: {outer-held}$ */
/* expect: ^    taken at: {retake}$ */
/* expect: ^    held at: {inner-held}$ */
/* expect: ^    taken at: {outer-timed}$ */

static pthread_mutex_t outer = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t inner = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
static int ready;

static void *waiter(void *arg) {
    (void)arg;
    pthread_mutex_lock(&inner);
    if (pthread_mutex_trylock(&outer) != 0) { /* site: outer-held */
        return (void *)1;
    }
    ready = 1;
    pthread_cond_broadcast(&cond);
    while (ready != 2) {
        pthread_cond_wait(&cond, &inner); /* site: retake */
    }
    pthread_mutex_unlock(&inner);
    pthread_mutex_unlock(&outer);
    return 0;
}

int main(void) {
    pthread_t t;
    if (pthread_create(&t, 0, waiter, 0) != 0) {
        return 1;
    }
    pthread_mutex_lock(&inner);
    while (ready != 1) {
        pthread_cond_wait(&cond, &inner);
    }
    ready = 2;
    pthread_cond_broadcast(&cond);
    pthread_mutex_unlock(&inner);
    void *result;
    if (pthread_join(t, &result) != 0 || result != 0) {
        return 1;
    }
    /* After the waiter has gone: the order itself is what is wrong. */
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 30;
    pthread_mutex_lock(&inner); /* site: inner-held */
    int rc = pthread_mutex_timedlock(&outer, &deadline); /* site: outer-timed */
    if (rc == 0) {
        pthread_mutex_unlock(&outer);
    }
    pthread_mutex_unlock(&inner);
    return rc;
}
