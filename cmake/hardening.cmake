# SPDX-License-Identifier: LGPL-2.1-or-later
# Debian's hardening flags for the module, as dpkg-buildflags gives them to
# every Debian package: CPPFLAGS (-D_FORTIFY_SOURCE=2, and on 32-bit
# architectures -D_FILE_OFFSET_BITS=64), CXXFLAGS
# (-fstack-protector-strong, -Werror=format-security) and LDFLAGS (relro, and
# immediate binding, which hardening=+all adds). The optimization and debug
# flags stay the build type's, and the file-path maps the build's own (the
# reproducible feature fixfilepath would map the folder cmake runs in).
#
# Only the module gets them: the tests, the sanitized build and the fuzzers
# keep their own flags. Without dpkg-buildflags (dpkg-dev) the module is
# built without them and the package build refuses to go on
# (cmake/cpack_project.cmake reads TARNELO_HARDENED).

option(TARNELO_HARDENING "Build the module with Debian's hardening flags (dpkg-buildflags)" ON)
set(TARNELO_HARDENED OFF)
# For a cross build the toolchain file names the Debian architecture.
if(NOT TARNELO_DEB_ARCH)
  set(TARNELO_DEB_ARCH "")
endif()

if(TARNELO_HARDENING AND NOT TARNELO_SANITIZE AND NOT TARNELO_FUZZ AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  find_program(TARNELO_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT TARNELO_DPKG_BUILDFLAGS)
    message(STATUS "dpkg-buildflags (dpkg-dev) not found: the module is built without Debian's hardening flags")
  else()
    # future=+lfs: 64-bit file offsets on 32-bit architectures (armhf), as
    # lintian asks of every binary there.
    set(_tarnelo_env "DEB_BUILD_MAINT_OPTIONS=hardening=+all future=+lfs reproducible=-fixfilepath,-fixdebugpath")
    if(TARNELO_DEB_ARCH)
      list(APPEND _tarnelo_env DEB_HOST_ARCH=${TARNELO_DEB_ARCH})
    endif()
    foreach(_tarnelo_var CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(COMMAND ${CMAKE_COMMAND} -E env ${_tarnelo_env} ${TARNELO_DPKG_BUILDFLAGS} --get ${_tarnelo_var}
        OUTPUT_VARIABLE _tarnelo_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _tarnelo_status)
      if(NOT _tarnelo_status EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${_tarnelo_var} failed")
      endif()
      separate_arguments(_tarnelo_flags UNIX_COMMAND "${_tarnelo_flags}")
      list(FILTER _tarnelo_flags EXCLUDE REGEX "^-(O.*|g.*|f(file|debug|macro)-prefix-map=.*)$")
      set(TARNELO_HARDENING_${_tarnelo_var} ${_tarnelo_flags})
    endforeach()
    target_compile_options(asound_module_pcm_tarnelofifo PRIVATE
      ${TARNELO_HARDENING_CPPFLAGS} ${TARNELO_HARDENING_CXXFLAGS})
    target_link_options(asound_module_pcm_tarnelofifo PRIVATE ${TARNELO_HARDENING_LDFLAGS})
    set(TARNELO_HARDENED ON)
    string(REPLACE ";" " " _tarnelo_shown "${TARNELO_HARDENING_CPPFLAGS};${TARNELO_HARDENING_CXXFLAGS};${TARNELO_HARDENING_LDFLAGS}")
    message(STATUS "Debian's hardening flags for the module: ${_tarnelo_shown}")
  endif()
endif()
