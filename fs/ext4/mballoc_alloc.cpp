// ext4 block allocation requests: a request (inode, logical position, goal,
// length, hints) becomes a run of free clusters in one group.  The request
// is sized up for file data, the goal is tried, the groups are scanned in
// up to four passes of falling strictness over the buddy structure, and the
// run found is marked used in the on-disk bitmap and descriptor under the
// caller's handle.  Also the metadata-block front end, the simple path used
// while fast commits are replayed, direct bitmap marking for that replay,
// and the free-range query.
#include "mballoc.h"

#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/writeback.h"

namespace {

// Group and cluster offset of a block.
void block_to_group_cluster(struct super_block *sb, u64 block, u32 *group, s32 *cluster) {
  // The shift drops the block's place inside its cluster: with 16 blocks to a cluster, a block 35
  // past the group's first lands in cluster 2.
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  *group = ext4_block_to_group(sb, block);
  *cluster = (s32)((block - ext4_group_first_block(sb, *group)) >> sbi->s_cluster_bits);
}

// The inverse of block_to_group_cluster for a run's start. The start is widened to 64 bits before
// the shift, so the cluster shift cannot overflow 32 bits.
u64 run_first_block(struct super_block *sb, const struct ext4_mb_extent *ex) {
  return ext4_group_first_block(sb, ex->ex_group) + ((u64)(u32)ex->ex_start << EXT4_SB(sb)->s_cluster_bits);
}

u64 clusters_to_bytes(struct super_block *sb, u64 clusters) {
  return clusters << (EXT4_SB(sb)->s_cluster_bits + sb->s_blocksize_bits);
}

// An extended-attribute inode never counts as a quota file, whatever its number, and the test for
// a nonzero number keeps an unset quota slot from matching.
bool is_quota_file(struct inode *inode) {
  const struct ext4_disk_super *es = EXT4_SB(inode->i_sb)->s_disk_super;
  if (EXT4_I(inode)->i_flags & EXT4_EA_INODE_FL) return false;
  return inode->i_ino && (inode->i_ino == es->s_quota_inodes[0] || inode->i_ino == es->s_quota_inodes[1]);
}

// Fills the context from the request and, for file data, picks one policy: no preallocation,
// streaming, or the shared locality group. On the last path it returns with lg_mutex held, and
// release_context drops it again, going by EXT4_ALLOC_GROUP_PREALLOC. The flag and the mutex must
// therefore be set and taken together.
void init_context(struct ext4_allocation_context *ac, struct ext4_alloc_request *ar) {
  struct super_block *sb = ar->ar_inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  // A run lies inside one group, so a longer request is cut to a group's clusters and the caller
  // learns from ar_len what it got.
  u32 len = ar->ar_len < sbi->s_clusters_per_group ? ar->ar_len : sbi->s_clusters_per_group;
  u64 goal = ar->ar_goal;
  // The goal is only a wish: one outside the filesystem is replaced by the first data block
  // instead of failing the request.
  if (goal < sbi->s_disk_super->s_first_data_block || goal >= ext4_blocks_count(sb))
    goal = sbi->s_disk_super->s_first_data_block;
  u32 group;
  s32 cluster;
  block_to_group_cluster(sb, goal, &group, &cluster);
  ac->ac_inode = ar->ar_inode;
  ac->ac_sb = sb;
  // Rounds the logical block down to the start of its cluster, which needs a ratio that is a power
  // of two: with 16, block 35 becomes 32.
  ac->ac_orig.ex_lblk = ar->ar_lblk & ~(sbi->s_cluster_ratio - 1);
  ac->ac_orig.ex_start = cluster;
  ac->ac_orig.ex_group = group;
  ac->ac_orig.ex_len = (s32)len;
  // ac_orig keeps what was asked for throughout. ac_goal may be enlarged by size_request, and the
  // difference between the two is what can become a preallocation.
  ac->ac_goal = ac->ac_orig;
  ac->ac_best.ex_lblk = ac->ac_orig.ex_lblk;
  ac->ac_status = AC_STATUS_CONTINUE;
  ac->ac_flags = (u16)ar->ar_flags;
  if (!(ac->ac_flags & EXT4_ALLOC_DATA) || (ac->ac_flags & EXT4_ALLOC_GOAL_ONLY)) return;
  struct inode *inode = ar->ar_inode;
  // Both sizes are in blocks: where this request ends, and the file size rounded up to a whole
  // block.
  u64 size = (u64)ac->ac_orig.ex_lblk + (u64)len * sbi->s_cluster_ratio;
  u64 isize = ((u64)inode->i_size + sb->s_blocksize - 1) >> sb->s_blocksize_bits;
  // The request ends exactly at the end of a file that nobody has open for writing, so more blocks
  // are unlikely to follow and reserving extra would only tie up space.
  if (size == isize && atomic_read(&sbi->s_lock_busy) <= 2 && atomic_read(&inode->i_writecount) <= 0) {
    ac->ac_flags |= EXT4_ALLOC_NO_PREALLOC;
    return;
  }
  // The larger of the two sizes decides, so a small write into a big file is streamed as well.
  // Files up to s_mb_stream_req share the locality group.
  if (!sbi->s_mb_group_prealloc || (size > isize ? size : isize) > sbi->s_mb_stream_req) {
    ac->ac_flags |= EXT4_ALLOC_STREAM;
    return;
  }
  if (WARN_ON(ac->ac_lg) || !sbi->s_lg) return;
  ac->ac_lg = sbi->s_lg;
  ac->ac_flags |= EXT4_ALLOC_GROUP_PREALLOC;
  mutex_lock(&ac->ac_lg->lg_mutex);
}

// Enlarges a file-data request to a size preallocations are made of.
int size_request(struct ext4_allocation_context *ac, struct ext4_alloc_request *ar) {
  struct super_block *sb = ac->ac_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  // Metadata, goal-only and no-preallocation requests keep the goal length equal to the length
  // asked for.
  if (!(ac->ac_flags & EXT4_ALLOC_DATA) || (ac->ac_flags & (EXT4_ALLOC_GOAL_ONLY | EXT4_ALLOC_NO_PREALLOC))) return 0;
  if (ac->ac_flags & EXT4_ALLOC_GROUP_PREALLOC) {
    if (WARN_ON(!ac->ac_lg)) return -EFSCORRUPTED;
    // Small files draw from a shared run of a fixed size, so neither the file's size nor its
    // logical position matters here.
    ac->ac_goal.ex_len = (s32)sbi->s_mb_group_prealloc;
    return 0;
  }
  unsigned int bits = sb->s_blocksize_bits;
  u64 lblk = ac->ac_orig.ex_lblk;
  // From here the size is in bytes: the end of the request or the file size, whichever is larger,
  // so the goal grows with the file.
  u64 size = (lblk + (u64)ac->ac_orig.ex_len * sbi->s_cluster_ratio) << bits;
  if ((u64)ac->ac_inode->i_size > size) size = (u64)ac->ac_inode->i_size;
  // Twice the block size, used below to cap the goal by block size: 1 KiB blocks give 2048 and
  // stop at 2 MiB, 2 KiB blocks stop at 4 MiB, and 4 KiB blocks at 8 MiB. The last branch is thus
  // reached only with blocks above 4 KiB.
  u64 max = 2ull << bits;
  u64 start_off = 0;
  static const u64 steps[] = {16 << 10, 32 << 10, 64 << 10, 128 << 10, 256 << 10, 512 << 10, 1 << 20};
  bool small = false;
  // Up to 1 MiB the window starts at logical block 0 and takes the next step up: a 20 KiB file
  // gets a 32 KiB window.
  for (u64 s : steps)
    if (size <= s) {
      size = s;
      small = true;
      break;
    }
  if (!small) {
    if (size <= (4ull << 20) || max <= 2048) {
      size = 2ull << 20;
      // Aligns the window down to a multiple of its own size. With 4 KiB blocks, logical block
      // 1300 gives 1300 >> 9 = 2, so the window starts at 4 MiB, which is block 1024.
      start_off = (lblk >> (21 - bits)) << 21;
    } else if (size <= (8ull << 20) || max <= 4096) {
      size = 4ull << 20;
      start_off = (lblk >> (22 - bits)) << 22;
    } else if ((u64)ac->ac_orig.ex_len <= ((8ull << 20) >> bits) || max <= 8192) {
      size = 8ull << 20;
      start_off = (lblk >> (23 - bits)) << 23;
    } else {
      start_off = lblk << bits;
      size = ((u64)ac->ac_orig.ex_len * sbi->s_cluster_ratio) << bits;
    }
  }
  s64 bsize = (s64)(size >> bits);
  s64 start = (s64)(start_off >> bits);
  // Logical space is cut into group-sized stretches, and the window may not start before the one
  // that holds the request.
  s64 group_start = (s64)(lblk - lblk % sbi->s_blocks_per_group);
  if (start < group_start) start = group_start;
  // Cuts off what the left neighbour already maps. A window of 512 blocks from 0 with a neighbour
  // ending at block 99 becomes 412 blocks from 100.
  if (ar->ar_pleft && start <= (s64)ar->ar_lleft) {
    bsize -= (s64)ar->ar_lleft + 1 - start;
    start = (s64)ar->ar_lleft + 1;
  }
  // Likewise on the right: if the next mapped block is 300, the window from 100 shrinks to 200
  // blocks and ends just before it.
  if (ar->ar_pright && start + bsize - 1 >= (s64)ar->ar_lright) bsize = (s64)ar->ar_lright - start;
  if (bsize > (s64)sbi->s_blocks_per_group) bsize = sbi->s_blocks_per_group;
  s64 end = start + bsize;
  // Comes after the neighbours are cut off, since it works on the final window. Without it two
  // preallocations of the inode could cover the same logical block.
  int err = ext4_mb_pa_keep_clear(ac, &start, &end);
  if (err) return err;
  bsize = end - start;
  // The window must still hold something and fit in one group, or the goal length below would be
  // meaningless to the scans.
  if (WARN_ON(bsize <= 0 || bsize > (s64)sbi->s_blocks_per_group)) return -EFSCORRUPTED;
  ac->ac_goal.ex_lblk = (u32)start;
  // A partly covered cluster counts as a whole one, hence the rounding up.
  ac->ac_goal.ex_len = (s32)(((u64)bsize + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits);
  // The window touches the right neighbour, so the goal is placed to end right before it on disk:
  // a neighbour at block 5000 and 200 blocks give 4800. The last condition keeps the subtraction
  // from wrapping below zero.
  if (ar->ar_pright && (s64)ar->ar_lright == start + bsize && ar->ar_pright > (u64)bsize) {
    block_to_group_cluster(sb, ar->ar_pright - (u64)bsize, &ac->ac_goal.ex_group, &ac->ac_goal.ex_start);
    ac->ac_flags |= EXT4_ALLOC_TRY_GOAL;
  }
  // Tested second, so it overrides the right neighbour when the window touches both: continuing
  // straight after the preceding blocks is preferred.
  if (ar->ar_pleft && (s64)ar->ar_lleft + 1 == start) {
    block_to_group_cluster(sb, ar->ar_pleft + 1, &ac->ac_goal.ex_group, &ac->ac_goal.ex_start);
    ac->ac_flags |= EXT4_ALLOC_TRY_GOAL;
  }
  return 0;
}

// Groups per flex group, a power of two, so that group & (size - 1) is a group's place within its
// flex group. Without the feature it is 1.
u32 flex_size(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG)) return 1;
  return 1u << sbi->s_log_groups_per_flex;
}

