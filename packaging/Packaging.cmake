# Installation in the usual places (GNUInstallDirs; prefix /usr for the
# package) and the Debian package: `cmake --install build` or
# `cpack --config build/CPackConfig.cmake -G DEB`.
#
# The programs install themselves (install() next to each add_executable);
# this file adds the man page, shell completion, udev rules and the guides.

include(GNUInstallDirs)

# Man pages go compressed, as Debian installs them.
find_program(TS_GZIP gzip REQUIRED)
set(ts_man_gz ${CMAKE_BINARY_DIR}/man/updater.1.gz)
add_custom_command(
  OUTPUT ${ts_man_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
  COMMAND ${TS_GZIP} -9 -n -c ${CMAKE_SOURCE_DIR}/docs/updater.1 > ${ts_man_gz}
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/updater.1
  COMMENT "Compressing the man page")
add_custom_target(updater_man ALL DEPENDS ${ts_man_gz})
install(FILES ${ts_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${CMAKE_SOURCE_DIR}/packaging/bash-completion/updater
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# udev reads lib/udev/rules.d under /usr, not under /usr/local: with another
# prefix, copy the file to /etc/udev/rules.d (the man page says so).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/udev/70-tessarion.rules DESTINATION lib/udev/rules.d)

file(GLOB ts_guides CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${ts_guides} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/sim/tessarion-sim/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME tessarion-sim.md)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/fleet DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME updater)
set(CPACK_PACKAGE_VENDOR Corvanex)
set(CPACK_PACKAGE_CONTACT "Corvanex <support@corvanex.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keep the firmware of Tessarion instrument modules current")
# The long description; CPack puts the summary before it as its first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "updater lists the Tessarion modules attached by USB, on the network or behind
a routing module, downloads firmware builds from the Corvanex update server
into a local store, updates running modules through their loader and
recovers modules through their chip's boot ROM.

The package also holds simulators of the modules, the boot ROMs and the
update server (usb-sim, tessarion-sim, isp-sim, sdp-sim, update-server),
which let the updater be tried without hardware, and the tools birdtool and
link-server.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# Library dependencies come from the binaries themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# usb-sim runs its command under umockdev's preload library, which no binary
# links; only usb-sim needs it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS umockdev)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
