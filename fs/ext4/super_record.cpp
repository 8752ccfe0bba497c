// ext4's superblock record: its checksum, the feature checks a mount makes,
// the revision upgrade, the 40-bit times, the file-size limits of each
// block size, where descriptor blocks lie, the per-flex-group counters and
// the buffer reads the mount uses.
#include "ext4.h"

#include "crypto/hash.h"
#include "nolvo/bio.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Checks and stamps the superblock record in memory, derives limits and block locations from it,
// and reads metadata blocks through the buffer cache. This routine seeds the driver's context with
// the caller's value and reads the result back from there, so a sum can be carried on from an
// earlier piece. The flex-group counters need s_log_groups_per_flex set before their array is
// sized, and are then filled by summing the group descriptors. The block readers meet in
// ext4_read_buffer_nowait, which takes a locked buffer and either unlocks it or leaves that to the
// completion handler.
u32 ext4_chksum(const struct ext4_fs_info *sbi, u32 crc, const void *data, size_t len) {
  SHASH_DESC_ON_STACK(desc, sbi->s_checksum_driver);
  desc->tfm = sbi->s_checksum_driver;
  *(u32 *)shash_desc_ctx(desc) = crc;
  int err = crypto_shash_update(desc, (const u8 *)data, (unsigned int)len);
  WARN_ON(err);
  return *(u32 *)shash_desc_ctx(desc);
}

// The sum stops just before s_checksum, so storing the result does not alter its own input.
u32 ext4_superblock_csum(const struct ext4_fs_info *sbi, const struct ext4_disk_super *es) {
  return ext4_chksum(sbi, ~0u, es, __builtin_offsetof(struct ext4_disk_super, s_checksum));
}

// The feature bit comes from es but the driver from the mount, so s_checksum_driver must be set
// before a record with the feature is verified.
bool ext4_superblock_csum_verify(const struct super_block *sb, const struct ext4_disk_super *es) {
  if (!(es->s_ro_compat_features & EXT4_FEATURE_RO_COMPAT_METADATA_CSUM)) return true;
  return es->s_checksum == ext4_superblock_csum(EXT4_SB(sb), es);
}

// Must follow the last change to a field ahead of s_checksum, or the stored sum no longer
// verifies.
void ext4_superblock_checksum_set(struct super_block *sb) {
  if (!ext4_has_metadata_csum(sb)) return;
  struct ext4_disk_super *es = EXT4_SB(sb)->s_disk_super;
  es->s_checksum = ext4_superblock_csum(EXT4_SB(sb), es);
}

// Returns 1 to go on and 0 to refuse, not an errno. Unknown incompat bits refuse even a read-only
// mount, while the ro_compat tests matter only to a mount that wants to write.
int ext4_features_acceptable(struct super_block *sb, bool read_only) {
  const struct ext4_disk_super *es = EXT4_SB(sb)->s_disk_super;
  u32 unknown = es->s_incompat_features & ~EXT4_FEATURE_INCOMPAT_SUPP;
  if (unknown) {
    ext4_msg(sb, KERN_ERR, "Couldn't mount because of unsupported optional features (%x)", unknown);
    return 0;
  }
  if (es->s_incompat_features & EXT4_FEATURE_INCOMPAT_CASEFOLD) {
    ext4_msg(sb, KERN_ERR, "Filesystem with casefold feature cannot be mounted without CONFIG_UNICODE");
    return 0;
  }
  if (read_only) return 1;
  if (es->s_ro_compat_features & EXT4_FEATURE_RO_COMPAT_READONLY) {
    ext4_msg(sb, KERN_INFO, "filesystem is read-only");
    // The mount goes on, but downgraded to read-only, which is why the later ro_compat tests can
    // be skipped.
    sb->s_flags |= SB_RDONLY;
    return 1;
  }
  unknown = es->s_ro_compat_features & ~EXT4_FEATURE_RO_COMPAT_SUPP;
  if (unknown) {
    ext4_msg(sb, KERN_ERR, "couldn't mount RDWR because of unsupported optional features (%x)", unknown);
    return 0;
  }
  if ((es->s_ro_compat_features & EXT4_FEATURE_RO_COMPAT_BIGALLOC) &&
      !(es->s_incompat_features & EXT4_FEATURE_INCOMPAT_EXTENTS)) {
    ext4_msg(sb, KERN_ERR, "Can't support bigalloc feature without extents feature\n");
    return 0;
  }
  if (es->s_ro_compat_features & (EXT4_FEATURE_RO_COMPAT_QUOTA | EXT4_FEATURE_RO_COMPAT_PROJECT)) {
    ext4_msg(sb, KERN_ERR, "The kernel was not built with CONFIG_QUOTA and CONFIG_QFMT_V2");
    return 0;
  }
  return 1;
}

