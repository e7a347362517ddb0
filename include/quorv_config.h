/*
 * Shared by quorv's public headers: linkage, calling convention and the
 * error numbers that every family reports.
 */
#ifndef QUORV_CONFIG_H
#define QUORV_CONFIG_H

#include <stddef.h>
#include <errno.h>

/*
 * The one place that holds quorv's version: the build, the DLL's version
 * resource and the installed package files read these three lines.
 */
#define QUORV_VERSION_MAJOR 0
#define QUORV_VERSION_MINOR 1
#define QUORV_VERSION_PATCH 0
#define QUORV_VERSION (QUORV_VERSION_MAJOR * 10000 + QUORV_VERSION_MINOR * 100 + QUORV_VERSION_PATCH)
#define QUORV_VERSION_STR_(x) #x
#define QUORV_VERSION_STR(x) QUORV_VERSION_STR_(x)
#define QUORV_VERSION_STRING QUORV_VERSION_STR(QUORV_VERSION_MAJOR) "." \
    QUORV_VERSION_STR(QUORV_VERSION_MINOR) "." QUORV_VERSION_STR(QUORV_VERSION_PATCH)

#if defined(QUORV_BUILDING_LIBRARY) || defined(QUORV_STATIC)
#  define QUORV_API
#else
#  define QUORV_API __declspec(dllimport)
#endif

#define QUORV_CALL __cdecl

/*
 * Microsoft's own runtime headers (the UCRT of Visual Studio), which every
 * compiler in MSVC mode reads (cl, clang-cl), rather than MinGW-w64's: they
 * lack pid_t, sigset_t and the hooks by which MinGW-w64's <time.h> and
 * <signal.h> include quorv's declarations.
 */
#if defined(_MSC_VER) && !defined(__MINGW32__)
#  define QUORV_MSVC_HEADERS 1
#endif

/* pid_t, which the clocks and the scheduling functions take, is
   MinGW-w64's (its <sys/types.h>): an int on x86, 64-bit on x86-64, as
   ptrdiff_t. Microsoft's headers have none; the same one, then. */
#if defined(QUORV_MSVC_HEADERS) && !defined(_PID_T_)
#define _PID_T_
typedef ptrdiff_t pid_t;
#endif

#if defined(__GNUC__)
#  define QUORV_NORETURN __attribute__((__noreturn__))
#else
#  define QUORV_NORETURN __declspec(noreturn)
#endif

/*
 * The runtime's <errno.h> gives ETIMEDOUT and ENOTSUP other values than
 * the ones quorv returns; ours win whatever was included first, so that
 * rc == ETIMEDOUT holds for what the library reports.
 */
#undef ETIMEDOUT
#define ETIMEDOUT 10060
#undef ENOTSUP
#define ENOTSUP 48

#ifndef ENOSYS
#define ENOSYS 40
#endif
/* Robust mutexes; the runtime's own values where its <errno.h> has them. */
#ifndef EOWNERDEAD
#define EOWNERDEAD 133
#endif
#ifndef ENOTRECOVERABLE
#define ENOTRECOVERABLE 127
#endif
#ifndef EDEADLK
#define EDEADLK 36
#endif

/* MSVC reports __cplusplus as 199711L unless told otherwise; every MSVC
   that has the UCRT knows noexcept. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || defined(_MSC_VER))
#  define QUORV_NOTHROW noexcept
#elif defined(__cplusplus)
#  define QUORV_NOTHROW throw()
#else
#  define QUORV_NOTHROW
#endif
/* In place of QUORV_NOTHROW, for a cancellation point: the thread may leave it
   by the library's unwinding. */
#define QUORV_CANCELABLE

/*
 * The width of the program's time_t, and so of its struct timespec: on
 * x86-64 always 64 bits; on x86 32 bits where the runtime's headers define
 * _USE_32BIT_TIME_T (MinGW-w64 on msvcrt.dll does by default, MSVC on
 * request), else 64 (MinGW-w64 on the UCRT, MSVC, or
 * __MINGW_USE_VC2005_COMPAT on msvcrt.dll). <pthread_time.h> checks the
 * choice against sizeof(time_t). (_TIME_BITS is the runtime's to honour:
 * these headers follow the time_t its headers made.)
 */
#if defined(_WIN64) || !defined(_USE_32BIT_TIME_T)
#  define QUORV_TIME_BITS 64
#else
#  define QUORV_TIME_BITS 32
#endif

/*
 * Every function that takes or gives a struct timespec has two entry points
 * in the library: its POSIX name, whose timespec is the machine's first one
 * (32-bit seconds on x86, 64-bit on x86-64; what programs built before
 * either width was served call), and the same name with 64 appended, which
 * takes a struct _timespec64 (the runtime's: 64-bit seconds, then a long)
 * on both machines. A program whose time_t is 64 bits on x86 calls the
 * second under the POSIX name: GCC and clang are given the second's symbol
 * for the first's declaration (an asm label), MSVC, which has none, an
 * inline function of the POSIX name that calls the second, as the runtime's
 * own headers do for time() and timespec_get(). Everywhere else the POSIX
 * name is declared as it stands. The symbol is referred to without
 * dllimport (through the import library's stub): GCC and clang disagree on
 * how an asm label combines with dllimport on x86.
 *
 * A function that takes or gives a timespec is declared with
 * QUORV_TIMESPEC_API: the result type, the POSIX name, the parameters with
 * struct timespec, the same parameters with struct _timespec64, the
 * arguments that pass the second list on (the timespec pointers cast to
 * struct _timespec64), and QUORV_NOTHROW or QUORV_CANCELABLE:
 *
 *   QUORV_TIMESPEC_API(int, pthread_mutex_timedlock,
 *       (pthread_mutex_t *mutex, const struct timespec *abstime),
 *       (pthread_mutex_t *mutex, const struct _timespec64 *abstime),
 *       (mutex, (const struct _timespec64 *)abstime), QUORV_NOTHROW)
 *
 * declares pthread_mutex_timedlock and pthread_mutex_timedlock64; the
 * library defines and exports both.
 */
#define QUORV_TIMESPEC_API(ret, name, params, params64, args64, tail)         \
    QUORV_API ret QUORV_CALL name##64 params64 tail;                         \
    QUORV_TIMESPEC_HEAD_(ret) QUORV_CALL name params tail                    \
        QUORV_TIMESPEC_BODY_(name, args64)

#if QUORV_TIME_BITS == 32 || defined(_WIN64) || defined(QUORV_BUILDING_LIBRARY)
#  define QUORV_TIMESPEC_HEAD_(ret) QUORV_API ret
#  define QUORV_TIMESPEC_BODY_(name, args64) ;
#elif defined(__GNUC__)
#  define QUORV_TIMESPEC_STR_(x) #x
#  define QUORV_TIMESPEC_XSTR_(x) QUORV_TIMESPEC_STR_(x)
#  define QUORV_TIMESPEC_HEAD_(ret) ret
#  define QUORV_TIMESPEC_BODY_(name, args64)                                  \
    __asm__(QUORV_TIMESPEC_XSTR_(__USER_LABEL_PREFIX__) #name "64");
#else
#  define QUORV_TIMESPEC_HEAD_(ret) static __inline ret
#  define QUORV_TIMESPEC_BODY_(name, args64) { return name##64 args64; }
#endif

#endif /* QUORV_CONFIG_H */
