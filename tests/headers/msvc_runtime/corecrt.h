/* Test fixture: the few declarations of the Universal C Runtime's
   <corecrt.h> that quorv's headers meet, laid out as Visual Studio's
   headers lay them out, for checking quorv's headers with a compiler in
   MSVC mode where no Windows SDK is installed. Not a C runtime. */
#ifndef _INC_CORECRT
#define _INC_CORECRT

#ifdef __cplusplus
#define _CRT_BEGIN_C_HEADER extern "C" {
#define _CRT_END_C_HEADER }
#else
#define _CRT_BEGIN_C_HEADER
#define _CRT_END_C_HEADER
#endif

#define _ACRTIMP __declspec(dllimport)
#define __CRTDECL __cdecl

#ifdef _WIN64
typedef unsigned __int64 size_t;
typedef __int64 ptrdiff_t;
#else
typedef unsigned int size_t;
typedef int ptrdiff_t;
#endif
#ifndef __cplusplus
typedef unsigned short wchar_t;
#endif

typedef int errno_t;
typedef long __time32_t;
typedef __int64 __time64_t;

#ifdef _USE_32BIT_TIME_T
#ifdef _WIN64
#error _USE_32BIT_TIME_T cannot be used with 64-bit programs
#endif
typedef __time32_t time_t;
#else
typedef __time64_t time_t;
#endif

#endif /* _INC_CORECRT */
