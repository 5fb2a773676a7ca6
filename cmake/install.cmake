# SPDX-License-Identifier: LGPL-2.1-or-later
# Installation and packaging rules.
#
# alsa-lib only finds a PCM plugin in its own plugin directory, so the module
# goes there whatever CMAKE_INSTALL_PREFIX says; the directory is asked of the
# alsa-lib this build links against. The configuration snippet goes where
# Debian's ALSA plugin packages put theirs, and a link in the directory
# alsa.conf loads enables it.

include(GNUInstallDirs)

set(TARNELO_PACKAGE_NAME "libasound2-plugin-tarnelofifo")

pkg_get_variable(TARNELO_ALSA_LIBDIR alsa libdir)
pkg_get_variable(TARNELO_ALSA_PREFIX alsa prefix)
if(NOT TARNELO_ALSA_LIBDIR OR NOT TARNELO_ALSA_PREFIX)
  message(FATAL_ERROR "pkg-config reports no libdir or prefix for alsa")
endif()
# alsa-lib keeps its configuration under <prefix>/share/alsa and reads the
# enabled snippets from /etc/alsa/conf.d (see the @hooks of alsa.conf).
if(TARNELO_ALSA_PREFIX STREQUAL "/usr")
  set(_tarnelo_alsa_sysconf "/etc")
else()
  set(_tarnelo_alsa_sysconf "${TARNELO_ALSA_PREFIX}/etc")
endif()

set(TARNELO_PLUGIN_DIR "${TARNELO_ALSA_LIBDIR}/alsa-lib" CACHE PATH
  "Directory alsa-lib loads PCM plugin modules from")
set(TARNELO_ALSA_CONF_DIR "${TARNELO_ALSA_PREFIX}/share/alsa/alsa.conf.d" CACHE PATH
  "Directory of the available ALSA configuration snippets")
set(TARNELO_ALSA_CONF_ENABLED_DIR "${_tarnelo_alsa_sysconf}/alsa/conf.d" CACHE PATH
  "Directory of the enabled ALSA configuration snippets, loaded by alsa.conf")
set(TARNELO_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/${TARNELO_PACKAGE_NAME}" CACHE PATH
  "Directory of the reference page and the example configuration (relative to the prefix)")

set(TARNELO_SNIPPET "50-tarnelofifo.conf")

