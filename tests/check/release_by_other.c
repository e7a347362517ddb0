/* A write lock and a spin lock given back by a thread other than their
   holder, which quorv allows: afterwards the holder holds neither, so its
   next lock of each is no relock, their destroys find nothing in use, and
   its end holds nothing. */
#include "fault_program.h"

/* findings: 0 */

static pthread_rwlock_t rw;
static pthread_spinlock_t spin;

static void *release_both(void *arg) {
    (void)arg;
    if (pthread_rwlock_unlock(&rw) != 0 || pthread_spin_unlock(&spin) != 0) {
        exit(1);
    }
    return NULL;
}

static void *hold_then_relock(void *arg) {
    (void)arg;
    for (int round = 0; round < 2; ++round) {
        pthread_rwlock_wrlock(&rw);
        pthread_spin_lock(&spin);
        pthread_join(fault_start(release_both, NULL), NULL);
    }
    pthread_rwlock_wrlock(&rw);
    pthread_rwlock_unlock(&rw);
    pthread_spin_lock(&spin);
    pthread_spin_unlock(&spin);
    return NULL;
}

int main(void) {
    pthread_rwlock_init(&rw, NULL);
    pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE);
    pthread_join(fault_start(hold_then_relock, NULL), NULL);
    if (pthread_rwlock_destroy(&rw) != 0 || pthread_spin_destroy(&spin) != 0) {
        return 1;
    }
    return 0;
}
