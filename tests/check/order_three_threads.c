/* Three threads, three mutexes: a -> b, b -> c, c -> a. No two of them
   disagree, yet all three together can deadlock; the third edge closes
   the cycle. The threads run one after another, so nothing waits. */
#include <pthread.h>

/* findings: 1 */
/* expect: ^quorv check: lock-order cycle$ */
/* expect: ^  cycle: mutex 0x[0-9a-f]+ -> mutex 0x[0-9a-f]+ -> mutex 0x[0-9a-f]+ -> mutex 0x[0-9a-f]+$ */
/* expect: ^    held at: {c-held}$ */
/* expect: ^    taken at: {then-a}$ */
/* expect: ^    taken at: {then-b}$ */
/* expect: ^    taken at: {then-c}$ */
/* expect: ^    thread: [0-9]+ "one"$ */
/* expect: ^    thread: [0-9]+ "two"$ */
/* expect: ^    thread: [0-9]+ "three"$ */

static pthread_mutex_t m[3] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                               PTHREAD_MUTEX_INITIALIZER};

static void *one(void *arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), "one");
    pthread_mutex_lock(&m[0]);
    pthread_mutex_lock(&m[1]); /* site: then-b */
    pthread_mutex_unlock(&m[1]);
    pthread_mutex_unlock(&m[0]);
    return 0;
}

static void *two(void *arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), "two");
    pthread_mutex_lock(&m[1]);
    pthread_mutex_lock(&m[2]); /* site: then-c */
    pthread_mutex_unlock(&m[2]);
    pthread_mutex_unlock(&m[1]);
    return 0;
}

static void *three(void *arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), "three");
    pthread_mutex_lock(&m[2]); /* site: c-held */
    pthread_mutex_lock(&m[0]); /* site: then-a */
    pthread_mutex_unlock(&m[0]);
    pthread_mutex_unlock(&m[2]);
    return 0;
}

int main(void) {
    void *(*routines[3])(void *) = {one, two, three};
    for (int i = 0; i < 3; ++i) {
        pthread_t t;
        if (pthread_create(&t, 0, routines[i], 0) != 0 || pthread_join(t, 0) != 0) {
            return 1;
        }
    }
    return 0;
}
