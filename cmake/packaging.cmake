# systemd units and the Debian package.
#
# The units (the management service and the simulated device server's
# template, one instance per service) are configured with the installed
# program paths and installed below the prefix in lib/systemd/system, with
# sample environment files in share/dunax/systemd.
#
# `cpack` (run in a build configured with -DCMAKE_INSTALL_PREFIX=/usr, whose
# GNU library directory is then the multiarch one) builds one Debian package
# of everything installed: the library, headers, CMake package, pkg-config
# file, tools, error definition files, the authentication plug-in and the
# units. Its dependencies come from dpkg-shlibdeps; it declares the library's
# SONAME (shlibs) and lets dpkg run ldconfig.

set(DUNAX_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd units install (relative to the prefix, or absolute)")
if(DUNAX_BUILD_TOOLS)
  foreach(unit dunax-manager.service dunax-dlgpsim@.service)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/systemd/${unit}.in
                   ${PROJECT_BINARY_DIR}/systemd/${unit} @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/systemd/${unit} DESTINATION ${DUNAX_SYSTEMD_UNIT_DIR})
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/dunax.env
                ${PROJECT_SOURCE_DIR}/packaging/systemd/dlgpsim.env
                ${PROJECT_SOURCE_DIR}/packaging/systemd/manager.env
          DESTINATION ${CMAKE_INSTALL_DATADIR}/dunax/systemd)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "dunax")
set(CPACK_PACKAGE_VENDOR "dunax developers")
set(CPACK_PACKAGE_CONTACT "dunax developers <dunax-dev@localhost>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "process-data input/output middleware: library, tools and services")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Historians, operator tools and device servers of industrial plants use
the dunax library to read, write and subscribe to plant values over TCP,
to ask for history, and to have a management service start and watch
device servers. The package holds the shared library libdunax.so.17, its
C headers, CMake package and pkg-config file, the error definition files,
the command-line client dunax_cli, the simulated device server
dunax_dlgpsim, the management service dunax_manager, the authentication
plug-in with its account tool, and systemd units for the management
service and for simulated device servers (dunax-dlgpsim@NAME).")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pkg-config, cmake")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/debian/postinst;${PROJECT_SOURCE_DIR}/packaging/debian/prerm;${PROJECT_SOURCE_DIR}/packaging/debian/postrm;${PROJECT_SOURCE_DIR}/packaging/debian/triggers")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
