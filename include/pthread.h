/*
 * quorv: POSIX threads for Windows, x86 and x86-64.
 *
 * Every object type is one pointer-sized word that holds the address of a
 * record owned by the library, 0 when there is no object. Mutexes,
 * condition variables, read-write locks and spin locks may also hold -1,
 * their static initialiser; the first operation that needs the object
 * creates it.
 *
 * Thread exit and cancellation leave frames with longjmp: C++ destructors
 * of objects in the frames left are not run. Use cleanup handlers.
 */
#ifndef QUORV_PTHREAD_H
#define QUORV_PTHREAD_H

#include "quorv_config.h"
#include "quorv_time.h"
#include "sched.h"
/* Microsoft's <signal.h> does not include quorv's signal masks, as
   MinGW-w64's does: <pthread.h> brings them there. */
#ifdef QUORV_MSVC_HEADERS
#include "pthread_signal.h"
#endif

/* Feature macros a POSIX program may test. */
#ifndef _POSIX_THREADS
#define _POSIX_THREADS 200809L
#endif
#ifndef _POSIX_READER_WRITER_LOCKS
#define _POSIX_READER_WRITER_LOCKS 200809L
#endif
#ifndef _POSIX_SPIN_LOCKS
#define _POSIX_SPIN_LOCKS 200809L
#endif
#ifndef _POSIX_BARRIERS
#define _POSIX_BARRIERS 200809L
#endif
#ifndef _POSIX_TIMEOUTS
#define _POSIX_TIMEOUTS 200809L
#endif
#ifndef _POSIX_SEMAPHORES
#define _POSIX_SEMAPHORES 200809L
#endif
#ifndef _POSIX_CLOCK_SELECTION
#define _POSIX_CLOCK_SELECTION 200809L
#endif
#ifndef _POSIX_THREAD_ATTR_STACKSIZE
#define _POSIX_THREAD_ATTR_STACKSIZE 200809L
#endif
#ifndef _POSIX_THREAD_ATTR_STACKADDR
#define _POSIX_THREAD_ATTR_STACKADDR 200809L
#endif
/* _POSIX_THREAD_PRIORITY_SCHEDULING is not defined: the scheduling functions
   exist, but only SCHED_OTHER is provided (SCHED_FIFO and SCHED_RR are
   refused everywhere). */

#define PTHREAD_DESTRUCTOR_ITERATIONS 1
#define PTHREAD_KEYS_MAX 1024
/* The smallest stack a thread may be given (pthread_attr_setstacksize,
   pthread_attr_setstack): room for quorv's own part of the thread and for
   the dispatch of an exception. */
#if defined(_WIN64)
#define PTHREAD_STACK_MIN 32768
#else
#define PTHREAD_STACK_MIN 16384
#endif
#define PTHREAD_THREADS_MAX 2019

/* The longest thread name pthread_setname_np takes, its NUL included. */
#define QUORV_THREAD_NAME_MAX 16

/* ------------------------------------------------------------ object words */

typedef struct quorv_thread_record *pthread_t;
typedef struct quorv_thread_attr_record *pthread_attr_t;
typedef struct quorv_mutex_record *pthread_mutex_t;
typedef struct quorv_mutexattr_record *pthread_mutexattr_t;
typedef struct quorv_cond_record *pthread_cond_t;
typedef struct quorv_condattr_record *pthread_condattr_t;
typedef struct quorv_rwlock_record *pthread_rwlock_t;
typedef struct quorv_rwlockattr_record *pthread_rwlockattr_t;
typedef struct quorv_barrier_record *pthread_barrier_t;
typedef struct quorv_barrierattr_record *pthread_barrierattr_t;
typedef struct quorv_spin_record *pthread_spinlock_t;
typedef struct quorv_key_record *pthread_key_t;

/* One-time initialisation control: done flag, then the state word that
   callers arriving during the run wait on. */
typedef struct quorv_once_control {
    int completed;
    int arrivals;
} pthread_once_t;

