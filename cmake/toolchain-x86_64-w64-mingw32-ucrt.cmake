# Cross build for 64-bit Windows on x86-64 with the win32-thread-model
# MinGW-w64 compilers, made to link the Universal C Runtime (ucrtbase.dll)
# in place of msvcrt.dll. On Windows itself, configure without this file
# and use a native UCRT toolchain instead (MSYS2: UCRT64, CLANG64).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUORV_TRIPLET x86_64-w64-mingw32)
set(QUORV_TOOLCHAIN_CRT ucrt)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
