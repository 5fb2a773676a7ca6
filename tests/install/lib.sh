# SPDX-License-Identifier: LGPL-2.1-or-later
# Shared pieces of the configuration and installation tests (sourced).
#
# Every test works in a scratch directory with one FIFO, plays with the real
# aplay and reads the FIFO with a real reader process (cat), so what is
# checked is exactly what a reader of the FIFO would get.

set -euo pipefail

# Under CTest, TMPDIR is the test's own scratch folder (tarnelo_isolate).
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnelo-install-test.XXXXXX")
fifo="$work/fifo"
mkfifo "$fifo"
cleanup_hooks=()
cleanup() {
	local hook
	for hook in "${cleanup_hooks[@]}"; do
		eval "$hook" || true
	done
	rm -rf "$work"
}
trap cleanup EXIT
# So that a test stopped by CTest's timeout cleans up too.
trap 'exit 143' TERM INT HUP

# Clients must see only the configuration a test gives them.
unset ALSA_CONFIG_PATH ALSA_PLUGIN_DIR ALSA_CONFIG_DIR

failures=0
fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}
pass() {
	echo "ok: $*"
}
finish() {
	if ((failures)); then
		echo "$failures check(s) failed" >&2
		exit 1
	fi
	echo "all checks passed"
	exit 0
}

