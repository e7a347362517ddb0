/* Orders of locks that real programs use and that cannot deadlock: none of
   them may be reported. Several threads run each pattern at once, so that
   the orders are seen from more than one thread. */
#include "fault_program.h"

/* findings: 0 */

#define THREADS 4
#define LIST 40

/* A list walked hand over hand: the next node is locked before the
   current one is let go, always from the head towards the tail. */
struct node {
    pthread_mutex_t lock;
    struct node *next;
    int visits;
};
static struct node list[LIST];

static void walk_list(void) {
    struct node *at = &list[0];
    pthread_mutex_lock(&at->lock);
    while (at->next != NULL) {
        struct node *next = at->next;
        pthread_mutex_lock(&next->lock);
        ++at->visits;
        pthread_mutex_unlock(&at->lock);
        at = next;
    }
    ++at->visits;
    pthread_mutex_unlock(&at->lock);
}

/* a before b everywhere; holding b, a is only tried. */
static pthread_mutex_t a = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t b = PTHREAD_MUTEX_INITIALIZER;

static void a_then_b_and_tries(void) {
    pthread_mutex_lock(&a);
    pthread_mutex_lock(&b);
    pthread_mutex_unlock(&b);
    pthread_mutex_unlock(&a);
    pthread_mutex_lock(&b);
    if (pthread_mutex_trylock(&a) == 0) {
        pthread_mutex_unlock(&a);
    }
    pthread_mutex_unlock(&b);
}

/* A recursive mutex entered again from a nested call, with another lock
   taken between the two entries and a timed lock of it on top. */
static pthread_mutex_t r;
static pthread_mutex_t inner = PTHREAD_MUTEX_INITIALIZER;

static void reenter(int depth) {
    pthread_mutex_lock(&r);
    if (depth == 0) {
        pthread_mutex_lock(&inner);
        reenter(1);
        pthread_mutex_unlock(&inner);
    } else {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_sec += 10;
        if (pthread_mutex_timedlock(&r, &ts) == 0) {
            pthread_mutex_unlock(&r);
        }
    }
    pthread_mutex_unlock(&r);
}

/* Readers side by side, a read lock taken again by its reader (the lock
   prefers readers, so that a waiting writer cannot come between), and a
   mutex always taken inside the read lock; a writer now and then. */
static pthread_rwlock_t table;
static pthread_mutex_t stats = PTHREAD_MUTEX_INITIALIZER;
static int entries;

static void read_table(int i) {
    if (i % 8 == 0) {
        pthread_rwlock_wrlock(&table);
        ++entries;
        pthread_rwlock_unlock(&table);
        return;
    }
    pthread_rwlock_rdlock(&table);
    pthread_rwlock_rdlock(&table);
    pthread_mutex_lock(&stats);
    pthread_mutex_unlock(&stats);
    pthread_rwlock_unlock(&table);
    pthread_rwlock_unlock(&table);
}

static void *worker(void *arg) {
    (void)arg;
    for (int i = 0; i < 50; ++i) {
        walk_list();
        a_then_b_and_tries();
        reenter(0);
        read_table(i);
    }
    return NULL;
}

/* The same address, made again, is a new lock: the opposite order after
   a destroy is no cycle. */
static void remade_opposite(void) {
    static pthread_mutex_t pair[2];
    for (int round = 0; round < 2; ++round) {
        pthread_mutex_init(&pair[0], NULL);
        pthread_mutex_init(&pair[1], NULL);
        pthread_mutex_lock(&pair[round]);
        pthread_mutex_lock(&pair[1 - round]);
        pthread_mutex_unlock(&pair[1 - round]);
        pthread_mutex_unlock(&pair[round]);
        pthread_mutex_destroy(&pair[0]);
        pthread_mutex_destroy(&pair[1]);
    }
    /* And memory given back and taken again for other locks. */
    for (int round = 0; round < 2; ++round) {
        pthread_mutex_t *m = malloc(2 * sizeof *m);
        pthread_mutex_init(&m[0], NULL);
        pthread_mutex_init(&m[1], NULL);
        pthread_mutex_lock(&m[round]);
        pthread_mutex_lock(&m[1 - round]);
        pthread_mutex_unlock(&m[1 - round]);
        pthread_mutex_unlock(&m[round]);
        pthread_mutex_destroy(&m[0]);
        pthread_mutex_destroy(&m[1]);
        free(m);
    }
}

int main(void) {
    for (int i = 0; i < LIST; ++i) {
        pthread_mutex_init(&list[i].lock, NULL);
        list[i].next = i + 1 < LIST ? &list[i + 1] : NULL;
    }
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&r, &attr);
    pthread_mutexattr_destroy(&attr);
    pthread_rwlockattr_t rwattr;
    pthread_rwlockattr_init(&rwattr);
    pthread_rwlockattr_setkind_np(&rwattr, PTHREAD_RWLOCK_PREFER_READER_NP);
    pthread_rwlock_init(&table, &rwattr);
    pthread_rwlockattr_destroy(&rwattr);

    pthread_t threads[THREADS];
    for (int i = 0; i < THREADS; ++i) {
        threads[i] = fault_start(worker, NULL);
    }
    for (int i = 0; i < THREADS; ++i) {
        pthread_join(threads[i], NULL);
    }
    remade_opposite();
    for (int i = 0; i < LIST; ++i) {
        if (list[i].visits != THREADS * 50) {
            return 1;
        }
    }
    return 0;
}
