# Rules for a CMake toolchain file's CMAKE_USER_MAKE_RULES_OVERRIDE that
# puts quorv on every link a project makes, checks included:
#   set(CMAKE_USER_MAKE_RULES_OVERRIDE <prefix>/lib/cmake/quorv/quorv-link.cmake)
# quorv's lib/ comes first on the search path of every link, as a flag that
# a project's -DCMAKE_EXE_LINKER_FLAGS=... does not replace, so -lpthread
# and -pthread keep finding quorv also in a -static link; and every link
# has -lpthread, since the clocks and sleeps that a Linux C library holds
# are quorv's here: check_symbol_exists(clock_gettime time.h) then finds
# them. A program that calls nothing of quorv imports nothing from it.
# Installed beside quorvConfig.cmake; CMake includes it once per language.
get_filename_component(quorv_link_dir "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
foreach(quorv_link_lang C CXX)
    if(NOT CMAKE_${quorv_link_lang}_STANDARD_LIBRARIES_INIT MATCHES "(^| )-lpthread( |$)")
        set(CMAKE_${quorv_link_lang}_STANDARD_LIBRARIES_INIT
            "-L${quorv_link_dir} -lpthread ${CMAKE_${quorv_link_lang}_STANDARD_LIBRARIES_INIT}")
    endif()
endforeach()