// Takes the best run found in the loaded group (under the group lock).
void take_best(struct ext4_allocation_context *ac, struct ext4_buddy_view *v) {
  struct super_block *sb = ac->ac_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  // The buddy may only be changed for the group whose lock is held, and a second run must not be
  // taken for a context that already has one.
  if (WARN_ON(ac->ac_best.ex_group != v->bv_group || ac->ac_status == AC_STATUS_FOUND)) return;
  if (ac->ac_best.ex_len > ac->ac_goal.ex_len) ac->ac_best.ex_len = ac->ac_goal.ex_len;
  ac->ac_best.ex_lblk = ac->ac_goal.ex_lblk;
  // The surplus of a sized-up run becomes a preallocation; where none can
  // be made only the length asked for is taken and the rest stays free.
  bool group_pa = ac->ac_flags & EXT4_ALLOC_GROUP_PREALLOC;
  // Keeping more than was asked for needs an attached record and an owner for it: the locality
  // group, or a regular file.
  bool surplus = ac->ac_best.ex_len > ac->ac_orig.ex_len && ac->ac_pa &&
                 (group_pa ? ac->ac_lg != nullptr : S_ISREG(ac->ac_inode->i_mode));
  if (!surplus && ac->ac_best.ex_len > ac->ac_orig.ex_len) {
    ac->ac_best.ex_len = ac->ac_orig.ex_len;
    ac->ac_best.ex_lblk = ac->ac_orig.ex_lblk;
  }
  // On failure the status stays as it was, so the callers see that nothing was taken.
  if (ext4_mb_mark_used(v, &ac->ac_best)) return;
  ac->ac_final = ac->ac_best;
  ac->ac_status = AC_STATUS_FOUND;
  struct ext4_mb_extent run = ac->ac_final;
  // Until mark_diskspace_used runs, the run is in use only in the in-core structures. These extra
  // references hold both pages after the caller releases its view, and release_context drops them.
  get_page(v->bv_bitmap_page);
  ac->ac_bitmap_page = v->bv_bitmap_page;
  get_page(v->bv_buddy_page);
  ac->ac_buddy_page = v->bv_buddy_page;
  // Remembered for the whole filesystem: search_groups starts the next streaming request from
  // here, so large files are laid out one after the other.
  if (ac->ac_flags & EXT4_ALLOC_STREAM) {
    sbi->s_stream_last_group = run.ex_group;
    sbi->s_stream_last_start = run.ex_start;
  }
  if (surplus && (group_pa ? ext4_mb_make_lg_pa(ac) : ext4_mb_make_inode_pa(ac))) {
    // The record could not take the run: only the length asked for is kept.
    ac->ac_pa->pa_len = ac->ac_pa->pa_free = 0;
    // With pa_len back at zero the request loop sees a record that took nothing and detaches it.
    ac->ac_pa->pa_inode = nullptr;
    // ac_final holds the whole run as marked used, so both parts are worked out from it. For 512
    // clusters taken at 1000 and 8 asked for, 1000 to 1007 are kept and 504 clusters from 1008 are
    // freed.
    ac->ac_best = ac->ac_final;
    struct ext4_mb_extent rest = ac->ac_final;
    rest.ex_start += ac->ac_orig.ex_len;
    rest.ex_len -= ac->ac_orig.ex_len;
    mb_free_blocks(ac->ac_inode, v, rest.ex_start, rest.ex_len);
    ac->ac_best.ex_len = ac->ac_final.ex_len = ac->ac_orig.ex_len;
  }
}

