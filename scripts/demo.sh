#!/usr/bin/env bash
# Builds the plugin, plays a generated one-second tone through it into a FIFO
# with aplay, and shows what a reader of the FIFO received.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNELO_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/fifo"
cat > "$work/asound.conf" <<CONF
</usr/share/alsa/alsa.conf>
pcm_type.tarnelofifo { lib "$PWD/build/release/libasound_module_pcm_tarnelofifo.so" }
pcm.demo { type tarnelofifo fifo "$work/fifo" }
CONF

sox -q -n -r 48000 -c 2 -b 16 -e signed "$work/tone.wav" synth 1 sine 440 gain -3
cat "$work/fifo" > "$work/arrived.raw" &
reader=$!
ALSA_CONFIG_PATH="$work/asound.conf" aplay -D demo "$work/tone.wav"
wait "$reader"

sox -q "$work/tone.wav" -t raw "$work/played.raw"
echo
echo "played:  $(stat -c %s "$work/played.raw") bytes of 48 kHz S16_LE stereo"
echo "arrived: $(stat -c %s "$work/arrived.raw") bytes through the FIFO"
if cmp -s "$work/played.raw" "$work/arrived.raw"; then
	echo "byte for byte identical"
else
	echo "DIFFERENT"
	exit 1
fi
echo "first frames as the reader sees them (left, right):"
od -A d -t d2 -w4 -N 32 "$work/arrived.raw"
sox -t raw -r 48000 -c 2 -b 16 -e signed "$work/arrived.raw" -n stat 2>&1 | sed -n '1,8p'
