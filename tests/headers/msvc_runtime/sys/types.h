/* Test fixture: <sys/types.h> as the UCRT has it (see corecrt.h): time_t
   and a few file types, and no pid_t or sigset_t. */
#ifndef _INC_TYPES
#define _INC_TYPES
#include <corecrt.h>

typedef unsigned short _ino_t;
typedef unsigned int _dev_t;
typedef long _off_t;
#if !__STDC__
typedef _ino_t ino_t;
typedef _dev_t dev_t;
typedef _off_t off_t;
#endif

#endif /* _INC_TYPES */
