// ext4 inode allocation: reading and checking inode bitmaps, choosing the
// group for a new inode (top-level directories spread over the filesystem,
// everything else kept near its parent and flex group), taking a free bit
// with the descriptor, flex-group and global counters, initialising the new
// in-memory inode; freeing an inode's bit and fetching orphan inodes;
// marking an inode used during fast-commit replay and zeroing the unused
// part of an inode table.
#include "ext4.h"
#include "ext4_dir.h"
#include "nolvo/bio.h"
#include "nolvo/bitops.h"
#include "nolvo/blk_mq.h"
#include "nolvo/blkdev.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/fs_attr.h"
#include "nolvo/printk.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/random.h"
#include "nolvo/sched.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"

namespace {

constexpr u32 EXT4_TOPDIR_FL = 0x20000;
constexpr u32 EXT4_PROJINHERIT_FL = 0x20000000;
// Masks for the directory's flags that a new inode takes over, used in __ext4_new_inode. The
// directory mask includes EXT4_PROJINHERIT_FL, so subdirectories go on passing the project down,
// and the regular-file mask leaves it out. EXT4_TOPDIR_FL is in none of the three: a directory
// below a top-level one is not itself top-level.
constexpr u32 DIR_FLAGS_INHERITED = 0x6201C4CF, REG_FLAGS_INHERITED = 0x0200C4CF, OTHER_FLAGS_INHERITED = 0xC0;
constexpr u32 SHUTDOWN_BIT = 1u << 1;

bool replaying(struct super_block *sb) { return EXT4_SB(sb)->s_mount_state & EXT4_FC_REPLAY; }
bool bitmap_verified(const struct buffer_head *bh) { return test_bit(BH_BITMAP_VERIFIED, &bh->b_state); }
void set_bitmap_verified(struct buffer_head *bh) { set_bit(BH_BITMAP_VERIFIED, &bh->b_state); }
bool bitmap_uptodate(const struct buffer_head *bh) { return test_bit(BH_BITMAP_UPTODATE, &bh->b_state); }
void set_bitmap_uptodate(struct buffer_head *bh) { set_bit(BH_BITMAP_UPTODATE, &bh->b_state); }

// Completion handler for the read that ext4_read_inode_bitmap submits. The flags must be set
// before unlock_buffer, because the waiter wakes there and tests buffer_uptodate at once. put_bh
// drops the extra reference taken just before the read was submitted.
void end_inode_bitmap_read(struct buffer_head *bh, int uptodate) {
  if (uptodate) {
    set_buffer_uptodate(bh);
    set_bitmap_uptodate(bh);
  }
  unlock_buffer(bh);
  put_bh(bh);
}

// Checks the bitmap's checksum once per buffer and remembers the result in a buffer flag, so later
// callers return without the group lock. Returns 0, -EFSCORRUPTED when the group is already
// flagged or has no group info, or -EFSBADCRC on a mismatch. Replay skips the check altogether.
int validate_inode_bitmap(struct super_block *sb, struct ext4_disk_group_desc *gd, u32 group,
                          struct buffer_head *bh) {
  if (replaying(sb) || bitmap_verified(bh)) return 0;
  struct ext4_groupinfo *grp = ext4_get_group_info(sb, group);
  if (!grp || ext4_group_ibitmap_corrupt(grp)) return -EFSCORRUPTED;
  ext4_group_lock(sb, group);
  // Another task may have verified the buffer while this one waited for the lock, so the flag is
  // tested again before the checksum is computed.
  if (bitmap_verified(bh)) {
    ext4_group_unlock(sb, group);
    return 0;
  }
  if (!ext4_inode_bitmap_csum_verify(sb, group, gd, bh, EXT4_SB(sb)->s_inodes_per_group / 8)) {
    ext4_group_unlock(sb, group);
    ext4_report_fs_error(sb, "ext4_validate_inode_bitmap", __LINE__, 0, 0,
                         "Corrupt inode bitmap - block_group = %u, inode_bitmap = %llu", group,
                         (unsigned long long)bh->b_blocknr);
    // Flagging the group makes the allocation and freeing paths below pass it by, so one bad
    // bitmap costs one group and not the whole filesystem.
    ext4_flag_group_bitmap_bad(sb, group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
    return -EFSBADCRC;
  }
  set_bitmap_verified(bh);
  ext4_group_unlock(sb, group);
  return 0;
}

// Free inodes, free clusters and used directories of one group or, with
// flex groups, of one flex group.
struct group_stats {
  u32 free_inodes;
  u64 free_clusters;
  u32 used_dirs;
};

// The meaning of g depends on flex_size: above 1 it is a flex group index, otherwise a group
// number. The figures are read without the group lock, so they serve only to rank candidates; the
// free bit itself is claimed later under the lock.
void get_stats(struct super_block *sb, u32 g, int flex_size, struct group_stats *st) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (flex_size > 1) {
    struct ext4_flex_group *fg = g < sbi->s_flex_groups_allocated ? sbi->s_flex_groups[g] : nullptr;
    if (fg) {
      st->free_inodes = (u32)atomic_read(&fg->free_inodes);
      st->free_clusters = (u64)atomic64_read(&fg->free_clusters);
      st->used_dirs = (u32)atomic_read(&fg->used_dirs);
      return;
    }
  }
  struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, g, nullptr);
  if (gd) {
    st->free_inodes = ext4_gd_free_inodes(sb, gd);
    st->free_clusters = ext4_gd_free_clusters(sb, gd);
    st->used_dirs = ext4_gd_used_dirs(sb, gd);
  } else {
    // Without a descriptor the group looks full, so no search picks it.
    st->free_inodes = 0;
    st->free_clusters = 0;
    st->used_dirs = 0;
  }
}

u32 desc_free_inodes(struct super_block *sb, u32 g) {
  struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, g, nullptr);
  return gd ? ext4_gd_free_inodes(sb, gd) : 0;
}

u32 desc_free_clusters(struct super_block *sb, u32 g) {
  struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, g, nullptr);
  return gd ? ext4_gd_free_clusters(sb, gd) : 0;
}

// Clamps a running counter that is momentarily negative to zero. The callers divide the result as
// an unsigned number, where -1 would turn into an enormous average that no group could meet.
s64 counter(s64 v) { return v < 0 ? 0 : v; }

