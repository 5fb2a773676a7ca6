#!/usr/bin/env bash
# Installs what is needed, builds the plugin and its tests, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure -j"$jobs"

# The same suite with AddressSanitizer and UndefinedBehaviorSanitizer.
bash scripts/sanitize.sh
