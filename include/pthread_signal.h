/*
 * quorv: signal sets and per-thread signal masks. The C runtime's
 * <signal.h> includes this file by name, so <signal.h> alone declares them.
 *
 * Windows delivers no asynchronous POSIX signals to threads, so a mask
 * changes nothing but itself: each thread keeps one, a thread made by
 * pthread_create starts with its creator's, any other thread with an empty
 * one, and pthread_sigmask reads and changes it as POSIX says.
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

#ifdef __cplusplus
extern "C" {
#endif

/* The calling thread's mask: 0, EINVAL (how, when set is not null) or
   ENOMEM (the thread can get no identity). */
QUORV_API int QUORV_CALL pthread_sigmask(int how, const sigset_t *set, sigset_t *oldset) QUORV_NOTHROW;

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
