# SPDX-License-Identifier: LGPL-2.1-or-later
# Takes the shell examples out of a page of the documentation, for
# doc_examples_test.sh: in the reference (KIND "reference") the lines that
# start with a tab and "% ", a block being consecutive such lines and a
# section what lies between two underlined headings; in the README ("readme")
# the indented code blocks, a section being what lies between two "## "
# headings. A block is an example when each of its lines starts with a
# command a user runs to play into the device (mkfifo, sox, aplay, ...);
# the others (configuration, cmake, dpkg) are listed as left out.
#
# Writes OUT/SECTION-BLOCK.sh for each example and prints "run PATH" for it,
# or "left out: FIRST LINE" for a block that is not; for the reference also
# OUT/devices.conf, its device definitions (the tab-indented "pcm.NAME {"
# blocks), as a user copies them into ~/.asoundrc.
# Usage: python3 doc_examples.py DOC KIND OUT
import os
import re
import sys

doc, kind, out = sys.argv[1:4]
lines = open(doc, encoding='utf-8').read().split('\n')
commands = {'mkfifo', 'mkdir', 'sox', 'aplay', 'cat', 'exec', 'wait', 'reader=$!'}

blocks = []  # [section, [lines]]
section = 0
current = None
for i, line in enumerate(lines):
    if kind == 'reference':
        if line.strip() and i + 1 < len(lines) and re.fullmatch(r'-{3,}', lines[i + 1]):
            section += 1
        text = line[3:] if line.startswith('\t% ') else None
    else:
        if line.startswith('## '):
            section += 1
        text = line[4:] if line.startswith('    ') else None
    if text is None:
        current = None
        continue
    if current is None:
        current = [section, []]
        blocks.append(current)
    current[1].append(text)

for n, (sec, body) in enumerate(blocks, 1):
    if all(l.split() and l.split()[0] in commands for l in body):
        path = os.path.join(out, f'{sec:02d}-{n:02d}.sh')
        with open(path, 'w', encoding='utf-8') as f:
            f.write('\n'.join(body) + '\n')
        print('run', path)
    else:
        print('left out:', body[0])

if kind == 'reference':
    with open(os.path.join(out, 'devices.conf'), 'w', encoding='utf-8') as f:
        inside = False
        for line in lines:
            if re.fullmatch(r'\tpcm\.[A-Za-z0-9_]+ \{', line):
                inside = True
            if inside:
                f.write(line[1:] + '\n')
                if line == '\t}':
                    inside = False
