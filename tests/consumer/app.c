/* A C program built against an installed quorv: the version it was
   compiled with, identity, keys and errno. Exits 0 when all is well. */
#include <pthread.h>
#include <semaphore.h>
#include <sched.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

static int failures;

static void check(int ok, const char *what) {
    if (!ok) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    pthread_key_t key;
    int value = 42;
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

    /* errno stays the runtime's own with quorv linked. */
    errno = 0;
    f = fopen("quorv-consumer-no-such-file", "r");
    check(f == NULL && errno == ENOENT, "runtime errno after a failed fopen");

    printf("consumer_c: quorv %s, %s\n", QUORV_VERSION_STRING, failures ? "FAILED" : "ok");
    return failures ? 1 : 0;
}
