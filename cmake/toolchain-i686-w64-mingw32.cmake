# Cross build for 32-bit Windows with the win32-thread-model MinGW-w64
# compilers. On Windows itself, configure without this file and use the
# native MinGW-w64 compilers instead.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QUORV_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER   ${QUORV_TRIPLET}-gcc-win32)
set(CMAKE_CXX_COMPILER ${QUORV_TRIPLET}-g++-win32)
set(CMAKE_RC_COMPILER  ${QUORV_TRIPLET}-windres)
set(CMAKE_OBJDUMP      ${QUORV_TRIPLET}-objdump CACHE FILEPATH "objdump for PE files")
set(CMAKE_DLLTOOL      ${QUORV_TRIPLET}-dlltool CACHE FILEPATH "dlltool for import libraries")

set(CMAKE_FIND_ROOT_PATH /usr/${QUORV_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Test programs run under Wine through our wrapper.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
