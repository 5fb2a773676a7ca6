#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# PulseAudio with the plugin as its sink (module-alsa-sink) against
# PulseAudio with alsa-lib's file + null as its device and against
# PulseAudio's own module-pipe-sink writing the FIFO itself, into the same
# kind of FIFO read at real time by examples/fifo-pace (20 ms blocks). Each run starts a private daemon
# (its own HOME and runtime folder) whose only sink plays a sine tone
# (module-sine), lets it
# settle for 2 s, then takes the CPU time and the context switches of all
# its threads over SECONDS. A fourth device is the bound: the bare plugin
# whose position is the reader's and whose waiter wakes on a period clock
# (bench/bare_plugin.cpp, waits "timer"), the least an ALSA plugin that
# keeps the FIFO from filling costs PulseAudio. Runs alternate between the
# devices; prints medians, ranges and the ratios of the plugin to each.
# Not a test.
#   bash bench/pulseaudio_sink.sh [--reps N] [--seconds N] [--cpus A,B] [--module PATH]
# Without --module it measures build/bench/plugin's module (bench/run.sh
# builds it). Needs pulseaudio, perl and taskset.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
reps=5
seconds=10
cpus=3,4
module=$repo/build/bench/plugin/libasound_module_pcm_tarnelofifo.so
bare=$repo/build/bench/tools/libasound_module_pcm_tarnelobare.so
while (($#)); do
	[[ $# -ge 2 ]] || { echo "pulseaudio_sink.sh: $1 needs a value" >&2; exit 2; }
	case $1 in
	--reps) reps=$2 ;;
	--seconds) seconds=$2 ;;
	--cpus) cpus=$2 ;;
	--module) module=$(realpath "$2") ;;
	*) echo "pulseaudio_sink.sh: unknown option $1" >&2; exit 2 ;;
	esac
	shift 2
done
for tool in pulseaudio perl taskset; do
	command -v "$tool" > /dev/null || { echo "pulseaudio_sink.sh: $tool is missing" >&2; exit 2; }
