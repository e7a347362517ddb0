# Builds a POSIX-threaded program that knows nothing of quorv (posix.c) as
# its own builds would, pointed at an installed quorv only through the
# usual search paths, and checks that each build gets quorv — its DLL, or
# linked in when the link is -static — and never the toolchain's own
# threads library, and that the program runs. A UCRT tree is consumed with
# a UCRT compiler (CC with CC_FLAGS, the toolchain file) as an msvcrt tree
# with an msvcrt one:
#   1. plain compiler lines: -lpthread, -pthread, -static -pthread;
#   2. CMake's find_package(Threads), Threads::Threads only: quorv's
#      folders from a toolchain file (THREADS_PREFER_PTHREAD_FLAG off), and
#      from CFLAGS and LDFLAGS (on);
#   3. autoconf's thread probes (AX_PTHREAD, and pthread_create in
#      -lpthread), cross-configured with CPPFLAGS and LDFLAGS, then also
#      with -static; and an automake and libtool build, with libtool's
#      -static (the DLL) and -all-static (linked in).
# Run by ctest with: BUILD_DIR SOURCE_DIR WORK_DIR TOOLCHAIN WINE_RUN CC
# OBJDUMP NM [CC_FLAGS CRT DLL_NAME AUTORECONF MAKE]
cmake_minimum_required(VERSION 3.25)

