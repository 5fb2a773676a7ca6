# SPDX-License-Identifier: LGPL-2.1-or-later
# Plays a 16-bit stereo WAV file through PortAudio's ALSA device of the given
# name, as a PyAudio program does: blocking writes, then stop and close.
import sys
import wave

import pyaudio

name, path = sys.argv[1], sys.argv[2]
w = wave.open(path, "rb")
pa = pyaudio.PyAudio()
index = None
for i in range(pa.get_device_count()):
    d = pa.get_device_info_by_index(i)
    if d["name"] == name and d["maxOutputChannels"] > 0:
        index = i
if index is None:
    names = [pa.get_device_info_by_index(i)["name"] for i in range(pa.get_device_count())]
    print("no output device named", name, "among", names, file=sys.stderr)
    sys.exit(3)
stream = pa.open(format=pyaudio.paInt16, channels=w.getnchannels(), rate=w.getframerate(), output=True,
                 output_device_index=index)
while True:
    chunk = w.readframes(1024)
    if not chunk:
        break
    stream.write(chunk)
stream.stop_stream()
stream.close()
pa.terminate()
