# Installation (cmake --install) and the Debian package (cpack -G DEB): the
# server, the headless client, the example configuration, the plugins that
# ship, the systemd unit and the service's system user.
include(GNUInstallDirs)

# Installing never builds: "cmake --install" and cpack take what the build
# made, so packaging cannot relink a program that is running.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(STONEWICK_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Directory of the systemd unit, below the install prefix")
set(STONEWICK_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
  "Directory of the sysusers.d entry, below the install prefix")
set(STONEWICK_DATA_DIR "${CMAKE_INSTALL_DATADIR}/stonewick")

install(TARGETS stonewickserver stonewickbot stonewickctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/stonewick.conf.example DESTINATION ${STONEWICK_DATA_DIR})
# The plugins that ship, for plugin_dir to name.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/plugins DESTINATION ${STONEWICK_DATA_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/stonewick.sysusers
  DESTINATION ${STONEWICK_SYSUSERS_DIR} RENAME stonewick.conf)

# The unit names the installed binary, so it is written once the prefix is
# known: at install time, where "cmake --install --prefix" may change it.
install(CODE "
  set(STONEWICK_SERVER_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/stonewickserver\")
  set(STONEWICK_EXAMPLE_CONFIG \"\${CMAKE_INSTALL_PREFIX}/${STONEWICK_DATA_DIR}/stonewick.conf.example\")
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${STONEWICK_UNIT_DIR}/stonewick.service\")
  file(READ \"${CMAKE_SOURCE_DIR}/packaging/stonewick.service.in\" text)
  string(CONFIGURE \"\${text}\" text @ONLY)
  message(STATUS \"Installing: \${unit}\")
  file(WRITE \"\${unit}\" \"\${text}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME stonewick)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_CONTACT "Stonewick developers <stonewick@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Stonewick dedicated server for a multiplayer voxel sandbox game")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The install runs with DESTDIR and the real prefix, so the unit names
# /usr/bin and not the staging directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
