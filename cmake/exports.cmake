# The names quorv.dll exports, read from the module-definition file: the
# words after EXPORTS, one a line, before any '=' (an export renamed from
# an internal function keeps its exported name); comments after ';'.
function(quorv_export_names out def_file)
    file(STRINGS ${def_file} lines)
    set(names)
    set(in_exports FALSE)
    foreach(line IN LISTS lines)
        string(REGEX REPLACE ";.*$" "" line "${line}")
        string(STRIP "${line}" line)
        if(line STREQUAL "EXPORTS")
            set(in_exports TRUE)
        elseif(in_exports AND NOT line STREQUAL "")
            string(REGEX REPLACE "[ \t=@].*$" "" name "${line}")
            list(APPEND names ${name})
        endif()
    endforeach()
    set(${out} ${names} PARENT_SCOPE)
endfunction()