#define PTHREAD_ONCE_INIT { 0, -1 }

/* The static initialiser word -1, of the right type for each family. */
#define QUORV_STATIC_WORD(type) ((type)(size_t)-1)
#define PTHREAD_MUTEX_INITIALIZER    QUORV_STATIC_WORD(pthread_mutex_t)
/* Static mutexes of the other kinds, made on first use as the normal one
   is: the words -2 and -3. The adaptive one is a normal mutex (every
   contended lock spins briefly before it sleeps). */
#define PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP  ((pthread_mutex_t)(size_t)-2)
#define PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP ((pthread_mutex_t)(size_t)-3)
#define PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP   PTHREAD_MUTEX_INITIALIZER
#define PTHREAD_COND_INITIALIZER     QUORV_STATIC_WORD(pthread_cond_t)
#define PTHREAD_RWLOCK_INITIALIZER   QUORV_STATIC_WORD(pthread_rwlock_t)
#define PTHREAD_SPINLOCK_INITIALIZER QUORV_STATIC_WORD(pthread_spinlock_t)

/* ------------------------------------------------------------- constants */

#define PTHREAD_CREATE_JOINABLE 0
#define PTHREAD_CREATE_DETACHED 1

#define PTHREAD_INHERIT_SCHED  0
#define PTHREAD_EXPLICIT_SCHED 1

#define PTHREAD_SCOPE_PROCESS 0
#define PTHREAD_SCOPE_SYSTEM  1

#define PTHREAD_CANCEL_ENABLE  0
#define PTHREAD_CANCEL_DISABLE 1

#define PTHREAD_CANCEL_ASYNCHRONOUS 0
#define PTHREAD_CANCEL_DEFERRED     1

#define PTHREAD_CANCELED ((void *)(size_t)-1)

#define PTHREAD_PROCESS_PRIVATE 0
#define PTHREAD_PROCESS_SHARED  1

#define PTHREAD_MUTEX_NORMAL     0
#define PTHREAD_MUTEX_RECURSIVE  1
#define PTHREAD_MUTEX_ERRORCHECK 2
#define PTHREAD_MUTEX_DEFAULT    PTHREAD_MUTEX_NORMAL

/* Non-portable spellings of the mutex kinds, for *_kind_np. */
#define PTHREAD_MUTEX_FAST_NP       PTHREAD_MUTEX_NORMAL
#define PTHREAD_MUTEX_TIMED_NP      PTHREAD_MUTEX_NORMAL
#define PTHREAD_MUTEX_RECURSIVE_NP  PTHREAD_MUTEX_RECURSIVE
#define PTHREAD_MUTEX_ERRORCHECK_NP PTHREAD_MUTEX_ERRORCHECK
/* A kind of its own for the attribute (gettype reads it back); the mutex
   made from it is a normal one. */
#define PTHREAD_MUTEX_ADAPTIVE_NP   3

/* Robustness: a robust mutex whose holder ends holding it gives the next
   locker EOWNERDEAD, with the mutex held. */
#define PTHREAD_MUTEX_STALLED 0
#define PTHREAD_MUTEX_ROBUST  1

/* Priority protocols. Windows has no priority inheritance and no ceilings:
   only PTHREAD_PRIO_NONE is accepted (the other two give ENOTSUP), so
   _POSIX_THREAD_PRIO_INHERIT and _POSIX_THREAD_PRIO_PROTECT are not
   defined. A ceiling is kept and read back, never applied. */
#define PTHREAD_PRIO_NONE    0
#define PTHREAD_PRIO_INHERIT 1
#define PTHREAD_PRIO_PROTECT 2

/* Read-write lock kinds (pthread_rwlockattr_setkind_np). A lock of the
   reader kinds lets a reader in whenever no writer holds it, so a thread
   may take its read lock again while writers wait (writers may starve);
   PREFER_WRITER_NP promises that too, so it is one of them. The default,
   PREFER_WRITER_NONRECURSIVE_NP, keeps new readers out while a writer
   waits: a read lock taken again with a writer waiting deadlocks. */
