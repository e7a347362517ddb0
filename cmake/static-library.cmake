# libquorv.a: the sources of quorv.dll compiled a second time with
# QUORV_STATIC, which gives the library the loader's notifications through
# the image's TLS callbacks instead of a DLL entry point. It is built with
# the DLL's own definitions, options and include folders; programs that
# link it see QUORV_STATIC too, and declare the functions without
# dllimport. One small source per export adds the import pointer that a
# program compiled for the DLL calls through (src/frame/import_pointer.h).
# Included from the top-level CMakeLists.txt after the quorv target.
set(quorv_pointer_sources)
foreach(name IN LISTS QUORV_EXPORT_NAMES)
    if(name STREQUAL "_errno")
        continue()
    endif()
    set(source ${PROJECT_BINARY_DIR}/import_pointers/${name}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT
         "// Made by the build from src/quorv.def.\n#define QUORV_IMPORTED ${name}\n#include \"frame/import_pointer.h\"\n")
    list(APPEND quorv_pointer_sources ${source})
endforeach()

add_library(quorv_static STATIC ${QUORV_SOURCES} ${quorv_pointer_sources})
set_target_properties(quorv_static PROPERTIES OUTPUT_NAME quorv)
target_compile_definitions(quorv_static
    PRIVATE $<TARGET_PROPERTY:quorv,COMPILE_DEFINITIONS>
    PUBLIC  QUORV_STATIC)
target_compile_options(quorv_static PRIVATE $<TARGET_PROPERTY:quorv,COMPILE_OPTIONS>)
target_include_directories(quorv_static
    PRIVATE $<TARGET_PROPERTY:quorv,INCLUDE_DIRECTORIES>
    PUBLIC  $<BUILD_INTERFACE:${QUORV_INCLUDE_DIR}>)

# The demo and the test programs link quorv.dll, or with QUORV_TEST_STATIC
# (the mingw32-static preset) this library: the suite then runs against
# the static build.
option(QUORV_TEST_STATIC "Link the demo and the test programs with the static library" OFF)
if(QUORV_TEST_STATIC)
    set(QUORV_PROGRAM_LIBRARY quorv_static)
else()
    set(QUORV_PROGRAM_LIBRARY quorv)
endif()
