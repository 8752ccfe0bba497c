#!/usr/bin/env python3
"""Makes the archive of the initramfs benchmark: a plain newc archive
holding bench/tree.cpio (a 32 MiB tree of text-like files), and the same
archive compressed with gzip and with bzip2 (bench/tree.cpio.gz,
bench/tree.cpio.bz2), all made with the host's cpio, gzip and bzip2."""
import os
import random
import shutil
import subprocess
import sys
import tempfile

out = sys.argv[1]
rng = random.Random(34)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(2000)]


def cpio(root, names):
    return subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root, input="\n".join(names).encode() + b"\n",
                          stdout=subprocess.PIPE, check=True).stdout


tmp = tempfile.mkdtemp()
try:
    tree = os.path.join(tmp, "tree")
    names = []
    for d in range(16):
        os.makedirs(os.path.join(tree, "d%02d" % d))
        names.append("d%02d" % d)
        for f in range(16):
            text = bytearray()
            while len(text) < 128 * 1024:
                text += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
            name = "d%02d/f%02d" % (d, f)
            with open(os.path.join(tree, name), "wb") as fh:
                fh.write(text[: 128 * 1024])
            names.append(name)
    plain = cpio(tree, names)
    outer = os.path.join(tmp, "outer")
    os.makedirs(os.path.join(outer, "bench"))
    with open(os.path.join(outer, "bench", "tree.cpio"), "wb") as fh:
        fh.write(plain)
    for tool, ext in (("gzip", "gz"), ("bzip2", "bz2")):
        data = subprocess.run([tool, "-c"], input=plain, stdout=subprocess.PIPE, check=True).stdout
        with open(os.path.join(outer, "bench", "tree.cpio." + ext), "wb") as fh:
            fh.write(data)
    with open(out, "wb") as fh:
        fh.write(cpio(outer, ["bench", "bench/tree.cpio", "bench/tree.cpio.gz", "bench/tree.cpio.bz2"]))
finally:
    shutil.rmtree(tmp)
