/* C11 mutexes are checked as the mutexes they are, and their sites are the
   program's calls of the C11 functions: a plain and a timed mutex taken in
   both orders, one of them by a condition wait's retake. */
#include <threads.h>
#include <time.h>

/* findings: 1 */
/* expect: ^quorv check: lock-order cycle$ */
/* expect: ^    held at: {plain-held}$ */
/* expect: ^    taken at: {timed-taken}$ */
/* expect: ^    held at: {timed-held}$ */
/* expect: ^    taken at: {retake}$ */

static mtx_t plain, timed;
static cnd_t cond;

int main(void) {
    if (mtx_init(&plain, mtx_plain) != thrd_success || mtx_init(&timed, mtx_timed) != thrd_success ||
        cnd_init(&cond) != thrd_success) {
        return 1;
    }
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 30;
    mtx_lock(&plain); /* site: plain-held */
    if (mtx_timedlock(&timed, &deadline) != thrd_success) { /* site: timed-taken */
        return 1;
    }
    mtx_unlock(&timed);
    mtx_unlock(&plain);

    /* timed held while plain is taken back by a wait that times out at
       once: the other order. */
    struct timespec past;
    clock_gettime(CLOCK_REALTIME, &past);
    mtx_lock(&plain);
    if (mtx_trylock(&timed) != thrd_success) { /* site: timed-held */
        return 1;
    }
    if (cnd_timedwait(&cond, &plain, &past) != thrd_timedout) { /* site: retake */
        return 1;
    }
    mtx_unlock(&timed);
    mtx_unlock(&plain);
    mtx_destroy(&plain);
    mtx_destroy(&timed);
    cnd_destroy(&cond);
    return 0;
}