// Keeps the flex group totals in step with the descriptors. The arguments are signed deltas:
// allocating a directory passes -1 and 1, freeing it passes 1 and -1. Does nothing when flex
// groups are off or the entry was never allocated.
void add_flex(struct super_block *sb, u32 group, int inodes, int dirs) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (sbi->s_log_groups_per_flex == 0 || !sbi->s_flex_groups) return;
  u32 f = group >> sbi->s_log_groups_per_flex;
  if (f >= sbi->s_flex_groups_allocated || !sbi->s_flex_groups[f]) return;
  if (inodes) atomic_add(inodes, &sbi->s_flex_groups[f]->free_inodes);
  if (dirs) atomic_add(dirs, &sbi->s_flex_groups[f]->used_dirs);
}

// The first free bit at or after *pos; on a journal-less filesystem an
// inode deleted within the last minute (six while its table block is still
// dirty) is passed over while another is free.
bool inode_bit_search(struct super_block *sb, u32 group, struct buffer_head *bitmap, u32 *pos) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  const unsigned long *bits = (const unsigned long *)bitmap->b_bytes;
  u32 ipg = sbi->s_inodes_per_group;
  u32 bit = (u32)find_next_zero_bit(bits, ipg, *pos);
  if (bit >= ipg) return false;
  // With a journal the first clear bit is good enough, and the deletion times below are not
  // consulted.
  if (sbi->s_journal) {
    *pos = bit;
    return true;
  }
  // Remembers the first recently deleted bit passed over; ~0u means none so far. It is the
  // fallback when every remaining free bit is recent.
  u32 recent = ~0u;
  struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, group, nullptr);
  s64 now = ktime_get_real_seconds();
  while (bit < ipg && gd) {
    u32 per_block = (u32)(sb->s_blocksize / sbi->s_inode_size);
    // Finds the table block holding the inode. With 4096-byte blocks and 256-byte inodes there are
    // 16 per block, so bit 35 lies in table block 2, at byte 3 * 256 = 768.
    u64 blk = ext4_gd_inode_table_location(sb, gd) + bit / per_block;
    // Looks only in the buffer cache and never reads the disk. An inode whose table block is not
    // cached counts as not recently deleted and is taken.
    struct buffer_head *bh = sb_find_get_block(sb, blk);
    bool skip = false;
    if (bh) {
      if (buffer_uptodate(bh)) {
        const struct ext4_disk_inode *raw =
            (const struct ext4_disk_inode *)(bh->b_bytes + (bit % per_block) * sbi->s_inode_size);
        s64 d = raw->i_delete_time;
        s64 window = buffer_dirty(bh) ? 360 : 60;
        // A zero time means the inode was never deleted. A time that is not yet in the past is
        // ignored too, so a clock that was set back does not hold inodes out of use.
        skip = d && d < now && now < d + window;
      }
      brelse(bh);
    }
    if (!skip) break;
    if (recent == ~0u) recent = bit;
    bit = (u32)find_next_zero_bit(bits, ipg, bit + 1);
  }
  if (bit >= ipg || !gd) {
    if (recent == ~0u) return false;
    bit = recent;
  }
  *pos = bit;
  return true;
}

// A directory counts as top-level when its parent is the root or carries the top-directory flag.
// Those are the ones ext4_find_group_spread scatters over the disk.
bool is_topdir(struct super_block *sb, struct inode *parent) {
  return parent == d_inode(sb->s_root) || (EXT4_I(parent)->i_flags & EXT4_TOPDIR_FL);
}

// Fallback over single groups: from the parent's group the first with at
// least the average number of free inodes, then any with one.
int find_group_fallback(struct super_block *sb, u32 parent_group, u32 *group) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u32 n = sbi->s_group_count;
  // With 3 groups holding 0, 10 and 2 free inodes the average is 4, so the first pass accepts only
  // the second group. If the counter overstates what the descriptors hold, the first pass may find
  // nothing, and the second runs with a threshold of 0, where a single free inode is enough.
  u32 avefreei = (u32)(counter(sbi->s_free_inodes_counter) / n);
  for (;;) {
    for (u32 i = 0; i < n; i++) {
      u32 g = (parent_group + i) % n;
      u32 fi = desc_free_inodes(sb, g);
      if (fi && fi >= avefreei) {
        *group = g;
        return 0;
      }
    }
    if (avefreei == 0) return -ENOSPC;
    avefreei = 0;
  }
}

}  // namespace

// Returns the group's inode bitmap, read, checked and with a reference the caller must drop with
// brelse, or an ERR_PTR, never null. A group never used for inodes has its bitmap built in memory
// without a disk read.
struct buffer_head *ext4_read_inode_bitmap(struct super_block *sb, u32 group) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, group, nullptr);
  if (!gd) return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
  u64 b = ext4_gd_inode_bitmap_location(sb, gd);
  // The location comes from the descriptor on disk. A block at or before the first data block, or
  // past the end of the filesystem, cannot hold a bitmap, so the group is flagged before anything
  // is read from there.
  if (b <= sbi->s_disk_super->s_first_data_block || b >= ext4_blocks_count(sb)) {
    ext4_error(sb, "Invalid inode bitmap blk %llu in block_group %u", (unsigned long long)b, group);
    ext4_flag_group_bitmap_bad(sb, group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
    return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
  }
  struct buffer_head *bh = sb_getblk(sb, b);
  if (!bh) {
    ext4_warning(sb, "Cannot read inode bitmap - block_group = %u, inode_bitmap = %llu", group,
                 (unsigned long long)b);
    return (struct buffer_head *)ERR_PTR(-ENOMEM);
  }
  // Two flags are needed: the buffer flag says the block's bytes are valid, the bitmap flag that
  // they have been set up as an inode bitmap. The test is repeated under the buffer lock because
  // another task may have finished the work in between.
  if (!(buffer_uptodate(bh) && bitmap_uptodate(bh))) {
    lock_buffer(bh);
    if (buffer_uptodate(bh) && bitmap_uptodate(bh)) {
      unlock_buffer(bh);
    } else {
      // The group lock keeps the uninitialised flag steady while it is tested and the bitmap is
      // built, since __ext4_new_inode clears that flag under the same lock.
      ext4_group_lock(sb, group);
      if (ext4_has_group_desc_csum(sb) && (gd->gd_flags & EXT4_BG_INODE_UNINIT)) {
        // Group 0 holds the reserved inodes, which are in use from the start, so its bitmap can
        // never be legitimately uninitialised. Building an empty one would offer those inodes as
        // free.
        if (group == 0) {
          ext4_group_unlock(sb, group);
          unlock_buffer(bh);
          ext4_error(sb, "Inode bitmap for bg 0 marked uninitialized");
          brelse(bh);
          return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
        }
        memset(bh->b_bytes, 0, (sbi->s_inodes_per_group + 7) / 8);
        // Sets the bits past the last inode up to the end of the block. With 8192 inodes per group
        // and 4096-byte blocks, bits 8192 to 32767 become 1, so none of them can pass for a free
        // inode.
        ext4_bitmap_fill_end((int)sbi->s_inodes_per_group, (int)sb->s_blocksize * 8, bh->b_bytes);
        set_bitmap_uptodate(bh);
        set_buffer_uptodate(bh);
        // A bitmap built here has nothing on disk to be checked against, so it is marked verified
        // and returned without going through validate_inode_bitmap.
        set_bitmap_verified(bh);
        ext4_group_unlock(sb, group);
        unlock_buffer(bh);
        return bh;
      }
      ext4_group_unlock(sb, group);
      // The block's contents are already in memory and only the bitmap flag was missing, so no
      // read is needed. The checksum is still verified below.
      if (buffer_uptodate(bh)) {
        set_bitmap_uptodate(bh);
        unlock_buffer(bh);
      } else {
        // Fresh contents are about to arrive, so an earlier verification no longer counts.
        clear_bit(BH_BITMAP_VERIFIED, &bh->b_state);
        bh->b_done = end_inode_bitmap_read;
        // This reference belongs to the read and is dropped by end_inode_bitmap_read; the caller's
        // own reference from sb_getblk stays.
        get_bh(bh);
        submit_bh(REQ_OP_READ, REQ_META_IO | REQ_PRIO_IO, bh);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh)) {
          brelse(bh);
          ext4_error_err(sb, EIO, "Cannot read inode bitmap - block_group = %u, inode_bitmap = %llu", group,
                         (unsigned long long)b);
          ext4_flag_group_bitmap_bad(sb, group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
          return (struct buffer_head *)ERR_PTR(-EIO);
        }
      }
    }
  }
  int err = validate_inode_bitmap(sb, gd, group, bh);
  if (err) {
    brelse(bh);
    return (struct buffer_head *)ERR_PTR(err);
  }
  return bh;
}

