/* A thread joins itself: refused with EDEADLK, as POSIX has it, and named
   by the check. */
#include <errno.h>
#include <pthread.h>

/* findings: 1 */
/* expect: ^quorv check: join of the calling thread itself \(refused: EDEADLK\)$ */
/* expect: ^  thread: [0-9]+ "joiner"$ */
/* expect: ^    joins at: {self}$ */

int main(void) {
    pthread_setname_np(pthread_self(), "joiner");
    return pthread_join(pthread_self(), NULL) == EDEADLK ? 0 : 1; /* site: self */
}
