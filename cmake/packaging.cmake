# Installing pricelist, and its Debian package.
#
# `cmake --install` puts the program in bin/, its manual page in
# share/man/man1/, its copyright and changelog in share/doc/pricelist/ and
# its systemd unit in lib/systemd/system/ under the prefix; with the prefix /usr the unit goes to /lib/systemd/system, where
# Debian 12 packages keep their units. `cpack -G DEB` builds a .deb of the
# same files with the prefix /usr.

include(GNUInstallDirs)

# The maintainer of the Debian package. By default the one that Debian's own
# tools take, from DEBFULLNAME and DEBEMAIL, when both are set.
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(pricelist_default_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(pricelist_default_maintainer "pricelist maintainers <maintainers@pricelist.example.org>")
endif()
set(PRICELIST_MAINTAINER "${pricelist_default_maintainer}" CACHE STRING
    "Maintainer field of the Debian package and its changelog: a name and an address")

install(TARGETS pricelist RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page, the changelog and the copyright file go in compressed as
# Debian wants them: at the highest level and without the file's name and
# time, so that every build gives the same bytes. The page and the changelog
# name the project's version.
find_program(PRICELIST_GZIP gzip REQUIRED)
set(pricelist_doc_dir "${CMAKE_CURRENT_BINARY_DIR}/doc")
configure_file(packaging/pricelist.1.in "${pricelist_doc_dir}/pricelist.1" @ONLY)
configure_file(packaging/changelog.in "${pricelist_doc_dir}/changelog" @ONLY)
set(pricelist_compressed)
foreach(file IN ITEMS pricelist.1 changelog)
  add_custom_command(
    OUTPUT "${pricelist_doc_dir}/${file}.gz"
    COMMAND "${PRICELIST_GZIP}" -9nc "${pricelist_doc_dir}/${file}" > "${pricelist_doc_dir}/${file}.gz"
    DEPENDS "${pricelist_doc_dir}/${file}"
    COMMENT "Compressing ${file}"
    VERBATIM)
  list(APPEND pricelist_compressed "${pricelist_doc_dir}/${file}.gz")
endforeach()
add_custom_target(pricelist_docs ALL DEPENDS ${pricelist_compressed})
install(FILES "${pricelist_doc_dir}/pricelist.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# A package whose version has no Debian revision is native: its changelog is
# changelog.gz.
install(FILES "${pricelist_doc_dir}/changelog.gz" packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The systemd unit. Its directory and the program's path in it are chosen
# when installing, not when configuring, because `cmake --install --prefix`
# and cpack (/usr) install with a prefix of their own, whatever the build was
# configured with: ExecStart= names the program where this install puts it.
# Debian 12 keeps the units of packages in /lib/systemd/system even with the
# /usr prefix, as GNUInstallDirs keeps /etc for that prefix; any other prefix
# keeps the unit under itself (/usr/local/lib/systemd/system is on systemd's
# search path too), so that an install into a private prefix never writes
# outside it. file(INSTALL) adds DESTDIR to the absolute directory, as for
# any other destination; ExecStart= names the path without it, where the
# program runs once the tree is in place.
set(pricelist_install_unit [=[
  if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
    set(pricelist_unit_dir "/lib/systemd/system")
  else()
    set(pricelist_unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  endif()
  if(IS_ABSOLUTE "@CMAKE_INSTALL_BINDIR@")
    set(pricelist_program "@CMAKE_INSTALL_BINDIR@/pricelist")
  else()
    string(REGEX REPLACE "/$" "" pricelist_prefix "${CMAKE_INSTALL_PREFIX}")
    set(pricelist_program "${pricelist_prefix}/@CMAKE_INSTALL_BINDIR@/pricelist")
  endif()
  file(READ "@CMAKE_CURRENT_SOURCE_DIR@/packaging/pricelist.service" pricelist_unit)
  string(REGEX REPLACE "\nExecStart=/usr/bin/pricelist\n" "\nExecStart=${pricelist_program}\n" pricelist_placed "${pricelist_unit}")
  if(pricelist_placed STREQUAL pricelist_unit AND NOT pricelist_program STREQUAL "/usr/bin/pricelist")
    message(FATAL_ERROR "packaging/pricelist.service has no line ExecStart=/usr/bin/pricelist to point at ${pricelist_program}")
  endif()
  file(WRITE "@CMAKE_CURRENT_BINARY_DIR@/unit/pricelist.service" "${pricelist_placed}")
  file(INSTALL DESTINATION "${pricelist_unit_dir}" TYPE FILE FILES "@CMAKE_CURRENT_BINARY_DIR@/unit/pricelist.service")
]=])
string(CONFIGURE "${pricelist_install_unit}" pricelist_install_unit @ONLY)
install(CODE "${pricelist_install_unit}")

# The Debian package.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "pricelist")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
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
# Depends on the versions of libc6, libstdc++6, libgcc-s1, liburing,
# libseccomp and libicu the program was linked with, as dpkg-shlibdeps (from dpkg-dev) finds
# them; without dpkg-shlibdeps cpack would only warn and make a package that
# depends on nothing, so cmake/deb-checks.cmake stops it first. The
# maintainer scripts run deb-systemd-helper and deb-systemd-invoke, from
# init-system-helpers.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_SOURCE_DIR}/cmake/deb-checks.cmake")
# The maintainer scripts manage pricelist.service as Debian packages manage
# their services: enabled and started on install, restarted on upgrade,
# stopped on remove, its links gone on purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst"
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm"
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
include(CPack)
