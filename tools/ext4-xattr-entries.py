#!/usr/bin/env python3
"""Prints the extended-attribute entries of one file of an ext4 image.

Usage: tools/ext4-xattr-entries.py IMG PATH

One line per entry: "ibody" or "block", the name index, the name (bytes
above 0x7F as \\xNN), the value size and the EA inode number (0 when the value
is stored in the area).  The first line is "header=MAGIC block=N" for the
in-inode header word and the attribute block.  debugfs locates the record.
"""
import re
import struct
import subprocess
import sys

img, path = sys.argv[1], sys.argv[2]


def debugfs(cmd):
    return subprocess.run(["debugfs", "-R", cmd, img], capture_output=True, text=True, check=True).stdout


with open(img, "rb") as f:
    f.seek(1024)
    sb = f.read(1024)
    block_size = 1024 << struct.unpack_from("<I", sb, 24)[0]
    inode_size = struct.unpack_from("<H", sb, 88)[0]
    m = re.search(r"located at block (\d+), offset 0x([0-9a-f]+)", debugfs("imap " + path))
    f.seek(int(m.group(1)) * block_size + int(m.group(2), 16))
    raw = f.read(inode_size)
    xattr_block = struct.unpack_from("<I", raw, 104)[0]
    extra = struct.unpack_from("<H", raw, 128)[0] if inode_size > 128 else 0
    header = struct.unpack_from("<I", raw, 128 + extra)[0] if inode_size > 128 + extra + 4 else 0
    print("header=%08x block=%d" % (header, xattr_block))
    areas = []
    if header == 0xEA020000:
        areas.append(("ibody", raw, 128 + extra + 4))
    if xattr_block:
        f.seek(xattr_block * block_size)
        areas.append(("block", f.read(block_size), 32))


def show(name):
    return "".join(chr(b) if 32 < b < 127 else "\\x%02x" % b for b in name)


for where, data, at in areas:
    while at + 4 <= len(data) and struct.unpack_from("<I", data, at)[0]:
        name_len, index, offs, inum, size, h = struct.unpack_from("<BBHIII", data, at)
        print(where, index, show(data[at + 16:at + 16 + name_len]), size, inum)
        at += (name_len + 16 + 3) & ~3
