# SPDX-License-Identifier: LGPL-2.1-or-later
# Removes what cmake --install put in place, as listed in the build
# directory's install_manifest.txt, under $ENV{DESTDIR} as the install was.
# The package's own directories (named after it) go too once empty; shared
# ones such as /etc/alsa/conf.d stay.
# Usage: cmake -DMANIFEST=... -DPACKAGE=... -P uninstall.cmake
# (the uninstall target: cmake --build <dir> --target uninstall)

if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "No ${MANIFEST}: nothing was installed from this build directory "
    "(cmake --install writes it)")
endif()
file(STRINGS "${MANIFEST}" files)
set(failed FALSE)
foreach(file IN LISTS files)
  set(path "$ENV{DESTDIR}${file}")
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    file(REMOVE "${path}")
    if(IS_SYMLINK "${path}" OR EXISTS "${path}")
      message(SEND_ERROR "Could not remove ${path}")
      set(failed TRUE)
      continue()
    endif()
    message(STATUS "Removed ${path}")
  else()
    message(STATUS "Already gone: ${path}")
  endif()
  get_filename_component(dir "${path}" DIRECTORY)
  while(dir MATCHES "/${PACKAGE}(/|$)" AND IS_DIRECTORY "${dir}")
    file(GLOB left LIST_DIRECTORIES TRUE "${dir}/*" "${dir}/.*")
    if(left)
      break()
    endif()
    file(REMOVE_RECURSE "${dir}")
    message(STATUS "Removed ${dir}/")
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()
if(failed)
  message(FATAL_ERROR "Some files could not be removed (run as the user who installed them)")
endif()
