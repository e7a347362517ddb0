# Installs the build tree's quorv into a fresh prefix and uses it from
# outside the source tree, as a user would:
#   1. the installed layout (moved after installing), the import libraries
#      (named for the tree's DLL, without _errno) and the version resource;
#   2. the consumer project configured with find_package(quorv), built and
#      run, with quorv::quorv and with quorv::quorv_static; refused to a
#      project of the other machine and to one of the other C runtime;
#   3. the same programs built with the flags pkg-config gives (quorv and
#      quorv-static), and run;
#   4. a program linked against quorv.lib by gcc, and (when clang and lld-link
#      are on the machine) by an MSVC-compatible linker with no C runtime.
# Run by ctest with: BUILD_DIR SOURCE_DIR WORK_DIR TOOLCHAIN WINE_RUN VERSION
# ARCH (x86, x64) SIZEOF_VOID_P CC CXX OBJDUMP NM WINDRES DEF_FILE CHECK_BINARIES
# [CC_FLAGS CRT DLL_NAME PKG_CONFIG CLANG LLD_LINK LLVM_DLLTOOL]
cmake_minimum_required(VERSION 3.25)

# What differs between the two machines: the decoration of C names (x86
# puts an underscore before them), the machine names of the tools, the
# kernel32 name of ExitProcess (stdcall-decorated on x86 only), and the
# /SAFESEH mark, which only x86 has.
if(ARCH STREQUAL "x86")
    set(c_prefix "_")
    set(dlltool_machine i386)
    set(msvc_target i686-pc-windows-msvc)
    set(exit_process ExitProcess@4)
    set(triplet i686-w64-mingw32)
    set(other_triplet x86_64-w64-mingw32)
else()
    set(c_prefix "")
    set(dlltool_machine i386:x86-64)
    set(msvc_target x86_64-pc-windows-msvc)
    set(exit_process ExitProcess)
    set(triplet x86_64-w64-mingw32)
    set(other_triplet i686-w64-mingw32)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
# The toolchain files of this tree's runtime for the other machine, and of
# the other runtime for this machine.
if(CRT STREQUAL "ucrt")
    set(other_toolchain toolchain-${other_triplet}-ucrt.cmake)
    set(other_crt_toolchain toolchain-${triplet}.cmake)
else()
    set(other_toolchain toolchain-${other_triplet}.cmake)
    set(other_crt_toolchain toolchain-${triplet}-ucrt.cmake)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/image.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
set(LIBRARY ${prefix}/lib/libquorv.a)

