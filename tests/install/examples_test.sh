#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Every recipe of examples/asoundrc, loaded as a user would copy it (with the
# FIFO path replaced and the module of the build tree), played through with
# aplay and checked at the FIFO.
# Usage: examples_test.sh MODULE SOURCE_DIR
module=$1
source_dir=$2
. "$(dirname "$0")/lib.sh"

# The recipes' FIFO is /tmp/tarnelofifo; recipe 4 (the default device) is
# commented out and is enabled here the way a user would.
recipes="$work/asoundrc"
sed -e "s|\"/tmp/tarnelofifo\"|\"$fifo\"|" -e 's|^#pcm\.!default |pcm.!default |' \
	"$source_dir/examples/asoundrc" > "$recipes"
if grep -q '"/tmp/tarnelofifo"' "$recipes"; then
	fail "a recipe's FIFO path was not replaced"
fi
conf="$work/asound.conf"
make_config "$conf" "$recipes" -- "pcm_type.tarnelofifo { lib \"$module\" }"
export ALSA_CONFIG_PATH="$conf"

for name in fifo fifo48k fifo48k_gentle; do
	if aplay -L | grep -qx "$name"; then
		pass "aplay -L lists $name"
	else
		fail "aplay -L does not list $name"
	fi
done

make_wav s16 48000 2 16 signed 0.3
make_wav s24 44100 1 24 signed 0.3
make_wav u8 8000 1 8 unsigned 0.5

# Where nothing is converted, the FIFO gets the file's samples unchanged.
cases=(
	# device          wav  lead-in-bytes frame-bytes
	"fifo             s16  0             4"
	"fifo             s24  0             3"
	"fifo             u8   0             1"
	"fifo48k          s16  0             4"
	"fifo48k_gentle   s16  19200         4"
	"default          s16  0             4"
)
for c in "${cases[@]}"; do
	read -r device wav lead frame <<< "$c"
	if play_capture "$work/out" -D "$device" "$work/$wav.wav"; then
		expect_stream "$device ($wav)" "$work/out" "$work/$wav.raw" "$lead" "$frame"
	else
		fail "$device ($wav): aplay failed: $(cat "$work/out.err")"
	fi
done

# The lead-in comes again at each start: aplay sets up and starts the device
# once per file. Both halves are lead-in, the file, and the same padding.
if play_capture "$work/out" -D fifo48k_gentle "$work/s16.wav" "$work/s16.wav"; then
	half=$(($(stat -c %s "$work/out") / 2))
	head -c "$half" "$work/out" > "$work/first"
	tail -c +"$((half + 1))" "$work/out" > "$work/second"
	expect_stream "fifo48k_gentle, first of two files" "$work/first" "$work/s16.raw" 19200 4
	expect_stream "fifo48k_gentle, second of two files" "$work/second" "$work/s16.raw" 19200 4
else
	fail "fifo48k_gentle with two files: aplay failed: $(cat "$work/out.err")"
fi

# Where plug converts, the reader gets 48 kHz S16_LE stereo: the right
# length, and the same tone at the same level on both channels.
sox -q -n -r 22050 -c 1 -b 24 -e signed "$work/tone.wav" synth 0.5 sine 300 gain -6
sox -q -n -r 96000 -c 6 -b 32 -e floating-point "$work/tone6.wav" synth 0.5 sine 300 gain -6
for device in fifo48k default fifo48k_gentle; do
	for tone in tone tone6; do
		what="$device ($tone.wav, converted)"
		if ! play_capture "$work/out" -D "$device" "$work/$tone.wav"; then
			fail "$what: aplay failed: $(cat "$work/out.err")"
			continue
		fi
		lead=0
		[[ $device == fifo48k_gentle ]] && lead=4800
		bytes=$(stat -c %s "$work/out")
		frames=$((bytes / 4))
		# 0.5 s of tone, the lead-in, and up to one aplay period of padding.
		if ((bytes % 4 != 0 || frames < 24000 + lead || frames > 48000 + lead)); then
			fail "$what: $bytes bytes is not 0.5 s of 48 kHz S16_LE stereo"
			continue
		fi
		raw=(-t raw -r 48000 -e signed -b 16 -c 2 "$work/out")
		body=(trim "${lead}s" 0.5)
		freq=$(sox "${raw[@]}" -n "${body[@]}" remix 1 stat 2>&1 | awk '/Rough/ {print $3}')
		peak=$(sox "${raw[@]}" -n "${body[@]}" stat 2>&1 | awk '/Maximum amplitude/ {print $3}')
		diff=$(sox "${raw[@]}" -n "${body[@]}" remix 1,2v-1 stat 2>&1 | awk '/Maximum amplitude/ {print $3}')
		if awk -v f="$freq" -v p="$peak" -v d="$diff" \
			'BEGIN { exit !(f >= 290 && f <= 310 && p > 0.45 && p < 0.55 && d < 0.001) }'; then
			pass "$what: $frames frames, $freq Hz, peak $peak, channels equal"
		else
			fail "$what: $frames frames, rough frequency $freq Hz, peak $peak, channel difference $diff"
		fi
	done
done

# Stopping early: fifo48k takes back what a card would not have played yet,
# fifo48k_gentle keeps it.
make_wav long 48000 2 16 signed 5
head -c 19200 /dev/zero > "$work/long.expected"
cat "$work/long.raw" >> "$work/long.expected"
expect_drop fifo48k 1 "$work/long.wav" "$work/long.raw"
expect_drop fifo48k_gentle 0 "$work/long.wav" "$work/long.expected"

finish
