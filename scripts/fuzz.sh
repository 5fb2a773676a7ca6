#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Random exploration, apart from the test command (whose fuzz step runs the
# seeds and a bounded exploration from a fixed seed): builds the fuzzers into
# build/fuzz and runs each for SECONDS (default 600) from a random seed.
# Inputs that reach new paths are merged into the committed seeds
# (tests/fuzz/corpus, tests/fuzz/corpus_stream): commit them. An input that
# fails is kept as build/fuzz/tests/fuzz/<fuzzer>-crash-* and the script
# exits 1 after the other fuzzer ran; once the fault is mended, add the input
# to the seeds under a name that says what it found.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
[[ $seconds =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2; }

cmake -S . -B build/fuzz -U 'TARNELO_*' -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
	-DTARNELO_FUZZ=ON -DTARNELO_TESTS=OFF -DTARNELO_SANITIZE=OFF >/dev/null
cmake --build build/fuzz -j"$(nproc)" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for pair in fuzz_config:tests/fuzz/corpus fuzz_stream:tests/fuzz/corpus_stream; do
	name=${pair%%:*}
	seeds=${pair#*:}
	program=build/fuzz/tests/fuzz/$name
	mkdir -p "$work/$name"
	seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
	echo "$name: $seconds s from seed $seed"
	# HOME and TMPDIR of its own, as the tests have.
	if ! HOME="$work" TMPDIR="$work" "$program" -seed="$seed" -max_total_time="$seconds" -timeout=10 \
		-rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="build/fuzz/tests/fuzz/$name-" \
		"$work/$name" "$seeds" >"$work/$name.log" 2>&1; then
		tail -n 40 "$work/$name.log"
		echo "$name failed (seed $seed); the input is in build/fuzz/tests/fuzz/$name-*" >&2
		status=1
		continue
	fi
	grep -E '^Done|DONE' "$work/$name.log" | tail -n 1
	before=$(find "$seeds" -type f | wc -l)
	HOME="$work" TMPDIR="$work" "$program" -merge=1 "$seeds" "$work/$name" >"$work/$name.merge" 2>&1
	echo "$name: $(($(find "$seeds" -type f | wc -l) - before)) new seeds in $seeds"
done
exit "$status"
