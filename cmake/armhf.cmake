# SPDX-License-Identifier: LGPL-2.1-or-later
# 32-bit Arm with hardware floating point (Raspberry Pi OS's 32-bit
# systems, ARMv7 boards), cross-built:
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
# (scripts/test-cross.sh armhf builds and tests it; see cmake/cross.cmake).
set(TARNELO_DEB_ARCH armhf)
set(TARNELO_GNU_TYPE arm-linux-gnueabihf)
set(TARNELO_PROCESSOR armv7l)
set(TARNELO_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
