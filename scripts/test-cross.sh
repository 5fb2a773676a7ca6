#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Cross-builds the module, its core tests and the Debian package for a board
# in build/ARCH with Debian's cross toolchain (cmake/ARCH.cmake), runs the
# core tests under qemu-user and checks the package.
#   bash scripts/test-cross.sh arm64    # 64-bit Arm (aarch64)
#   bash scripts/test-cross.sh armhf    # 32-bit Arm, hard float (ARMv7)
# The core tests are those that load the module into their own programs
# through the real alsa-lib of that architecture (plugin, lifecycle and
# fault tests, the ledger's and the waits' tables, the exports), as for the
# 32-bit build (TARNELO_CORE_TESTS_ONLY): the machine's own players cannot
# load the module. The tests' launcher is built for this machine, since
# qemu-user cannot make a process a subreaper. Part of scripts/test.sh;
# needs what scripts/deps.sh tests installs.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-}
case $arch in
arm64) elf='ELF 64-bit LSB shared object, ARM aarch64' ;;
armhf) elf='ELF 32-bit LSB shared object, ARM, EABI5' ;;
*)
	echo "usage: $0 arm64|armhf" >&2
	exit 2
	;;
esac
jobs=$(nproc)
build=build/$arch
toolchain=$PWD/cmake/$arch.cmake

# Left out under qemu-user, each for what the emulator does or shows:
# - NeverStarted.BlockedReaderStaysBlockedThenGetsTheRealStream tells that a
#   reader thread waits in open() by the system call it is in
#   (/proc/self/task/TID/syscall), where qemu shows its own, this machine's,
#   call numbers.
# - Descriptors.NoneReachAnExecutedChild: qemu-user runs posix_spawn's
#   clone(CLONE_VM | CLONE_VFORK) as a plain fork, after which the child
#   still holds the plugin's close-on-exec descriptors when it checks them.
excluded='^(NeverStarted\.BlockedReaderStaysBlockedThenGetsTheRealStream|Descriptors\.NoneReachAnExecutedChild)$'

# The launcher, for this machine.
mkdir -p "$build-host"
g++ -std=c++20 -O2 -Wall -Wextra -Werror -o "$build-host/tarnelo_isolate" tests/support/isolate.cpp

# The toolchain file counts only at a build directory's first configuration.
if [[ -e $build/CMakeCache.txt ]] &&
	! grep -qxF "CMAKE_TOOLCHAIN_FILE:FILEPATH=$toolchain" "$build/CMakeCache.txt"; then
	rm -rf "$build"
fi
cmake -S . -B "$build" -U 'TARNELO_*' -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DTARNELO_TESTS=ON -DTARNELO_CORE_TESTS_ONLY=ON -DTARNELO_SANITIZE=OFF -DTARNELO_FUZZ=OFF \
	-DTARNELO_ISOLATE="$PWD/$build-host/tarnelo_isolate"
cmake --build "$build" -j"$jobs"
module=$(file -L "$build/libasound_module_pcm_tarnelofifo.so")
if [[ $module != *"$elf"* ]]; then
	echo "$build holds no $arch module: $module" >&2
	exit 1
fi
ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$jobs" -E "$excluded"
