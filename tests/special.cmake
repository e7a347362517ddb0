# Test programs that need a build of their own (see quorv_add_test in CMakeLists.txt).
set_property(TARGET test_tsd_storage APPEND PROPERTY LINK_LIBRARIES ws2_32)

# Runs out of TLS slots: a process of its own.
quorv_add_test(tls_exhaustion SOURCES tls_exhaustion.cpp)

# Loads quorv.dll itself, so it must not import it.
quorv_add_test(process_attach SOURCES process_attach.cpp NO_MAIN)

# The main thread itself calls pthread_exit: a program of its own, with its
# own main.
quorv_add_test(exit_main SOURCES exit_main.cpp NO_MAIN LIBS quorv)
