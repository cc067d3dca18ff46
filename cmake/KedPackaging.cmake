# What makes the bridge live on a Linux host, beyond the programs and the C library that their
# folders install: the man pages, the systemd template unit with an example of its configuration,
# the Wireshark dissector, the simulator and the soak driver; and the Debian packages of all of it,
# built from this build tree by packaging/debian/build-debs (the `deb` target).
#
# Install components, one per Debian package (packaging/debian/control; build-debs maps them):
#   runtime      libkedlinkcan1       the shared library (api/)
#   development  libkedlinkcan-dev    header, .so link, pkg-config and CMake files (api/)
#   programs     kedlink-bridge       the bridge, the kedlink tool, their man pages, the unit, its
#                                     example configuration, the dissector
#   tools        kedlink-tools        userspace virtual CAN and its preload library, simulator, soak
#                                     driver, their man pages
#   python       python3-kedlink      the Python package with its module and metadata (python/);
#                                     left out of the packages when the tree has no module
# A further package is one more component, one stanza in the control file and one line in build-debs.
include(GNUInstallDirs)

# Units go below the prefix, where systemd looks for /usr and /usr/local alike.
set(KED_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING "Folder of the systemd units, relative to the prefix")


# Man pages, compressed as Debian wants them (gzip -n: no time stamp, so the bytes are stable).
set(ked_man_pages kedlink-bridge kedlink-gateway-sim kedlink-soak kedlink kedlink-vcan)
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
install(FILES ${PROJECT_BINARY_DIR}/man/kedlink-bridge.1.gz ${PROJECT_BINARY_DIR}/man/kedlink.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
if(TARGET kedlink-gateway-sim)
  install(TARGETS kedlink-gateway-sim kedlink-soak RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES ${PROJECT_BINARY_DIR}/man/kedlink-gateway-sim.1.gz ${PROJECT_BINARY_DIR}/man/kedlink-soak.1.gz
    ${PROJECT_BINARY_DIR}/man/kedlink-vcan.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()

# The unit names absolute paths, so it is written when it is installed, for the prefix it is
# installed to (`cmake --install --prefix` and the packages' /usr included); the configuration lives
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
  " COMPONENT programs)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/kedlink-bridge.conf.example
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kedlink-bridge COMPONENT programs)
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/kedlink.lua
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/kedlink/wireshark COMPONENT programs)

# ---- Debian packages -----------------------------------------------------------------------
# Built from this tree's install components with Debian's own tools (dpkg-shlibdeps,
# dpkg-gencontrol, dpkg-deb) into <build>/deb/; the package metadata (control, changelog,
# copyright, triggers, shlibs, lintian overrides) lives in packaging/debian/ as in a debian/ folder.
add_custom_target(deb
  COMMAND ${PROJECT_SOURCE_DIR}/packaging/debian/build-debs ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/deb
  USES_TERMINAL
  COMMENT "Building the Debian packages into ${PROJECT_BINARY_DIR}/deb")