#define PTHREAD_RWLOCK_PREFER_READER_NP              0
#define PTHREAD_RWLOCK_PREFER_WRITER_NP              1
#define PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP 2
#define PTHREAD_RWLOCK_DEFAULT_NP PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP

#define PTHREAD_BARRIER_SERIAL_THREAD (-1)

/* ---------------------------------------------------------- cleanup frames */

/*
 * A cleanup frame lives in the caller's block; the library keeps only the
 * address of the top frame. The layout is part of the ABI.
 */
typedef struct quorv_cleanup_frame {
    void (*handler)(void *);
    void *handler_arg;
    struct quorv_cleanup_frame *outer_frame;
} quorv_cleanup_frame;

/* Must stand in the same block: push opens it, pop closes it. */
#define pthread_cleanup_push(routine, arg)                                   \
    {                                                                        \
        quorv_cleanup_frame quorv_cleanup_frame_;                            \
        quorv_push_cleanup(&quorv_cleanup_frame_, (void (*)(void *))(routine), \
                           (void *)(arg));

#define pthread_cleanup_pop(execute)                                         \
        (void)quorv_pop_cleanup(execute);                                    \
    }

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------- library entry points */

QUORV_API int QUORV_CALL pthread_win32_process_attach_np(void) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_win32_thread_attach_np(void) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_win32_thread_detach_np(void) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_win32_process_detach_np(void) QUORV_NOTHROW;

/* --------------------------------------------------- identity and errno */

QUORV_API pthread_t QUORV_CALL pthread_self(void) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_equal(pthread_t t1, pthread_t t2) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_kill(pthread_t thread, int sig) QUORV_NOTHROW;
/* The thread's OS handle (a HANDLE). */
QUORV_API void *QUORV_CALL pthread_getw32threadhandle_np(pthread_t thread) QUORV_NOTHROW;
/* _errno is exported too; it is the C runtime's own per-thread errno and
   is declared by <errno.h>. */

/* ---------------------------------------------------- thread attributes */

QUORV_API int QUORV_CALL pthread_attr_init(pthread_attr_t *attr) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_attr_destroy(pthread_attr_t *attr) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_attr_getdetachstate(const pthread_attr_t *attr, int *detachstate) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_attr_setdetachstate(pthread_attr_t *attr, int detachstate) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_attr_getstacksize(const pthread_attr_t *attr, size_t *stacksize) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_attr_setstacksize(pthread_attr_t *attr, size_t stacksize) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_attr_getstackaddr(const pthread_attr_t *attr, void **stackaddr) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_attr_setstackaddr(pthread_attr_t *attr, void *stackaddr) QUORV_NOTHROW;
/* A caller's stack: its lowest byte and its size, at least PTHREAD_STACK_MIN;
   EACCES for memory that is not committed read-write (a guard of the
   caller's own at its bottom excepted). */
QUORV_API int QUORV_CALL pthread_attr_setstack(pthread_attr_t *attr, void *stackaddr, size_t stacksize) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_attr_getstack(const pthread_attr_t *attr, void **stackaddr, size_t *stacksize) QUORV_NOTHROW;
/* Kept and read back; Windows keeps its own guard page on the stacks it makes. */
QUORV_API int QUORV_CALL pthread_attr_setguardsize(pthread_attr_t *attr, size_t guardsize) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_attr_getguardsize(const pthread_attr_t *attr, size_t *guardsize) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_attr_getscope(const pthread_attr_t *attr, int *scope) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_attr_setscope(pthread_attr_t *attr, int scope) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_attr_getschedpolicy(const pthread_attr_t *attr, int *policy) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_attr_setschedpolicy(pthread_attr_t *attr, int policy) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_attr_getschedparam(const pthread_attr_t *attr, struct sched_param *param) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_attr_setschedparam(pthread_attr_t *attr, const struct sched_param *param) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_attr_getinheritsched(const pthread_attr_t *attr, int *inheritsched) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_attr_setinheritsched(pthread_attr_t *attr, int inheritsched) QUORV_NOTHROW;