// Chooses a group for a new directory. Under a top-level parent it takes the group or flex group
// with the fewest directories among those of at least average free space; elsewhere it takes the
// first one, starting near the parent, that is not much worse than average. ext4_find_group_near
// also ends here when the nearby flex groups are full.
int ext4_find_group_spread(struct super_block *sb, struct inode *parent, u32 *group, unsigned short mode,
                           const struct hashed_name *name) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u32 ngroups = sbi->s_group_count;
  u32 parent_group = EXT4_I(parent)->i_home_group;
  int flex_size = sbi->s_log_groups_per_flex && sbi->s_flex_groups ? 1 << sbi->s_log_groups_per_flex : 1;
  u32 n = ngroups, pg = parent_group;
  if (flex_size > 1) {
    // Rounds up so that a partial last flex group counts: 100 groups in flex groups of 16 give
    // (100 + 15) >> 4 = 7. From here on n, pg and the averages are in flex groups when flex_size
    // is above 1.
    n = (ngroups + flex_size - 1) >> sbi->s_log_groups_per_flex;
    pg >>= sbi->s_log_groups_per_flex;
  }
  u64 avefreei = (u64)counter(sbi->s_free_inodes_counter) / n;
  u64 avefreec = (u64)counter(sbi->s_free_clusters_counter) / n;
  u64 ndirs = (u64)counter(sbi->s_dirs_counter);
  struct group_stats st;
  u32 chosen = ~0u;
  if (S_ISDIR(mode) && is_topdir(sb, parent)) {
    u32 start;
    // Hashing the name with the filesystem's seed makes the starting point repeatable: the same
    // name starts at the same group. Without a name the start is random.
    if (name) {
      struct ext4_dx_hash_info hinfo = {};
      hinfo.hash_version = EXT4_DX_HASH_HALF_MD4;
      hinfo.seed = sbi->s_hash_seed;
      ext4_dir_name_hash(parent, (const u8 *)name->name, (int)name->len, &hinfo);
      start = hinfo.hash;
    } else {
      start = get_random_u32();
    }
    start %= n;
    u32 best_dirs = sbi->s_inodes_per_group;
    for (u32 i = 0; i < n; i++) {
      u32 g = (start + i) % n;
      get_stats(sb, g, flex_size, &st);
      // The test is strict, so among equals the first one met after the start wins, and different
      // starting points spread directories over equally loaded groups.
      if (!st.free_inodes || st.used_dirs >= best_dirs) continue;
      if (st.free_inodes < avefreei || st.free_clusters < avefreec) continue;
      chosen = g;
      best_dirs = st.used_dirs;
    }
  } else {
    u64 ipg = sbi->s_inodes_per_group, cpg = sbi->s_clusters_per_group;
    // Limits for a nested directory. With 1000 directories, 10 flex groups of 16 and 8192 inodes
    // per group, a flex group may hold fewer than 100 + 8192 * 16 / 16 = 8292 directories. An
    // average of 100000 free inodes lowers the minimum to 100000 - 32768 = 67232.
    u64 max_dirs = ndirs / n + ipg * (u64)flex_size / 16;
    s64 min_inodes = (s64)avefreei - (s64)(ipg * (u64)flex_size / 4);
    if (min_inodes < 1) min_inodes = 1;
    // May go negative, in which case free clusters rule out nothing. That is why the comparisons
    // below are signed.
    s64 min_clusters = (s64)avefreec - (s64)(cpg * (u64)flex_size / 4);
    u32 hint = EXT4_I(parent)->i_alloc_group_hint;
    // The group that last served this directory is preferred to its own home group, so its
    // children stay together. The hint is stored as a group number and has to be scaled to a flex
    // group; ~0u means there is none yet.
    u32 start = hint != ~0u ? (flex_size > 1 ? hint >> sbi->s_log_groups_per_flex : hint) : pg;
    if (start >= n) start = 0;
    for (u32 i = 0; i < n; i++) {
      u32 g = (start + i) % n;
      get_stats(sb, g, flex_size, &st);
      if (st.used_dirs < max_dirs && (s64)st.free_inodes >= min_inodes && (s64)st.free_clusters >= min_clusters) {
        chosen = g;
        break;
      }
    }
  }
  if (chosen != ~0u) {
    if (flex_size == 1) {
      *group = chosen;
      return 0;
    }
    // Turns the flex group back into a real group: flex group 3 of size 16 starts at group 48. The
    // last flex group may be short, hence the second bound.
    u32 first = chosen << sbi->s_log_groups_per_flex;
    for (u32 g = first; g < first + (u32)flex_size && g < ngroups; g++) {
      if (desc_free_inodes(sb, g)) {
        *group = g;
        return 0;
      }
    }
  }
  // Reached when nothing met the limits, or when the chosen flex group's total promised inodes
  // that its descriptors do not show. The fallback works in single groups, so it gets parent_group
  // and not the scaled pg.
  return find_group_fallback(sb, parent_group, group);
}

