/* Test fixture: <signal.h> as the UCRT has it (see corecrt.h): the six
   signals and signal(), no sigset_t, and no hook for quorv's masks. */
#ifndef _INC_SIGNAL
#define _INC_SIGNAL
#include <corecrt.h>

_CRT_BEGIN_C_HEADER

typedef int sig_atomic_t;
typedef void(__CRTDECL *_crt_signal_t)(int);

#define SIGINT 2
#define SIGILL 4
#define SIGFPE 8
#define SIGSEGV 11
#define SIGTERM 15
#define SIGABRT 22

_ACRTIMP _crt_signal_t __cdecl signal(int sig, _crt_signal_t handler);
_ACRTIMP int __cdecl raise(int sig);

_CRT_END_C_HEADER

#endif /* _INC_SIGNAL */
