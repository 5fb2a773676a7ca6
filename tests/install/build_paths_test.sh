#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# No path of the build's machine in the module: its messages name
# src/<file>.cpp, the module holds neither the source nor the
# build directory, and the same source built in two other folders (of
# different depths, with differently named build directories) gives the
# same module byte for byte.
# A sanitized MODULE (SANITIZED=1) is checked for its messages only: the
# sanitizers' descriptions of its globals name the source file as the
# compiler was given it, which no prefix map changes.
# Usage: build_paths_test.sh MODULE SOURCE_DIR BUILD_DIR CXX_COMPILER SANITIZED
module=$1
source_dir=$2
build_dir=$3
compiler=$4
sanitized=$5
. "$(dirname "$0")/lib.sh"

if [[ $sanitized != 1 ]]; then
	for dir in "$source_dir" "$build_dir"; do
		found=$(strings -a "$module" | grep -F -- "$dir" | head -3 || true)
		[[ -z $found ]] && pass "the module does not hold $dir" || fail "the module holds $dir: $found"
	done
fi

# A message of the module, as a user sees it.
make_config "$work/asound.conf" -- "pcm_type.tarnelofifo { lib \"$module\" }" \
	"pcm.missing { type tarnelofifo fifo \"$work/no-such-fifo\" }"
make_wav s16 48000 2 16 signed 0.1
ALSA_CONFIG_PATH="$work/asound.conf" timeout 60 aplay -q -D missing "$work/s16.wav" 2> "$work/aplay.err" || true
if grep -qE '^ALSA lib src/fifo\.cpp:[0-9]+:\([^)]+\) Failed to open output fifo ' "$work/aplay.err"; then
	pass "message: $(grep -m1 'ALSA lib src/' "$work/aplay.err")"
else
	fail "no message of the form 'ALSA lib src/fifo.cpp:LINE:(FUNCTION) ...': $(cat "$work/aplay.err")"
fi

# Two copies of the source tree, without any build directory or git data.
copies=("$work/a/tarnelofifo" "$work/somewhere/much/deeper/other-name")
builds=(build "out of tree")
modules=()
for i in 0 1; do
	src=${copies[$i]}
	mkdir -p "$src"
	tar -C "$source_dir" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$src" -xf -
	out="$src/${builds[$i]}"
	# Built without the sanitizer runtime a sanitized suite preloads.
	if ! env -u LD_PRELOAD cmake -S "$src" -B "$out" -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DTARNELO_TESTS=OFF -DTARNELO_SANITIZE=OFF -DTARNELO_FUZZ=OFF > "$work/build$i.log" 2>&1 ||
		! env -u LD_PRELOAD cmake --build "$out" --target asound_module_pcm_tarnelofifo -j4 >> "$work/build$i.log" 2>&1; then
		cat "$work/build$i.log" >&2
		fail "building the copy in $src failed"
		finish
	fi
	modules+=("$out/libasound_module_pcm_tarnelofifo.so")
	found=$(strings -a "${modules[$i]}" | grep -F -e "$work" | head -3 || true)
	[[ -z $found ]] && pass "the module built in $src holds no path of it" || fail "the module built in $src holds: $found"
done
if cmp -s "${modules[0]}" "${modules[1]}"; then
	pass "the modules built in two folders are the same ($(stat -c %s "${modules[0]}") bytes)"
else
	fail "the modules built in ${copies[0]} and ${copies[1]} differ: $(cmp "${modules[0]}" "${modules[1]}" || true)"
fi

finish
