#!/usr/bin/env python3
"""ext4 images with large directories, made by the host's e2fsprogs.

Usage: tools/make-ext4-dir-images.py OUT

One tree holds the directory "big" of 20 000 names (long enough that an
index needs one level of interior nodes, some with bytes above 0x7F) and a
small directory "small".  For each block size (4k, 1k; the 1k images
without metadata checksums):
  lin{4k,1k}.img        as mkfs.ext4 -N 30000 -d writes it: linear (checked)
  {tea,half_md4,legacy}{4k,1k}.img
                        tune2fs -E hash_alg=ALG, then e2fsck -fyD: indexed
                        with one level of interior nodes (checked);
                        half_md41k with the unsigned-hash flag
OUT/expect/ holds what the guest must see (and their sha256 sums):
"big.ls" (the names as find prints them, sorted bytewise) and "big.ils"
(inode and name, sorted by name, as the host's debugfs reads them).
dxcases.img (1k blocks, metadata checksums, default hash legacy) holds the
indexed directory "d" of 3 000 names with one interior level and the
one-block directory "coll" with two names of the same legacy hash and the
empty directory "empty", for the in-kernel index test.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys

out = sys.argv[1]
os.makedirs(os.path.join(out, "expect"), exist_ok=True)
env = dict(os.environ, PATH="/usr/sbin:/sbin:" + os.environ.get("PATH", ""), E2FSPROGS_FAKE_TIME="1700000000")


def run(*args, ok=(0,)):
    p = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode not in ok:
        sys.exit("%s failed (%d):\n%s" % (" ".join(args), p.returncode, p.stdout.decode(errors="replace")))
    return p.stdout.decode(errors="replace")


def big_names():
    names = []
    for i in range(20000):
        names.append(b"f%05d-" % i + b"x" * (74 + i % 40))
    for i in range(16):
        names[i * 1000 + 7] = b"caf\xe9-%02d-" % i + b"\xff\x80" * (i + 1)
    return names


tree = os.path.join(out, "tree")
shutil.rmtree(tree, ignore_errors=True)
os.makedirs(os.fsencode(os.path.join(tree, "big")))
os.makedirs(os.path.join(tree, "small"))
names = big_names()
for n in names:
    open(os.path.join(os.fsencode(tree), b"big", n), "wb").close()
for n in ("one", "two", "three"):
    with open(os.path.join(tree, "small", n), "w") as f:
        f.write(n + "\n")


def mkfs(name, size, *opts):
    img = os.path.join(out, name + ".img")
    if os.path.exists(img):
        os.remove(img)
    run("mkfs.ext4", "-q", "-F", "-N", "30000", "-O", "^has_journal", "-E", "root_owner=0:0",
        "-U", "5b1c1a6e-0f6a-4d7e-9a38-33c1c1f0e4a2", "-d", tree, *opts, img, size)
    return img


def htree(img, path):
    return run("debugfs", "-R", "htree_dump " + path, img)


def indirect_levels(img, path):
    m = re.search(r"Indirect levels: (\d+)", htree(img, path))
    return int(m.group(1)) if m else None


for bs, size, extra in (("4k", "24M", ("-b", "4096")), ("1k", "32M", ("-b", "1024", "-O", "^metadata_csum"))):
    lin = mkfs("lin" + bs, size, *extra)
    if indirect_levels(lin, "/big") is not None:
        sys.exit("mkfs.ext4 -d indexed /big in %s: the linear case is gone" % lin)
    for alg in ("tea", "half_md4", "legacy"):
        img = os.path.join(out, alg + bs + ".img")
        shutil.copyfile(lin, img)
        run("tune2fs", "-E", "hash_alg=" + alg, img)
        if bs == "1k" and alg == "half_md4":
            # Names widened as unsigned bytes (the names above 0x7F hash otherwise).
            run("debugfs", "-w", "-R", "ssv flags 2", img)
            if "unsigned_directory_hash" not in run("dumpe2fs", "-h", img):
                sys.exit("%s: the unsigned hash flag did not stick" % img)
        run("e2fsck", "-fyD", img, ok=(0, 1))
        if indirect_levels(img, "/big") != 1:
            sys.exit("%s: /big has no index with one interior level:\n%s" % (img, htree(img, "/big")[:2000]))
        if ("Hash Version: %d" % {"legacy": 0, "half_md4": 1, "tea": 2}[alg]) not in htree(img, "/big"):
            sys.exit("%s: /big is not indexed with %s" % (img, alg))

# What the guest must list: names sorted bytewise, and inode numbers as the host reads them.
expect = os.path.join(out, "expect")
with open(os.path.join(expect, "big.ls"), "wb") as f:
    f.write(b"".join(b"./" + n + b"\n" for n in sorted(names)))
listing = subprocess.run(["debugfs", "-R", "ls -p /big", os.path.join(out, "lin4k.img")], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
inos = {}
for line in listing.split(b"\n"):
    parts = line.split(b"/")
    if len(parts) >= 7 and parts[5] not in (b".", b".."):
        inos[b"/".join(parts[5:-2])] = int(parts[1])
if len(inos) != len(names):
    sys.exit("debugfs listed %d names of /big, not %d" % (len(inos), len(names)))
with open(os.path.join(expect, "big.ils"), "wb") as f:
    f.write(b"".join(b"%d ./%s\n" % (inos[n], n) for n in sorted(names)))
for name in ("big.ls", "big.ils"):
    with open(os.path.join(expect, name), "rb") as f:
        with open(os.path.join(expect, name + ".sha256"), "w") as g:
            g.write(hashlib.sha256(f.read()).hexdigest() + "\n")

# The small indexed directory of the in-kernel index test.
dx = os.path.join(out, "dxtree")
shutil.rmtree(dx, ignore_errors=True)
os.makedirs(os.path.join(dx, "d"))
for i in range(3000):
    open(os.path.join(dx, "d", "name-%04d-%s" % (i, "y" * 32)), "w").close()
img = os.path.join(out, "dxcases.img")
if os.path.exists(img):
    os.remove(img)
run("mkfs.ext4", "-q", "-F", "-b", "1024", "-N", "4000", "-O", "^has_journal,metadata_csum", "-E", "root_owner=0:0",
    "-U", "5b1c1a6e-0f6a-4d7e-9a38-33c1c1f0e4a3", "-d", dx, img, "16M")
run("e2fsck", "-fyD", img, ok=(0, 1))
if indirect_levels(img, "/d") != 1:
    sys.exit("%s: /d has no index with one interior level" % img)
# Two names with the same legacy hash, in a one-block directory (added after
# "d", which keeps its inode) that lists in the order of the superblock's
# default hash, set to legacy.
COLLIDING = ("c0009203", "c0009503")
cmds = os.path.join(out, "dxcases.cmds")
with open(cmds, "w") as f:
    f.write("mkdir /coll\ncd /coll\n" + "".join("write /dev/null %s\n" % n for n in COLLIDING + ("x1", "x2")) +
            "cd /\nmkdir empty\n")
run("debugfs", "-w", "-f", cmds, img)
os.remove(cmds)
run("tune2fs", "-E", "hash_alg=legacy", img)
hashes = {re.search(r"is (0x[0-9a-f]+)", run("debugfs", "-R", "dx_hash -h legacy " + n, img)).group(1) for n in COLLIDING}
if len(hashes) != 1:
    sys.exit("%s and %s do not share a legacy hash" % COLLIDING)
shutil.rmtree(tree)
shutil.rmtree(dx)
