#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The Snapcast recipe (examples/snapserver.conf) with Debian's snapserver
# on 127.0.0.1 and a snapclient writing what it plays to a file: aplay of
# a tone into the FIFO takes the tone's length (snapserver reads at real
# time), and the client plays the tone at its length (within the few
# hundredths of a second Snapcast's syncing may take) and pitch.
# Usage: snapserver_test.sh MODULE SOURCE_DIR
module=$1
source_dir=$2
. "$(dirname "$0")/lib.sh"

need snapserver snapclient

make_config "$work/asound.conf" "$source_dir/config/50-tarnelofifo.conf" -- \
	"pcm_type.tarnelofifo { lib \"$module\" }"
export ALSA_CONFIG_PATH="$work/asound.conf"

# The recipe's FIFO is systemd-tmpfiles' 0660 root:audio one, which the
# server reads once its user is in group audio: the user the recipe names
# must be the one Debian's snapserver runs as (its unit's User=). As root
# the server runs as that user with the group added, as the recipe makes it.
recipe_user=$(sed -n 's/.*usermod -aG audio \([^ .]*\).*/\1/p' "$source_dir/examples/snapserver.conf")
unit_user=$(sed -n 's/^User=//p' /lib/systemd/system/snapserver.service 2> /dev/null || true)
if [[ -z $recipe_user ]] || ! getent passwd "$recipe_user" > /dev/null; then
	fail "the recipe's usermod names '$recipe_user', which is no user here"
	finish
elif [[ -n $unit_user && $unit_user != "$recipe_user" ]]; then
	fail "the recipe adds $recipe_user to group audio, Debian's snapserver runs as $unit_user"
else
	pass "the recipe adds $recipe_user, snapserver's user, to group audio"
fi
share_with "$recipe_user" "$(id -gn "$recipe_user")" audio
fifo="$shared/fifo"
mkfifo -m 660 "$fifo"
((EUID == 0)) && chown root:audio "$fifo"

stream_port=$(free_port)
control_port=$(free_port)
while ((control_port == stream_port)); do control_port=$(free_port); done
mkdir -p "$shared/snap"
((EUID == 0)) && chown "$recipe_user" "$shared/snap"
# The server's own settings on the loopback address, then the recipe with
# this test's FIFO, then where its stream section listens.
{
	printf '%s\n' "[server]" "datadir = $shared/snap" "[http]" "enabled = false" \
		"[tcp]" "bind_to_address = 127.0.0.1" "port = $control_port" "[logging]" "filter = *:info"
	sed -e "s|/run/stream/audio.fifo|$fifo|" "$source_dir/examples/snapserver.conf"
	printf '%s\n' "bind_to_address = 127.0.0.1" "port = $stream_port"
} > "$work/snapserver.conf"
grep -q "^source = pipe://$fifo?" "$work/snapserver.conf" || fail "the recipe's FIFO path was not replaced"
share "$work/snapserver.conf"

start timeout -k 5 100 "${as_user[@]}" snapserver -c "$shared/snapserver.conf" > "$work/snapserver.log" 2>&1
server=$started
for ((i = 0; i < 250; i++)); do
	(exec 3<> "/dev/tcp/127.0.0.1/$stream_port") 2> /dev/null && break
	kill -0 "$server" 2> /dev/null || break
	sleep 0.02
done
if ! (exec 3<> "/dev/tcp/127.0.0.1/$stream_port") 2> /dev/null; then
	fail "snapserver does not listen on 127.0.0.1:$stream_port: $(tail -n 5 "$work/snapserver.log")"
	finish
fi
pass "snapserver listens on 127.0.0.1:$stream_port"
start timeout -k 5 100 snapclient -h 127.0.0.1 -p "$stream_port" --hostID tarnelo-test \
	--player "file:filename=$work/client.raw" > "$work/snapclient.log" 2>&1
sleep 1.5

sox -q -n -r 48000 -c 2 -b 16 -e signed "$work/tone.wav" synth 3 sine 1000 gain -6
t0=$(now)
if timeout 60 aplay -q -D "tarnelofifo:FIFO=$fifo" "$work/tone.wav" 2> "$work/aplay.err"; then
	took=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
	if awk -v d="$took" 'BEGIN { exit !(d >= 2.5 && d <= 4.5) }'; then
		pass "aplay of a 3 s file took $took s"
	else
		fail "aplay of a 3 s file took $took s, not its length"
	fi
else
	fail "aplay failed: $(cat "$work/aplay.err")"
fi
# The client plays a second (its buffer) behind the server.
sleep 2.5
stop_all

measure_tone "$work/client.raw"
freq=$tone_freq length=$tone_length
if awk -v f="$freq" -v l="$length" 'BEGIN { exit !(f >= 985 && f <= 1015 && l >= 2.85 && l <= 3.15) }'; then
	pass "the client played $length s of tone at $freq Hz"
else
	fail "the client played '${length:-nothing}' s of tone at '${freq:-no}' Hz, expected 3 s at 1000 Hz: $(tail -n 5 "$work/snapclient.log")"
fi

finish
