# The checking mode's suite: one small C program per fault the mode finds,
# and a correct twin beside each, run under Wine with QUORV_CHECK=1. A
# program states what its report must say in its own source:
#   /* findings: N */        the number of reports (0 for a twin)
#   /* expect: REGEX */      a line of the report matches REGEX (grep -E);
#                            {NAME} stands for the file:line marked
#   /* site: NAME */         on the line a reported site must name
#   /* exit: N */            the program's exit code (default 0)
#   /* env: VAR=VALUE */     more of its environment
# The report's image+0x... sites are turned into file:line with the
# toolchain's addr2line before the lines are matched, so a site that is
# off by a line fails. The programs are built with -g for that.
# The toolchain's own: the name of its compiler, gcc made addr2line.
string(REGEX REPLACE "gcc(-[a-z0-9]+)?$" "addr2line" QUORV_ADDR2LINE ${CMAKE_C_COMPILER})

# quorv_add_check(name [ENV VAR=VALUE...]): tests/check/<name>.c, run as
# the test check_<name>.
function(quorv_add_check name)
    cmake_parse_arguments(C "" "" "ENV" ${ARGN})
    set(source ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${name}.c)
    set(target check_${name})
    add_executable(${target} ${source})
    target_compile_options(${target} PRIVATE -g -O1 -fno-omit-frame-pointer -fno-inline -Wall -Wextra)
    target_compile_definitions(${target} PRIVATE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601)
    target_link_libraries(${target} PRIVATE ${QUORV_PROGRAM_LIBRARY})
    target_link_options(${target} PRIVATE ${QUORV_STATIC_RUNTIME})
    add_test(NAME ${target}
        COMMAND bash ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/run_check.sh
            ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${target}> ${source}
            ${QUORV_ADDR2LINE} ${QUORV_OBJDUMP} ${CMAKE_CURRENT_BINARY_DIR}/check-reports ${C_ENV})
    math(EXPR t "120 * ${quorv_timeout_multiplier}")
    set_tests_properties(${target} PROPERTIES TIMEOUT ${t})
endfunction()

file(GLOB quorv_check_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.c)
foreach(src ${quorv_check_sources})
    get_filename_component(name ${src} NAME_WE)
    quorv_add_check(${name})
endforeach()
