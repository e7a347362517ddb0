# Test programs that need a build of their own (see quorv_add_test in CMakeLists.txt).
set_property(TARGET test_tsd_storage APPEND PROPERTY LINK_LIBRARIES ws2_32)

# Runs out of TLS slots: a process of its own.
quorv_add_test(tls_exhaustion SOURCES tsd/tls_exhaustion.cpp)

# Loads quorv.dll itself, so it must not import it.
quorv_add_test(process_attach SOURCES frame/process_attach.cpp NO_MAIN)

# The public headers in every include order, as C and as C++ (compile only).
foreach(std c89 c99 c++98 c++17)
    if(std MATCHES "\\+\\+")
        set(compiler ${CMAKE_CXX_COMPILER})
    else()
        set(compiler ${CMAKE_C_COMPILER})
    endif()
    string(REPLACE "+" "x" dir ${std})
    add_test(NAME headers_${dir}
        COMMAND ${CMAKE_COMMAND} -DCOMPILER=${compiler} -DSTD=${std}
            -DINCLUDE_DIR=${CMAKE_SOURCE_DIR}/include
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/headers-${dir}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/headers/check.cmake)
endforeach()

# Install into the build tree and use the result from outside the sources:
# find_package, pkg-config, quorv.lib with gcc and with an MSVC-style linker.
find_program(QUORV_PKG_CONFIG pkg-config)
find_program(QUORV_CLANG clang)
find_program(QUORV_LLD_LINK lld-link)
find_program(QUORV_LLVM_DLLTOOL llvm-dlltool)
add_test(NAME install_consumer
    COMMAND ${CMAKE_COMMAND}
        -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
        -DWORK_DIR=${CMAKE_BINARY_DIR}/install-test
        -DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE}
        -DWINE_RUN=${CMAKE_CROSSCOMPILING_EMULATOR}
        -DVERSION=${PROJECT_VERSION}
        -DCC=${CMAKE_C_COMPILER} -DCXX=${CMAKE_CXX_COMPILER}
        -DOBJDUMP=${QUORV_OBJDUMP} -DNM=${CMAKE_NM} -DWINDRES=${CMAKE_RC_COMPILER}
        -DDEF_FILE=${CMAKE_SOURCE_DIR}/src/quorv.def
        -DCHECK_BINARIES=${CMAKE_SOURCE_DIR}/cmake/check-binaries.cmake
        -DPKG_CONFIG=${QUORV_PKG_CONFIG} -DCLANG=${QUORV_CLANG}
        -DLLD_LINK=${QUORV_LLD_LINK} -DLLVM_DLLTOOL=${QUORV_LLVM_DLLTOOL}
        -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/run.cmake)
set_tests_properties(install_consumer PROPERTIES TIMEOUT 300)
# Model checks of the waiting protocols, run with spin on the build machine:
# the lock word under every mutex and queue lock, the condition variable's
# queue with time-outs and cancellation, the read-write lock (with and
# without a cancelled writer) and once. Each takes seconds and a few
# hundred megabytes.
find_program(QUORV_SPIN spin)
find_program(QUORV_HOST_CC NAMES cc gcc)
if(QUORV_SPIN AND QUORV_HOST_CC)
    set(models ${CMAKE_CURRENT_SOURCE_DIR}/models)
    add_test(NAME model_lock_word COMMAND bash ${models}/check.sh ${models}/lock_word.pml)
    add_test(NAME model_cond COMMAND bash ${models}/check.sh ${models}/cond.pml)
    add_test(NAME model_rwlock COMMAND bash ${models}/check.sh ${models}/rwlock.pml)
    add_test(NAME model_rwlock_cancel
             COMMAND bash ${models}/check.sh ${models}/rwlock.pml -DWITH_CANCEL)
    add_test(NAME model_once COMMAND bash ${models}/check.sh ${models}/once.pml)
    set_tests_properties(model_lock_word model_cond model_rwlock model_rwlock_cancel model_once
                         PROPERTIES TIMEOUT 600)
else()
    message(WARNING "spin or a host C compiler is missing: the model checks are not run")
endif()

# A bounded soak of every family (3 s here; any length as its argument).
quorv_add_test(soak SOURCES library/soak.cpp NO_MAIN LIBS quorv TIMEOUT 300)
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
# own main.
quorv_add_test(exit_main SOURCES thread/exit_main.cpp NO_MAIN LIBS quorv)
