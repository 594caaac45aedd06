# The Debian package "halvix": everything the install rules place (both
# programs, the helpers, the locked-use service with its unit, the privacy
# guard, the PAM module, the polkit policies, desktop entries, icons and
# notices), built by CPack's DEB generator (scripts/package.sh). Its
# dependencies are read off the binaries, plus what they load or run by
# name. The maintainer scripts leave remote unlock off on install and take
# everything of it away on purge.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvix)
set(CPACK_PACKAGE_VENDOR "Halvix")
set(CPACK_PACKAGE_CONTACT "Halvix developers <packages@halvix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reach this computer from your paired devices")
set(CPACK_PACKAGE_DESCRIPTION
  "Halvix turns this computer into a host that its owner's other devices reach
through a relay service: paired once by a short code or link, a device views
and controls the desktop, unlocks the locked screen behind a privacy curtain,
and drives the Codex command-line agent as a chat, over end-to-end sealed
channels and WebRTC. HalvixRemote is the device's side, for another computer.")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# WebRTC's GStreamer elements are loaded by name, and chat shells are zsh.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice, zsh")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(HX_SYSCONF_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/halvix)
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${script}.in ${CMAKE_BINARY_DIR}/debian/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/${script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Debian's copyright file and the package's change log.
set(HX_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/halvix)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright DESTINATION ${HX_DOC_DIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9nc INPUT_FILE ${CMAKE_BINARY_DIR}/debian/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz DESTINATION ${HX_DOC_DIR})

include(CPack)