// Chooses a group for an inode that should live close to its parent. With flex groups it tries the
// parent's flex group, then the one last allocated from, and then the spreading rule. Without them
// it tries the parent's group, a hashed sequence, and finally every group in turn.
int ext4_find_group_near(struct super_block *sb, struct inode *parent, u32 *group, unsigned short mode) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u32 n = sbi->s_group_count;
  u32 parent_group = EXT4_I(parent)->i_home_group;
  if (sbi->s_log_groups_per_flex && sbi->s_flex_groups) {
    u32 f = 1u << sbi->s_log_groups_per_flex;
    u32 hint = EXT4_I(parent)->i_alloc_group_hint;
    // Masks the group down to the first of its flex group: with f = 16, group 37 gives 32, and
    // groups 32 to 47 are searched.
    u32 p = parent_group & ~(f - 1);
    for (int round = 0; round < 2; round++) {
      for (u32 g = p; g < p + f && g < n; g++) {
        if (desc_free_inodes(sb, g)) {
          *group = g;
          return 0;
        }
      }
      if (hint == ~0u || round) break;
      p = hint & ~(f - 1);
    }
    // The spreading rule with no name never treats the file as a top-level directory.
    return ext4_find_group_spread(sb, parent, group, S_ISDIR(mode) ? (unsigned short)S_IFREG : mode, nullptr);
  }
  if (desc_free_inodes(sb, parent_group) && desc_free_clusters(sb, parent_group)) {
    *group = parent_group;
    return 0;
  }
  // Adding the parent's inode number gives directories that share a full group different starting
  // points, so their files do not all spill into the same next group.
  u32 g = (u32)(((u64)parent_group + parent->i_ino) % n);
  // The step doubles each time, so the probes fall 1, 3, 7, 15 and so on past the start. Both g
  // and i are below n, so a single subtraction is enough to wrap. These probes want free clusters
  // as well as a free inode.
  for (u32 i = 1; i < n; i <<= 1) {
    g += i;
    if (g >= n) g -= n;
    if (desc_free_inodes(sb, g) && desc_free_clusters(sb, g)) {
      *group = g;
      return 0;
    }
  }
  // Last resort: every group once, ending with the parent's own, asking only for a free inode. The
  // file's data may then have to go to another group.
  g = parent_group;
  for (u32 i = 0; i < n; i++) {
    if (++g >= n) g = 0;
    if (desc_free_inodes(sb, g)) {
      *group = g;
      return 0;
    }
  }
  return -ENOSPC;
}

namespace {

// Takes the group's block bitmap out of its never-initialised state once an
// inode lives in the group.
int init_block_bitmap_for_inode(handle_t *handle, struct super_block *sb, u32 group,
                                struct ext4_disk_group_desc *gd) {
  struct buffer_head *bb = ext4_read_block_bitmap(sb, group);
  if (IS_ERR(bb)) return (int)PTR_ERR(bb);
  if (!bb) return -EIO;
  int err = ext4_journal_get_write_access(handle, bb);
  if (!err) {
    ext4_group_lock(sb, group);
    // Tested again under the lock because another task may have initialised the group since the
    // caller looked; doing it twice would reset the free cluster count over later allocations.
    if (gd->gd_flags & EXT4_BG_BLOCK_UNINIT) {
      gd->gd_flags &= (u16)~EXT4_BG_BLOCK_UNINIT;
      ext4_gd_set_free_clusters(sb, gd, ext4_group_free_clusters_after_init(sb, group, gd));
      ext4_block_bitmap_csum_set(sb, group, gd, bb);
      // The descriptor's checksum comes last, because it covers the flags, the count and the
      // bitmap checksum set just before.
      ext4_gd_update_checksum(sb, group, gd);
    }
    ext4_group_unlock(sb, group);
    err = ext4_handle_dirty_metadata(handle, nullptr, bb);
  }
  brelse(bb);
  return err;
}

}  // namespace

