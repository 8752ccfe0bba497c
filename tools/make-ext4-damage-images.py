#!/usr/bin/env python3
"""A small ext4 image and damaged variants of it, for the ext4 damage boot test.

Usage: tools/make-ext4-damage-images.py OUT

OUT/base.img is made by mkfs.ext4 -d (1 KiB blocks, 64-bit descriptors,
no checksums, four groups of 2048 blocks, a journal): "f" (four blocks in
one extent of the inode), "deep" (a sparse file of twelve extents under an
index node) and "keep" (text read back after every test).  OUT/dirs.img is
made the same way with 100 small files in the root, whose directory then
takes five blocks, each in an extent of its own, in a leaf below the
inode; OUT/flex.img holds the base tree in two groups of 4096 blocks of
one flex group; OUT/wide.img holds "wide", 100 one-block extents in two
leaves, and OUT/wide.hole the offset of the hole before its second leaf.  Where each structure
lies is read from the host's dumpe2fs and debugfs.
OUT/variants lists one case a line: "NAME ACTION IMAGE SIZE [OFFSET
HEXBYTES...]" (IMAGE: base, dirs, flex or wide; SIZE: bytes the guest keeps of the
image, 0 for all; offsets in the image).  ACTION says what the guest does
with the damaged copy (see user/scripts/ext4-damage.sh).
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


def run(*args):
    p = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode:
        sys.exit("%s failed (%d):\n%s" % (" ".join(args), p.returncode, p.stdout.decode(errors="replace")))
    return p.stdout.decode(errors="replace")


def debugfs(img, cmd):
    return subprocess.run(["debugfs", "-R", cmd, img], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          check=True).stdout.decode(errors="replace")


tree = os.path.join(out, "tree")
shutil.rmtree(tree, ignore_errors=True)
os.makedirs(tree)
with open(os.path.join(tree, "f"), "wb") as f:
    f.write(b"F" * (4 * BS))
with open(os.path.join(tree, "deep"), "wb") as f:
    for i in range(12):
        f.seek(i * 2 * BS)
        f.write(bytes([65 + i]) * BS)
with open(os.path.join(tree, "keep"), "w") as f:
    f.write("kept through the damage\n")



def mkfs(img, tree, group_blocks=2048, features="64bit,^metadata_csum,^uninit_bg,^flex_bg"):
    if os.path.exists(img):
        os.remove(img)
    run("mkfs.ext4", "-q", "-F", "-b", str(BS), "-g", str(group_blocks), "-N", "128", "-J", "size=1",
        "-O", features, "-E", "root_owner=0:0,lazy_itable_init=0", "-d", tree, img, "8M")


img = os.path.join(out, "base.img")
mkfs(img, tree)

dump = run("dumpe2fs", img)
groups = len(re.findall(r"^Group \d+:", dump, re.M))
desc_size = int(re.search(r"Group descriptor size:\s+(\d+)", dump).group(1))
if groups != 4 or desc_size != 64:
    sys.exit("%s: %d groups of %d-byte descriptors, not 4 of 64" % (img, groups, desc_size))


def inode_at(path, image=img):
    m = re.search(r"located at block (\d+), offset 0x([0-9a-f]+)", debugfs(image, "imap " + path))
    return int(m.group(1)) * BS + int(m.group(2), 16)


journal_first = int(debugfs(img, "blocks <8>").split()[0])
f_ino = inode_at("/f")
resize_ino = inode_at("<7>")
journal_ino = inode_at("<8>")
leaf = int(re.search(r"\(ETB0\):(\d+)", debugfs(img, "stat /deep")).group(1)) * BS
desc = 2 * BS
sb = 1024
# The first extent of an inode's root: i_block (40) + the 12-byte header.
ext = f_ino + 40 + 12


def le(value, width):
    return value.to_bytes(width, "little").hex()


with open(img, "rb") as f:
    f.seek(sb)
    super_bytes = f.read(1024)


# The root of dirs.img: five directory blocks, each in an extent of its own, in one leaf.
dirs_tree = os.path.join(out, "dirs-tree")
shutil.rmtree(dirs_tree, ignore_errors=True)
os.makedirs(dirs_tree)
for i in range(100):
    with open(os.path.join(dirs_tree, "file-with-a-rather-long-name-%03d" % i), "wb") as f:
        f.write(b"d" * 100)
dirs = os.path.join(out, "dirs.img")
mkfs(dirs, dirs_tree)
root_extents = re.search(r"EXTENTS:\n(.*)", debugfs(dirs, "stat /")).group(1)
root_leaf = re.findall(r"\(ETB0\):(\d+)", root_extents)
if len(root_leaf) != 1 or len(re.findall(r"\([0-9-]+\):", root_extents)) < 5:
    sys.exit("%s: the root's extents are %s, not one leaf of four or more" % (dirs, root_extents))
# The fourth extent of the root's leaf: its length (bytes 4-5) after the header and three extents.
root_ext4 = int(root_leaf[0]) * BS + 12 + 3 * 12

# flex.img: the base tree in two groups of 4096 blocks, in one flex group.
flex = os.path.join(out, "flex.img")
mkfs(flex, tree, 4096, "64bit,^metadata_csum,^uninit_bg")
if len(re.findall(r"^Group \d+:", run("dumpe2fs", flex), re.M)) != 2:
    sys.exit("%s: not two groups" % flex)

# wide.img: "wide", a sparse file of 100 one-block extents in two leaves
# under the root's index; wide.hole holds the byte offset of the hole just
# before the second leaf's first extent.
wide_tree = os.path.join(out, "wide-tree")
shutil.rmtree(wide_tree, ignore_errors=True)
os.makedirs(wide_tree)
with open(os.path.join(wide_tree, "wide"), "wb") as f:
    for i in range(100):
        f.seek(i * 2 * BS)
        f.write(bytes([48 + i % 10]) * BS)
wide = os.path.join(out, "wide.img")
mkfs(wide, wide_tree)
wide_index = re.findall(r"^\s*0/\s*1\s+(\d+)/\s*(\d+)\s+(\d+) -\s+\d+\s+(\d+)", debugfs(wide, "ex /wide"), re.M)
if len(wide_index) != 2:
    sys.exit("%s: wide's root index is %s, not two leaves" % (wide, wide_index))
wide_leaf2 = int(wide_index[1][3]) * BS
with open(os.path.join(out, "wide.hole"), "w") as f:
    f.write("%d\n" % ((int(wide_index[1][2]) - 1) * BS))


def desc_free(group, value):
    """Group GROUP's free-cluster count set to VALUE (low half at 12, high half at 44)."""
    at = desc + 64 * group
    return [(at + 12, le(value & 0xFFFF, 2)), (at + 44, le(value >> 16, 2))]


