#!/usr/bin/env python3
"""Writes presets/reference-phrase.mid: the phrase on which the factory sounds are balanced.

Four bars at 100 BPM in the middle register: a chord per bar (three or four notes, C3 to C5)
held for most of the bar, and a melody of quarter and eighth notes above it. Format 0, one track.
"""
import struct
import sys

TICKS = 480                      # per quarter note
TEMPO_US = 600000                # 100 BPM
BAR = 4 * TICKS

chords = [[48, 55, 60, 64], [45, 52, 57, 60], [41, 48, 53, 57], [43, 50, 55, 59]]
melody = [  # (start in eighths within the phrase, length in eighths, note)
    (0, 2, 72), (2, 1, 71), (3, 1, 72), (4, 2, 76), (6, 2, 74),
    (8, 3, 72), (11, 1, 69), (12, 2, 71), (14, 2, 72),
    (16, 2, 69), (18, 1, 67), (19, 1, 69), (20, 2, 72), (22, 2, 77),
    (24, 4, 74), (28, 2, 71), (30, 2, 67),
]

events = []  # (tick, order, bytes): note-offs sort before note-ons at the same tick
for bar, chord in enumerate(chords):
    for note in chord:
        events.append((bar * BAR, 1, bytes([0x90, note, 88])))
        events.append((bar * BAR + BAR - TICKS // 4, 0, bytes([0x80, note, 64])))
for start, length, note in melody:
    on = start * TICKS // 2
    events.append((on, 1, bytes([0x90, note, 104])))
    events.append((on + length * TICKS // 2 - TICKS // 8, 0, bytes([0x80, note, 64])))
events.sort(key=lambda e: (e[0], e[1], e[2][1]))

def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))

track = bytearray(b'\x00\xff\x51\x03' + TEMPO_US.to_bytes(3, 'big'))
now = 0
for tick, _, data in events:
    track += vlq(tick - now) + data
    now = tick
track += b'\x00\xff\x2f\x00'

out = b'MThd' + struct.pack('>IHHH', 6, 0, 1, TICKS) + b'MTrk' + struct.pack('>I', len(track)) + track
path = sys.argv[1] if len(sys.argv) > 1 else 'presets/reference-phrase.mid'
with open(path, 'wb') as f:
    f.write(out)
