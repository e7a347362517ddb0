# Reads quorv's version from include/quorv_config.h, the one place that
# holds it, into QUORV_VERSION (MAJOR.MINOR.PATCH). Included before
# project(), so it uses nothing but file() and string().
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../include/quorv_config.h quorv_version_lines
     REGEX "^#define QUORV_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+$")
foreach(part MAJOR MINOR PATCH)
    set(quorv_version_${part})
    foreach(line IN LISTS quorv_version_lines)
        if(line MATCHES "^#define QUORV_VERSION_${part} +([0-9]+)$")
            set(quorv_version_${part} ${CMAKE_MATCH_1})
        endif()
    endforeach()
    if(quorv_version_${part} STREQUAL "")
        message(FATAL_ERROR "include/quorv_config.h has no QUORV_VERSION_${part} line")
    endif()
endforeach()
set(QUORV_VERSION ${quorv_version_MAJOR}.${quorv_version_MINOR}.${quorv_version_PATCH})
