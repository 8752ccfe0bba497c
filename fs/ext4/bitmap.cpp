// Block and inode bitmaps of ext4 groups: their checksums, the reading (or,
// for never-initialised groups, the computing) of a block bitmap, its
// validation against the group's own metadata, and the flag that takes a
// group with a bad bitmap out of allocation until unmount.
#include "ext4.h"
#include "nolvo/bio.h"
#include "nolvo/bitops.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/string.h"

namespace {

// Two extra state bits on the buffer. Verified means the contents passed
// ext4_validate_block_bitmap or were computed here; uptodate means they were loaded as a bitmap.
// The generic uptodate bit cannot stand in for either, as the block may have been read before as
// ordinary metadata.
bool bitmap_verified(const struct buffer_head *bh) { return test_bit(BH_BITMAP_VERIFIED, &bh->b_state); }
void set_bitmap_verified(struct buffer_head *bh) { set_bit(BH_BITMAP_VERIFIED, &bh->b_state); }
bool bitmap_uptodate(const struct buffer_head *bh) { return test_bit(BH_BITMAP_UPTODATE, &bh->b_state); }
void set_bitmap_uptodate(struct buffer_head *bh) { set_bit(BH_BITMAP_UPTODATE, &bh->b_state); }

constexpr u32 BLOCK_CSUM_HI_END = 58;  // a descriptor this long keeps a 32-bit block-bitmap checksum
constexpr u32 INODE_CSUM_HI_END = 60;

// The size is in bytes and is cut to the buffer, so a large cluster count cannot carry the sum
// past the end of the block.
u32 bitmap_csum(struct super_block *sb, const struct buffer_head *bh, u32 size) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (size > bh->b_size) size = bh->b_size;
  return ext4_chksum(sbi, sbi->s_checksum_seed, bh->b_bytes, size);
}

// Short descriptors hold just the low half: a computed 0x12345678 is then compared as 0x5678 with
// lo, and hi is ignored.
bool csum_matches(u32 computed, u16 lo, u16 hi, bool wide) {
  if (wide) return computed == ((u32)hi << 16 | lo);
  return (u16)computed == lo;
}

// Offsets inside the group, as signed 32-bit values, in clusters.
s32 group_cluster(const struct ext4_fs_info *sbi, u64 block, u64 start) {
  // The casts bind before the shift, so a block below the group start gives a negative offset:
  // start - 16 with 16-block clusters (shift 4) becomes -1, which metadata_marked rejects.
  return (s32)(u32)(block - start) >> sbi->s_cluster_bits;
}

// False with the first offending block in *bad when one of the group's own
// bitmaps or inode-table blocks lies outside it or is not marked in use
// (block 0 can be such a block, so it is no "all good" value).
bool metadata_marked(struct super_block *sb, const struct ext4_disk_group_desc *gd, u32 group,
                     const struct buffer_head *bh, u64 *bad) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  // With flex_bg a group's metadata may lie in other groups.
  if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG)) return true;
  const unsigned long *bits = (const unsigned long *)bh->b_bytes;
  s32 limit = (s32)sbi->s_clusters_per_group;
  u64 start = ext4_group_first_block(sb, group);
  u64 blk = ext4_gd_block_bitmap_location(sb, gd);
  s32 off = group_cluster(sbi, blk, start);
  // The range tests come first because test_bit would otherwise read outside the bitmap.
  if (off < 0 || off >= limit || !test_bit((unsigned int)off, bits)) return *bad = blk, false;
  blk = ext4_gd_inode_bitmap_location(sb, gd);
  off = group_cluster(sbi, blk, start);
  if (off < 0 || off >= limit || !test_bit((unsigned int)off, bits)) return *bad = blk, false;
  blk = ext4_gd_inode_table_location(sb, gd);
  off = group_cluster(sbi, blk, start);
  // One past the last cluster tested: with one-block clusters, a table of 512 blocks at offset 100
  // gives end 612, and bits 100 to 611 must be set.
  s32 end = group_cluster(sbi, blk + sbi->s_itable_blocks_per_group, start);
  if (off < 0 || off >= limit || end >= limit) return *bad = blk, false;
  for (s32 c = off; c < end; c++)
    if (!test_bit((unsigned int)c, bits)) return *bad = blk, false;
  return true;
}

