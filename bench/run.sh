#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the plugin (Release) and the benchmark in build/bench, measures, and
# prints one Markdown table. Not a test: it asserts no time. Run as root after
# `bash scripts/deps.sh`; takes about five minutes.
#   bash bench/run.sh [--only 123456789|new] [--reps N] [--rt-seconds N] [--rt-runs N]
#                     [--drain-runs N] [--delay-seconds N] [--strace-seconds N]
#                     [--cpus A,B] [--verbose]
#                     [--source DIR | --module PATH] [--compare DIR-or-PATH]...
# Sections (--only takes any of them; "new" is 6789): 1 throughput with an
# unthrottled reader, 2 CPU at real time, 3 drain end, 4 allocations, 5 frame
# sizes and periods up to 4 KiB, 6 the real aplay with its default buffer,
# 7 periods of 8 to 128 KiB and frame sizes with 8 KiB periods, 8 aplay at
# real time and system calls by call (strace), 9 snd_pcm_delay's error,
# latency and the reader's short reads.
# The plugin measured is built from this repository, or from another source
# tree (--source DIR, or TARNELO_BENCH_SOURCE=DIR), or is a module already
# built (--module PATH, or TARNELO_BENCH_MODULE=PATH). Each --compare (or
# TARNELO_BENCH_COMPARE, space-separated) adds one more source tree or module,
# measured alternately with the first and the references in the same run,
# with columns of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
jobs=2

primary=${TARNELO_BENCH_MODULE:-${TARNELO_BENCH_SOURCE:-$repo}}
read -r -a compare <<<"${TARNELO_BENCH_COMPARE:-}"
pass=()
while (($#)); do
	case $1 in
	--source | --module)
		[[ $# -ge 2 ]] || { echo "run.sh: $1 needs a value" >&2; exit 2; }
		primary=$2
		shift 2
		;;
	--compare)
		[[ $# -ge 2 ]] || { echo "run.sh: $1 needs a value" >&2; exit 2; }
		compare+=("$2")
		shift 2
		;;
	*)
		pass+=("$1")
		shift
		;;
	esac
done

# A module path stays as it is; a source tree is built into a directory of
# its own under build/bench (this repository's into build/bench/plugin).
# Prints "PATH LABEL".
module_of() {
	local what label dir
	what=$(realpath "$1")
	if [[ -f $what ]]; then
		dir=$(dirname "$what")
		echo "$what ${dir#"$repo"/}"
		return
	fi
	[[ -f $what/CMakeLists.txt ]] || { echo "run.sh: $1 is neither a module nor a source tree" >&2; exit 2; }
	if [[ $what == "$repo" ]]; then
		dir=$repo/build/bench/plugin
	else
		dir=$repo/build/bench/plugin-$(basename "$what")-$(echo "$what" | md5sum | cut -c1-8)
	fi
	cmake -S "$what" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTARNELO_TESTS=OFF >/dev/null
	cmake --build "$dir" -j"$jobs" >/dev/null
	label=$(git -C "$what" rev-parse --abbrev-ref HEAD 2>/dev/null || basename "$what")
	label+=@$(git -C "$what" rev-parse --short HEAD 2>/dev/null || echo local)
	[[ -z $(git -C "$what" status --porcelain --untracked-files=no 2>/dev/null) ]] || label+=+changes
	echo "$dir/libasound_module_pcm_tarnelofifo.so $label"
}

cmake -S bench -B build/bench/tools -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench/tools -j"$jobs" >/dev/null

args=()
for m in "$primary" ${compare[@]+"${compare[@]}"}; do
	read -r path label < <(module_of "$m")
	[[ -n ${path:-} ]] || exit 2
	args+=(--module "$path" --label "$label")
done

# The system-call rows run the player under strace.
if ! command -v strace >/dev/null && [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
	apt-get install -y -qq strace >/dev/null 2>&1 || true
fi

echo "Machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)," \
	"kernel $(uname -r), alsa-lib $(pkg-config --modversion alsa)."
echo
exec build/bench/tools/tarnelo_bench "${args[@]}" \
	--shim "$PWD/build/bench/tools/liballoc_count.so" \
	--probe "$PWD/build/bench/tools/libaplay_probe.so" \
	--bare "$PWD/build/bench/tools/libasound_module_pcm_tarnelobare.so" ${pass[@]+"${pass[@]}"}
