# Install-time part of cmake/install.cmake: the bin/quorvane link and the desktop entry, which
# depend on the prefix given to `cmake --install`.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

file(MAKE_DIRECTORY "${root}/bin")
message(STATUS "Installing: ${root}/bin/quorvane -> ${QUORVANE_LINK_TARGET}")
file(CREATE_LINK "${QUORVANE_LINK_TARGET}" "${root}/bin/quorvane" SYMBOLIC)

# The AppStream metadata where the desktop looks for it, a link to the copy an update replaces.
set(metainfo "${root}/share/metainfo/${QUORVANE_APP_ID}.metainfo.xml")
file(MAKE_DIRECTORY "${root}/share/metainfo")
message(STATUS "Installing: ${metainfo} -> ${QUORVANE_METAINFO_LINK_TARGET}")
file(CREATE_LINK "${QUORVANE_METAINFO_LINK_TARGET}" "${metainfo}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${metainfo}")

# Exec holds the path quoted as desktop entries quote an argument: ", `, $ and \ escaped by a
# backslash; then, as in every string value, each backslash doubled.
set(exec_path "${CMAKE_INSTALL_PREFIX}/bin/quorvane")
string(REPLACE "\\" "\\\\" exec_path "${exec_path}")
foreach(reserved "\"" "`" "$")
    string(REPLACE "${reserved}" "\\${reserved}" exec_path "${exec_path}")
endforeach()
string(REPLACE "\\" "\\\\" exec_path "${exec_path}")
set(QUORVANE_EXEC "\"${exec_path}\"")
set(entry "${root}/share/applications/${QUORVANE_APP_ID}.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${QUORVANE_DESKTOP_TEMPLATE}" "${entry}" @ONLY)
