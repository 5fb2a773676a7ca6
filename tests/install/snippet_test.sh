#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The installed configuration snippet's device "tarnelofifo", loaded from the
# source tree with the module of the build tree: its arguments, its defaults,
# its listing, and the messages a user sees when the FIFO is wrong.
# Usage: snippet_test.sh MODULE SOURCE_DIR
module=$1
source_dir=$2
. "$(dirname "$0")/lib.sh"

snippet="$source_dir/config/50-tarnelofifo.conf"
conf="$work/asound.conf"
make_config "$conf" "$snippet" -- "pcm_type.tarnelofifo { lib \"$module\" }"
export ALSA_CONFIG_PATH="$conf"

make_wav s16 48000 2 16 signed 0.3
make_wav s24 44100 1 24 signed 0.3
make_wav f32 96000 6 32 floating-point 0.2

# The FIFO given by position and by name; the format goes through unchanged.
cases=(
	# device                                       wav  lead-in-bytes frame-bytes
	"tarnelofifo:$fifo                             s16  0             4"
	"tarnelofifo:FIFO=$fifo                        s24  0             3"
	"tarnelofifo:'$fifo'                           f32  0             24"
	"tarnelofifo:FIFO=$fifo,LEAD_IN=480            s16  1920          4"
	"tarnelofifo:FIFO=$fifo,LEAD_IN=480            s24  1440          3"
	"tarnelofifo:FIFO=$fifo,LEAD_IN=0,CLEAR=false  s16  0             4"
)
for c in "${cases[@]}"; do
	read -r device wav lead frame <<< "$c"
	if play_capture "$work/out" -D "$device" "$work/$wav.wav"; then
		expect_stream "$device ($wav)" "$work/out" "$work/$wav.raw" "$lead" "$frame"
	else
		fail "$device: aplay failed: $(cat "$work/out.err")"
	fi
done

# A path with a comma or an equals sign, quoted inside the device's name as
# the reference says; unquoted, alsa-lib splits the argument there, with
# the messages the reference's troubleshooting names.
mkfifo "$work/a,b" "$work/c=d"
odd=(
	# FIFO|device|lead-in bytes, or the message when it must fail
	"$work/a,b|tarnelofifo:\"$work/a,b\"|0"
	"$work/a,b|tarnelofifo:'$work/a,b'|0"
	"$work/a,b|tarnelofifo:FIFO=\"$work/a,b\",LEAD_IN=480|1920"
	"$work/c=d|tarnelofifo:\"$work/c=d\"|0"
	"$work/a,b|tarnelofifo:$work/a,b|Parameter LEAD_IN must be an integer"
	"$work/c=d|tarnelofifo:$work/c=d|Unknown PCM tarnelofifo:$work/c=d"
)
for c in "${odd[@]}"; do
	IFS='|' read -r path device expect <<< "$c"
	if [[ $expect =~ ^[0-9]+$ ]]; then
		if fifo=$path play_capture "$work/out" -D "$device" "$work/s16.wav"; then
			expect_stream "$device" "$work/out" "$work/s16.raw" "$expect" 4
		else
			fail "$device: aplay failed: $(cat "$work/out.err")"
		fi
	elif aplay -q -D "$device" "$work/s16.wav" 2> "$work/err"; then
		fail "$device: played, into $(cat "$work/err")"
	elif grep -qF -- "$expect" "$work/err"; then
		pass "$device: \"$expect\""
	else
		fail "$device: expected \"$expect\", got: $(cat "$work/err")"
	fi
done

# Without arguments the device uses defaults.tarnelofifo.*, which a later
# file (such as ~/.asoundrc) may set.
make_config "$work/defaults.conf" "$snippet" -- \
	"pcm_type.tarnelofifo { lib \"$module\" }" \
	"defaults.tarnelofifo.fifo \"$fifo\"" \
	"defaults.tarnelofifo.lead_in_frames 100"
if ALSA_CONFIG_PATH="$work/defaults.conf" play_capture "$work/out" -D tarnelofifo "$work/s16.wav"; then
	expect_stream "tarnelofifo with defaults set" "$work/out" "$work/s16.raw" 400 4
else
	fail "tarnelofifo with defaults set: aplay failed: $(cat "$work/out.err")"
fi

# aplay -L lists it with its description.
if aplay -L | grep -A1 -x tarnelofifo | grep -q 'Raw audio into a FIFO'; then
	pass "aplay -L lists tarnelofifo"
else
	fail "aplay -L does not list tarnelofifo: $(aplay -L 2>&1 | head -20)"
fi

# Clearing on drop: on by default (a drop takes back what a card would not
# have played yet), off with CLEAR=false (everything handed over stays).
make_wav long 48000 2 16 signed 5
expect_drop "tarnelofifo:FIFO=$fifo" 1 "$work/long.wav" "$work/long.raw"
expect_drop "tarnelofifo:FIFO=$fifo,CLEAR=false" 0 "$work/long.wav" "$work/long.raw"

# What a user sees when the FIFO is missing, or is not a FIFO.
errors=(
	"$work/missing|Failed to open output fifo $work/missing"
	"$work/s16.wav|Output $work/s16.wav is not a fifo"
	"$work|Failed to open output fifo $work"
)
for e in "${errors[@]}"; do
	path=${e%%|*}
	text=${e#*|}
	if aplay -q -D "tarnelofifo:FIFO=$path" "$work/s16.wav" 2> "$work/err"; then
		fail "$path: aplay played into something that is not a FIFO"
	elif grep -qF -- "$text" "$work/err"; then
		pass "$path: \"$text\""
	else
		fail "$path: expected \"$text\", got: $(cat "$work/err")"
	fi
done

# A bad argument value is refused with the plugin's own message.
if aplay -q -D "tarnelofifo:FIFO=$fifo,LEAD_IN=16385" "$work/s16.wav" 2> "$work/err"; then
	fail "LEAD_IN=16385 was accepted"
elif grep -qF "Lead in frames must be >= 0 and <= 16384" "$work/err"; then
	pass "LEAD_IN=16385 is refused"
else
	fail "LEAD_IN=16385: unexpected messages: $(cat "$work/err")"
fi

finish
