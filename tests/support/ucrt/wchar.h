// The test programs of the UCRT build read <wchar.h> through this file.
//
// The C++ runtime that Debian's MinGW-w64 compilers ship (libstdc++) was
// built against msvcrt.dll's headers, where mbstate_t is an int; the UCRT's
// headers make it a struct of 8 bytes. std::fpos holds one, so every stream
// position would have another layout, and its functions other names, in a
// program than in the C++ runtime's compiled streams, which doctest uses:
// on x86 a position passed by value would shift the arguments after it. So
// the test programs, which use those streams and none of the runtime's
// multibyte conversions, see the int the C++ runtime was built with; the
// runtime's declarations keep their struct under another name. A C++
// runtime built for the UCRT (MSYS2's UCRT64 has one) needs none of this,
// and the library itself uses no streams.
#ifndef QUORV_TEST_UCRT_WCHAR_H
#define QUORV_TEST_UCRT_WCHAR_H

#define mbstate_t quorv_ucrt_mbstate_t
#include_next <wchar.h>
#undef mbstate_t
typedef int mbstate_t;

#endif
