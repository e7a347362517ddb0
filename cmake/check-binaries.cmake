# Reads the PE export and import tables of everything in BIN_DIR with
# objdump and fails when quorv's DLL exports differ from the .def list,
# when any binary imports a DLL outside the allowed set, or when a program
# takes _errno from quorv's DLL instead of its C runtime.
# Run with: OBJDUMP DEF_FILE BIN_DIR [PROGRAMS_STATIC] [CRT] [DLL_NAME]
# CRT is the C runtime of the build, msvcrt (the default) or ucrt; DLL_NAME
# the DLL's file name (quorv.dll, or quorv-ucrt.dll for the UCRT).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/image-tables.cmake)
string(TOLOWER "${DLL_NAME}" dll_name_lower)

# The library itself needs only the kernel and its C runtime, and imports
# that one. Test programs may also use WinSock (to check last-error
# preservation), advapi32 (the tokens of the clock-setting checks) and
# quorv's DLL, unless PROGRAMS_STATIC says that they link the static
# library.
set(library_dlls kernel32.dll ${crt_dll})
set(program_dlls kernel32.dll ws2_32.dll advapi32.dll)
if(NOT PROGRAMS_STATIC)
    list(APPEND program_dlls ${dll_name_lower})
endif()

include(${CMAKE_CURRENT_LIST_DIR}/exports.cmake)
quorv_export_names(def_names ${DEF_FILE})
list(SORT def_names)

file(GLOB binaries ${BIN_DIR}/*.exe ${BIN_DIR}/*.dll)
if(NOT EXISTS ${BIN_DIR}/${DLL_NAME})
    fail("${DLL_NAME} not found in ${BIN_DIR}")
endif()

foreach(bin IN LISTS binaries)
    execute_process(COMMAND ${OBJDUMP} -p ${bin} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        fail("objdump failed on ${bin}")
        continue()
    endif()
    get_filename_component(bin_name ${bin} NAME)
    string(TOLOWER "${bin_name}" bin_lower)
    quorv_image_imports(imported "${dump}")
    foreach(dll IN LISTS imported)
        if(bin_lower STREQUAL dll_name_lower)
            list(FIND library_dlls ${dll} found)
        elseif(dll MATCHES "${crt_names}")
            set(found 0)
        else()
            list(FIND program_dlls ${dll} found)
        endif()
        if(found EQUAL -1)
            fail("${bin_name} imports ${dll}, which is not allowed")
        endif()
    endforeach()
    if(bin_lower STREQUAL dll_name_lower AND NOT crt_dll IN_LIST imported)
        fail("${bin_name} does not import its C runtime ${crt_dll}")
    endif()
    # A program's errno is its runtime's: no import library of quorv's may
    # give it _errno. The names imported from a DLL follow its "DLL Name"
    # line, up to the next one.
    string(REGEX MATCH "DLL Name: ${DLL_NAME}\n(.*)" from_quorv "${dump}")
    string(REGEX REPLACE "\n[ \t]*DLL Name: .*$" "" from_quorv "${from_quorv}")
    if(NOT bin_lower STREQUAL dll_name_lower AND from_quorv MATCHES "[ \t]_errno\n")
        fail("${bin_name} takes _errno from ${DLL_NAME}, not from its C runtime")
    endif()

    if(bin_lower STREQUAL dll_name_lower)
        # The export name table: rows "\t[   n] name" after the table heading
        # (the heading of the same name in the summary above has no rows).
        string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
        set(exported)
        if(NOT at EQUAL -1)
            string(SUBSTRING "${dump}" ${at} -1 table)
            string(REGEX REPLACE "\n[ \t]*\n.*$" "" table "${table}")
            string(REGEX MATCHALL "\\[ *[0-9]+\\] [A-Za-z_][A-Za-z0-9_@]*" rows "${table}")
            foreach(row IN LISTS rows)
                string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${row}")
                list(APPEND exported ${name})
            endforeach()
        endif()
        list(SORT exported)
        set(missing ${def_names})
        list(REMOVE_ITEM missing ${exported})
        set(extra ${exported})
        list(REMOVE_ITEM extra ${def_names})
        if(missing)
            fail("${DLL_NAME} lacks exports listed in the .def: ${missing}")
        endif()
        if(extra)
            fail("${DLL_NAME} exports names missing from the .def: ${extra}")
        endif()
        list(LENGTH exported n)
        message(STATUS "${DLL_NAME} exports ${n} functions")
    endif()
endforeach()

if(failures GREATER 0)
    message(FATAL_ERROR "${failures} binary check(s) failed")
endif()
message(STATUS "binary check passed for ${BIN_DIR}")
