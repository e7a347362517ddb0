# Test programs that need a build of their own (see quorv_add_test in CMakeLists.txt).
