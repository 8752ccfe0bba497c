#!/usr/bin/env python3
"""Damaged variants of two small ext4 images, for the ext4 fuzz boot test.

Usage: tools/make-ext4-fuzz-images.py OUT

OUT/csum.img (metadata checksums) and OUT/plain.img (none) are made by
mkfs.ext4 -d from one tree: a small file with an extended-attribute block,
a sparse file of twelve extents under an index node, fast and slow
symlinks, a linear directory and one of 200 names indexed by e2fsck -fyD.
Where each structure lies is read from the host's dumpe2fs and debugfs.
OUT/variants lists one damage a line, "NAME BASE OFFSET HEXBYTES [OFFSET
HEXBYTES...]" (byte offsets in the image): the guest copies the base,
writes the bytes, mounts, walks and unmounts it.  The names say what is
damaged: the superblock, descriptors, bitmaps, inode records, the extent
node, directory blocks, the index root and the attribute block; single
flipped bits and whole fields set to unlikely values.
"""
import os
import re
import shutil
import subprocess
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
env = dict(os.environ, PATH="/usr/sbin:/sbin:" + os.environ.get("PATH", ""), E2FSPROGS_FAKE_TIME="1700000000")
BS = 1024


def run(*args, ok=(0,)):
    p = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode not in ok:
        sys.exit("%s failed (%d):\n%s" % (" ".join(args), p.returncode, p.stdout.decode(errors="replace")))
    return p.stdout.decode(errors="replace")


tree = os.path.join(out, "tree")
shutil.rmtree(tree, ignore_errors=True)
os.makedirs(os.path.join(tree, "dir"))
os.makedirs(os.path.join(tree, "big"))
with open(os.path.join(tree, "hello.txt"), "w") as f:
    f.write("hello from the host\n" * 40)
with open(os.path.join(tree, "sparse.bin"), "wb") as f:
    for i in range(12):
        f.seek(i * 2 * BS)
        f.write(bytes([65 + i]) * BS)
for i in range(200):
    open(os.path.join(tree, "big", "n%03d-%s" % (i, "z" * 20)), "w").close()
with open(os.path.join(tree, "dir", "a"), "w") as f:
    f.write("a\n")
os.symlink("hello.txt", os.path.join(tree, "fast"))
os.symlink("/" + "x" * 100 + "/target", os.path.join(tree, "slow"))
value = os.path.join(out, "xattr-value")
with open(value, "w") as f:
    f.write("v" * 600)


def debugfs(img, cmd):
    return subprocess.run(["debugfs", "-R", cmd, img], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          check=True).stdout.decode(errors="replace")


def locate(img):
    """Byte offsets of the structures the variants damage."""
    where = {"super": 1024, "desc": 2 * BS}
    dump = run("dumpe2fs", img)
    where["bbitmap"] = int(re.search(r"Block bitmap at (\d+)", dump).group(1)) * BS
    where["ibitmap"] = int(re.search(r"Inode bitmap at (\d+)", dump).group(1)) * BS
    for name, path in (("root", "<2>"), ("dirino", "/dir"), ("fileino", "/hello.txt"), ("sparseino", "/sparse.bin")):
        m = re.search(r"located at block (\d+), offset 0x([0-9a-f]+)", debugfs(img, "imap " + path))
        where[name] = int(m.group(1)) * BS + int(m.group(2), 16)
    where["extnode"] = int(re.search(r"\(ETB0\):(\d+)", debugfs(img, "stat /sparse.bin")).group(1)) * BS
    where["dirblock"] = int(debugfs(img, "blocks /dir").split()[0]) * BS
    big = debugfs(img, "blocks /big").split()
    where["dxroot"] = int(big[0]) * BS
    where["dxleaf"] = int(big[1]) * BS
    where["xattr"] = int(re.search(r"File ACL: (\d+)", debugfs(img, "stat /hello.txt")).group(1)) * BS
    if not where["xattr"]:
        sys.exit("%s: the attribute is not in a block" % img)
    if "Indirect levels: 0" not in debugfs(img, "htree_dump /big"):
        sys.exit("%s: /big is not indexed" % img)
    return where


def le(value, width):
    return value.to_bytes(width, "little").hex()


