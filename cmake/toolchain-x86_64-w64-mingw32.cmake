# Cross build for 64-bit Windows on x86-64 with the win32-thread-model
# MinGW-w64 compilers. On Windows itself, configure without this file and
# use the native MinGW-w64 compilers instead.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUORV_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