// Allocates an inode in or near dir and returns it hashed, locked as new and marked dirty, or an
// ERR_PTR. If *handlep is null a handle is started once a free bit is found and left in *handlep,
// on failure too, so the caller must stop it. The caller also fills in the rest and unlocks the
// inode.
struct inode *__ext4_new_inode(handle_t **handlep, struct inode *dir, unsigned short mode,
                               const struct hashed_name *name, u32 goal, const u32 *owner, u32 i_flags,
                               int handle_type, unsigned int line, int credits) {
  // A directory without links has been removed, and nothing may be created in it.
  if (!dir || !dir->i_nlink) return (struct inode *)ERR_PTR(-EPERM);
  struct super_block *sb = dir->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (sbi->s_ext4_flags & SHUTDOWN_BIT) return (struct inode *)ERR_PTR(-EIO);
  struct inode *inode = new_inode(sb);
  if (!inode) return (struct inode *)ERR_PTR(-ENOMEM);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  u32 ngroups = sbi->s_group_count, ipg = sbi->s_inodes_per_group;
  u32 max_ino = sbi->s_disk_super->s_inode_count;
  struct buffer_head *bitmap = nullptr, *gd_bh = nullptr;
  struct ext4_disk_group_desc *gd = nullptr;
  u32 group = 0, bit = 0;
  bool inserted = false, taken = false;
  int err = 0;

  // The owner and the project.
  if (owner) {
    inode->i_mode = mode;
    inode->i_uid = owner[0];
    inode->i_gid = owner[1];
  } else if (test_opt(sb, EXT4_MOUNT_GRPID)) {
    inode->i_mode = mode;
    inode->i_uid = current_cred()->fsuid;
    inode->i_gid = dir->i_gid;
  } else {
    inode_init_owner(inode, dir, mode);
  }
  ei->i_project_id = ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_PROJECT) &&
                             (EXT4_I(dir)->i_flags & EXT4_PROJINHERIT_FL)
                         ? EXT4_I(dir)->i_project_id
                         : 0;
  if (!(i_flags & EXT4_EA_INODE_FL) && (EXT4_I(dir)->i_flags & EXT4_ENCRYPT_FL)) {
    err = -EOPNOTSUPP;
    goto fail;
  }

  // The group to start from.
  if (!goal) goal = sbi->s_inode_goal;
  // Inode numbers start at 1 and bits at 0: with 8192 inodes per group, goal 8200 becomes group 1,
  // bit 7. A goal beyond the last inode is ignored and the usual choice applies.
  if (goal && goal <= max_ino) {
    group = (goal - 1) / ipg;
    bit = (goal - 1) % ipg;
    err = 0;
  } else if (S_ISDIR(mode)) {
    err = ext4_find_group_spread(sb, dir, &group, mode, name);
  } else {
    err = ext4_find_group_near(sb, dir, &group, mode);
  }
  // Remembered in the directory so that its next allocation starts its search here.
  EXT4_I(dir)->i_alloc_group_hint = group;
  if (err) {
    err = -ENOSPC;
    goto fail;
  }

  // Visits each group at most once, wrapping at the end. Only the first visit uses the goal's bit;
  // later groups are searched from bit 0.
  for (u32 i = 0; i < ngroups; i++) {
    if (i) {
      group = group + 1 == ngroups ? 0 : group + 1;
      bit = 0;
    }
    gd = ext4_get_group_desc(sb, group, &gd_bh);
    if (!gd) {
      err = -EIO;
      goto fail;
    }
    struct ext4_groupinfo *grp = ext4_get_group_info(sb, group);
    if (!ext4_gd_free_inodes(sb, gd)) continue;
    if (!replaying(sb) && grp && ext4_group_ibitmap_corrupt(grp)) continue;
    brelse(bitmap);
    bitmap = ext4_read_inode_bitmap(sb, group);
    if (IS_ERR(bitmap)) {
      // The error pointer must not survive, since the next round and the exit paths pass bitmap to
      // brelse. An unreadable group is merely skipped.
      bitmap = nullptr;
      continue;
    }
    if (!replaying(sb) && grp && ext4_group_ibitmap_corrupt(grp)) continue;
    while (bit < ipg && inode_bit_search(sb, group, bitmap, &bit)) {
      // Reserved inodes must be marked used. With a first usable inode of 11, a clear bit from 0
      // to 9 in group 0 means the bitmap is damaged, so the group is flagged and left.
      if (group == 0 && bit + 1 < sbi->s_first_ino) {
        ext4_error(sb, "reserved inode found cleared - inode=%u", bit + 1);
        ext4_flag_group_bitmap_bad(sb, group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
        break;
      }
      // The handle is started only once there is a candidate, so a full filesystem costs no
      // transaction. It is reused if the search moves on.
      if (!*handlep) {
        if (credits <= 0) {
          ext4_error(sb, "%s:%u: inode allocation without credits", "__ext4_new_inode", line);
          err = -EIO;
          goto fail;
        }
        *handlep = __ext4_journal_start_sb(sb, line, handle_type, credits, 0, 0);
        // The caller must not find an error pointer where it expects a handle to stop, so *handlep
        // is reset to null on failure.
        if (IS_ERR(*handlep)) {
          err = (int)PTR_ERR(*handlep);
          *handlep = nullptr;
          ext4_report_errno(sb, "__ext4_new_inode", __LINE__, err);
          goto fail;
        }
      }
      err = ext4_journal_get_write_access(*handlep, bitmap);
      if (err) {
        ext4_report_errno(sb, "__ext4_new_inode", __LINE__, err);
        goto fail;
      }
      ext4_group_lock(sb, group);
      unsigned long *bits = (unsigned long *)bitmap->b_bytes;
      // The search ran without the group lock, so the bit may have been taken meanwhile. In that
      // case the next clear bit is looked for while the lock is held; failing that, the loop
      // searches on from the following bit.
      if (!test_and_set_bit(bit, bits)) {
        taken = true;
      } else {
        u32 other = (u32)find_next_zero_bit(bits, ipg, bit);
        if (other < ipg && !test_and_set_bit(other, bits)) {
          bit = other;
          taken = true;
        }
      }
      ext4_group_unlock(sb, group);
      if (taken) break;
      bit++;
    }
    if (taken) break;
  }
  if (!taken) {
    err = -ENOSPC;
    goto fail;
  }
  {
    handle_t *handle = *handlep;
    err = ext4_handle_dirty_metadata(handle, nullptr, bitmap);
    if (!err) err = ext4_journal_get_write_access(handle, gd_bh);
    // An inode in the group means its blocks will be used too, so the block bitmap has to be
    // initialised before the descriptor is updated below.
    if (!err && ext4_has_group_desc_csum(sb) && (gd->gd_flags & EXT4_BG_BLOCK_UNINIT))
      err = init_block_bitmap_for_inode(handle, sb, group, gd);
    if (err) {
      ext4_report_errno(sb, "__ext4_new_inode", __LINE__, err);
      goto fail;
    }
    struct ext4_groupinfo *grp = ext4_get_group_info(sb, group);
    bool csum = ext4_has_group_desc_csum(sb);
    // ext4_init_inode_table holds this semaphore for writing while it zeroes the unused part of
    // the table. Holding it for reading keeps the never-used count from changing under that pass,
    // which could otherwise wipe an inode just allocated. It is taken before the group lock.
    if (csum && grp && !replaying(sb)) down_read(&grp->alloc_sem);
    ext4_group_lock(sb, group);
    if (csum) {
      // The count says how many inodes at the end of the table were never used. With 8192 per
      // group and 8000 unused, 192 are in use; taking bit 200 moves the mark to 8192 - 201 = 7991.
      // A bit below the mark leaves it alone.
      u32 used = ipg - ext4_gd_itable_unused(sb, gd);
      if (gd->gd_flags & EXT4_BG_INODE_UNINIT) {
        gd->gd_flags &= (u16)~EXT4_BG_INODE_UNINIT;
        used = 0;
      }
      if (bit + 1 > used) ext4_gd_set_itable_unused(sb, gd, ipg - (bit + 1));
    }
    ext4_gd_set_free_inodes(sb, gd, ext4_gd_free_inodes(sb, gd) - 1);
    if (S_ISDIR(mode)) ext4_gd_set_used_dirs(sb, gd, ext4_gd_used_dirs(sb, gd) + 1);
    if (csum) {
      // The bitmap's checksum is stored in the descriptor, so it must be set before the
      // descriptor's own checksum is computed.
      ext4_inode_bitmap_csum_set(sb, group, gd, bitmap, ipg / 8);
      ext4_gd_update_checksum(sb, group, gd);
    }
    ext4_group_unlock(sb, group);
    if (csum && grp && !replaying(sb)) up_read(&grp->alloc_sem);
    err = ext4_handle_dirty_metadata(handle, nullptr, gd_bh);
    if (err) {
      ext4_report_errno(sb, "__ext4_new_inode", __LINE__, err);
      goto fail;
    }
    sbi->s_free_inodes_counter--;
    if (S_ISDIR(mode)) sbi->s_dirs_counter++;
    add_flex(sb, group, -1, S_ISDIR(mode) ? 1 : 0);

    // The in-memory inode.
    inode->i_ino = (unsigned long)group * ipg + bit + 1;
    inode->i_blocks = 0;
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
    ei->i_create_time = inode->i_mtime;
    memset(ei->i_block_area, 0, sizeof(ei->i_block_area));
    ei->i_dir_lookup_start = 0;
    ei->i_disksize = 0;
    u32 mask = S_ISDIR(mode) ? DIR_FLAGS_INHERITED : S_ISREG(mode) ? REG_FLAGS_INHERITED : OTHER_FLAGS_INHERITED;
    ei->i_flags = (EXT4_I(dir)->i_flags & mask) | i_flags;
    ei->i_xattr_block = 0;
    ei->i_delete_time = 0;
    ei->i_home_group = group;
    ei->i_alloc_group_hint = ~0u;
    ext4_sync_vfs_flags(inode);
    if (ext4_handle_valid(handle) &&
        ((sb->s_flags & (SB_SYNCHRONOUS | SB_DIRSYNC)) || (inode->i_flags & (IF_SYNC | IF_DIRSYNC))))
      ext4_handle_sync(handle);
    // A cached inode with this number means that the bitmap called an inode free that is still in
    // use, so the bitmap cannot be relied on and the group is flagged.
    if (insert_inode_locked(inode) < 0) {
      ext4_error(sb, "failed to insert inode %lu: doubly allocated?", inode->i_ino);
      ext4_flag_group_bitmap_bad(sb, group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
      err = -EIO;
      goto fail;
    }
    // From here on the inode is locked as new and visible to lookups, so the failure path has to
    // unlock it.
    inserted = true;
    // Number and generation are both set before the checksum seed is refreshed, since ext4 derives
    // the seed from the two.
    inode->i_generation = get_random_u32();
    ext4_refresh_checksum_seed(inode);
    ei->i_state_bits = EXT4_STATE_NEW;
    ei->i_extra_isize = sbi->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE ? (u16)sbi->s_want_extra_isize : 0;
    ei->i_inline_offset = 0;
    if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_INLINE_DATA)) ei->i_state_bits |= EXT4_STATE_MAY_INLINE_DATA;
    if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EXTENTS) && (S_ISDIR(mode) || S_ISREG(mode) || S_ISLNK(mode))) {
      ei->i_flags |= EXT4_EXTENTS_FL;
      struct ext4_disk_extent_header *eh = ext4_ext_root_header(inode);
      eh->eh_magic = EXT4_EXT_MAGIC;
      eh->eh_entries = 0;
      // The root extent node fills the inode's block area: in ext4's 60-byte area, with a 12-byte
      // header and 12-byte extents, (60 - 12) / 12 = 4 entries fit.
      eh->eh_max = (u16)((sizeof(ei->i_block_area) - sizeof(*eh)) / sizeof(struct ext4_disk_extent));
      eh->eh_depth = 0;
    }
    // Records the creating transaction, so that an fsync soon after creation waits for that one to
    // commit.
    if (ext4_handle_valid(handle)) ei->i_fsync_tid = ei->i_fdatasync_tid = handle->h_tx->tx_tid;
    err = ext4_journal_mark_inode_dirty(handle, inode, "__ext4_new_inode", __LINE__);
    if (err) {
      ext4_report_errno(sb, "__ext4_new_inode", __LINE__, err);
      goto fail;
    }
  }
  brelse(bitmap);
  return inode;

