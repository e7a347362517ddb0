# Shared by the cross toolchain files: the win32-thread-model MinGW-w64
# compilers of QUORV_TRIPLET, and Wine to run what they build. Each
# toolchain file sets CMAKE_SYSTEM_PROCESSOR and QUORV_TRIPLET, then
# includes this one.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER   ${QUORV_TRIPLET}-gcc-win32)
set(CMAKE_CXX_COMPILER ${QUORV_TRIPLET}-g++-win32)
set(CMAKE_RC_COMPILER  ${QUORV_TRIPLET}-windres)
set(CMAKE_OBJDUMP      ${QUORV_TRIPLET}-objdump CACHE FILEPATH "objdump for PE files")
set(CMAKE_DLLTOOL      ${QUORV_TRIPLET}-dlltool CACHE FILEPATH "dlltool for import libraries")

set(CMAKE_FIND_ROOT_PATH /usr/${QUORV_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Test programs run under Wine through our wrapper, which picks the Wine
# loader and prefix that match each program's machine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
