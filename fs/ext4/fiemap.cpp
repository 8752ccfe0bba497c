// Per-file extent reports: where a file's data (or its extended
// attributes) lives, through the generic mapping-iterator report, and what
// the extent-status cache currently holds for the file.
#include "ext4.h"
#include "inline.h"

#include "nolvo/fiemap.h"
#include "nolvo/fs_iomap.h"

namespace {

// Answers two extent queries over a byte range. ext4_fiemap leaves the walk to iomap_fiemap and
// picks the ops table by the xattr flag, while ext4_get_es_cache steps through cached entries
// itself and emits them one by one. Both handle and clear the cache flag first, and both clip the
// range with ext4_fiemap_check_ranges before walking.
constexpr u32 FIEMAP_EXTENT_HOLE = 0x08000000;  // ext4's own: a cached hole

bool has_extents(const struct inode *inode) { return EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL; }

// Where the attributes live: in the inode's record after its extra part, or in the attribute block.
int ext4_iomap_xattr_begin(struct inode *inode, loff_t offset, loff_t, unsigned int, struct iomap *iomap,
                           struct iomap *) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct super_block *sb = inode->i_sb;
  u64 addr, length;
  u16 type;
  if (ei->i_state_bits & EXT4_STATE_XATTR) {
    struct ext4_inode_loc loc;
    int err = __ext4_get_inode_loc_noinmem(inode, &loc);
    if (err) return err;
    // Skips the fixed part of the record and its extra fields. With 4096-byte blocks, block 1000,
    // record offset 256, record size 256 and i_extra_isize 32, skip is 160, addr is 4096416 and
    // length is 96.
    u32 skip = EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize;
    addr = ((u64)loc.bh->b_blocknr << sb->s_blocksize_bits) + loc.offset + skip;
    length = EXT4_SB(sb)->s_inode_size - skip;
    type = IOMAP_INLINE;
    brelse(loc.bh);
  } else if (ei->i_xattr_block) {
    addr = ei->i_xattr_block << sb->s_blocksize_bits;
    length = sb->s_blocksize;
    type = IOMAP_MAPPED;
  } else {
    return -ENOENT;
  }
  // A single mapping from offset 0 covers the attributes, so an offset at or past its length has
  // nothing left to map.
  if ((u64)offset >= length) return -ENOENT;
  iomap->addr = addr;
  iomap->offset = 0;
  iomap->length = length;
  iomap->type = type;
  iomap->flags = 0;
  return 0;
}

const struct iomap_ops ext4_iomap_xattr_ops = {.iomap_begin = ext4_iomap_xattr_begin, .iomap_end = nullptr};

}  // namespace

int ext4_fiemap_check_ranges(struct inode *inode, u64 start, u64 *len) {
  u64 limit = (u64)(has_extents(inode) ? inode->i_sb->s_maxbytes : EXT4_SB(inode->i_sb)->s_block_mapped_max_bytes);
  if (*len == 0) return -EINVAL;
  if (start > limit) return -EFBIG;
  // Testing *len against limit first keeps the subtraction from wrapping, and start + *len is
  // never formed, as it could overflow. With limit 1000, start 900 and length 200, 800 < 900 cuts
  // the length to 100; start equal to limit leaves 0.
  if (*len > limit || limit - *len < start) *len = limit - start;
  return 0;
}

int ext4_fiemap(struct inode *inode, struct fiemap_extent_info *info, u64 start, u64 len) {
  if (info->fi_flags & FIEMAP_FLAG_CACHE) {
    if (has_extents(inode)) {
      int err = ext4_ext_precache(inode);
      if (err) return err;
    }
    info->fi_flags &= ~FIEMAP_FLAG_CACHE;
  }
  int err = ext4_fiemap_check_ranges(inode, start, &len);
  if (err) return err;
  if (info->fi_flags & FIEMAP_FLAG_XATTR) {
    info->fi_flags &= ~FIEMAP_FLAG_XATTR;
    return iomap_fiemap(inode, info, start, len, &ext4_iomap_xattr_ops);
  }
  return iomap_fiemap(inode, info, start, len, &ext4_iomap_ops_report);
}

int ext4_get_es_cache(struct inode *inode, struct fiemap_extent_info *info, u64 start, u64 len) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if (ext4_has_inline_data(inode)) {
    down_read(&ei->xattr_sem);
    // The first test ran without the lock, so the answer is taken again under xattr_sem; a file
    // still inline reports no extents.
    bool inline_now = ext4_has_inline_data(inode);
    up_read(&ei->xattr_sem);
    if (inline_now) return 0;
  }
  if (info->fi_flags & FIEMAP_FLAG_CACHE) {
    if (has_extents(inode)) {
      int err = ext4_ext_precache(inode);
      if (err) return err;
    }
    info->fi_flags &= ~FIEMAP_FLAG_CACHE;
  }
  int err = fiemap_prep(inode, info, start, &len, 0);
  if (err) return err;
  err = ext4_fiemap_check_ranges(inode, start, &len);
  if (err) return err;
  unsigned int bits = inode->i_sb->s_blocksize_bits;
  u64 first = start >> bits, last = (start + len - 1) >> bits;
  // Keeps block within 32 bits, so the cast in the lookup loses nothing.
  if (last > 0xFFFFFFFEull) last = 0xFFFFFFFEull;
  if (first > last) return 0;
  u64 block = first;
  while (block <= last) {
    struct ext4_extent_status es;
    u32 next = 0;
    if (!ext4_es_lookup_cached(inode, (u32)block, &next, &es)) break;
    u32 flags = 0;
    if (ext4_es_is_unwritten(&es)) flags |= FIEMAP_EXTENT_UNWRITTEN;
    if (ext4_es_is_delayed(&es)) flags |= FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN;
    if (ext4_es_is_hole(&es)) flags |= FIEMAP_EXTENT_HOLE;
    // Marks the end of the cached entries, which need not be the end of the file's data.
    if (next == 0) flags |= FIEMAP_EXTENT_LAST;
    u64 phys = (flags & (FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_HOLE)) ? 0 : ext4_es_pblock(&es) << bits;
    // Reports the entry's own start and length, not clipped to the requested range.
    int ret = fiemap_fill_next_extent(info, (u64)es.es_start << bits, phys, (u64)es.es_length << bits, flags);
    if (ret < 0) return ret;
    if (ret == 1 || next == 0) break;
    // The next entry always lies beyond this one, so the walk moves on.
    if (next <= block) break;
    block = next;
  }
  return 0;
}