fail:
  // The link count is dropped first, so that the final iput discards the inode and does not keep
  // it cached; unlocking wakes anyone who found it by number meanwhile.
  if (inserted) {
    clear_nlink(inode);
    unlock_new_inode(inode);
  }
  iput(inode);
  brelse(bitmap);
  return (struct inode *)ERR_PTR(err);
}

// Adds up the descriptors, not the running counter. No group lock is taken, so allocations during
// the loop may or may not be included. It yields between groups because a large filesystem has
// very many.
u64 ext4_sum_free_inodes(struct super_block *sb) {
  u64 sum = 0;
  for (u32 i = 0; i < EXT4_SB(sb)->s_group_count; i++) {
    sum += desc_free_inodes(sb, i);
    _cond_resched();
  }
  return sum;
}

u64 ext4_sum_used_dirs(struct super_block *sb) {
  u64 sum = 0;
  for (u32 i = 0; i < EXT4_SB(sb)->s_group_count; i++) {
    struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, i, nullptr);
    if (gd) sum += ext4_gd_used_dirs(sb, gd);
  }
  return sum;
}

// Gives an inode's number back to its group. The caller must hold the last reference and the link
// count must be zero; otherwise it only logs and leaves the inode alone. Nothing is returned:
// errors are reported on the superblock.
void ext4_free_inode(handle_t *handle, struct inode *inode) {
  struct super_block *sb = inode->i_sb;
  if (!sb) {
    printk(KERN_ERR "EXT4-fs: %s:%d: inode on nonexistent device\n", "ext4_free_inode", __LINE__);
    return;
  }
  if (atomic_read(&inode->i_count) > 1) {
    printk(KERN_ERR "%s:%d: inode #%lu: count=%d\n", "ext4_free_inode", __LINE__, inode->i_ino,
           atomic_read(&inode->i_count));
    return;
  }
  if (inode->i_nlink) {
    printk(KERN_ERR "%s:%d: inode #%lu: nlink=%d\n", "ext4_free_inode", __LINE__, inode->i_ino, inode->i_nlink);
    return;
  }
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  // The number and the type are saved first, since the inode is cleared before the bitmap work
  // begins.
  unsigned long ino = inode->i_ino;
  bool is_dir = S_ISDIR(inode->i_mode);
  // Cleared before anything can fail: the inode leaves memory whatever the bitmap says.
  ext4_clear_inode(inode);
  // Besides protecting reserved inodes, this keeps the group computed below within the filesystem.
  if (ino < sbi->s_first_ino || ino > sbi->s_disk_super->s_inode_count) {
    ext4_error(sb, "reserved or nonexistent inode %lu", ino);
    return;
  }
  u32 group = (u32)((ino - 1) / sbi->s_inodes_per_group);
  u32 bit = (u32)((ino - 1) % sbi->s_inodes_per_group);
  struct buffer_head *bitmap = ext4_read_inode_bitmap(sb, group);
  if (IS_ERR(bitmap)) return;
  int err = 0;
  struct buffer_head *gd_bh = nullptr;
  struct ext4_disk_group_desc *gd = nullptr;
  bool was_set = false;
  struct ext4_groupinfo *grp = ext4_get_group_info(sb, group);
  if (!replaying(sb) && grp && ext4_group_ibitmap_corrupt(grp)) {
    err = -EFSCORRUPTED;
    goto out;
  }
  err = ext4_journal_get_write_access(handle, bitmap);
  if (err) goto out;
  gd = ext4_get_group_desc(sb, group, &gd_bh);
  if (!gd) {
    err = -ESRCH;
    goto out;
  }
  // An error here is held back until the bit has been cleared. The counts and checksums change
  // only when write access to the descriptor was granted.
  err = ext4_journal_get_write_access(handle, gd_bh);
  ext4_group_lock(sb, group);
  was_set = test_and_clear_bit(bit, (unsigned long *)bitmap->b_bytes);
  if (was_set && !err) {
    ext4_gd_set_free_inodes(sb, gd, ext4_gd_free_inodes(sb, gd) + 1);
    if (is_dir) {
      ext4_gd_set_used_dirs(sb, gd, ext4_gd_used_dirs(sb, gd) - 1);
      sbi->s_dirs_counter--;
    }
    if (ext4_has_group_desc_csum(sb)) {
      ext4_inode_bitmap_csum_set(sb, group, gd, bitmap, sbi->s_inodes_per_group / 8);
      ext4_gd_update_checksum(sb, group, gd);
    }
    ext4_group_unlock(sb, group);
    sbi->s_free_inodes_counter++;
    add_flex(sb, group, 1, is_dir ? -1 : 0);
    err = ext4_handle_dirty_metadata(handle, nullptr, gd_bh);
  } else {
    ext4_group_unlock(sb, group);
  }
  if (was_set) {
    // The bitmap is written whenever the bit changed, even after a descriptor error, and the first
    // error is the one reported.
    int e2 = ext4_handle_dirty_metadata(handle, nullptr, bitmap);
    if (!err) err = e2;
  } else {
    // A bit that was already clear means a double free or a damaged bitmap. The counts stay as
    // they were and the group is withdrawn from allocation.
    ext4_error(sb, "bit already cleared for inode %lu", ino);
    ext4_flag_group_bitmap_bad(sb, group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
  }
out:
  brelse(bitmap);
  if (err) ext4_report_errno(sb, "ext4_free_inode", __LINE__, err);
}

// Loads an inode named by the on-disk orphan list for recovery. The number comes from disk, so it
// must be in range, be marked used in the bitmap and load as a plausible orphan. Returns a
// referenced inode or an ERR_PTR, never null.
struct inode *ext4_orphan_get(struct super_block *sb, unsigned long ino) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u32 max_ino = sbi->s_disk_super->s_inode_count;
  struct buffer_head *bitmap = nullptr;
  struct inode *inode = nullptr;
  u32 bit = 0;
  int bit_value = 0;
  if (ino >= sbi->s_first_ino && ino <= max_ino) {
    u32 group = (u32)((ino - 1) / sbi->s_inodes_per_group);
    bit = (u32)((ino - 1) % sbi->s_inodes_per_group);
    bitmap = ext4_read_inode_bitmap(sb, group);
    if (IS_ERR(bitmap)) return (struct inode *)bitmap;
    bit_value = test_bit(bit, (const unsigned long *)bitmap->b_bytes) ? 1 : 0;
    if (bit_value) {
      inode = ext4_iget(sb, ino, 0);
      if (IS_ERR(inode)) {
        int err = (int)PTR_ERR(inode);
        ext4_error_err(sb, -err, "couldn't read orphan inode %lu (err %d)", ino, err);
        brelse(bitmap);
        return inode;
      }
      // An orphan is either unlinked or waiting for a truncate, so one with links must be of a
      // kind that can be truncated. While an inode is on the list its deletion time field holds
      // the next orphan's number, so a value above the last inode would lead off the list.
      bool bad = (inode->i_nlink && !ext4_inode_can_truncate(inode)) || is_bad_inode(inode) ||
                 EXT4_I(inode)->i_delete_time > max_ino;
      if (!bad) {
        brelse(bitmap);
        return inode;
      }
    }
  }
  ext4_error(sb, "bad orphan inode %lu", ino);
  if (bitmap)
    printk(KERN_ERR "ext4_test_bit(bit=%d, block=%llu) = %d\n", (int)bit, (unsigned long long)bitmap->b_blocknr,
           bit_value);
  if (inode) {
    printk(KERN_ERR "is_bad_inode(inode)=%d\n", is_bad_inode(inode) ? 1 : 0);
    printk(KERN_ERR "NEXT_ORPHAN(inode)=%u\n", EXT4_I(inode)->i_delete_time);
    printk(KERN_ERR "max_ino=%lu\n", (unsigned long)max_ino);
    printk(KERN_ERR "i_nlink=%u\n", inode->i_nlink);
    // A deleted inode that failed the checks gets a block count of zero before iput, so that it is
    // not dropped with blocks still on its account.
    if (!inode->i_nlink) inode->i_blocks = 0;
    iput(inode);
  }
  brelse(bitmap);
  return (struct inode *)ERR_PTR(-EFSCORRUPTED);
}