/* --------------------------------------------------------------- threads */

QUORV_API int QUORV_CALL pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                        void *(*start_routine)(void *), void *arg) QUORV_NOTHROW;
QUORV_API QUORV_NORETURN void QUORV_CALL pthread_exit(void *value_ptr);
QUORV_API int QUORV_CALL pthread_join(pthread_t thread, void **value_ptr);
QUORV_API int QUORV_CALL pthread_detach(pthread_t thread) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_once(pthread_once_t *once_control, void (*init_routine)(void));
QUORV_API int QUORV_CALL quorv_get_exception_services_code(void) QUORV_NOTHROW;
/* The process never forks: the handlers are kept, never called.
   0 or ENOMEM. */
QUORV_API int QUORV_CALL pthread_atfork(void (*prepare)(void), void (*parent)(void),
                                        void (*child)(void)) QUORV_NOTHROW;
/* Names are bytes, at most QUORV_THREAD_NAME_MAX with the NUL; the system
   gets their UTF-8 reading where it keeps thread descriptions.
   0, EINVAL (null name or buffer), ERANGE (too long, or the buffer too
   small) or ESRCH. */
QUORV_API int QUORV_CALL pthread_setname_np(pthread_t thread, const char *name) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_getname_np(pthread_t thread, char *name, size_t len) QUORV_NOTHROW;
/* Joins with a limit; cancellation points as pthread_join is. tryjoin
   gives EBUSY while the thread runs; the others ETIMEDOUT once the deadline
   (on CLOCK_REALTIME, or on clock_id) has passed. The thread then stays
   joinable. A null deadline waits without limit. */
QUORV_API int QUORV_CALL pthread_tryjoin_np(pthread_t thread, void **value_ptr);
QUORV_TIMESPEC_API(int, pthread_timedjoin_np,
                   (pthread_t thread, void **value_ptr, const struct timespec *abstime),
                   (pthread_t thread, void **value_ptr, const struct _timespec64 *abstime),
                   (thread, value_ptr, (const struct _timespec64 *)abstime), QUORV_CANCELABLE)
QUORV_TIMESPEC_API(int, pthread_clockjoin_np,
                   (pthread_t thread, void **value_ptr, clockid_t clock_id,
                    const struct timespec *abstime),
                   (pthread_t thread, void **value_ptr, clockid_t clock_id,
                    const struct _timespec64 *abstime),
                   (thread, value_ptr, clock_id, (const struct _timespec64 *)abstime),
                   QUORV_CANCELABLE)
/* The processors a thread may run on, numbered as in <sched.h>. */
QUORV_API int QUORV_CALL pthread_setaffinity_np(pthread_t thread, size_t cpusetsize,
                                                const cpu_set_t *cpuset) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_getaffinity_np(pthread_t thread, size_t cpusetsize,
                                                cpu_set_t *cpuset) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_attr_setaffinity_np(pthread_attr_t *attr, size_t cpusetsize,
                                                     const cpu_set_t *cpuset) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_attr_getaffinity_np(const pthread_attr_t *attr, size_t cpusetsize,
                                                     cpu_set_t *cpuset) QUORV_NOTHROW;
/* A new attribute object (destroy it when done) with the thread's stack
   as it runs, detach state, priority and affinity. 0, EINVAL, ESRCH or
   ENOMEM. */
QUORV_API int QUORV_CALL pthread_getattr_np(pthread_t thread, pthread_attr_t *attr) QUORV_NOTHROW;
/* sched_yield under the name some programs use. */
QUORV_API int QUORV_CALL pthread_yield(void) QUORV_NOTHROW;

/* ------------------------------------------------ cleanup and cancellation */

