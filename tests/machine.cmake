# Checks that depend on the machine and its toolchain, not on the build's
# variant; included by special.cmake when QUORV_MACHINE_CHECKS is on.

# The public headers in every include order, as C and as C++ (compile only).
foreach(std c89 c99 c11 c++98 c++17)
    if(std MATCHES "\\+\\+")
        set(compiler ${CMAKE_CXX_COMPILER})
    else()
        set(compiler ${CMAKE_C_COMPILER})
    endif()
    string(REPLACE "+" "x" dir ${std})
    add_test(NAME headers_${dir}
        COMMAND ${CMAKE_COMMAND} -DCOMPILER=${compiler} "-DCC_FLAGS=${QUORV_CC_FLAGS}" -DSTD=${std}
            -DSIZEOF_VOID_P=${CMAKE_SIZEOF_VOID_P} -DTIME_BITS=${QUORV_DEFAULT_TIME_BITS}
            -DINCLUDE_DIR=${CMAKE_SOURCE_DIR}/include
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/headers-${dir}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/headers/check.cmake)
endforeach()

# On x86, the same with the other width of time_t, as C99 and as C++17.
if(QUORV_ARCH STREQUAL "x86")
    foreach(pair c99:${CMAKE_C_COMPILER} c++17:${CMAKE_CXX_COMPILER})
        string(REPLACE ":" ";" pair "${pair}")
        list(GET pair 0 std)
        list(GET pair 1 compiler)
        string(REPLACE "+" "x" dir ${std})
        set(name headers_${dir}_time${QUORV_OTHER_TIME_BITS})
        add_test(NAME ${name}
            COMMAND ${CMAKE_COMMAND} -DCOMPILER=${compiler} "-DCC_FLAGS=${QUORV_CC_FLAGS}" -DSTD=${std}
                -DSIZEOF_VOID_P=${CMAKE_SIZEOF_VOID_P} -DTIME_BITS=${QUORV_OTHER_TIME_BITS}
                -DFLAGS=-D${QUORV_OTHER_TIME_DEFINE}
                -DINCLUDE_DIR=${CMAKE_SOURCE_DIR}/include
                -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/${name}
                -P ${CMAKE_CURRENT_SOURCE_DIR}/headers/check.cmake)
    endforeach()
endif()

# The same against Microsoft's runtime headers, with clang in MSVC mode
# (cl.exe does not run here) for this build's machine, as C and as C++
# (told, as cl.exe has it, that __cplusplus is 199711L); on x86 with the
# default 64-bit time_t and with _USE_32BIT_TIME_T.
find_program(QUORV_CLANG clang)
if(QUORV_CLANG)
    if(QUORV_ARCH STREQUAL "x86")
        set(msvc_target i686-pc-windows-msvc)
        set(time_variants 64 32)
    else()
        set(msvc_target x86_64-pc-windows-msvc)
        set(time_variants 64)
    endif()
    foreach(std c11 c++17)
        foreach(bits IN LISTS time_variants)
            set(flags --target=${msvc_target} -fms-compatibility -fms-extensions)
            if(std MATCHES "\\+\\+")
                list(APPEND flags -U__cplusplus -D__cplusplus=199711L -D_MSVC_LANG=201703L
                     -Wno-builtin-macro-redefined)
            endif()
            set(name headers_msvc_${std})
            if(bits EQUAL 32)
                list(APPEND flags -D_USE_32BIT_TIME_T)
                string(APPEND name _time32)
            endif()
            string(REPLACE "+" "x" name ${name})
            list(JOIN flags " " flags)
            add_test(NAME ${name}
                COMMAND ${CMAKE_COMMAND} -DCOMPILER=${QUORV_CLANG} -DSTD=${std} -DDIALECT=msvc
                    -DMSVC_RUNTIME=${CMAKE_CURRENT_SOURCE_DIR}/headers/msvc_runtime
                    -DSIZEOF_VOID_P=${CMAKE_SIZEOF_VOID_P} -DTIME_BITS=${bits} "-DFLAGS=${flags}"
                    -DINCLUDE_DIR=${CMAKE_SOURCE_DIR}/include
                    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/${name}
                    -P ${CMAKE_CURRENT_SOURCE_DIR}/headers/check.cmake)
        endforeach()
    endforeach()
endif()

# A program built as MSVC builds one, against this build's quorv.lib: its
# deadlines, sleeps, clocks and errno in its own layout.
find_program(QUORV_LLD_LINK lld-link)
find_program(QUORV_LLVM_DLLTOOL llvm-dlltool)
if(QUORV_CLANG AND QUORV_LLD_LINK AND QUORV_LLVM_DLLTOOL AND QUORV_MSVC_IMPLIB)
    add_test(NAME msvc_program
        COMMAND ${CMAKE_COMMAND}
            -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/msvc-program
            -DWINE_RUN=${CMAKE_CROSSCOMPILING_EMULATOR} -DARCH=${QUORV_ARCH}
            -DCLANG=${QUORV_CLANG} -DLLD_LINK=${QUORV_LLD_LINK} -DLLVM_DLLTOOL=${QUORV_LLVM_DLLTOOL}
            -DIMPLIB=${QUORV_MSVC_IMPLIB} -DDLL=$<TARGET_FILE:quorv> -DCRT=${QUORV_CRT}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/msvc_program.cmake)
    set_tests_properties(msvc_program PROPERTIES TIMEOUT 300)
