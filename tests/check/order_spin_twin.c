/* The correct twin of order_spin: the spin lock first, always; a trylock
   the other way round cannot deadlock. */
#include <pthread.h>

/* findings: 0 */

static pthread_spinlock_t spin;
static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

int main(void) {
    if (pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE) != 0) {
        return 1;
    }
    for (int i = 0; i < 2; ++i) {
        pthread_spin_lock(&spin);
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
        pthread_spin_unlock(&spin);
    }
    pthread_mutex_lock(&mutex);
    if (pthread_spin_trylock(&spin) == 0) {
        pthread_spin_unlock(&spin);
    }
    pthread_mutex_unlock(&mutex);
    return pthread_spin_destroy(&spin);
}