// Fast-commit replay found inode n in use: its bit, the group's block
// bitmap and the descriptor's counts are brought up to date outside any
// handle and written at once.
int ext4_mark_inode_used(struct super_block *sb, unsigned long ino) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (ino < sbi->s_first_ino || ino > sbi->s_disk_super->s_inode_count) return -EFSCORRUPTED;
  const u32 ipg = sbi->s_inodes_per_group;
  const u32 group = (u32)((ino - 1) / ipg), bit = (u32)((ino - 1) % ipg);
  struct buffer_head *bitmap = ext4_read_inode_bitmap(sb, group);
  if (IS_ERR(bitmap)) return (int)PTR_ERR(bitmap);
  // Replay may meet the same inode more than once; if its bit is set the counts already include
  // it, and changing them again would put them off by one.
  if (test_bit(bit, (const unsigned long *)bitmap->b_bytes)) {
    brelse(bitmap);
    return 0;
  }
  struct buffer_head *gd_bh = nullptr;
  struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, group, &gd_bh);
  if (!gd || !gd_bh) {
    brelse(bitmap);
    return -EINVAL;
  }
  // The order of the writes matters: the bitmap goes first, then the block bitmap if it had to be
  // initialised, then the counts and checksums. A failed write returns before the descriptor's
  // inode counts are touched.
  set_bit(bit, (unsigned long *)bitmap->b_bytes);
  mark_buffer_dirty(bitmap);
  int err = sync_dirty_buffer(bitmap);
  if (err) {
    ext4_report_errno(sb, __func__, __LINE__, err);
    brelse(bitmap);
    return err;
  }
  const bool csum = ext4_has_group_desc_csum(sb);
  if (csum && (gd->gd_flags & EXT4_BG_BLOCK_UNINIT)) {
    struct buffer_head *bb = ext4_read_block_bitmap(sb, group);
    if (IS_ERR_OR_NULL(bb)) {
      brelse(bitmap);
      return bb ? (int)PTR_ERR(bb) : -EIO;
    }
    ext4_group_lock(sb, group);
    if (gd->gd_flags & EXT4_BG_BLOCK_UNINIT) {
      gd->gd_flags &= (u16)~EXT4_BG_BLOCK_UNINIT;
      ext4_gd_set_free_clusters(sb, gd, ext4_group_free_clusters_after_init(sb, group, gd));
      ext4_block_bitmap_csum_set(sb, group, gd, bb);
    }
    ext4_group_unlock(sb, group);
    mark_buffer_dirty(bb);
    err = sync_dirty_buffer(bb);
    brelse(bb);
    if (err) {
      ext4_report_errno(sb, __func__, __LINE__, err);
      brelse(bitmap);
      return err;
    }
  }
  ext4_group_lock(sb, group);
  if (csum) {
    u32 used = ipg - ext4_gd_itable_unused(sb, gd);
    if (gd->gd_flags & EXT4_BG_INODE_UNINIT) {
      gd->gd_flags &= (u16)~EXT4_BG_INODE_UNINIT;
      used = 0;
    }
    // The same moving mark as in __ext4_new_inode: bit >= used is bit + 1 > used. In a group just
    // taken out of its uninitialised state used is 0, so the mark moves whichever bit it is.
    if (bit >= used) ext4_gd_set_itable_unused(sb, gd, ipg - bit - 1);
  }
  ext4_gd_set_free_inodes(sb, gd, ext4_gd_free_inodes(sb, gd) - 1);
  if (csum) {
    ext4_inode_bitmap_csum_set(sb, group, gd, bitmap, ipg / 8);
    ext4_gd_update_checksum(sb, group, gd);
  }
  ext4_group_unlock(sb, group);
  // The checksum just stored covers the bitmap: write it again with it.
  mark_buffer_dirty(bitmap);
  err = sync_dirty_buffer(bitmap);
  brelse(bitmap);
  // The descriptor goes to disk only after the bitmap its checksum describes has been written.
  if (!err) {
    mark_buffer_dirty(gd_bh);
    err = sync_dirty_buffer(gd_bh);
  }
  if (err) ext4_report_errno(sb, __func__, __LINE__, err);
  return err;
}

