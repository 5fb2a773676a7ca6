# SPDX-License-Identifier: LGPL-2.1-or-later
# Run by cmake --install before it copies anything: notes in RECORD which of
# the directories in DIRS (and of their parents) do not exist yet under
# $ENV{DESTDIR}, so that the uninstall target removes the ones this install
# made once they are empty, and leaves those that were there before. The
# notes of earlier installs from the same build directory are kept; the
# uninstall target uses them up. CPack's own staging installs are not noted.
if("$ENV{DESTDIR}" MATCHES "/_CPack_Packages/")
  return()
endif()
set(created)
if(EXISTS "${RECORD}")
  file(STRINGS "${RECORD}" created)
endif()
foreach(dir IN LISTS DIRS)
  while(NOT dir STREQUAL "/" AND NOT dir STREQUAL "" AND NOT IS_DIRECTORY "$ENV{DESTDIR}${dir}")
    list(APPEND created "${dir}")
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()
if(created)
  list(REMOVE_DUPLICATES created)
  list(JOIN created "\n" lines)
  file(WRITE "${RECORD}" "${lines}\n")
endif()
