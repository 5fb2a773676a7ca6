# SPDX-License-Identifier: LGPL-2.1-or-later
# Read by cpack before it builds a package (CPACK_PROJECT_CONFIG_FILE).
#
# CPack's DEB generator works out the Depends field with dpkg-shlibdeps,
# and finds the files to ask it about with file(1). Without dpkg-shlibdeps
# it only logs a line and builds a package that depends on nothing, which
# installs anywhere and then fails to load; without file it stops, but does
# not say which package brings it. Stop before either, naming the tool and
# its package.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  cmake_policy(PUSH)
  # A program is one that may be run, as for CPack's own search.
  cmake_policy(SET CMP0109 NEW)
  foreach(_tarnelo_tool IN ITEMS dpkg-shlibdeps:dpkg-dev file:file)
    string(REPLACE ":" ";" _tarnelo_tool "${_tarnelo_tool}")
    list(GET _tarnelo_tool 0 _tarnelo_program)
    list(GET _tarnelo_tool 1 _tarnelo_provider)
    find_program(_tarnelo_found ${_tarnelo_program})
    if(NOT _tarnelo_found)
      message(FATAL_ERROR "${_tarnelo_program} is not installed (Debian package ${_tarnelo_provider}): "
        "without it the package's Depends field would be empty. "
        "Install it (apt-get install ${_tarnelo_provider}, or bash scripts/deps.sh package) and build the package again.")
    endif()
    unset(_tarnelo_found CACHE)
    unset(_tarnelo_found)
  endforeach()
  cmake_policy(POP)
endif()

# A package from a module built without Debian's hardening flags (see
# cmake/hardening.cmake) is not one to hand out.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_TARNELO_HARDENED)
  message(FATAL_ERROR "The module was built without Debian's hardening flags: dpkg-buildflags (Debian package "
    "dpkg-dev) was not installed when the build was configured, or TARNELO_HARDENING is off, or the build is "
    "sanitized or of type Debug. Install dpkg-dev (bash scripts/deps.sh package), configure a new build "
    "directory and build the package there.")
endif()

# For a cross build, dpkg-shlibdeps must look at the libraries of the
# package's architecture (libasound2:arm64, ...) with that architecture's
# objdump: it takes the architecture from DEB_HOST_ARCH.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_TARNELO_DEB_ARCH)
  set(ENV{DEB_HOST_ARCH} "${CPACK_TARNELO_DEB_ARCH}")
endif()
