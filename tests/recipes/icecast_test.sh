#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The Icecast recipe (examples/fifo-stream.service with examples/fifo-pace)
# against Debian's icecast2 on 127.0.0.1, with a listener on the mount: a
# file played through the device takes its own length (the recipe reads at
# real time), and two plays 20 s apart, a gap twice Icecast's source
# timeout, both reach the same listener at real time.
# Usage: icecast_test.sh MODULE SOURCE_DIR
module=$1
source_dir=$2
. "$(dirname "$0")/lib.sh"

need icecast2 ffmpeg curl

make_config "$work/asound.conf" "$source_dir/config/50-tarnelofifo.conf" -- \
	"pcm_type.tarnelofifo { lib \"$module\" }"
export ALSA_CONFIG_PATH="$work/asound.conf"

# A free port on the loopback address.
port=$(free_port)
password="test-$RANDOM$RANDOM"
mount=/live.ogg

# icecast2 refuses to run as root: then it runs as nobody, its
# configuration and logs in a folder nobody may use.
share_with nobody nogroup
icecast_dir="$shared/icecast"
mkdir -p "$icecast_dir/log"
chmod 755 "$icecast_dir"
((EUID == 0)) && chown nobody:nogroup "$icecast_dir/log"
cat > "$icecast_dir/icecast.xml" <<XML
<icecast>
    <location>test</location>
    <admin>test@localhost</admin>
    <limits>
        <clients>10</clients>
        <sources>2</sources>
        <queue-size>524288</queue-size>
        <client-timeout>30</client-timeout>
        <header-timeout>15</header-timeout>
        <source-timeout>10</source-timeout>
        <burst-on-connect>1</burst-on-connect>
        <burst-size>65535</burst-size>
    </limits>
    <authentication>
        <source-password>$password</source-password>
        <relay-password>$password</relay-password>
        <admin-user>admin</admin-user>
        <admin-password>$password</admin-password>
    </authentication>
    <hostname>127.0.0.1</hostname>
    <listen-socket>
        <port>$port</port>
        <bind-address>127.0.0.1</bind-address>
    </listen-socket>
    <fileserve>1</fileserve>
    <paths>
        <basedir>/usr/share/icecast2</basedir>
        <logdir>$icecast_dir/log</logdir>
        <webroot>/usr/share/icecast2/web</webroot>
        <adminroot>/usr/share/icecast2/admin</adminroot>
    </paths>
    <logging>
        <accesslog>access.log</accesslog>
        <errorlog>error.log</errorlog>
        <loglevel>3</loglevel>
    </logging>
    <security>
        <chroot>0</chroot>
    </security>
</icecast>
XML
chmod 644 "$icecast_dir/icecast.xml"

# The recipe's command, as systemd would run it (continued lines joined),
# with this test's FIFO, fifo-pace from the examples and the server here.
unit="$source_dir/examples/fifo-stream.service"
command=$(sed -n '/^ExecStart=/,/[^\\]$/p' "$unit" | sed -e 's/\\$//' | tr -d '\n' |
	sed -e "s|^ExecStart=/bin/sh -c '||" -e "s|'\$||")
