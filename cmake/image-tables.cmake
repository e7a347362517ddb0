# Shared by the scripts (cmake -P) that read built images: check-binaries.cmake
# and the consumer checks (tests/consumer). The including script may set CRT
# (msvcrt, the default, or ucrt) and DLL_NAME (the DLL's file name, quorv.dll
# by default). This sets crt_dll, the C runtime DLL that quorv's DLL imports,
# and crt_names, a pattern of every name a program may import that runtime
# by (a program of the UCRT may use its api-ms-win-crt-* names); the other
# flavour's runtime matches neither. Failures are counted (fail) and
# reported by the script at the end.
if(NOT CRT)
    set(CRT msvcrt)
endif()
if(NOT DLL_NAME)
    set(DLL_NAME quorv.dll)
endif()
if(CRT STREQUAL "ucrt")
    set(crt_dll ucrtbase.dll)
    set(crt_names "^(ucrtbase\\.dll|api-ms-win-crt-[a-z0-9-]+\\.dll)$")
elseif(CRT STREQUAL "msvcrt")
    set(crt_dll msvcrt.dll)
    set(crt_names "^msvcrt\\.dll$")
else()
    message(FATAL_ERROR "CRT must be msvcrt or ucrt, not ${CRT}")
endif()

set(failures 0)
macro(fail msg)
    message(SEND_ERROR "${msg}")
    math(EXPR failures "${failures} + 1")
endmacro()

# quorv_image_imports(<var> <dump>): the DLLs that an image imports, in
# lower case, from its objdump -p dump.
function(quorv_image_imports var dump)
    string(REGEX MATCHALL "DLL Name: [^\n]+" entries "${dump}")
    set(imports)
    foreach(entry IN LISTS entries)
        string(REGEX REPLACE "DLL Name: " "" dll "${entry}")
        string(STRIP "${dll}" dll)
        string(TOLOWER "${dll}" dll)
        list(APPEND imports ${dll})
    endforeach()
    set(${var} ${imports} PARENT_SCOPE)
endfunction()
