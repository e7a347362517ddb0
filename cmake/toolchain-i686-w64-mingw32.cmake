# Cross build for 32-bit Windows on x86 with the win32-thread-model
# MinGW-w64 compilers. On Windows itself, configure without this file and
# use the native MinGW-w64 compilers instead.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QUORV_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
