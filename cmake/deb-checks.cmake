# Read by cpack before it makes a package. A Debian package's Depends come
# from dpkg-shlibdeps (dpkg-dev): without it CPack's DEB generator warns and
# writes a package that depends on nothing, which installs anywhere and then
# cannot load its libraries. That package is refused here instead.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  cmake_policy(PUSH)
  # Only a file that may be run counts as the program.
  cmake_policy(SET CMP0109 NEW)
  find_program(pricelist_shlibdeps dpkg-shlibdeps NO_CACHE)
  cmake_policy(POP)
  if(NOT pricelist_shlibdeps)
    message(FATAL_ERROR "dpkg-shlibdeps is not installed, and without it the package would name none of the "
                        "libraries it needs. Install dpkg-dev (bash scripts/install-deps.sh package) and run cpack again.")
  endif()
endif()
