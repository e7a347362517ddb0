# Test programs that need a build of their own (see quorv_add_test in CMakeLists.txt).
set_property(TARGET test_tsd_storage APPEND PROPERTY LINK_LIBRARIES ws2_32)

# Runs out of TLS slots: a process of its own.
quorv_add_test(tls_exhaustion SOURCES tls_exhaustion.cpp)

# Loads quorv.dll itself, so it must not import it.
quorv_add_test(process_attach SOURCES process_attach.cpp NO_MAIN)

# Model checks of the mutex hand-over with timed withdrawal and of the
# condition variable's gate, run with spin on the build machine.
find_program(QUORV_SPIN spin)
find_program(QUORV_HOST_CC NAMES cc gcc)
if(QUORV_SPIN AND QUORV_HOST_CC)
    set(models ${CMAKE_CURRENT_SOURCE_DIR}/models)
    add_test(NAME model_mutex_timedlock COMMAND bash ${models}/check.sh ${models}/mutex_timedlock.pml)
    add_test(NAME model_mutex_fast_unlock
             COMMAND bash ${models}/check.sh ${models}/mutex_timedlock.pml -DFAST_UNLOCK)
    add_test(NAME model_cond_gate COMMAND bash ${models}/check.sh ${models}/cond_gate.pml)
    set_tests_properties(model_mutex_timedlock model_mutex_fast_unlock model_cond_gate
                         PROPERTIES TIMEOUT 600)
else()
    message(WARNING "spin or a host C compiler is missing: the model checks are not run")
endif()

# Unloads and reloads quorv.dll and calls its detach and attach itself, so
# it must not import it.
quorv_add_test(shutdown SOURCES shutdown.cpp NO_MAIN)

# The main thread itself calls pthread_exit: a program of its own, with its
# own main.
quorv_add_test(exit_main SOURCES exit_main.cpp NO_MAIN LIBS quorv)