void ext4_update_dynamic_rev(struct super_block *sb) {
  struct ext4_disk_super *es = EXT4_SB(sb)->s_disk_super;
  if (es->s_revision >= EXT4_DYNAMIC_REV) return;
  ext4_warning(sb, "updating to rev %d because of new feature flag, running e2fsck is recommended",
               EXT4_DYNAMIC_REV);
  // A record below the dynamic revision implies these two values, so they are written out before
  // the revision makes the fields count.
  es->s_first_inode = EXT4_GOOD_OLD_FIRST_INO;
  es->s_inode_size = EXT4_GOOD_OLD_INODE_SIZE;
  es->s_revision = EXT4_DYNAMIC_REV;
}

// Seconds are clamped to 0..2^40-1, then split: 4294967301 (2^32 + 5) gives lo 5 and hi 1, which
// ext4_time_load joins again.
void ext4_time_store(u32 *lo, u8 *hi, s64 seconds) {
  constexpr s64 limit = (1ll << 40) - 1;
  if (seconds < 0) seconds = 0;
  if (seconds > limit) seconds = limit;
  *lo = (u32)seconds;
  *hi = (u8)(seconds >> 32);
}

s64 ext4_time_load(u32 lo, u8 hi) { return (s64)lo | ((s64)hi << 32); }

s64 ext4_max_size(unsigned int blkbits, bool huge_files) {
  constexpr s64 upper = 0xFFFFFFFF000ll;
  s64 res = (s64)0xFFFFFFFFll << blkbits;
  if (!huge_files) {
    // Without huge files the block count is held in 512-byte sectors in 32 bits. With 4K blocks
    // that leaves 0xFFFFFFFF >> 3 = 536870911 blocks, just under 2 TiB. blkbits must be at least
    // 9.
    s64 sectors = (s64)(0xFFFFFFFFull >> (blkbits - 9)) << blkbits;
    if (res > sectors) res = sectors;
  }
  return res < upper ? res : upper;
}

// Takes the lowest of three bounds: what the indirect tree can map, what the block count can
// express, and the fixed upper limit.
s64 ext4_max_bitmap_size(unsigned int blkbits, bool huge_files) {
  constexpr s64 upper = 0xFFFFFFFF000ll;
  unsigned int ppb = blkbits - 2;  // log2 of block numbers per block
  u64 u = huge_files ? (1ull << 48) - 1 : 0xFFFFFFFFull >> (blkbits - 9);
  // The mapping blocks count towards the file's total too: one single, 1 + ppb double and 1 + ppb
  // + ppb^2 triple indirect, with ppb here the number itself. For 4K blocks that is 1050627.
  u -= 3 + 2 * (1ull << ppb) + (1ull << (2 * ppb));
  u <<= blkbits;
  // Twelve direct blocks plus the single, double and triple indirect ranges; 1074791436 blocks
  // when blocks are 4K.
  u64 r = (12 + (1ull << ppb) + (1ull << (2 * ppb)) + (1ull << (3 * ppb))) << blkbits;
  u64 res = r < u ? r : u;
  return (s64)(res < (u64)upper ? res : (u64)upper);
}