command=${command//\/usr\/local\/bin\/fifo-pace/perl $source_dir/examples/fifo-pace}
command=${command//\/run\/stream\/audio.fifo/$fifo}
command=${command//source:hackme@localhost:8000/source:$password@127.0.0.1:$port}
if [[ $command != *"$fifo"* || $command != *"127.0.0.1:$port$mount"* || $command == *hackme* ]]; then
	fail "could not adapt the recipe's ExecStart: $command"
	finish
fi
url="http://127.0.0.1:$port$mount"

# Starts icecast2 and the recipe, and waits for the recipe's mount: 0 once it
# is there; 1 with $why set otherwise; 2 when icecast2 itself died on the
# way (Debian's icecast2 2.4.4 was seen to crash with a segmentation fault
# once in fifteen runs of the whole suite, while the recipe connected: a
# fault of its own, which neither the recipe nor the device can cause).
bring_up() {
	start timeout -k 5 120 "${as_user[@]}" icecast2 -c "$icecast_dir/icecast.xml"
	icecast=$started
	local i
	for ((i = 0; i < 250; i++)); do
		(exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null && break
		kill -0 "$icecast" 2> /dev/null || break
		sleep 0.02
	done
	if ! (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null; then
		why="icecast2 does not listen on 127.0.0.1:$port: $(cat "$icecast_dir/log/error.log" 2> /dev/null)"
		kill -0 "$icecast" 2> /dev/null || return 2
		return 1
	fi
	start timeout -k 5 120 sh -c "$command" 2> "$work/recipe.err"
	recipe=$started
	# The mount is there once the recipe has connected.
	for ((i = 0; i < 100; i++)); do
		code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 0.5 "$url" || true)
		[[ $code == 200 ]] && return 0
		kill -0 "$icecast" 2> /dev/null || break
		sleep 0.1
	done
	why="no mount $mount (HTTP $code): $(cat "$work/recipe.err")"
	kill -0 "$icecast" 2> /dev/null || return 2
	return 1
}
for attempt in 1 2 3; do
	up=0
	bring_up || up=$?
	((up == 2)) || break
	echo "note: icecast2 died before the mount came up (attempt $attempt of 3): $why" >&2
	stop_all
done
if ((up != 0)); then
	fail "$why"
	finish
fi
pass "icecast2 listens on 127.0.0.1:$port"
pass "the recipe's source is on $mount"

# The listener decodes the mount and notes, for every 20 ms of audio, when
# it arrived and whether it was loud.
start timeout -k 5 120 sh -c "ffmpeg -nostdin -hide_banner -loglevel error -probesize 32768 -analyzeduration 0 \
	-i '$url' -f s16le -ar 48000 -ac 2 pipe:1 | perl -MTime::HiRes=clock_gettime,CLOCK_MONOTONIC -e '
		\$| = 1;
		while (read(STDIN, my \$b, 3840) == 3840) {
			my \$peak = 0;
			for (unpack(\"s<*\", \$b)) { my \$a = abs; \$peak = \$a if \$a > \$peak }
			printf \"%.3f %d\\n\", clock_gettime(CLOCK_MONOTONIC), \$peak > 3000 ? 1 : 0;
		}' > '$work/listener.log'" 2> "$work/listener.err"

sox -q -n -r 48000 -c 2 -b 16 -e signed "$work/tone.wav" synth 4 sine 440 gain -6
sleep 2
plays=()
for play in 1 2; do
	((play == 2)) && sleep 20
	t0=$(now)
	if ! timeout 60 aplay -q -D "tarnelofifo:$fifo" "$work/tone.wav" 2> "$work/aplay.err"; then
		fail "play $play: aplay failed: $(cat "$work/aplay.err")"
		finish
	fi
	t1=$(now)
	plays+=("$t0 $t1")
	if awk -v a="$t0" -v b="$t1" 'BEGIN { d = b - a; exit !(d >= 3.5 && d <= 6.5) }'; then
		pass "play $play: aplay of a 4 s file took $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') s"
	else
		fail "play $play: aplay of a 4 s file took $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') s, not its length"
	fi
done
sleep 4
kill -0 "$recipe" 2> /dev/null && pass "the recipe is still running" ||
	fail "the recipe ended: $(cat "$work/recipe.err")"
stop_all

# Each play as the listener got it: the loud blocks that arrived from the
# play's start on, until the next play; their count is the audio's length,
# the time from the first to the last its pace.
for play in 1 2; do
	read -r t0 t1 <<< "${plays[$((play - 1))]}"
	until=9e9
	((play == 1)) && read -r until _ <<< "${plays[1]}"
	read -r blocks span <<< "$(awk -v from="$t0" -v until="$until" '
		$1 >= from && $1 < until && $2 == 1 { if (!n++) first = $1; last = $1 }
		END { printf "%d %.2f\n", n, n ? last - first : 0 }' "$work/listener.log")"
	seconds=$(awk -v n="$blocks" 'BEGIN { printf "%.2f", n * 0.02 }')
	if awk -v s="$seconds" -v d="$span" 'BEGIN { exit !(s >= 3.8 && s <= 4.3 && d >= 3.0 && d <= 6.0) }'; then
		pass "play $play reached the listener: $seconds s of tone over $span s"
	else
		fail "play $play at the listener: $seconds s of tone over $span s (listener: $(tail -3 "$work/listener.err"))"
	fi
done
if grep -q 'Disconnecting source' "$icecast_dir/log/error.log" 2> /dev/null; then
	fail "icecast2 dropped the source: $(grep 'Disconnecting source' "$icecast_dir/log/error.log")"
fi

finish
