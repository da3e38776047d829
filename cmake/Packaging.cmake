# Installation into a prefix and the Debian package. Each installed program is
# one entry of LUNVAR_INSTALLED_PROGRAMS; a new executable is added there.
include(GNUInstallDirs)

set(LUNVAR_INSTALLED_PROGRAMS lunvar-desk)
foreach(program IN LISTS LUNVAR_INSTALLED_PROGRAMS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # Relocations resolved at start and then read-only, as Debian's hardening asks.
    target_link_options(${program} PRIVATE -Wl,-z,relro,-z,now)
  endif()
endforeach()
# The desktop window's program, which lunvar-desk runs in desktop mode.
if(TARGET lunvar-desk-window)
  install(TARGETS lunvar-desk-window RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/lunvar-desk)
  target_link_options(lunvar-desk-window PRIVATE -Wl,-z,relro,-z,now)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lunvar-desk.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 32 48 256)
  install(FILES ${CMAKE_SOURCE_DIR}/assets/icons/lunvar-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME lunvar-desk.png)
endforeach()
# The tray's state pictures, in the hicolor sizes.
foreach(state online partial connecting offline)
  foreach(size 16 22 24 32 48 64 128 256)
    install(FILES ${CMAKE_SOURCE_DIR}/assets/icons/status/lunvar-${state}-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/status
            RENAME lunvar-desk-${state}.png)
  endforeach()
endforeach()

# Generated documents: the manual page (from the option table of --help) and
# the Debian changelog, both compressed the reproducible way.
set(_gen "${CMAKE_BINARY_DIR}/packaging")
string(TIMESTAMP LUNVAR_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.Debian.in ${_gen}/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${_gen}/lunvar-desk.1.gz
  COMMAND lunvar-desk-manpage > ${_gen}/lunvar-desk.1
  COMMAND gzip -9nf ${_gen}/lunvar-desk.1
  DEPENDS lunvar-desk-manpage
  COMMENT "Writing the manual page lunvar-desk(1)")
add_custom_command(
  OUTPUT ${_gen}/changelog.Debian.gz
  COMMAND gzip -9nc ${_gen}/changelog.Debian > ${_gen}/changelog.Debian.gz
  DEPENDS ${_gen}/changelog.Debian)
add_custom_target(lunvar-docs ALL DEPENDS ${_gen}/lunvar-desk.1.gz ${_gen}/changelog.Debian.gz)
install(FILES ${_gen}/lunvar-desk.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${_gen}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The systemd user unit names the installed program by its full path, which is
# known only when installing (cpack installs under /usr, cmake --install under
# the chosen prefix).
install(CODE "
  set(LUNVAR_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/lunvar-desk.service.in\"
                 \"${_gen}/unit/lunvar-desk.service\" @ONLY)")
install(FILES ${_gen}/unit/lunvar-desk.service DESTINATION lib/systemd/user)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lunvar-desk)
set(CPACK_PACKAGE_VERSION ${LUNVAR_VERSION})
# The first Debian revision of each version: lunvar-desk_<version>-1_amd64.deb.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_CONTACT "Lunvar desktop team <desk@lunvar.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lunvar tunnel client for the desktop")
set(CPACK_PACKAGE_DESCRIPTION "Connects to the account's tunnel servers over pinned TLS and relays visitors
to local services. It runs as a desktop window with a tray icon, or headless
with an optional web interface (also as a systemd user service).")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Where the package puts everything; the client recognises its own install by it.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Stripped programs. A build with debug information (RelWithDebInfo, Debug)
# moves the symbols into the separate lunvar-desk-dbgsym package instead.
if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
else()
  set(CPACK_STRIP_FILES ON)
endif()
# The shared libraries the program links, found by dpkg-shlibdeps (the web view
# among them); below only what is loaded at run time rather than linked.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "hicolor-icon-theme")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