QUORV_API int QUORV_CALL quorv_push_cleanup(quorv_cleanup_frame *frame, void (*handler)(void *),
                                            void *handler_arg) QUORV_NOTHROW;
QUORV_API quorv_cleanup_frame *QUORV_CALL quorv_pop_cleanup(int execute);
QUORV_API int QUORV_CALL pthread_cancel(pthread_t thread);
QUORV_API int QUORV_CALL pthread_setcancelstate(int state, int *oldstate);
QUORV_API int QUORV_CALL pthread_setcanceltype(int type, int *oldtype);
QUORV_API void QUORV_CALL pthread_testcancel(void);
/* Waits on a Win32 handle (HANDLE) that also ends on a cancel request.
   The timeout is in milliseconds (a DWORD; 0xFFFFFFFF waits for ever). */
QUORV_API int QUORV_CALL pthreadCancelableWait(void *handle);
QUORV_API int QUORV_CALL pthreadCancelableTimedWait(void *handle, unsigned long timeout);
QUORV_TIMESPEC_API(int, pthread_delay_np, (const struct timespec *interval),
                   (const struct _timespec64 *interval),
                   ((const struct _timespec64 *)interval), QUORV_CANCELABLE)

/* -------------------------------------------------- thread-specific data */

QUORV_API int QUORV_CALL pthread_key_create(pthread_key_t *key, void (*destructor)(void *)) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_key_delete(pthread_key_t key) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_setspecific(pthread_key_t key, const void *value) QUORV_NOTHROW;
QUORV_API void *QUORV_CALL pthread_getspecific(pthread_key_t key) QUORV_NOTHROW;

/* --------------------------------------------------------------- mutexes */

QUORV_API int QUORV_CALL pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_mutex_destroy(pthread_mutex_t *mutex) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_mutex_lock(pthread_mutex_t *mutex) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_mutex_trylock(pthread_mutex_t *mutex) QUORV_NOTHROW;
QUORV_TIMESPEC_API(int, pthread_mutex_timedlock,
                   (pthread_mutex_t *mutex, const struct timespec *abstime),
                   (pthread_mutex_t *mutex, const struct _timespec64 *abstime),
                   (mutex, (const struct _timespec64 *)abstime), QUORV_NOTHROW)
/* The deadline on clock_id: CLOCK_REALTIME or CLOCK_MONOTONIC, else EINVAL. */
QUORV_TIMESPEC_API(int, pthread_mutex_clocklock,
                   (pthread_mutex_t *mutex, clockid_t clock_id, const struct timespec *abstime),
                   (pthread_mutex_t *mutex, clockid_t clock_id, const struct _timespec64 *abstime),
                   (mutex, clock_id, (const struct _timespec64 *)abstime), QUORV_NOTHROW)
QUORV_API int QUORV_CALL pthread_mutex_unlock(pthread_mutex_t *mutex) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_mutexattr_init(pthread_mutexattr_t *attr) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_mutexattr_destroy(pthread_mutexattr_t *attr) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_mutexattr_getpshared(const pthread_mutexattr_t *attr, int *pshared) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_mutexattr_setpshared(pthread_mutexattr_t *attr, int pshared) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_mutexattr_settype(pthread_mutexattr_t *attr, int type) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_mutexattr_gettype(const pthread_mutexattr_t *attr, int *type) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_mutexattr_setkind_np(pthread_mutexattr_t *attr, int kind) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_mutexattr_setrobust(pthread_mutexattr_t *attr, int robust) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_mutexattr_getrobust(const pthread_mutexattr_t *attr, int *robust) QUORV_NOTHROW;
/* Mends a robust mutex that its caller locked with EOWNERDEAD. */
QUORV_API int QUORV_CALL pthread_mutex_consistent(pthread_mutex_t *mutex) QUORV_NOTHROW;
/* PTHREAD_PRIO_NONE: 0; PTHREAD_PRIO_INHERIT, PTHREAD_PRIO_PROTECT: ENOTSUP. */
QUORV_API int QUORV_CALL pthread_mutexattr_setprotocol(pthread_mutexattr_t *attr, int protocol) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_mutexattr_getprotocol(const pthread_mutexattr_t *attr, int *protocol) QUORV_NOTHROW;
/* Ceilings lie within sched_get_priority_min/max(SCHED_FIFO), else EINVAL. */
QUORV_API int QUORV_CALL pthread_mutexattr_setprioceiling(pthread_mutexattr_t *attr, int prioceiling) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_mutexattr_getprioceiling(const pthread_mutexattr_t *attr, int *prioceiling) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_mutex_setprioceiling(pthread_mutex_t *mutex, int prioceiling,
                                                      int *old_ceiling) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_mutex_getprioceiling(const pthread_mutex_t *mutex, int *prioceiling) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_mutexattr_getkind_np(pthread_mutexattr_t *attr, int *kind) QUORV_NOTHROW;

