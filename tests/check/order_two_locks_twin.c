/* The correct twin of order_two_locks: both threads take a before b. A
   trylock of a while b is held cannot deadlock (it fails instead), and a
   recursive mutex taken again adds no order: neither is reported. */
#include <errno.h>
#include <pthread.h>

/* findings: 0 */

static pthread_mutex_t a = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t b = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t r = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

static void *a_then_b(void *arg) {
    (void)arg;
    pthread_mutex_lock(&a);
    pthread_mutex_lock(&b);
    pthread_mutex_unlock(&b);
    pthread_mutex_unlock(&a);
    /* b, then a only if it is free at once. */
    pthread_mutex_lock(&b);
    if (pthread_mutex_trylock(&a) == 0) {
        pthread_mutex_unlock(&a);
    }
    pthread_mutex_unlock(&b);
    /* r, a, r again: the second r is a nested hold, no edge a -> r. */
    pthread_mutex_lock(&r);
    pthread_mutex_lock(&a);
    pthread_mutex_lock(&r);
    pthread_mutex_unlock(&r);
    pthread_mutex_unlock(&a);
    pthread_mutex_unlock(&r);
    return 0;
}

int main(void) {
    for (int i = 0; i < 2; ++i) {
        pthread_t t;
        if (pthread_create(&t, 0, a_then_b, 0) != 0 || pthread_join(t, 0) != 0) {
            return 1;
        }
    }
    return 0;
}
