#!/usr/bin/env python3
"""Checks an image after user/scripts/ext4-write.sh ran on it: e2fsck -fn
finds nothing, and every file holds what the guest wrote (read back with
debugfs dump, or for the 16 GiB block-mapped file its head and last byte),
with the extents debugfs shows.

Usage: tools/ext4-write-check.py IMG MODE BUSYBOX
"""
import os
import re
import subprocess
import sys
import tempfile

img, mode, busybox = sys.argv[1], sys.argv[2], sys.argv[3]
env = dict(os.environ, PATH="/usr/sbin:/sbin:" + os.environ.get("PATH", ""))
failed = []


def run(*args, check=True):
    p = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if check and p.returncode:
        print(p.stdout.decode())
        sys.exit(f"{' '.join(args)}: exit {p.returncode}")
    return p.stdout.decode()


def dump(name):
    with tempfile.NamedTemporaryFile() as t:
        run("debugfs", "-R", f"dump /{name} {t.name}", img)
        return open(t.name, "rb").read()


def expect(what, ok, detail=""):
    print(f"{mode}: {what}: {'ok' if ok else 'FAIL ' + detail}")
    if not ok:
        failed.append(what)


def pattern(n, start=0):
    return bytes((((i + start) * 7 + ((i + start) >> 8)) & 0xFF) for i in range(n))


def fill(n, seed):
    return bytes(((seed + i * 13) & 0xFF) for i in range(n))


# The modes whose files are on block maps.
BLOCK_MAPS = ("ext3", "ext2", "noextent")


def block_mapped_max(bs, huge):
    """The largest size of a block-mapped file (its sectors fit 48 bits with the huge-file feature, else 32)."""
    bits = bs.bit_length() - 1
    ppb = bits - 2
    u = ((0xFFFFFFFFFFFF if huge else 0xFFFFFFFF) >> (bits - 9)) - (3 + 2 * (1 << ppb) + (1 << (2 * ppb)))
    r = (12 + (1 << ppb) + (1 << (2 * ppb)) + (1 << (3 * ppb))) << bits
    return min(r, u << bits, 0xFFFFFFFF000)


print(run("e2fsck", "-fn", img), end="")
bb = open(busybox, "rb").read()
if mode == "loop":
    for name in ("loop1", "loop2", "loop3"):
        st = run("debugfs", "-R", f"stat /{name}", img)
        expect(f"{name} emptied", "Size: 0" in st and "Blockcount: 0" in st, st[-300:])
    sys.exit(1 if failed else 0)
if mode in ("enospc", "enospc3"):
    got = dump("cp")
    expect("cp holds whole copies of busybox", len(got) > len(bb) and got[:len(bb)] == bb and
           all(got[i:i + len(bb)] == bb[:len(got) - i] for i in range(0, len(got), len(bb))), str(len(got)))
    sys.exit(1 if failed else 0)
expect("cp", dump("cp") == bb)
want = bytearray(pattern(65536))
want[12288:] = b""
want += bb[:204800]
expect("dd", dump("dd") == bytes(want), str(len(dump("dd"))))
expect("trunc", dump("trunc") == pattern(5000))
st = run("debugfs", "-R", "stat /sparse", img)
expect("sparse cut to its hole", "Size: 81920" in st and "Blockcount: 0" in st, st[-300:])
if mode not in BLOCK_MAPS:
    falloc = dump("falloc")
    expect("falloc size", len(falloc) == 1048576 and falloc == bytes(1048576), str(len(falloc)))
    ex = run("debugfs", "-R", "ex /falloc", img)
    expect("falloc unwritten", "Uninit" in ex, ex)
ops = bytearray(pattern(262144))
if mode not in BLOCK_MAPS:
    ops[100:200] = bytes(100)
    ops[16384:32768] = bytes(16384)
    ops[41060:49252] = bytes(8192)
    unit = 16384 if mode == "bigalloc" else 8192
    del ops[196608:196608 + unit]
    ops[196608 + unit:196608 + unit] = bytes(unit)
    ops += bytes(8192)
else:
    ops[16384:32768] = bytes(16384)
ops[65536:73728] = fill(8192, 0x31)
ops[82432:82944] = fill(512, 0x52)
ops[131082:131182] = fill(100, 0x77)
if mode not in BLOCK_MAPS:
    ops += fill(4096, 0x41)
got = dump("ops") if mode not in BLOCK_MAPS else None
if mode not in BLOCK_MAPS:
    diff = next((i for i in range(min(len(got), len(ops))) if got[i] != ops[i]), None)
    expect("ops contents", got == bytes(ops), f"len {len(got)} first difference at {diff}")
    ex = run("debugfs", "-R", "ex /ops", img)
    expect("ops unwritten parts", "Uninit" in ex, ex)
    blocks = run("debugfs", "-R", "blocks /ops", img).split()
    expect("ops punched blocks freed", len(blocks) < 64 + 16 + 2, str(len(blocks)))
else:
    st = run("debugfs", "-R", "stat /ops", img)
    size = int(re.search(r"Size: (\d+)", st).group(1))
    stats = run("debugfs", "-R", "stats", img)
    bs = int(re.search(r"Block size: +(\d+)", stats).group(1))
    huge = re.search(r"Filesystem features:.* huge_file", stats) is not None
    expect("ops size at the block-map limit", size == block_mapped_max(bs, huge), str(size))
    # The file is 16 GiB (2 TiB on 4 KiB blocks), nearly all holes: a dump would write all of it out. Its head comes from
    # debugfs cat, read as far as needed, and its last byte from the image at the block the last
    # file block maps to.
    cat = subprocess.Popen(["debugfs", "-R", "cat /ops", img], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
    head = cat.stdout.read(262144)
    cat.kill()
    cat.wait()
    phys = int(run("debugfs", "-R", f"bmap /ops {(size - 1) // bs}", img).split()[-1])
    with open(img, "rb") as f:
        f.seek(phys * bs + (size - 1) % bs)
        last = f.read(1)
    expect("ops contents", head == bytes(ops) and last == b"y", f"head {head == bytes(ops)} last {last!r}")
    ex = run("debugfs", "-R", "stat /ops", img)
    expect("ops triple indirect", "(TIND)" in ex, ex[-400:])
sys.exit(1 if failed else 0)
