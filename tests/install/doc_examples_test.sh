#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The shell examples of the reference (doc/tarnelofifo.txt) and of the
# README, run as a user pastes them: the blocks of a section one after the
# other, in a sandbox of the section's own holding what the package
# installs (its device, with the module of the build tree), a ~/.asoundrc
# with the reference's own device definitions ("Defining a device"), and
# the files the examples play. Every path they name (/tmp/..., /run/stream,
# the package's documentation) is moved into the sandbox, in the
# configuration as in the examples, so that the FIFO an example makes is
# the one its device plays into exactly when the text says so. A sound
# card (hw:0) becomes the null device.
#
# Each block must run without a failing command and end, and the WAV files
# it makes must hold audio. Then each section runs again with its players
# made to fail, as with a missing FIFO: every block must still end, leaving
# no reader behind (the examples' "|| kill").
# Usage: doc_examples_test.sh MODULE SOURCE_DIR
module=$1
source_dir=$2
. "$(dirname "$0")/lib.sh"

# Prepares a sandbox in $box for a section of DOC (reference or readme),
# with $map, the sed expressions that move the examples' paths into it.
make_box() {
	local kind=$1
	box=$(mktemp -d "$work/box.XXXXXX")
	mkdir -p "$box/tmp" "$box/run" "$box/home" "$box/cwd" "$box/doc/examples"
	map=(-e "s|/tmp/|$box/tmp/|g" -e "s|/run/stream|$box/run/stream|g"
		-e "s|/usr/share/doc/libasound2-plugin-tarnelofifo/|$box/doc/|g" -e "s|-D hw:0 |-D null |g")
	sed "${map[@]}" "$source_dir/config/50-tarnelofifo.conf" > "$box/snippet.conf"
	sed "${map[@]}" "$source_dir/examples/asoundrc" > "$box/doc/examples/asoundrc"
	if [[ $kind == reference ]]; then
		sed "${map[@]}" "$work/reference/devices.conf" > "$box/home/.asoundrc"
	else
		: > "$box/home/.asoundrc"
	fi
	make_config "$box/asound.conf" "$box/snippet.conf" -- \
		"pcm_type.tarnelofifo { lib \"$module\" }" "<$box/home/.asoundrc>"
	local f
	for f in file music one two; do
		sox -q -n -r 48000 -c 2 -b 16 "$box/cwd/$f.wav" synth 0.3 sine 440 gain -6
	done
}

# The processes of session SID, one "PID ARGS" line each, read from /proc
# (procps' pgrep and ps hang with the sanitizer's runtime preloaded).
session_members() {
	local dir stat rest session args
	for dir in /proc/[0-9]*; do
		{ stat=$(< "$dir/stat"); } 2> /dev/null || continue
		rest=${stat##*) }
		read -r _ _ _ session _ <<< "$rest"
		[[ $session == "$1" ]] || continue
		args=$(tr '\0' ' ' < "$dir/cmdline" 2> /dev/null) || continue
		echo "${dir#/proc/} $args"
	done
}

# Runs BLOCK in $box; with FAILING 1 every aplay but a reader into the null
# device fails at once. Sets $ran to what happened: empty when it ran
# cleanly, else why not.
run_block() {
	local block=$1 failing=$2 status=0 sid left
	{
		echo "echo \$\$ > '$box/sid'"
		echo "cd '$box/cwd'"
		if ((failing)); then
			# shellcheck disable=SC2016
			echo 'aplay() { case " $* " in *" -D null "*) command aplay "$@" ;; *) echo "aplay: made to fail" >&2; return 1 ;; esac; }'
		fi
		echo "trap 'echo \"\$BASH_COMMAND\" >> \"$box/failed\"' ERR"
		sed "${map[@]}" "$block"
	} > "$box/run.sh"
	rm -f "$box/failed" "$box/sid"
	HOME="$box/home" ALSA_CONFIG_PATH="$box/asound.conf" timeout -k 5 30 setsid bash "$box/run.sh" \
		> "$box/out" 2>&1 < /dev/null || status=$?
	ran=
	((status == 124 || status == 137)) && ran="it did not end within 30 s"
	sid=$(cat "$box/sid" 2> /dev/null || true)
	left=
	[[ -n $sid ]] && left=$(session_members "$sid")
	if [[ -n $left ]]; then
		ran="${ran:+$ran; }it left running: $(cut -d' ' -f2- <<< "$left" | tr '\n' ';')"
		for pid in $(cut -d' ' -f1 <<< "$left"); do
			kill -KILL "$pid" 2> /dev/null || true
		done
	fi
	if ((!failing)) && [[ -s $box/failed ]]; then
		ran="${ran:+$ran; }failed: $(tr '\n' ';' < "$box/failed")"
	fi
	[[ -z $ran ]] || ran="$ran (output: $(tail -n 5 "$box/out" | tr '\n' ' '))"
}

# Runs every example of DOC (a path) of KIND, a sandbox a section.
run_doc() {
	local doc=$1 kind=$2 dir="$work/$2" line path section last failing before
	mkdir -p "$dir"
	/usr/bin/python3 "$(dirname "$0")/doc_examples.py" "$doc" "$kind" "$dir" > "$dir/list"
	grep '^left out: ' "$dir/list" | sed "s|^|($kind) |" || true
	if ! grep -q '^run ' "$dir/list"; then
		fail "$kind: no example found in $doc"
		return
	fi
	for failing in 0 1; do
		last=
		while read -r _ path; do
			section=$(basename "$path" | cut -d- -f1)
			[[ $section == "$last" ]] || make_box "$kind"
			last=$section
			before=$(ls "$box/cwd")
			run_block "$path" "$failing"
			what="$kind, $(head -1 "$path")..."
			((failing)) && what+=" (its player failing)"
			if [[ -n $ran ]]; then
				fail "$what: $ran"
				continue
			fi
			if ((!failing)); then
				for wav in "$box"/cwd/*.wav; do
					grep -qxF "$(basename "$wav")" <<< "$before" && continue
					samples=$(soxi -s "$wav" 2> /dev/null || echo 0)
					((samples > 0)) || fail "$what: $(basename "$wav") holds no audio"
				done
			fi
			pass "$what"
		done < <(grep '^run ' "$dir/list")
	done
}

run_doc "$source_dir/doc/tarnelofifo.txt" reference
run_doc "$source_dir/README.md" readme

finish
