#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# VLC (its rc interface, ALSA output) pausing a file for 1.5 s with a reader
# at real time: the pause is heard at once, the reader getting no more than
# the block it was reading (VLC's large ring used to play on for a second),
# and the whole file still arrives. VLC refuses to run as root: it runs as
# nobody, with a copy of the module, its configuration, the file and the
# FIFO in a folder nobody may use.
# Usage: vlc_pause_test.sh MODULE SOURCE_DIR
module=$1
source_dir=$2
. "$(dirname "$0")/lib.sh"

need vlc setpriv /usr/bin/python3
share_with nobody nogroup
share "$module"
fifo="$shared/fifo"
mkfifo -m 666 "$fifo"
mkdir "$shared/home"
((EUID == 0)) && chown nobody "$shared/home"
make_config "$work/asound.conf" -- \
	"pcm_type.tarnelofifo { lib \"$shared/$(basename "$module")\" }" \
	"pcm.pausing { type tarnelofifo fifo \"$fifo\" }"
sox -q -n -r 48000 -c 2 -b 16 -e signed "$work/tone.wav" synth 4 sine 1000 gain -6
share "$work/asound.conf" "$work/tone.wav"

timeout 60 /usr/bin/python3 "$(dirname "$0")/paced_reader.py" "$fifo" "$work/got.raw" &
reader=$!
{
	sleep 1.5
	/usr/bin/python3 -c 'import time; print(time.monotonic())' > "$work/paused_at"
	echo pause
	sleep 1.5
	echo pause
	sleep 4
	echo quit
} | HOME="$shared/home" ALSA_CONFIG_PATH="$shared/asound.conf" timeout 30 "${as_user[@]}" \
	vlc -I rc --no-video --aout=alsa --alsa-audio-device=pausing "$shared/tone.wav" > "$work/vlc.log" 2>&1 ||
	fail "vlc failed: $(tail -n 5 "$work/vlc.log")"
# VLC exits 0 also when it could not open the device: the reader then still
# waits for a writer.
release_reader "$fifo"
wait_within 20 "$reader" || fail "the reader did not end with VLC"
if [[ ! -s $work/got.raw ]]; then
	fail "nothing arrived from VLC: $(grep -iE 'alsa|error|cannot' "$work/vlc.log" | tail -n 5)"
	finish
fi

read -r lag total < <(awk -v at="$(cat "$work/paused_at")" \
	'$1 > at && $1 < at + 1.4 { n += $2 } { all += $2 } END { printf "%.0f %.2f\n", n / 192, all / 192000 }' \
	"$work/got.raw.times")
((lag <= 30)) && pass "pause: $lag ms of audio arrived after it" ||
	fail "pause: $lag ms of audio arrived after it, the pause was heard late"
# VLC writes silence around the pause and its end: at least the file arrives.
awk -v t="$total" 'BEGIN { exit !(t >= 3.9) }' && pass "the reader got $total s" ||
	fail "the reader got $total s of the 4 s file"

finish
