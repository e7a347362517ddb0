/* A thread's name is the program's text and may hold a line break: the
   report keeps it on the thread's line, so that no line of the block is
   cut in two or mistaken for the start of another report. */
#include "fault_program.h"

/* findings: 1 */
/* expect: ^quorv check: thread ends holding locks$ */
/* expect: ^  thread: [0-9]+ "a\?quorv check: "$ */

static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;

static void *end_holding(void *arg) {
    (void)arg;
    if (pthread_setname_np(pthread_self(), "a\nquorv check: ") != 0) {
        exit(1);
    }
    pthread_mutex_lock(&m);
    return NULL;
}

int main(void) {
    pthread_join(fault_start(end_holding, NULL), NULL);
    return 0;
}