# Writes a configuration file: alsa.conf without its hooks, then the given
# files, then the given lines. alsa.conf's hooks would load
# /etc/alsa/conf.d, /etc/asound.conf and ~/.asoundrc after this file, and
# their definitions (an installed snippet, a user's recipes) would override
# the test's. Usage: make_config OUT FILE... -- LINE...
make_config() {
	local out=$1
	shift
	printf '%s\n' "</usr/share/alsa/alsa.conf>" "!@hooks []" > "$out"
	while (($#)) && [[ $1 != -- ]]; do
		echo "<$1>" >> "$out"
		shift
	done
	(($#)) && shift
	local line
	for line in "$@"; do
		echo "$line" >> "$out"
	done
}

# A WAV of white noise and its raw sample data.
# Usage: make_wav NAME RATE CHANNELS BITS ENCODING SECONDS
make_wav() {
	local name=$1 rate=$2 channels=$3 bits=$4 encoding=$5 seconds=$6
	sox -q -R -n -r "$rate" -c "$channels" -b "$bits" -e "$encoding" "$work/$name.wav" \
		synth "$seconds" whitenoise gain -6
	sox -q "$work/$name.wav" -t raw "$work/$name.raw"
}

# Plays with aplay while cat reads the FIFO into OUT; aplay's messages go to
# OUT.err. Returns aplay's status. Usage: play_capture OUT APLAY-ARGS...
play_capture() {
	local out=$1
	shift
	cat "$fifo" > "$out" &
	local reader=$!
	local status=0
	timeout 120 aplay -q "$@" 2> "$out.err" || status=$?
	# The reader still waits in open() if the device never opened the FIFO.
	release_reader "$fifo"
	wait_within 30 "$reader" || true
	return "$status"
}

# Ends a reader that waits in open() for a writer that never came (a player
# that failed before it opened the device): a writer that comes and goes
# without writing is end of file for it. Never blocks, and does nothing
# when no reader is there. Usage: release_reader FIFO
release_reader() {
	perl -e 'use Fcntl; sysopen(my $f, $ARGV[0], O_WRONLY | O_NONBLOCK)' "$1" 2> /dev/null || true
}

# Waits at most SECONDS for process PID (a child of this shell) to end, and
# kills it then; returns its status, or 124 when it had to be killed.
# Usage: wait_within SECONDS PID
wait_within() {
	local seconds=$1 pid=$2 i status=0
	for ((i = 0; i < seconds * 50; i++)); do
		kill -0 "$pid" 2> /dev/null || break
		sleep 0.02
	done
	if kill -0 "$pid" 2> /dev/null; then
		kill -KILL "$pid" 2> /dev/null || true
		wait "$pid" 2> /dev/null || true
		return 124
	fi
	wait "$pid" || status=$?
	return "$status"
}

# Checks that OUT is LEAD bytes of zeros, then RAW byte for byte, then only
# zeros: aplay pads its last period with silence. The padding must be less
# than the whole stream and keep whole frames.
# Usage: expect_stream WHAT OUT RAW LEAD FRAME_BYTES
expect_stream() {
	local what=$1 out=$2 raw=$3 lead=$4 frame=$5
	local got want rest
	got=$(stat -c %s "$out")
	want=$(stat -c %s "$raw")
	if ((got < lead + want)); then
		fail "$what: $got bytes arrived, expected at least $((lead + want))"
		return
	fi
	rest=$((got - lead - want))
	if ((lead > 0)) && ! cmp -s -n "$lead" "$out" /dev/zero; then
		fail "$what: the first $lead bytes are not silence"
		return
	fi
	if ! cmp -s -n "$want" -i "$lead:0" "$out" "$raw"; then
		fail "$what: the played data did not arrive unchanged after $lead bytes"
		return
	fi
	if ((rest > 0)) && ! cmp -s -n "$rest" -i "$((lead + want)):0" "$out" /dev/zero; then
		fail "$what: something other than silence follows the played data"
		return
	fi
	if ((got % frame != 0 || rest > want + lead)); then
		fail "$what: $got bytes arrived for $want played (frame $frame bytes)"
		return
	fi
	pass "$what: $got bytes ($lead lead-in, $want played, $rest padding)"
}

# Bytes queued in the FIFO and its capacity ("QUEUED CAPACITY"), asked of a
# read end of its own that reads nothing (FIONREAD, F_GETPIPE_SZ); perl is
# part of every Debian system.
fifo_fill() {
	perl -e 'use Fcntl; sysopen(my $f, $ARGV[0], O_RDONLY | O_NONBLOCK) or exit 1;
		my $n = pack("i", 0); ioctl($f, 0x541B, $n) or exit 1;
		my $size = fcntl($f, 1032, 0) or exit 1;
		print unpack("i", $n), " ", $size + 0, "\n"' "$1"
}

# Waits until the FIFO holds at least MIN bytes; fails when process PID has
# ended first, or after a generous hang guard. Usage: wait_for_fill PID MIN
wait_for_fill() {
	local pid=$1 min=$2 i queued size
	for ((i = 0; i < 3000; i++)); do
		read -r queued size < <(fifo_fill "$fifo") || return 1
		((queued >= min)) && return 0
		kill -0 "$pid" 2>/dev/null || return 1
		sleep 0.01
	done
	return 1
}

# Stops a playback early and reports how many unread bytes the FIFO still
# holds afterwards: aplay fills its ring of 2.5 s, which all goes into the
# FIFO at once (nobody reads it), is interrupted a moment later, and closes
# the device, which drops the stream. A card would have played only the
# first moment of it. A second descriptor keeps the FIFO's contents alive
# after aplay has gone. Sets leftover_held to what the FIFO held before the
# interruption. Usage: drop_leftover OUT APLAY-ARGS...
leftover_held=0
drop_leftover() {
	local out=$1 attempt i
	shift
	for attempt in 1 2 3; do
		exec {keep}<>"$fifo"
		aplay -q --buffer-size=120000 "$@" 2> "$out.err" &
		local player=$!
		if ! wait_for_fill "$player" 400000; then
			kill "$player" 2>/dev/null || true
			wait "$player" || true
			exec {keep}<&-
			return 1
		fi
		read -r leftover_held _ < <(fifo_fill "$fifo")
		kill -INT "$player"
		# aplay drains after its signal handler has run unless the signal
		# interrupted a wait of its own; with nobody reading, such a drain
		# waits for ever. Then the drop was never made: try again.
		for ((i = 0; i < 300; i++)); do
			kill -0 "$player" 2>/dev/null || break
			sleep 0.01
		done
		if kill -0 "$player" 2>/dev/null; then
			kill -KILL "$player" 2>/dev/null || true
			wait "$player" || true
			dd if="$fifo" of=/dev/null iflag=nonblock bs=65536 2>/dev/null || true
			exec {keep}<&-
			continue
		fi
		wait "$player" || true
		# Non-blocking: reads what is there and stops at EAGAIN.
		dd if="$fifo" of="$out" iflag=nonblock bs=65536 2>/dev/null || true
		exec {keep}<&-
		return 0
	done
	echo "aplay went on draining after SIGINT in every attempt" > "$out.err"
	return 1
}

# Plays DEVICE and drops it as drop_leftover does, then checks what the FIFO
# kept: the start of EXPECTED (raw), and with clearing (CLEARS 1) at most a
# second of it, which a card played in the moment before the drop, the rest
# of the 2.5 s taken back; without clearing (0) everything handed over.
# Usage: expect_drop DEVICE CLEARS WAV EXPECTED
expect_drop() {
	local device=$1 clears=$2 wav=$3 expected=$4 left
	if ! drop_leftover "$work/left" -D "$device" "$wav"; then
		fail "$device: the FIFO never held the ring: $(tail -5 "$work/left.err")"
		return
	fi
	left=$(stat -c %s "$work/left")
	if ! cmp -s -n "$left" "$work/left" "$expected"; then
		fail "$device: after a drop the FIFO held $left bytes, not the start of the stream"
	elif ((clears)); then
		((left < 192000 && left < leftover_held)) &&
			pass "$device: a drop takes back what a card would not have played ($left of $leftover_held bytes stay)" ||
			fail "$device: $left of $leftover_held unread bytes left in the FIFO after a drop"
	else
		((left >= leftover_held)) && pass "$device: a drop keeps the $left unread bytes" ||
			fail "$device: after a drop the FIFO held $left of $leftover_held bytes"
	fi
}
