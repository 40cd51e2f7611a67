# Install-time part of cmake/install.cmake: the desktop entry, which names the executable under the
# prefix given to `cmake --install`.
if(NOT QUORVANE_DESKTOP_STAGING)
    message(FATAL_ERROR "this tree's install rules are older than cmake/: build it again first")
endif()

# Exec holds the path quoted as desktop entries quote an argument: each % doubled (a lone one would
# start a field code), then ", `, $ and \ escaped by a backslash; then, as in every string value,
# each backslash doubled.
set(exec_path "${CMAKE_INSTALL_PREFIX}/bin/quorvane")
string(REPLACE "%" "%%" exec_path "${exec_path}")
string(REPLACE "\\" "\\\\" exec_path "${exec_path}")
foreach(reserved "\"" "`" "$")
    string(REPLACE "${reserved}" "\\${reserved}" exec_path "${exec_path}")
endforeach()
string(REPLACE "\\" "\\\\" exec_path "${exec_path}")
set(QUORVANE_EXEC "\"${exec_path}\"")
# GLib looks for the program of an Exec line before it reads the field codes, so it would look for
# a name with %% in it and drop the entry; through env it finds a program, and hands on the path
# with the % restored.
if(CMAKE_INSTALL_PREFIX MATCHES "%")
    set(QUORVANE_EXEC "env ${QUORVANE_EXEC}")
endif()
configure_file("${QUORVANE_DESKTOP_TEMPLATE}" "${QUORVANE_DESKTOP_STAGING}" @ONLY)
file(INSTALL "${QUORVANE_DESKTOP_STAGING}" DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications")