done
[[ -f $module ]] || { echo "pulseaudio_sink.sh: no module at $module (run bench/run.sh once)" >&2; exit 2; }
[[ -f $bare ]] || { echo "pulseaudio_sink.sh: no bare plugin at $bare (run bench/run.sh once)" >&2; exit 2; }
reader_cpu=${cpus%,*}
player_cpu=${cpus#*,}

work=$(mktemp -d)
pids=()
# A daemon blocked in a write into file + null's FIFO does not end at
# SIGTERM: after a second it gets SIGKILL.
stop() {
	kill "$1" 2> /dev/null || return 0
	for ((t = 0; t < 10; t++)); do
		kill -0 "$1" 2> /dev/null || break
		sleep 0.1
	done
	kill -9 "$1" 2> /dev/null || true
	wait "$1" 2> /dev/null || true
}
cleanup() {
	for p in ${pids[@]+"${pids[@]}"}; do stop "$p"; done
	rm -rf "$work"
}
trap cleanup EXIT

# CPU nanoseconds and context switches of all the process's threads.
usage_of() {
	local ns=0 sw=0 run _
	for task in /proc/"$1"/task/*; do
		read -r run _ < "$task/schedstat"
		ns=$((ns + run))
		sw=$((sw + $(awk '/ctxt_switches/ { n += $2 } END { print n }' "$task/status")))
	done
	echo "$ns $sw"
}

# One run: sets run_cpu (ms) and run_switches over the measured span.
run_once() {
	local route=$1 dir fifo device reader daemon ns0 sw0 ns1 sw1
	dir=$(mktemp -d "$work/run.XXXX")
	fifo=$dir/fifo
	mkfifo "$fifo"
	cat > "$dir/asound.conf" <<-EOF
		pcm_type.tarnelofifo { lib "$module" }
		pcm.tfifo { type tarnelofifo fifo "$fifo" }
		pcm.fnull { type file slave.pcm { type null } file "$fifo" format "raw" }
		pcm_type.tarnelobare { lib "$bare" }
		pcm.tbare { type tarnelobare fifo "$fifo" waits "timer" }
	EOF
	device=tfifo
	[[ $route == file ]] && device=fnull
	[[ $route == bare ]] && device=tbare
	if [[ $route == pipe ]]; then
		echo "load-module module-pipe-sink file=$fifo sink_name=bench rate=48000 format=s16le channels=2" \
			> "$dir/daemon.pa"
	else
		echo "load-module module-alsa-sink device=$device sink_name=bench rate=48000 format=s16le channels=2" \
			> "$dir/daemon.pa"
	fi
	# A stream playing keeps every sink running: module-pipe-sink writes
	# nothing while no stream plays into it.
	echo "load-module module-sine sink=bench frequency=440" >> "$dir/daemon.pa"
	mkdir -p "$dir/home" "$dir/pulse"
	taskset -c "$reader_cpu" perl "$repo/examples/fifo-pace" "$fifo" > /dev/null 2>&1 &
	reader=$!
	HOME=$dir/home PULSE_RUNTIME_PATH=$dir/pulse ALSA_CONFIG_PATH=$dir/asound.conf \
		taskset -c "$player_cpu" pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit \
		--use-pid-file=no --realtime=no --high-priority=no --log-target=stderr -F "$dir/daemon.pa" \
		2> "$dir/daemon.log" &
	daemon=$!
	pids=("$reader" "$daemon")
	sleep 2
	kill -0 "$daemon" 2> /dev/null || { echo "pulseaudio_sink.sh: the daemon ($route) did not come up:" >&2; cat "$dir/daemon.log" >&2; exit 1; }
	read -r ns0 sw0 < <(usage_of "$daemon")
	sleep "$seconds"
	read -r ns1 sw1 < <(usage_of "$daemon")
	stop "$daemon"
	stop "$reader"
	pids=()
	run_cpu=$(((ns1 - ns0) / 1000000))
	run_switches=$((sw1 - sw0))
}

declare -A cpu sw
for ((i = 0; i < reps; i++)); do
	for route in plugin file pipe bare; do
		run_once "$route"
		cpu[$route]+="$run_cpu "
		sw[$route]+="$run_switches "
	done
done

# "median (min–max)" of a list of integers.
stats() {
	tr ' ' '\n' <<< "$1" | grep . | sort -n | awk '{ v[NR] = $1 } END {
		m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
		printf "%g (%g–%g)", m, v[1], v[NR] }'
}
median() { stats "$1" | cut -d' ' -f1; }

echo "PulseAudio's CPU (ms) and context switches per ${seconds} s of a sine tone at real time, $reps alternating runs, CPUs $cpus:"
echo "| device | CPU, ms: median (range) | context switches: median (range) |"
echo "|---|---|---|"
echo "| tarnelofifo ($module) | $(stats "${cpu[plugin]}") | $(stats "${sw[plugin]}") |"
echo "| file + null | $(stats "${cpu[file]}") | $(stats "${sw[file]}") |"
echo "| module-pipe-sink (PulseAudio writes the FIFO itself) | $(stats "${cpu[pipe]}") | $(stats "${sw[pipe]}") |"
echo "| the bare plugin whose position is the reader's, waking on a period clock | $(stats "${cpu[bare]}") | $(stats "${sw[bare]}") |"
awk -v p="$(median "${cpu[plugin]}")" -v f="$(median "${cpu[file]}")" -v q="$(median "${cpu[pipe]}")" \
	-v b="$(median "${cpu[bare]}")" \
	'BEGIN { if (f > 0) printf "ratio plugin / file + null, CPU: %.2f\n", p / f
		 if (q > 0) printf "ratio plugin / module-pipe-sink, CPU: %.2f\n", p / q
		 if (b > 0) printf "ratio plugin / bare plugin with timer waits, CPU: %.2f\n", p / b }'
