#!/usr/bin/env python3
"""ext4 images whose journals the host's debugfs filled, for the journal's
recovery suite.

Usage: tools/make-jbd2-images.py OUT
       tools/make-jbd2-images.py --replayed IMG   (N and E new, M old)

OUT/rec.img (no checksums) and OUT/rec3.img (metadata_csum, journal
checksum version 3) each hold two committed transactions left for
recovery: the first logs blocks N, M and E with new contents (E's new
contents begin with the journal magic, so its log copy is escaped), the
second revokes M.  OUT/rec1.img (the version 1 commit checksum) holds the
first transaction alone.  Before logging, N, M and E hold "old" patterns.  The
script checks what the host itself makes of the log: logdump lists a
descriptor and a commit, then a revoke and a commit; the host's replay on
a copy writes N and E but not M, and e2fsck -fn is then clean.
"""
import os
import re
import shutil
import subprocess
import sys

N, M, E = 7000, 7001, 7002
BS = 1024
MAGIC = bytes.fromhex("c03b3998")

env = dict(os.environ, PATH="/usr/sbin:/sbin:" + os.environ.get("PATH", ""), E2FSPROGS_FAKE_TIME="1700000000")


def run(*args, stdin=None, check=True):
    p = subprocess.run(args, env=env, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if check and p.returncode:
        sys.exit("%s: exit %d\n%s" % (" ".join(args), p.returncode, p.stdout.decode()))
    return p.stdout.decode()


def pattern(text):
    return (text.encode() * BS)[:BS]


def old(b):
    return pattern("old %05u " % b)


def new(b):
    data = pattern("new %05u " % b)
    return MAGIC + data[4:] if b == E else data


def block(img, b):
    with open(img, "rb") as f:
        f.seek(b * BS)
        return f.read(BS)


def replayed(img, revoked=True):
    return block(img, N) == new(N) and block(img, E) == new(E) and block(img, M) == (old(M) if revoked else new(M))


if sys.argv[1] == "--replayed":
    img = sys.argv[2]
    if not replayed(img):
        sys.exit("%s: blocks %d, %d, %d not as a replay leaves them" % (img, N, M, E))
    print("%s: N and E replayed, M kept" % img)
    sys.exit(0)


def make(name, features, jo, revoke=True):
    img = os.path.join(out, name)
    if os.path.exists(img):
        os.remove(img)
    run("mkfs.ext4", "-q", "-F", "-b", str(BS), "-O", features, "-U", "0b6a4a9e-61c2-4d3f-8d0e-5a1f2b3c4d5e",
        "-E", "root_owner=0:0", img, "8M")
    with open(img, "r+b") as f:
        for b in (N, M, E):
            f.seek(b * BS)
            f.write(old(b))
    data = os.path.join(out, name + ".data")
    with open(data, "wb") as f:
        f.write(new(N) + new(M) + new(E))
    second = "%s\njw -r %d\njc\n" % (jo, M) if revoke else ""
    run("debugfs", "-w", "-f", "-", img, stdin=("%s\njw -b %d,%d,%d %s\njc\n%s" % (jo, N, M, E, data, second)).encode())
    os.remove(data)
    dump = run("debugfs", "-R", "logdump", img)
    kinds = re.findall(r"Found expected sequence (\d+), type (\d+)", dump)
    assert kinds == [("1", "1"), ("1", "2")] + ([("2", "5"), ("2", "2")] if revoke else []), dump
    assert "needs_recovery" in run("dumpe2fs", "-h", img)
    # The host's own replay, on a copy.
    copy = img + ".host"
    shutil.copyfile(img, copy)
    run("e2fsck", "-fy", "-E", "journal_only", copy, check=False)
    assert replayed(copy, revoke), name
    run("e2fsck", "-fn", copy)
    os.remove(copy)
    return img


out = sys.argv[1]
os.makedirs(out, exist_ok=True)
make("rec.img", "^metadata_csum", "jo")
make("rec3.img", "metadata_csum", "jo -c")
# The host's tools disagree on the version 1 checksum of a transaction
# without descriptors (e2fsck rejects debugfs's revoke-only commit), so
# this log holds the first transaction alone.
make("rec1.img", "^metadata_csum", "jo -c -v 1", revoke=False)
assert "journal_checksum_v3" in run("dumpe2fs", "-h", os.path.join(out, "rec3.img"))
assert re.search(r"Journal features:.*journal_checksum ", run("dumpe2fs", "-h", os.path.join(out, "rec1.img")))
