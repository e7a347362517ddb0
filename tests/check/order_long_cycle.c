/* A cycle through thirty mutexes: its report is longer than a report may
   be, so it ends in a line of dots, and is still one block, written once. */
#include <pthread.h>

/* findings: 1 */
/* expect: ^quorv check: lock-order cycle$ */
/* expect: ^  \.\.\.$ */

enum { N = 30 };
static pthread_mutex_t m[N];

int main(void) {
    for (int i = 0; i < N; ++i) {
        if (pthread_mutex_init(&m[i], 0) != 0) {
            return 1;
        }
    }
    for (int i = 0; i + 1 < N; ++i) {
        pthread_mutex_lock(&m[i]);
        pthread_mutex_lock(&m[i + 1]);
        pthread_mutex_unlock(&m[i + 1]);
        pthread_mutex_unlock(&m[i]);
    }
    pthread_mutex_lock(&m[N - 1]);
    pthread_mutex_lock(&m[0]);
    pthread_mutex_unlock(&m[0]);
    pthread_mutex_unlock(&m[N - 1]);
    return 0;
}
