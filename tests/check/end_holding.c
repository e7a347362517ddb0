/* Threads that end holding a lock: a mutex, a read-write lock for writing
   and one for reading, and a spin lock, each by a thread of its own, the
   reader by pthread_exit. One after another, so that each report is the
   next one's predecessor. */
#include "fault_program.h"

/* findings: 4 */
/* expect: ^quorv check: thread ends holding locks$ */
/* expect: ^  thread: [0-9]+ "mutex"$ */
/* expect: ^  holds: mutex 0x[0-9a-f]+$ */
/* expect: ^    taken at: {mutex}$ */
/* expect: ^  thread: [0-9]+ "writer"$ */
/* expect: ^  holds: rwlock 0x[0-9a-f]+ \(write\)$ */
/* expect: ^    taken at: {write}$ */
/* expect: ^  thread: [0-9]+ "reader"$ */
/* expect: ^  holds: rwlock 0x[0-9a-f]+ \(read\)$ */
/* expect: ^    taken at: {read}$ */
/* expect: ^  thread: [0-9]+ "spinner"$ */
/* expect: ^  holds: spin lock 0x[0-9a-f]+$ */
/* expect: ^    taken at: {spin}$ */

static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
static pthread_rwlock_t rw = PTHREAD_RWLOCK_INITIALIZER;
static pthread_rwlock_t rd = PTHREAD_RWLOCK_INITIALIZER;
static pthread_spinlock_t spin;

static void *hold_mutex(void *arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), "mutex");
    pthread_mutex_lock(&m); /* site: mutex */
    return NULL;
}

static void *hold_write(void *arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), "writer");
    pthread_rwlock_wrlock(&rw); /* site: write */
    return NULL;
}

static void *hold_read(void *arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), "reader");
    pthread_rwlock_rdlock(&rd); /* site: read */
    pthread_exit(NULL);
    return NULL;
}

static void *hold_spin(void *arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), "spinner");
    pthread_spin_lock(&spin); /* site: spin */
    return NULL;
}

int main(void) {
    pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE);
    pthread_join(fault_start(hold_mutex, NULL), NULL);
    pthread_join(fault_start(hold_write, NULL), NULL);
    pthread_join(fault_start(hold_read, NULL), NULL);
    pthread_join(fault_start(hold_spin, NULL), NULL);
    return 0;
}
