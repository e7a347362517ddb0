/* The correct twin of order_three_threads: a -> b, b -> c and a -> c are
   one order (a before b before c). Two threads hold b and take c at the
   same time with a timed lock, so they really contend; nothing is
   reported. */
#include <pthread.h>
#include <time.h>

/* findings: 0 */

static pthread_mutex_t m[3] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                               PTHREAD_MUTEX_INITIALIZER};

static void *ordered(void *arg) {
    int first = *(int *)arg;
    for (int i = 0; i < 200; ++i) {
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 30;
        pthread_mutex_lock(&m[first]);
        if (pthread_mutex_timedlock(&m[2], &deadline) != 0) {
            return (void *)1;
        }
        pthread_mutex_unlock(&m[2]);
        pthread_mutex_unlock(&m[first]);
    }
    return 0;
}

int main(void) {
    static int firsts[3] = {0, 1, 0};
    pthread_t t[3];
    pthread_mutex_lock(&m[0]);
    pthread_mutex_lock(&m[1]);
    pthread_mutex_unlock(&m[1]);
    pthread_mutex_unlock(&m[0]);
    for (int i = 0; i < 3; ++i) {
        if (pthread_create(&t[i], 0, ordered, &firsts[i]) != 0) {
            return 1;
        }
    }
    for (int i = 0; i < 3; ++i) {
        void *result;
        if (pthread_join(t[i], &result) != 0 || result != 0) {
            return 1;
        }
    }
    return 0;
}
