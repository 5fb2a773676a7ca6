# SPDX-License-Identifier: LGPL-2.1-or-later
# Every test runs under tarnelo_isolate (tests/support/isolate.cpp): HOME,
# TMPDIR and the XDG directories in a scratch folder of its own, no ALSA_*
# variable of the caller, and neither the folder nor any process of the test
# left behind, whether it passes, fails or is killed at its timeout.
#
# add_test is wrapped here so that this holds for the tests of every
# directory without each having to ask for it. gtest programs get the
# launcher as their CROSSCOMPILING_EMULATOR (TARNELO_GTEST_LAUNCHER, see
# tarnelo_gtest), which gtest_discover_tests puts in front of every test it
# finds.
include_guard(GLOBAL)

# In a cross build (cmake/cross.cmake) every program of the build runs
# under the emulator (qemu-user), which cannot be the launcher's subreaper:
# the launcher is then one built for this machine (TARNELO_ISOLATE;
# scripts/test-cross.sh builds it). TARNELO_LAUNCHER is what goes in front
# of a test's command, and TARNELO_EMULATOR in front of a program of the
# build (plain natively).
set(TARNELO_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})
if(CMAKE_CROSSCOMPILING)
  set(TARNELO_ISOLATE "" CACHE FILEPATH "tarnelo_isolate built for this machine, for the tests of a cross build")
  if(NOT TARNELO_ISOLATE OR NOT TARNELO_EMULATOR)
    message(FATAL_ERROR "The tests of a cross build run under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR: "
      "'${TARNELO_EMULATOR}') with a launcher built for this machine (TARNELO_ISOLATE: '${TARNELO_ISOLATE}'): "
      "scripts/test-cross.sh gives both, or configure with -DTARNELO_TESTS=OFF.")
  endif()
  add_executable(tarnelo_isolate IMPORTED)
  set_target_properties(tarnelo_isolate PROPERTIES IMPORTED_LOCATION "${TARNELO_ISOLATE}")
else()
  add_executable(tarnelo_isolate ${CMAKE_CURRENT_LIST_DIR}/../tests/support/isolate.cpp)
  # The harness, not something under test: no sanitizer or fuzzer
  # instrumentation from the directory's options.
  set_target_properties(tarnelo_isolate PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
  target_compile_options(tarnelo_isolate PRIVATE -Wall -Wextra -Werror)
endif()
set(TARNELO_LAUNCHER $<TARGET_FILE:tarnelo_isolate>)

# Splits a list kept escaped by cmake_parse_arguments(PARSE_ARGV) into its
# first element and the rest without list(), which would drop the escapes of
# arguments that contain a semicolon.
macro(_tarnelo_split_command list first rest)
  string(FIND "${${list}}" ";" _at)
  if(_at LESS 0)
    set(${first} "${${list}}")
    set(${rest} "")
  else()
    string(SUBSTRING "${${list}}" 0 ${_at} ${first})
    math(EXPR _at "${_at} + 1")
    string(SUBSTRING "${${list}}" ${_at} -1 ${rest})
  endif()
endmacro()

function(add_test)
  if(NOT ARGV0 STREQUAL "NAME")
    # add_test(name command args...)
    cmake_parse_arguments(PARSE_ARGV 1 _old "" "" "")
    add_test(NAME ${ARGV0} COMMAND ${_old_UNPARSED_ARGUMENTS})
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 0 _test "COMMAND_EXPAND_LISTS" "NAME;WORKING_DIRECTORY"
    "COMMAND;CONFIGURATIONS")
  _tarnelo_split_command(_test_COMMAND program arguments)
  # add_test resolves an executable target only in the first place.
  if(TARGET ${program})
    set(program ${TARNELO_EMULATOR} $<TARGET_FILE:${program}>)
  endif()
  set(extra)
  if(_test_WORKING_DIRECTORY)
    list(APPEND extra WORKING_DIRECTORY ${_test_WORKING_DIRECTORY})
  endif()
  if(_test_CONFIGURATIONS)
    list(APPEND extra CONFIGURATIONS ${_test_CONFIGURATIONS})
  endif()
  if(_test_COMMAND_EXPAND_LISTS)
    list(APPEND extra COMMAND_EXPAND_LISTS)
  endif()
  _add_test(NAME ${_test_NAME}
    COMMAND ${TARNELO_LAUNCHER} ${program} ${arguments} ${extra})
endfunction()

# What gtest_discover_tests puts in front of a test program of the build.
set(TARNELO_GTEST_LAUNCHER ${TARNELO_LAUNCHER} ${TARNELO_EMULATOR})