endif()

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
        -DARCH=${QUORV_ARCH} -DSIZEOF_VOID_P=${CMAKE_SIZEOF_VOID_P}
        -DCC=${CMAKE_C_COMPILER} -DCXX=${CMAKE_CXX_COMPILER} "-DCC_FLAGS=${QUORV_CC_FLAGS}"
        -DCRT=${QUORV_CRT} -DDLL_NAME=${QUORV_DLL_NAME}
        -DOBJDUMP=${QUORV_OBJDUMP} -DNM=${CMAKE_NM} -DWINDRES=${CMAKE_RC_COMPILER}
        -DDEF_FILE=${CMAKE_SOURCE_DIR}/src/quorv.def
        -DCHECK_BINARIES=${CMAKE_SOURCE_DIR}/cmake/check-binaries.cmake
        -DPKG_CONFIG=${QUORV_PKG_CONFIG} -DCLANG=${QUORV_CLANG}
        -DLLD_LINK=${QUORV_LLD_LINK} -DLLVM_DLLTOOL=${QUORV_LLVM_DLLTOOL}
        -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/run.cmake)
set_tests_properties(install_consumer PROPERTIES TIMEOUT 300)

# Programs that know nothing of quorv, built with -lpthread, -pthread,
# CMake's find_package(Threads) and autoconf's thread probes against the
# installed prefix.
find_program(QUORV_AUTORECONF autoreconf)
find_program(QUORV_MAKE NAMES make gmake)
add_test(NAME dropin_consumer
    COMMAND ${CMAKE_COMMAND}
        -DBUILD_DIR=${CMAKE_BINARY_DIR} -DWORK_DIR=${CMAKE_BINARY_DIR}/dropin-test
        -DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE}
        -DWINE_RUN=${CMAKE_CROSSCOMPILING_EMULATOR}
        -DCC=${CMAKE_C_COMPILER} "-DCC_FLAGS=${QUORV_CC_FLAGS}"
        -DCRT=${QUORV_CRT} -DDLL_NAME=${QUORV_DLL_NAME}
        -DOBJDUMP=${QUORV_OBJDUMP} -DNM=${CMAKE_NM}
        -DAUTORECONF=${QUORV_AUTORECONF} -DMAKE=${QUORV_MAKE}
        -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/dropin.cmake)
set_tests_properties(dropin_consumer PROPERTIES TIMEOUT 300)
# Model checks of the waiting protocols, run with spin on the build machine:
# the lock word under every mutex and queue lock, the condition variable's
# queue with time-outs and cancellation (deferred, and asynchronous, whose
# request wins over a grant), the read-write lock (with and without a
# cancelled writer, deferred or asynchronous), once, the barrier with more
# threads than its count (two sizes), the census the main thread's end waits
# on, and the directory of semaphore names shared between processes (with
# processes that die at any step). Each takes seconds and a few hundred
# megabytes. They depend on nothing of the C runtime: the UCRT builds leave
# them to the msvcrt ones.
find_program(QUORV_SPIN spin)
find_program(QUORV_HOST_CC NAMES cc gcc)
if(NOT QUORV_CRT STREQUAL "msvcrt")
    return()
endif()
if(QUORV_SPIN AND QUORV_HOST_CC)
    set(models ${CMAKE_CURRENT_SOURCE_DIR}/models)
    add_test(NAME model_lock_word COMMAND bash ${models}/check.sh ${models}/lock_word.pml)
    add_test(NAME model_cond COMMAND bash ${models}/check.sh ${models}/cond.pml)
    add_test(NAME model_cond_async
             COMMAND bash ${models}/check.sh ${models}/cond.pml -DASYNC_CANCEL)
    add_test(NAME model_rwlock COMMAND bash ${models}/check.sh ${models}/rwlock.pml)
    add_test(NAME model_rwlock_cancel
             COMMAND bash ${models}/check.sh ${models}/rwlock.pml -DWITH_CANCEL)
    add_test(NAME model_rwlock_cancel_async
             COMMAND bash ${models}/check.sh ${models}/rwlock.pml -DWITH_CANCEL -DASYNC_CANCEL)
    add_test(NAME model_rwlock_readers
             COMMAND bash ${models}/check.sh ${models}/rwlock.pml -DREADER_KIND)
    add_test(NAME model_rwlock_readers_cancel
             COMMAND bash ${models}/check.sh ${models}/rwlock.pml -DREADER_KIND -DWITH_CANCEL)
    add_test(NAME model_once COMMAND bash ${models}/check.sh ${models}/once.pml)
    add_test(NAME model_barrier COMMAND bash ${models}/check.sh ${models}/barrier.pml)
    add_test(NAME model_barrier_wide
             COMMAND bash ${models}/check.sh ${models}/barrier.pml -DWIDE)
    add_test(NAME model_census COMMAND bash ${models}/check.sh ${models}/census.pml)
    add_test(NAME model_sem_directory COMMAND bash ${models}/check.sh ${models}/sem_directory.pml)
    add_test(NAME model_sigwait COMMAND bash ${models}/check.sh ${models}/sigwait.pml)
    set_tests_properties(model_lock_word model_cond model_cond_async model_rwlock
                         model_rwlock_cancel model_rwlock_cancel_async
                         model_rwlock_readers model_rwlock_readers_cancel model_once
                         model_barrier model_barrier_wide model_census model_sem_directory
                         model_sigwait
                         PROPERTIES TIMEOUT 600)
else()
    message(WARNING "spin or a host C compiler is missing: the model checks are not run")
endif()
