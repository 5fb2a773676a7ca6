#!/usr/bin/env bash
# Builds the plugin (Release) and the benchmark in build/bench, measures, and
# prints one Markdown table. Not a test: it asserts no time. Run as root after
# `bash scripts/deps.sh`; takes two to three minutes.
#   bash bench/run.sh [--only 12345] [--reps N] [--rt-seconds N] [--rt-runs N]
#                     [--drain-runs N] [--cpus A,B] [--verbose]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build/bench/plugin -DCMAKE_BUILD_TYPE=Release -DTARNELO_TESTS=OFF >/dev/null
cmake --build build/bench/plugin -j"$jobs" >/dev/null
cmake -S bench -B build/bench/tools -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench/tools -j"$jobs" >/dev/null

echo "Machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)," \
	"kernel $(uname -r), alsa-lib $(pkg-config --modversion alsa)."
echo
exec build/bench/tools/tarnelo_bench \
	--module "$PWD/build/bench/plugin/libasound_module_pcm_tarnelofifo.so" \
	--shim "$PWD/build/bench/tools/liballoc_count.so" "$@"
