#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# VLC (its rc interface, ALSA output) pausing a file for 1.5 s with a reader
# at real time: the pause is heard at once, the reader getting no more than
# the block it was reading (VLC's large ring used to play on for a second),
# and the whole file still arrives. VLC refuses to run as root: it runs as
# nobody, in a scratch folder it may use.
# Usage: vlc_pause_test.sh MODULE SOURCE_DIR
module=$1
source_dir=$2
. "$(dirname "$0")/lib.sh"

need vlc setpriv /usr/bin/python3
user=nobody
# Everything VLC opens must be open to it; the scratch folder is the test's own.
chmod 755 "$work"
chmod 666 "$fifo"
mkdir "$work/home" && chown "$user" "$work/home"
make_config "$work/asound.conf" -- \
	"pcm_type.tarnelofifo { lib \"$module\" }" \
	"pcm.pausing { type tarnelofifo fifo \"$fifo\" }"
chmod 644 "$work/asound.conf"
sox -q -n -r 48000 -c 2 -b 16 -e signed "$work/tone.wav" synth 4 sine 1000 gain -6
chmod 644 "$work/tone.wav"

/usr/bin/python3 - "$fifo" "$work/times" <<'PY' &
import os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
with open(sys.argv[2], 'w') as times:
    due = time.monotonic()
    while (chunk := os.read(fd, 1920)):
        times.write(f'{time.monotonic()} {len(chunk)}\n')
        due += 0.01
        time.sleep(max(0.0, due - time.monotonic()))
PY
reader=$!
{
	sleep 1.5
	/usr/bin/python3 -c 'import time; print(time.monotonic())' > "$work/paused_at"
	echo pause
	sleep 1.5
	echo pause
	sleep 4
	echo quit
} | HOME="$work/home" ALSA_CONFIG_PATH="$work/asound.conf" timeout 30 \
	setpriv --reuid="$user" --regid=nogroup --clear-groups \
	vlc -I rc --no-video --aout=alsa --alsa-audio-device=pausing "$work/tone.wav" > "$work/vlc.log" 2>&1 ||
	fail "vlc failed: $(tail -n 5 "$work/vlc.log")"
wait "$reader"

read -r lag total < <(awk -v at="$(cat "$work/paused_at")" \
	'$1 > at && $1 < at + 1.4 { n += $2 } { all += $2 } END { printf "%.0f %.2f\n", n / 192, all / 192000 }' "$work/times")
((lag <= 30)) && pass "pause: $lag ms of audio arrived after it" ||
	fail "pause: $lag ms of audio arrived after it, the pause was heard late"
# VLC writes silence around the pause and its end: at least the file arrives.
awk -v t="$total" 'BEGIN { exit !(t >= 3.9) }' && pass "the reader got $total s" ||
	fail "the reader got $total s of the 4 s file"

finish
