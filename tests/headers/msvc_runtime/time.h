/* Test fixture: <time.h> as the UCRT has it (see corecrt.h): time_t of 64
   bits unless _USE_32BIT_TIME_T (x86 only), both explicit timespecs, and
   struct timespec of time_t, with no guard macro around it. The functions
   of time_t are inline functions over the explicit ones, as the UCRT's. */
#ifndef _INC_TIME
#define _INC_TIME
#include <corecrt.h>

_CRT_BEGIN_C_HEADER

typedef long clock_t;

struct tm {
    int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};

struct _timespec32 {
    __time32_t tv_sec;
    long tv_nsec;
};

struct _timespec64 {
    __time64_t tv_sec;
    long tv_nsec;
};

#ifndef _CRT_NO_TIME_T
struct timespec {
    time_t tv_sec;
    long tv_nsec;
};
#endif

#define TIME_UTC 1

_ACRTIMP __time32_t __cdecl _time32(__time32_t *t);
_ACRTIMP __time64_t __cdecl _time64(__time64_t *t);
_ACRTIMP int __cdecl _timespec32_get(struct _timespec32 *ts, int base);
_ACRTIMP int __cdecl _timespec64_get(struct _timespec64 *ts, int base);

#ifdef _USE_32BIT_TIME_T
static __inline time_t __CRTDECL time(time_t *t) { return _time32(t); }
static __inline int __CRTDECL timespec_get(struct timespec *ts, int base) {
    return _timespec32_get((struct _timespec32 *)ts, base);
}
#else
static __inline time_t __CRTDECL time(time_t *t) { return _time64(t); }
static __inline int __CRTDECL timespec_get(struct timespec *ts, int base) {
    return _timespec64_get((struct _timespec64 *)ts, base);
}
#endif

_CRT_END_C_HEADER

#endif /* _INC_TIME */
