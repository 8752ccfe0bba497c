#!/usr/bin/env python3
"""Images for the extended-attribute test, made by the host's mkfs.ext4 and debugfs.

Usage: tools/make-ext4-xattr-image.py OUT.img KIND

KIND basic: 32 MiB, 4 KiB blocks, 256-byte inodes.  KIND nojournal and
eainode: the same with -O ^has_journal and -O ea_inode.  KIND default: 64
MiB with mkfs.ext4's defaults for a filesystem of ordinary size (-T
default); KIND 1k: 32 MiB of 1 KiB blocks, otherwise its defaults.  KIND corrupt: without metadata checksums, files f, g and h
with attributes set by debugfs, then patched: the in-inode name of f gets a
zero byte, and the first entry of g's attribute block points its value into
the entry list; h stays sound.
"""
import os
import re
import struct
import subprocess
import sys

out, kind = sys.argv[1], sys.argv[2]
env = dict(os.environ, PATH="/usr/sbin:/sbin:" + os.environ.get("PATH", ""))
if os.path.exists(out):
    os.remove(out)
if kind in ("default", "1k"):
    args = ["-T", "default", out, "64M"] if kind == "default" else ["-b", "1024", out, "32M"]
    subprocess.run(["mkfs.ext4", "-q", "-F", "-E", "root_owner=0:0"] + args, check=True, env=env)
    sys.exit(0)
features = {"basic": [], "nojournal": ["-O", "^has_journal"], "eainode": ["-O", "ea_inode"],
            "corrupt": ["-O", "^metadata_csum"], "expand": []}[kind]
subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-I", "256", "-E", "root_owner=0:0"] + features + [out, "32M"],
               check=True, env=env)
if kind not in ("corrupt", "expand"):
    sys.exit(0)


def debugfs(cmd, write=False):
    args = ["debugfs"] + (["-w"] if write else []) + ["-R", cmd, out]
    return subprocess.run(args, capture_output=True, text=True, check=True, env=env).stdout


if kind == "expand":
    debugfs("write /dev/null x", True)
    debugfs("sif /x extra_isize 4", True)
    for name, size in (("a", 40), ("b", 32)):
        value = out + ".value"
        with open(value, "wb") as f:
            f.write(name.encode() * size)
        debugfs("ea_set -f %s /x user.%s" % (value, name), True)
        os.remove(value)
    sys.exit(0)

value = out + ".value"
with open(value, "wb") as f:
    f.write(bytes(i % 251 for i in range(1000)))
for name in "fgh":
    debugfs("write /dev/null " + name, True)
debugfs("ea_set /f user.a hello", True)
debugfs("ea_set -f %s /g user.b" % value, True)
debugfs("ea_set /h user.c fine", True)
os.remove(value)


def record(path):
    m = re.search(r"located at block (\d+), offset 0x([0-9a-f]+)", debugfs("imap " + path))
    return int(m.group(1)) * 4096 + int(m.group(2), 16)


with open(out, "r+b") as f:
    at = record("/f")
    f.seek(at + 128)
    extra = struct.unpack("<H", f.read(2))[0]
    entry = at + 128 + extra + 4
    f.seek(entry)
    name_len = f.read(1)[0]
    assert name_len == 1
    f.seek(entry + 16)
    f.write(b"\0")
    f.seek(record("/g") + 104)
    block = struct.unpack("<I", f.read(4))[0]
    assert block
    f.seek(block * 4096 + 32 + 2)
    f.write(struct.pack("<H", 32))