# ------------------------------------------------------------ 1. layout
# Installed into one folder and used from another: the package, like a zip
# unpacked anywhere, must not remember where it was installed.
run("cmake --install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/staging)
file(RENAME ${WORK_DIR}/staging ${prefix})
foreach(file
        bin/${DLL_NAME} lib/libquorv.dll.a lib/quorv.lib lib/libquorv.a
        lib/libpthread.dll.a lib/libpthread.a lib/pkgconfig/quorv-static.pc
        include/pthread.h include/sched.h include/semaphore.h include/threads.h
        include/quorv_config.h include/quorv_time.h
        include/pthread_time.h include/pthread_unistd.h include/pthread_signal.h
        lib/cmake/quorv/quorvConfig.cmake lib/cmake/quorv/quorvConfigVersion.cmake
        lib/cmake/quorv/quorvTargets.cmake lib/cmake/quorv/quorvRuntime.cmake
        lib/pkgconfig/quorv.pc
        share/doc/quorv/README.md share/doc/quorv/reference.md)
    if(NOT EXISTS ${prefix}/${file})
        fail("not installed: ${file}")
    endif()
endforeach()

# The other runtime's DLL is not in this tree.
foreach(dll quorv.dll quorv-ucrt.dll)
    if(NOT dll STREQUAL DLL_NAME AND EXISTS ${prefix}/bin/${dll})
        fail("the ${CRT} tree also has bin/${dll}")
    endif()
endforeach()

# The MinGW import libraries name the tree's DLL and leave out _errno, so a
# program's errno is its own runtime's.
string(REGEX REPLACE "[^A-Za-z0-9]" "_" iname "${DLL_NAME}")
foreach(implib libquorv.dll.a libpthread.dll.a)
    run("nm ${implib}" COMMAND ${NM} ${prefix}/lib/${implib})
    if(NOT run_output MATCHES "${iname}_iname")
        fail("${implib} does not import from ${DLL_NAME}")
    endif()
    if(run_output MATCHES "[ \t]_?_errno\n" OR run_output MATCHES "__imp__?_errno\n")
        fail("${implib} offers _errno")
    endif()
endforeach()

# quorv.lib imports exactly what quorv's DLL exports, by the DLL's names.
run("objdump" COMMAND ${OBJDUMP} -p ${prefix}/bin/${DLL_NAME})
string(FIND "${run_output}" "[Ordinal/Name Pointer] Table" at)
string(SUBSTRING "${run_output}" ${at} -1 table)
string(REGEX REPLACE "\n[ \t]*\n.*$" "" table "${table}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [A-Za-z_][A-Za-z0-9_]*" rows "${table}")
set(dll_names)
foreach(row IN LISTS rows)
    string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${row}")
    list(APPEND dll_names ${name})
endforeach()
run("nm" COMMAND ${NM} ${prefix}/lib/quorv.lib)
string(REGEX MATCHALL "I __imp_${c_prefix}[A-Za-z0-9_]+" imps "${run_output}")
string(LENGTH "I __imp_${c_prefix}" skip)
set(lib_names)
foreach(imp IN LISTS imps)
    string(SUBSTRING "${imp}" ${skip} -1 name)
    list(APPEND lib_names ${name})
endforeach()
# _errno excepted: an MSVC-built program's errno must stay its own runtime's.
list(REMOVE_ITEM dll_names _errno)
list(SORT dll_names)
list(SORT lib_names)
if(NOT dll_names STREQUAL lib_names OR dll_names STREQUAL "")
    fail("quorv.lib imports [${lib_names}]\nbut ${DLL_NAME} exports [${dll_names}] (and _errno)")
endif()
if(ARCH STREQUAL "x86" AND NOT run_output MATCHES "@feat.00")
    fail("quorv.lib is not marked safe for /SAFESEH")
endif()
# Made for this tree's machine.
run("objdump -f quorv.lib" COMMAND ${OBJDUMP} -f ${prefix}/lib/quorv.lib)
if(ARCH STREQUAL "x86")
    set(lib_format "pe-i386")
else()
    set(lib_format "pe-x86-64")
endif()
string(REGEX MATCHALL "file format [a-z0-9-]+" formats "${run_output}")
list(REMOVE_DUPLICATES formats)
if(NOT formats STREQUAL "file format ${lib_format}")
    fail("quorv.lib has members of [${formats}], not only ${lib_format}")
endif()

# The version resource carries the version of the headers.
string(REPLACE "." ", " numbers ${VERSION})
run("windres" COMMAND ${WINDRES} -J coff -O rc -i ${prefix}/bin/${DLL_NAME})
foreach(expected "FILEVERSION ${numbers}, 0" "PRODUCTVERSION ${numbers}, 0"
                 "VALUE \"OriginalFilename\", \"${DLL_NAME}\""
                 "VALUE \"FileVersion\", \"${VERSION}\"" "VALUE \"ProductVersion\", \"${VERSION}\""
                 "VALUE \"FileDescription\", \"")
    string(FIND "${run_output}" "${expected}" at)
    if(at EQUAL -1)
        fail("version resource lacks: ${expected}")
    endif()
endforeach()

# ------------------------------------------------------------ 2. find_package
set(cm ${WORK_DIR}/cmake)
run("configure the consumer" COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${cm}
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_PREFIX_PATH=${prefix} -DQUORV_CONSUMER_VERSION=${VERSION})
run("build the consumer" COMMAND ${CMAKE_COMMAND} --build ${cm})
run_programs(${cm} consumer_c.exe consumer_cxx.exe)
run_linked_in(${cm}/static consumer_c_static.exe consumer_cxx_static.exe)
foreach(exe consumer_c consumer_cxx)
    quorv_check_image(${cm}/${exe}.exe DLL)
    quorv_check_image(${cm}/static/${exe}_static.exe STATIC)
endforeach()

# The package names its machine, and a project for the other one does not
# take it (the other machine has a tree of its own).
file(READ ${prefix}/lib/cmake/quorv/quorvConfig.cmake config_text)
if(NOT config_text MATCHES "set\\(quorv_ARCH ${ARCH}\\)")
    fail("quorvConfig.cmake does not name ${ARCH}")
endif()
get_filename_component(toolchain_dir ${TOOLCHAIN} DIRECTORY)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${WORK_DIR}/other-arch
    -DCMAKE_TOOLCHAIN_FILE=${toolchain_dir}/${other_toolchain} -DCMAKE_PREFIX_PATH=${prefix}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
# CMake's refusal names the package's pointer size.
math(EXPR bits "${SIZEOF_VOID_P} * 8")
if(rc EQUAL 0 OR NOT err MATCHES "version: ${VERSION} \\(${bits}bit\\)")
    fail("a project for the other machine was not refused this tree's package (${rc}):\n${err}")
endif()
# The package names its C runtime, and a project of the same machine on the
# other runtime does not take it either; the refusal names the tree's.
if(NOT config_text MATCHES "set\\(quorv_CRT ${CRT}\\)")
    fail("quorvConfig.cmake does not name ${CRT}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${WORK_DIR}/other-crt
    -DCMAKE_TOOLCHAIN_FILE=${toolchain_dir}/${other_crt_toolchain} -DCMAKE_PREFIX_PATH=${prefix}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "version: ${VERSION} \\(${CRT}\\)")
    fail("a project on the other C runtime was not refused this tree's package (${rc}):\n${err}")
endif()
# The consumer imports only system DLLs and quorv.dll, which exports the .def list.
run("binary check" COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${OBJDUMP} -DDEF_FILE=${DEF_FILE}
    -DBIN_DIR=${cm} -DCRT=${CRT} -DDLL_NAME=${DLL_NAME} -P ${CHECK_BINARIES})

# ------------------------------------------------------------ 3. pkg-config
if(PKG_CONFIG)
    set(pc ${WORK_DIR}/pkg-config)
    file(MAKE_DIRECTORY ${pc})
    set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/lib/pkgconfig)
    unset(ENV{PKG_CONFIG_PATH})
    run("pkg-config --modversion" COMMAND ${PKG_CONFIG} --modversion quorv)
    if(NOT run_output STREQUAL VERSION)
        fail("pkg-config reports version ${run_output}, not ${VERSION}")
    endif()
    run("pkg-config --variable=arch" COMMAND ${PKG_CONFIG} --variable=arch quorv)
    if(NOT run_output STREQUAL ARCH)
        fail("pkg-config names the machine '${run_output}', not ${ARCH}")
    endif()
    run("pkg-config --variable=crt" COMMAND ${PKG_CONFIG} --variable=crt quorv)
    if(NOT run_output STREQUAL CRT)
        fail("pkg-config names the C runtime '${run_output}', not ${CRT}")
    endif()
    run("pkg-config --variable=crt quorv-static" COMMAND ${PKG_CONFIG} --variable=crt quorv-static)
    if(NOT run_output STREQUAL CRT)
        fail("quorv-static.pc names the C runtime '${run_output}', not ${CRT}")
    endif()
    run("pkg-config --cflags" COMMAND ${PKG_CONFIG} --cflags quorv)
    separate_arguments(cflags UNIX_COMMAND "${run_output}")
    run("pkg-config --libs" COMMAND ${PKG_CONFIG} --libs quorv)
    separate_arguments(libs UNIX_COMMAND "${run_output}")
    set(flags ${cc_flags} -Wall -Wextra -Werror -DQUORV_EXPECT_VERSION="${VERSION}")
    run("cc (pkg-config)" COMMAND ${CC} ${flags} ${cflags} ${SOURCE_DIR}/tests/consumer/app.c
        ${libs} -static-libgcc -o ${pc}/consumer_c.exe)
    run("c++ (pkg-config)" COMMAND ${CXX} -std=c++17 ${flags} ${cflags}
        ${SOURCE_DIR}/tests/consumer/app.cpp ${libs} -static-libgcc -static-libstdc++
        -o ${pc}/consumer_cxx.exe)
    run_programs(${pc} consumer_c.exe consumer_cxx.exe)

    file(MAKE_DIRECTORY ${pc}/static)
    run("pkg-config quorv-static" COMMAND ${PKG_CONFIG} --cflags --libs quorv-static)
    separate_arguments(static_flags UNIX_COMMAND "${run_output}")
    run("cc (pkg-config quorv-static)" COMMAND ${CC} ${flags} ${SOURCE_DIR}/tests/consumer/app.c
        ${static_flags} -static-libgcc -o ${pc}/static/consumer_c.exe)
    quorv_check_image(${pc}/static/consumer_c.exe STATIC "consumer_c (quorv-static.pc)")
    run_linked_in(${pc}/static consumer_c.exe)