// Computes the bitmap of a group whose bitmap was never written: its base
// metadata, its bitmaps and inode table in use, the bits past its end set.
int init_block_bitmap(struct super_block *sb, struct buffer_head *bh, u32 group, struct ext4_disk_group_desc *gd) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  // The descriptor supplies the locations marked below, so it is checked before they are used; a
  // mismatch takes both bitmaps of the group out of use.
  if (!ext4_group_desc_checksum_ok(sb, group, gd)) {
    ext4_flag_group_bitmap_bad(sb, group, EXT4_GROUP_INFO_BBITMAP_CORRUPT | EXT4_GROUP_INFO_IBITMAP_CORRUPT);
    return -EFSBADCRC;
  }
  memset(bh->b_bytes, 0, bh->b_size);
  u32 k = ext4_group_meta_clusters(sb, group);
  // One bit per cluster: a 4096-byte buffer has 32768 bits, and a k of 32768 or more is refused
  // before the loop can write behind them.
  if (k / 8 >= bh->b_size) return -EFSCORRUPTED;
  unsigned long *bits = (unsigned long *)bh->b_bytes;
  for (u32 i = 0; i < k; i++) set_bit(i, bits);
  u64 start = ext4_group_first_block(sb, group);
  // A block that lies in another group is skipped: its bit belongs to that group's bitmap, and
  // block - start would give a wrong index here.
  auto mark = [&](u64 block) {
    if (ext4_block_to_group(sb, block) == group) set_bit((u32)((block - start) >> sbi->s_cluster_bits), bits);
  };
  mark(ext4_gd_block_bitmap_location(sb, gd));
  mark(ext4_gd_inode_bitmap_location(sb, gd));
  u64 table = ext4_gd_inode_table_location(sb, gd);
  for (u32 i = 0; i < sbi->s_itable_blocks_per_group; i++) mark(table + i);
  // A short last group of 20000 clusters in a 4096-byte buffer gets bits 20000 to 32767 set, so
  // clusters that do not exist cannot look free.
  ext4_bitmap_fill_end((int)ext4_group_clusters(sb, group), (int)(bh->b_size * 8), bh->b_bytes);
  return 0;
}

// Completion of the read started in ext4_read_block_bitmap_nowait. The uptodate bits are set
// before the unlock because waiters test them once the lock drops; a failed read sets neither,
// which ext4_wait_block_bitmap turns into -EIO. The put_bh pairs with the get_bh made before
// submission.
void end_bitmap_read(struct buffer_head *bh, int uptodate) {
  if (uptodate) {
    set_buffer_uptodate(bh);
    set_bitmap_uptodate(bh);
  }
  unlock_buffer(bh);
  put_bh(bh);
}

// During fast-commit replay the readers below hand out bitmaps without validating them.
bool replaying(struct super_block *sb) { return EXT4_SB(sb)->s_mount_state & EXT4_FC_REPLAY; }

}  // namespace

bool ext4_block_bitmap_csum_verify(struct super_block *sb, u32, const struct ext4_disk_group_desc *gd,
                                   const struct buffer_head *bh) {
  if (!ext4_has_metadata_csum(sb)) return true;
  // One bit per cluster, so 32768 clusters are summed as 4096 bytes.
  u32 c = bitmap_csum(sb, bh, EXT4_SB(sb)->s_clusters_per_group / 8);
  return csum_matches(c, gd->gd_block_bitmap_csum_lo, gd->gd_block_bitmap_csum_hi,
                      EXT4_SB(sb)->s_desc_size >= BLOCK_CSUM_HI_END);
}

void ext4_block_bitmap_csum_set(struct super_block *sb, u32, struct ext4_disk_group_desc *gd,
                                const struct buffer_head *bh) {
  if (!ext4_has_metadata_csum(sb)) return;
  u32 c = bitmap_csum(sb, bh, EXT4_SB(sb)->s_clusters_per_group / 8);
  gd->gd_block_bitmap_csum_lo = (u16)c;
  // On a shorter descriptor the high field would lie beyond its end, so it is left alone; the
  // verify side uses the same length test.
  if (EXT4_SB(sb)->s_desc_size >= BLOCK_CSUM_HI_END) gd->gd_block_bitmap_csum_hi = (u16)(c >> 16);
}

// Unlike the block-bitmap pair, the caller passes the length in bytes, and set and verify must be
// given the same one to agree.
bool ext4_inode_bitmap_csum_verify(struct super_block *sb, u32, const struct ext4_disk_group_desc *gd,
                                   const struct buffer_head *bh, u32 size) {
  if (!ext4_has_metadata_csum(sb)) return true;
  u32 c = bitmap_csum(sb, bh, size);
  return csum_matches(c, gd->gd_inode_bitmap_csum_lo, gd->gd_inode_bitmap_csum_hi,
                      EXT4_SB(sb)->s_desc_size >= INODE_CSUM_HI_END);
}