u64 ext4_descriptor_block_location(struct super_block *sb, u64 superblock_block, u32 n) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  const struct ext4_disk_super *es = sbi->s_disk_super;
  if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG) || n < es->s_first_meta_group)
    return superblock_block + n + 1;
  // With meta_bg, descriptor block n sits in the first group it describes: at 64 descriptors per
  // block, n = 3 lies in group 192.
  u32 group = n * sbi->s_descs_per_block;
  // The first block of the group, after the backup superblock when it has one.
  u64 block = ext4_group_first_block(sb, group);
  if (ext4_group_has_sb_backup(sb, group)) block++;
  // With 1K blocks and data starting at block 0, the superblock at byte 1024 is in block 1, so the
  // descriptors move one further, to block 2.
  if (sb->s_blocksize == 1024 && n == 0 && es->s_first_data_block == 0) block++;
  return block;
}

// ---- flex groups ----------------------------------------------------------------------------------------

int ext4_alloc_flex_group_array(struct super_block *sb, u32 group_count) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  // Rounds up to whole flex groups: 100 groups at 16 per flex give (99 >> 4) + 1 = 7, and the
  // capacity becomes 8. group_count must not be 0.
  u32 size = ((group_count - 1) >> sbi->s_log_groups_per_flex) + 1;
  if (size <= sbi->s_flex_groups_allocated) return 0;
  u32 capacity = 1;
  while (capacity < size) capacity <<= 1;
  auto **table = (struct ext4_flex_group **)kzalloc(capacity * sizeof(void *), GFP_KERNEL);
  if (!table) {
    ext4_msg(sb, KERN_ERR, "not enough memory for %d flex group pointers", (int)capacity);
    return -ENOMEM;
  }
  for (u32 i = sbi->s_flex_groups_allocated; i < capacity; i++) {
    table[i] = (struct ext4_flex_group *)kzalloc(sizeof(struct ext4_flex_group), GFP_KERNEL);
    if (!table[i]) {
      // Only the entries made here are freed; the older ones still belong to the array in use,
      // which stays untouched on failure.
      for (u32 j = sbi->s_flex_groups_allocated; j < i; j++) kfree(table[j]);
      kfree(table);
      ext4_msg(sb, KERN_ERR, "not enough memory for %d flex groups", (int)capacity);
      return -ENOMEM;
    }
  }
  struct ext4_flex_group **old = sbi->s_flex_groups;
  if (old) memcpy(table, old, sbi->s_flex_groups_allocated * sizeof(void *));
  WRITE_ONCE(sbi->s_flex_groups, table);
  sbi->s_flex_groups_allocated = capacity;
  if (old) {
    // Readers under RCU may still be walking the old pointer array, so it is freed only after a
    // grace period. The counters it pointed to live on in the new one.
    synchronize_rcu();
    kfree(old);
  }
  return 0;
}

int ext4_fill_flex_info(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  sbi->s_log_groups_per_flex = sbi->s_disk_super->s_log_groups_per_flex;
  // An out-of-range shift turns flex groups off and is reported as success.
  if (sbi->s_log_groups_per_flex < 1 || sbi->s_log_groups_per_flex > 31) {
    sbi->s_log_groups_per_flex = 0;
    return 0;
  }
  int err = ext4_alloc_flex_group_array(sb, sbi->s_group_count);
  if (err) return err;
  for (u32 i = 0; i < sbi->s_group_count; i++) {
    struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, i, nullptr);
    struct ext4_flex_group *fg = sbi->s_flex_groups[i >> sbi->s_log_groups_per_flex];
    // These add to zeroed counters, so a second run over the same array would count each group
    // twice.
    atomic_add((int)ext4_gd_free_inodes(sb, gd), &fg->free_inodes);
    atomic64_add(ext4_gd_free_clusters(sb, gd), &fg->free_clusters);
    atomic_add((int)ext4_gd_used_dirs(sb, gd), &fg->used_dirs);
  }
  return 0;
}

