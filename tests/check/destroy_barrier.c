/* A barrier destroyed while a thread waits at it: the destroy frees what
   the waiter sleeps on, so the process is ended at once after it. */
#include "fault_program.h"

/* findings: 1 */
/* expect: ^quorv check: destroy of an object in use$ */
/* expect: ^  object: barrier 0x[0-9a-f]+$ */
/* expect: ^    destroyed at: {destroy}$ */
/* expect: ^  waited on by: [0-9]+ "waiter"$ */
/* expect: ^    since: {wait}$ */

static pthread_barrier_t barrier;
static volatile LONG about_to_wait;

static void *wait_barrier(void *arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), "waiter");
    InterlockedExchange(&about_to_wait, 1);
    pthread_barrier_wait(&barrier); /* site: wait */
    return NULL;
}

int main(void) {
    pthread_barrier_init(&barrier, NULL, 2);
    fault_start(wait_barrier, NULL);
    while (InterlockedCompareExchange(&about_to_wait, 0, 0) == 0) {
        Sleep(1);
    }
    Sleep(300);
    pthread_barrier_destroy(&barrier); /* site: destroy */
    TerminateProcess(GetCurrentProcess(), 0);
    return 1;
}
