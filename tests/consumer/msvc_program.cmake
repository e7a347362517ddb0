# Builds tests/consumer/msvc_program.c as MSVC builds a program (clang in
# MSVC mode against quorv's headers and the fixture of Microsoft's runtime
# headers; lld-link against quorv.lib, kernel32 and the C runtime, with no
# runtime start-up code) and runs it under Wine beside the DLL: on x86 once
# with the runtime's default 64-bit time_t and once with _USE_32BIT_TIME_T.
# A quorv of the UCRT (CRT ucrt) shares the program's errno; msvcrt's not.
# Run by ctest with: SOURCE_DIR WORK_DIR WINE_RUN ARCH (x86, x64) CLANG
# LLD_LINK LLVM_DLLTOOL IMPLIB (quorv.lib) DLL (the library) [CRT]
cmake_minimum_required(VERSION 3.25)

if(ARCH STREQUAL "x86")
    set(target i686-pc-windows-msvc)
    set(machine i386)
    set(stdcall_suffix "@4")
    set(variants time64 time32)
else()
    set(target x86_64-pc-windows-msvc)
    set(machine i386:x86-64)
    set(stdcall_suffix "")
    set(variants time64)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(COPY ${DLL} DESTINATION ${WORK_DIR})
# The system's import libraries: kernel32 for what the program calls, and
# the UCRT (which Wine has) for errno and what the compiler may call.
file(WRITE ${WORK_DIR}/kernel32.def
     "LIBRARY KERNEL32.dll\nEXPORTS\n    ExitProcess${stdcall_suffix}\n"
     "    GetSystemTimeAsFileTime${stdcall_suffix}\n")
run("kernel32.lib" COMMAND ${LLVM_DLLTOOL} -m ${machine} -k -d ${WORK_DIR}/kernel32.def
    -l ${WORK_DIR}/kernel32.lib)
file(WRITE ${WORK_DIR}/crt.def "LIBRARY ucrtbase.dll\nEXPORTS\n    _errno\n    memset\n    memcpy\n")
run("quorv_test_crt.lib" COMMAND ${LLVM_DLLTOOL} -m ${machine} -d ${WORK_DIR}/crt.def
    -l ${WORK_DIR}/quorv_test_crt.lib)

# On x86 the compiler calls helpers for 64-bit division, which an MSVC
# program takes from its runtime's static part; ntdll.dll exports them too.
set(helpers)
if(ARCH STREQUAL "x86")
    file(WRITE ${WORK_DIR}/ntdll.def "LIBRARY ntdll.dll\nEXPORTS\n    _alldiv\n    _allrem\n"
         "    _allmul\n    _aulldiv\n    _aullrem\n    _allshl\n    _allshr\n    _aullshr\n")
    run("ntdll.lib" COMMAND ${LLVM_DLLTOOL} -m ${machine} -d ${WORK_DIR}/ntdll.def
        -l ${WORK_DIR}/ntdll.lib)
    set(helpers ${WORK_DIR}/ntdll.lib)
endif()

set(defines)
if(CRT STREQUAL "ucrt")
    list(APPEND defines -DQUORV_SHARES_ERRNO)
endif()
foreach(variant IN LISTS variants)
    set(flags ${defines})
    if(variant STREQUAL "time32")
        list(APPEND flags -D_USE_32BIT_TIME_T)
    endif()
    run("compile (${variant})" COMMAND ${CLANG} --target=${target} -fms-compatibility
        -fms-extensions -nostdinc -isystem ${SOURCE_DIR}/tests/headers/msvc_runtime
        -I${SOURCE_DIR}/include ${flags} -O1 -Wall -Wextra -Werror
        -c ${SOURCE_DIR}/tests/consumer/msvc_program.c -o ${WORK_DIR}/msvc_${variant}.obj)
    # Options with '-': on this host a '/' starts a path.
    run("lld-link (${variant})" COMMAND ${LLD_LINK} -nologo -subsystem:console
        -entry:program_start -libpath:${WORK_DIR} ${WORK_DIR}/msvc_${variant}.obj
        ${IMPLIB} ${WORK_DIR}/kernel32.lib ${helpers} -out:${WORK_DIR}/msvc_${variant}.exe)
    execute_process(COMMAND ${WINE_RUN} ${WORK_DIR}/msvc_${variant}.exe
                    WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE rc
                    OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "msvc_${variant}.exe failed checks (bits of ${rc}):\n${out}\n${err}")
    endif()
    message(STATUS "msvc_${variant}.exe: all checks passed")
endforeach()
