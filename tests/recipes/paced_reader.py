# SPDX-License-Identifier: LGPL-2.1-or-later
# A reader of the FIFO at real time: 10 ms of 48 kHz S16_LE stereo (1920
# bytes) every 10 ms, until end of file. What it reads goes to OUT, the
# monotonic time and size of each read to OUT.times. It opens the FIFO as
# such readers do, waiting in open() for a writer: a test whose player may
# fail before it opens the device ends that wait (release_reader).
# Usage: python3 paced_reader.py FIFO OUT
import os
import sys
import time

fd = os.open(sys.argv[1], os.O_RDONLY)
with open(sys.argv[2], 'wb') as out, open(sys.argv[2] + '.times', 'w') as times:
    due = time.monotonic()
    while (chunk := os.read(fd, 1920)):
        out.write(chunk)
        times.write(f'{time.monotonic()} {len(chunk)}\n')
        due += 0.01
        time.sleep(max(0.0, due - time.monotonic()))
