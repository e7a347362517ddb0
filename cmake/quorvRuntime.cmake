# Which C runtime the project that looks for quorv builds for, so that the
# package of one runtime's tree can refuse the programs of the other:
# _quorv_consumer_crt(<out>) sets <out> to ucrt, msvcrt, or nothing when it
# cannot tell (the project has enabled neither C nor C++). MSVC, clang-cl
# and clang for an MSVC target build for the Universal C Runtime; a
# MinGW-w64 compiler builds for the runtime its headers declare, with the
# project's flags (_UCRT is defined for the UCRT). The answer is kept in the
# cache for the compiler and flags it was found with.
function(_quorv_consumer_crt out)
    set(lang "")
    foreach(candidate C CXX)
        if(CMAKE_${candidate}_COMPILER_LOADED)
            set(lang ${candidate})
            break()
        endif()
    endforeach()
    if(lang STREQUAL "")
        set(${out} "" PARENT_SCOPE)
        return()
    endif()
    if(MSVC OR CMAKE_${lang}_SIMULATE_ID STREQUAL "MSVC"
       OR CMAKE_${lang}_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
        set(${out} ucrt PARENT_SCOPE)
        return()
    endif()
    set(key "${CMAKE_${lang}_COMPILER}|${CMAKE_${lang}_FLAGS}")
    if(NOT DEFINED QUORV_CONSUMER_CRT OR NOT QUORV_CONSUMER_CRT_KEY STREQUAL key)
        if(lang STREQUAL "C")
            set(source ${CMAKE_BINARY_DIR}/CMakeFiles/quorv-crt/crt.c)
        else()
            set(source ${CMAKE_BINARY_DIR}/CMakeFiles/quorv-crt/crt.cpp)
        endif()
        file(WRITE ${source} "#include <stdlib.h>\n#ifndef _UCRT\n#error msvcrt\n#endif\nint quorv_crt_probe;\n")
        set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
        try_compile(ucrt ${CMAKE_BINARY_DIR}/CMakeFiles/quorv-crt/build ${source})
        if(ucrt)
            set(crt ucrt)
        else()
            set(crt msvcrt)
        endif()
        set(QUORV_CONSUMER_CRT ${crt} CACHE INTERNAL "The C runtime the project builds for")
        set(QUORV_CONSUMER_CRT_KEY "${key}" CACHE INTERNAL "The compiler and flags it was found with")
    endif()
    set(${out} ${QUORV_CONSUMER_CRT} PARENT_SCOPE)
endfunction()
