/*
 * quorv: counting semaphores. Failures return -1 and set errno.
 */
#ifndef QUORV_SEMAPHORE_H
#define QUORV_SEMAPHORE_H

#include "quorv_config.h"
#include "quorv_time.h"
/* sem_open's O_CREAT and O_EXCL, as POSIX lets this header make visible. */
#include <fcntl.h>

/*
 * A semaphore: one word, the address of its record, 0 when none. sem_open
 * gives the address of a word of the library's own.
 */
typedef struct quorv_sem_record *sem_t;

#define SEM_FAILED ((sem_t *)-1)
#define SEM_VALUE_MAX 0x3FFFFFFF
/* The longest name sem_open takes, in bytes after its leading '/'. */
#define SEM_NAME_MAX 255

/* The values of both C runtimes, for a runtime header that hides them. */
#ifndef O_CREAT
#define O_CREAT 0x0100
#endif
#ifndef O_EXCL
#define O_EXCL 0x0400
#endif

#ifdef __cplusplus
extern "C" {
#endif

QUORV_API int QUORV_CALL sem_init(sem_t *sem, int pshared, unsigned int value) QUORV_NOTHROW;
QUORV_API int QUORV_CALL sem_destroy(sem_t *sem) QUORV_NOTHROW;
QUORV_API int QUORV_CALL sem_trywait(sem_t *sem) QUORV_NOTHROW;
QUORV_API int QUORV_CALL sem_wait(sem_t *sem);
QUORV_TIMESPEC_API(int, sem_timedwait, (sem_t *sem, const struct timespec *abstime),
                   (sem_t *sem, const struct _timespec64 *abstime),
                   (sem, (const struct _timespec64 *)abstime), QUORV_CANCELABLE)
/* The deadline on clock_id: CLOCK_REALTIME or CLOCK_MONOTONIC, else -1/EINVAL. */
QUORV_TIMESPEC_API(int, sem_clockwait,
                   (sem_t *sem, clockid_t clock_id, const struct timespec *abstime),
                   (sem_t *sem, clockid_t clock_id, const struct _timespec64 *abstime),
                   (sem, clock_id, (const struct _timespec64 *)abstime), QUORV_CANCELABLE)
QUORV_API int QUORV_CALL sem_post(sem_t *sem) QUORV_NOTHROW;
QUORV_API int QUORV_CALL sem_post_multiple(sem_t *sem, int count) QUORV_NOTHROW;
QUORV_API int QUORV_CALL sem_getvalue(sem_t *sem, int *sval) QUORV_NOTHROW;
/*
 * A named semaphore, shared by the processes of the session: with O_CREAT
 * the arguments go on with a mode (mode_t, as an int) and an initial value
 * (unsigned int). SEM_FAILED with errno on failure.
 */
QUORV_API sem_t *QUORV_CALL sem_open(const char *name, int oflag, ...) QUORV_NOTHROW;
QUORV_API int QUORV_CALL sem_close(sem_t *sem) QUORV_NOTHROW;
QUORV_API int QUORV_CALL sem_unlink(const char *name) QUORV_NOTHROW;

#ifdef __cplusplus
}
#endif

#endif /* QUORV_SEMAPHORE_H */
