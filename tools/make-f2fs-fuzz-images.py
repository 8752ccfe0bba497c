#!/usr/bin/env python3
"""Damaged variants of two small f2fs volumes, for the f2fs fuzz boot test.

Usage: tools/make-f2fs-fuzz-images.py OUT

OUT/csum.img (mkfs.f2fs -O extra_attr,inode_checksum,sb_checksum) and
OUT/plain.img (no features) are 256 MiB volumes (in a smaller one this
sload.f2fs fills only one data segment) filled by sload.f2fs from one
tree: a directory of 40 names in one dentry block, a file of 1200 blocks
(its last ones under a direct node), a small file kept inline, an empty
file, fast and slow symlinks.  Where each structure lies is read from the
volume itself (superblock, current checkpoint pack, NAT).

OUT/variants lists one damage a line, "NAME BASE OFFSET HEXBYTES [OFFSET
HEXBYTES...]" (byte offsets in the volume): the guest saves those bytes of
the base disk, writes the new ones, mounts it read-only, walks it, unmounts
it and puts the saved bytes back.  The names say what is damaged: both
superblock copies, the current checkpoint, SIT, NAT (one entry leading to
another file's inode block: "nat-alias"), SSA, inodes, a direct node, the
dentry block and the inline areas; single flipped bits and whole
fields set to unlikely values.  Damage to a checksummed structure is written
as it is on the csum volume (the checksum must catch it) and, marked
"-sealed", with its checksum renewed (the field checks must catch it); the
plain volume has no superblock or inode checksums to renew.
"""
import importlib.util
import os
import shutil
import struct
import subprocess
import sys

spec = importlib.util.spec_from_file_location('f2fs_images', os.path.join(os.path.dirname(__file__), 'make-f2fs-images.py'))
img_tools = importlib.util.module_from_spec(spec)
spec.loader.exec_module(img_tools)
BLK, SB_OFF = img_tools.BLK, img_tools.SB_OFF
SB_FIELDS, CP_FIELDS = img_tools.SB_FIELDS, img_tools.CP_FIELDS
get, put = img_tools.get, img_tools.put

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
env = dict(os.environ, PATH="/usr/sbin:/sbin:" + os.environ.get("PATH", ""))
STAMP = 1700000000


def run(*args, ok=(0,)):
    p = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode not in ok:
        sys.exit("%s failed (%d):\n%s" % (" ".join(args), p.returncode, p.stdout.decode(errors="replace")))


tree = os.path.join(out, "tree")
shutil.rmtree(tree, ignore_errors=True)
os.makedirs(os.path.join(tree, "dir"))
for i in range(40):
    with open(os.path.join(tree, "dir", "name-%02d" % i), "w") as f:
        f.write("entry %d\n" % i)
