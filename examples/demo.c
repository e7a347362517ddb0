/* quorv demo: threads made directly by the C runtime get their pthread_t,
   compare identities, keep values under keys, share a tally under a
   mutex and count their ends on a semaphore; each worker's buffer, held
   under a key with a destructor, is freed by that destructor as the
   worker ends. A worker stuck in a wait is cancelled and joined.
   Workers created with attributes (priority, stack size) compute sums,
   and their results are collected with pthread_join. */
#include <pthread.h>
#include <semaphore.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#define WORKERS 4

static pthread_key_t name_key;
static pthread_t ids[WORKERS];
static pthread_mutex_t tally_lock = PTHREAD_MUTEX_INITIALIZER;
static long tally;
static sem_t finished;
static pthread_key_t buffer_key;
static volatile LONG buffers_freed;

static void free_buffer(void *buffer) {
    free(buffer);
    InterlockedIncrement(&buffers_freed);
}

static unsigned __stdcall worker(void *arg) {
    int n = (int)(size_t)arg;
    static const char *names[WORKERS] = {"alpha", "beta", "gamma", "delta"};
    int i;
    ids[n] = pthread_self();
    pthread_setspecific(name_key, names[n]);
    pthread_setspecific(buffer_key, malloc(256));
    Sleep(10);
    for (i = 0; i < 10000; ++i) {
        pthread_mutex_lock(&tally_lock);
        ++tally;
        pthread_mutex_unlock(&tally_lock);
    }
    printf("worker %d: I am %s, pthread_self %s\n", n, (const char *)pthread_getspecific(name_key),
           pthread_equal(ids[n], pthread_self()) ? "stable" : "CHANGED");
    sem_post(&finished);
    return 0;
}

/* A worker stuck waiting for something that never comes is cancelled:
   its cleanup handler runs and the join reports PTHREAD_CANCELED. */
static volatile LONG stuck_cleaned;

static void stuck_cleanup(void *event) {
    CloseHandle((HANDLE)event);
    stuck_cleaned = 1;
}

static void *stuck_worker(void *unused) {
    HANDLE never = CreateEventA(NULL, TRUE, FALSE, NULL);
    (void)unused;
    pthread_cleanup_push(stuck_cleanup, never);
    pthreadCancelableWait(never);
    pthread_cleanup_pop(1);
    return NULL;
}

static int cancel_stuck_worker(void) {
    pthread_t stuck;
    void *status = NULL;
    const struct timespec pause = {0, 50000000};
    if (pthread_create(&stuck, NULL, stuck_worker, NULL) != 0) {
        return 0;
    }
    pthread_delay_np(&pause);
    pthread_cancel(stuck);
    pthread_join(stuck, &status);
    printf("main: the stuck worker was cancelled (%s), its cleanup handler %s\n",
           status == PTHREAD_CANCELED ? "PTHREAD_CANCELED" : "NOT cancelled",
           stuck_cleaned ? "ran" : "did NOT run");
    return status == PTHREAD_CANCELED && stuck_cleaned;
}

/* Created with attributes: each worker runs at its own POSIX priority
   (mapped onto a Win32 priority) and returns the sum 1..n as its result. */
#define SUMMERS 3

static void *sum_to(void *arg) {
    size_t n = (size_t)arg, i, sum = 0;
    for (i = 1; i <= n; ++i) {
        sum += i;
    }
    return (void *)sum;
}

static int run_summers(void) {
    static const int priorities[SUMMERS] = {-1, 0, 1};
    pthread_t summers[SUMMERS];
    pthread_attr_t attr;
    int i, ok = 1;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, 256 * 1024) != 0) {
        return 0;
    }
    for (i = 0; i < SUMMERS; ++i) {
        struct sched_param param;
        param.sched_priority = priorities[i];
        pthread_attr_setschedparam(&attr, &param);
        if (pthread_create(&summers[i], &attr, sum_to, (void *)(size_t)(1000 * (i + 1))) != 0) {
            summers[i] = NULL;
            ok = 0;
        }
    }
    pthread_attr_destroy(&attr);
    for (i = 0; i < SUMMERS; ++i) {
        struct sched_param param;
        int policy;
        void *result = NULL;
        size_t n = 1000 * (size_t)(i + 1);
        if (summers[i] == NULL) {
            continue;
        }
        pthread_getschedparam(summers[i], &policy, &param);
        pthread_join(summers[i], &result);
        printf("main: summer %d at priority %d summed 1..%u to %u\n", i, param.sched_priority,
               (unsigned)n, (unsigned)(size_t)result);
        ok = ok && param.sched_priority == priorities[i] && (size_t)result == n * (n + 1) / 2;
    }
    return ok;
}

int main(void) {
    HANDLE threads[WORKERS];
    int i, distinct = 1, ended = 0, cancelled, summed;

    setvbuf(stdout, NULL, _IONBF, 0);
    if (pthread_key_create(&name_key, NULL) != 0 || pthread_key_create(&buffer_key, free_buffer) != 0 ||
        sem_init(&finished, 0, 0) != 0) {
        return 1;
    }
    for (i = 0; i < WORKERS; ++i) {
        threads[i] = (HANDLE)_beginthreadex(NULL, 0, worker, (void *)(size_t)i, 0, NULL);
    }
    WaitForMultipleObjects(WORKERS, threads, TRUE, INFINITE);
    for (i = 0; i < WORKERS; ++i) {
        int j;
        CloseHandle(threads[i]);
        for (j = 0; j < i; ++j) {
            if (pthread_equal(ids[i], ids[j])) {
                distinct = 0;
            }
        }
    }
    printf("main: %d workers had %s identities; main is %p\n", WORKERS,
           distinct ? "distinct" : "SHARED", (void *)pthread_self());
    sem_getvalue(&finished, &ended);
    printf("main: %d workers posted their end; the tally under the mutex is %ld of %d\n", ended,
           tally, WORKERS * 10000);
    printf("main: %ld per-thread buffers freed by their key's destructor\n", buffers_freed);
    cancelled = cancel_stuck_worker();
    summed = run_summers();
    pthread_mutex_destroy(&tally_lock);
    sem_destroy(&finished);
    pthread_key_delete(name_key);
    pthread_key_delete(buffer_key);
    return distinct && cancelled && summed && ended == WORKERS && tally == WORKERS * 10000L && buffers_freed == WORKERS
               ? 0
               : 1;
}
