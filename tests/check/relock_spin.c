/* Relocks that wait for ever on other locks than a mutex: a spin lock
   its holder spins on, and a read-write lock whose reader asks to write.
   Each in a thread of its own, while the main thread stays awake (so that
   no picture of waits is drawn); the process is ended once both reports
   are written. */
#include "fault_program.h"

/* findings: 2 */
/* expect: ^  object: spin lock 0x[0-9a-f]+$ */
/* expect: ^    locked again at: {spin-again}$ */
/* expect: ^    held since: {spin-first}$ */
/* expect: ^  object: rwlock 0x[0-9a-f]+ \(write\)$ */
/* expect: ^    locked again at: {write}$ */
/* expect: ^    read lock held since: {read}$ */

static pthread_spinlock_t spin;
static pthread_rwlock_t rw = PTHREAD_RWLOCK_INITIALIZER;

static void *spin_twice(void *arg) {
    (void)arg;
    pthread_spin_lock(&spin); /* site: spin-first */
    pthread_spin_lock(&spin); /* site: spin-again */
    return NULL;
}

static void *read_then_write(void *arg) {
    (void)arg;
    pthread_rwlock_rdlock(&rw); /* site: read */
    pthread_rwlock_wrlock(&rw); /* site: write */
    return NULL;
}

int main(void) {
    pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE);
    fault_end_after_reports(2);
    fault_start(spin_twice, NULL);
    fault_start(read_then_write, NULL);
    Sleep(INFINITE);
    return 1;
}