with open(os.path.join(tree, "blocks"), "wb") as f:
    for i in range(1200):
        f.write(struct.pack("<I", i) * (BLK // 4))
with open(os.path.join(tree, "inline"), "w") as f:
    f.write("kept in the inode\n" * 10)
open(os.path.join(tree, "empty"), "w").close()
os.symlink("inline", os.path.join(tree, "fast"))
os.symlink("/" + "x" * 3000, os.path.join(tree, "slow"))


class Vol(img_tools.Volume):
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = bytearray(f.read())

    def sb(self, name):
        return get(self.data, SB_FIELDS, name, SB_OFF)

    def inode(self, name):
        nid = img_tools.named_inodes(self.path, [name])[name][0]
        return img_tools.node_address(self, nid)


def first_addr(inode):
    """The offset of i_addr[0] in an inode block (after the extra attributes when it has them)."""
    return 360 + (struct.unpack_from("<H", inode, 360)[0] if inode[3] & 0x20 else 0)


def seal_inode(vol, block):
    if block[3] & 0x20 and vol.sb("feature") & 0x20:  # extra_attr, inode_checksum
        struct.pack_into("<I", block, 368, img_tools.inode_checksum(vol, block))


def runs(old, new, base):
    """The changed bytes as "OFFSET HEX" runs (runs closer than 8 bytes merged)."""
    out, i = [], 0
    while i < len(old):
        if old[i] == new[i]:
            i += 1
            continue
        j = i + 1
        while j < len(old) and any(old[k] != new[k] for k in range(j, min(j + 8, len(old)))):
            j += 1
        out.append("%d %s" % (base + i, bytes(new[i:j]).hex()))
        i = j
    return out


def u(fmt):
    return lambda value: lambda b, off: struct.pack_into(fmt, b, off, value)


def flip(mask):
    def f(b, off):
        b[off] ^= mask
    return f


lines = []
for base, features in (("csum", "extra_attr,inode_checksum,sb_checksum"), ("plain", None)):
    img = os.path.join(out, base + ".img")
    with open(img, "wb") as f:
        f.truncate(256 << 20)
    run("mkfs.f2fs", "-q", "-f", *(["-O", features] if features else []), img)
    # sload.f2fs leaves the section types for fsck.f2fs to set (which it reports with 1)
    run("sload.f2fs", "-f", tree, "-T", str(STAMP), img, ok=(0, 1))
    run("fsck.f2fs", "-y", img, ok=(0, 1))
    run("fsck.f2fs", "--dry-run", img)
    vol = Vol(img)
    vol.path = img
    blocks_ino = vol.inode("blocks")
    dir_ino = vol.inode("dir")
    inline_ino = vol.inode("inline")
    slow_ino = vol.inode("slow")
    empty_nid = img_tools.named_inodes(img, ["empty"])["empty"][0]
    assert empty_nid < 455, "empty is node %d" % empty_nid
    root_ino = img_tools.node_address(vol, 3)
    dnode = img_tools.node_address(vol, struct.unpack_from("<I", vol.data, blocks_ino * BLK + 4052)[0])
    dir_inode = vol.block(dir_ino)
    dir_block = struct.unpack_from("<I", dir_inode, first_addr(dir_inode))[0]
    inl = vol.block(inline_ino)
    assert inl[3] & 0x02, "inline has flags %#x" % inl[3]
    assert vol.sb("main_blkaddr") <= dnode < len(vol.data) // BLK and dir_block > vol.sb("main_blkaddr")
    cp = vol.current_pack()
    cp_total = get(vol.block(cp), CP_FIELDS, "cp_pack_total_block_count")
    sit, nat, ssa = vol.sb("sit_blkaddr"), vol.sb("nat_blkaddr"), vol.sb("ssa_blkaddr")
    sit2 = sit + vol.sb("segment_count_sit") // 2 * 512
    ssa_dir = ssa + (dir_block - vol.sb("main_blkaddr")) // 512
    ssa_node = ssa + (dir_ino - vol.sb("main_blkaddr")) // 512
    ia = first_addr(inl) + 4  # the inline data starts after one reserved slot

    # name: (blocks, [(offset in each block, change)], checksum kind); "sb" blocks are changed at
    # the superblock's offset in them, "cp" ones are the header and its tail copy.
    SB, CP = (0, 1), (cp, cp + cp_total - 1)
    damages = [
        ("sb-magic", SB, "sb", [(0, u("<I")(0x12345678))]),
        ("sb-logbs", SB, "sb", [(16, u("<I")(13))]),
        ("sb-segcount", SB, "sb", [(48, u("<I")(0xFFFFFF))]),
        ("sb-main", SB, "sb", [(92, u("<I")(5))]),
        ("sb-nat", SB, "sb", [(84, u("<I")(0xFFFFFFF0))]),
        ("sb-root", SB, "sb", [(96, u("<I")(0x7FFFFFFF))]),
        ("sb-ext-count", SB, "sb", [(1148, u("<I")(1000))]),
        ("sb-cp-payload", SB, "sb", [(1664, u("<I")(600))]),
        ("sb-flip", SB, "sb", [(60, flip(0x10))]),
        ("cp-version", CP, "cp", [(0, u("<Q")(0xFFFFFFFFFFFF))]),
        ("cp-user-blocks", CP, "cp", [(8, u("<Q")(1 << 40))]),
        ("cp-valid-blocks", CP, "cp", [(16, u("<Q")(1 << 40))]),
        ("cp-free-segs", CP, "cp", [(32, u("<I")(100000))]),
        ("cp-node-seg", CP, "cp", [(36, u("<I")(0xFFFF))]),
        ("cp-data-off", CP, "cp", [(116, u("<H")(700))]),
        ("cp-flags", CP, "cp", [(132, u("<I")(0xFFFFFFFF))]),
        ("cp-total", CP, "cp", [(136, u("<I")(600))]),
        ("cp-start-sum", CP, "cp", [(140, u("<I")(500))]),
        ("cp-bitmap-bytes", CP, "cp", [(160, u("<I")(4000))]),
        ("cp-csum-off", CP, "cp", [(164, u("<I")(3))]),
        ("sit-vblocks", (sit, sit2), None, [(0, u("<H")(0xFFFF))]),
        ("sit-map", (sit, sit2), None, [(2, u("<Q")(0xFFFFFFFFFFFFFFFF))]),
        ("nat-root", (nat, nat + 512), None, [(3 * 9 + 5, u("<I")(0xFFFFFFF0))]),
        ("nat-root-ino", (nat, nat + 512), None, [(3 * 9 + 1, u("<I")(9))]),
        # the empty file's node address leads to the inline file's inode block
        ("nat-alias", (nat, nat + 512), None, [(empty_nid * 9 + 5, u("<I")(inline_ino))]),
        ("ssa-footer", (ssa_dir, ssa_node), None, [(4091, u("<B")(0x7F))]),
        ("ssa-entry", (ssa_dir, ssa_node), None, [(0, u("<I")(0xFFFFFFFF))]),
        ("root-mode", (root_ino,), "inode", [(0, u("<H")(0o100644))]),
        ("root-footer", (root_ino,), "node", [(4072, u("<I")(5))]),
        ("dir-size", (dir_ino,), "inode", [(16, u("<Q")(1 << 24))]),
        ("dir-depth", (dir_ino,), "inode", [(72, u("<I")(200))]),
        ("dir-addr", (dir_ino,), "inode", [(first_addr(dir_inode), u("<I")(0xFFFFFFF0))]),
        ("dir-inline-flag", (dir_ino,), "inode", [(3, flip(0x04))]),
        ("dir-extra", (dir_ino,), "inode", [(360, u("<H")(3000))]),
        ("file-size", (blocks_ino,), "inode", [(16, u("<Q")(8 << 20))]),
        ("file-nid", (blocks_ino,), "inode", [(4052, u("<I")(0xFFFFFF))]),
        ("file-nid-self", (blocks_ino,), "inode", [(4052, u("<I")(3))]),
        ("file-addr", (blocks_ino,), "inode", [(first_addr(vol.block(blocks_ino)) + 40, u("<I")(0xFFFFFFF0))]),
        ("file-flip", (blocks_ino,), "inode", [(first_addr(vol.block(blocks_ino)) + 9, flip(0x40))]),
        ("dnode-footer-nid", (dnode,), "node", [(4072, u("<I")(0xFFFFF))]),
        ("dnode-footer-ino", (dnode,), "node", [(4076, u("<I")(3))]),
        ("dnode-footer-ofs", (dnode,), "node", [(4080, u("<I")(77 << 3))]),
        ("dnode-addr", (dnode,), "node", [(8, u("<I")(0xFFFFFFF0))]),
        ("dnode-flip", (dnode,), "node", [(20, flip(0x08))]),
        ("dent-namelen", (dir_block,), None, [(30 + 11 * 2 + 8, u("<H")(3000))]),
        ("dent-namelen0", (dir_block,), None, [(30 + 11 * 2 + 8, u("<H")(0))]),
        ("dent-ino", (dir_block,), None, [(30 + 11 * 2 + 4, u("<I")(0xFFFFFFF0))]),
        ("dent-ino-root", (dir_block,), None, [(30 + 11 * 3 + 4, u("<I")(3))]),
        ("dent-type", (dir_block,), None, [(30 + 11 * 2 + 10, u("<B")(0x77))]),
        ("dent-bitmap", (dir_block,), None, [(0, u("<I")(0xFFFFFFFF)), (26, u("<I")(0xFFFFFFFF))]),
        # the last slot claims a 200-byte name: its name would run past the block
        ("dent-tail", (dir_block,), None, [(26, u("<B")(0x20)), (30 + 11 * 213 + 8, u("<H")(200))]),
        ("inline-size", (inline_ino,), "inode", [(16, u("<Q")(100000))]),
        ("inline-flags", (inline_ino,), "inode", [(3, u("<B")(0x7F))]),
        ("inline-dentry", (inline_ino,), "inode", [(3, flip(0x06))]),
        ("inline-mode-dir", (inline_ino,), "inode", [(0, u("<H")(0o40755)), (3, flip(0x06))]),
        ("inline-flip", (inline_ino,), "inode", [(ia + 3, flip(0x01))]),
        # the slot block 0 would take at conversion holds an address outside the main area
        ("inline-addr", (inline_ino,), "inode", [(first_addr(inl), u("<I")(0xFFFFFFF0))]),
        ("slow-size", (slow_ino,), "inode", [(16, u("<Q")(5000))]),
        ("slow-addr", (slow_ino,), "inode", [(first_addr(vol.block(slow_ino)), u("<I")(1))]),
    ]
    for name, targets, kind, changes in damages:
        seals = [False, True] if kind in ("sb", "inode") and base == "csum" else [kind in ("cp", "sb", "inode")]
        for sealed in seals:
            diff = []
            for n in targets:
                old = vol.block(n)
                new = bytearray(old)
                at = SB_OFF if kind == "sb" else 0
                for off, change in changes:
                    change(new, at + off)
                if sealed and kind == "sb":
                    img_tools.seal_sb(new)
                elif sealed and kind == "cp":
                    img_tools.seal_cp(new)
                elif sealed and kind == "inode":
                    seal_inode(vol, new)
                diff += runs(old, new, n * BLK)
            # the plain volume has no superblock or inode checksum: its only variant is the bare one
            suffix = "-sealed" if sealed and base == "csum" and kind in ("sb", "inode") else ""
            lines.append("%s-%s%s %s %s" % (base, name, suffix, base, " ".join(diff)))
with open(os.path.join(out, "variants"), "w") as f:
    f.write("\n".join(lines) + "\n")
shutil.rmtree(tree)
