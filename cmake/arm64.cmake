# SPDX-License-Identifier: LGPL-2.1-or-later
# 64-bit Arm (Raspberry Pi 3 and later with a 64-bit system), cross-built:
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/arm64.cmake
# (scripts/test-cross.sh arm64 builds and tests it; see cmake/cross.cmake).
set(TARNELO_DEB_ARCH arm64)
set(TARNELO_GNU_TYPE aarch64-linux-gnu)
set(TARNELO_PROCESSOR aarch64)
set(TARNELO_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
