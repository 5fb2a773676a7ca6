#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the module and the tests with AddressSanitizer and
# UndefinedBehaviorSanitizer into build/sanitize and runs the whole suite there.
# Any report fails the test it happens in: leaks at exit, bad accesses, and
# undefined behaviour (the build does not recover from it). Then runs the
# configuration and stream fuzzers over their seeds and a bounded exploration
# from a fixed seed (build/fuzz, clang); scripts/fuzz.sh explores at random.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build/sanitize -U 'TARNELO_*' -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DTARNELO_SANITIZE=ON -DTARNELO_TESTS=ON -DTARNELO_FUZZ=OFF
cmake --build build/sanitize -j"$jobs"

# A client that is not built with the sanitizers (aplay, speaker-test, sox)
# gets the runtime only with the module, after its own libraries; the link
# order check would refuse that. Such a process is still checked for the
# module's accesses; for full checking a test can preload the runtime given
# in TARNELO_SANITIZER_PRELOAD.
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:verify_asan_link_order=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TARNELO_SANITIZER_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
export TARNELO_SANITIZER_PRELOAD
ctest --test-dir build/sanitize --output-on-failure --no-tests=error -j"$jobs"

# The fuzzers for a bounded number of runs, with the module built by clang with
# coverage instrumentation and the same sanitizers.
cmake -S . -B build/fuzz -U 'TARNELO_*' -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
	-DTARNELO_FUZZ=ON -DTARNELO_TESTS=OFF -DTARNELO_SANITIZE=OFF
cmake --build build/fuzz -j"$jobs"
ctest --test-dir build/fuzz --output-on-failure --no-tests=error -j"$jobs"
