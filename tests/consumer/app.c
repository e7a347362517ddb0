/* A C program built against an installed quorv: the version it was
   compiled with, identity, keys, threads under a mutex, semaphore errors
   through errno. Exits 0 when all is well. */
#include <pthread.h>
#include <semaphore.h>
#include <sched.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures;
static pthread_mutex_t counter_lock = PTHREAD_MUTEX_INITIALIZER;
/* Changed only under counter_lock while the threads run; main reads it without the lock, after the
   joins. */
static long counter;

/* Hands its argument back as the exit status, which lets main match each join to the thread it
   created. */
static void *add(void *arg) {
    int i;
    for (i = 0; i < 10000; ++i) {
        pthread_mutex_lock(&counter_lock);
        ++counter;
        pthread_mutex_unlock(&counter_lock);
    }
    return arg;
}

/* Counts a failure and carries on, so one run reports every failed check; main turns the count
   into the exit code. */
static void check(int ok, const char *what) {
    if (!ok) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    pthread_key_t key;
    pthread_t threads[4];
    int value = 42, i, joined = 0;
    sem_t sem;
    struct timespec past = {0, 0};
    FILE *f;

#ifdef QUORV_EXPECT_VERSION
    check(strcmp(QUORV_VERSION_STRING, QUORV_EXPECT_VERSION) == 0,
          "header version is the package version");
#endif
    check(pthread_self() != NULL, "pthread_self");
    check(pthread_equal(pthread_self(), pthread_self()), "pthread_equal");
    check(pthread_kill(pthread_self(), 0) == 0, "pthread_kill(self, 0)");

    check(pthread_key_create(&key, NULL) == 0, "pthread_key_create");
    check(pthread_setspecific(key, &value) == 0, "pthread_setspecific");
    check(pthread_getspecific(key) == &value, "pthread_getspecific");
    check(pthread_key_delete(key) == 0, "pthread_key_delete");

    for (i = 0; i < 4; ++i) {
        check(pthread_create(&threads[i], NULL, add, &threads[i]) == 0, "pthread_create");
    }
    for (i = 0; i < 4; ++i) {
        void *status = NULL;
        joined += pthread_join(threads[i], &status) == 0 && status == &threads[i];
    }
    check(joined == 4 && counter == 40000, "four threads joined, counter exact");

    /* Semaphore failures come back through errno, with quorv's values. */
    errno = 0;
    check(sem_init(&sem, 1, 0) == -1 && errno == EPERM, "process-shared sem_init: EPERM");
    check(sem_init(&sem, 0, 0) == 0, "sem_init");
    errno = 0;
    check(sem_timedwait(&sem, &past) == -1 && errno == ETIMEDOUT && ETIMEDOUT == 10060,
          "sem_timedwait past deadline: ETIMEDOUT (10060)");
    errno = 0;
    check(sem_trywait(&sem) == -1 && errno == EAGAIN, "sem_trywait of an empty one: EAGAIN");
    check(sem_destroy(&sem) == 0, "sem_destroy");

    /* errno stays the runtime's own with quorv linked, whichever runtime
       the program and its quorv tree are for. */
    errno = 0;
    f = fopen("quorv-consumer-no-such-file", "r");
    check(f == NULL && errno == ENOENT, "runtime errno after a failed fopen");
    errno = 0;
    check(strtol("99999999999999999999", NULL, 10) == LONG_MAX && errno == ERANGE,
          "runtime errno after strtol overflows");

    printf("consumer_c: quorv %s, %s\n", QUORV_VERSION_STRING, failures ? "FAILED" : "ok");
    return failures ? 1 : 0;
}
