#!/usr/bin/env python3
"""Writes the memory a crashed kernel leaves for a crash-dump kernel: an
ELF32 core header (three note segments, two memory ranges) and the data of
those ranges, for QEMU's "-device loader" to place at fixed addresses.

Usage: make-vmcore-fixture.py HEADER-FILE DATA-FILE HEADER-ADDRESS DATA-ADDRESS
In the data every 32-bit word holds its own physical address.
"""
import struct
import sys


def note(name, kind, desc):
    name_b = name.encode() + b"\0"
    pad = lambda b: b + b"\0" * (-len(b) % 4)
    return struct.pack("<III", len(name_b), len(desc), kind) + pad(name_b) + pad(desc)


def main():
    hdr_file, data_file = sys.argv[1], sys.argv[2]
    hdr, data = int(sys.argv[3], 0), int(sys.argv[4], 0)
    notes = [
        note("CORE", 1, b"\x11" * 144),                                 # process status
        note("CORE", 3, b"R".rjust(2, b"\0") + b"\0" * 122),           # process information
        note("VMCOREINFO", 0, b"OSRELEASE=old\nPAGESIZE=4096\n"),
    ]
    note_at = [0x400, 0x600, 0x800]
    loads = [(data + 0x100, 0x2000), (data + 0x5000, 0x1800)]
    phdrs = b""
    for at, n in zip(note_at, notes):
        # The last segment is larger than its notes: the rest is zeros.
        memsz = len(n) + (0x40 if at == 0x800 else 0)
        phdrs += struct.pack("<IIIIIIII", 4, hdr + at, 0, 0, memsz, memsz, 0, 0)
    for paddr, size in loads:
        phdrs += struct.pack("<IIIIIIII", 1, paddr, 0xc0000000 + paddr, paddr, size, size, 7, 4096)
    ehdr = bytes([0x7f, ord("E"), ord("L"), ord("F"), 1, 1, 1]) + b"\0" * 9
    ehdr += struct.pack("<HHIIIIIHHHHHH", 4, 3, 1, 0, 52, 0, 0, 52, 32, len(notes) + len(loads), 0, 0, 0)
    image = bytearray(0x1000)
    image[0:len(ehdr)] = ehdr
    image[52:52 + len(phdrs)] = phdrs
    for at, n in zip(note_at, notes):
        image[at:at + len(n)] = n
    with open(hdr_file, "wb") as f:
        f.write(image)
    with open(data_file, "wb") as f:
        f.write(b"".join(struct.pack("<I", data + 4 * i) for i in range(0x8000 // 4)))


if __name__ == "__main__":
    main()
