#!/usr/bin/env python3
"""A host-made f2fs tree for the directory and file read tests.

Usage: tools/make-f2fs-tree-image.py OUT BUSYBOX

OUT/f2fs-tree.img (256 MiB, mkfs.f2fs -O extra_attr,inode_checksum, filled
by sload.f2fs -T; with flexible_inline_xattr this sload.f2fs maps file blocks
into the inline xattr slots of large files) holds a sparse file, a 64 MiB
file, small files kept inline, fast and slow symlinks, device nodes and a
fifo, 255-byte names, a directory of 20 000 names and /idir, which this
script turns into an inline directory (sload.f2fs writes none): flag 0x04, its
entries moved from its block into the inode's inline area, the inode checksum
recomputed.  The script also makes holes in /sparse (in its inode, its direct
nodes, a missing direct node and under an indirect node; sload.f2fs writes
zeros), turns three empty files into device nodes and a fifo (sload.f2fs
copies none) and stores a depth of 64 levels for /sub.  What the guest must see, made by the host's busybox over the
source tree (the same program the guest runs):

  OUT/f2fs-tree.ls      "ls -lnR" of the tree without directory lines and
                        "total" lines (directory sizes are the filesystem's)
  OUT/f2fs-tree.sha256  "HASH  /mnt/PATH" for every regular file
  OUT/f2fs-tree.count   the number of names in /many
"""
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import zlib

out, busybox = sys.argv[1], os.path.abspath(sys.argv[2])
os.makedirs(out, exist_ok=True)
env = dict(os.environ, PATH="/usr/sbin:/sbin:" + os.environ.get("PATH", ""), TZ="UTC")
STAMP = 1700000000
BLK = 4096
SB_OFF = 1024
MANY = 20000


