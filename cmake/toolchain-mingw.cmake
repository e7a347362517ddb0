# Shared by the cross toolchain files: the win32-thread-model MinGW-w64
# compilers of QUORV_TRIPLET, and Wine to run what they build. Each
# toolchain file sets CMAKE_SYSTEM_PROCESSOR and QUORV_TRIPLET, then
# includes this one; a file for the Universal C Runtime also sets
# QUORV_TOOLCHAIN_CRT to ucrt (see below).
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

# The Universal C Runtime. Debian's compilers link msvcrt.dll, and GCC 12
# has no switch for another runtime, though MinGW-w64 ships the UCRT's
# import libraries and headers. A specs file made from the compiler's own
# turns it into a UCRT compiler, as MSYS2's UCRT64 compilers are built: it
# links ucrtbase.dll where the compiler's links msvcrt.dll (one runtime
# DLL, the one the api-ms-win-crt-* names forward to, so a program and
# quorv share its errno), and defines what the runtime's headers read to
# declare the UCRT (_UCRT, __MSVCRT_VERSION__ 0x1400) for C (the cpp spec)
# and for C++ (cc1plus, which does not read the cpp spec). Every compile and
# link of the build gets it through the flags' initial values, which
# projects configured with this toolchain file inherit; QUORV_CRT_FLAGS
# holds them for commands run outside CMake's rules. The file is made in
# each build tree (try_compile projects included), from the compiler found
# there.
set(QUORV_CRT_FLAGS "")
if(QUORV_TOOLCHAIN_CRT STREQUAL "ucrt")
    set(quorv_specs_file ${CMAKE_BINARY_DIR}/${QUORV_TRIPLET}-ucrt.specs)
    execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpspecs
                    OUTPUT_VARIABLE quorv_specs RESULT_VARIABLE quorv_rc)
    if(NOT quorv_rc EQUAL 0 OR NOT quorv_specs MATCHES "-lmsvcrt "
       OR NOT quorv_specs MATCHES "\n\\*cpp:\n" OR NOT quorv_specs MATCHES "\n\\*cc1plus:\n")
        message(FATAL_ERROR "${CMAKE_C_COMPILER} -dumpspecs gave no specs that link -lmsvcrt: "
                            "cannot make a UCRT compiler of it")
    endif()
    set(quorv_ucrt_defines "-D_UCRT -D__MSVCRT_VERSION__=0x1400")
    string(REPLACE "-lmsvcrt " "-lucrtbase " quorv_specs "${quorv_specs}")
    string(REGEX REPLACE "\n\\*cpp:\n([^\n]*)" "\n*cpp:\n\\1 ${quorv_ucrt_defines}"
           quorv_specs "${quorv_specs}")
    string(REGEX REPLACE "\n\\*cc1plus:\n([^\n]*)" "\n*cc1plus:\n\\1 ${quorv_ucrt_defines}"
           quorv_specs "${quorv_specs}")
    set(quorv_specs_old "")
    if(EXISTS ${quorv_specs_file})
        file(READ ${quorv_specs_file} quorv_specs_old)
    endif()
    if(NOT quorv_specs_old STREQUAL quorv_specs)
        file(WRITE ${quorv_specs_file} "${quorv_specs}")
    endif()
    set(QUORV_CRT_FLAGS -specs=${quorv_specs_file})
    list(JOIN QUORV_CRT_FLAGS " " quorv_flags)
    foreach(lang C CXX)
        set(CMAKE_${lang}_FLAGS_INIT "${CMAKE_${lang}_FLAGS_INIT} ${quorv_flags}")
    endforeach()
    unset(quorv_flags)
    unset(quorv_specs)
    unset(quorv_specs_old)
    unset(quorv_specs_file)
    unset(quorv_ucrt_defines)
    unset(quorv_rc)
endif()
