/* A POSIX-threaded program that knows nothing of quorv, built by its own
   build systems (tests/consumer/threads, tests/consumer/autoconf) or by a
   plain compiler line: workers take numbers from a queue under a mutex and
   a condition variable, sum them into per-thread scratch freed by a key
   destructor, and report on a semaphore. Exits 0 when the sums are right. */
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>

#define WORKERS 4
#define ITEMS 1000

static pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t queue_ready = PTHREAD_COND_INITIALIZER;
static int queue[ITEMS];
static int queued, taken, closed;

static pthread_once_t once = PTHREAD_ONCE_INIT;
static pthread_key_t scratch_key;
static pthread_mutex_t total_lock = PTHREAD_MUTEX_INITIALIZER;
static long total;
static int scratch_freed;
static sem_t finished;

static void free_scratch(void *p) {
    pthread_mutex_lock(&total_lock);
    total += *(long *)p;
    ++scratch_freed;
    pthread_mutex_unlock(&total_lock);
    free(p);
}

static void make_key(void) {
    pthread_key_create(&scratch_key, free_scratch);
}

static void *worker(void *arg) {
    long *sum = calloc(1, sizeof *sum);
    pthread_once(&once, make_key);
    pthread_setspecific(scratch_key, sum);
    for (;;) {
        int item;
        pthread_mutex_lock(&queue_lock);
        while (taken == queued && !closed) {
            pthread_cond_wait(&queue_ready, &queue_lock);
        }
        if (taken == queued) {
            pthread_mutex_unlock(&queue_lock);
            break;
        }
        item = queue[taken++];
        pthread_mutex_unlock(&queue_lock);
        *sum += item;
    }
    sem_post(&finished);
    return arg;
}

int main(void) {
    pthread_t threads[WORKERS];
    int i, joined = 0;
    if (sem_init(&finished, 0, 0) != 0) {
        return 2;
    }
    for (i = 0; i < WORKERS; ++i) {
        if (pthread_create(&threads[i], NULL, worker, &threads[i]) != 0) {
            return 3;
        }
    }
    for (i = 1; i <= ITEMS; ++i) {
        pthread_mutex_lock(&queue_lock);
        queue[queued++] = i;
        pthread_cond_signal(&queue_ready);
        pthread_mutex_unlock(&queue_lock);
    }
    pthread_mutex_lock(&queue_lock);
    closed = 1;
    pthread_cond_broadcast(&queue_ready);
    pthread_mutex_unlock(&queue_lock);
    for (i = 0; i < WORKERS; ++i) {
        sem_wait(&finished);
    }
    for (i = 0; i < WORKERS; ++i) {
        void *status = NULL;
        joined += pthread_join(threads[i], &status) == 0 && status == &threads[i];
    }
    sem_destroy(&finished);
    printf("posix: %d workers joined, total %ld, %d scratch blocks freed\n", joined, total,
           scratch_freed);
    return joined == WORKERS && total == (long)ITEMS * (ITEMS + 1) / 2 &&
                   scratch_freed == WORKERS
               ? 0
               : 1;
}
