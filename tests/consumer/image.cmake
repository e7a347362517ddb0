# quorv_check_image(<exe> DLL|STATIC [<what>]): what a program built
# against quorv is made of. It imports system DLLs only, of them the C
# runtime of the tree (CRT) and never the other one, and quorv's DLL
# (DLL_NAME) when linked with the DLL (none of quorv when linked
# statically). Linked
# statically, the threads code in it must be quorv's: the library's TLS
# callback is there, and every POSIX threads function the image defines is
# one that libquorv.a defines.
# The including script sets OBJDUMP, NM and LIBRARY (libquorv.a) and has a
# macro fail(message); common.cmake sets CRT, DLL_NAME and crt_names.
function(quorv_check_image exe kind)
    set(what "${ARGN}")
    if(what STREQUAL "")
        get_filename_component(what ${exe} NAME)
    endif()
    execute_process(COMMAND ${OBJDUMP} -p ${exe} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what}: objdump failed on ${exe}")
    endif()
    quorv_image_imports(imports "${dump}")
    set(allowed kernel32.dll)
    if(kind STREQUAL "DLL")
        list(APPEND allowed ${DLL_NAME})
        if(NOT "${DLL_NAME}" IN_LIST imports)
            fail("${what}: does not import ${DLL_NAME} (imports: ${imports})")
        endif()
    endif()
    foreach(dll IN LISTS imports)
        if(NOT dll IN_LIST allowed AND NOT dll MATCHES "${crt_names}")
            fail("${what}: imports ${dll}")
        endif()
    endforeach()
    if(NOT kind STREQUAL "STATIC")
        set(failures ${failures} PARENT_SCOPE)
        return()
    endif()

    execute_process(COMMAND ${NM} ${exe} OUTPUT_VARIABLE symbols)
    if(NOT symbols MATCHES "[ \t]_?quorv_tls_notification\n")
        fail("${what}: the library's TLS callback is not in the image")
    endif()
    execute_process(COMMAND ${NM} --defined-only ${LIBRARY} OUTPUT_VARIABLE ours)
    string(REGEX MATCHALL "[ \t]T _?(pthread|sem|sched)_[A-Za-z0-9_]*" defined "${symbols}")
    foreach(entry IN LISTS defined)
        string(REGEX REPLACE "^[ \t]T " "" name "${entry}")
        if(NOT ours MATCHES "[ \t]T ${name}\n")
            fail("${what}: defines ${name}, which is not quorv's")
        endif()
    endforeach()
    set(failures ${failures} PARENT_SCOPE)
endfunction()