def run(*args):
    return subprocess.run(args, check=True, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout


def pattern(n, seed):
    """n bytes that differ from block to block (so misplaced blocks show)."""
    out = bytearray()
    block = 0
    while len(out) < n:
        out += hashlib.sha256(b'%d-%d' % (seed, block)).digest() * (BLK // 32)
        block += 1
    return bytes(out[:n])


tree = os.path.join(out, 'f2fs-tree-src')
shutil.rmtree(tree, ignore_errors=True)
os.makedirs(os.path.join(tree, 'sub', 'deeper'))
os.makedirs(os.path.join(tree, 'many'))
os.makedirs(os.path.join(tree, 'idir'))


def write(path, data):
    with open(os.path.join(tree, path), 'wb') as f:
        f.write(data)


write('big', pattern(64 << 20, 1))
# Data in file blocks 0-3 (inode), 1000-1001 (first direct node), none under the second direct node,
# 3000-3001 (under the first indirect node); sload.f2fs writes the zeros too, and the holes are made
# below.
with open(os.path.join(tree, 'sparse'), 'wb') as f:
    for off, n in ((0, 3 * BLK + 17), (1000 * BLK, 2 * BLK), (3000 * BLK + 100, BLK)):
        f.seek(off)
        f.write(pattern(n, off))
    f.truncate(12 << 20)
write('tiny', b'pelcorn\n')
write('small', pattern(3000, 2))
write('sub/one-block', pattern(BLK, 3))
write('sub/deeper/odd', pattern(3 * BLK + 1, 4))
write('idir/a', b'in an inline directory\n')
write('idir/' + 'b' * 40, pattern(5000, 5))
os.symlink('tiny', os.path.join(tree, 'fast'))
os.symlink('/' + 'x' * 4000, os.path.join(tree, 'slow'))
os.symlink('deeper/odd', os.path.join(tree, 'sub/up'))
os.mkdir(os.path.join(tree, 'idir', 'child'))
# sload.f2fs copies no device nodes or fifos: it gets empty files, which become them below.
SPECIAL = {'chr': (0o020644, 1, 3, 3), 'blk': (0o060600, 8, 1, 4), 'fifo': (0o010644, 0, 0, 5)}
for name in SPECIAL:
    write(name, b'')
for c in 'LMN':
    write(c * 255, pattern(100, ord(c)))
write('sub/' + 'q' * 255, b'')
for i in range(MANY):
    open(os.path.join(tree, 'many', 'entry-%05d-%s' % (i, 'z' * (i % 40))), 'wb').close()
for dirpath, dirnames, filenames in os.walk(tree):
    for name in dirnames + filenames:
        os.utime(os.path.join(dirpath, name), (STAMP, STAMP), follow_symlinks=False)
os.utime(tree, (STAMP, STAMP))

img = os.path.join(out, 'f2fs-tree.img')
with open(img, 'wb') as f:
    f.truncate(256 << 20)
run('mkfs.f2fs', '-q', '-f', '-O', 'extra_attr,inode_checksum', img)
subprocess.run(['sload.f2fs', '-f', tree, '-T', str(STAMP), img], env=env, stdout=subprocess.DEVNULL,
               stderr=subprocess.DEVNULL)
run('fsck.f2fs', '-y', img)


def crc(seed, data):
    """The f2fs CRC: reflected 0xEDB88320 from the seed, never inverted."""
    return zlib.crc32(data, seed ^ 0xFFFFFFFF) ^ 0xFFFFFFFF


with open(img, 'rb') as f:
    vol = bytearray(f.read())
u32 = lambda buf, off: struct.unpack_from('<I', buf, off)[0]
main_blkaddr, total = u32(vol, SB_OFF + 92), len(vol) // BLK
uuid = bytes(vol[SB_OFF + 108:SB_OFF + 124])


def find_inode(name, parent):
    """The block of the inode block (footer nid = ino) that names itself `name` under `parent` (root
    when `name` is None); sload writes every node once, so there is one."""
    found = []
    for b in range(main_blkaddr, total):
        blk = vol[b * BLK:(b + 1) * BLK]
        nid, ino = struct.unpack_from('<II', blk, 4072)
        if not nid or nid != ino:
            continue
        if name is None:
            ok = nid == parent
        else:
            ok = u32(blk, 84) == parent and u32(blk, 88) == len(name) and bytes(blk[92:92 + len(name)]) == name
        if ok:
            found.append(b)
    assert len(found) == 1, '%r inode blocks: %r' % (name, found)
    return found[0]


def inode_at(b):
    return bytearray(vol[b * BLK:(b + 1) * BLK])


def store(b, inode):
    """Writes an inode block back with its checksum renewed."""
    seed = crc(0xFFFFFFFF, uuid)
    c = crc(seed, bytes(inode[4076:4080]))
    c = crc(c, bytes(inode[68:72]))  # generation
    c = crc(c, bytes(inode[:368]))
    c = crc(c, bytes(4))
    struct.pack_into('<I', inode, 368, crc(c, bytes(inode[372:])))
    vol[b * BLK:(b + 1) * BLK] = inode


def first_slot(inode):
    return 360 + (struct.unpack_from('<H', inode, 360)[0] if inode[3] & 0x20 else 0)


# ---- device nodes and a fifo in the root ----------------------------------------------------------------

root_block = find_inode(None, 3)
root = inode_at(root_block)
root_blocks = [u32(root, first_slot(root) + 4 * i) for i in range((struct.unpack_from('<Q', root, 16)[0] + BLK - 1) // BLK)]
for name, (mode, major, minor, code) in SPECIAL.items():
    b = find_inode(name.encode(), 3)
    inode = inode_at(b)
    struct.pack_into('<H', inode, 0, mode)
    inode[3] &= ~0x0A  # neither inline data nor its present bit
    first = first_slot(inode)
    inode[first:first + 8] = bytes(8)
    struct.pack_into('<I', inode, first, major << 8 | minor)
    store(b, inode)
    # Its entry in the root takes the new type.
    hits = 0
    for blk in root_blocks:
        if not main_blkaddr <= blk < total:
            continue
        base = blk * BLK
        for i in range(214):
            if vol[base + i // 8] >> (i % 8) & 1:
                namelen = struct.unpack_from('<H', vol, base + 30 + 11 * i + 8)[0]
                if bytes(vol[base + 2384 + 8 * i:base + 2384 + 8 * i + namelen]) == name.encode():
                    vol[base + 30 + 11 * i + 10] = code
                    hits += 1
    assert hits == 1, 'entries of %s: %d' % (name, hits)

# ---- holes in /sparse -------------------------------------------------------------------------------------

SPARSE_DATA = set(range(0, 4)) | {1000, 1001, 3000, 3001}
sparse_block = find_inode(b'sparse', 3)
inode = inode_at(sparse_block)
sparse_ino = u32(inode, 4076)
first = first_slot(inode)
per_inode = (4052 - first) // 4 - 50  # the inline xattr words sit before the node ids
for i in range(per_inode):
    if i not in SPARSE_DATA:
        struct.pack_into('<I', inode, first + 4 * i, 0)
struct.pack_into('<I', inode, 4052 + 4, 0)  # the second direct node is gone: a hole of 1018 blocks
store(sparse_block, inode)
nodes = {}
for b in range(main_blkaddr, total):
    nid, ino, flag = struct.unpack_from('<III', vol, b * BLK + 4072)
    if ino == sparse_ino and nid != ino:
        nodes[flag >> 3] = b
for ofs, start in ((1, per_inode), (4, per_inode + 2 * 1018)):
    b = nodes[ofs]
    for i in range(1018):
        if start + i not in SPARSE_DATA:
            struct.pack_into('<I', vol, b * BLK + 4 * i, 0)

# ---- /sub with a depth past the deepest level --------------------------------------------------------------

sub_block = find_inode(b'sub', 3)
inode = inode_at(sub_block)
struct.pack_into('<I', inode, 72, 64)
store(sub_block, inode)

# ---- /idir made inline ----------------------------------------------------------------------------------

idir_block = find_inode(b'idir', 3)
inode = inode_at(idir_block)
flags = inode[3]
assert flags & 0x20 and not flags & 0x04, 'idir flags %#x' % flags
extra = struct.unpack_from('<H', inode, 360)[0]
xattr_words = 50  # an inline directory keeps the default inline xattr area (no flexible_inline_xattr)
first = 360 + extra                                  # the slot of block 0
block0 = u32(inode, first)
assert main_blkaddr <= block0 < total, 'idir block 0 at %d' % block0
dblk = vol[block0 * BLK:(block0 + 1) * BLK]
M = 4 * (922 - extra // 4 - xattr_words)
N = M * 8 // 153
area = bytearray(M)
used = 0
for i in range(214):
    if dblk[i // 8] >> (i % 8) & 1:
        assert i < N, 'idir slot %d beyond the inline view' % i
        area[i // 8] |= 1 << (i % 8)
        area[M - 19 * N + 11 * i:M - 19 * N + 11 * i + 11] = dblk[30 + 11 * i:30 + 11 * i + 11]
        area[M - 8 * N + 8 * i:M - 8 * N + 8 * i + 8] = dblk[2384 + 8 * i:2384 + 8 * i + 8]
        used += 1
assert used >= 5, 'idir holds %d slots' % used
struct.pack_into('<I', inode, first, 0)
inode[first + 4:first + 4 + M] = area
inode[3] = flags | 0x04
struct.pack_into('<Q', inode, 16, M)   # an inline directory's size is the inline maximum
struct.pack_into('<Q', inode, 24, 1)   # the inode block only
struct.pack_into('<I', inode, 72, 0)   # depth 0
store(idir_block, inode)
with open(img, 'r+b') as f:
    f.write(vol)

# The source tree as the guest must see it.
for name, (mode, major, minor, code) in SPECIAL.items():
    path = os.path.join(tree, name)
    os.unlink(path)
    if major:
        os.mknod(path, mode, os.makedev(major, minor))
    else:
        os.mkfifo(path, mode & 0o777)
    os.utime(path, (STAMP, STAMP), follow_symlinks=False)
os.utime(tree, (STAMP, STAMP))

# ---- what the guest must see ----------------------------------------------------------------------------

listing = subprocess.run([busybox, 'ls', '-lnR', '.'], cwd=tree, env=env, check=True, capture_output=True,
                         text=True).stdout.splitlines()
with open(os.path.join(out, 'f2fs-tree.ls'), 'w') as f:
    for line in listing:
        if not line.startswith('d') and not line.startswith('total '):
            f.write(line + '\n')
with open(os.path.join(out, 'f2fs-tree.sha256'), 'w') as f:
    for dirpath, dirnames, filenames in sorted(os.walk(tree)):
        for name in sorted(filenames):
            p = os.path.join(dirpath, name)
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, 'rb') as g:
                    h = hashlib.sha256(g.read()).hexdigest()
                f.write('%s  /mnt/%s\n' % (h, os.path.relpath(p, tree)))
with open(os.path.join(out, 'f2fs-tree.count'), 'w') as f:
    f.write('%d\n' % MANY)
shutil.rmtree(tree)