set(prefix ${WORK_DIR}/prefix)
set(LIBRARY ${prefix}/lib/libquorv.a)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/image.cmake)
set(program ${CMAKE_CURRENT_LIST_DIR}/posix.c)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run("cmake --install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(include_flag -I${prefix}/include)
set(lib_flag -L${prefix}/lib)

# ------------------------------------------------------------ 1. compiler lines
set(plain ${WORK_DIR}/plain)
file(MAKE_DIRECTORY ${plain}/static)
set(warnings ${cc_flags} -Wall -Wextra -Werror)
run("cc -lpthread" COMMAND ${CC} ${warnings} ${include_flag} ${program} ${lib_flag} -lpthread
    -o ${plain}/lpthread.exe)
run("cc -pthread" COMMAND ${CC} ${warnings} -pthread ${include_flag} ${program} ${lib_flag}
    -o ${plain}/pthread.exe)
run("cc -static -pthread" COMMAND ${CC} ${warnings} -static -pthread ${include_flag} ${program}
    ${lib_flag} -o ${plain}/static/pthread.exe)
quorv_check_image(${plain}/lpthread.exe DLL "cc -lpthread")
quorv_check_image(${plain}/pthread.exe DLL "cc -pthread")
quorv_check_image(${plain}/static/pthread.exe STATIC "cc -static -pthread")
run_programs(${plain} lpthread.exe pthread.exe)
run_linked_in(${plain}/static pthread.exe)

# ------------------------------------------------------------ 2. CMake
# A toolchain file of the user's: the cross compiler's, plus quorv's folders
# first on the search paths and its prefix for find_package. It adds to the
# initial flags rather than setting them: those of a UCRT toolchain make its
# compiler one. quorv's rules put its lib/ and -lpthread on every link,
# checks included.
set(toolchain ${WORK_DIR}/toolchain-with-quorv.cmake)
file(WRITE ${toolchain} "include(${TOOLCHAIN})
set(CMAKE_PREFIX_PATH ${prefix})
string(APPEND CMAKE_C_FLAGS_INIT \" ${include_flag}\")
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${prefix}/lib/cmake/quorv/quorv-link.cmake)
")
# <name> <expected CMAKE_THREAD_LIBS_INIT> <command prefix> <cmake options...>
function(threads_project name expected)
    cmake_parse_arguments(P "" "KIND" "ENV;OPTIONS" ${ARGN})
    set(dir ${WORK_DIR}/${name})
    run("configure ${name}" COMMAND ${CMAKE_COMMAND} -E env ${P_ENV}
        ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/threads -B ${dir}
        -DCMAKE_BUILD_TYPE=Release ${P_OPTIONS})
    if(NOT run_output MATCHES "threads: '${expected}'")
        fail("${name}: find_package(Threads) chose something else than ${expected}:\n${run_output}")
    endif()
    run("build ${name}" COMMAND ${CMAKE_COMMAND} --build ${dir})
    if(P_KIND STREQUAL "STATIC")
        quorv_check_image(${dir}/posix.exe STATIC ${name})
        run_linked_in(${dir} posix.exe)
    else()
        quorv_check_image(${dir}/posix.exe DLL ${name})
        run_programs(${dir} posix.exe)
    endif()
    set(failures ${failures} PARENT_SCOPE)
endfunction()
# With the toolchain file: a symbol check finds the clocks without naming
# -lpthread, and a -static link given on the command line gets quorv linked in.
threads_project(cmake-toolchain ""
    OPTIONS -DCMAKE_TOOLCHAIN_FILE=${toolchain} -DTHREADS_PREFER_PTHREAD_FLAG=OFF
            -DEXPECT_CLOCKS_FOUND=ON)
threads_project(cmake-toolchain-static "" KIND STATIC
    OPTIONS -DCMAKE_TOOLCHAIN_FILE=${toolchain} -DTHREADS_PREFER_PTHREAD_FLAG=OFF
            -DCMAKE_EXE_LINKER_FLAGS=-static -DEXPECT_CLOCKS_FOUND=ON)
threads_project(cmake-flags -pthread
    ENV CFLAGS=${include_flag} LDFLAGS=${lib_flag}
    OPTIONS -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DTHREADS_PREFER_PTHREAD_FLAG=ON)

# ------------------------------------------------------------ 3. autoconf
if(AUTORECONF AND MAKE)
    set(source ${WORK_DIR}/autoconf-source)
    file(MAKE_DIRECTORY ${source})
    file(COPY ${CMAKE_CURRENT_LIST_DIR}/autoconf/configure.ac ${CMAKE_CURRENT_LIST_DIR}/autoconf/Makefile.in
         ${program} DESTINATION ${source})
    execute_process(COMMAND ${CC} -dumpmachine OUTPUT_VARIABLE host OUTPUT_STRIP_TRAILING_WHITESPACE)
    run("autoreconf" COMMAND ${AUTORECONF} -i ${source})
    foreach(variant dll static)
        set(dir ${WORK_DIR}/autoconf-${variant})
        set(ldflags ${lib_flag})
        set(kind DLL)
        if(variant STREQUAL "static")
            string(APPEND ldflags " -static")
            set(kind STATIC)
        endif()
        file(MAKE_DIRECTORY ${dir})
        execute_process(COMMAND ${source}/configure --host=${host} "CC=${CC} ${CC_FLAGS}"
                                CPPFLAGS=${include_flag} LDFLAGS=${ldflags}
                        WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                        ERROR_VARIABLE err)
        if(NOT rc EQUAL 0)
            file(READ ${dir}/config.log log)
            message(FATAL_ERROR "configure (${variant}) failed:\n${out}\n${err}\n${log}")
        endif()
        # AX_PTHREAD's first try for gcc is "-pthread" with "-lpthread".
        if(NOT out MATCHES "pthreads work with \"-pthread\" and \"-lpthread\"\\.\\.\\. yes")
            fail("autoconf (${variant}): AX_PTHREAD did not settle on -pthread -lpthread:\n${out}")
        endif()
        execute_process(COMMAND ${MAKE} WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc
                        OUTPUT_VARIABLE out ERROR_VARIABLE err)
        if(NOT rc EQUAL 0)
            fail("make (${variant}) failed:\n${out}\n${err}")
            continue()
        endif()
        quorv_check_image(${dir}/posix.exe ${kind} "autoconf (${variant})")
        if(kind STREQUAL "DLL")
            run_programs(${dir} posix.exe)
        else()
            run_linked_in(${dir} posix.exe)
        endif()
    endforeach()
    # libtool passes a plain -static on to nothing but its own libraries:
    # the program gets the DLL. -all-static, given at make time (configure's
    # own tests run the compiler without libtool, which would refuse it),
    # links quorv in.
    set(source ${WORK_DIR}/libtool-source)
    file(MAKE_DIRECTORY ${source}/m4)
    file(COPY ${CMAKE_CURRENT_LIST_DIR}/libtool/configure.ac ${CMAKE_CURRENT_LIST_DIR}/libtool/Makefile.am
         ${program} DESTINATION ${source})
    run("autoreconf (libtool)" COMMAND ${AUTORECONF} -i ${source})
    foreach(variant static all-static)
        set(dir ${WORK_DIR}/libtool-${variant})
        file(MAKE_DIRECTORY ${dir})
        run("configure (libtool)" COMMAND ${CMAKE_COMMAND} -E chdir ${dir} ${source}/configure
            --host=${host} "CC=${CC} ${CC_FLAGS}" CPPFLAGS=${include_flag} LDFLAGS=${lib_flag})
        run("make (libtool, ${variant})" COMMAND ${CMAKE_COMMAND} -E chdir ${dir} ${MAKE}
            "LDFLAGS=${lib_flag} -${variant}")
        if(variant STREQUAL "static")
            quorv_check_image(${dir}/posix.exe DLL "libtool (-static)")
            run_programs(${dir} posix.exe)
        else()
            quorv_check_image(${dir}/posix.exe STATIC "libtool (-all-static)")
            run_linked_in(${dir} posix.exe)
        endif()
    endforeach()
else()
    fail("autoreconf or make not found (scripts/setup.sh installs autoconf)")
endif()

if(failures GREATER 0)
    message(FATAL_ERROR "${failures} check(s) failed")
endif()
message(STATUS "drop-in builds: all checks passed")
