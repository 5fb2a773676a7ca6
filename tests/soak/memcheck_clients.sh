#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Real clients under valgrind memcheck with the built module: any memory error
# fails, and so does a definitely lost block allocated through the module
# (the clients' and alsa-lib's own leaks are theirs, not ours).
# Usage: memcheck_clients.sh /abs/path/libasound_module_pcm_tarnelofifo.so
set -euo pipefail
module=$1
work=$(mktemp -d /tmp/tarnelo-memcheck-XXXXXX)
reader=
cleanup() {
	[[ -n $reader ]] && kill "$reader" 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT
mkfifo "$work/fifo"

config() { # extra keys for pcm.t
	cat > "$work/asound.conf" <<CONF
</usr/share/alsa/alsa.conf>
pcm_type.tarnelofifo { lib "$module" }
pcm.t { type tarnelofifo fifo "$work/fifo" $1 }
CONF
}

failures=0
# Runs a client under memcheck; $1 is the exit status the client must give.
memcheck() {
	local want=$1 name=$2
	shift 2
	local log="$work/$name.log" rc=0
	ALSA_CONFIG_PATH="$work/asound.conf" timeout 300 valgrind --tool=memcheck --error-exitcode=99 \
		--leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=none \
		--keep-debuginfo=yes --track-origins=yes --log-file="$log" "$@" \
		> "$work/$name.out" 2>&1 || rc=$?
	# Blocks of a "definitely lost" record run up to the next empty line.
	local ours
	ours=$(awk '/definitely lost in loss record/ { rec = 1; text = "" }
		rec { text = text $0 "\n" }
		rec && /^==[0-9]+== *$/ { if (text ~ /tarnelofifo/) printf "%s", text; rec = 0 }' "$log")
	local summary
	summary=$(grep -E 'ERROR SUMMARY|definitely lost:|All heap blocks were freed' "$log" | sed 's/^==[0-9]*== *//' | tr '\n' ' ')
	if ((rc == 99)) || [[ -n $ours ]] || { [[ $want == 0 ]] && ((rc != 0)); } || { [[ $want != 0 ]] && ((rc == 0)); }; then
		echo "FAIL $name (exit $rc): $summary"
		[[ -n $ours ]] && printf 'leaked through the module:\n%s\n' "$ours"
		cat "$work/$name.out"
		grep -vE '^==[0-9]+== *$' "$log" | tail -60
		failures=$((failures + 1))
	else
		echo "ok   $name (exit $rc): $summary"
	fi
}

start_reader() {
	cat "$work/fifo" > "$work/arrived.raw" &
	reader=$!
}
# A client that failed before it opened the device leaves the reader in
# open(): a writer that comes and goes without writing ends it, and never
# blocks.
stop_reader() {
	perl -e 'use Fcntl; sysopen(my $f, $ARGV[0], O_WRONLY | O_NONBLOCK)' "$work/fifo" 2> /dev/null || true
	wait "$reader" || true
	reader=
}

sox -q -n -r 48000 -c 2 -b 16 -e signed "$work/s16.wav" synth 0.25 sine 440 gain -3
sox -q -n -r 44100 -c 6 -b 24 -e signed "$work/s24.wav" synth 0.25 sine 330 gain -3
sox -q "$work/s16.wav" -t raw "$work/s16.raw"

# Two files on one handle: new hardware parameters, drains, close.
config ''
start_reader
memcheck 0 aplay_two_files aplay -q -D t "$work/s16.wav" "$work/s16.wav"
stop_reader
if ! cmp -s <(cat "$work/s16.raw" "$work/s16.raw") "$work/arrived.raw"; then
	echo "FAIL aplay_two_files: the FIFO did not get the two files' bytes"
	failures=$((failures + 1))
fi

# mmap access, 18-byte frames of S24_3LE, a lead-in, small periods.
config 'lead_in_frames 1000'
start_reader
memcheck 0 aplay_mmap_s24_3le aplay -q -M --period-size=256 --buffer-size=1024 -D t "$work/s24.wav"
stop_reader

# Stops without a drain, clearing the FIFO, one channel after another.
config 'clear_on_drop "true"'
start_reader
memcheck 0 speaker_test speaker-test -D t -c 2 -t sine -l 1 -F S16_LE -r 48000
stop_reader

# Failed opens: the error paths must free what they took.
config ''
rm "$work/fifo"
memcheck 1 open_missing_fifo aplay -q -D t "$work/s16.wav"
mkfifo "$work/fifo"
config 'no_such_key 1'
memcheck 1 open_unknown_key aplay -q -D t "$work/s16.wav"
config ''
memcheck 1 open_capture arecord -q -D t -d 1 "$work/capture.wav"

if ((failures)); then
	echo "$failures memcheck run(s) failed"
	exit 1
fi
echo "memcheck: no errors and no leaks through the module"
