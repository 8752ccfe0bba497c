#!/usr/bin/env python3
"""Writes an image of the extent-mapped test filesystem "xtoyfs".

Usage: mkxtoyfs.py IMAGE EXPECTED-DIR

The image is 1 MiB of patterned bytes with the file table in its first
block; the swap files' first pages hold headers made by the host's mkswap.
EXPECTED-DIR receives each regular file's expected content (holes and
unwritten extents read as zeroes) for the host-side comparison.
"""
import os
import struct
import subprocess
import sys
import tempfile

K = 1024
SIZE = 1024 * K
MAPPED, UNWRITTEN, INLINE = 2, 3, 4
SHARED = 0x4

# name, size, [(offset, length, addr, type, flags)]
FILES = [
    ("data", 40 * K, [(0, 8 * K, 64 * K, MAPPED, 0), (16 * K, 16 * K, 128 * K, UNWRITTEN, 0),
                      (32 * K, 4 * K, 192 * K, MAPPED, 0)]),
    ("tiny", 200, [(0, 512, 4000, INLINE, 0)]),
    ("swap_one", 64 * K, [(0, 32 * K, 256 * K, MAPPED, 0), (32 * K, 32 * K, 288 * K, UNWRITTEN, 0)]),
    ("swap_hole", 64 * K, [(0, 16 * K, 576 * K, MAPPED, 0), (32 * K, 32 * K, 640 * K, MAPPED, 0)]),
]
SWAP_FILES = {"swap_one": 256 * K, "swap_hole": 576 * K}


def pattern(addr):
    return (3 + (addr * 13 + (addr >> 10)) % 241) & 0xff


def swap_header():
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "swap")
        with open(path, "wb") as f:
            f.truncate(64 * K)
        env = dict(os.environ, PATH="/usr/sbin:/sbin:" + os.environ.get("PATH", ""))
        subprocess.run(["mkswap", path], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        with open(path, "rb") as f:
            return f.read(4096)


def main():
    image, expected_dir = sys.argv[1], sys.argv[2]
    img = bytearray(pattern(a) for a in range(SIZE))
    header = swap_header()
    for at in SWAP_FILES.values():
        img[at:at + 4096] = header
    table = bytearray(b"XTOYFS01" + struct.pack("<II", len(FILES), 0))
    for name, size, exts in FILES:
        entry = name.encode().ljust(24, b"\0") + struct.pack("<QII", size, len(exts), 0)
        for off, length, addr, kind, flags in exts:
            entry += struct.pack("<QQQHHI", off, length, addr, kind, flags, 0)
        entry = entry.ljust(232, b"\0")
        table += entry
    img[0:len(table)] = table
    with open(image, "wb") as f:
        f.write(img)
    os.makedirs(expected_dir, exist_ok=True)
    for name, size, exts in FILES:
        content = bytearray(size)
        for off, length, addr, kind, _ in exts:
            if kind == UNWRITTEN:
                continue
            n = min(length, size - off)
            content[off:off + n] = img[addr:addr + n]
        with open(os.path.join(expected_dir, name), "wb") as f:
            f.write(content)


if __name__ == "__main__":
    main()
