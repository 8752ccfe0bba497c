#!/usr/bin/env python3
"""ext2/3/4 images made by the host's e2fsprogs for the ext4 boot test.

Usage: tools/make-ext4-images.py OUT

Every image holds the same small tree (mkfs -d).  For each image that
mounts, OUT/NAME.df holds what statfs must report, derived from the host's
dumpe2fs -h and the journal inode's size as debugfs reads it:
"blocks free available files free-files".  The damaged copies are made
with debugfs -w and dd on copies of the intact ones.
"""
import os
import re
import shutil
import subprocess
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
env = dict(os.environ, PATH="/usr/sbin:/sbin:" + os.environ.get("PATH", ""), E2FSPROGS_FAKE_TIME="1700000000")
tree = os.path.join(out, "tree")
shutil.rmtree(tree, ignore_errors=True)
os.makedirs(os.path.join(tree, "dir"))
with open(os.path.join(tree, "hello.txt"), "w") as f:
    f.write("hello from the host\n")
with open(os.path.join(tree, "dir", "data.bin"), "wb") as f:
    f.write(bytes(range(256)) * 64)


def run(*args):
    return subprocess.run(args, check=True, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout.decode()


def mkfs(name, tool, size, *opts):
    img = os.path.join(out, name + ".img")
    if os.path.exists(img):
        os.remove(img)
    run(tool, "-q", "-F", "-E", "root_owner=0:0", "-U", "5b1c1a6e-0f6a-4d7e-9a38-33c1c1f0e4a1", "-d", tree,
        *opts, img, size)
    return img


def header(img):
    fields = {}
    for line in run("dumpe2fs", "-h", img).splitlines():
        if ":" in line:
            k, v = line.split(":", 1)
            fields[k.strip()] = v.strip()
    return fields


def has_super(group, sparse):
    if group <= 1 or not sparse:
        return True
    if group % 2 == 0:
        return False
    for base in (3, 5, 7):
        n = group
        while n % base == 0:
            n //= base
        if n == 1:
            return True
    return False


def expected_df(img):
    h = header(img)
    feats = h["Filesystem features"].split()
    bsize = int(h["Block size"])
    blocks = int(h["Block count"])
    first = int(h["First block"])
    bpg = int(h["Blocks per group"])
    ipg = int(h["Inodes per group"])
    isize = int(h.get("Inode size", "128"))
    groups = (blocks - first + bpg - 1) // bpg
    desc_size = int(h.get("Group descriptor size", "32")) if "64bit" in feats else 32
    db_count = (groups + bsize // desc_size - 1) // (bsize // desc_size)
    cluster = int(h.get("Cluster size", str(bsize)))
    ratio = cluster // bsize
    if "bigalloc" in feats:
        overhead = int(h["Overhead clusters"])
    else:
        itb = ipg * isize // bsize
        overhead = first
        for g in range(groups):
            s = has_super(g, "sparse_super" in feats)
            overhead += (1 if s else 0) + (db_count if s else 0) + itb + 2
        if "has_journal" in feats:
            m = re.search(r"Size: (\d+)", run("debugfs", "-R", "stat <8>", img))
            overhead += (int(m.group(1)) // bsize + ratio - 1) // ratio
    free = int(h["Free blocks"])
    reserved = int(h["Reserved block count"])
    reserved += min((blocks // ratio) // 50, 4096) * ratio
    avail = max(free - reserved, 0)
    return "%d %d %d %s %s" % (blocks - overhead * ratio, free, avail, h["Inode count"], h["Free inodes"])


good = {
    "j1k": ("mkfs.ext4", "4M", "-O", "^has_journal", "-b", "1024", "-I", "128"),
    "b4k": ("mkfs.ext4", "8M", "-b", "4096", "-I", "256"),
    "csum": ("mkfs.ext4", "4M", "-O", "metadata_csum,64bit,extent,huge_file,flex_bg,dir_index"),
    "uninit": ("mkfs.ext4", "4M", "-O", "^metadata_csum,^64bit,uninit_bg"),
    "bigalloc": ("mkfs.ext4", "16M", "-b", "4096", "-O", "bigalloc", "-C", "16384"),
    "ext3": ("mkfs.ext3", "4M"),
    "ext2": ("mkfs.ext2", "4M"),
    "backup": ("mkfs.ext4", "12M", "-b", "1024", "-I", "256"),
    "quota": ("mkfs.ext4", "4M", "-O", "quota"),
    "project": ("mkfs.ext4", "4M", "-I", "256", "-O", "project"),
}
for name, (tool, size, *opts) in good.items():
    img = mkfs(name, tool, size, *opts)
    with open(os.path.join(out, name + ".df"), "w") as f:
        f.write(expected_df(img) + "\n")
mkfs("casefold", "mkfs.ext4", "4M", "-O", "casefold")
mkfs("verity", "mkfs.ext4", "4M", "-b", "1024", "-O", "verity")
# A revision-0 record with a journal: 128-byte inodes and first inode 11, as
# revision 0 has them.
run("debugfs", "-w", "-R", "ssv rev_level 0", mkfs("rev0", "mkfs.ext3", "4M", "-I", "128"))

# The backup image: its primary superblock zeroed; group 1's copy is at 1 KiB block 8193.
with open(os.path.join(out, "backup.img"), "r+b") as f:
    f.seek(1024)
    f.write(bytes(1024))


def damaged(name, base, *requests):
    img = os.path.join(out, name + ".img")
    shutil.copyfile(os.path.join(out, base + ".img"), img)
    for r in requests:
        run("debugfs", "-w", "-R", r, img)
    return img


# debugfs rewrites the superblock checksum whenever it writes, so the bad
# checksum is made with dd after it.
bad = damaged("badcsum", "csum")
run("dd", "if=/dev/urandom", "of=" + bad, "bs=1", "seek=2044", "count=4", "conv=notrunc", "status=none")
damaged("logbs", "csum", "ssv log_block_size 7")
damaged("bbsuper", "csum", "set_bg 0 block_bitmap 1")
damaged("gdcsum", "csum", "set_bg 0 checksum 0x1234")
damaged("isize", "project", "sif <2> extra_isize 2")
damaged("rootreg", "csum", "sif <2> mode 0100644")
damaged("recover", "csum", "feature needs_recovery")
damaged("redundant", "csum", "feature uninit_bg")

# Block bitmaps for the in-kernel reader, one fault per group of a 1 KiB
# image without flex_bg (so that every group's bitmap must mark its own
# metadata): group 0's bitmap checksum broken by dd, groups 1-3 each with
# one of their own metadata blocks cleared (block bitmap, inode bitmap, an
# inode-table block), group 4 left never initialised and group 5 intact.
# debugfs writes a group's bitmap only once its uninit flag is cleared, after
# the bitmaps were loaded (computed) in the same session.  The root and the
# lost+found (inode 11) get known generations for the file-handle tests.
bm = mkfs("bmcases", "mkfs.ext4", "48M", "-O", "^flex_bg,^has_journal", "-b", "1024")
groups = {}
for line in run("dumpe2fs", bm).splitlines():
    m = re.match(r"Group (\d+):", line)
    if m:
        g = int(m.group(1))
        groups[g] = {}
    m = re.match(r"\s+(Block bitmap|Inode bitmap|Inode table) at (\d+)", line)
    if m:
        groups[g][m.group(1)] = int(m.group(2))
cmds = os.path.join(out, "bmcases.cmds")
with open(cmds, "w") as f:
    f.write("testb %d\n" % groups[1]["Block bitmap"])
    for g, what, extra in ((1, "Block bitmap", 0), (2, "Inode bitmap", 0), (3, "Inode table", 100)):
        f.write("set_bg %d flags 0\nfreeb %d\n" % (g, groups[g][what] + extra))
    f.write("sif <2> generation 0x5eed1e55\nsif <11> generation 7\n")
run("debugfs", "-w", "-f", cmds, bm)
with open(bm, "r+b") as f:
    f.seek(groups[0]["Block bitmap"] * 1024 + 600)
    byte = f.read(1)[0]
    f.seek(groups[0]["Block bitmap"] * 1024 + 600)
    f.write(bytes([byte ^ 0xFF]))
# Group 1's inode table moved to start on group 0's last reserved
# descriptor block, so that it runs over group 0's bitmaps and inode table.
zo = mkfs("zoneover", "mkfs.ext4", "9M", "-b", "1024", "-O", "^has_journal")
bb0 = int(re.search(r"Group 0:.*?Block bitmap at (\d+)", run("dumpe2fs", zo), re.S).group(1))
run("debugfs", "-w", "-R", "set_bg 1 inode_table %d" % (bb0 - 1), zo)
# set_bg leaves the descriptor checksum stale; -n opens the image regardless.
run("debugfs", "-w", "-n", "-R", "set_bg 1 checksum calc", zo)
assert re.search(r"Group 1:.*?Inode table at %d-" % (bb0 - 1), run("dumpe2fs", zo), re.S)
# The record's own option string: "minixdf" makes statfs count every block.
shutil.copyfile(os.path.join(out, "csum.img"), os.path.join(out, "mntopts.img"))
run("tune2fs", "-E", "mount_opts=minixdf", os.path.join(out, "mntopts.img"))
h = header(os.path.join(out, "mntopts.img"))
with open(os.path.join(out, "csum.df")) as f:
    rest = f.read().split()[1:]
with open(os.path.join(out, "mntopts.df"), "w") as f:
    f.write(" ".join([h["Block count"]] + rest) + "\n")
damaged("orphan", "csum", "ssv last_orphan 12")
# The damage is where it should be, as the host's tools read it.
assert "csum 0x1234 (EXPECTED" in run("dumpe2fs", os.path.join(out, "gdcsum.img"))
assert "Size of extra inode fields: 2" in run("debugfs", "-R", "stat <2>", os.path.join(out, "isize.img"))
shutil.rmtree(tree)


# Block maps for the in-kernel extent and mapping tests (1 KiB blocks,
# metadata_csum): every data block says which logical block it is
# ("blk %08d " repeated), so a mapping can be checked by reading the disk
# block it names.  "sparse" has extents [0,4) [10,13) [20,21) and a tail
# hole up to 30 blocks; "frag" has 400 one-block extents at even blocks (a
# tree of depth 2 at this block size); "unw" has 4 written blocks and
# blocks 4-11 preallocated unwritten by debugfs, its size 16 blocks; "tail"
# is 5000 bytes of (i * 7 + 3) & 0xFF.
def numbered_block(i, size=1024):
    word = b"blk %08d " % i
    return (word * (size // len(word) + 1))[:size]


maps_tree = os.path.join(out, "maps-tree")
shutil.rmtree(maps_tree, ignore_errors=True)
os.makedirs(maps_tree)
with open(os.path.join(maps_tree, "sparse"), "wb") as f:
    for i in (0, 1, 2, 3, 10, 11, 12, 20):
        f.seek(i * 1024)
        f.write(numbered_block(i))
    f.truncate(30 * 1024)
with open(os.path.join(maps_tree, "frag"), "wb") as f:
    for i in range(0, 800, 2):
        f.seek(i * 1024)
        f.write(numbered_block(i))
with open(os.path.join(maps_tree, "unw"), "wb") as f:
    for i in range(4):
        f.write(numbered_block(i))
with open(os.path.join(maps_tree, "tail"), "wb") as f:
    f.write(bytes((i * 7 + 3) & 0xFF for i in range(5000)))
maps = os.path.join(out, "maps.img")
if os.path.exists(maps):
    os.remove(maps)
run("mkfs.ext4", "-q", "-F", "-b", "1024", "-O", "^has_journal,metadata_csum", "-E", "root_owner=0:0", "-d", maps_tree,
    maps, "8M")
run("debugfs", "-w", "-R", "fallocate /unw 4 11", maps)
run("debugfs", "-w", "-R", "sif /unw size 16384", maps)
# A symlink kept in the inode, one kept in a block, a character device.
run("debugfs", "-w", "-R", "symlink /fastlink sparse", maps)
run("debugfs", "-w", "-R", "symlink /slowlink " + "d" * 40 + "/" + "e" * 40 + "/target", maps)
run("debugfs", "-w", "-R", "mknod cdev c 1 5", maps)
assert "Uninit" in run("debugfs", "-R", "ex /unw", maps)
assert " 0/ 2 " in run("debugfs", "-R", "ex /frag", maps)
shutil.rmtree(maps_tree)
# Files and a directory kept in their inodes (inline_data): "small" holds
# "tiny inline file\n", "f61" 61 bytes (one in the "data" attribute), the
# directory "d" the one name "x".
os.makedirs(os.path.join(maps_tree, "d"))
with open(os.path.join(maps_tree, "small"), "w") as f:
    f.write("tiny inline file\n")
with open(os.path.join(maps_tree, "f61"), "wb") as f:
    f.write(bytes(97 + i % 26 for i in range(61)))
with open(os.path.join(maps_tree, "d", "x"), "w") as f:
    f.write("x\n")
inline = os.path.join(out, "inline.img")
if os.path.exists(inline):
    os.remove(inline)
run("mkfs.ext4", "-q", "-F", "-O", "inline_data,^has_journal", "-E", "root_owner=0:0", "-d", maps_tree, inline, "4M")
for name in ("/small", "/f61", "/d"):
    assert "Flags: 0x10000000" in run("debugfs", "-R", "stat " + name, inline), name
shutil.rmtree(maps_tree)

# The allocator suite's images, each with a journal and two empty files
# mkfs made ("empty1", "empty2"): 1 KiB blocks in two groups (one page of the
# buddy cache holds both groups' blocks); 4 KiB blocks with flex_bg and four
# groups of 2048 blocks (a group shorter than its bitmap block); bigalloc
# with 16 KiB clusters.
alloc_tree = os.path.join(out, "alloc-tree")
shutil.rmtree(alloc_tree, ignore_errors=True)
os.makedirs(alloc_tree)
for name in ("empty1", "empty2"):
    open(os.path.join(alloc_tree, name), "w").close()
for name, size, opts in (("alloc1k", "16M", ("-b", "1024", "-J", "size=1")),
                         ("alloc4k", "32M", ("-b", "4096", "-g", "2048", "-J", "size=4")),
                         ("allocbig", "64M", ("-b", "4096", "-O", "bigalloc", "-C", "16384", "-J", "size=4"))):
    img = os.path.join(out, name + ".img")
    if os.path.exists(img):
        os.remove(img)
    run("mkfs.ext4", "-q", "-F", *opts, "-E", "root_owner=0:0", "-d", alloc_tree, img, size)
shutil.rmtree(alloc_tree)

# The fast-commit commit suite's image: an empty ext4 with a journal that
# has a fast-commit area.
fcimg = os.path.join(out, "fc.img")
if os.path.exists(fcimg):
    os.remove(fcimg)
run("mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "fast_commit", "-J", "size=4", "-E", "root_owner=0:0", fcimg, "16M")

# The write-error suite's image, used in place behind QEMU's blkdebug
# driver (which sees no write under a snapshot): "victim" holds two blocks
# of data already allocated, and ioerr.conf fails every write of its first
# block's sectors.
ioerr_tree = os.path.join(out, "ioerr-tree")
shutil.rmtree(ioerr_tree, ignore_errors=True)
os.makedirs(ioerr_tree)
with open(os.path.join(ioerr_tree, "victim"), "wb") as f:
    f.write(b"v" * 8192)
ioerr = os.path.join(out, "ioerr.img")
if os.path.exists(ioerr):
    os.remove(ioerr)
run("mkfs.ext4", "-q", "-F", "-b", "4096", "-J", "size=4", "-E", "root_owner=0:0", "-d", ioerr_tree, ioerr, "16M")
shutil.rmtree(ioerr_tree)
victim_block = int(run("debugfs", "-R", "bmap /victim 0", ioerr).split()[-1])
assert victim_block > 0
with open(os.path.join(out, "ioerr.conf"), "w") as f:
    f.write('[inject-error]\nevent = "write_aio"\nerrno = "5"\nsector = "%d"\n' % (victim_block * 8))

# The migration suite's image: mkfs.ext3 with 1 KiB blocks (block-mapped
# files), then the extent feature switched on.  "big" and "donor" are 300
# numbered blocks each (direct, single and double indirect blocks), "small"
# 8 numbered blocks, "holes" and "holes2" numbered blocks 0, 1, 20 and 300
# only, "grown" 4 numbered blocks; "link" is a fast symbolic link.
mig_tree = os.path.join(out, "migrate-tree")
shutil.rmtree(mig_tree, ignore_errors=True)
os.makedirs(mig_tree)
for name, blocks in (("big", range(300)), ("donor", range(300)), ("small", range(8)), ("holes", (0, 1, 20, 300)),
                     ("holes2", (0, 1, 20, 300)), ("grown", range(4))):
    with open(os.path.join(mig_tree, name), "wb") as f:
        for i in blocks:
            f.seek(i * 1024)
            f.write(numbered_block(i))
os.symlink("small", os.path.join(mig_tree, "link"))
mig = os.path.join(out, "migrate.img")
if os.path.exists(mig):
    os.remove(mig)
run("mkfs.ext3", "-q", "-F", "-b", "1024", "-E", "root_owner=0:0", "-d", mig_tree, mig, "8M")
run("tune2fs", "-O", "extent", mig)
shutil.rmtree(mig_tree)
assert "extent" in run("dumpe2fs", "-h", mig)
assert "Flags: 0x0" in run("debugfs", "-R", "stat /big", mig)

# The resize suite's images: a 32 MiB filesystem (1 KiB blocks, its last
# group one block short) at the start of a 256 MiB disk, with the resize
# inode's reserved descriptor blocks ("grow") and without ("growmeta", so
# growing past its one descriptor block converts it to meta_bg).
# "growretry" keeps one reserved descriptor block (room for 32 groups) on a
# 512 MiB disk: growing to the whole disk uses it up, converts the
# filesystem to meta_bg and goes on to 64 groups. "growplain" has 4 KiB
# blocks, no flex groups and no descriptor checksums (every new group's
# bitmaps and inode table written in full), one partial group of a 512 MiB
# disk's four.
for name, block, opts, disk in (("grow", 1024, ("-E", "root_owner=0:0"), 256),
                                ("growmeta", 1024, ("-O", "^resize_inode", "-E", "root_owner=0:0"), 256),
                                ("growretry", 1024, ("-E", "resize=131073,root_owner=0:0"), 512),
                                ("growplain", 4096, ("-O", "^metadata_csum,^flex_bg,^uninit_bg",
                                                     "-E", "root_owner=0:0"), 512)):
    img = os.path.join(out, name + ".img")
    if os.path.exists(img):
        os.remove(img)
    with open(img, "wb") as f:
        f.truncate(disk << 20)
    run("mkfs.ext4", "-q", "-F", "-b", str(block), *opts, img, "32M")
    assert "Block count:              %d\n" % ((32 << 20) // block) in run("dumpe2fs", "-h", img)
assert "Reserved GDT blocks:      1\n" in run("dumpe2fs", "-h", os.path.join(out, "growretry.img"))
