/* A mutex destroyed and made again at the same address is another mutex:
   the order a -> b seen with the first one says nothing of the second, so
   b -> a with the new one closes no cycle. Once the new one is taken after
   b, the old order a -> b with it would: that is the finding. A lock made
   again without a destroy (its memory freed and used for a new one) is
   new as well: no order of the old one closes a cycle with it. */
#include <pthread.h>

/* findings: 1 */
/* expect: ^quorv check: lock-order cycle$ */
/* expect: ^    taken at: {new-a-then-b}$ */
/* expect: ^    held at: {new-a}$ */
/* expect: ^    taken at: {b-then-new-a}$ */

static pthread_mutex_t a;
static pthread_mutex_t b = PTHREAD_MUTEX_INITIALIZER;
static pthread_rwlock_t c;

static void in_order(int a_first) {
    if (a_first) {
        pthread_mutex_lock(&a);
        pthread_mutex_lock(&b);
    } else {
        pthread_mutex_lock(&b);
        pthread_mutex_lock(&a); /* site: b-then-new-a */
    }
    pthread_mutex_unlock(&b);
    pthread_mutex_unlock(&a);
}

int main(void) {
    if (pthread_mutex_init(&a, 0) != 0) {
        return 1;
    }
    in_order(1);
    if (pthread_mutex_destroy(&a) != 0 || pthread_mutex_init(&a, 0) != 0) {
        return 1;
    }
    /* The new a after b: no cycle, the old a is gone. */
    in_order(0);
    /* The new a before b: now both orders of the same two mutexes. */
    /* c before b, then c made again over the old one, then b before c. */
    if (pthread_rwlock_init(&c, 0) != 0) {
        return 1;
    }
    pthread_rwlock_wrlock(&c);
    pthread_mutex_lock(&b);
    pthread_mutex_unlock(&b);
    pthread_rwlock_unlock(&c);
    if (pthread_rwlock_init(&c, 0) != 0) {
        return 1;
    }
    pthread_mutex_lock(&b);
    pthread_rwlock_rdlock(&c);
    pthread_rwlock_unlock(&c);
    pthread_mutex_unlock(&b);

    pthread_mutex_lock(&a); /* site: new-a */
    pthread_mutex_lock(&b); /* site: new-a-then-b */
    pthread_mutex_unlock(&b);
    pthread_mutex_unlock(&a);
    return pthread_mutex_destroy(&a);
}