# First of all, which of the directories below the install is going to make
# (cmake/install_dirs.cmake), for the uninstall target. The documentation's
# directory is relative to the prefix, which cmake --install --prefix may
# change, so it is resolved then.
set(TARNELO_INSTALL_DIRS_RECORD "${CMAKE_BINARY_DIR}/install_dirs.txt")
install(CODE "
  set(DIRS \"${TARNELO_PLUGIN_DIR};${TARNELO_ALSA_CONF_DIR};${TARNELO_ALSA_CONF_ENABLED_DIR}\")
  if(IS_ABSOLUTE \"${TARNELO_DOC_DIR}\")
    list(APPEND DIRS \"${TARNELO_DOC_DIR}/examples\")
  else()
    list(APPEND DIRS \"\${CMAKE_INSTALL_PREFIX}/${TARNELO_DOC_DIR}/examples\")
  endif()
  set(RECORD \"${TARNELO_INSTALL_DIRS_RECORD}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/install_dirs.cmake\")
" COMPONENT runtime)

install(TARGETS asound_module_pcm_tarnelofifo
  LIBRARY DESTINATION "${TARNELO_PLUGIN_DIR}" COMPONENT runtime)
# Stripped (for the package: CPACK_STRIP_FILES; cmake --install --strip) as
# Debian's dh_strip strips a shared library: also the .comment and .note
# sections, which hold only the compiler's version.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note --strip-unneeded
      \"\$ENV{DESTDIR}${TARNELO_PLUGIN_DIR}/$<TARGET_FILE_NAME:asound_module_pcm_tarnelofifo>\"
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR \"${CMAKE_STRIP} failed on the module\")
    endif()
  endif()
" COMPONENT runtime)
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/config/${TARNELO_SNIPPET}"
  DESTINATION "${TARNELO_ALSA_CONF_DIR}" COMPONENT runtime)

# The link is made in the build tree and installed as a link: file(INSTALL)
# copies links as links, which also works under DESTDIR and for CPack.
set(_tarnelo_link "${CMAKE_CURRENT_BINARY_DIR}/conf.d/${TARNELO_SNIPPET}")
file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/conf.d")
file(CREATE_LINK "${TARNELO_ALSA_CONF_DIR}/${TARNELO_SNIPPET}" "${_tarnelo_link}" SYMBOLIC)
install(FILES "${_tarnelo_link}"
  DESTINATION "${TARNELO_ALSA_CONF_ENABLED_DIR}" COMPONENT runtime)

# Debian wants the changelog compressed at the highest level and without a
# timestamp in the gzip header (gzip -9n).
set(_tarnelo_changelog "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz")
add_custom_command(OUTPUT "${_tarnelo_changelog}"
  COMMAND gzip -9nc "${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog" > "${_tarnelo_changelog}"
  DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog"
  VERBATIM)
add_custom_target(tarnelo_changelog ALL DEPENDS "${_tarnelo_changelog}")

install(FILES
    "${CMAKE_CURRENT_SOURCE_DIR}/doc/tarnelofifo.txt"
    "${CMAKE_CURRENT_SOURCE_DIR}/README.md"
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright"
    "${_tarnelo_changelog}"
  DESTINATION "${TARNELO_DOC_DIR}" COMPONENT runtime)
# The recipes, each tested in tests/install or tests/recipes. fifo-pace is
# a script to copy out and make executable, not run from there.
set(TARNELO_EXAMPLES asoundrc fifo-pace fifo-stream.service pulseaudio.pa pipewire.conf snapserver.conf)
list(TRANSFORM TARNELO_EXAMPLES PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/examples/" OUTPUT_VARIABLE _tarnelo_examples)
install(FILES ${_tarnelo_examples}
  DESTINATION "${TARNELO_DOC_DIR}/examples" COMPONENT runtime)

# cmake --install has no way back of its own: this removes what the last
# install from this build directory listed in install_manifest.txt (with the
# same DESTDIR, if one was used), and the directories it made, once empty.
add_custom_target(uninstall
  COMMAND "${CMAKE_COMMAND}" -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
    -DDIRS_RECORD=${TARNELO_INSTALL_DIRS_RECORD}
    -DPACKAGE=${TARNELO_PACKAGE_NAME} -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/uninstall.cmake"
  COMMENT "Removing the files listed in ${CMAKE_BINARY_DIR}/install_manifest.txt"
  VERBATIM)

# ---- Debian package: cmake --build <dir> --target package, or cpack ----

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${TARNELO_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# The Maintainer field; whoever builds packages for others puts their own here.
set(TARNELO_PACKAGE_CONTACT "tarnelofifo developers <tarnelofifo@example.org>" CACHE STRING
  "Maintainer of the Debian package: Name <address>")
set(CPACK_PACKAGE_CONTACT "${TARNELO_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ALSA output plugin that plays into a named pipe (FIFO)")
# One line of the control file each (at most 80 characters).
set(CPACK_PACKAGE_DESCRIPTION "Any ALSA application can play into a PCM of type tarnelofifo;
everything it plays goes, as raw interleaved frames in the negotiated
format, into an existing FIFO, whose reader sets the pace.
The package defines the device tarnelofifo:
aplay -D tarnelofifo:/path/to/fifo file.wav")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# dpkg-shlibdeps works out the runtime libraries (libasound2, libc6, ...).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
# Only what a user of the device needs; nothing from the tests.
set(CPACK_COMPONENTS_ALL runtime)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
# A cross build's package is for the architecture it was built for.
if(TARNELO_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${TARNELO_DEB_ARCH}")
endif()
set(CPACK_TARNELO_DEB_ARCH "${TARNELO_DEB_ARCH}")
set(CPACK_TARNELO_HARDENED "${TARNELO_HARDENED}")
# Refuses to build the package when a tool that fills its Depends is
# missing, or when the module was built without Debian's hardening flags.
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/cpack_project.cmake")
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};runtime;/")
include(CPack)
