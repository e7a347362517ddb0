# Links one program per export of the static library, each calling that
# function alone, and checks that the image carries the library's TLS
# callback: without it a program would use the library unattached, and the
# threads it did not create would end without their destructors. Attribute
# objects are the exception: plain records that need nothing of the
# process-wide state, their functions may come without it.
# Run by ctest with: CC NM LIBRARY DEF_FILE WORK_DIR [CC_FLAGS]
cmake_minimum_required(VERSION 3.25)
separate_arguments(cc_flags UNIX_COMMAND "${CC_FLAGS}")
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/exports.cmake)
quorv_export_names(names ${DEF_FILE})

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(missing)
set(checked 0)
foreach(name IN LISTS names)
    if(name STREQUAL "_errno" OR name MATCHES "attr_")
        continue()
    endif()
    file(WRITE ${WORK_DIR}/use.c "extern void ${name}(void);\nint main(void) { ${name}(); return 0; }\n")
    execute_process(COMMAND ${CC} ${cc_flags} ${WORK_DIR}/use.c ${LIBRARY} -o ${WORK_DIR}/use.exe
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(SEND_ERROR "a program calling ${name} does not link:\n${err}")
        continue()
    endif()
    execute_process(COMMAND ${NM} ${WORK_DIR}/use.exe OUTPUT_VARIABLE symbols)
    if(NOT symbols MATCHES "[ \t]_?quorv_tls_notification\n")
        list(APPEND missing ${name})
    endif()
    math(EXPR checked "${checked} + 1")
endforeach()
if(missing)
    message(FATAL_ERROR "programs calling these come without the TLS callback: ${missing}")
endif()
message(STATUS "${checked} exports each bring the TLS callback")