// Decides after a run, or at the end of a group, whether to settle. The caller holds the group
// lock. Beyond s_mb_max_to_scan runs the search is broken off, and retake_best then goes back for
// the best run seen, unless it can be taken right here.
void check_limits(struct ext4_allocation_context *ac, struct ext4_buddy_view *v, bool finish_group) {
  struct ext4_fs_info *sbi = EXT4_SB(ac->ac_sb);
  if (ac->ac_status == AC_STATUS_FOUND) return;
  if (ac->ac_found > sbi->s_mb_max_to_scan && !(ac->ac_flags & EXT4_ALLOC_FIRST)) ac->ac_status = AC_STATUS_BREAK;
  if (ac->ac_best.ex_len < ac->ac_goal.ex_len) return;
  // A long enough best run is taken only while its own group is the one loaded and locked.
  // Otherwise it stays a candidate, which search_groups picks up later through retake_best.
  if ((finish_group || ac->ac_found > sbi->s_mb_min_to_scan) && ac->ac_best.ex_group == v->bv_group) {
    struct ext4_mb_extent ex;
    if (mb_find_extent(v, ac->ac_best.ex_start, ac->ac_goal.ex_len, &ex) >= ac->ac_goal.ex_len) take_best(ac, v);
  }
}

// Weighs one free run against the best so far. An exact fit, or any run under EXT4_ALLOC_FIRST, is
// taken at once. While the best is too short a longer run replaces it; once it is long enough a
// shorter one that still exceeds the goal does. With a goal of 8, runs of 5, 20 and 12 leave 12 as
// the best.
void measure(struct ext4_allocation_context *ac, struct ext4_mb_extent *ex, struct ext4_buddy_view *v) {
  struct ext4_mb_extent *best = &ac->ac_best;
  ac->ac_found++;
  if ((ac->ac_flags & EXT4_ALLOC_FIRST) || ex->ex_len == ac->ac_goal.ex_len) {
    *best = *ex;
    take_best(ac, v);
    return;
  }
  if (best->ex_len == 0) {
    *best = *ex;
  } else if (best->ex_len < ac->ac_goal.ex_len) {
    if (ex->ex_len > best->ex_len) *best = *ex;
  } else if (ex->ex_len > ac->ac_goal.ex_len && ex->ex_len < best->ex_len) {
    *best = *ex;
  }
  check_limits(ac, v, false);
}