void ext4_inode_bitmap_csum_set(struct super_block *sb, u32, struct ext4_disk_group_desc *gd,
                                const struct buffer_head *bh, u32 size) {
  if (!ext4_has_metadata_csum(sb)) return;
  u32 c = bitmap_csum(sb, bh, size);
  gd->gd_inode_bitmap_csum_lo = (u16)c;
  if (EXT4_SB(sb)->s_desc_size >= INODE_CSUM_HI_END) gd->gd_inode_bitmap_csum_hi = (u16)(c >> 16);
}

// test_and_set_bit lets each kind of damage lower its free counter once per group, however often
// it is reported. No group lock is taken here, so the function can be called with the lock held,
// as init_block_bitmap does, or after its release.
void ext4_flag_group_bitmap_bad(struct super_block *sb, u32 group, unsigned int which) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_groupinfo *grp = ext4_get_group_info(sb, group);
  if (!grp) return;
  if ((which & EXT4_GROUP_INFO_BBITMAP_CORRUPT) && !test_and_set_bit(EXT4_GI_BBITMAP_CORRUPT, &grp->gi_state))
    sbi->s_free_clusters_counter -= grp->gi_free;
  if ((which & EXT4_GROUP_INFO_IBITMAP_CORRUPT) && !test_and_set_bit(EXT4_GI_IBITMAP_CORRUPT, &grp->gi_state)) {
    struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, group, nullptr);
    // Without a descriptor the group stays flagged but the inode counter is left unchanged.
    if (gd) sbi->s_free_inodes_counter -= ext4_gd_free_inodes(sb, gd);
  }
}

