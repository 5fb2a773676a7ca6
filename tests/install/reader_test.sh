#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The reference's recipe for a reader that lives across many streams
# (doc/tarnelofifo.txt, "A reader for many streams"): the shell holds the
# FIFO open read-write, sox records while aplay and then sox play one file
# each, and the reader ends, with a complete WAV file, once the shell lets
# go. Without the shell's descriptor sox would end with the first player.
# Usage: reader_test.sh MODULE SOURCE_DIR
module=$1
source_dir=$2
. "$(dirname "$0")/lib.sh"

make_config "$work/asound.conf" "$source_dir/config/50-tarnelofifo.conf" -- \
	"pcm_type.tarnelofifo { lib \"$module\" }"
export ALSA_CONFIG_PATH="$work/asound.conf"

make_wav one 48000 2 16 signed 0.4
make_wav two 48000 2 16 signed 0.3
# Where a stream begins is found as its first non-silent frame.
for f in one two; do
	if cmp -s -n 4 "$work/$f.raw" /dev/zero; then
		fail "$f.wav starts with a silent frame"
		finish
	fi
done

reader=
stop_reader() {
	[[ -n $reader ]] && kill -KILL "$reader" 2>/dev/null
	reader=
}
cleanup_hooks+=(stop_reader)

# The recipe.
exec 3<>"$fifo"
sox -q -t raw -r 48000 -e signed -b 16 -c 2 "$fifo" "$work/all.wav" 3<&- &
reader=$!
timeout 60 aplay -q -D "tarnelofifo:$fifo" "$work/one.wav" 2> "$work/aplay.err" ||
	fail "aplay: $(cat "$work/aplay.err")"
if kill -0 "$reader" 2>/dev/null; then
	pass "the reader is still there after aplay has closed the device"
else
	fail "the reader ended with the first player"
fi
timeout 60 sox -q "$work/two.wav" -t alsa "tarnelofifo:$fifo" 2> "$work/sox.err" ||
	fail "sox as a player: $(cat "$work/sox.err")"
exec 3<&-

# The reader ends by itself now.
for ((i = 0; i < 500; i++)); do
	kill -0 "$reader" 2>/dev/null || break
	sleep 0.02
done
if kill -0 "$reader" 2>/dev/null; then
	fail "the reader did not end within 10 s of the shell closing its descriptor"
	finish
fi
status=0
wait "$reader" || status=$?
reader=
((status == 0)) && pass "the reader ended by itself" || fail "the reader ended with status $status"

# all.wav: one file, silence (the padding of aplay's last period), the
# other file, and silence; the header tells its true length.
sox -q "$work/all.wav" -t raw "$work/all.raw"
got=$(stat -c %s "$work/all.raw")
n1=$(stat -c %s "$work/one.raw")
n2=$(stat -c %s "$work/two.raw")
samples=$(soxi -s "$work/all.wav")
((samples * 4 == got)) && pass "all.wav's header gives its $samples frames" ||
	fail "all.wav's header says $samples frames, it holds $((got / 4))"
if ! cmp -s -n "$n1" "$work/all.raw" "$work/one.raw"; then
	fail "all.wav does not begin with the first file"
	finish
fi
# The first non-zero byte after the first file, rounded down to its frame.
first=$(tail -c +"$((n1 + 1))" "$work/all.raw" | od -An -v -tu1 -w1 | awk '$1 != 0 { print NR - 1; exit }' || true)
if [[ -z $first ]]; then
	fail "all.wav holds nothing after the first file"
	finish
fi
second=$((n1 + first / 4 * 4))
if cmp -s -n "$n2" -i "$second:0" "$work/all.raw" "$work/two.raw" &&
	cmp -s -n "$((got - second - n2))" -i "$((second + n2)):0" "$work/all.raw" /dev/zero; then
	pass "all.wav: both files in order ($n1 and $n2 bytes, $((second - n1)) and $((got - second - n2)) bytes of padding)"
else
	fail "all.wav ($got bytes) does not hold the second file at $second, followed by silence"
fi

finish
