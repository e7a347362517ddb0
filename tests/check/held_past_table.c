/* A table striped over more locks than a thread's record of the mode
   keeps, all of them taken for a resize and given back from the first:
   the holds past the record are said once as not kept, and their unlocks
   are no unlocks of mutexes the thread does not hold. */
#include "fault_program.h"

/* findings: 1 */
/* expect: ^quorv check: table full$ */
/* expect: a thread holds more locks than are kept */

#define STRIPES 48

static pthread_mutex_t stripes[STRIPES];

static void lock_all(void) {
    for (int i = 0; i < STRIPES; ++i) {
        pthread_mutex_lock(&stripes[i]);
    }
}

static void *resize(void *arg) {
    (void)arg;
    lock_all();
    for (int i = 0; i < STRIPES; ++i) {
        pthread_mutex_unlock(&stripes[i]);
    }
    /* And from the last, as often. */
    lock_all();
    for (int i = STRIPES - 1; i >= 0; --i) {
        pthread_mutex_unlock(&stripes[i]);
    }
    return NULL;
}

int main(void) {
    for (int i = 0; i < STRIPES; ++i) {
        pthread_mutex_init(&stripes[i], NULL);
    }
    pthread_t t = fault_start(resize, NULL);
    pthread_join(t, NULL);
    /* Every stripe is free. */
    for (int i = 0; i < STRIPES; ++i) {
        if (pthread_mutex_trylock(&stripes[i]) != 0) {
            return 1;
        }
        pthread_mutex_unlock(&stripes[i]);
    }
    return 0;
}
