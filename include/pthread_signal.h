/*
 * quorv: signal sets and per-thread signal masks. The C runtime's
 * <signal.h> includes this file by name, so <signal.h> alone declares them.
 *
 * Signals within the process, for a signal-handling thread: each thread
 * has a mask (a thread made by pthread_create starts with its creator's,
 * any other with an empty one); pthread_kill makes a signal pending on a
 * thread that blocks it or waits for it, and sigwait takes it. The
 * console's Ctrl-C, Ctrl-Break and close arrive as SIGINT, SIGBREAK and
 * SIGTERM while a thread waits for them or every thread blocks them.
 * Nothing is ever delivered asynchronously; a signal no thread blocks or
 * waits for goes to the C runtime's raise (the caller's own, for the
 * numbers the runtime knows) or is refused with EINVAL.
 */
#ifndef QUORV_PTHREAD_SIGNAL_H
#define QUORV_PTHREAD_SIGNAL_H

#include "quorv_config.h"
#include <sys/types.h>

/*
 * sigset_t is MinGW-w64's _sigset_t (32 bits on x86, 64 on x86-64); its
 * <sys/types.h> names it sigset_t only when _POSIX is defined. C++ and C11
 * allow the same typedef twice, older C does not. Microsoft's headers have
 * neither: the same type, then.
 */
