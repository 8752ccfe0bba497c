#!/usr/bin/env python3
"""Makes the initial-RAM-filesystem fixtures with the host's cpio, gzip,
bzip2 and xz: a tree in three concatenated newc archives (a directory x in the
first, a file x in the second; a hard link, a symbolic link, directory times,
a 4095-character path whose name crosses the 32,768-byte boundary of the
second archive's decompressed stream; in the third a file whose directory
is missing, before entries that follow it), plain, gzip and bzip2 (each archive
compressed on its own, joined with zero padding); the same tree as odc, xz
and a false gzip magic; and the archive of the boot tests, whose /init is a
plain text file."""
import os
import shutil
import subprocess
import sys
import tempfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)

DIR_TIME = 1000000000
FILE_TIME = 1111111111
LONG_DIRS = [chr(ord("a") + i) * 254 for i in range(16)]  # 16 * 255 = 4080
LONG_FILE = "end_of_the_4095"                             # + 15 = 4095
LONG_PATH = "/".join(LONG_DIRS) + "/" + LONG_FILE
assert len(LONG_PATH) == 4095


def cpio(root, names, fmt="newc"):
    return subprocess.run(["cpio", "-o", "-H", fmt, "--quiet"], cwd=root, input="\n".join(names).encode() + b"\n",
                          stdout=subprocess.PIPE, check=True).stdout


def compress(tool, data):
    return subprocess.run([tool, "-c"] + (["--check=crc32"] if tool == "xz" else []), input=data,
                          stdout=subprocess.PIPE, check=True).stdout


def make_deep(root):
    """The 16 nested directories of the long path below root (made through
    descriptors: the whole path is longer than the host allows); the
    descriptor of the innermost one."""
    fd = os.open(root, os.O_RDONLY)
    for comp in LONG_DIRS:
        os.mkdir(comp, dir_fd=fd)
        nfd = os.open(comp, os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = nfd
    return fd


def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


tmp = tempfile.mkdtemp()
try:
    one, two = os.path.join(tmp, "one"), os.path.join(tmp, "two")
    os.makedirs(os.path.join(one, "a"))
    with open(os.path.join(one, "a", "f"), "w") as f:
        f.write("hello\n")
    os.link(os.path.join(one, "a", "f"), os.path.join(one, "a", "g"))
    os.symlink("f", os.path.join(one, "a", "l"))
    os.makedirs(os.path.join(one, "x"))
    names1 = ["a", "a/f", "a/g", "a/l", "x"]
    for i in range(len(LONG_DIRS)):
        names1.append("/".join(LONG_DIRS[: i + 1]))
    os.close(make_deep(one))
    for n in ("a/f", "a/g", "a/l"):
        os.utime(os.path.join(one, n), (FILE_TIME, FILE_TIME), follow_symlinks=False)
    for n in ("a", "x"):
        os.utime(os.path.join(one, n), (DIR_TIME, DIR_TIME))
    arch1 = cpio(one, names1)

    # The second archive: a pad file that puts the long name across 32,768,
    # the long file, and a file x over the first archive's directory x.
    os.makedirs(two)
    fd = make_deep(two)
    leaf = os.open(LONG_FILE, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.write(leaf, b"deep\n")
    os.close(leaf)
    os.close(fd)
    with open(os.path.join(two, "x"), "w") as f:
        f.write("file over a directory\n")
    header_at = 32768 - 1110 - 2  # the long entry's header; its name starts 110 bytes later
    pad = header_at - 116
    with open(os.path.join(two, "pad"), "wb") as f:
        f.write(b"p" * pad)
    arch2 = cpio(two, ["pad", LONG_PATH, "x"])
    name_at = arch2.find(LONG_PATH.encode())
    assert name_at < 32768 < name_at + len(LONG_PATH), name_at

    # The third archive: a file whose directory is in no archive (it cannot
    # be created), the last file of the tree, then a directory and a
    # symbolic link that must still be unpacked.
    three = os.path.join(tmp, "three")
    os.makedirs(os.path.join(three, "gone"))
    with open(os.path.join(three, "gone", "f"), "w") as f:
        f.write("no directory for me\n")
    os.makedirs(os.path.join(three, "later"))
    os.symlink("../a/f", os.path.join(three, "later", "l"))
    arch3 = cpio(three, ["gone/f", "later", "later/l"])

    write("initramfs-tree.cpio", arch1 + arch2 + arch3)
    write("initramfs-tree.cpio.gz", compress("gzip", arch1) + bytes(4) + compress("gzip", arch2) + bytes(4) +
          compress("gzip", arch3))
    write("initramfs-tree.cpio.bz2", compress("bzip2", arch1) + bytes(16) + compress("bzip2", arch2) + bytes(16) +
          compress("bzip2", arch3))
    write("initramfs-odc.cpio", cpio(one, ["a", "a/f"], "odc"))
    write("initramfs-tree.cpio.xz", compress("xz", arch1))
    false_gzip = bytearray(compress("gzip", arch1))
    false_gzip[1] = 0x9e
    write("initramfs-notgzip.img", bytes(false_gzip))

    # The boot tests' archive: /init exists but is no program.
    boot = os.path.join(tmp, "boot")
    os.makedirs(boot)
    with open(os.path.join(boot, "init"), "w") as f:
        f.write("this is not a program\n")
    os.chmod(os.path.join(boot, "init"), 0o755)
    write("initramfs-boot.cpio.gz", compress("gzip", cpio(boot, ["init"])))
finally:
    shutil.rmtree(tmp)
