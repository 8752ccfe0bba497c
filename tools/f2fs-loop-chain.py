#!/usr/bin/env python3
"""Makes the first block of an f2fs volume's fsync chain (the warm-node log's next block after the
last checkpoint) point to itself: f2fs-loop-chain.py IMAGE. Prints the block address, or exits 2
when the volume holds no chain written under the current checkpoint."""
import struct
import sys

BLK = 4096
path = sys.argv[1]
with open(path, 'r+b') as f:
    f.seek(1024)
    sb = f.read(BLK)
    log_blocks = struct.unpack_from('<I', sb, 20)[0]
    cp_blkaddr, main_blkaddr = struct.unpack_from('<I', sb, 76)[0], struct.unpack_from('<I', sb, 92)[0]
    packs = []
    for start in (cp_blkaddr, cp_blkaddr + (1 << log_blocks)):
        f.seek(start * BLK)
        cp = f.read(BLK)
        packs.append((struct.unpack_from('<Q', cp, 0)[0], cp))
    version, cp = max(packs)
    segno = struct.unpack_from('<I', cp, 36 + 4)[0]   # the warm node log
    blkoff = struct.unpack_from('<H', cp, 68 + 2)[0]
    blkaddr = main_blkaddr + (segno << log_blocks) + blkoff
    f.seek(blkaddr * BLK)
    block = bytearray(f.read(BLK))
    cpver = struct.unpack_from('<Q', block, 4084)[0]
    if cpver & 0xffffffff != version & 0xffffffff:
        sys.exit(2)
    struct.pack_into('<I', block, 4092, blkaddr)
    f.seek(blkaddr * BLK)
    f.write(block)
print(blkaddr)
