/* quorv demo: threads made directly by the C runtime get their pthread_t,
   compare identities, keep values under keys, share a tally under a
   mutex and count their ends on a semaphore; each worker's buffer, held
   under a key with a destructor, is freed by that destructor as the
   worker ends. */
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

int main(void) {
    HANDLE threads[WORKERS];
    int i, distinct = 1, ended = 0;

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
    pthread_mutex_destroy(&tally_lock);
    sem_destroy(&finished);
    pthread_key_delete(name_key);
    pthread_key_delete(buffer_key);
    return distinct && ended == WORKERS && tally == WORKERS * 10000L && buffers_freed == WORKERS
               ? 0
               : 1;
}