// Zeroes the part of group g's inode table that no inode has used yet, so
// that the descriptor can say the whole table is initialised.  0 done (or
// nothing left to do), 1 nothing can be done, or a negative error.
int ext4_init_inode_table(struct super_block *sb, u32 group, bool barrier) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (sb_rdonly(sb)) return 1;
  struct buffer_head *gd_bh = nullptr;
  struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, group, &gd_bh);
  if (!gd || (gd->gd_flags & EXT4_BG_INODE_ZEROED)) return 0;
  struct ext4_groupinfo *grp = ext4_get_group_info(sb, group);
  // One credit is enough, because only the descriptor block is journalled; the zeroes go straight
  // to the device. The handle is started before the semaphore is taken, the same order as in
  // __ext4_new_inode.
  handle_t *handle = __ext4_journal_start_sb(sb, __LINE__, 0, 1, 0, 0);
  if (IS_ERR(handle)) return (int)PTR_ERR(handle);
  // Shuts out allocators, which hold this for reading while they move the never-used mark, so the
  // part being zeroed cannot gain an inode midway.
  if (grp) down_write(&grp->alloc_sem);
  int ret = 0;
  // Stays 0 for a group whose inodes were never initialised, and then the whole table is zeroed.
  long used_blks = 0;
  const long table = (long)sbi->s_itable_blocks_per_group;
  if (!(gd->gd_flags & EXT4_BG_INODE_UNINIT)) {
    const u32 unused = ext4_gd_itable_unused(sb, gd);
    // Used inodes are rounded up to whole blocks, so a block holding even one used inode is left
    // alone. At 16 inodes per block, 192 used inodes fill 12 blocks and 193 make it 13.
    const long used = (long)sbi->s_inodes_per_group - (long)unused;
    const long per_block = (long)sbi->s_inodes_per_block;
    // A never-used count above the group's inodes is damage, never a table
    // to zero from its start: any shortfall gives a negative block count.
    used_blks = used < 0 ? -((-used + per_block - 1) / per_block) : (used + per_block - 1) / per_block;
    if (used_blks < 0 || used_blks > table) {
      ext4_error(sb, "Something is wrong with group %u: used itable blocks: %d; itable unused count: %u", group,
                 (int)used_blks, unused);
      ret = 1;
      goto out;
    }
    // Counts the inodes up to the end of this group's used part. In group 0 it must reach the
    // first non-reserved inode: with 11 as that number and 0 used, zeroing would wipe the reserved
    // inodes, the root among them.
    const long initialized = (long)group * (long)sbi->s_inodes_per_group + used;
    if (used_blks != table && initialized < (long)sbi->s_first_ino) {
      ext4_error(sb, "Something is wrong with group %u: itable unused count: %u; itables initialized count: %ld",
                 group, unused, initialized);
      ret = 1;
      goto out;
    }
  }
  ret = ext4_journal_get_write_access(handle, gd_bh);
  if (ret) goto out;
  // When every table block is already in use there is nothing to zero, and only the flag below is
  // set.
  if (used_blks != table) {
    const u64 start = ext4_gd_inode_table_location(sb, gd) + (u64)used_blks;
    // Converts filesystem blocks to 512-byte sectors: 4096-byte blocks have 12 size bits, so the
    // shift is 3 and each block is 8 sectors.
    const unsigned int shift = sb->s_blocksize_bits - 9;
    ret = blkdev_issue_zeroout(sb->s_bdev, start << shift, (u64)(table - used_blks) << shift, GFP_NOFS, 0);
    if (ret < 0) goto out;
    // Flushes the zeroes out of the device's cache before the flag is set, so that a power cut
    // cannot leave a descriptor claiming a zeroed table that never reached the medium.
    if (barrier) blkdev_issue_flush(sb->s_bdev, GFP_NOFS);
  }
  ext4_group_lock(sb, group);
  gd->gd_flags |= EXT4_BG_INODE_ZEROED;
  ext4_gd_update_checksum(sb, group, gd);
  ext4_group_unlock(sb, group);
  ret = ext4_handle_dirty_metadata(handle, nullptr, gd_bh);
// Every path after the handle was started leaves through here, releasing the semaphore and then
// the handle, the reverse of the order they were taken in.
out:
  if (grp) up_write(&grp->alloc_sem);
  __ext4_journal_stop(__func__, __LINE__, handle);
  return ret;
}
