# Whether a text is a semantic version as the application reads one at start-up (SemVer::parse,
# src/base/semver.cpp), so that the configure refuses what the built application would refuse:
#
#   quorvane_is_semver(<text> <result-variable>)
#
# As a script, `VERSION=<text> cmake -P cmake/semver.cmake` fails when <text> is none; a test of the
# domain suite holds the two readings to each other. (The text comes from the environment because
# cmake trims the value of a -D.)
function(quorvane_is_semver text result)
    set(${result} FALSE PARENT_SCOPE)
    # Three numbers without leading zeros, then a pre-release and build metadata, each
    # dot-separated identifiers of letters, digits and "-".
    if(NOT text MATCHES
       "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(-([0-9A-Za-z.-]+))?(\\+([0-9A-Za-z.-]+))?$")
        return()
    endif()
    set(pre "${CMAKE_MATCH_5}")
    set(build "${CMAKE_MATCH_7}")
    # Each number fits in 64 bits.
    foreach(number "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}" "${CMAKE_MATCH_3}")
        string(LENGTH "${number}" digits)
        if(digits GREATER 20 OR (digits EQUAL 20 AND number STRGREATER "18446744073709551615"))
            return()
        endif()
    endforeach()
    # No identifier is empty; a numeric one of the pre-release has no leading zero.
    foreach(part "${pre}" "${build}")
        if(part MATCHES "^\\.|\\.\\.|\\.$")
            return()
        endif()
    endforeach()
    if(".${pre}." MATCHES "\\.0[0-9]+\\.")
        return()
    endif()
    set(${result} TRUE PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    quorvane_is_semver("$ENV{VERSION}" valid)
    if(NOT valid)
        message(FATAL_ERROR "not a semantic version: $ENV{VERSION}")
    endif()
endif()