cases = [
    # A file extent that points into the journal.
    ("extent-journal", "read", "base", 0, [(ext + 8, le(journal_first, 4))]),
    # A file extent whose end is exactly 2^32.
    ("extent-wrap", "read", "base", 0, [(ext, le(0xFFFFFFFC, 4))]),
    # Two groups' high free-cluster halves and one group's high directory half.
    ("desc-free-hi", "fill", "base", 0,
     [(desc + 64 * 1 + 44, "01"), (desc + 64 * 2 + 44, "01"), (desc + 64 * 3 + 48, "01")]),
    # Free-cluster counts above and at 2^31, which a signed 32-bit count reads
    # as negative, in both groups of a flex group, and a directory count of 0.
    ("desc-free-2g", "fill", "flex", 0, [(desc + 45, "c0")] + desc_free(1, 0x80000000) + [(desc + 16, le(0, 2))]),
    # An extent leaf with no entries left.
    ("leaf-empty", "trunc", "base", 0, [(leaf + 2, le(0, 2))]),
    # The second of two leaves with no entries left (its old extents still in
    # place): an allocation in the hole before it finds no right neighbour there.
    ("leaf-right-empty", "hole", "wide", 0, [(wide_leaf2 + 2, le(0, 2))]),
    # A fast-commit feature the journal cannot take: the failed mount releases the journal.
    ("sb-compat-fc", "mount", "base", 0, [(sb + 0x5d, "04")]),
    # flex_bg (incompat 0x200) turned on with 2^255 groups per flex group.
    ("sb-flex-log", "mount", "base", 0, [(sb + 0x61, "%02x" % (super_bytes[0x61] | 0x02)), (sb + 0x174, "ff")]),
    # A journal inode whose size (high half at 0x6c) claims 2^40 bytes more.
    ("journal-size-hi", "mount", "base", 0, [(journal_ino + 0x6c, "ff")]),
    # Images cut short of the superblock's end.
    ("cut-1024", "mount", "base", 1024, []),
    ("cut-1280", "mount", "base", 1280, []),
    ("cut-1536", "mount", "base", 1536, []),
    # The fourth extent of the root directory's leaf with length 0: the
    # mount succeeds, every lookup in the root fails, and so does a create.
    ("root-ext-len0", "create", "dirs", 0, [(root_ext4 + 4, le(0, 2))]),
]
with open(os.path.join(out, "variants"), "w") as f:
    for name, action, image, size, writes in cases:
        f.write("%s %s %s %d %s\n" % (name, action, image, size, " ".join("%d %s" % w for w in writes)))
    # Probe lines: every superblock byte and resize-inode byte set to 0xff.
    if os.environ.get("EXT4_DAMAGE_PROBE"):
        for i in range(0, 0x200):
            f.write("probe-sb-%x mount base 0 %d ff\n" % (i, sb + i))
        for i in range(0, 256):
            f.write("probe-ri-%x mount base 0 %d ff\n" % (i, resize_ino + i))
