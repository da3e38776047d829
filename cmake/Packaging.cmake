# Installation into a prefix and the Debian package.
include(GNUInstallDirs)

if(TARGET lunvar-desk)
  install(TARGETS lunvar-desk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The desktop window's program, which lunvar-desk runs in desktop mode.
if(TARGET lunvar-desk-window)
  install(TARGETS lunvar-desk-window RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/lunvar-desk)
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

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lunvar-desk)
set(CPACK_PACKAGE_VERSION ${LUNVAR_VERSION})
set(CPACK_PACKAGE_CONTACT "Lunvar desktop team <desk@lunvar.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lunvar tunnel client: make local services reachable through the account's tunnels")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The shared libraries the program links, found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time rather than linked: the web view's own processes and the tray host's icons.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libwebkit2gtk-4.1-0, hicolor-icon-theme")
include(CPack)
