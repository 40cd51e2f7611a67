# `cmake --install <build> --prefix <prefix>` lays out the installed application:
#
#   <prefix>/lib/quorvane/quorvane          the executable; a real device worker
#                                           (quorvane-mobile-bridge) goes beside it, and an update
#                                           replaces the files of this directory
#   <prefix>/bin/quorvane                   a relative link to it
#   <prefix>/share/applications/app.quorvane.desktop.desktop
#   <prefix>/share/icons/hicolor/<size>/apps/app.quorvane.desktop.png
#   <prefix>/lib/quorvane/app.quorvane.desktop.metainfo.xml
#   <prefix>/share/metainfo/app.quorvane.desktop.metainfo.xml   a relative link to it
#
# The worker is never installed from here: only a real one belongs beside the executable.
set(QUORVANE_INSTALL_APPDIR "lib/quorvane" CACHE STRING
    "Directory, relative to the prefix, of the executable and the files an update replaces")
set(app_id "app.quorvane.desktop")
set(app_config_dir ${PROJECT_SOURCE_DIR}/app-config)

install(TARGETS quorvane RUNTIME DESTINATION ${QUORVANE_INSTALL_APPDIR})

# bin/quorvane, a relative link to the executable, made in the build tree and installed as a link.
set(staging ${CMAKE_BINARY_DIR}/install-staging)
file(RELATIVE_PATH link_target ${CMAKE_BINARY_DIR}/bin
    ${CMAKE_BINARY_DIR}/${QUORVANE_INSTALL_APPDIR}/quorvane)
file(MAKE_DIRECTORY ${staging}/bin)
file(CREATE_LINK ${link_target} ${staging}/bin/quorvane SYMBOLIC)
install(FILES ${staging}/bin/quorvane DESTINATION bin)

# The AppStream metadata names the version, so it lives with the files an update replaces and the
# desktop finds it through a link, which then names the new version.
file(RELATIVE_PATH metainfo_link_target ${CMAKE_BINARY_DIR}/share/metainfo
    ${CMAKE_BINARY_DIR}/${QUORVANE_INSTALL_APPDIR}/${app_id}.metainfo.xml)
file(MAKE_DIRECTORY ${staging}/share/metainfo)
file(CREATE_LINK ${metainfo_link_target} ${staging}/share/metainfo/${app_id}.metainfo.xml SYMBOLIC)
install(FILES ${staging}/share/metainfo/${app_id}.metainfo.xml DESTINATION share/metainfo)

# The desktop entry names the installed executable by its absolute path, so it is written at
# install time, for the prefix given then, and installed from the build tree like every other file
# (so that install_manifest.txt lists it).
install(CODE "set(QUORVANE_DESKTOP_TEMPLATE \"${app_config_dir}/${app_id}.desktop.in\")
set(QUORVANE_DESKTOP_STAGING \"${staging}/${app_id}.desktop\")
set(QUORVANE_APP_ID \"${app_id}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_desktop_entry.cmake)

# Icons at the sizes the bundle declares, drawn at build time into ${QUORVANE_ICONS_DIR}.
foreach(icon IN ITEMS "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:128x128@2")
    string(REPLACE ":" ";" parts "${icon}")
    list(GET parts 0 file)
    list(GET parts 1 folder)
    install(FILES ${QUORVANE_ICONS_DIR}/${file}
        DESTINATION share/icons/hicolor/${folder}/apps RENAME ${app_id}.png)
endforeach()

# AppStream metadata with this build's version as its release.
string(TIMESTAMP release_date "%Y-%m-%d" UTC)
set(QUORVANE_RELEASE_DATE ${release_date})
configure_file(${app_config_dir}/${app_id}.metainfo.xml.in
    ${CMAKE_BINARY_DIR}/app-config/${app_id}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/app-config/${app_id}.metainfo.xml
    DESTINATION ${QUORVANE_INSTALL_APPDIR})

# The layout and its validation by desktop-file-validate and appstreamcli, in every test run.
if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
    add_test(NAME install_layout
        COMMAND ${PROJECT_SOURCE_DIR}/tests/install/check-install ${CMAKE_BINARY_DIR})
    # It installs the application, which only the default tree builds (the sanitizer trees build
    # the test targets alone), so their presets leave this label out.
    set_tests_properties(install_layout PROPERTIES LABELS install)
endif()