/* --------------------------------------------------- condition variables */

QUORV_API int QUORV_CALL pthread_condattr_init(pthread_condattr_t *attr) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_condattr_destroy(pthread_condattr_t *attr) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_condattr_getpshared(const pthread_condattr_t *attr, int *pshared) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_condattr_setpshared(pthread_condattr_t *attr, int pshared) QUORV_NOTHROW;
/* The clock pthread_cond_timedwait measures against: CLOCK_REALTIME (the
   default) or CLOCK_MONOTONIC, which changes of the system time do not move. */
QUORV_API int QUORV_CALL pthread_condattr_getclock(const pthread_condattr_t *attr, clockid_t *clock_id) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_condattr_setclock(pthread_condattr_t *attr, clockid_t clock_id) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_cond_init(pthread_cond_t *cond, const pthread_condattr_t *attr) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_cond_destroy(pthread_cond_t *cond) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex);
QUORV_TIMESPEC_API(int, pthread_cond_timedwait,
                   (pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *abstime),
                   (pthread_cond_t *cond, pthread_mutex_t *mutex,
                    const struct _timespec64 *abstime),
                   (cond, mutex, (const struct _timespec64 *)abstime), QUORV_CANCELABLE)
QUORV_TIMESPEC_API(int, pthread_cond_clockwait,
                   (pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock_id,
                    const struct timespec *abstime),
                   (pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock_id,
                    const struct _timespec64 *abstime),
                   (cond, mutex, clock_id, (const struct _timespec64 *)abstime),
                   QUORV_CANCELABLE)
QUORV_API int QUORV_CALL pthread_cond_signal(pthread_cond_t *cond) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_cond_broadcast(pthread_cond_t *cond) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_timechange_handler_np(void *unused) QUORV_NOTHROW;

/* ------------------------------------------------------ read-write locks */

QUORV_API int QUORV_CALL pthread_rwlock_init(pthread_rwlock_t *lock, const pthread_rwlockattr_t *attr) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_rwlock_destroy(pthread_rwlock_t *lock) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_rwlock_rdlock(pthread_rwlock_t *lock) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_rwlock_tryrdlock(pthread_rwlock_t *lock) QUORV_NOTHROW;
QUORV_TIMESPEC_API(int, pthread_rwlock_timedrdlock,
                   (pthread_rwlock_t *lock, const struct timespec *abstime),
                   (pthread_rwlock_t *lock, const struct _timespec64 *abstime),
                   (lock, (const struct _timespec64 *)abstime), QUORV_NOTHROW)
QUORV_API int QUORV_CALL pthread_rwlock_wrlock(pthread_rwlock_t *lock);
QUORV_API int QUORV_CALL pthread_rwlock_trywrlock(pthread_rwlock_t *lock) QUORV_NOTHROW;
QUORV_TIMESPEC_API(int, pthread_rwlock_timedwrlock,
                   (pthread_rwlock_t *lock, const struct timespec *abstime),
                   (pthread_rwlock_t *lock, const struct _timespec64 *abstime),
                   (lock, (const struct _timespec64 *)abstime), QUORV_CANCELABLE)