// Pass 0, for goals that are a power of two: any free buddy of the goal's order or above will do,
// so the first one found is taken without comparing. It starts at the exact order so that larger
// buddies are split only when needed.
void simple_scan(struct ext4_allocation_context *ac, struct ext4_buddy_view *v) {
  struct super_block *sb = ac->ac_sb;
  struct ext4_groupinfo *grp = v->bv_info;
  for (int k = ac->ac_order2; k <= (int)sb->s_blocksize_bits + 1; k++) {
    if (grp->gi_counters[k] <= 0) continue;
    int max;
    void *bb = ext4_mb_buddy_level(v, k, &max);
    int j = 0;
    const u8 *p = (const u8 *)bb;
    while (j < max && (p[j >> 3] & (1u << (j & 7)))) j++;
    // The counter promised a free buddy, but each bit of the level is set. The two disagree, so
    // the group is flagged and the scan leaves it.
    if (j >= max) {
      ext4_report_group_error(__func__, __LINE__, sb, v->bv_group, 0, 0, "%d free clusters of order %d. But found 0",
                              grp->gi_counters[k], k);
      ext4_flag_group_bitmap_bad(sb, v->bv_group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
      return;
    }
    ac->ac_found++;
    // Bit j of level k stands for 1 << k clusters from j << k: bit 3 of order 4 is clusters 48 to
    // 63. take_best cuts a larger buddy down to the goal.
    ac->ac_best.ex_start = j << k;
    ac->ac_best.ex_len = 1 << k;
    ac->ac_best.ex_group = v->bv_group;
    WARN_ON(((1 << k) < ac->ac_goal.ex_len));
    take_best(ac, v);
    if (EXT4_SB(sb)->s_mb_stats) EXT4_SB(sb)->s_stat_2n_hits++;
    return;
  }
}

// Looks only at stripe-aligned places and takes the first one with a whole stripe free. If there
// is none, no candidate is left behind and the search goes on to the next group.
void stripe_scan(struct ext4_allocation_context *ac, struct ext4_buddy_view *v) {
  struct super_block *sb = ac->ac_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u32 s = sbi->s_stripe;
  u64 f = ext4_group_first_block(sb, v->bv_group);
  // Offset in the group of the first stripe boundary at or after its start. For a group starting
  // at 32768 and a stripe of 24, rounding up gives 32784, so the scan starts at offset 16.
  u64 i = (f + s - 1) / s * s - f;
  int max;
  void *bitmap = ext4_mb_buddy_level(v, 0, &max);
  for (; i < sbi->s_clusters_per_group; i += s) {
    struct ext4_mb_extent ex;
    if (((const u8 *)bitmap)[i >> 3] & (1u << (i & 7))) continue;
    if (mb_find_extent(v, (int)i, (int)s, &ex) >= (int)s) {
      ac->ac_found++;
      ac->ac_best = ex;
      take_best(ac, v);
      return;
    }
  }
}

// Walks the free runs of the group in order and lets measure judge each. The local count of free
// clusters falls with every run, which ends the walk early and also serves as a check of the
// bitmap against the group's counters.
void complex_scan(struct ext4_allocation_context *ac, struct ext4_buddy_view *v) {
  struct super_block *sb = ac->ac_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_groupinfo *grp = v->bv_info;
  int free = grp->gi_free;
  if (free <= 0) {
    WARN_ON_ONCE(1);
    return;
  }
  int max;
  const u8 *bitmap = (const u8 *)ext4_mb_buddy_level(v, 0, &max);
  int limit = (int)sbi->s_clusters_per_group;
  int i = grp->gi_first_free;
  if (i < 0) i = 0;
  while (free > 0 && ac->ac_status == AC_STATUS_CONTINUE) {
    while (i < limit && (bitmap[i >> 3] & (1u << (i & 7)))) i++;
    // Free clusters are still owed by the count, but the bitmap has no more, so the group is
    // flagged as damaged.
    if (i >= limit) {
      ext4_report_group_error(__func__, __LINE__, sb, v->bv_group, 0, 0,
                              "%d free clusters as per group info. But bitmap says 0", free);
      ext4_flag_group_bitmap_bad(sb, v->bv_group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
      break;
    }
    struct ext4_mb_extent ex;
    mb_find_extent(v, i, ac->ac_goal.ex_len, &ex);
    if (ex.ex_len <= 0) {
      WARN_ON_ONCE(1);
      break;
    }
    // The opposite mismatch: the run is longer than all the free clusters left in the count. It is
    // rejected before measure could take it.
    if (free < ex.ex_len) {
      ext4_report_group_error(__func__, __LINE__, sb, v->bv_group, 0, 0,
                              "%d free clusters as per group info. But got %d blocks", free, ex.ex_len);
      ext4_flag_group_bitmap_bad(sb, v->bv_group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
      break;
    }
    ex.ex_lblk = ac->ac_goal.ex_lblk;
    measure(ac, &ex, v);
    i += ex.ex_len;
    free -= ex.ex_len;
  }
  // The end of the group waives the minimum number of runs to look at, so a sufficient run here is
  // taken now instead of being looked up again later.
  check_limits(ac, v, true);
}

// Tells whether a group is worth scanning in pass cr, each pass asking less than the one before.
// The counters are only reliable under the group lock, so an answer obtained without it is a hint
// and search_groups asks again once it holds the lock.
bool group_suits(struct ext4_allocation_context *ac, u32 group, int cr) {
  struct super_block *sb = ac->ac_sb;
  struct ext4_groupinfo *grp = ext4_get_group_info(sb, group);
  if (!grp || ext4_group_bbitmap_corrupt(grp)) return false;
  s32 free = grp->gi_free, frags = grp->gi_fragments;
  if (free <= 0 || frags <= 0) return false;
  switch (cr) {
    case 0: {
      u32 fs = flex_size(sb);
      // The first group of a flex group is where metadata is gathered, so file data stays out of
      // it in this strictest pass.
      if ((ac->ac_flags & EXT4_ALLOC_DATA) && fs >= 4 && (group & (fs - 1)) == 0) return false;
      if (free < ac->ac_goal.ex_len) return false;
      if (ac->ac_order2 > sb->s_blocksize_bits + 1) return true;
      return grp->gi_largest_order >= ac->ac_order2;
    }
    case 1:
      // Compares the average free run with the goal: 1000 free clusters in 50 fragments average
      // 20, which suits a goal of 16 but not one of 32.
      return free / frags >= ac->ac_goal.ex_len;
    case 2:
      return free >= ac->ac_goal.ex_len;
    case 3:
      return true;
    default:
      WARN_ON_ONCE(1);
      return false;
  }
}

// 1 the group may serve the pass, 0 not, or a negative error.
int quick_test(struct ext4_allocation_context *ac, u32 group, int cr) {
  struct super_block *sb = ac->ac_sb;
  struct ext4_groupinfo *grp = ext4_get_group_info(sb, group);
  if (!grp) return 0;
  // Normally the counters are peeked at without the lock, which is cheap but may be stale. The
  // strict check, set after a search and a discard both came up empty, reads them under the lock.
  bool strict = ac->ac_flags & EXT4_ALLOC_STRICT_CHECK;
  if (strict) ext4_group_lock(sb, group);
  s32 free = grp->gi_free;
  if (strict) ext4_group_unlock(sb, group);
  // A descriptor count the group cannot hold, above its clusters or so large
  // that it reads as negative, is damage whatever its size: generating the
  // buddy compares it with the bitmap, reports it and flags the group, which
  // then no longer counts as free space.
  if (test_bit(EXT4_GI_NEED_INIT, &grp->gi_state) && (free < 0 || (u32)free > ext4_group_clusters(sb, group))) {
    int err = ext4_mb_init_group_buddy(sb, group, GFP_NOFS);
    if (err) return err;
    if (strict) ext4_group_lock(sb, group);
    free = grp->gi_free;
    if (strict) ext4_group_unlock(sb, group);
  }
  if (free <= 0) return 0;
  if (cr <= 2 && free < ac->ac_goal.ex_len) return 0;
  if (ext4_group_bbitmap_corrupt(grp)) return 0;
  if (test_bit(EXT4_GI_NEED_INIT, &grp->gi_state)) {
    u32 fs = flex_size(sb);
    bool flex_first = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG) && (group & (fs - 1)) == 0;
    struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, group, nullptr);
    bool uninit = gd && ext4_has_group_desc_csum(sb) && (gd->gd_flags & EXT4_BG_BLOCK_UNINIT);
    // The first two passes do not wait for a bitmap to be read. A group not yet loaded is skipped
    // unless it is first in its flex group or its bitmap is marked uninitialised and can be built
    // in memory.
    if (cr < 2 && !flex_first && !uninit) return 0;
    // The fragment count and largest order that group_suits looks at come from the generated
    // buddy, so this must come first. It may sleep, hence no group lock is held here.
    int err = ext4_mb_init_group_buddy(sb, group, GFP_NOFS);
    if (err) return err;
  }
  if (strict) ext4_group_lock(sb, group);
  bool ok = group_suits(ac, group, cr);
  if (strict) ext4_group_unlock(sb, group);
  return ok ? 1 : 0;
}

// Looks only at the goal's own place. A return of 0 covers both outcomes; the caller tells them
// apart by ac_status.
int try_goal(struct ext4_allocation_context *ac) {
  struct super_block *sb = ac->ac_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (!(ac->ac_flags & EXT4_ALLOC_TRY_GOAL)) return 0;
  struct ext4_groupinfo *grp = ext4_get_group_info(sb, ac->ac_goal.ex_group);
  if (!grp || grp->gi_free <= 0) return 0;
  struct ext4_buddy_view v;
  int err = ext4_mb_load_buddy(sb, ac->ac_goal.ex_group, &v, GFP_NOFS);
  if (err) return err;
  // Tested after loading, because loading may be what finds the damage.
  if (ext4_group_bbitmap_corrupt(grp)) {
    ext4_mb_release_buddy(&v);
    return 0;
  }
  ext4_group_lock(sb, ac->ac_goal.ex_group);
  struct ext4_mb_extent ex;
  int x = mb_find_extent(&v, ac->ac_goal.ex_start, ac->ac_goal.ex_len, &ex);
  ex.ex_lblk = ac->ac_goal.ex_lblk;
  bool take = false;
  // A goal of exactly one stripe is accepted only on a stripe boundary; elsewhere the aligned scan
  // gets its chance. Other goals need their full length, or with EXT4_ALLOC_MERGE whatever is free
  // there, since joining the neighbour is worth more than length.
  if (x >= ac->ac_goal.ex_len && sbi->s_stripe && (u32)ac->ac_goal.ex_len == sbi->s_stripe)
    take = run_first_block(sb, &ex) % sbi->s_stripe == 0;
  else if (x >= ac->ac_goal.ex_len)
    take = true;
  else if (x > 0 && (ac->ac_flags & EXT4_ALLOC_MERGE))
    take = true;
  if (take) {
    ac->ac_found++;
    ac->ac_best = ex;
    take_best(ac, &v);
  }
  ext4_group_unlock(sb, ac->ac_goal.ex_group);
  ext4_mb_release_buddy(&v);
  return 0;
}

// The group lock was dropped since the best run was noted, so it may have shrunk or gone. Whatever
// is still free from its start is accepted, even if shorter; with nothing left the status shows
// that the run was lost.
int retake_best(struct ext4_allocation_context *ac) {
  struct super_block *sb = ac->ac_sb;
  u32 group = ac->ac_best.ex_group;
  struct ext4_buddy_view v;
  int err = ext4_mb_load_buddy(sb, group, &v, GFP_NOFS);
  if (err) return err;
  ext4_group_lock(sb, group);
  struct ext4_mb_extent ex;
  if (mb_find_extent(&v, ac->ac_best.ex_start, ac->ac_best.ex_len, &ex) > 0) {
    ac->ac_best = ex;
    take_best(ac, &v);
  }
  ext4_group_unlock(sb, group);
  ext4_mb_release_buddy(&v);
  return 0;
}

// Tries the goal, then goes round the groups in passes 0 to 3 until a run is taken or the scan
// limit breaks the search off. Returning 0 does not mean success: ac_status tells. No group lock
// is held on entry or exit.
int search_groups(struct ext4_allocation_context *ac) {
  struct super_block *sb = ac->ac_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  // Files without extents store 32-bit block numbers, so they are confined to the groups such
  // numbers can reach.
  u32 n = (EXT4_I(ac->ac_inode)->i_flags & EXT4_EXTENTS_FL) ? sbi->s_group_count : sbi->s_block_mapped_groups;
  if (n > sbi->s_group_count || n == 0) n = sbi->s_group_count;
  if (WARN_ON(ac->ac_status == AC_STATUS_FOUND)) return -EFSCORRUPTED;
  int err = try_goal(ac);
  if (err || ac->ac_status == AC_STATUS_FOUND) return err;
  if (ac->ac_flags & EXT4_ALLOC_GOAL_ONLY) return 0;
  unsigned int bits = sb->s_blocksize_bits;
  u32 glen = (u32)ac->ac_goal.ex_len;
  int i = fls(glen);
  ac->ac_order2 = 0;
  // The buddy pass is only for powers of two in range: a goal of 16 has fls 5 and so order 4,
  // while 24 leaves the order at 0 and starts at pass 1.
  if (i >= (int)sbi->s_mb_order2_req && i <= (int)bits + 2 && glen && (glen & (glen - 1)) == 0)
    ac->ac_order2 = (u8)(i - 1);
  if (ac->ac_flags & EXT4_ALLOC_STREAM) {
    ac->ac_goal.ex_group = sbi->s_stream_last_group;
    ac->ac_goal.ex_start = sbi->s_stream_last_start;
  }
  int first_err = 0;
  u32 prefetch_grp = ac->ac_goal.ex_group;
  unsigned int prefetch_ios = 0, nr = 0;
  int cr = ac->ac_order2 ? 0 : 1;
  for (;;) {
    for (; cr < 4 && ac->ac_status == AC_STATUS_CONTINUE; cr++) {
      ac->ac_criteria = (u8)cr;
      u32 group = ac->ac_goal.ex_group;
      if (group >= n) group = 0;
      // Starts at the goal's group and wraps at the end, so each of the n groups is visited once
      // per pass.
      for (u32 visited = 0; visited < n; visited++, group = group + 1 >= n ? 0 : group + 1) {
        _cond_resched();
        // Starts reading bitmaps ahead of the scan so that later groups are ready when reached.
        // The early passes stop once enough reads were issued; the later ones need the bitmaps
        // anyway.
        if (group == prefetch_grp && (cr > 1 || prefetch_ios < sbi->s_mb_prefetch_limit)) {
          unsigned int before = prefetch_ios;
          nr = sbi->s_mb_prefetch;
          if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG)) {
            u32 fs = flex_size(sb);
            // Read-ahead stops at the end of the flex group: with 16 groups each, group 21 is the
            // sixth of its own, leaving 11.
            u32 left = fs - (group & (fs - 1));
            if (left < nr) nr = left;
          }
          prefetch_grp = ext4_mb_prefetch_bitmaps(sb, group, nr, &prefetch_ios);
          if (prefetch_ios == before) nr = 0;
        }
        int ret = quick_test(ac, group, cr);
        if (ret <= 0) {
          // One unreadable group does not end the search. The first error is kept and returned
          // only if no run is found anywhere.
          if (ret < 0 && !first_err) first_err = ret;
          continue;
        }
        struct ext4_buddy_view v;
        err = ext4_mb_load_buddy(sb, group, &v, GFP_NOFS);
        if (err) goto out;
        ext4_group_lock(sb, group);
        // Another task may have used the group between the quick test and the lock, so the test is
        // repeated.
        if (!group_suits(ac, group, cr)) {
          ext4_group_unlock(sb, group);
          ext4_mb_release_buddy(&v);
          continue;
        }
        ac->ac_groups_scanned++;
        if (cr == 0)
          simple_scan(ac, &v);
        else if (cr == 1 && sbi->s_stripe && glen % sbi->s_stripe == 0)
          stripe_scan(ac, &v);
        else
          complex_scan(ac, &v);
        ext4_group_unlock(sb, group);
        ext4_mb_release_buddy(&v);
        if (ac->ac_status != AC_STATUS_CONTINUE) break;
      }
    }
    if (ac->ac_best.ex_len > 0 && ac->ac_status != AC_STATUS_FOUND && !(ac->ac_flags & EXT4_ALLOC_FIRST)) {
      err = retake_best(ac);
      if (err) goto out;
      if (ac->ac_status != AC_STATUS_FOUND) {
        // Someone took the best run meanwhile: take the first fit anywhere.
        sbi->s_stat_lost++;
        memset(&ac->ac_best, 0, sizeof(ac->ac_best));
        ac->ac_status = AC_STATUS_CONTINUE;
        ac->ac_flags |= EXT4_ALLOC_FIRST;
        // The second round runs only the loosest pass. EXT4_ALLOC_FIRST also keeps the block above
        // from being entered again, so there is at most one such restart.
        cr = 3;
        continue;
      }
    }
    break;
  }
