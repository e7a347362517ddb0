/* Two threads take the same two mutexes in opposite orders, one after the
   other, so the run never deadlocks: the order alone is the fault, and it
   is reported when the second thread's lock closes the cycle - once, also
   when the second order is taken again. */
#include <pthread.h>

/* findings: 1 */
/* expect: ^quorv check: lock-order cycle$ */
/* expect: ^  cycle: mutex 0x[0-9a-f]+ -> mutex 0x[0-9a-f]+ -> mutex 0x[0-9a-f]+$ */
/* expect: ^    held at: {b-first}$ */
/* expect: ^    taken at: {then-a}$ */
/* expect: ^    held at: {a-first}$ */
/* expect: ^    taken at: {then-b}$ */
/* expect: ^    thread: [0-9]+ "second"$ */
/* expect: ^    thread: [0-9]+ "first"$ */

static pthread_mutex_t a = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t b = PTHREAD_MUTEX_INITIALIZER;

static void *a_then_b(void *arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), "first");
    pthread_mutex_lock(&a); /* site: a-first */
    pthread_mutex_lock(&b); /* site: then-b */
    pthread_mutex_unlock(&b);
    pthread_mutex_unlock(&a);
    return 0;
}

static void *b_then_a(void *arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), "second");
    pthread_mutex_lock(&b); /* site: b-first */
    pthread_mutex_lock(&a); /* site: then-a */
    pthread_mutex_unlock(&a);
    pthread_mutex_unlock(&b);
    return 0;
}

int main(void) {
    pthread_t t;
    pthread_create(&t, 0, a_then_b, 0);
    pthread_join(t, 0);
    for (int i = 0; i < 2; ++i) {
        pthread_create(&t, 0, b_then_a, 0);
        pthread_join(t, 0);
    }
    return 0;
}
