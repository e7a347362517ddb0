/* A spin lock and a mutex in opposite orders, by one thread at two times:
   the order alone is the fault, whoever takes it. */
#include <pthread.h>

/* findings: 1 */
/* expect: ^quorv check: lock-order cycle$ */
/* expect: ^  cycle: mutex 0x[0-9a-f]+ -> spin lock 0x[0-9a-f]+ -> mutex 0x[0-9a-f]+$ */
/* expect: ^    held at: {mutex-held}$ */
/* expect: ^    taken at: {spin-taken}$ */
/* expect: ^    held at: {spin-held}$ */
/* expect: ^    taken at: {mutex-taken}$ */

static pthread_spinlock_t spin;
static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

int main(void) {
    if (pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE) != 0) {
        return 1;
    }
    pthread_spin_lock(&spin); /* site: spin-held */
    pthread_mutex_lock(&mutex); /* site: mutex-taken */
    pthread_mutex_unlock(&mutex);
    pthread_spin_unlock(&spin);

    pthread_mutex_lock(&mutex); /* site: mutex-held */
    pthread_spin_lock(&spin); /* site: spin-taken */
    pthread_spin_unlock(&spin);
    pthread_mutex_unlock(&mutex);
    return pthread_spin_destroy(&spin);
}