#if defined(QUORV_MSVC_HEADERS)
#ifndef _SIGSET_T_
#define _SIGSET_T_
#ifdef _WIN64
typedef size_t _sigset_t;  /* unsigned, 64 bits */
#else
typedef unsigned long _sigset_t;
#endif
typedef _sigset_t sigset_t;
#endif
#elif !defined(_POSIX) || defined(__cplusplus) || \
    (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
typedef _sigset_t sigset_t;
#endif

/* Signal numbers 1 to QUORV_SIGSET_BITS fit in a set. */
#define QUORV_SIGSET_BITS ((int)(8 * sizeof(_sigset_t)))

#define SIG_BLOCK   0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2

/*
 * The signal numbers the runtime lacks. It has SIGINT 2, SIGILL 4, SIGFPE
 * 8, SIGSEGV 11, SIGTERM 15, SIGBREAK 21 and SIGABRT 22 (and 6 for an old
 * abort), and with _POSIX defines the first ten below itself, with these
 * same values. The rest take numbers it leaves free, those most used below
 * its NSIG of 23. Only pthread_kill sends them; none comes from the system.
 */
#ifndef SIGHUP
#define SIGHUP 1
#endif
#ifndef SIGQUIT
#define SIGQUIT 3
#endif
#ifndef SIGTRAP
#define SIGTRAP 5
#endif
#ifndef SIGKILL
#define SIGKILL 9
#endif
#ifndef SIGBUS
#define SIGBUS 10
#endif
#ifndef SIGSYS
#define SIGSYS 12
#endif
#ifndef SIGPIPE
#define SIGPIPE 13
#endif
#ifndef SIGALRM
#define SIGALRM 14
#endif
#ifndef SIGUSR1
#define SIGUSR1 16
#endif
#ifndef SIGUSR2
#define SIGUSR2 17
#endif
#ifndef SIGCHLD
#define SIGCHLD 18
#endif
#ifndef SIGCONT
#define SIGCONT 19
#endif
#ifndef SIGSTOP
#define SIGSTOP 20
#endif
#ifndef SIGTSTP
#define SIGTSTP 23
#endif
#ifndef SIGTTIN
#define SIGTTIN 24
#endif
#ifndef SIGTTOU
#define SIGTTOU 25
#endif
#ifndef SIGURG
#define SIGURG 26
#endif
#ifndef SIGXCPU
#define SIGXCPU 27
#endif
#ifndef SIGXFSZ
#define SIGXFSZ 28
#endif
#ifndef SIGVTALRM
#define SIGVTALRM 29
#endif
#ifndef SIGPROF
#define SIGPROF 30
#endif
#ifndef SIGWINCH
#define SIGWINCH 31
#endif

/* What sigwaitinfo and sigtimedwait tell of the signal they took. */
#ifndef QUORV_SIGINFO_DEFINED
#define QUORV_SIGINFO_DEFINED
union sigval {
    int sival_int;
    void *sival_ptr;
};
typedef struct {
    int si_signo;            /* the signal */
    int si_code;             /* SI_USER (pthread_kill) or SI_KERNEL (the console) */
    int si_errno;            /* 0 */
    pid_t si_pid;            /* this process */
    int si_uid;              /* 0: Windows has no user ids */
    void *si_addr;           /* null */
    int si_status;           /* 0 */
    long si_band;            /* 0 */
    union sigval si_value;   /* 0 */
} siginfo_t;
#define SI_USER    0
#define SI_QUEUE   (-1)
#define SI_TIMER   (-2)
#define SI_MESGQ   (-3)
#define SI_ASYNCIO (-4)
#define SI_KERNEL  0x80
#endif

struct timespec;
struct _timespec64;

#ifdef __cplusplus
extern "C" {
#endif

/* The calling thread's mask: 0, EINVAL (how, when set is not null) or
   ENOMEM (the thread can get no identity). */
QUORV_API int QUORV_CALL pthread_sigmask(int how, const sigset_t *set, sigset_t *oldset) QUORV_NOTHROW;
/* Sends sig to thread (also declared by <pthread.h>): pending while the
   thread blocks it or waits for it; otherwise the runtime's raise for the
   caller's own signal of a number the runtime knows, else EINVAL. 0 tests
   the thread. 0, ESRCH or EINVAL. */
struct quorv_thread_record;
QUORV_API int QUORV_CALL pthread_kill(struct quorv_thread_record *thread, int sig) QUORV_NOTHROW;
/* The same, with -1 and errno. */
QUORV_API int QUORV_CALL sigprocmask(int how, const sigset_t *set, sigset_t *oldset) QUORV_NOTHROW;
/* The signals pending on the caller or the process that the caller blocks:
   0, or -1 with errno EINVAL (null set). */
QUORV_API int QUORV_CALL sigpending(sigset_t *set) QUORV_NOTHROW;
/* Cancellation points: wait until a signal of set is pending and take it.
   sigwait: 0 or EINVAL. sigwaitinfo and sigtimedwait: the signal, or -1
   with errno EINVAL or (sigtimedwait, once the interval has passed)
   EAGAIN. */
QUORV_API int QUORV_CALL sigwait(const sigset_t *set, int *sig);
QUORV_API int QUORV_CALL sigwaitinfo(const sigset_t *set, siginfo_t *info);
QUORV_TIMESPEC_API(int, sigtimedwait,
                   (const sigset_t *set, siginfo_t *info, const struct timespec *timeout),
                   (const sigset_t *set, siginfo_t *info, const struct _timespec64 *timeout),
                   (set, info, (const struct _timespec64 *)timeout), QUORV_CANCELABLE)

/* 0 (sigismember: 1 or 0), or -1 with errno EINVAL for a null set or a
   signal number outside 1 to QUORV_SIGSET_BITS. */
QUORV_API int QUORV_CALL sigemptyset(sigset_t *set) QUORV_NOTHROW;
QUORV_API int QUORV_CALL sigfillset(sigset_t *set) QUORV_NOTHROW;
QUORV_API int QUORV_CALL sigaddset(sigset_t *set, int signo) QUORV_NOTHROW;
QUORV_API int QUORV_CALL sigdelset(sigset_t *set, int signo) QUORV_NOTHROW;
QUORV_API int QUORV_CALL sigismember(const sigset_t *set, int signo) QUORV_NOTHROW;

#ifdef __cplusplus
}
#endif

#endif /* QUORV_PTHREAD_SIGNAL_H */