void ext4_free_flex_groups(struct ext4_fs_info *sbi) {
  if (!sbi->s_flex_groups) return;
  for (u32 i = 0; i < sbi->s_flex_groups_allocated; i++) kfree(sbi->s_flex_groups[i]);
  kfree(sbi->s_flex_groups);
  sbi->s_flex_groups = nullptr;
  sbi->s_flex_groups_allocated = 0;
}

// ---- buffer reads -----------------------------------------------------------------------------------------

// A buffer whose only fault is an earlier failed write counts as read.
static bool ext4_buffer_uptodate(struct buffer_head *bh) {
  // The memory copy is newer than the disk after a failed write; reading again would replace it
  // with old contents.
  if (!buffer_uptodate(bh) && buffer_write_io_error(bh)) set_buffer_uptodate(bh);
  return buffer_uptodate(bh);
}

void ext4_read_buffer_nowait(struct buffer_head *bh, unsigned int op_flags, ext4_read_done done) {
  if (ext4_buffer_uptodate(bh)) {
    unlock_buffer(bh);
    return;
  }
  // Contents read again are checked again.
  clear_bit(BH_BITMAP_VERIFIED, &bh->b_state);
  bh->b_done = done ? done : end_buffer_read_sync;
  // This reference belongs to the read in flight and is dropped by end_buffer_read_sync; a handler
  // passed as done must drop it as well.
  get_bh(bh);
  submit_bh(REQ_OP_READ, op_flags, bh);
}

// The caller must hold the buffer lock. Waiting also works when no read was needed, as the buffer
// is then already unlocked.
int ext4_read_locked_buffer(struct buffer_head *bh, unsigned int op_flags, ext4_read_done done) {
  ext4_read_buffer_nowait(bh, op_flags, done);
  wait_on_buffer(bh);
  return ext4_buffer_uptodate(bh) ? 0 : -EIO;
}

// Without wait, 0 means only that the read was started or not needed; a failure shows up later in
// the buffer state.
int ext4_read_buffer_lock(struct buffer_head *bh, unsigned int op_flags, bool wait) {
  lock_buffer(bh);
  if (!wait) {
    ext4_read_buffer_nowait(bh, op_flags);
    return 0;
  }
  return ext4_read_locked_buffer(bh, op_flags);
}

// Returns a referenced buffer or an ERR_PTR, never null, so callers must test with IS_ERR.
struct buffer_head *ext4_sb_read_block_gfp(struct super_block *sb, u64 block, unsigned int op_flags, gfp_t gfp) {
  struct buffer_head *bh = __getblk_gfp(sb->s_bdev, block, (unsigned int)sb->s_blocksize, gfp);
  if (!bh) return (struct buffer_head *)ERR_PTR(-ENOMEM);
  if (ext4_buffer_uptodate(bh)) return bh;
  int err = ext4_read_buffer_lock(bh, REQ_META_IO | op_flags, true);
  if (err) {
    brelse(bh);
    return (struct buffer_head *)ERR_PTR(err);
  }
  return bh;
}

struct buffer_head *ext4_sb_read_block(struct super_block *sb, u64 block, unsigned int op_flags) {
  return ext4_sb_read_block_gfp(sb, block, op_flags, __GFP_MOVABLE);
}

struct buffer_head *ext4_sb_read_block_unmovable(struct super_block *sb, u64 block) {
  return ext4_sb_read_block_gfp(sb, block, 0, 0);
}

void ext4_sb_readahead_unmovable(struct super_block *sb, u64 block) {
  struct buffer_head *bh = __getblk_gfp(sb->s_bdev, block, (unsigned int)sb->s_blocksize, 0);
  if (!bh) return;
  // Readahead is optional: a buffer locked by someone else is skipped rather than waited for. The
  // read holds its own reference, so the one taken here can go at once.
  if (trylock_buffer(bh)) ext4_read_buffer_nowait(bh, REQ_META_IO | REQ_READAHEAD);
  brelse(bh);
}