out:
  if (!err && ac->ac_status != AC_STATUS_FOUND && first_err) err = first_err;
  if (nr) ext4_mb_prefetch_finish(sb, prefetch_grp, nr);
  return err;
}

// *kept is set when the run overlapped metadata: its clusters stay in use
// everywhere, so that no later request is handed them again.
int mark_diskspace_used(struct ext4_allocation_context *ac, handle_t *handle, u32 claimed, bool *kept) {
  struct super_block *sb = ac->ac_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_mb_extent *ex = &ac->ac_best;
  if (WARN_ON(ac->ac_status != AC_STATUS_FOUND || ex->ex_len <= 0)) return -EFSCORRUPTED;
  u32 group = ex->ex_group;
  struct buffer_head *bitmap_bh = ext4_read_block_bitmap(sb, group);
  if (IS_ERR(bitmap_bh)) return (int)PTR_ERR(bitmap_bh);
  if (!bitmap_bh) return -EIO;
  struct buffer_head *gd_bh = nullptr;
  struct ext4_disk_group_desc *gd;
  u64 block;
  u32 len;
  // The journal must be given access to the bitmap, and below to the descriptor, before either is
  // changed.
  int err = ext4_journal_get_write_access(handle, bitmap_bh);
  if (err) goto out;
  gd = ext4_get_group_desc(sb, group, &gd_bh);
  if (!gd) {
    err = -EIO;
    goto out;
  }
  err = ext4_journal_get_write_access(handle, gd_bh);
  if (err) goto out;
  block = run_first_block(sb, ex);
  len = (u32)ex->ex_len << sbi->s_cluster_bits;
  if (!ext4_block_range_is_valid(ac->ac_inode, block, len)) {
    ext4_error(sb, "Allocating blocks %llu-%llu which overlap fs metadata", (unsigned long long)block,
               (unsigned long long)(block + len));
    // Those clusters are kept out of use rather than handed out again.
    ext4_group_lock(sb, group);
    ext4_bitmap_set_run(bitmap_bh->b_bytes, ex->ex_start, ex->ex_len);
    ext4_group_unlock(sb, group);
    *kept = true;
    err = ext4_handle_dirty_metadata(handle, nullptr, bitmap_bh);
    if (!err) err = -EFSCORRUPTED;
    goto out;
  }
  ext4_group_lock(sb, group);
  ext4_bitmap_set_run(bitmap_bh->b_bytes, ex->ex_start, ex->ex_len);
  // First use of a group whose bitmap was never written: the flag goes and the free count is set
  // afresh, before this run is subtracted from it.
  if (ext4_has_group_desc_csum(sb) && (gd->gd_flags & EXT4_BG_BLOCK_UNINIT)) {
    gd->gd_flags &= (u16)~EXT4_BG_BLOCK_UNINIT;
    ext4_gd_set_free_clusters(sb, gd, ext4_group_free_clusters_after_init(sb, group, gd));
  }
  ext4_gd_set_free_clusters(sb, gd, ext4_gd_free_clusters(sb, gd) - (u32)ex->ex_len);
  // The bitmap's checksum is stored in the descriptor, so it has to be set before the descriptor's
  // own checksum is computed.
  ext4_block_bitmap_csum_set(sb, group, gd, bitmap_bh);
  ext4_gd_update_checksum(sb, group, gd);
  ext4_group_unlock(sb, group);
  // What was allocated leaves the free count, while the whole claim leaves the reserved count:
  // with 16 claimed and 10 found, 10 and 16. A delayed-allocation reservation is not this
  // request's claim and is left alone.
  sbi->s_free_clusters_counter -= ex->ex_len;
  if (!(ac->ac_flags & EXT4_ALLOC_DELALLOC_RESERVED)) sbi->s_dirty_clusters_counter -= claimed;
  if (sbi->s_log_groups_per_flex && sbi->s_flex_groups) {
    struct ext4_flex_group *fg = sbi->s_flex_groups[group >> sbi->s_log_groups_per_flex];
    if (fg) atomic64_sub(ex->ex_len, &fg->free_clusters);
  }
  err = ext4_handle_dirty_metadata(handle, nullptr, bitmap_bh);
  if (!err) err = ext4_handle_dirty_metadata(handle, nullptr, gd_bh);
out:
  brelse(bitmap_bh);
  return err;
}

