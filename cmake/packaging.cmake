# Installing pricelist, and its Debian package.
#
# `cmake --install` puts the program in bin/, its manual page in
# share/man/man1/ and its systemd unit in lib/systemd/system/ under the
# prefix; with the prefix /usr the unit goes to /lib/systemd/system, where
# Debian 12 packages keep their units. `cpack -G DEB` builds a .deb of the
# same files with the prefix /usr.

include(GNUInstallDirs)

# The project names no version of its own; the package takes this one.
if(PROJECT_VERSION)
  set(pricelist_default_version "${PROJECT_VERSION}")
else()
  set(pricelist_default_version "0.1.0")
endif()
set(PRICELIST_VERSION "${pricelist_default_version}" CACHE STRING "Version of the pricelist package")
set(PRICELIST_MAINTAINER "pricelist maintainers <pricelist@localhost>" CACHE STRING
    "Maintainer field of the Debian package: a name and an address")

install(TARGETS pricelist RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page, compressed as Debian wants it: at the highest level and
# without the file's name and time, so that every build gives the same bytes.
find_program(PRICELIST_GZIP gzip REQUIRED)
set(pricelist_man_page "${CMAKE_CURRENT_BINARY_DIR}/man/pricelist.1")
add_custom_command(
  OUTPUT "${pricelist_man_page}.gz"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/man"
  COMMAND "${CMAKE_COMMAND}" -E copy "${CMAKE_CURRENT_SOURCE_DIR}/packaging/pricelist.1" "${pricelist_man_page}"
  COMMAND "${PRICELIST_GZIP}" -9nf "${pricelist_man_page}"
  DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/packaging/pricelist.1"
  COMMENT "Compressing the manual page pricelist(1)"
  VERBATIM)
add_custom_target(pricelist_man ALL DEPENDS "${pricelist_man_page}.gz")
install(FILES "${pricelist_man_page}.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The systemd unit. Its directory is chosen when installing, not when
# configuring, because cpack installs with its own prefix (/usr) whatever the
# build was configured with. Debian 12 keeps the units of packages in
# /lib/systemd/system even with the /usr prefix, as GNUInstallDirs keeps
# /etc for that prefix; any other prefix keeps the unit under itself
# (/usr/local/lib/systemd/system is on systemd's search path too), so that an
# install into a private prefix never writes outside it. file(INSTALL) adds
# DESTDIR to the absolute directory, as for any other destination.
set(pricelist_install_unit [=[
  if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
    set(pricelist_unit_dir "/lib/systemd/system")
  else()
    set(pricelist_unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  endif()
  file(INSTALL DESTINATION "${pricelist_unit_dir}" TYPE FILE FILES "@CMAKE_CURRENT_SOURCE_DIR@/packaging/pricelist.service")
]=])
string(CONFIGURE "${pricelist_install_unit}" pricelist_install_unit @ONLY)
install(CODE "${pricelist_install_unit}")

# The Debian package.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "pricelist")
set(CPACK_PACKAGE_VERSION "${PRICELIST_VERSION}")
set(CPACK_PACKAGE_CONTACT "${PRICELIST_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "fixed price list served over HTTP on localhost port 8000")
set(CPACK_PACKAGE_DESCRIPTION [[
pricelist is a small HTTP/1.1 server that publishes a fixed list of two
items and their prices. It listens on the loopback address only, on port
8000, and answers /list and /price?item=NAME with plain text.
.
The package installs the program, its manual page and a sandboxed systemd
unit, pricelist.service.]])
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PRICELIST_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Depends on the versions of libc6, libstdc++6, libgcc-s1 and libicu the
# program was linked with, as dpkg-shlibdeps (from dpkg-dev) finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
include(CPack)
