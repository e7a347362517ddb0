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

#if defined(__cplusplus) && __cplusplus >= 201103L
#  define QUORV_NOTHROW noexcept
#elif defined(__cplusplus)
#  define QUORV_NOTHROW throw()
#else
#  define QUORV_NOTHROW
#endif

#endif /* QUORV_CONFIG_H */
