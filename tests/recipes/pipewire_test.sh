#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The PipeWire recipe (examples/pipewire.conf, an ALSA sink node on the
# device) in a private PipeWire with WirePlumber and a D-Bus session of the
# test's own: pw-play of a 44.1 kHz tone to the sink reaches a reader of
# 48 kHz S16_LE stereo whole and at the right pitch.
# Usage: pipewire_test.sh MODULE SOURCE_DIR
module=$1
source_dir=$2
. "$(dirname "$0")/lib.sh"

need pipewire wireplumber pw-play pw-cli dbus-daemon

make_config "$work/asound.conf" "$source_dir/config/50-tarnelofifo.conf" -- \
	"pcm_type.tarnelofifo { lib \"$module\" }"
export ALSA_CONFIG_PATH="$work/asound.conf"
export XDG_RUNTIME_DIR="$work/run" PIPEWIRE_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"

# The daemon's own configuration (its clients keep Debian's): the core modules and a driver for when
# nothing else drives the graph, no device of the machine; the recipe goes
# in as a user's drop-in.
conf="$work/pipewire"
mkdir -p "$conf/pipewire.conf.d"
cat > "$conf/pipewire.conf" <<'CONF'
context.properties = {
    link.max-buffers = 16
    core.daemon      = true
    core.name        = pipewire-0
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    api.alsa.*      = alsa/libspa-alsa
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-device-factory }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-access args = { } }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
        args = {
            factory.name    = support.node.driver
            node.name       = Dummy-Driver
            node.group      = pipewire.dummy
            priority.driver = 20000
        }
    }
]
CONF
# PipeWire keeps at most 62 characters of api.alsa.path, which the
# scratch folder's FIFO would exceed: the FIFO gets a short path of its
# own.
short=$(mktemp -d /tmp/tf.XXXXXX)
cleanup_hooks+=("rm -rf '$short'")
fifo="$short/fifo"
mkfifo "$fifo"
sed -e "s|/tmp/tarnelofifo|$fifo|g" "$source_dir/examples/pipewire.conf" > "$conf/pipewire.conf.d/tarnelofifo.conf"
grep -q "FIFO=$fifo\"" "$conf/pipewire.conf.d/tarnelofifo.conf" || fail "the recipe's FIFO path was not replaced"

sox -q -n -r 44100 -c 2 -b 16 -e signed "$work/tone.wav" synth 1.5 sine 1000 gain -6

# The reader first: the sink opens the device as soon as it is loaded.
start sh -c "exec perl '$source_dir/examples/fifo-pace' '$fifo' | head -c 5760000 > '$work/out.raw'"
start timeout -k 5 100 dbus-daemon --session --nofork --address="$DBUS_SESSION_BUS_ADDRESS" 2> "$work/dbus.log"
for ((i = 0; i < 100; i++)); do
	[[ -S $XDG_RUNTIME_DIR/bus ]] && break
	sleep 0.05
done
start timeout -k 5 100 env PIPEWIRE_CONFIG_DIR="$conf" PIPEWIRE_DEBUG=2 pipewire 2> "$work/pipewire.log"
for ((i = 0; i < 100; i++)); do
	[[ -S $XDG_RUNTIME_DIR/pipewire-0 ]] && break
	sleep 0.05
done
start timeout -k 5 100 wireplumber 2> "$work/wireplumber.log"
# The sink is there, and WirePlumber has announced itself.
for ((i = 0; i < 200; i++)); do
	pw-cli ls Node 2> /dev/null | grep -q 'node.name = "tarnelofifo"' &&
		pw-cli ls Client 2> /dev/null | grep -q 'application.name = "WirePlumber"' && break
	sleep 0.05
done
pw-cli ls Node > "$work/nodes" 2>&1 || true
if ! grep -q 'node.name = "tarnelofifo"' "$work/nodes"; then
	fail "no sink tarnelofifo: $(cat "$work/nodes") $(tail -n 8 "$work/pipewire.log")"
	finish
fi
pass "the recipe's sink is there"

t0=$(now)
if timeout 30 pw-play --target tarnelofifo "$work/tone.wav" 2> "$work/pw-play.err"; then
	pass "pw-play played to the sink in $(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }') s"
else
	fail "pw-play failed or hung: $(cat "$work/pw-play.err"); $(tail -n 5 "$work/pipewire.log")"
fi
# The sink's own buffer still holds the end when pw-play returns.
sleep 1.5
stop_all

measure_tone "$work/out.raw"
freq=$tone_freq length=$tone_length
if awk -v f="$freq" -v l="$length" 'BEGIN { exit !(f >= 985 && f <= 1015 && l >= 1.45 && l <= 1.55) }'; then
	pass "the reader got $length s of tone at $freq Hz"
else
	fail "the reader got '${length:-nothing}' s of tone at '${freq:-no}' Hz, expected 1.5 s at 1000 Hz"
fi

# PipeWire keeps about one quantum in the device and writes at its own
# wake-ups: what it writes must reach the FIFO within the call, or the
# reader runs dry before the next one and fifo-pace tops it up with silence.
# Within the tone, silent runs of 2 ms or more are such gaps.
gaps=$(python3 - "$work/out.raw" <<'PY'
import sys, array
data = array.array('h')
with open(sys.argv[1], 'rb') as f:
    data.frombytes(f.read())
frames = len(data) // 2
loud = [i for i in range(frames) if data[2 * i] != 0 or data[2 * i + 1] != 0]
if not loud:
    print("no tone")
    sys.exit()
gaps, run = [], 0
for i in range(loud[0], loud[-1] + 1):
    if data[2 * i] == 0 and data[2 * i + 1] == 0:
        run += 1
    else:
        if run >= 96:
            gaps.append(run)
        run = 0
print(len(gaps), "gaps", " ".join("%.1f ms" % (g / 48) for g in gaps))
PY
)
if [[ $gaps == "0 gaps"* ]]; then
	pass "no gap within the tone: the reader never ran dry"
else
	fail "the reader ran dry within the tone: $gaps"
fi

finish
