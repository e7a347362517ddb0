/* quorv demo: threads made directly by the C runtime get their pthread_t,
   compare identities, keep values under keys and report through errno. */
#include <pthread.h>
#include <semaphore.h>
#include <process.h>
#include <stdio.h>
#include <windows.h>

#define WORKERS 4

static pthread_key_t name_key;
static pthread_t ids[WORKERS];

static unsigned __stdcall worker(void *arg) {
    int n = (int)(size_t)arg;
    static const char *names[WORKERS] = {"alpha", "beta", "gamma", "delta"};
    ids[n] = pthread_self();
    pthread_setspecific(name_key, names[n]);
    Sleep(10);
    printf("worker %d: I am %s, pthread_self %s\n", n, (const char *)pthread_getspecific(name_key),
           pthread_equal(ids[n], pthread_self()) ? "stable" : "CHANGED");
    return 0;
}

int main(void) {
    HANDLE threads[WORKERS];
    int i, distinct = 1;

    setvbuf(stdout, NULL, _IONBF, 0);
    if (pthread_key_create(&name_key, NULL) != 0) {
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
    pthread_key_delete(name_key);
    return distinct ? 0 : 1;
}
