/* Test fixture: <stddef.h> as the UCRT has it (see corecrt.h). */
#ifndef _INC_STDDEF
#define _INC_STDDEF
#include <corecrt.h>

#ifdef __cplusplus
#define NULL 0
#else
#define NULL ((void *)0)
#endif
#define offsetof(s, m) ((size_t)&(((s *)0)->m))

#endif /* _INC_STDDEF */