else()
    fail("pkg-config not found (scripts/setup.sh installs it)")
endif()

# ------------------------------------------------------------ 4. quorv.lib
set(ml ${WORK_DIR}/msvc-lib)
file(MAKE_DIRECTORY ${ml})
run("cc with quorv.lib" COMMAND ${CC} ${cc_flags} -Wall -Wextra -Werror -I${prefix}/include
    ${SOURCE_DIR}/tests/consumer/app.c ${prefix}/lib/quorv.lib -static-libgcc
    -o ${ml}/consumer_c.exe)
run_programs(${ml} consumer_c.exe)
if(CLANG AND LLD_LINK AND LLVM_DLLTOOL)
    # Import libraries of the system: kernel32 for ExitProcess, and a C
    # runtime (ucrtbase.dll, which Wine has) that the program names as its
    # default library, as MSVC's compiler does.
    file(WRITE ${ml}/kernel32.def "LIBRARY KERNEL32.dll\nEXPORTS\n    ${exit_process}\n")
    run("kernel32.lib" COMMAND ${LLVM_DLLTOOL} -m ${dlltool_machine} -k -d ${ml}/kernel32.def
        -l ${ml}/kernel32.lib)
    file(WRITE ${ml}/ucrt.def "LIBRARY ucrtbase.dll\nEXPORTS\n    _errno\n")
    run("ucrt.lib" COMMAND ${LLVM_DLLTOOL} -m ${dlltool_machine} -d ${ml}/ucrt.def
        -l ${ml}/quorv_test_crt.lib)
    run("clang-cl style compile" COMMAND ${CLANG} --target=${msvc_target} -ffreestanding
        -O1 -Wall -Werror -c ${SOURCE_DIR}/tests/consumer/msvc_link.c -o ${ml}/msvc_link.obj)
    # Options with '-': on this host a '/' starts a path. lld-link turns
    # /SAFESEH on for x86 by default, as Visual Studio projects do.
    run("lld-link" COMMAND ${LLD_LINK} -nologo -subsystem:console -entry:consumer_start
        -libpath:${ml} ${ml}/msvc_link.obj ${prefix}/lib/quorv.lib ${ml}/kernel32.lib
        -out:${ml}/msvc_link.exe)
    run_programs(${ml} msvc_link.exe)
    # The program's errno comes from its own runtime, not from quorv.dll.
    run("objdump msvc_link.exe" COMMAND ${OBJDUMP} -p ${ml}/msvc_link.exe)
    string(REGEX MATCH "DLL Name: ([^\n]*)\n[^\n]*\n[^\n]*_errno" errno_import "${run_output}")
    if(NOT CMAKE_MATCH_1 STREQUAL "ucrtbase.dll")
        fail("msvc_link.exe takes _errno from '${CMAKE_MATCH_1}', not from its C runtime")
    endif()
else()
    message(STATUS "clang, lld-link or llvm-dlltool not found: the MSVC-linker check is left out")
endif()

if(failures GREATER 0)
    message(FATAL_ERROR "${failures} check(s) failed")
endif()
message(STATUS "install and consume: all checks passed")
