/* Locks inside the library's other machinery - a once routine, key
   destructors, cleanup handlers of a cancelled condition wait, a thread's
   end - used correctly: none of it may be reported. */
#include "fault_program.h"

/* findings: 0 */

#define THREADS 4

static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t outer = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static int made;
static int queue;
static int closed;

/* The once routine takes a lock of its own, under the caller's outer. */
static pthread_once_t once = PTHREAD_ONCE_INIT;
static void make_once(void) {
    pthread_mutex_lock(&m);
    ++made;
    pthread_mutex_unlock(&m);
}

/* The destructor runs at the thread's end and takes a lock there. */
static pthread_key_t key;
static int destroyed;
static void destructor(void *value) {
    pthread_mutex_lock(&m);
    destroyed += *(int *)value;
    pthread_mutex_unlock(&m);
}

static void *user(void *arg) {
    pthread_mutex_lock(&outer);
    pthread_once(&once, make_once);
    pthread_mutex_unlock(&outer);
    pthread_setspecific(key, arg);
    /* Consume from the queue until it is closed: a wait in a loop. */
    pthread_mutex_lock(&m);
    for (;;) {
        while (queue == 0 && !closed) {
            pthread_cond_wait(&cv, &m);
        }
        if (queue == 0) {
            break;
        }
        --queue;
    }
    pthread_mutex_unlock(&m);
    return NULL;
}

static void unlock_it(void *arg) {
    pthread_mutex_unlock(arg);
}

static volatile LONG waiting;

/* Waits for ever; a cancellation ends the wait with m held again, and the
   cleanup handler gives it back. */
static void *cancelled(void *arg) {
    (void)arg;
    pthread_mutex_lock(&m);
    pthread_cleanup_push(unlock_it, &m);
    InterlockedIncrement(&waiting);
    for (;;) {
        pthread_cond_wait(&cv, &m);
    }
    pthread_cleanup_pop(1);
    return NULL;
}

/* Ends by pthread_exit deep in its calls, holding nothing. */
static void deep_exit(int depth) {
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
    if (depth > 0) {
        deep_exit(depth - 1);
    } else if (depth == 0) {
        pthread_exit(NULL);
    }
}

static void *exits(void *arg) {
    (void)arg;
    pthread_mutex_lock(&outer);
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
    pthread_mutex_unlock(&outer);
    deep_exit(5);
    return NULL;
}

int main(void) {
    pthread_key_create(&key, destructor);
    int ones[THREADS];
    pthread_t threads[THREADS];
    for (int i = 0; i < THREADS; ++i) {
        ones[i] = 1;
        threads[i] = fault_start(user, &ones[i]);
    }
    pthread_t c = fault_start(cancelled, NULL);
    for (int i = 0; i < 1000; ++i) {
        pthread_mutex_lock(&m);
        ++queue;
        pthread_cond_signal(&cv);
        pthread_mutex_unlock(&m);
    }
    pthread_mutex_lock(&m);
    closed = 1;
    pthread_cond_broadcast(&cv);
    pthread_mutex_unlock(&m);
    for (int i = 0; i < THREADS; ++i) {
        pthread_join(threads[i], NULL);
    }

    while (waiting == 0) {
        Sleep(1);
    }
    pthread_mutex_lock(&m);  /* once it has it, c is in its wait */
    pthread_mutex_unlock(&m);
    pthread_cancel(c);
    void *result = NULL;
    pthread_join(c, &result);
    if (result != PTHREAD_CANCELED) {
        return 1;
    }
    /* m is free again: the cleanup gave it back. */
    if (pthread_mutex_trylock(&m) != 0) {
        return 1;
    }
    pthread_mutex_unlock(&m);

    pthread_t e = fault_start(exits, NULL);
    pthread_join(e, NULL);
    return made == 1 && destroyed == THREADS ? 0 : 1;
}