void undo_allocation(struct ext4_allocation_context *ac) {
  struct super_block *sb = ac->ac_sb;
  // A preallocation keeps its clusters reserved; an inode one gets back what it handed out.
  if (ac->ac_pa) {
    ext4_mb_pa_undo(ac);
    return;
  }
  if (ac->ac_status != AC_STATUS_FOUND || ac->ac_final.ex_len <= 0) return;
  struct ext4_buddy_view v;
  // The run is marked used in core only, and without the buddy it could not be given back, so the
  // load is asked not to fail for lack of memory.
  int err = ext4_mb_load_buddy(sb, ac->ac_final.ex_group, &v, GFP_NOFS | __GFP_NOFAIL);
  if (err) {
    WARN(1, "mb_load_buddy failed (%d)", err);
    return;
  }
  ext4_group_lock(sb, ac->ac_final.ex_group);
  mb_free_blocks(ac->ac_inode, &v, ac->ac_final.ex_start, ac->ac_final.ex_len);
  ext4_group_unlock(sb, ac->ac_final.ex_group);
  ext4_mb_release_buddy(&v);
}

// Discards group preallocations to make room for a retry: the clusters freed.
u32 discard_for_retry(struct ext4_allocation_context *ac) {
  struct super_block *sb = ac->ac_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  s64 needed = ac->ac_orig.ex_len ? ac->ac_orig.ex_len : (s64)sbi->s_clusters_per_group + 1;
  u32 total = 0;
  for (int run = 0; run < 3 && needed > 0; run++) {
    int busy = 0;
    for (u32 g = 0; g < sbi->s_group_count && needed > 0; g++) {
      u32 freed = ext4_mb_discard_group_preallocations(sb, g, &busy);
      needed -= freed;
      total += freed;
      _cond_resched();
    }
    if (!busy) break;
  }
  return total;
}

// Goals of a single cluster are left out of the statistics. A failed request arrives with a best
// length of 0, so it counts as a request but not as a success.
void collect_stats(struct ext4_allocation_context *ac) {
  struct ext4_fs_info *sbi = EXT4_SB(ac->ac_sb);
  if (!sbi->s_mb_stats || ac->ac_goal.ex_len <= 1) return;
  sbi->s_stat_reqs++;
  sbi->s_stat_allocated += (u32)ac->ac_best.ex_len;
  if (ac->ac_best.ex_len >= ac->ac_orig.ex_len) sbi->s_stat_success++;
  sbi->s_stat_extents_scanned += ac->ac_found;
  if (ac->ac_best.ex_group == ac->ac_goal.ex_group && ac->ac_best.ex_start == ac->ac_goal.ex_start)
    sbi->s_stat_goal_hits++;
  if (ac->ac_found > sbi->s_mb_max_to_scan) sbi->s_stat_breaks++;
}

