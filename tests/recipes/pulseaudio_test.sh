#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The PulseAudio recipe (examples/pulseaudio.pa) in a private daemon whose
# FIFO a reader takes at 48 kHz: paplay of a 44.1 kHz tone arrives at the
# right pitch. Without the recipe's rate=48000 the sink opens at 44100 Hz
# and the same reader hears the tone 48000/44100 times too high, which is
# why the recipe gives it.
# Usage: pulseaudio_test.sh MODULE SOURCE_DIR
module=$1
source_dir=$2
. "$(dirname "$0")/lib.sh"

need pulseaudio paplay pactl

make_config "$work/asound.conf" "$source_dir/config/50-tarnelofifo.conf" -- \
	"pcm_type.tarnelofifo { lib \"$module\" }"
export ALSA_CONFIG_PATH="$work/asound.conf"
export PULSE_RUNTIME_PATH="$work/pulse"
mkdir -p "$PULSE_RUNTIME_PATH"
socket="$PULSE_RUNTIME_PATH/native"
export PULSE_SERVER="unix:$socket"

sox -q -n -r 44100 -c 2 -b 16 -e signed "$work/tone.wav" synth 1.5 sine 1000 gain -6

cases=(
	# how the recipe is loaded             expected Hz at the reader
	"as-given                              1000"
	"without-rate                          1088"
)
for c in "${cases[@]}"; do
	read -r how hz <<< "$c"
	recipe="$work/recipe.pa"
	sed -e "s|/tmp/tarnelofifo|$fifo|" "$source_dir/examples/pulseaudio.pa" > "$recipe"
	[[ $how == without-rate ]] && sed -i 's/ rate=48000//' "$recipe"
	grep -q "FIFO=$fifo " "$recipe" || fail "$how: the recipe's FIFO path was not replaced"
	printf '%s\n' ".include $recipe" "set-default-sink tarnelofifo" \
		"load-module module-native-protocol-unix auth-anonymous=1 socket=$socket" > "$work/daemon.pa"

	rm -f "$work/out.raw" "$socket"
	start sh -c "exec perl '$source_dir/examples/fifo-pace' '$fifo' | head -c 3840000 > '$work/out.raw'"
	start pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
		--realtime=no --high-priority=no --log-target=stderr -F "$work/daemon.pa"
	daemon=$started
	for ((i = 0; i < 200; i++)); do
		[[ -S $socket ]] && break
		kill -0 "$daemon" 2> /dev/null || break
		sleep 0.05
	done
	if [[ ! -S $socket ]]; then
		fail "$how: the daemon did not come up"
		stop_all
		continue
	fi
	# The sample format, channels and rate the sink opened the device with.
	opened=$(pactl list short sinks 2> /dev/null | awk -F '\t' '$2 == "tarnelofifo" { print $4 }')
	if ! timeout 30 paplay "$work/tone.wav" 2> "$work/paplay.err"; then
		fail "$how: paplay failed: $(cat "$work/paplay.err")"
		stop_all
		continue
	fi
	# The sink's own buffer still holds the end when paplay returns.
	sleep 2.5
	stop_all
	# From the first loud frame on, half a second of the tone.
	freq=$(sox -t raw -r 48000 -e signed -b 16 -c 2 "$work/out.raw" -n silence 1 0.01 5% trim 0.1 0.5 remix 1 stat 2>&1 |
		awk '/Rough/ { print $3 }')
	if [[ -n $freq ]] && awk -v f="$freq" -v want="$hz" 'BEGIN { exit !(f >= want - 15 && f <= want + 15) }'; then
		pass "$how: the reader hears $freq Hz (sink: $opened)"
	else
		fail "$how: the reader hears '${freq:-nothing}' Hz, expected $hz (sink: $opened)"
	fi
done

finish
