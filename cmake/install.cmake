# Install layout (GNUInstallDirs): programs in bin, the native library in a private folder of
# lib, resources under share/tarnwick. The programs find both relative to their own folder, so an
# installed tree can be moved as a whole.
set(TARNWICK_APP_ID org.tarnwick.Tarnwick)
# Packaging installs what the build made; it never starts a build of the test suites itself.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(TARNWICK_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/tarnwick)
set(TARNWICK_INSTALL_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/tarnwick)

if(TARGET tarnwick)
    install(TARGETS tarnwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET tarnwick-cli)
    install(TARGETS tarnwick-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET aead_engine)
    install(TARGETS aead_engine LIBRARY DESTINATION ${TARNWICK_INSTALL_PRIVATE_LIBDIR} NAMELINK_SKIP)
endif()

install(FILES ${CMAKE_SOURCE_DIR}/assets/tarnwick.ico DESTINATION ${TARNWICK_INSTALL_DATADIR}/assets)
if(EXISTS ${CMAKE_SOURCE_DIR}/release)
    install(DIRECTORY ${CMAKE_SOURCE_DIR}/release DESTINATION ${TARNWICK_INSTALL_DATADIR})
endif()

# Desktop integration: menu entry, software-centre metadata, icons in the freedesktop sizes.
configure_file(${CMAKE_SOURCE_DIR}/assets/tarnwick.desktop.in
               ${CMAKE_BINARY_DIR}/${TARNWICK_APP_ID}.desktop @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/assets/tarnwick.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/${TARNWICK_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/${TARNWICK_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_BINARY_DIR}/${TARNWICK_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${TARNWICK_ICON_DIR}/scalable/${TARNWICK_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size IN LISTS TARNWICK_ICON_SIZES)
    install(FILES ${TARNWICK_ICON_DIR}/${size}x${size}/${TARNWICK_APP_ID}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# Manual pages and shell completion, where the tree has them.
file(GLOB TARNWICK_MAN_PAGES ${CMAKE_SOURCE_DIR}/man/*.1)
foreach(page IN LISTS TARNWICK_MAN_PAGES)
    get_filename_component(_name ${page} NAME)
    set(_gz ${CMAKE_BINARY_DIR}/man/${_name}.gz)
    add_custom_command(OUTPUT ${_gz}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
        COMMAND gzip -9 -n -c ${page} > ${_gz}
        DEPENDS ${page} VERBATIM)
    list(APPEND _man_outputs ${_gz})
    install(FILES ${_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
if(_man_outputs)
    add_custom_target(tarnwick_man_pages ALL DEPENDS ${_man_outputs})
endif()
# bash-completion loads a command's completion from a file named after the command.
file(GLOB TARNWICK_COMPLETIONS ${CMAKE_SOURCE_DIR}/completion/*.bash)
foreach(completion IN LISTS TARNWICK_COMPLETIONS)
    get_filename_component(_command ${completion} NAME_WE)
    install(FILES ${completion} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${_command})
endforeach()

# Debian wants the licence and a compressed changelog in the package's doc folder.
set(_docdir ${CMAKE_INSTALL_DATADIR}/doc/tarnwick)
configure_file(${CMAKE_SOURCE_DIR}/assets/copyright.in ${CMAKE_BINARY_DIR}/doc/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/assets/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.gz
    COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/doc/changelog > ${CMAKE_BINARY_DIR}/doc/changelog.gz
    DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog VERBATIM)
add_custom_target(tarnwick_docs ALL DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/doc/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz DESTINATION ${_docdir})

# A Debian package: cpack -G DEB in the build folder.
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VENDOR "Tarnwick developers")
set(CPACK_PACKAGE_CONTACT "Tarnwick developers <developers@tarnwick.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local-first file-encryption vault for the desktop")
set(CPACK_PACKAGE_DESCRIPTION
    "Tarnwick protects files in place in a chunked, authenticated container,
previews and edits them through a guarded temporary area, signs its one
owner in with a password plus a mailed or authenticator code, keeps
encrypted notes and passwords, shares password-bound packages, and
exports signed audit reports and backups. This package holds the desktop
program and the command-line tool.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The secret store and the default file opener are programs, not libraries.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libsecret-tools, xdg-utils, gnome-keyring | kwalletmanager")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_GENERATOR DEB)
include(CPack)
