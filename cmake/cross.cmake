# SPDX-License-Identifier: LGPL-2.1-or-later
# A cross build on an amd64 Debian machine with Debian's cross toolchain and
# the development packages of the target architecture installed beside the
# machine's own (multiarch: scripts/deps.sh installs them), included by the
# toolchain file of each architecture (cmake/arm64.cmake, cmake/armhf.cmake)
# after it has set:
#   TARNELO_DEB_ARCH   Debian's name of the architecture (arm64)
#   TARNELO_GNU_TYPE   its GNU triplet, the cross tools' prefix (aarch64-linux-gnu)
#   TARNELO_PROCESSOR  CMAKE_SYSTEM_PROCESSOR (aarch64)
#   TARNELO_QEMU       the qemu-user program that runs its programs (qemu-aarch64)
# The tests' programs run under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR):
# the target's loader and libraries are where multiarch puts them
# (/lib/ld-linux-aarch64.so.1, /usr/lib/aarch64-linux-gnu), so it needs no
# -L. scripts/test-cross.sh builds and tests with it.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TARNELO_PROCESSOR})
set(CMAKE_C_COMPILER ${TARNELO_GNU_TYPE}-gcc)
set(CMAKE_CXX_COMPILER ${TARNELO_GNU_TYPE}-g++)
# find_package looks in lib/<triplet> (GTest's CMake files) for this
# architecture, not the host's.
set(CMAKE_LIBRARY_ARCHITECTURE ${TARNELO_GNU_TYPE})

find_program(TARNELO_QEMU_PROGRAM ${TARNELO_QEMU})
if(TARNELO_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARNELO_QEMU_PROGRAM})
endif()

# pkg-config answers for this architecture's alsa-lib only; the toolchain
# file is read at every configure, so a re-run from the build gets the same.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${TARNELO_GNU_TYPE}/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
