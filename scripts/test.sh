#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs what the tests need, builds the plugin and its tests, and runs every test.
# Every option the run depends on is given, so an earlier configuration of
# build/release (by hand, or an older script) changes nothing; ctest fails
# when it finds no tests. The tests change nothing on the machine, unless
# TARNELO_TEST_SYSTEM_INSTALL=1 (CI) lets the package test install and
# remove the package for real.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh tests
jobs=$(nproc)

cmake -S . -B build/release -U 'TARNELO_*' -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DTARNELO_TESTS=ON -DTARNELO_SANITIZE=OFF -DTARNELO_FUZZ=OFF
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure --no-tests=error -j"$jobs"

# The core tests again with a 32-bit module (build/i386).
bash scripts/test-i386.sh

# The core tests of the modules for Arm boards under qemu-user, and their
# packages (build/arm64, build/armhf).
bash scripts/test-cross.sh arm64
bash scripts/test-cross.sh armhf

# The same suite with AddressSanitizer and UndefinedBehaviorSanitizer.
bash scripts/sanitize.sh
