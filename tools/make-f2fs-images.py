#!/usr/bin/env python3
"""Makes the f2fs test disks with the host's f2fs-tools.

Usage: make-f2fs-images.py OUTDIR

OUTDIR/f2fs-f0.img   64 MiB, mkfs.f2fs without features, filled by sload.f2fs
OUTDIR/f2fs-fx.img   64 MiB, mkfs.f2fs -O extra_attr,inode_checksum,sb_checksum,
                     flexible_inline_xattr,inode_crtime,lost_found, filled the same way
OUTDIR/f2fs-big.img  256 MiB, mkfs.f2fs -O extra_attr,inode_checksum
                     filled by sload.f2fs with a sparse file, a 64 MiB file, fast
                     and slow symlinks, device nodes, 255-byte names, 20 000 names
                     in one directory and small inline files
OUTDIR/f2fs-cases.img the damaged volumes, each as the blocks it changes in
                     one of the two images (superblocks, checkpoints, SIT,
                     node blocks naming another node or owner), and what the
                     host's dump.f2fs -d 1 reads from each image.

The cases disk starts with a text index of 16 KiB:
  "f2fs-cases"
  "expect BASE KEY VALUE"      (dump.f2fs's checkpoint values)
  "case NAME BASE BLOCK"       (BLOCK: the case's descriptor block)
  "file big NAME NID SIZE"     (the inodes of f2fs-big.img's named files; "sparse-data"
                               lists the sparse file's data blocks instead of an id)
  "end"
A descriptor block holds the count n and n target block numbers (32-bit
little-endian); the n blocks that follow it are their new contents.  Every
checksum a change touches (superblock, checkpoint header) is recomputed.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

BLK = 4096
SB_OFF = 1024
MAGIC = 0xF2F52010
BLOCK_TAG = 0x4B425654
FEAT_SB_CHKSUM = 0x800
CP_LARGE_NAT = 0x400


def crc(seed, data):
    """The f2fs CRC: reflected 0xEDB88320 from the seed, never inverted."""
    return zlib.crc32(data, seed ^ 0xFFFFFFFF) ^ 0xFFFFFFFF


SB_FIELDS = {  # name: (offset, struct format)
    'magic': (0, '<I'), 'log_sectorsize': (8, '<I'), 'log_sectors_per_block': (12, '<I'),
    'log_blocksize': (16, '<I'), 'log_blocks_per_seg': (20, '<I'), 'segs_per_sec': (24, '<I'),
    'secs_per_zone': (28, '<I'), 'checksum_offset': (32, '<I'), 'block_count': (36, '<Q'),
    'section_count': (44, '<I'), 'segment_count': (48, '<I'), 'segment_count_ckpt': (52, '<I'),
    'segment_count_sit': (56, '<I'), 'segment_count_nat': (60, '<I'), 'segment_count_ssa': (64, '<I'),
    'segment_count_main': (68, '<I'), 'segment0_blkaddr': (72, '<I'), 'cp_blkaddr': (76, '<I'),
    'sit_blkaddr': (80, '<I'), 'nat_blkaddr': (84, '<I'), 'ssa_blkaddr': (88, '<I'),
    'main_blkaddr': (92, '<I'), 'root_ino': (96, '<I'), 'node_ino': (100, '<I'), 'meta_ino': (104, '<I'),
    'extension_count': (1148, '<I'), 'cp_payload': (1664, '<I'), 'feature': (2180, '<I'),
    'hot_ext_count': (2757, '<B'), 'crc': (3068, '<I'),
}
CP_FIELDS = {
    'cp_ver': (0, '<Q'), 'user_block_count': (8, '<Q'), 'valid_block_count': (16, '<Q'),
    'rsvd_segment_count': (24, '<I'), 'overprov_segment_count': (28, '<I'), 'free_segment_count': (32, '<I'),
    'ckpt_flags': (132, '<I'), 'cp_pack_total_block_count': (136, '<I'), 'cp_pack_start_sum': (140, '<I'),
    'valid_node_count': (144, '<I'), 'sit_bitmap_bytes': (156, '<I'), 'nat_bitmap_bytes': (160, '<I'),
    'checksum_offset': (164, '<I'),
}
for i in range(8):
    CP_FIELDS['node_segno%d' % i] = (36 + 4 * i, '<I')
    CP_FIELDS['node_blkoff%d' % i] = (68 + 2 * i, '<H')
    CP_FIELDS['data_segno%d' % i] = (84 + 4 * i, '<I')
    CP_FIELDS['data_blkoff%d' % i] = (116 + 2 * i, '<H')


def get(buf, fields, name, base=0):
    off, fmt = fields[name]
    return struct.unpack_from(fmt, buf, base + off)[0]


def put(buf, fields, name, value, base=0):
    off, fmt = fields[name]
    struct.pack_into(fmt, buf, base + off, value)


class Volume:
    def __init__(self, path):
        with open(path, 'rb') as f:
            # Every metadata area of a 64 MiB volume and the first main segment.
            self.data = bytearray(f.read((16 << 20) + 512 * BLK))

    def block(self, n):
        return bytearray(self.data[n * BLK:(n + 1) * BLK])

    def cp_packs(self):
        """(start, version, valid) of both packs."""
        cp = get(self.data, SB_FIELDS, 'cp_blkaddr', SB_OFF)
        out = []
        for start in (cp, cp + 512):
            hdr = self.block(start)
            off = get(hdr, CP_FIELDS, 'checksum_offset')
            ok = 192 <= off <= 4092 and cp_crc(hdr) == struct.unpack_from('<I', hdr, off)[0]
            total = get(hdr, CP_FIELDS, 'cp_pack_total_block_count')
            if ok and 2 < total <= 512:
                tail = self.block(start + total - 1)
                ok = cp_crc(tail) == struct.unpack_from('<I', tail, off)[0] and tail[:8] == hdr[:8]
            else:
                ok = False
            out.append((start, get(hdr, CP_FIELDS, 'cp_ver'), ok))
        return out

    def current_pack(self):
        packs = [p for p in self.cp_packs() if p[2]]
        return max(packs, key=lambda p: p[1])[0]


def cp_crc(hdr):
    off = get(hdr, CP_FIELDS, 'checksum_offset')
    c = crc(MAGIC, bytes(hdr[:off]))
    if off < 4092:
        c = crc(c, bytes(hdr[off + 4:]))
    return c


def seal_cp(hdr):
    off = get(hdr, CP_FIELDS, 'checksum_offset')
    struct.pack_into('<I', hdr, off, cp_crc(hdr))


def seal_sb(block):
    if get(block, SB_FIELDS, 'feature', SB_OFF) & FEAT_SB_CHKSUM:
        put(block, SB_FIELDS, 'crc', crc(MAGIC, bytes(block[SB_OFF:SB_OFF + 3068])), SB_OFF)


class Case:
    def __init__(self, vol):
        self.vol = vol
        self.blocks = {}

    def get(self, n):
        if n not in self.blocks:
            self.blocks[n] = self.vol.block(n)
        return self.blocks[n]

    def sb(self, copies, **changes):
        for n in copies:
            b = self.get(n)
            for k, v in changes.items():
                if k == 'raw':
                    for off, data in v:
                        b[SB_OFF + off:SB_OFF + off + len(data)] = data
                else:
                    put(b, SB_FIELDS, k, v, SB_OFF)
            seal_sb(b)

    def sb_nocrc(self, copies, **changes):
        for n in copies:
            b = self.get(n)
            for k, v in changes.items():
                put(b, SB_FIELDS, k, v, SB_OFF)

    def cp(self, start, seal=True, tail=True, **changes):
        """Changes the header and its tail copy of the pack at `start`."""
        hdr = self.get(start)
        total = get(hdr, CP_FIELDS, 'cp_pack_total_block_count')
        targets = [start] + ([start + total - 1] if tail else [])
        for n in targets:
            b = self.get(n)
            for k, v in changes.items():
                put(b, CP_FIELDS, k, v)
            if seal:
                seal_cp(b)

    def put_block(self, n, data):
        self.blocks[n] = bytearray(data)


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def fill_tree(root):
    os.makedirs(os.path.join(root, 'etc', 'pelcorn'))
    os.makedirs(os.path.join(root, 'var', 'log'))
    with open(os.path.join(root, 'etc', 'hostname'), 'w') as f:
        f.write('pelcorn\n')
    with open(os.path.join(root, 'etc', 'pelcorn', 'routes.conf'), 'w') as f:
        for i in range(200):
            f.write('route 10.%d.0.0/16 via 192.0.2.%d\n' % (i, i % 250 + 1))
    with open(os.path.join(root, 'var', 'log', 'boot.log'), 'wb') as f:
        f.write(bytes((i * 7 + 3) & 0xff for i in range(300 * 1024)))
    os.symlink('pelcorn/routes.conf', os.path.join(root, 'etc', 'routes'))
    # Each block tagged with its file block index, so a reader can check its block map.  This
    # sload.f2fs fills only the data segment it starts in, so the file stays small, within the inode.
    with open(os.path.join(root, 'var', 'blocks'), 'wb') as f:
        for i in range(400):
            f.write(struct.pack('<II', BLOCK_TAG, i).ljust(BLK, b'\x5a'))


def make_image(path, features, tree):
    with open(path, 'wb') as f:
        f.truncate(64 << 20)
    cmd = ['mkfs.f2fs', '-q', '-f']
    if features:
        cmd += ['-O', features]
    run(*cmd, path)
    # sload.f2fs ends with its own check, which on volumes with features
    # reports the section types it leaves for fsck to set; fsck.f2fs sets
    # them, and a dry run must then find nothing.
    subprocess.run(['sload.f2fs', '-f', tree, path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run('fsck.f2fs', '-y', path)
    check = subprocess.run(['fsck.f2fs', '--dry-run', path], capture_output=True, text=True).stdout
    if '[Fail]' in check:
        sys.exit('make-f2fs-images: fsck.f2fs finds faults in %s' % path)


BIG_FILE_BLOCKS = 16384                      # 64 MiB
SPARSE_SIZE = (12 << 20) + 100                 # the last block holds 100 bytes
SPARSE_DATA = [0, 1, 2] + list(range(500, 510)) + [923, 924, 1941, 2000, 2960]
MANY_NAMES = 20000


def big_block(index):
    """Block `index` of the 64 MiB file (and of the sparse file's data blocks)."""
    return struct.pack('<II', BLOCK_TAG, index) + bytes([(index * 7 + 1) & 0xff]) * (BLK - 8)


def fill_big_tree(root):
    os.makedirs(root)
    with open(os.path.join(root, 'big'), 'wb') as f:
        for i in range(BIG_FILE_BLOCKS):
            f.write(big_block(i))
    with open(os.path.join(root, 'sparse'), 'wb') as f:
        for i in SPARSE_DATA:
            f.seek(i * BLK)
            f.write(big_block(i))
        f.truncate(SPARSE_SIZE)
        f.seek(SPARSE_SIZE - 100)
        f.write(big_block(SPARSE_SIZE // BLK)[:100])
    os.makedirs(os.path.join(root, 'links'))
    os.symlink('../big', os.path.join(root, 'links', 'fast'))
    os.symlink('d/' * 1900 + 'end', os.path.join(root, 'links', 'slow'))
    os.makedirs(os.path.join(root, 'dev'))
    try:
        os.mknod(os.path.join(root, 'dev', 'null0'), 0o20644, os.makedev(1, 3))
        os.mknod(os.path.join(root, 'dev', 'disk0'), 0o60644, os.makedev(8, 0))
    except PermissionError:
        pass  # device nodes need privileges the build may lack
    os.mkfifo(os.path.join(root, 'dev', 'fifo0'))
    os.makedirs(os.path.join(root, 'names'))
    for c in 'ab':
        with open(os.path.join(root, 'names', c * 255), 'w') as f:
            f.write(c * 17)
    os.makedirs(os.path.join(root, 'many'))
    for i in range(MANY_NAMES):
        open(os.path.join(root, 'many', 'n%05d' % i), 'w').close()
    os.makedirs(os.path.join(root, 'small'))
    for i in range(8):
        with open(os.path.join(root, 'small', 's%d' % i), 'wb') as f:
            f.write(bytes((i * 31 + k) & 0xff for k in range(i * 300 + 1)))


def inode_blocks(data, nid):
    main = struct.unpack_from('<I', data, SB_OFF + 92)[0]
    for n in range(main, len(data) // BLK):
        if struct.unpack_from('<II', data, n * BLK + 4072) == (nid, nid):
            yield n


def named_inodes(path, names):
    """The node ids of the inode blocks carrying these file names (an inode block keeps its name)."""
    found = {}
    with open(path, 'rb') as f:
        data = f.read()
    main = struct.unpack_from('<I', data, SB_OFF + 92)[0]
    for n in range(main, len(data) // BLK):
        b = data[n * BLK:(n + 1) * BLK]
        nid, ino = struct.unpack_from('<II', b, 4072)
        if nid != ino or nid < 3:
            continue
        name_len = struct.unpack_from('<I', b, 88)[0]
        if 0 < name_len <= 255:
            name = b[92:92 + name_len].decode('latin-1')
            if name in names:
                found[name] = (nid, struct.unpack_from('<Q', b, 16)[0])
    return found


class RawVolume:
    def __init__(self, data):
        self.data = data


def punch_holes(path, nid):
    """sload.f2fs writes a sparse file's holes as zero blocks: the inode's slots of the holes become
    null (its checksum renewed) and fsck.f2fs frees the blocks, so that the file has real holes."""
    with open(path, 'r+b') as f:
        data = bytearray(f.read())
        (n,) = inode_blocks(data, nid)
        blk = data[n * BLK:(n + 1) * BLK]
        first = 360 + struct.unpack_from('<H', blk, 360)[0]
        slots = 923 - struct.unpack_from('<H', blk, 360)[0] // 4 - (50 if blk[3] & 0x01 else 0)
        for i in range(slots):
            if i not in SPARSE_DATA:
                struct.pack_into('<I', blk, first + 4 * i, 0)
        struct.pack_into('<I', blk, 368, inode_checksum(RawVolume(data), blk))
        f.seek(n * BLK)
        f.write(blk)
    # It reports what it fixed with a non-zero status; the dry run after it must find nothing.
    subprocess.run(['fsck.f2fs', '-y', path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_big_image(path, tmp):
    tree = os.path.join(tmp, 'big-tree')
    fill_big_tree(tree)
    with open(path, 'wb') as f:
        f.truncate(256 << 20)
    # Without flexible_inline_xattr: sload.f2fs leaves its inline xattr size 0, which fsck.f2fs then
    # sets to 50, moving a large file's blocks by 50 slots.
    run('mkfs.f2fs', '-q', '-f', '-O', 'extra_attr,inode_checksum', path)
    subprocess.run(['sload.f2fs', '-f', tree, path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run('fsck.f2fs', '-y', path)
    names = ['big', 'sparse', 'slow', 'fast'] + ['s%d' % i for i in range(8)]
    # Device and pipe inodes are listed as far as sload.f2fs made them.
    found = named_inodes(path, names + ['null0', 'disk0', 'fifo0'])
    print('make-f2fs-images: special files in %s: %s' % (path, sorted(set(found) - set(names)) or 'none'))
    if not set(names) <= set(found):
        sys.exit('make-f2fs-images: %s lacks %s' % (path, sorted(set(names) - set(found))))
    punch_holes(path, found['sparse'][0])
    check = subprocess.run(['fsck.f2fs', '--dry-run', path], capture_output=True, text=True).stdout
    if '[Fail]' in check:
        sys.exit('make-f2fs-images: fsck.f2fs finds faults in %s' % path)
    # What the host's dump.f2fs reads back must be what was loaded.
    out = os.path.join(tmp, 'dump')
    os.makedirs(out)
    for name, sub in (('big', ''), ('sparse', '')):
        subprocess.run(['dump.f2fs', '-i', '0x%x' % found[name][0], path], input='y\n', cwd=out, text=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(os.path.join(out, 'lost_found', name), 'rb') as a, open(os.path.join(tree, sub, name), 'rb') as b:
            if a.read() != b.read():
                sys.exit('make-f2fs-images: %s reads back different from %s' % (name, path))
    # Small files are kept inline, one slot after the extra attributes (dump.f2fs reads them wrongly).
    with open(path, 'rb') as f:
        data = f.read()
    for i in range(8):
        nid = found['s%d' % i][0]
        with open(os.path.join(tree, 'small', 's%d' % i), 'rb') as f:
            want = f.read()
        blk = [b for b in (data[n * BLK:(n + 1) * BLK] for n in inode_blocks(data, nid))][0]
        start = 360 + struct.unpack_from('<H', blk, 360)[0] + 4
        if not blk[3] & 0x02 or blk[start:start + len(want)] != want:
            sys.exit('make-f2fs-images: s%d is not kept inline in %s' % (i, path))
    shutil.rmtree(tree)
    lines = ['file big %s %d %d' % (name, nid, size) for name, (nid, size) in sorted(found.items())]
    return lines + ['file big sparse-data %s 0' % ','.join(map(str, SPARSE_DATA))]


def dump_inodes(path):
    """What dump.f2fs -i reads of every inode the NAT names: (nid, mode, size, links, blocks, inline)."""
    inodes = []
    for nid in range(3, 64):
        out = subprocess.run(['dump.f2fs', '-i', str(nid), path], capture_output=True, text=True).stdout
        if 'Node ID [0x%x:%d] is inode' % (nid, nid) not in out:
            continue
        vals = [int(re.search(r'^%s\s+\[0x\s*[0-9a-f]+ : (\d+)\]' % k, out, re.M).group(1))
                for k in ('i_mode', 'i_size', 'i_links', 'i_blocks', 'i_inline')]
        if vals[0]:
            inodes.append((nid,) + tuple(vals))
    return inodes


def dump_values(path):
    out = subprocess.run(['dump.f2fs', '-d', '1', path], check=True, capture_output=True, text=True).stdout
    cp = out[out.index('| Checkpoint'):]
    vals = {}
    for key in ('checkpoint_ver', 'user_block_count', 'valid_block_count', 'free_segment_count',
                'valid_node_count', 'valid_inode_count'):
        vals[key] = int(re.search(r'^%s\s+\[0x\s*[0-9a-f]+ : (\d+)\]' % key, cp, re.M).group(1))
    for kind in ('node', 'data'):
        for i in range(3):
            for what in ('segno', 'blkoff'):
                key = 'cur_%s_%s[%d]' % (kind, what, i)
                m = re.search(r'^%s\s+\[0x\s*[0-9a-f]+ : (\d+)\]' % re.escape(key), cp, re.M)
                vals['%s_%s%d' % (kind, what, i)] = int(m.group(1))
    return vals


def superblock_cases(f0, fx):
    """Each superblock rule broken: on copy 1 alone ("-1") and on both copies ("-2")."""
    rules = [
        ('magic', f0, dict(magic=0x12345678)),
        ('sbcrc-offset', fx, dict(checksum_offset=3000)),
        ('log-blocksize', f0, dict(log_blocksize=13)),
        ('log-blocks-per-seg', f0, dict(log_blocks_per_seg=10)),
        ('log-sectorsize', f0, dict(log_sectorsize=13)),
        ('log-sectors-per-block', f0, dict(log_sectors_per_block=4)),
        ('segment-count', f0, dict(segment_count=8)),
        ('section-count', f0, dict(section_count=0)),
        ('main-vs-sections', f0, dict(segs_per_sec=2)),
        ('small-segment-count', f0, dict(segment_count=23)),
        ('block-count', f0, dict(block_count=15000)),
        ('device-total', f0, dict(raw=[(2201, b'/dev/sdz' + bytes(56) + struct.pack('<I', 5))])),
        ('zoned-no-path', f0, dict(feature=0x2)),
        ('secs-per-zone', f0, dict(secs_per_zone=0)),
        ('extension-count', f0, dict(extension_count=60, hot_ext_count=5)),
        ('cp-payload', f0, dict(cp_payload=504)),
        ('meta-ino', f0, dict(root_ino=4)),
        ('segment0', f0, dict(segment0_blkaddr=513)),
        ('cp-boundary', f0, dict(segment_count_ckpt=3)),
        ('sit-boundary', f0, dict(segment_count_sit=3)),
        ('nat-boundary', f0, dict(segment_count_nat=1)),
        ('ssa-boundary', f0, dict(segment_count_ssa=2)),
        ('main-boundary', f0, dict(segment_count_main=25, section_count=25)),
    ]
    cases = []
    for name, vol, ch in rules:
        for copies, suffix in (([0], '-1'), ([0, 1], '-2')):
            c = Case(vol[1])
            c.sb(copies, **ch)
            cases.append(('sb-' + name + suffix, vol[0], c))
    # A wrong checksum value, and the same bytes without the feature (ignored).
    c = Case(fx[1])
    c.sb_nocrc([0], crc=0x1234)
    cases.append(('sb-sbcrc-value-1', 'fx', c))
    c = Case(f0[1])
    c.sb_nocrc([0, 1], crc=0x1234)
    cases.append(('sb-crc-ignored', 'f0', c))
    # Accepted limits: 64 extensions in all; three devices before an empty path.
    c = Case(f0[1])
    c.sb([0, 1], extension_count=60, hot_ext_count=4, cp_payload=0)
    cases.append(('sb-extensions-64', 'f0', c))
    devs = b''
    for i, segs in enumerate((10, 10, 11)):
        devs += ('/dev/sd%c' % (ord('a') + i)).encode().ljust(64, b'\0') + struct.pack('<I', segs)
    devs += bytes(64) + struct.pack('<I', 99)
    c = Case(f0[1])
    c.sb([0, 1], raw=[(2201, devs)])
    cases.append(('sb-three-devices', 'f0', c))
    # The main area ending before the last segment: fixed up on both copies.
    for base, vol in (('f0', f0[1]), ('fx', fx[1])):
        c = Case(vol)
        c.sb([0, 1], segment_count=32)
        cases.append(('sb-fixup-' + base, base, c))
    return cases


def checkpoint_cases(f0):
    vol = f0[1]
    cur = vol.current_pack()
    cp_blkaddr = get(vol.data, SB_FIELDS, 'cp_blkaddr', SB_OFF)
    other = cp_blkaddr + 512 if cur == cp_blkaddr else cp_blkaddr
    hdr = vol.block(cur)
    total = get(hdr, CP_FIELDS, 'cp_pack_total_block_count')
    cases = []

    def both_packs(c):
        """Makes the other pack a copy of the current one."""
        for i in range(total):
            c.put_block(other + i, vol.block(cur + i))

    def fallback(c):
        """A valid older copy of the current pack in the other place, to fall back on."""
        both_packs(c)
        c.cp(other, cp_ver=get(hdr, CP_FIELDS, 'cp_ver') - 1)

    def case(name, spare=False, **ch):
        c = Case(vol)
        if spare:
            fallback(c)
        c.cp(cur, **ch)
        cases.append((name, 'f0', c))
        return c

    case('cp-crc-offset-191', spare=True, checksum_offset=191, seal=False)
    case('cp-crc-offset-4093', spare=True, checksum_offset=4093, seal=False)
    # The checksum word moved to byte 1000: the CRC covers both sides of it.
    c = Case(vol)
    for n in (cur, cur + total - 1):
        b = c.get(n)
        put(b, CP_FIELDS, 'checksum_offset', 1000)
        b[4092:4096] = bytes(4)
        seal_cp(b)
    cases.append(('cp-crc-offset-1000', 'f0', c))
    c = Case(vol)
    fallback(c)
    b = c.get(cur)
    b[3000] ^= 0x5a
    cases.append(('cp-bad-crc', 'f0', c))
    case('cp-total-2', spare=True, cp_pack_total_block_count=2, tail=False)
    case('cp-total-513', spare=True, cp_pack_total_block_count=513, tail=False)
    c = Case(vol)
    fallback(c)
    t = c.get(cur + total - 1)
    put(t, CP_FIELDS, 'cp_ver', get(t, CP_FIELDS, 'cp_ver') + 1)
    seal_cp(t)
    cases.append(('cp-tail-version', 'f0', c))
    # Versions of two valid packs.
    for name, v1, v2 in (('cp-ver-5-6', 5, 6), ('cp-ver-6-5', 6, 5), ('cp-ver-equal', 7, 7),
                         ('cp-ver-wrap', 0xFFFFFFFFFFFFFFFF, 0), ('cp-ver-half', 0, 1 << 63)):
        c = Case(vol)
        both_packs(c)
        c.cp(cp_blkaddr, cp_ver=v1)
        c.cp(cp_blkaddr + 512, cp_ver=v2)
        cases.append((name, 'f0', c))
    # The consistency rules, on the chosen pack.
    g = lambda k: get(hdr, CP_FIELDS, k)
    case('cp-rule1-meta', rsvd_segment_count=24)
    case('cp-rule2-layout', overprov_segment_count=0)
    case('cp-rule3-user-blocks', user_block_count=0)
    case('cp-rule4-valid-blocks', valid_block_count=g('user_block_count') + 1)
    case('cp-rule5-nodes', valid_node_count=300000)
    case('cp-rule6-node-range', node_segno0=get(vol.data, SB_FIELDS, 'segment_count_main', SB_OFF))
    case('cp-rule6-node-same', node_segno1=g('node_segno0'))
    case('cp-rule7-data-same', data_segno2=g('data_segno0'))
    case('cp-rule8-node-data', node_segno2=g('data_segno1'))
    case('cp-rule9-bitmap', sit_bitmap_bytes=32)
    case('cp-rule10-start-sum', cp_pack_start_sum=0)
    case('cp-rule11-large-nat', ckpt_flags=g('ckpt_flags') | CP_LARGE_NAT)
    c = case('cp-rule12-nat-bits', cp_pack_start_sum=504, ckpt_flags=g('ckpt_flags') | 0x80)
    c.sb([0, 1], cp_payload=503)
    case('cp-rule13-error', ckpt_flags=g('ckpt_flags') | 0x8)
    # Journal counts past their journals: in the compacted summaries, or in
    # the hot and cold data logs' summary blocks (node summaries follow them
    # in a pack written at unmount).
    flags = g('ckpt_flags')
    for name, log, count in (('sum-nat-journal', 0, 39), ('sum-sit-journal', 2, 7)):
        c = Case(vol)
        if flags & 0x4:
            b, off = c.get(cur + g('cp_pack_start_sum')), 507 * (log // 2)
        else:
            node_sums = flags & 0x21
            b, off = c.get(cur + total - (7 if node_sums else 4) + log), 3584
        struct.pack_into('<H', b, off, count)
        cases.append((name, 'f0', c))
    # A SIT entry whose count differs from its bitmap: segment 20 of the current copy.
    sit = get(vol.data, SB_FIELDS, 'sit_blkaddr', SB_OFF)
    half = get(vol.data, SB_FIELDS, 'segment_count_sit', SB_OFF) // 2 * 512
    copy1 = hdr[192] & 0x80  # bit 0 of the SIT version bitmap (no payload)
    c = Case(vol)
    b = c.get(sit + (half if copy1 else 0))
    struct.pack_into('<H', b, 20 * 74, (struct.unpack_from('<H', b, 20 * 74)[0] & ~0x3ff) |
                     (bin(int.from_bytes(b[20 * 74 + 2:20 * 74 + 66], 'big')).count('1') + 1))
    cases.append(('sit-count-mismatch', 'f0', c))
    # SIT block 0 read from the copy its version bit names: copy 1 holds the
    # block, copy 0 a damaged one.
    c = Case(vol)
    good = vol.block(sit + (half if copy1 else 0))
    bad = bytearray(good)
    struct.pack_into('<H', bad, 21 * 74, struct.unpack_from('<H', bad, 21 * 74)[0] + 1)
    c.put_block(sit + half, good)
    c.put_block(sit, bad)
    for n in (cur, cur + total - 1):
        blk = c.get(n)
        blk[192] |= 0x80
        seal_cp(blk)
    cases.append(('sit-version-bit', 'f0', c))
    # The crafted pack: no payload and a NAT whose version bitmap (8000
    # bytes) cannot fit in the one-block image; the geometry is made
    # consistent around it.
    c = Case(vol)
    nat_segs = 250
    grow = nat_segs - get(vol.data, SB_FIELDS, 'segment_count_nat', SB_OFF)
    sbv = lambda k: get(vol.data, SB_FIELDS, k, SB_OFF)
    c.sb([0, 1], segment_count_nat=nat_segs, segment_count=sbv('segment_count') + grow,
         block_count=sbv('block_count') + grow * 512, ssa_blkaddr=sbv('ssa_blkaddr') + grow * 512,
         main_blkaddr=sbv('main_blkaddr') + grow * 512)
    c.cp(cur, nat_bitmap_bytes=nat_segs // 2 * 512 // 8)
    cases.append(('cp-bitmaps-past-image', 'f0', c))
    return cases


def inode_checksum(vol, block):
    """The inode checksum of an inode block, seeded from the volume's uuid."""
    seed = crc(0xFFFFFFFF, bytes(vol.data[SB_OFF + 108:SB_OFF + 124]))
    ino = block[4076:4080]
    c = crc(seed, bytes(ino))
    c = crc(c, bytes(block[68:72]))  # generation
    c = crc(c, bytes(block[:368]))
    c = crc(c, bytes(4))
    return crc(c, bytes(block[372:]))


def node_address(vol, nid):
    """Block address of a node, from the current copy of its NAT block."""
    hdr = vol.block(vol.current_pack())
    nat = get(vol.data, SB_FIELDS, 'nat_blkaddr', SB_OFF)
    bitmap = 192 + get(hdr, CP_FIELDS, 'sit_bitmap_bytes')
    block = nid // 455
    addr = nat + (block // 512) * 1024 + block % 512 + (512 if hdr[bitmap + block // 8] & (0x80 >> block % 8) else 0)
    return struct.unpack_from('<I', vol.data, addr * BLK + (nid % 455) * 9 + 5)[0]


def node_cases(fx):
    """Node blocks that lie about their owner: the first inode after the root, within the first main
    segment of the featured volume (lost+found)."""
    vol = fx[1]
    nid = 4
    addr = node_address(vol, nid)
    blk = vol.block(addr)
    assert struct.unpack_from('<II', blk, 4072) == (nid, nid) and addr < 4096 + 512, 'node %d at %d' % (nid, addr)
    cases = []
    # The footer names another node (the checksum renewed, so only the footer is wrong).
    c = Case(vol)
    b = c.get(addr)
    struct.pack_into('<I', b, 4072, nid + 1)
    struct.pack_into('<I', b, 368, inode_checksum(vol, b))
    cases.append(('node-foreign-nid', 'fx', c))
    # The footer names another owner: a node of the root where inode 4 should be.
    c = Case(vol)
    struct.pack_into('<I', c.get(addr), 4076, 3)
    cases.append(('node-foreign-ino', 'fx', c))
    return cases


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix='f2fs-img-')
    try:
        tree = os.path.join(tmp, 'tree')
        fill_tree(tree)
        f0_path = os.path.join(out, 'f2fs-f0.img')
        fx_path = os.path.join(out, 'f2fs-fx.img')
        make_image(f0_path, None, tree)
        make_image(fx_path, 'extra_attr,inode_checksum,sb_checksum,flexible_inline_xattr,inode_crtime,lost_found', tree)
        f0 = ('f0', Volume(f0_path))
        fx = ('fx', Volume(fx_path))
        cases = superblock_cases(f0, fx) + checkpoint_cases(f0) + node_cases(fx)
        index = ['f2fs-cases']
        big_path = os.path.join(out, 'f2fs-big.img')
        index += make_big_image(big_path, tmp)
        for k, v in dump_values(big_path).items():
            index.append('expect big %s %d' % (k, v))
        for base, path in (('f0', f0_path), ('fx', fx_path)):
            for k, v in dump_values(path).items():
                index.append('expect %s %s %d' % (base, k, v))
            for ino in dump_inodes(path):
                index.append('inode %s %d %d %d %d %d %d' % ((base,) + ino))
        body = bytearray()
        first = 4  # the index takes blocks 0-3
        for name, base, c in cases:
            targets = sorted(c.blocks)
            desc = bytearray(BLK)
            struct.pack_into('<I', desc, 0, len(targets))
            for i, n in enumerate(targets):
                struct.pack_into('<I', desc, 4 + 4 * i, n)
            index.append('case %s %s %d' % (name, base, first + len(body) // BLK))
            body += desc
            for n in targets:
                body += c.blocks[n]
        index.append('end')
        text = ('\n'.join(index) + '\n').encode()
        assert len(text) <= 4 * BLK, 'index too long'
        with open(os.path.join(out, 'f2fs-cases.img'), 'wb') as f:
            f.write(text.ljust(4 * BLK, b'\0'))
            f.write(body)
            f.truncate(max(f.tell(), 1 << 20))
    finally:
        shutil.rmtree(tmp)


if __name__ == '__main__':
    main()