# Damages: (name, structure, offset in it, bytes as hex).  "~N" flips the
# byte at the offset with mask N (read from the base image).
damages = [
    ("sb-magic", "super", 56, le(0, 2)),
    ("sb-logbs", "super", 24, le(9, 4)),
    ("sb-ipg", "super", 40, le(0xFFFFFFFF, 4)),
    ("sb-bpg", "super", 32, le(3, 4)),
    ("sb-firstino", "super", 84, le(1, 4)),
    ("sb-isize", "super", 88, le(3, 2)),
    ("sb-descsize", "super", 254, le(0x1FF, 2)),
    ("sb-inodes", "super", 0, le(5, 4)),
    ("sb-flip", "super", 0x60, "~4"),
    ("gd-bbitmap", "desc", 0, le(0xFFFFFFF0, 4)),
    ("gd-itable", "desc", 8, le(1, 4)),
    ("gd-flip", "desc", 12, "~1"),
    ("bbitmap-flip", "bbitmap", 100, "~0x80"),
    ("ibitmap-flip", "ibitmap", 0, "~2"),
    ("root-mode", "root", 0, le(0x81A4, 2)),
    ("root-extmagic", "root", 40, le(0, 2)),
    ("dir-size", "dirino", 4, le(0x7FFFFFF0, 4)),
    ("dir-flags", "dirino", 32, le(0x10081000, 4)),
    ("file-extdepth", "fileino", 46, le(40, 2)),
    ("file-extentries", "fileino", 42, le(9, 2)),
    ("file-extblock", "fileino", 56, le(0xFFFFFF, 4)),
    ("sparse-flip", "sparseino", 60, "~0x10"),
    ("ext-magic", "extnode", 0, le(0xF30B, 2)),
    ("ext-entries", "extnode", 2, le(200, 2)),
    ("ext-depth", "extnode", 6, le(3, 2)),
    ("ext-start", "extnode", 12, le(50, 4)),
    ("ext-pblock", "extnode", 20, le(0xFFFFFFF0, 4)),
    ("dirent-reclen0", "dirblock", 4, le(0, 2)),
    ("dirent-reclen3", "dirblock", 16, le(3, 2)),
    ("dirent-inode", "dirblock", 24, le(0xFFFFFFF0, 4)),
    ("dirent-namelen", "dirblock", 30, le(250, 1)),
    ("dx-version", "dxroot", 28, le(7, 1)),
    ("dx-levels", "dxroot", 30, le(2, 1)),
    ("dx-count", "dxroot", 34, le(0, 2)),
    ("dx-limit", "dxroot", 32, le(500, 2)),
    ("dx-cycle", "dxroot", 36, le(0, 4)),
    ("dx-block", "dxroot", 44, le(3000, 4)),
    ("dx-hash", "dxroot", 40, le(0xFFFFFFFE, 4)),
    ("dxleaf-reclen", "dxleaf", 4, le(1030, 2)),
    ("dxleaf-flip", "dxleaf", 40, "~0x20"),
    ("xattr-magic", "xattr", 0, le(0, 4)),
    ("xattr-flip", "xattr", 40, "~8"),
]

lines = []
for base, opts in (("csum", "metadata_csum"), ("plain", "^metadata_csum")):
    img = os.path.join(out, base + ".img")
    if os.path.exists(img):
        os.remove(img)
    run("mkfs.ext4", "-q", "-F", "-b", str(BS), "-N", "300", "-O", "^has_journal," + opts, "-E", "root_owner=0:0",
        "-U", "5b1c1a6e-0f6a-4d7e-9a38-33c1c1f0e4a4", "-d", tree, img, "2M")
    run("e2fsck", "-fyD", img, ok=(0, 1))
    run("debugfs", "-w", "-R", "ea_set -f %s /hello.txt user.big" % value, img)
    where = locate(img)
    with open(img, "rb") as f:
        data = f.read()
    for name, part, offset, hexbytes in damages:
        at = where[part] + offset
        if hexbytes.startswith("~"):
            hexbytes = "%02x" % (data[at] ^ int(hexbytes[1:], 0))
        lines.append("%s-%s %s %d %s" % (base, name, base, at, hexbytes))
with open(os.path.join(out, "variants"), "w") as f:
    f.write("\n".join(lines) + "\n")
shutil.rmtree(tree)
os.remove(value)
