#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the module and its core tests for 32-bit x86 in build/i386
# (cmake/i386.cmake: i686-linux-gnu-g++ and the i386 alsa-lib) and runs them: the
# tests that load the module into their own programs through the real
# alsa-lib (plugin, lifecycle and fault tests), the launcher's and the
# exports'. The machine's own programs (aplay, the players, dpkg, valgrind)
# are 64-bit and cannot load a 32-bit module, so the client, player, install
# and soak tests are not built there (TARNELO_CORE_TESTS_ONLY). Part of
# scripts/test.sh; needs what scripts/deps.sh tests installs
# (crossbuild-essential-i386, libasound2-dev:i386, libgtest-dev:i386,
# libstdc++6:i386).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
toolchain=$PWD/cmake/i386.cmake

# The toolchain file's compiler counts only at a build directory's first
# configuration: one made without it, with another, or with the compiler an
# older toolchain file named, starts anew.
if [[ -e build/i386/CMakeCache.txt ]] &&
	! { grep -qxF "CMAKE_TOOLCHAIN_FILE:FILEPATH=$toolchain" build/i386/CMakeCache.txt &&
		grep -qE '^CMAKE_CXX_COMPILER:[A-Z]+=(/usr/bin/)?i686-linux-gnu-g\+\+$' build/i386/CMakeCache.txt; }; then
	rm -rf build/i386
fi
cmake -S . -B build/i386 -U 'TARNELO_*' -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DTARNELO_TESTS=ON -DTARNELO_CORE_TESTS_ONLY=ON -DTARNELO_SANITIZE=OFF -DTARNELO_FUZZ=OFF
cmake --build build/i386 -j"$jobs"
# A module of another word size would pass for 32 bits only by mistake.
module=$(file -L build/i386/libasound_module_pcm_tarnelofifo.so)
if [[ $module != *'ELF 32-bit LSB shared object, Intel 80386'* ]]; then
	echo "build/i386 holds no 32-bit x86 module: $module" >&2
	exit 1
fi
ctest --test-dir build/i386 --output-on-failure --no-tests=error -j"$jobs"
