# SPDX-License-Identifier: LGPL-2.1-or-later
# Plays a WAV whose every frame carries its own index (left + 32768 * right)
# through GStreamer's alsasink into DEVICE, and at the pipeline's position
# AT s seeks with GST_SEEK_FLAG_FLUSH to TARGET s, as a player's seek bar
# does, or with TARGET "pause" pauses the pipeline for a second and prints
# the monotonic time the pause began. Extra alsasink properties may follow.
# Usage: gst_seek.py WAV DEVICE AT TARGET|pause [PROPERTY=VALUE ...]
import sys
import time
import gi
gi.require_version('Gst', '1.0')
from gi.repository import Gst

wav, device, seek_at, target = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
Gst.init(None)
pipeline = Gst.parse_launch(f'filesrc location="{wav}" ! wavparse ! audioconvert ! '
                            f'alsasink device="{device}" ' + ' '.join(sys.argv[5:]))
bus = pipeline.get_bus()
pipeline.set_state(Gst.State.PLAYING)
seeked = False
while True:
    msg = bus.timed_pop_filtered(5 * Gst.MSECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    if msg is not None:
        if msg.type == Gst.MessageType.ERROR:
            print('error:', msg.parse_error()[0].message, file=sys.stderr)
            sys.exit(1)
        break
    ok, position = pipeline.query_position(Gst.Format.TIME)
    if not seeked and ok and position >= seek_at * Gst.SECOND:
        seeked = True
        if target == 'pause':
            print(time.monotonic(), flush=True)
            pipeline.set_state(Gst.State.PAUSED)
            time.sleep(1)
            pipeline.set_state(Gst.State.PLAYING)
        else:
            pipeline.seek_simple(Gst.Format.TIME, Gst.SeekFlags.FLUSH, int(float(target) * Gst.SECOND))
pipeline.set_state(Gst.State.NULL)