int ext4_validate_block_bitmap(struct super_block *sb, struct ext4_disk_group_desc *gd, u32 group,
                               struct buffer_head *bh) {
  // Quick exit without the lock; the test is repeated under it because another task may have
  // finished the checks meanwhile.
  if (bitmap_verified(bh)) return 0;
  struct ext4_groupinfo *grp = ext4_get_group_info(sb, group);
  // A group flagged earlier stops here, so a checksum failure gives -EFSBADCRC the first time and
  // -EFSCORRUPTED on later calls, without a second report.
  if (!grp || ext4_group_bbitmap_corrupt(grp)) return -EFSCORRUPTED;
  ext4_group_lock(sb, group);
  if (bitmap_verified(bh)) {
    ext4_group_unlock(sb, group);
    return 0;
  }
  if (!ext4_block_bitmap_csum_verify(sb, group, gd, bh)) {
    ext4_group_unlock(sb, group);
    ext4_error(sb, "bg %u: bad block bitmap checksum", group);
    ext4_flag_group_bitmap_bad(sb, group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
    return -EFSBADCRC;
  }
  u64 bad = 0;
  if (!metadata_marked(sb, gd, group, bh, &bad)) {
    ext4_group_unlock(sb, group);
    ext4_error(sb, "bg %u: block %llu: invalid block bitmap", group, (unsigned long long)bad);
    ext4_flag_group_bitmap_bad(sb, group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
    return -EFSCORRUPTED;
  }
  // Set after both checks and still under the lock, since a reader that sees this bit skips them.
  set_bitmap_verified(bh);
  ext4_group_unlock(sb, group);
  return 0;
}

// Returns a referenced buffer the caller must release, an ERR_PTR, or nullptr when readahead meets
// a locked buffer. A buffer marked new may still be under I/O and has to pass
// ext4_wait_block_bitmap before its bits are used.
struct buffer_head *ext4_read_block_bitmap_nowait(struct super_block *sb, u32 group, bool readahead) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, group, nullptr);
  if (!gd) return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
  u64 b = ext4_gd_block_bitmap_location(sb, gd);
  if (b <= sbi->s_disk_super->s_first_data_block || b >= ext4_blocks_count(sb)) {
    ext4_error(sb, "Invalid block bitmap block %llu in block_group %u", (unsigned long long)b, group);
    ext4_flag_group_bitmap_bad(sb, group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
    return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
  }
  struct buffer_head *bh = __getblk_gfp(sb->s_bdev, b, (unsigned int)sb->s_blocksize, __GFP_MOVABLE);
  if (!bh) {
    ext4_warning(sb, "Cannot get buffer for block bitmap - block_group = %u, block_bitmap = %llu", group,
                 (unsigned long long)b);
    return (struct buffer_head *)ERR_PTR(-ENOMEM);
  }
  if (readahead && buffer_locked(bh)) {
    brelse(bh);
    return nullptr;
  }
  if (!(buffer_uptodate(bh) && bitmap_uptodate(bh))) {
    lock_buffer(bh);
    // Tested again because another task may have filled the buffer while this one waited for its
    // lock.
    if (buffer_uptodate(bh) && bitmap_uptodate(bh)) {
      unlock_buffer(bh);
    } else {
      ext4_group_lock(sb, group);
      if (ext4_has_group_desc_csum(sb) && (gd->gd_flags & EXT4_BG_BLOCK_UNINIT)) {
        if (group == 0) {
          ext4_group_unlock(sb, group);
          unlock_buffer(bh);
          ext4_error(sb, "Block bitmap for bg 0 marked uninitialized");
          brelse(bh);
          return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
        }
        int err = init_block_bitmap(sb, bh, group, gd);
        // A bitmap that could not be computed is not marked: the next read
        // computes it again rather than taking a partial one as checked.
        if (!err) {
          set_bitmap_uptodate(bh);
          set_buffer_uptodate(bh);
          // Computed contents have no stored checksum to match, so they count as verified and the
          // validation below returns at once.
          set_bitmap_verified(bh);
        }
        ext4_group_unlock(sb, group);
        unlock_buffer(bh);
        if (err) {
          ext4_error(sb, "Failed to init block bitmap for group %u: %d", group, err);
          brelse(bh);
          return (struct buffer_head *)ERR_PTR(err);
        }
      } else {
        ext4_group_unlock(sb, group);
        if (buffer_uptodate(bh)) {
          // Read before as ordinary metadata.
          set_bitmap_uptodate(bh);
          unlock_buffer(bh);
        } else {
          // This mark tells ext4_wait_block_bitmap that the contents still need waiting for and
          // validating.
          set_buffer_new(bh);
          if (!buffer_uptodate(bh) && buffer_write_io_error(bh)) {
            // A failed write keeps the newest contents in memory.
            set_buffer_uptodate(bh);
            unlock_buffer(bh);
          } else {
            // Newly read contents must be checked again even if older ones had passed. The bit is
            // cleared before submission, as the read may complete at any moment; the buffer stays
            // locked until end_bitmap_read.
            clear_bit(BH_BITMAP_VERIFIED, &bh->b_state);
            bh->b_done = end_bitmap_read;
            get_bh(bh);
            submit_bh(REQ_OP_READ, REQ_META_IO | REQ_PRIO_IO | (readahead ? REQ_READAHEAD : 0), bh);
          }
          return bh;
        }
      }
    }
  }
  if (!replaying(sb)) {
    int err = ext4_validate_block_bitmap(sb, gd, group, bh);
    if (err) {
      brelse(bh);
      return (struct buffer_head *)ERR_PTR(err);
    }
  }
  return bh;
}

int ext4_wait_block_bitmap(struct super_block *sb, u32 group, struct buffer_head *bh) {
  // Without the mark, the nowait reader has already done what checking was due.
  if (!buffer_new(bh)) return 0;
  struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, group, nullptr);
  if (!gd) return -EFSCORRUPTED;
  wait_on_buffer(bh);
  if (!buffer_uptodate(bh)) {
    ext4_error_err(sb, EIO, "Cannot read block bitmap - block_group = %u, block_bitmap = %llu", group,
                   (unsigned long long)bh->b_blocknr);
    ext4_flag_group_bitmap_bad(sb, group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
    return -EIO;
  }
  clear_buffer_new(bh);
  return replaying(sb) ? 0 : ext4_validate_block_bitmap(sb, gd, group, bh);
}

// The blocking form of the two steps above. On success the reference passes to the caller; if
// waiting or validation fails it is dropped here.
struct buffer_head *ext4_read_block_bitmap(struct super_block *sb, u32 group) {
  struct buffer_head *bh = ext4_read_block_bitmap_nowait(sb, group, false);
  if (IS_ERR_OR_NULL(bh)) return bh;
  int err = ext4_wait_block_bitmap(sb, group, bh);
  if (err) {
    brelse(bh);
    return (struct buffer_head *)ERR_PTR(err);
  }
  return bh;
}