// The preallocation is let go while lg_mutex is still held, and the context is freed last because
// the steps before it read from it.
void release_context(struct ext4_allocation_context *ac) {
  ext4_mb_release_pa(ac);
  if (ac->ac_bitmap_page) put_page(ac->ac_bitmap_page);
  if (ac->ac_buddy_page) put_page(ac->ac_buddy_page);
  if (ac->ac_flags & EXT4_ALLOC_GROUP_PREALLOC) mutex_unlock(&ac->ac_lg->lg_mutex);
  collect_stats(ac);
  ext4_mb_trim_inode_pa(ac->ac_inode);
  ext4_mb_context_free(ac);
}

// While fast commits are replayed: the first free cluster at or after the goal.
u64 replay_allocate(struct ext4_alloc_request *ar, int *errp) {
  struct super_block *sb = ar->ar_inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u64 goal = ar->ar_goal;
  if (goal < sbi->s_disk_super->s_first_data_block || goal >= ext4_blocks_count(sb))
    goal = sbi->s_disk_super->s_first_data_block;
  u32 group;
  s32 start;
  block_to_group_cluster(sb, goal, &group, &start);
  // Goes from the goal to the last group without wrapping to earlier ones, and hands out a single
  // cluster however many were asked for.
  for (u32 g = group; g < sbi->s_group_count; g++) {
    struct buffer_head *bh = ext4_read_block_bitmap(sb, g);
    if (IS_ERR_OR_NULL(bh)) {
      ext4_warning(sb, "Failed to read block bitmap\n");
      *errp = bh ? (int)PTR_ERR(bh) : -EIO;
      ar->ar_len = 0;
      return 0;
    }
    // Blocks the replay keeps (replayed extents, blocks it freed) are never handed out.
    int limit = (int)sbi->s_clusters_per_group, i = g == group ? start : 0;
    const u8 *map = (const u8 *)bh->b_bytes;
    u64 first = ext4_group_first_block(sb, g);
    while (i < limit && ((map[i >> 3] & (1u << (i & 7))) ||
                         ext4_fc_replay_block_excluded(sb, first + ((u64)i << sbi->s_cluster_bits))))
      i++;
    brelse(bh);
    if (i < limit) {
      u64 block = ext4_group_first_block(sb, g) + ((u64)i << sbi->s_cluster_bits);
      // There is no transaction to carry the change here, so the cluster is marked directly and
      // written at once.
      ext4_mb_mark_bb(sb, block, 1, true);
      ar->ar_len = 1;
      return block;
    }
  }
  ar->ar_len = 0;
  *errp = -ENOSPC;
  return 0;
}

}  // namespace

// The path of a request: claim the clusters, serve it from a preallocation or search for a run,
// then record the run on disk under the handle. The result's length is returned in ar_len and may
// be shorter than asked for; on failure the block and ar_len are 0 and *errp is set.
u64 ext4_mb_allocate_blocks(handle_t *handle, struct ext4_alloc_request *ar, int *errp) {
  struct inode *inode = ar->ar_inode;
  struct super_block *sb = inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  *errp = 0;
  if (sbi->s_mount_state & EXT4_FC_REPLAY) return replay_allocate(ar, errp);
  // A request for nothing fails as an unclaimable one does, whether or not
  // delayed allocation reserved its clusters (a zero goal would otherwise
  // be searched for and never taken).
  if (!ar->ar_len) {
    *errp = -ENOSPC;
    return 0;
  }
  if (is_quota_file(inode)) ar->ar_flags |= EXT4_ALLOC_USE_ROOT_BLOCKS;
  u32 claimed = 0;
  u64 block = 0;
  int err = 0;
  struct ext4_allocation_context *ac = nullptr;
  if (!(ar->ar_flags & EXT4_ALLOC_DELALLOC_RESERVED)) {
    // Halves the request until the claim succeeds: 100 is tried as 50, 25, 12 and so on. Only when
    // even a single cluster cannot be claimed is there no space.
    while (ar->ar_len && ext4_claim_clusters(sbi, ar->ar_len, ar->ar_flags)) {
      _cond_resched();
      ar->ar_len >>= 1;
    }
    if (!ar->ar_len) {
      *errp = -ENOSPC;
      return 0;
    }
    claimed = ar->ar_len;
    // The inode is charged for the full claim up front; what the allocation does not use is taken
    // off again at the end.
    inode_add_bytes(inode, (loff_t)clusters_to_bytes(sb, claimed));
    if (ar->ar_flags & EXT4_ALLOC_USE_ROOT_BLOCKS)
      mark_inode_dirty_sync(inode);
    else
      mark_inode_dirty(inode);
  }
  ac = ext4_mb_context_alloc();
  if (!ac) {
    ar->ar_len = 0;
    err = -ENOMEM;
    // Skips release_context, as there is no context to release.
    goto out;
  }
  init_context(ac, ar);
  {
    // Read before the first attempt, so that any change made while searching shows up as a
    // different value below.
    u64 seq = ext4_mb_change_seq;
    bool served = ext4_mb_use_prealloc(ac);
    if (!served) {
      err = size_request(ac, ar);
      if (!err) err = ext4_mb_pa_attach(ac);
    }
    unsigned int fruitless = 0;
    while (!err && !served) {
      err = search_groups(ac);
      if (err) {
        // A run a failed search already took goes back with its record.
        if (ac->ac_pa && ac->ac_pa->pa_len) {
          ext4_mb_pa_undo(ac);
        } else {
          ext4_mb_pa_detach(ac);
          undo_allocation(ac);
        }
        break;
      }
      if (ac->ac_status == AC_STATUS_FOUND) {
        // No surplus was kept: the record is not needed.
        if (ac->ac_pa && !ac->ac_pa->pa_len) ext4_mb_pa_detach(ac);
        break;
      }
      // Bounds the loop: the third search without a result fails the request even if discarding
      // keeps freeing clusters.
      if (++fruitless >= 3) {
        ext4_mb_pa_detach(ac);
        err = -ENOSPC;
        break;
      }
      // Nothing could be discarded. The first time, the search is repeated with counters read
      // under the lock. If that was already so and the change counter has not moved, another
      // search would see the same state, so the request fails.
      if (!discard_for_retry(ac)) {
        if ((ac->ac_flags & EXT4_ALLOC_STRICT_CHECK) && seq == ext4_mb_change_seq) {
          err = -ENOSPC;
          break;
        }
        ac->ac_flags |= EXT4_ALLOC_STRICT_CHECK;
        seq = ext4_mb_change_seq;
      }
      ac->ac_status = AC_STATUS_CONTINUE;
      // The next search must not start from a candidate of the last one, whose clusters may be
      // gone.
      memset(&ac->ac_best, 0, sizeof(ac->ac_best));
      ac->ac_best.ex_lblk = ac->ac_orig.ex_lblk;
    }
    // A record that never took a surplus is not needed.
    if (ac->ac_pa && !ac->ac_pa->pa_len && !served) ext4_mb_pa_detach(ac);
    if (!err) {
      bool kept = false;
      err = mark_diskspace_used(ac, handle, claimed, &kept);
      if (err && !kept) undo_allocation(ac);
    }
    if (!err) {
      block = run_first_block(sb, &ac->ac_best);
      ar->ar_len = (u32)ac->ac_best.ex_len;
    }
  }
  if (err) {
    ac->ac_best.ex_len = 0;
    ar->ar_len = 0;
    block = 0;
  }
  release_context(ac);
out:
  *errp = err;
  if (claimed > ar->ar_len) {
    inode_sub_bytes(inode, (loff_t)clusters_to_bytes(sb, claimed - ar->ar_len));
    mark_inode_dirty_sync(inode);
  }
  if (!ar->ar_len && !(ar->ar_flags & EXT4_ALLOC_DELALLOC_RESERVED)) sbi->s_dirty_clusters_counter -= claimed;
  return block;
}

