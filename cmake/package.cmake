# Two Debian packages from one CPack run. "halvix": everything the install rules place (both
# programs, the helpers, the locked-use service with its unit, the privacy
# guard, the PAM module, the polkit policies, desktop entries, icons and
# notices), built by CPack's DEB generator (scripts/package.sh). Its
# dependencies are read off the binaries, plus what they load or run by
# name. The maintainer scripts leave remote unlock off on install and take
# everything of it away on purge. "halvix-relay" (the install rules'
# component "relay"): HalvixRelay with its systemd unit and its settings,
# for a server; it pulls in nothing of the desktop (no GStreamer, Qt or X11)
# and recommends coturn as the STUN server devices behind a NAT use.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified relay)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME halvix)
set(CPACK_DEBIAN_RELAY_PACKAGE_NAME halvix-relay)
set(CPACK_PACKAGE_NAME halvix)
set(CPACK_PACKAGE_VENDOR "Halvix")
set(CPACK_PACKAGE_CONTACT "Halvix developers <packages@halvix.invalid>")
# Each package's description starts with its own summary line: CPack would
# put a common CPACK_PACKAGE_DESCRIPTION_SUMMARY before both.
set(HX_PACKAGE_SUMMARY "reach this computer from your paired devices")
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
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_DEPENDS
  "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice, zsh")
set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION "${HX_PACKAGE_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_RELAY_PACKAGE_RECOMMENDS coturn)
# Its maintainer scripts make and remove the group that reads the TLS key.
set(CPACK_DEBIAN_RELAY_PACKAGE_DEPENDS adduser)
# HalvixRelay was part of "halvix" before it had a package of its own.
set(CPACK_DEBIAN_RELAY_PACKAGE_REPLACES "halvix (<< ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
set(CPACK_DEBIAN_RELAY_PACKAGE_BREAKS "halvix (<< ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RELAY_DESCRIPTION "relay service that Halvix hosts and devices meet through
HalvixRelay is the service a person's computers running Halvix Host and
their paired devices running Halvix Remote meet through: one TLS port for
their connections and the look-up of short pairing codes, its pairings kept
in an SQLite file, with limits against floods and guessed codes. It runs as
the systemd service halvix-relay, set up in /etc/halvix/relay.json; coturn
serves as the STUN server that devices behind a NAT ask.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(HX_SYSCONF_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/halvix)
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${script}.in ${CMAKE_BINARY_DIR}/debian/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND CPACK_DEBIAN_UNSPECIFIED_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/${script})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/relay-${script}.in ${CMAKE_BINARY_DIR}/debian/relay/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/relay/${script})
endforeach()
# The relay's settings are the operator's: an upgrade never overwrites them.
file(WRITE ${CMAKE_BINARY_DIR}/debian/relay/conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/halvix/relay.json\n")
list(APPEND CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/relay/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# What lintian says of pam_halvix.so's fortification, and why it holds.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides.in ${CMAKE_BINARY_DIR}/debian/lintian/halvix @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/debian/lintian/halvix DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides)

# Debian's copyright file and the package's change log.
set(HX_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/halvix)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright DESTINATION ${HX_DOC_DIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9nc INPUT_FILE ${CMAKE_BINARY_DIR}/debian/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz DESTINATION ${HX_DOC_DIR})
install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/halvix-relay
  COMPONENT relay)

include(CPack)
