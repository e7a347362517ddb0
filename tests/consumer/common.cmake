# Shared by the consumer scripts (run.cmake, dropin.cmake): failures that
# are counted and reported at the end, commands that must work, and the
# programs built, run under Wine.
# The including script sets WORK_DIR, WINE_RUN and prefix (the installed
# quorv), and may set CRT and DLL_NAME (as image-tables.cmake says) and
# CC_FLAGS (what the toolchain adds to every compile and link for its C
# runtime, one string).
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/image-tables.cmake)
separate_arguments(cc_flags UNIX_COMMAND "${CC_FLAGS}")

# run(<what> COMMAND ...): runs a command in WORK_DIR, fails loudly.
function(run what)
    execute_process(${ARGN} WORKING_DIRECTORY ${WORK_DIR}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
    endif()
    string(STRIP "${out}" out)
    string(LENGTH "${out}" length)
    if(length GREATER 0 AND length LESS 300)
        message(STATUS "${what}: ${out}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

# Runs each Windows program with quorv's DLL beside it under Wine.
function(run_programs dir)
    foreach(exe IN LISTS ARGN)
        if(NOT EXISTS ${dir}/${DLL_NAME})
            file(COPY ${prefix}/bin/${DLL_NAME} DESTINATION ${dir})
        endif()
        run("${exe}" COMMAND ${WINE_RUN} ${dir}/${exe})
    endforeach()
endfunction()

# Runs each program that links the library in, with no quorv DLL beside it.
function(run_linked_in dir)
    file(REMOVE ${dir}/quorv.dll ${dir}/quorv-ucrt.dll)
    foreach(exe IN LISTS ARGN)
        run("${exe}" COMMAND ${WINE_RUN} ${dir}/${exe})
    endforeach()
endfunction()
