#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the plugin, plays a generated one-second tone through it into a FIFO
# with aplay, and shows what a reader of the FIFO received. Builds in
# build/demo, a directory of its own, with every option it depends on given,
# so that it neither depends on nor changes what scripts/test.sh builds.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what building and the demo need: no test tool.
bash scripts/deps.sh
cmake -S . -B build/demo -U 'TARNELO_*' -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DTARNELO_TESTS=OFF -DTARNELO_SANITIZE=OFF -DTARNELO_FUZZ=OFF >/dev/null
cmake --build build/demo -j"$(nproc)" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/fifo"
# The module of the build tree, named by its path; alsa.conf without its
# hooks, so that neither an installed package nor ~/.asoundrc has a say.
cat > "$work/asound.conf" <<CONF
</usr/share/alsa/alsa.conf>
!@hooks []
pcm_type.tarnelofifo { lib "$PWD/build/demo/libasound_module_pcm_tarnelofifo.so" }
pcm.demo { type tarnelofifo fifo "$work/fifo" }
CONF

sox -q -n -r 48000 -c 2 -b 16 -e signed "$work/tone.wav" synth 1 sine 440 gain -3
cat "$work/fifo" > "$work/arrived.raw" &
reader=$!
# Should aplay fail before it opens the FIFO, the reader would wait for it
# for ever.
if ! ALSA_CONFIG_PATH="$work/asound.conf" aplay -D demo "$work/tone.wav"; then
	kill "$reader" 2>/dev/null || true
	exit 1
fi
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