QUORV_TIMESPEC_API(int, pthread_rwlock_clockrdlock,
                   (pthread_rwlock_t *lock, clockid_t clock_id, const struct timespec *abstime),
                   (pthread_rwlock_t *lock, clockid_t clock_id, const struct _timespec64 *abstime),
                   (lock, clock_id, (const struct _timespec64 *)abstime), QUORV_NOTHROW)
QUORV_TIMESPEC_API(int, pthread_rwlock_clockwrlock,
                   (pthread_rwlock_t *lock, clockid_t clock_id, const struct timespec *abstime),
                   (pthread_rwlock_t *lock, clockid_t clock_id, const struct _timespec64 *abstime),
                   (lock, clock_id, (const struct _timespec64 *)abstime), QUORV_CANCELABLE)
QUORV_API int QUORV_CALL pthread_rwlock_unlock(pthread_rwlock_t *lock) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_rwlockattr_init(pthread_rwlockattr_t *attr) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_rwlockattr_destroy(pthread_rwlockattr_t *attr) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_rwlockattr_getpshared(const pthread_rwlockattr_t *attr, int *pshared) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_rwlockattr_setpshared(pthread_rwlockattr_t *attr, int pshared) QUORV_NOTHROW;
/* 0, or EINVAL (a null address or 0 word, a kind other than the three). */
QUORV_API int QUORV_CALL pthread_rwlockattr_setkind_np(pthread_rwlockattr_t *attr, int pref) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_rwlockattr_getkind_np(const pthread_rwlockattr_t *attr, int *pref) QUORV_NOTHROW;

/* -------------------------------------------------------------- barriers */

QUORV_API int QUORV_CALL pthread_barrier_init(pthread_barrier_t *barrier, const pthread_barrierattr_t *attr,
                                              unsigned int count) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_barrier_destroy(pthread_barrier_t *barrier) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_barrier_wait(pthread_barrier_t *barrier);
QUORV_API int QUORV_CALL pthread_barrierattr_init(pthread_barrierattr_t *attr) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_barrierattr_destroy(pthread_barrierattr_t *attr) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_barrierattr_getpshared(const pthread_barrierattr_t *attr, int *pshared) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_barrierattr_setpshared(pthread_barrierattr_t *attr, int pshared) QUORV_NOTHROW;

/* ------------------------------------------------------------ spin locks */

QUORV_API int QUORV_CALL pthread_spin_init(pthread_spinlock_t *lock, int pshared) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_spin_destroy(pthread_spinlock_t *lock) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_spin_lock(pthread_spinlock_t *lock) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_spin_trylock(pthread_spinlock_t *lock) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_spin_unlock(pthread_spinlock_t *lock) QUORV_NOTHROW;

/* ------------------------------------------------------------ scheduling */

QUORV_API int QUORV_CALL pthread_setschedparam(pthread_t thread, int policy,
                                               const struct sched_param *param) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_getschedparam(pthread_t thread, int *policy,
                                               struct sched_param *param) QUORV_NOTHROW;
/* The thread's CPU-time clock, which clock_gettime and clock_getres read
   from any thread of the process: 0, ESRCH or EINVAL. The id is negative:
   bit 30 set, the thread's system id / 4 in bits 0 to 29. */
QUORV_API int QUORV_CALL pthread_getcpuclockid(pthread_t thread, clockid_t *clock_id) QUORV_NOTHROW;
/* The priority alone, the policy unchanged: 0, ESRCH or EINVAL. */
QUORV_API int QUORV_CALL pthread_setschedprio(pthread_t thread, int priority) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_setconcurrency(int level) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_getconcurrency(void) QUORV_NOTHROW;
QUORV_API int QUORV_CALL pthread_num_processors_np(void) QUORV_NOTHROW;

#ifdef __cplusplus
}
#endif

#endif /* QUORV_PTHREAD_H */
