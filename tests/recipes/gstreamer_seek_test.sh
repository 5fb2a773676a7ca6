#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# GStreamer's pause and flushing seek into the device, with a reader at real
# time. A pause is heard at once: after it the reader gets no more than the
# block it was reading.
# alsasink pauses and resumes the device around the flush and drops nothing
# from it, as with a sound card: what it had written before the seek still
# plays, and GStreamer skips as much of the new position's start to stay in
# sync. Both are the device's buffer, bounded by alsasink's buffer-time:
# with the reference's setting (40 ms) no more than that is stale before the
# seek's target or missing after it, and nothing else is lost or repeated.
# Usage: gstreamer_seek_test.sh MODULE SOURCE_DIR
module=$1
source_dir=$2
. "$(dirname "$0")/lib.sh"

need /usr/bin/python3
/usr/bin/python3 -c "import gi; gi.require_version('Gst', '1.0')" 2> /dev/null ||
	fail "GStreamer's Python bindings are missing (gir1.2-gstreamer-1.0, python3-gi)"

make_config "$work/asound.conf" -- \
	"pcm_type.tarnelofifo { lib \"$module\" }" \
	"pcm.seek { type tarnelofifo fifo \"$fifo\" }"
export ALSA_CONFIG_PATH="$work/asound.conf"

# 4 s of 48 kHz S16_LE stereo, each frame holding its index.
/usr/bin/python3 - "$work/count.wav" <<'PY'
import struct, sys, wave
w = wave.open(sys.argv[1], 'wb')
w.setnchannels(2); w.setsampwidth(2); w.setframerate(48000)
w.writeframes(b''.join(struct.pack('<hh', i % 32768, i // 32768) for i in range(4 * 48000)))
w.close()
PY

# A reader at real time (paced_reader.py) into OUT, OUT.times.
read_paced() {
	exec timeout 60 /usr/bin/python3 "$(dirname "$0")/paced_reader.py" "$fifo" "$1"
}
# Ends the reader once the player has ended, also when the player never
# opened the device. Usage: end_reader PID
end_reader() {
	release_reader "$fifo"
	wait_within 20 "$1" || fail "the reader did not end with the player"
}

# A pause of a second at 1 s: what arrives while it lasts.
read_paced "$work/paused.raw" &
reader=$!
if paused_at=$(timeout 30 /usr/bin/python3 "$(dirname "$0")/gst_seek.py" "$work/count.wav" seek 1.0 pause 2> "$work/gst.err"); then
	end_reader "$reader"
	lag=$(awk -v at="$paused_at" '$1 > at && $1 < at + 0.9 { n += $2 } END { printf "%.0f", n / 192 }' "$work/paused.raw.times")
	((lag <= 30)) && pass "pause: $lag ms of audio arrived after it" ||
		fail "pause: $lag ms of audio arrived after it, the pause was heard late"
else
	fail "the pause did not play: $(tail -3 "$work/gst.err")"
	end_reader "$reader"
fi

buffer_time=40000
read_paced "$work/out.raw" &
reader=$!
if ! timeout 30 /usr/bin/python3 "$(dirname "$0")/gst_seek.py" "$work/count.wav" seek 1.0 1.5 \
	"buffer-time=$buffer_time" latency-time=10000 2> "$work/gst.err"; then
	fail "the seek did not play: $(tail -3 "$work/gst.err")"
	end_reader "$reader"
	finish
fi
end_reader "$reader"
verdict=$(/usr/bin/python3 - "$work/out.raw" "$buffer_time" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
limit = int(sys.argv[2]) * 48 // 1000 + 960  # the buffer and two of the reader's blocks, in frames
frames = [l + 32768 * r for l, r in struct.iter_unpack('<hh', data[:len(data) // 4 * 4])]
# alsasink may write silence (frames of index 0) after the end of the stream.
while len(frames) > 1 and frames[-1] == 0:
    frames.pop()
jumps = [(frames[i - 1], frames[i]) for i in range(1, len(frames)) if frames[i] != frames[i - 1] + 1]
if not frames or frames[0] != 0 or frames[-1] != 4 * 48000 - 1 or len(jumps) != 1:
    print('bad: first', frames[:1], 'last', frames[-1:], 'jumps', jumps[:4])
    sys.exit()
before, after = jumps[0]
stale, missing = before + 1 - 48000, after - 72000
ok = 0 <= stale <= limit and 0 <= missing <= limit
print('ok' if ok else 'bad', f'stale {stale / 48:.0f} ms before the target, {missing / 48:.0f} ms missing after it')
PY
)
if [[ $verdict == ok* ]]; then
	pass "buffer-time $buffer_time: ${verdict#ok }"
else
	fail "buffer-time $buffer_time: ${verdict#bad }"
fi

finish
