/* Joins in a chain, not a cycle: the main thread joins a thread that joins
   a thread that ends. */
#include "fault_program.h"

/* findings: 0 */

static void *quick(void *arg) {
    return arg;
}

static void *join_quick(void *arg) {
    void *status = NULL;
    pthread_join(fault_start(quick, arg), &status);
    return status;
}

int main(void) {
    int tag;
    void *status = NULL;
    pthread_join(fault_start(join_quick, &tag), &status);
    return status == &tag ? 0 : 1;
}
