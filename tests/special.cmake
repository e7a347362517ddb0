# Test programs that need a build of their own (see quorv_add_test in CMakeLists.txt).
set_property(TARGET test_tsd_storage APPEND PROPERTY LINK_LIBRARIES ws2_32)

# Runs out of TLS slots: a process of its own.
quorv_add_test(tls_exhaustion SOURCES tsd/tls_exhaustion.cpp)

# Loads quorv.dll itself, so it must not import it.
quorv_add_test(process_attach SOURCES frame/process_attach.cpp NO_MAIN)

# What depends on the machine and its toolchain but not on the build's
# variant (parking on the table, the static library): the headers, the
# installed tree and the drop-in consumers, the protocol models. Run once
# per machine (QUORV_MACHINE_CHECKS, off in the variants' presets).
if(QUORV_MACHINE_CHECKS)
    include(${CMAKE_CURRENT_SOURCE_DIR}/machine.cmake)
endif()

# A bounded soak of every family (3 s here; any length as its argument).
quorv_add_test(soak SOURCES library/soak.cpp NO_MAIN LIBS ${QUORV_PROGRAM_LIBRARY} TIMEOUT 300)
set_tests_properties(soak PROPERTIES PASS_REGULAR_EXPRESSION "all invariants held")

# Thousands of threads and objects: more time than an ordinary program on a
# slow host.
quorv_add_test(leaks SOURCES library/leaks.cpp TIMEOUT 300)

# The demo checks its own answer: it must keep exiting 0.
add_test(NAME demo COMMAND quorv_demo)
set_tests_properties(demo PROPERTIES TIMEOUT 120)

# Unloads and reloads quorv.dll and calls its detach and attach itself, so
# it must not import it.
quorv_add_test(shutdown SOURCES frame/shutdown.cpp NO_MAIN)

# The main thread itself calls pthread_exit: a program of its own, with its
# own main, that test_exit_main runs once per scenario.
add_executable(exit_main thread/exit_main.cpp)
target_compile_definitions(exit_main PRIVATE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601)
target_link_libraries(exit_main PRIVATE ${QUORV_PROGRAM_LIBRARY})
target_link_options(exit_main PRIVATE ${QUORV_STATIC_RUNTIME})
add_dependencies(test_exit_main exit_main)

# The static library, in every configuration: linked into a program of its
# own, and into a DLL of a user's own (static_host.dll, beside it).
add_library(static_host SHARED frame/static_host.cpp)
set_target_properties(static_host PROPERTIES PREFIX "")
target_include_directories(static_host PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(static_host PRIVATE quorv_static)
target_link_options(static_host PRIVATE ${QUORV_STATIC_RUNTIME})
quorv_add_test(static_start SOURCES frame/static_start.cpp NO_MAIN LIBS quorv_static)
add_dependencies(static_start static_host)
add_test(NAME static_callback
    COMMAND ${CMAKE_COMMAND} -DCC=${CMAKE_C_COMPILER} "-DCC_FLAGS=${QUORV_CC_FLAGS}" -DNM=${CMAKE_NM}
        -DLIBRARY=$<TARGET_FILE:quorv_static> -DDEF_FILE=${CMAKE_SOURCE_DIR}/src/quorv.def
        -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/static-callback
        -P ${CMAKE_CURRENT_SOURCE_DIR}/frame/static_callback.cmake)

# Named semaphores between processes: starts second copies of itself, so
# it has a main of its own.
quorv_add_test(test_sem_named SOURCES semaphore/sem_named.cpp NO_MAIN LIBS ${QUORV_PROGRAM_LIBRARY})

# <threads.h> as a C11 program uses it: C, compiled as C11, with a small
# harness of its own (doctest is C++).
quorv_add_test(test_c11 SOURCES c11/test_c11.c NO_MAIN LIBS ${QUORV_PROGRAM_LIBRARY})
if(TARGET test_c11)
    set_target_properties(test_c11 PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
    target_compile_options(test_c11 PRIVATE -Wall -Wextra -pedantic)
endif()

# On x86 a program may be built with a 32-bit time_t (msvcrt.dll's default
# with MinGW-w64) or a 64-bit one (the UCRT's default, MSVC's, or
# __MINGW_USE_VC2005_COMPAT on msvcrt.dll), whose headers call the 64-bit
# entry points under the POSIX names. The deadline, clock, sleep and delay
# tests run a second time built with the width that is not this build's
# default (with a 64-bit one, deadlines past 2038 are among their rows).
# On x86-64 time_t is 64-bit only.
if(QUORV_ARCH STREQUAL "x86")
    foreach(src park/test_deadlines park/test_clock_waits clock/test_clock clock/test_sleep
                cancel/test_delay cancel/test_pending_points)
        get_filename_component(name ${src} NAME)
        set(name ${name}_time${QUORV_OTHER_TIME_BITS})
        quorv_add_test(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${src}.cpp)
        if(TARGET ${name})
            target_compile_definitions(${name} PRIVATE ${QUORV_OTHER_TIME_DEFINE})
        endif()
    endforeach()
    # And the C11 functions, through the C program that uses them.
    quorv_add_test(test_c11_time${QUORV_OTHER_TIME_BITS} SOURCES c11/test_c11.c NO_MAIN
                   LIBS ${QUORV_PROGRAM_LIBRARY})
    if(TARGET test_c11_time${QUORV_OTHER_TIME_BITS})
        set_target_properties(test_c11_time${QUORV_OTHER_TIME_BITS} PROPERTIES
                              C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
        target_compile_options(test_c11_time${QUORV_OTHER_TIME_BITS} PRIVATE -Wall -Wextra -pedantic)
        target_compile_definitions(test_c11_time${QUORV_OTHER_TIME_BITS} PRIVATE
                                   ${QUORV_OTHER_TIME_DEFINE})
    endif()
endif()
