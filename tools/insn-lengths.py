#!/usr/bin/env python3
"""Record the length of every instruction of the kernel's text, as the host
objdump decodes it, for the in-kernel decoder suite (booted with the record
as its initial RAM disk).

Record format (little-endian):
  "NLVINSL1", u32 text start, u32 text end, u32 instructions, u32 nibbles,
  then the nibble stream, low nibble first: 1-15 is an instruction of that
  length; 0 followed by n skips n + 1 bytes that are not compared (bytes
  objdump could not decode, and the alternative sites, which the boot
  rewrites).

Usage: insn-lengths.py IMAGE OUTPUT
"""
import re
import struct
import subprocess
import sys

sys.path.insert(0, __import__("os").path.dirname(__file__))
from elfimage import ElfImage  # noqa: E402

LINE = re.compile(r"^\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\t?(.*)$")


def alternative_sites(img):
    first, end = img.symbol("__alt_instructions"), img.symbol("__alt_instructions_end")
    data = img.read(first, end - first)
    sites = []
    for i in range(0, len(data), 12):
        site_off, _, _, site_len, _ = struct.unpack_from("<iiHBB", data, i)
        sites.append(((first + i + site_off) & 0xFFFFFFFF, site_len))
    return sites


def main():
    image, output = sys.argv[1], sys.argv[2]
    img = ElfImage(image)
    start, end = img.symbol("_stext"), img.symbol("_etext")
    skip = bytearray(end - start)
    for site, n in alternative_sites(img):
        for a in range(site, site + n):
            if start <= a < end:
                skip[a - start] = 1

    dump = subprocess.run(["objdump", "-d", "-w", "-z", "--start-address=%#x" % start, "--stop-address=%#x" % end, image],
                          check=True, capture_output=True, text=True).stdout
    insns = []  # (address, length)
    for line in dump.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        addr = int(m.group(1), 16)
        length = len(m.group(2).split())
        text = m.group(3)
        if not text or "(bad)" in text or text.startswith(".byte"):
            continue
        # objdump shows FWAIT and the no-wait x87 control instruction after
        # it as one (finit, fclex, fstsw ...); they are two instructions.
        if length > 1 and m.group(2).startswith("9b ") and not text.startswith("fwait"):
            insns.append((addr, 1))
            addr, length = addr + 1, length - 1
        insns.append((addr, length))

    nibbles = []
    pos = start
    count = 0

    def skip_to(target):
        nonlocal pos
        while pos < target:
            n = min(target - pos, 16)
            nibbles.extend([0, n - 1])
            pos += n

    for addr, length in insns:
        if addr < pos or length > 15:
            continue
        if any(skip[addr - start:addr - start + length]):
            continue
        skip_to(addr)
        nibbles.append(length)
        pos += length
        count += 1
    used = len(nibbles)
    if used % 2:
        nibbles.append(0)
    body = bytes(nibbles[i] | nibbles[i + 1] << 4 for i in range(0, len(nibbles), 2))
    with open(output, "wb") as f:
        f.write(b"NLVINSL1" + struct.pack("<IIII", start, end, count, used) + body)
    return 0


if __name__ == "__main__":
    sys.exit(main())
