#!/usr/bin/env python3
"""Write FILE of SIZE MiB whose 32-bit little-endian words hold their byte
offset XOR 0x5a5a5a5a (a fixture for the initial RAM disk hand-over)."""
import struct, sys

path, mib = sys.argv[1], int(sys.argv[2])
words = mib * (1 << 20) // 4
with open(path, "wb") as f:
    chunk = 1 << 16
    for base in range(0, words, chunk):
        n = min(chunk, words - base)
        f.write(struct.pack("<%dI" % n, *(((base + i) * 4) ^ 0x5a5a5a5a for i in range(n))))
