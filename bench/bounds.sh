#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# What is left between the plugin and the least an external plugin can do,
# row by row: with small periods, a fast reader (cat) and the writer on one
# CPU, the plugin against the bare plugin with the plugin's own FIFO size,
# the bare plugin that also looks at the FIFO once per position query, and
# once at the first position query after each hand-over (the least a plugin
# must ask the kernel if a position asked for after a write is to show what
# the reader read meanwhile), once per ring's worth of hand-overs with a
# clock reading in every callback (what the plugin's rule asks for a fast
# reader, whose block covers what was written: the position then cannot
# move, and how old a look is decides whether it serves), the
# bare plugin with the kernel's default FIFO, and file + null. With --work
# N, one more: the bound of the plugin's rule spinning N loop turns in
# every callback, what bookkeeping of that much costs. Alternating runs;
# prints medians and ranges in MB/s, and each ratio to the bare plugin at
# the plugin's FIFO size. Not a test.
#   bash bench/bounds.sh [--reps N] [--cpu N] [--mb N] [--work N]
# Needs what bench/run.sh builds (it builds it when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
reps=5
cpu=5
mb=200
turns=0
while (($#)); do
	[[ $# -ge 2 ]] || { echo "bounds.sh: $1 needs a value" >&2; exit 2; }
	case $1 in
	--reps) reps=$2 ;;
	--cpu) cpu=$2 ;;
	--mb) mb=$2 ;;
	--work) turns=$2 ;;
	*) echo "bounds.sh: unknown option $1" >&2; exit 2 ;;
	esac
	shift 2
done
cmake -S bench -B build/bench/tools -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build/bench/tools -j2 > /dev/null
cmake -S . -B build/bench/plugin -DCMAKE_BUILD_TYPE=Release -DTARNELO_TESTS=OFF > /dev/null
cmake --build build/bench/plugin -j2 > /dev/null
plugin=$repo/build/bench/plugin/libasound_module_pcm_tarnelofifo.so
bare=$repo/build/bench/tools/libasound_module_pcm_tarnelobare.so
writer=$repo/build/bench/tools/bound_writer
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fifo=$work/fifo
mkfifo "$fifo"

# The FIFO the plugin chooses for a ring of four periods: the smallest power
# of two pages that holds the ring twice and a page.
fifo_size() {
	local size=8192
	while ((size < 2 * 4 * $1 + 4096)); do size=$((size * 2)); done
	echo "$size"
}

config() {
	case $1 in
	plugin) echo "pcm_type.tarnelofifo { lib \"$plugin\" } pcm.bench { type tarnelofifo fifo \"$fifo\" }" ;;
	bare) echo "pcm_type.tarnelobare { lib \"$bare\" } pcm.bench { type tarnelobare fifo \"$fifo\" fifo_size $2 }" ;;
	looks) echo "pcm_type.tarnelobare { lib \"$bare\" } pcm.bench { type tarnelobare fifo \"$fifo\" fifo_size $2 looks \"true\" }" ;;
	after) echo "pcm_type.tarnelobare { lib \"$bare\" } pcm.bench { type tarnelobare fifo \"$fifo\" fifo_size $2 looks \"after_write\" }" ;;
	ring) echo "pcm_type.tarnelobare { lib \"$bare\" } pcm.bench { type tarnelobare fifo \"$fifo\" fifo_size $2 looks \"per_ring\" clock \"true\" }" ;;
	work) echo "pcm_type.tarnelobare { lib \"$bare\" } pcm.bench { type tarnelobare fifo \"$fifo\" fifo_size $2 looks \"per_ring\" clock \"true\" work $turns }" ;;
	default) echo "pcm_type.tarnelobare { lib \"$bare\" } pcm.bench { type tarnelobare fifo \"$fifo\" }" ;;
	file) echo "pcm.null { type null } pcm.bench { type file slave.pcm \"null\" file \"$fifo\" format \"raw\" }" ;;
	esac
}

# One run: MB/s.
run_once() {
	taskset -c "$cpu" cat "$fifo" > /dev/null &
	local reader=$!
	taskset -c "$cpu" "$writer" "$(config "$1" "$3")" "$2" $((mb * 1000000)) | cut -d' ' -f1
	wait "$reader"
}

stats() {
	tr ' ' '\n' <<< "$1" | grep . | sort -n | awk '{ v[NR] = $1 } END {
		m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
		printf "%g (%g–%g)", m, v[1], v[NR] }'
}
median() { stats "$1" | cut -d' ' -f1; }

routes="plugin bare looks after ring default file"
head="| period | FIFO | plugin | bare plugin | bare plugin + one FIONREAD per position query | bare plugin + one FIONREAD after each hand-over | bare plugin + one FIONREAD per ring's worth of hand-overs + a clock reading per callback | bare plugin, 64 KiB FIFO | file + null |"
rule="|---|---|---|---|---|---|---|---|---|"
if ((turns > 0)); then
	routes+=" work"
	head+=" the same + $turns loop turns per callback |"
	rule+="---|"
fi
echo "MB/s, $reps alternating runs of $mb MB, writer and cat on CPU $cpu; ratio to the bare plugin at the plugin's FIFO size:"
echo "$head"
echo "$rule"
for period in 512 1024 2048 4096 16384; do
	size=$(fifo_size "$period")
	declare -A got=()
	for ((i = 0; i < reps; i++)); do
		for r in $routes; do got[$r]+="$(run_once "$r" "$period" "$size") "; done
	done
	line="| $period B | $((size / 1024)) KiB"
	base=$(median "${got[bare]}")
	for r in $routes; do
		line+=" | $(stats "${got[$r]}"): $(awk -v a="$(median "${got[$r]}")" -v b="$base" 'BEGIN { printf "%.2f", a / b }')"
	done
	echo "$line |"
	unset got
done
