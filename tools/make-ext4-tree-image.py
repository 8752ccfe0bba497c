#!/usr/bin/env python3
"""A host-made ext4 tree for the read tests and the read benchmark.

Usage: tools/make-ext4-tree-image.py OUT

OUT/tree.img (4 KiB blocks, mkfs.ext4 -d, then debugfs for the device
nodes) holds sparse files, a 64 MiB file, symlinks kept in the inode and in
a block, character and block devices and a fifo.  What the guest must see:

  OUT/tree.sha256  "HASH  /mnt/PATH" for every regular file (sha256sum's form)
  OUT/tree.list    "INODE MODE LINKS UID GID SIZE MTIME RDEV PATH" for every
                   entry (mode in hex, RDEV as MAJOR:MINOR), read back from
                   the image by debugfs
  OUT/tree.links   "PATH TARGET" for every symlink
  OUT/big.ino      the inode number of /big (the benchmark opens it by handle)
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
env = dict(os.environ, PATH="/usr/sbin:/sbin:" + os.environ.get("PATH", ""), E2FSPROGS_FAKE_TIME="1700000000")
MTIME = 1700000000


def run(*args):
    return subprocess.run(args, check=True, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout.decode()


tree = os.path.join(out, "tree-src")
shutil.rmtree(tree, ignore_errors=True)
os.makedirs(os.path.join(tree, "sub", "deeper"))


def pattern(n, seed):
    """n bytes that differ from block to block (so misplaced blocks show)."""
    block = bytearray()
    out_bytes = bytearray()
    state = seed
    while len(out_bytes) < n:
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        block = state.to_bytes(4, "little") * 1024
        out_bytes += block
    return bytes(out_bytes[:n])


# The 64 MiB file, contiguous as mkfs lays it out.
with open(os.path.join(tree, "big"), "wb") as f:
    for i in range(64):
        f.write(pattern(1 << 20, i + 1))
# Sparse files: data, holes, data; a hole at the end; a hole at the start.
with open(os.path.join(tree, "sparse"), "wb") as f:
    f.write(pattern(10000, 7))
    f.seek(1 << 20)
    f.write(pattern(70000, 8))
    f.seek(3 << 20)
    f.write(pattern(1, 9))
with open(os.path.join(tree, "sub", "tailhole"), "wb") as f:
    f.write(pattern(5000, 10))
    f.truncate(200000)
with open(os.path.join(tree, "sub", "headhole"), "wb") as f:
    f.seek(123456)
    f.write(pattern(4321, 11))
with open(os.path.join(tree, "sub", "deeper", "small"), "wb") as f:
    f.write(b"small file\n")
open(os.path.join(tree, "empty"), "wb").close()
os.symlink("sub/deeper/small", os.path.join(tree, "fastlink"))
os.symlink("sub/" + "x" * 100 + "/../deeper/small", os.path.join(tree, "slowlink"))
for root, dirs, files in os.walk(tree):
    for name in dirs + files:
        os.utime(os.path.join(root, name), (MTIME, MTIME), follow_symlinks=False)
os.utime(tree, (MTIME, MTIME))

img = os.path.join(out, "tree.img")
if os.path.exists(img):
    os.remove(img)
run("mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "^has_journal", "-E", "root_owner=0:0", "-N", "64", "-d", tree,
    img, "96M")
# Device nodes and a fifo without needing the host's mknod.
cmds = os.path.join(out, "tree.cmds")
with open(cmds, "w") as f:
    f.write("cd /sub\nmknod char c 1 3\nmknod block b 8 1\nmknod fifo p\n")
    for name, mode in (("char", 0o020644), ("block", 0o060600), ("fifo", 0o010644)):
        f.write("sif /sub/%s mode 0%o\nsif /sub/%s mtime %d\n" % (name, mode, name, MTIME))
run("debugfs", "-w", "-f", cmds, img)
os.remove(cmds)

sums = []
for root, dirs, files in os.walk(tree):
    dirs.sort()
    for name in sorted(files):
        path = os.path.join(root, name)
        if os.path.islink(path) or not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        sums.append("%s  /mnt/%s" % (digest, os.path.relpath(path, tree)))
with open(os.path.join(out, "tree.sha256"), "w") as f:
    f.write("\n".join(sorted(sums, key=lambda s: s.split("  ")[1])) + "\n")

# Every entry as the image holds it.
entries = []


def walk(d):
    listing = run("debugfs", "-R", "ls -l " + (d or "/"), img)
    for line in listing.splitlines():
        m = re.match(r"\s*(\d+)\s+(\d+)\s+\((\d+)\)\s+(\d+)\s+(\d+)\s+(\d+(?:,\s*\d+)?)\s+\S+\s+\S+\s+(.*)$", line)
        if not m:
            continue
        ino, mode, _, uid, gid, _, name = m.groups()
        if name in (".", "..", "lost+found"):
            continue
        path = (d + "/" if d else "") + name
        st = run("debugfs", "-R", "stat " + "/" + path, img)
        links = int(re.search(r"Links: (\d+)", st).group(1))
        size = int(re.search(r"Size: (\d+)", st).group(1))
        mtime = int(re.search(r"mtime: 0x([0-9a-f]+)", st).group(1), 16)
        dev = re.search(r"Device major/minor number: (\d+):(\d+)", st)
        rdev = "%d:%d" % (int(dev.group(1)), int(dev.group(2))) if dev else "0:0"
        entries.append("%s %x %d %s %s %d %d %s /mnt/%s" % (ino, int(mode, 8), links, uid, gid, size, mtime, rdev,
                                                           path))
        if int(mode, 8) & 0o170000 == 0o040000:
            walk(path)


walk("")
with open(os.path.join(out, "tree.list"), "w") as f:
    f.write("\n".join(sorted(entries, key=lambda e: e.split(" ")[-1])) + "\n")
with open(os.path.join(out, "tree.links"), "w") as f:
    for root, dirs, files in os.walk(tree):
        for name in sorted(files):
            path = os.path.join(root, name)
            if os.path.islink(path):
                f.write("/mnt/%s %s\n" % (os.path.relpath(path, tree), os.readlink(path)))
with open(os.path.join(out, "big.ino"), "w") as f:
    f.write(run("debugfs", "-R", "stat /big", img).split("Inode: ")[1].split()[0] + "\n")
shutil.rmtree(tree)
