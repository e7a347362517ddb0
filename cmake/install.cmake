# Installation: the DLL, its two import libraries (MinGW's libquorv.dll.a
# and an MSVC-style quorv.lib), the static library libquorv.a, the same two
# again under the names -lpthread and -pthread find, the public headers, a
# CMake package (find_package(quorv CONFIG) -> quorv::quorv and
# quorv::quorv_static) and pkg-config files (quorv, quorv-static).
# Included from the top-level CMakeLists.txt after the quorv target.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUORV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorv)
# Each machine and each C runtime has a tree of its own, with the same file
# names but the DLL's; the package files name the tree's machine and
# runtime.
if(QUORV_ARCH STREQUAL "x86")
    set(QUORV_ARCH_DESCRIPTION "32-bit Windows on x86")
else()
    set(QUORV_ARCH_DESCRIPTION "64-bit Windows on x86-64")
endif()
if(QUORV_CRT STREQUAL "ucrt")
    set(QUORV_CRT_DESCRIPTION "the Universal C Runtime (ucrtbase.dll)")
else()
    set(QUORV_CRT_DESCRIPTION "msvcrt.dll")
endif()

# ------------------------------------------------------------ version resource
configure_file(${PROJECT_SOURCE_DIR}/src/version.rc.in
               ${PROJECT_BINARY_DIR}/quorv_version.rc @ONLY)

# ------------------------------------------------------------ MSVC import library
# dlltool reads a module-definition file. Ours also names exports that are
# not built yet (";;" lines, comments to dlltool) and renames one
# (_errno=quorv_errno): the import library carries the exported names only,
# from a copy that keeps the names before '='. It leaves out _errno, as
# libquorv.dll.a does (PRIVATE in the .def): a linker that finds _errno in
# quorv.lib before the runtime's default library would bind the program's
# errno to quorv's DLL, which answers with its own runtime's cell; for a
# program of the other runtime that is not its own.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/quorv.def)
set(quorv_import_def "LIBRARY ${QUORV_DLL_NAME}\nEXPORTS\n")
foreach(name IN LISTS QUORV_EXPORT_NAMES)
    if(NOT name STREQUAL "_errno")
        string(APPEND quorv_import_def "    ${name}\n")
    endif()
endforeach()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/quorv-import.def CONTENT "${quorv_import_def}")

# Made for the machine of this build. On x86, dlltool's members carry no
# safe-exception-handler mark, so a link with /SAFESEH (the Visual Studio
# default there) would refuse them; import thunks have no handlers, and the
# absolute symbol @feat.00 = 1 that MSVC puts in every compatible object
# says so. x86-64 has no such table: its handlers are in unwind data.
find_program(QUORV_DLLTOOL NAMES ${CMAKE_DLLTOOL} dlltool)
find_program(QUORV_OBJCOPY NAMES ${CMAKE_OBJCOPY} objcopy)
if(QUORV_ARCH STREQUAL "x86")
    set(quorv_dlltool_machine i386)
    set(quorv_implib_mark ${QUORV_OBJCOPY} --add-symbol @feat.00=1,local)
else()
    set(quorv_dlltool_machine i386:x86-64)
    set(quorv_implib_mark ${QUORV_OBJCOPY})
endif()
if(QUORV_DLLTOOL AND QUORV_OBJCOPY)
    set(QUORV_MSVC_IMPLIB ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/quorv.lib)
    add_custom_command(OUTPUT ${QUORV_MSVC_IMPLIB}
        COMMAND ${QUORV_DLLTOOL} --machine ${quorv_dlltool_machine} --dllname ${QUORV_DLL_NAME}
                --input-def ${PROJECT_BINARY_DIR}/quorv-import.def
                --output-lib ${PROJECT_BINARY_DIR}/quorv-dlltool.lib
        COMMAND ${quorv_implib_mark} ${PROJECT_BINARY_DIR}/quorv-dlltool.lib ${QUORV_MSVC_IMPLIB}
        DEPENDS ${PROJECT_BINARY_DIR}/quorv-import.def
        COMMENT "Making the MSVC import library quorv.lib (${QUORV_ARCH})"
        VERBATIM)
    add_custom_target(quorv_msvc_implib ALL DEPENDS ${QUORV_MSVC_IMPLIB})
    add_dependencies(quorv_msvc_implib quorv)
else()
    message(WARNING "dlltool or objcopy not found: quorv.lib (the MSVC import library) is not made")
endif()

# ------------------------------------------------------------ files
target_include_directories(quorv PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_include_directories(quorv_static PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS quorv quorv_static EXPORT quorvTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# A build pointed at this prefix (its include and lib folders first on the
# search paths) gets quorv from -lpthread and -pthread, which links
# -lpthread; without these the linker would go on to the toolchain's own
# threads library. As for any library, ld takes the import library unless
# the link is -static, and then the static one.
install(FILES $<TARGET_LINKER_FILE:quorv> DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RENAME libpthread.dll.a)
install(FILES $<TARGET_FILE:quorv_static> DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RENAME libpthread.a)
if(QUORV_MSVC_IMPLIB)
    install(FILES ${QUORV_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
# All of include/: the three public headers, the two they include, and the
# stand-ins that keep the runtime's <time.h>, <unistd.h> and <signal.h> off
# any other threads library's headers.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

# ------------------------------------------------------------ CMake package
install(EXPORT quorvTargets NAMESPACE quorv:: DESTINATION ${QUORV_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quorvConfig.cmake.in
    ${PROJECT_BINARY_DIR}/quorvConfig.cmake
    INSTALL_DESTINATION ${QUORV_CMAKE_DIR})
# 0.x releases keep their interface within a minor version only. The
# version file also refuses a project of the other C runtime, as it
# refuses one of the other machine: find_package then goes on to the next
# tree on its search path.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorvConfigVersionBasic.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
file(READ ${PROJECT_BINARY_DIR}/quorvConfigVersionBasic.cmake quorv_version_file)
string(APPEND quorv_version_file "
# This tree serves the programs of one C runtime (${QUORV_CRT}).
if(NOT PACKAGE_VERSION_UNSUITABLE)
  include(\"\${CMAKE_CURRENT_LIST_DIR}/quorvRuntime.cmake\")
  _quorv_consumer_crt(quorv_consumer_crt)
  if(quorv_consumer_crt AND NOT quorv_consumer_crt STREQUAL \"${QUORV_CRT}\")
    set(PACKAGE_VERSION \"\${PACKAGE_VERSION} (${QUORV_CRT})\")
    set(PACKAGE_VERSION_UNSUITABLE TRUE)
  endif()
  unset(quorv_consumer_crt)
endif()
")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/quorvConfigVersion.cmake CONTENT "${quorv_version_file}" @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorvConfig.cmake ${PROJECT_BINARY_DIR}/quorvConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/quorvRuntime.cmake
              ${CMAKE_CURRENT_LIST_DIR}/quorv-link.cmake
        DESTINATION ${QUORV_CMAKE_DIR})

# ------------------------------------------------------------ pkg-config
# quorv-static.pc rather than --static semantics: the static build needs
# its own compile flag (QUORV_STATIC) and names the archive itself, since
# -lquorv finds the import library first.
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorv.pc.in ${PROJECT_BINARY_DIR}/quorv.pc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorv-static.pc.in ${PROJECT_BINARY_DIR}/quorv-static.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorv.pc ${PROJECT_BINARY_DIR}/quorv-static.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# ------------------------------------------------------------ documentation
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/reference.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
