/* Test fixture: <errno.h> as the UCRT has it (see corecrt.h): errno is
   the runtime's per-thread cell, and ETIMEDOUT and ENOTSUP have the
   runtime's values, which quorv's headers replace. */
#ifndef _INC_ERRNO
#define _INC_ERRNO
#include <corecrt.h>

_CRT_BEGIN_C_HEADER
_ACRTIMP int *__cdecl _errno(void);
#define errno (*_errno())
_CRT_END_C_HEADER

#define EPERM 1
#define ENOENT 2
#define ESRCH 3
#define EINTR 4
#define EAGAIN 11
#define ENOMEM 12
#define EBUSY 16
#define EINVAL 22
#define ENOSPC 28
#define ERANGE 34
#define EDEADLK 36
#define ENOSYS 40
#define ENOTSUP 129
#define EOVERFLOW 132
#define ETIMEDOUT 138

#endif /* _INC_ERRNO */
