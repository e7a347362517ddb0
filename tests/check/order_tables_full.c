/* The mode's tables are bounded: a program with more locks, orders or
   locks held at once than they keep gets a note once for each table, and
   runs on, checked with what is kept. Here: five mutexes held while
   17000 others are each taken once (more orders than the edge table
   keeps, then more mutexes than the node table keeps), then 40 held at
   once (more than a thread's held set keeps). Every order is the same
   way round, so there is no cycle to report. */
#include <pthread.h>
#include <stdlib.h>

/* findings: 3 */
/* expect: ^quorv check: table full$ */
/* expect: ^  note: not all edges kept */
/* expect: ^  note: not all locks kept */
/* expect: ^  note: a thread holds more locks than are kept */

enum { HELD = 5, MANY = 17000, AT_ONCE = 40 };

int main(void) {
    pthread_mutex_t *m = calloc(HELD + MANY, sizeof *m);
    if (m == NULL) {
        return 1;
    }
    for (int i = 0; i < HELD + MANY; ++i) {
        if (pthread_mutex_init(&m[i], NULL) != 0) {
            return 1;
        }
    }
    for (int i = 0; i < HELD; ++i) {
        pthread_mutex_lock(&m[i]);
    }
    for (int i = HELD; i < HELD + MANY; ++i) {
        if (pthread_mutex_lock(&m[i]) != 0 || pthread_mutex_unlock(&m[i]) != 0) {
            return 1;
        }
    }
    for (int i = HELD; i < AT_ONCE; ++i) {
        pthread_mutex_lock(&m[i]);
    }
    for (int i = AT_ONCE - 1; i >= 0; --i) {
        pthread_mutex_unlock(&m[i]);
    }
    for (int i = 0; i < HELD + MANY; ++i) {
        if (pthread_mutex_destroy(&m[i]) != 0) {
            return 1;
        }
    }
    free(m);
    return 0;
}
