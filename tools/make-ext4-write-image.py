#!/usr/bin/env python3
"""One ext4/ext3 image for the write test, made by the host's mkfs -d.

Usage: tools/make-ext4-write-image.py OUT.img KIND

KIND: ext4 (4 KiB blocks), ext3 and ext2 (1 KiB blocks, block maps), noextent
(an ext4 without extents, 4 KiB blocks, block maps), bigalloc (16 KiB
clusters), small (a 16 MiB ext4 that copies fill up; small3 the same as
ext3, smallnx as ext4 without extents) or bench (160 MiB, for the write
benchmark).  Files:
cp (8 KiB of 'x'), dd and ops (the pattern of user/tests/ext4_write.cpp),
trunc (100 KiB of the pattern), and empty falloc and big.
KIND loop: an ext3 whose block maps loop, written with debugfs's help: loop1's
single indirect block names itself, loop2's double indirect block names
itself, loop3's indirect block under the double one names its parent.
"""
import os
import re
import shutil
import subprocess
import sys

out, kind = sys.argv[1], sys.argv[2]
env = dict(os.environ, PATH="/usr/sbin:/sbin:" + os.environ.get("PATH", ""), E2FSPROGS_FAKE_TIME="1700000000")
tree = out + ".tree"
shutil.rmtree(tree, ignore_errors=True)
os.makedirs(tree)


def pattern(n):
    return bytes(((i * 7 + (i >> 8)) & 0xFF) for i in range(n))


if kind == "loop":
    if os.path.exists(out):
        os.remove(out)
    for name, kib in (("loop1", 13), ("loop2", 269), ("loop3", 269)):
        with open(os.path.join(tree, name), "wb") as f:
            f.write(pattern(kib * 1024))
    subprocess.run(["mkfs.ext3", "-q", "-F", "-E", "root_owner=0:0", "-d", tree, "-b", "1024", out, "8M"],
                   check=True, env=env)
    shutil.rmtree(tree)

    def meta_blocks(name):
        st = subprocess.run(["debugfs", "-R", f"stat /{name}", out], env=env, check=True,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
        return re.findall(r"\((D?IND)\):(\d+)", st)

    def put(block, index, value):
        with open(out, "r+b") as f:
            f.seek(block * 1024 + index * 4)
            f.write(value.to_bytes(4, "little"))

    ind = meta_blocks("loop1")
    assert [k for k, _ in ind] == ["IND"], ind
    put(int(ind[0][1]), 1, int(ind[0][1]))
    for name in ("loop2", "loop3"):
        m = meta_blocks(name)
        assert [k for k, _ in m] == ["IND", "DIND", "IND"], m
        dind, child = int(m[1][1]), int(m[2][1])
        if name == "loop2":
            put(dind, 1, dind)
        else:
            put(child, 1, dind)
    sys.exit(0)
with open(os.path.join(tree, "cp"), "wb") as f:
    f.write(b"x" * 8192)
for name, size in (("dd", 65536), ("ops", 262144), ("trunc", 102400)):
    with open(os.path.join(tree, name), "wb") as f:
        f.write(pattern(size))
open(os.path.join(tree, "falloc"), "wb").close()
open(os.path.join(tree, "big"), "wb").close()
if os.path.exists(out):
    os.remove(out)
common = ["-q", "-F", "-E", "root_owner=0:0", "-d", tree]
if kind == "ext4":
    cmd = ["mkfs.ext4", *common, "-b", "4096", out, "32M"]
elif kind == "ext3":
    cmd = ["mkfs.ext3", *common, "-b", "1024", out, "32M"]
elif kind == "ext2":
    cmd = ["mkfs.ext2", *common, "-b", "1024", out, "32M"]
elif kind == "noextent":
    cmd = ["mkfs.ext4", *common, "-b", "4096", "-O", "^extent,^64bit", out, "32M"]
elif kind == "bigalloc":
    cmd = ["mkfs.ext4", *common, "-b", "4096", "-O", "bigalloc", "-C", "16384", out, "64M"]
elif kind == "bench":
    cmd = ["mkfs.ext4", *common, "-b", "4096", out, "160M"]
elif kind == "small3":
    cmd = ["mkfs.ext3", *common, "-b", "4096", "-N", "64", "-J", "size=4", out, "16M"]
elif kind == "smallnx":
    cmd = ["mkfs.ext4", *common, "-b", "4096", "-N", "64", "-J", "size=4", "-O", "^extent,^64bit", out, "16M"]
else:
    cmd = ["mkfs.ext4", *common, "-b", "4096", "-N", "64", "-J", "size=4", out, "16M"]
subprocess.run(cmd, check=True, env=env)
shutil.rmtree(tree)
