# What makes the bridge live on a Linux host, beyond the programs and the C library that their
# folders install: the simulator, the man pages, the systemd template unit with an example of its
# configuration, the Wireshark dissector; and a Debian package of all of it, built by CPack from
# the build tree (`cpack -G DEB`, or the `package` target).
#
# Install components: bridge (program, unit, its configuration example, man page, dissector),
# sim (simulator and its man page), cli (the kedlink tool's man page; the program is installed
# from cli/), kedlinkcan (the C library, from api/).
include(GNUInstallDirs)

# The program's version, as `kedlink-bridge --version` prints it; the Debian package carries it.
set(KED_BRIDGE_VERSION 0.2.0)
# Units go below the prefix, where systemd looks for /usr and /usr/local alike.
set(KED_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING "Folder of the systemd units, relative to the prefix")


# Man pages, compressed as Debian wants them (gzip -n: no time stamp, so the bytes are stable).
set(ked_man_pages kedlink-bridge kedlink-gateway-sim kedlink-soak kedlink)
set(ked_man_outputs "")
foreach(page IN LISTS ked_man_pages)
  set(ked_man_source ${PROJECT_SOURCE_DIR}/docs/man/${page}.1)
  set(ked_man_output ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${ked_man_output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${ked_man_source} ${ked_man_output}
    DEPENDS ${ked_man_source}
    COMMENT "Compressing the man page ${page}(1)"
    VERBATIM)
  list(APPEND ked_man_outputs ${ked_man_output})
endforeach()
add_custom_target(ked_man_pages ALL DEPENDS ${ked_man_outputs})
install(FILES ${PROJECT_BINARY_DIR}/man/kedlink-bridge.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT bridge)
install(FILES ${PROJECT_BINARY_DIR}/man/kedlink.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
if(TARGET kedlink-gateway-sim)
  install(TARGETS kedlink-gateway-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
  install(FILES ${PROJECT_BINARY_DIR}/man/kedlink-gateway-sim.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sim)
endif()

# The unit names absolute paths, so it is written when it is installed, for the prefix it is
# installed to (`cmake --install --prefix` and CPack's /usr included); the configuration lives
# in /etc for the prefix /usr and in <prefix>/etc elsewhere, as GNUInstallDirs has it.
set(ked_unit_template ${PROJECT_SOURCE_DIR}/packaging/systemd/kedlink-bridge@.service.in)
install(CODE "
  set(ked_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  if(ked_prefix STREQUAL \"/usr\" OR ked_prefix STREQUAL \"/\")
    set(KED_UNIT_SYSCONFDIR /etc)
  else()
    set(KED_UNIT_SYSCONFDIR \"\${ked_prefix}/etc\")
  endif()
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
    set(KED_UNIT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  else()
    set(KED_UNIT_BINDIR \"\${ked_prefix}/${CMAKE_INSTALL_BINDIR}\")
  endif()
  configure_file(\"${ked_unit_template}\" \"${PROJECT_BINARY_DIR}/packaging/kedlink-bridge@.service\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/packaging/kedlink-bridge@.service\"
    DESTINATION \"\${ked_prefix}/${KED_SYSTEMD_UNITDIR}\")
  " COMPONENT bridge)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/kedlink-bridge.conf.example
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kedlink-bridge COMPONENT bridge)
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/kedlink.lua
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/kedlink/wireshark COMPONENT bridge)

# ---- Debian package ------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kedlink-bridge)
set(CPACK_PACKAGE_VERSION ${KED_BRIDGE_VERSION})
set(CPACK_PACKAGE_VENDOR "KedLink bridge developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SocketCAN bridge to KedLink CAN network gateways")
set(CPACK_PACKAGE_DESCRIPTION
  "kedlink-bridge joins a SocketCAN interface to a CAN port of a KedLink CAN gateway reached over TCP,
so that can-utils and python-can work on the gateway's bus as on a local one. The package also holds
the C library libkedlinkcan with its header, pkg-config and CMake files, a systemd template unit,
the kedlink command-line tool for the gateway's ports, a gateway simulator for tests and a Wireshark
dissector of the gateway's telegrams.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "KedLink bridge developers <kedlink-bridge@localhost>" CACHE STRING
  "Maintainer field of the Debian package")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link, found by dpkg-shlibdeps; and a shlibs file and ldconfig trigger
# for the package's own library.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "can-utils, tshark")
set(CPACK_STRIP_FILES ON)
# Installed below DESTDIR with the real prefix, so that the unit names /usr/bin and /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