u64 ext4_alloc_meta_blocks(handle_t *handle, struct inode *inode, u64 goal, u32 flags, u32 *count, int *errp) {
  struct ext4_alloc_request ar;
  memset(&ar, 0, sizeof(ar));
  ar.ar_inode = inode;
  ar.ar_goal = goal;
  // A null count asks for one cluster, and nothing is then reported back about the length.
  ar.ar_len = count ? *count : 1;
  ar.ar_flags = flags;
  u64 block = ext4_mb_allocate_blocks(handle, &ar, errp);
  if (count) *count = ar.ar_len;
  // For reserved requests ext4_mb_allocate_blocks claims nothing and so charges the inode nothing;
  // the bytes are charged here instead.
  if (!*errp && (flags & EXT4_ALLOC_DELALLOC_RESERVED)) {
    inode_add_bytes(inode, (loff_t)clusters_to_bytes(inode->i_sb, ar.ar_len));
    mark_inode_dirty_sync(inode);
  }
  return block;
}

// Sets or clears a range of blocks directly in bitmap and descriptor, one group at a time and
// without a handle. It returns no error: on a failure it stops, and the groups already done stay
// changed.
void ext4_mb_mark_bb(struct super_block *sb, u64 block, int len, bool in_use) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  while (len > 0) {
    u32 group;
    s32 cluster;
    block_to_group_cluster(sb, block, &group, &cluster);
    // Blocks left in this group, which bounds the part handled in this turn.
    u64 room = sbi->s_blocks_per_group - ((u64)cluster << sbi->s_cluster_bits);
    int this_len = (u64)len < room ? len : (int)room;
    int clusters = (int)(((u32)this_len + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits);
    struct buffer_head *bh = ext4_read_block_bitmap(sb, group);
    if (IS_ERR_OR_NULL(bh)) return;
    struct buffer_head *gd_bh = nullptr;
    struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, group, &gd_bh);
    if (!gd) {
      brelse(bh);
      return;
    }
    ext4_group_lock(sb, group);
    u8 *map = (u8 *)bh->b_bytes;
    int already = 0;
    for (int i = cluster; i < cluster + clusters; i++) {
      bool set = map[i >> 3] & (1u << (i & 7));
      // Counts clusters already in the wanted state, since a replay may mark the same range again.
      // Marking 8 clusters used when 3 already are lowers the free count by 5.
      if (set == in_use) already++;
    }
    if (in_use)
      ext4_bitmap_set_run(map, cluster, clusters);
    else
      ext4_bitmap_clear_run(map, cluster, clusters);
    if (ext4_has_group_desc_csum(sb) && (gd->gd_flags & EXT4_BG_BLOCK_UNINIT)) {
      gd->gd_flags &= (u16)~EXT4_BG_BLOCK_UNINIT;
      ext4_gd_set_free_clusters(sb, gd, ext4_group_free_clusters_after_init(sb, group, gd));
    }
    s32 changed = clusters - already;
    u32 free = ext4_gd_free_clusters(sb, gd);
    ext4_gd_set_free_clusters(sb, gd, in_use ? free - (u32)changed : free + (u32)changed);
    ext4_block_bitmap_csum_set(sb, group, gd, bh);
    ext4_gd_update_checksum(sb, group, gd);
    ext4_group_unlock(sb, group);
    if (sbi->s_log_groups_per_flex && sbi->s_flex_groups) {
      struct ext4_flex_group *fg = sbi->s_flex_groups[group >> sbi->s_log_groups_per_flex];
      if (fg) atomic64_add(in_use ? -changed : changed, &fg->free_clusters);
    }
    mark_buffer_dirty(bh);
    // Written out and waited for, the bitmap before the descriptor, as no journal commit will do
    // it.
    int err = sync_dirty_buffer(bh);
    brelse(bh);
    if (err) return;
    mark_buffer_dirty(gd_bh);
    if (sync_dirty_buffer(gd_bh)) return;
    block += (u64)this_len;
    len -= this_len;
  }
}

// Calls fn for each free run between first and last, both inclusive, in rising order. A nonzero
// result from fn ends the walk and is returned as it is.
int ext4_mb_query_free_ranges(struct super_block *sb, u32 group, int first, int last, ext4_mb_free_range_fn fn,
                              void *priv) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_buddy_view v;
  int err = ext4_mb_load_buddy(sb, group, &v, GFP_NOFS);
  if (err) return err;
  ext4_group_lock(sb, group);
  // Nothing below gi_first_free is free, so the walk can begin there.
  int start = first > v.bv_info->gi_first_free ? first : v.bv_info->gi_first_free;
  if (last > (int)sbi->s_clusters_per_group - 1) last = (int)sbi->s_clusters_per_group - 1;
  const u8 *map = (const u8 *)v.bv_bitmap;
  while (start <= last) {
    while (start <= last && (map[start >> 3] & (1u << (start & 7)))) start++;
    if (start > last) break;
    int end = start;
    while (end <= last && !(map[end >> 3] & (1u << (end & 7)))) end++;
    // The lock is dropped so that fn may sleep or take it itself. The run may therefore be partly
    // used by the time fn looks at it; the view's page references keep the bitmap in memory
    // meanwhile.
    ext4_group_unlock(sb, group);
    err = fn(sb, group, start, end - start, priv);
    if (err) {
      ext4_mb_release_buddy(&v);
      return err;
    }
    ext4_group_lock(sb, group);
    // Cluster end was seen in use or lies past last, so it is skipped: after a free run 10 to 14
    // the walk goes on at 16.
    start = end + 1;
  }
  ext4_group_unlock(sb, group);
  ext4_mb_release_buddy(&v);
  return 0;
}
