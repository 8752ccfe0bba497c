// ext4 freeing of blocks: the on-disk bitmap and descriptor are updated at
// once, but under a journal the clusters of metadata and of data outside
// writeback mode stay out of the buddy, recorded per group and in
// transaction order, until the commit callback of the freeing transaction
// gives them back; only then may they be allocated again.  With the discard
// mount option freed blocks are discarded on the device (at once, or chained
// per commit); trimming discards the free runs of a range of groups and
// remembers which groups need no second pass.  Online resize adds the new
// blocks of a group here too.
#include "mballoc.h"

#include "nolvo/bdev.h"
#include "nolvo/bio.h"
#include "nolvo/gendisk.h"
#include "nolvo/blkdev.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/printk.h"
#include "nolvo/rbtree.h"
#include "nolvo/sched.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/writeback.h"

namespace {

// A null node gives a null record, so the results of rb_prev and rb_next can go straight to
// try_merge, which returns at once on null.
struct ext4_free_data *fd_of(struct rb_tree_node *n) { return rb_entry_safe(n, struct ext4_free_data, fd_node); }

// Whether a group's range touches its block bitmap, inode bitmap or inode table.
bool in_system_zone(struct super_block *sb, struct ext4_disk_group_desc *gd, u64 block, u64 count) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  // Both ends are inclusive: 8 blocks from 100 end at 107, so a table starting at 108 is not
  // touched. The count must not be zero, or the end would fall before the start.
  u64 last = block + count - 1;
  u64 bb = ext4_gd_block_bitmap_location(sb, gd), ib = ext4_gd_inode_bitmap_location(sb, gd);
  u64 it = ext4_gd_inode_table_location(sb, gd), it_end = it + sbi->s_itable_blocks_per_group - 1;
  return (bb >= block && bb <= last) || (ib >= block && ib <= last) || (block >= it && block <= it_end) ||
         (last >= it && last <= it_end);
}

// Merges `fd` with a touching neighbour of the same transaction.
void try_merge(struct ext4_fs_info *sbi, struct ext4_groupinfo *grp, struct ext4_free_data *fd,
               struct ext4_free_data *other) {
  // Runs of different transactions stay apart even when they touch, because a record is given back
  // as a whole by the commit of its one transaction.
  if (!other || other->fd_group != fd->fd_group || other->fd_tid != fd->fd_tid) return;
  if (other->fd_start + other->fd_count == fd->fd_start) {
    // Moving the start down keeps the tree in order, since the new range is exactly the one the
    // absorbed neighbour held.
    fd->fd_start = other->fd_start;
    fd->fd_count += other->fd_count;
  } else if (fd->fd_start + fd->fd_count == other->fd_start) {
    fd->fd_count += other->fd_count;
  } else {
    return;
  }
  // The absorbed record leaves both the commit list and the tree before it is freed. The pending
  // total needs no change here, because its clusters live on in `fd`.
  list_del(&other->fd_link);
  rb_erase(&other->fd_node, &grp->gi_free_tree);
  ext4_mb_free_data_free(other);
}

// While fast commits are replayed the bitmap and descriptor are changed
// directly, one group at a time and in whole clusters: a range that runs
// past its group's end goes on in the next group, so neither the bits past
// a group's clusters nor the memory past its bitmap are touched, and with
// clusters of several blocks only the clusters the blocks lie in are freed.
void replay_free(struct super_block *sb, u64 block, unsigned long count) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  const u64 end = block + count;
  while (block < end) {
    u32 group = ext4_block_to_group(sb, block);
    u64 first = ext4_group_first_block(sb, group);
    // The end of this round is exclusive: the group's end or the end of the range, whichever comes
    // first. The next round starts there.
    u64 stop = first + sbi->s_blocks_per_group < end ? first + sbi->s_blocks_per_group : end;
    int c = (int)((block - first) >> sbi->s_cluster_bits);
    // Counts clusters from the one holding the first block to the one holding the last. With 16
    // blocks per cluster, blocks 35 to 54 of a group give c = 2 and n = 3 - 2 + 1 = 2.
    int n = (int)((stop - 1 - first) >> sbi->s_cluster_bits) - c + 1;
    struct buffer_head *bh = ext4_read_block_bitmap(sb, group);
    if (IS_ERR_OR_NULL(bh)) {
      ext4_warning(sb, "Failed to read block bitmap\n");
      return;
    }
    struct buffer_head *gd_bh = nullptr;
    struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, group, &gd_bh);
    if (!gd) {
      brelse(bh);
      return;
    }
    const u8 *map = (const u8 *)bh->b_bytes;
    // Clusters whose bit is already clear are counted before the run is cleared, so the
    // descriptor's free count rises only by the bits that really change. Replaying the same free
    // twice therefore does not count it twice.
    int already = 0;
    for (int i = c; i < c + n; i++)
      if (!(map[i >> 3] & (1u << (i & 7)))) already++;
    ext4_bitmap_clear_run(bh->b_bytes, c, n);
    mark_buffer_dirty(bh);
    ext4_gd_set_free_clusters(sb, gd, ext4_gd_free_clusters(sb, gd) + (u32)(n - already));
    ext4_block_bitmap_csum_set(sb, group, gd, bh);
    ext4_gd_update_checksum(sb, group, gd);
    mark_buffer_dirty(gd_bh);
    // No journal handle is involved here, so both buffers are written out and waited for before
    // the next group is handled.
    sync_dirty_buffer(bh);
    sync_dirty_buffer(gd_bh);
    brelse(bh);
    block = stop;
  }
}

// Discards `count` blocks from `block` and waits for it.
int discard_blocks(struct super_block *sb, u64 block, u64 count) {
  // The block layer counts in sectors of 512 bytes. With 4096-byte blocks the shift is 12 - 9 = 3,
  // so block 10 becomes sector 80.
  unsigned int shift = sb->s_blocksize_bits - 9;
  return blkdev_issue_discard(sb->s_bdev, block << shift, count << shift, GFP_NOFS, 0);
}

}  // namespace

// Records a freed run in the group's tree and on the commit list, and returns 0 or a negative
// error. It takes over `fd` in every case: on failure the record is freed here, and on success it
// may have grown by merging, so the caller must not use it afterwards. ext4_free_blocks calls it
// with the group lock held.
int ext4_mb_free_metadata(handle_t *handle, struct ext4_buddy_view *v, struct ext4_free_data *fd) {
  struct super_block *sb = v->bv_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_groupinfo *grp = v->bv_info;
  if (WARN_ON(!ext4_handle_valid(handle) || !v->bv_bitmap_page || !v->bv_buddy_page)) {
    ext4_mb_free_data_free(fd);
    return -EFSCORRUPTED;
  }
  // The in-core bitmap holds these runs: its pages must not be rebuilt from
  // the on-disk bitmap while the tree has records.
  if (!grp->gi_free_tree.node) {
    // One reference on each page stands for the whole tree, however many records it holds.
    // ext4_process_freed_data drops the pair when it removes the last record.
    get_page(v->bv_bitmap_page);
    get_page(v->bv_buddy_page);
  }
  // The tree is ordered by first cluster within the group. With a record of 5 clusters at 10, a
  // run starting at 15 goes right, while one starting at 12 lies inside it and is refused as a
  // double free.
  struct rb_tree_node **link = &grp->gi_free_tree.node, *parent = nullptr;
  while (*link) {
    parent = *link;
    struct ext4_free_data *e = fd_of(parent);
    if (fd->fd_start < e->fd_start) {
      link = &parent->left;
    } else if (fd->fd_start >= e->fd_start + e->fd_count) {
      link = &parent->right;
    } else {
      u64 block = ext4_group_first_block(sb, fd->fd_group) + ((u64)(u32)fd->fd_start << sbi->s_cluster_bits);
      ext4_report_group_error(__func__, __LINE__, sb, fd->fd_group, 0, block, "Block already on to-be-freed list");
      ext4_mb_free_data_free(fd);
      return -EEXIST;
    }
  }
  rb_link_node(&fd->fd_node, parent, link);
  rb_insert_color(&fd->fd_node, &grp->gi_free_tree);
  // The size is saved before merging, because a merge adds clusters to fd_count that
  // s_pending_free already includes.
  s32 added = fd->fd_count;
  try_merge(sbi, grp, fd, fd_of(rb_prev(&fd->fd_node)));
  try_merge(sbi, grp, fd, fd_of(rb_next(&fd->fd_node)));
  // The record joins the tail only after absorbing its neighbours, so the list stays in
  // transaction order. The commit side depends on this, as it stops at the first record of another
  // transaction.
  list_add_tail(&fd->fd_link, &sbi->s_deferred_frees);
  sbi->s_pending_free += (u32)added;
  return 0;
}

// Frees a range group by group, after widening or narrowing it to whole clusters. In each group
// the bitmap, descriptor and counters change at once, while the buddy gets the clusters either now
// or through ext4_process_freed_data. Errors are reported on the superblock, as the caller gets no
// return value.
void ext4_free_blocks(handle_t *handle, struct inode *inode, struct buffer_head *bh, u64 block, unsigned long count,
                      u32 flags) {
  struct super_block *sb = inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u32 ratio = sbi->s_cluster_ratio;
  if (sbi->s_mount_state & EXT4_FC_REPLAY) {
    replay_free(sb, block, count);
    return;
  }
  if (bh) {
    // A caller with a buffer may pass block 0 and let the buffer name the block. If both are given
    // they must agree.
    if (!block) block = bh->b_blocknr;
    if (WARN_ON(block != bh->b_blocknr)) return;
  }
  if (!(flags & EXT4_FREE_VALIDATED) && !ext4_block_range_is_valid(inode, block, (u32)count)) {
    ext4_error(sb, "Freeing blocks not in datazone - block = %llu, count = %lu", (unsigned long long)block, count);
    return;
  }
  if (bh && (flags & EXT4_FREE_FORGET)) {
    // A single buffer can stand for one block only. Longer ranges are forgotten block by block
    // further down.
    if (WARN_ON(count > 1)) return;
    __ext4_forget(__func__, __LINE__, handle, flags & EXT4_FREE_METADATA, inode, bh, block);
  }
  // The start is aligned to a cluster. With ratio 16, block 35 and count 20, o is 3: keeping the
  // first cluster skips 13 blocks and leaves 7 from block 48, otherwise the range grows to 23
  // blocks from block 32.
  u32 o = (u32)(block & (ratio - 1));
  if (o) {
    if (flags & EXT4_FREE_KEEP_FIRST_CLUSTER) {
      if (count <= ratio - o) return;
      block += ratio - o;
      count -= ratio - o;
    } else {
      block -= o;
      count += o;
    }
  }
  // The start is aligned by now, so the remainder of the count is the part used of the last
  // cluster. A count of 23 becomes 16 when that cluster is kept and 32 when it is freed too.
  o = (u32)(count & (ratio - 1));
  if (o) {
    if (flags & EXT4_FREE_KEEP_LAST_CLUSTER) {
      if (count <= o) return;
      count -= o;
    } else {
      count += ratio - o;
    }
  }
  // This runs after the rounding, so it covers the blocks that will really be freed. A buffer is
  // looked up only for metadata.
  if (!bh && (flags & EXT4_FREE_FORGET)) {
    for (unsigned long i = 0; i < count; i++) {
      _cond_resched();
      struct buffer_head *tbh = (flags & EXT4_FREE_METADATA) ? sb_find_get_block(sb, block + i) : nullptr;
      __ext4_forget(__func__, __LINE__, handle, flags & EXT4_FREE_METADATA, inode, tbh, block + i);
    }
  }
  // A deferred free must not reach the allocator before its transaction commits. Otherwise the
  // blocks could be reused and overwritten while a crash would still bring back the state in which
  // they belong to their old owner.
  bool deferred = ext4_handle_valid(handle) &&
                  ((flags & EXT4_FREE_METADATA) || ext4_inode_data_journal_mode(inode) != EXT4_INODE_WRITEBACK_DATA_MODE);
  struct buffer_head *bitmap_bh = nullptr;
  int err = 0;
  while (count) {
    u32 group = ext4_block_to_group(sb, block);
    s32 offset = (s32)((block - ext4_group_first_block(sb, group)) >> sbi->s_cluster_bits);
    struct ext4_groupinfo *grp = ext4_get_group_info(sb, group);
    if (!grp || ext4_group_bbitmap_corrupt(grp)) break;
    unsigned long overflow = 0;
    // The part beyond this group is cut off and kept for the next round. With 32768 blocks per
    // group, ratio 1, offset 32760 and count 20, overflow is 12 and 8 blocks are freed now.
    if ((u64)offset * ratio + count > sbi->s_blocks_per_group) {
      overflow = (unsigned long)((u64)offset * ratio + count - sbi->s_blocks_per_group);
      count -= overflow;
    }
    s32 n = (s32)((count + ratio - 1) >> sbi->s_cluster_bits);
    // Drops the bitmap of the previous round. The last one is dropped after the loop.
    brelse(bitmap_bh);
    bitmap_bh = ext4_read_block_bitmap(sb, group);
    if (IS_ERR_OR_NULL(bitmap_bh)) {
      // An error pointer must not reach the brelse after the loop, so it is turned into an error
      // code and the variable is reset.
      err = bitmap_bh ? (int)PTR_ERR(bitmap_bh) : -EIO;
      bitmap_bh = nullptr;
      break;
    }
    struct buffer_head *gd_bh = nullptr;
    struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, group, &gd_bh);
    if (!gd) {
      err = -EIO;
      break;
    }
    if (in_system_zone(sb, gd, block, count)) {
      ext4_error(sb, "Freeing blocks in system zone - Block = %llu, count = %lu", (unsigned long long)block, count);
      break;
    }
    // The journal needs write access to both buffers before they are modified. The buddy is loaded
    // before any change as well, so a failure up to here leaves this group as it was.
    err = ext4_journal_get_write_access(handle, bitmap_bh);
    if (!err) err = ext4_journal_get_write_access(handle, gd_bh);
    struct ext4_buddy_view v;
    if (!err) err = ext4_mb_load_buddy(sb, group, &v, GFP_NOFS | __GFP_NOFAIL);
    if (err) break;
    bool counted = true;
    if (deferred) {
      // The record is allocated before the group lock is taken, since an allocation may sleep.
      struct ext4_free_data *fd = ext4_mb_free_data_alloc();
      fd->fd_start = offset;
      fd->fd_group = group;
      fd->fd_count = n;
      fd->fd_tid = handle->h_tx->tx_tid;
      ext4_group_lock(sb, group);
      // A run already waiting for its commit was counted free once already.
      counted = ext4_mb_free_metadata(handle, &v, fd) == 0;
      // Only the on-disk bitmap is cleared here. The in-core bitmap and buddy still show the run
      // as used, which is what keeps the allocator away from it.
      if (counted) ext4_bitmap_clear_run(bitmap_bh->b_bytes, offset, n);
    } else {
      if (test_opt(sb, EXT4_MOUNT_DISCARD)) {
        u64 first = ext4_group_first_block(sb, group) + ((u64)(u32)offset << sbi->s_cluster_bits);
        int derr = discard_blocks(sb, first, (u64)n << sbi->s_cluster_bits);
        if (derr && derr != -EOPNOTSUPP)
          ext4_msg(sb, KERN_WARNING, "discard request in group:%d block:%d count:%lu failed with %d", (int)group,
                   (int)offset, count, derr);
      } else {
        // The freed clusters have not been discarded, so the group must be open to the next trim
        // again.
        clear_bit(EXT4_GI_TRIMMED, &grp->gi_state);
      }
      ext4_group_lock(sb, group);
      ext4_bitmap_clear_run(bitmap_bh->b_bytes, offset, n);
      mb_free_blocks(inode, &v, offset, n);
    }
    if (counted) {
      ext4_gd_set_free_clusters(sb, gd, ext4_gd_free_clusters(sb, gd) + (u32)n);
      // The bitmap checksum is stored in the descriptor, so it has to be set before the
      // descriptor's own checksum is computed.
      ext4_block_bitmap_csum_set(sb, group, gd, bitmap_bh);
      ext4_gd_update_checksum(sb, group, gd);
    }
    ext4_group_unlock(sb, group);
    if (counted && sbi->s_log_groups_per_flex && sbi->s_flex_groups) {
      struct ext4_flex_group *fg = sbi->s_flex_groups[group >> sbi->s_log_groups_per_flex];
      if (fg) atomic64_add(n, &fg->free_clusters);
    }
    // With the re-reserve flag neither the quota nor the global free counter moves, though the
    // bitmap and the group's own count already show the clusters as free.
    if (counted && !(flags & EXT4_FREE_RERESERVE_CLUSTER)) {
      if (!(flags & EXT4_FREE_NO_QUOTA_UPDATE)) {
        // Whole clusters are taken off the inode: n = 2 with ratio 16 and 4096-byte blocks is
        // 131072 bytes.
        inode_sub_bytes(inode, (loff_t)((u64)n * ratio) << sb->s_blocksize_bits);
        mark_inode_dirty_sync(inode);
      }
      sbi->s_free_clusters_counter += n;
    }
    ext4_mb_release_buddy(&v);
    err = ext4_handle_dirty_metadata(handle, nullptr, bitmap_bh);
    int err2 = ext4_handle_dirty_metadata(handle, nullptr, gd_bh);
    if (!err) err = err2;
    if (err || !overflow) break;
    // The count was cut to this group's share, so adding it lands on the first block of the next
    // group.
    block += count;
    count = overflow;
  }
  brelse(bitmap_bh);
  if (err) ext4_report_errno(sb, __func__, __LINE__, err);
}

// Gives the clusters freed by transaction `tid` back to the buddy. Its records are first cut off
// the shared list, then discarded if the mount asks for it, and only then freed, so no cluster can
// be allocated again while its discard is still running.
void ext4_process_freed_data(struct super_block *sb, u32 tid) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct list_head cut;
  INIT_LIST_HEAD(&cut);
  while (!list_empty(&sbi->s_deferred_frees)) {
    struct ext4_free_data *fd = list_first_entry(&sbi->s_deferred_frees, struct ext4_free_data, fd_link);
    // Records are in transaction order, so those of this commit are at the head. With transactions
    // 7, 7, 8 on the list, the commit of 7 takes two records and leaves the third.
    if (fd->fd_tid != tid) break;
    list_move_tail(&fd->fd_link, &cut);
  }
  bool discard = test_opt(sb, EXT4_MOUNT_DISCARD);
  if (discard && !list_empty(&cut)) {
    // One chain for the whole commit, waited for once.
    struct bio *chain = nullptr;
    unsigned int shift = sb->s_blocksize_bits - 9;
    struct ext4_free_data *fd;
    list_for_each_entry(fd, &cut, fd_link) {
      u64 first = ext4_group_first_block(sb, fd->fd_group) + ((u64)(u32)fd->fd_start << sbi->s_cluster_bits);
      u64 len = (u64)(u32)fd->fd_count << sbi->s_cluster_bits;
      int err = __blkdev_issue_discard(sb->s_bdev, first << shift, len << shift, GFP_NOFS, 0, &chain);
      // A device without discard support will refuse the other runs too, so the rest are skipped.
      // The clusters are still given back below.
      if (err == -EOPNOTSUPP) break;
      if (err)
        ext4_msg(sb, KERN_WARNING, "discard request in group:%d block:%d count:%d failed with %d", (int)fd->fd_group,
                 fd->fd_start, fd->fd_count, err);
    }
    if (chain) {
      submit_bio_wait(chain);
      bio_put(chain);
    }
  }
  while (!list_empty(&cut)) {
    struct ext4_free_data *fd = list_first_entry(&cut, struct ext4_free_data, fd_link);
    list_del(&fd->fd_link);
    struct ext4_buddy_view v;
    int err = ext4_mb_load_buddy(sb, fd->fd_group, &v, GFP_NOFS | __GFP_NOFAIL);
    if (WARN_ON(err)) {
      ext4_mb_free_data_free(fd);
      continue;
    }
    struct ext4_groupinfo *grp = v.bv_info;
    sbi->s_pending_free -= (u32)fd->fd_count;
    ext4_group_lock(sb, fd->fd_group);
    rb_erase(&fd->fd_node, &grp->gi_free_tree);
    mb_free_blocks(nullptr, &v, fd->fd_start, fd->fd_count);
    // With the discard option the runs were already sent to the device above, so the trimmed mark
    // can stay.
    if (!discard) clear_bit(EXT4_GI_TRIMMED, &grp->gi_state);
    bool emptied = !grp->gi_free_tree.node;
    // The last record is gone, so the two page references taken for the first one are dropped. The
    // view is released only further down, after the unlock.
    if (emptied) {
      put_page(v.bv_bitmap_page);
      put_page(v.bv_buddy_page);
    }
    ext4_group_unlock(sb, fd->fd_group);
    ext4_mb_free_data_free(fd);
    ext4_mb_release_buddy(&v);
  }
}

// Makes a range within one group available, in the on-disk bitmap and in the buddy at once, with
// nothing deferred to a commit. Returns 0 or a negative error; an empty range succeeds without any
// change.
int ext4_group_add_blocks(handle_t *handle, struct super_block *sb, u64 block, u64 count) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (!count) return 0;
  u64 first_cluster = block >> sbi->s_cluster_bits;
  // Counts every cluster the range touches. With 16 blocks per cluster, block 35 and count 20 span
  // clusters 2 to 3, so n is 2.
  u32 n = (u32)(((block + count - 1) >> sbi->s_cluster_bits) - first_cluster + 1);
  u32 group = ext4_block_to_group(sb, block);
  s32 offset = (s32)((block - ext4_group_first_block(sb, group)) >> sbi->s_cluster_bits);
  // Unlike ext4_free_blocks, a range that runs past its group is refused rather than split.
  if ((u64)(u32)offset + n > sbi->s_clusters_per_group) {
    ext4_warning(sb, "too many blocks added to group %u", group);
    return -EINVAL;
  }
  struct buffer_head *bitmap_bh = ext4_read_block_bitmap(sb, group);
  if (IS_ERR_OR_NULL(bitmap_bh)) return bitmap_bh ? (int)PTR_ERR(bitmap_bh) : -EIO;
  struct buffer_head *gd_bh = nullptr;
  struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, group, &gd_bh);
  int err = 0;
  u32 freed = 0;
  struct ext4_buddy_view v;
  if (!gd) {
    err = -EIO;
    goto out;
  }
  if (in_system_zone(sb, gd, block, count)) {
    ext4_error(sb, "Adding blocks in system zones - Block = %llu, count = %lu", (unsigned long long)block,
               (unsigned long)count);
    err = -EINVAL;
    goto out;
  }
  err = ext4_journal_get_write_access(handle, bitmap_bh);
  if (!err) err = ext4_journal_get_write_access(handle, gd_bh);
  if (err) goto out;
  {
    const u8 *map = (const u8 *)bitmap_bh->b_bytes;
    // Only bits still set count as freed, so a cluster that was already free is reported but does
    // not raise the free counters again.
    for (u32 i = 0; i < n; i++) {
      u32 c = (u32)offset + i;
      if (map[c >> 3] & (1u << (c & 7)))
        freed++;
      else
        ext4_error(sb, "bit already cleared for block %llu", (unsigned long long)(block + i));
    }
  }
  // No __GFP_NOFAIL here: a failed load goes back to the caller, and nothing has been changed yet.
  err = ext4_mb_load_buddy(sb, group, &v, GFP_NOFS);
  if (err) goto out;
  ext4_group_lock(sb, group);
  ext4_bitmap_clear_run(bitmap_bh->b_bytes, offset, (int)n);
  mb_free_blocks(nullptr, &v, offset, (int)n);
  ext4_gd_set_free_clusters(sb, gd, ext4_gd_free_clusters(sb, gd) + freed);
  ext4_block_bitmap_csum_set(sb, group, gd, bitmap_bh);
  ext4_gd_update_checksum(sb, group, gd);
  ext4_group_unlock(sb, group);
  sbi->s_free_clusters_counter += freed;
  if (sbi->s_log_groups_per_flex && sbi->s_flex_groups) {
    struct ext4_flex_group *fg = sbi->s_flex_groups[group >> sbi->s_log_groups_per_flex];
    if (fg) atomic64_add(freed, &fg->free_clusters);
  }
  ext4_mb_release_buddy(&v);
  err = ext4_handle_dirty_metadata(handle, nullptr, bitmap_bh);
  {
    int err2 = ext4_handle_dirty_metadata(handle, nullptr, gd_bh);
    if (!err) err = err2;
  }
out:
  brelse(bitmap_bh);
  if (err) ext4_report_errno(sb, __func__, __LINE__, err);
  return err;
}

// Gives back the freed clusters of the transaction first, then runs the callbacks attached to it,
// telling each whether the journal was aborted.
void ext4_journal_commit_callback(struct jbd2_journal *journal, struct jbd2_transaction *tx) {
  struct super_block *sb = (struct super_block *)journal->j_owner;
  if (!sb || !EXT4_SB(sb)) return;
  ext4_process_freed_data(sb, tx->tx_tid);
  const int aborted = is_journal_aborted(journal);
  while (!list_empty(&tx->tx_private)) {
    auto *jce = list_first_entry(&tx->tx_private, struct ext4_journal_cb_entry, jce_list);
    // The entry is unlinked before its function runs and not touched afterwards, so the function
    // may free it.
    list_del_init(&jce->jce_list);
    jce->jce_func(sb, jce, aborted);
  }
}

// ---- trimming free space ------------------------------------------------------------------------------------

int ext4_trim_all_free(struct super_block *sb, u32 group, int first, int last, int minlen) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_buddy_view v;
  int err = ext4_mb_load_buddy(sb, group, &v, GFP_NOFS);
  if (err) {
    ext4_warning(sb, "Error %d loading buddy information for %u", err, group);
    return err;
  }
  struct ext4_groupinfo *grp = v.bv_info;
  int result = 0;
  ext4_group_lock(sb, group);
  // An earlier trim with the same or a smaller minimum has covered what this one looks for. After
  // a trim with minimum 8, a request for 16 is skipped, but one for 4 searches again.
  if (test_bit(EXT4_GI_TRIMMED, &grp->gi_state) && (u32)minlen >= sbi->s_last_trim_minlen) goto out;
  {
    // No cluster below gi_first_free is free, so the search need not start any lower.
    int s = first > grp->gi_first_free ? first : grp->gi_first_free;
    int count = 0, free = 0;
    const u8 *map = (const u8 *)v.bv_bitmap;
    auto is_set = [map](int i) { return map[i >> 3] & (1u << (i & 7)); };
    while (s <= last) {
      while (s <= last && is_set(s)) s++;
      if (s > last) break;
      int e = s;
      while (e <= last && !is_set(e)) e++;
      if (e - s >= minlen) {
        // Out of the buddy while it is discarded, so no allocation can take it.
        struct ext4_mb_extent ex = {0, s, group, e - s};
        err = ext4_mb_mark_used(&v, &ex);
        if (err) break;
        // The discard waits for the device, so the group lock is dropped around it.
        ext4_group_unlock(sb, group);
        u64 block = ext4_group_first_block(sb, group) + ((u64)(u32)s << sbi->s_cluster_bits);
        int derr = discard_blocks(sb, block, (u64)(e - s) << sbi->s_cluster_bits);
        ext4_group_lock(sb, group);
        // The run goes back to the buddy even if the discard failed, or its clusters would stay
        // lost to the allocator.
        mb_free_blocks(nullptr, &v, s, e - s);
        if (derr && derr != -EOPNOTSUPP) {
          err = derr;
          break;
        }
        count += e - s;
      }
      free += e - s;
      // Cluster e is either in use or past the range, so the next search can start behind it.
      s = e + 1;
      if (task_fatal_signal_pending(current_task)) {
        err = -ERESTARTSYS;
        set_bit(EXT4_GI_TRIMMED, &grp->gi_state);
        break;
      }
      ext4_group_unlock(sb, group);
      _cond_resched();
      ext4_group_lock(sb, group);
      // Stops once the free clusters not yet seen cannot form a long enough run: 50 free, 45 seen
      // and a minimum of 8 leave only 5.
      if (grp->gi_free - free < minlen) break;
    }
    if (!err) {
      result = count;
      set_bit(EXT4_GI_TRIMMED, &grp->gi_state);
    } else {
      result = err;
    }
  }
out:
  ext4_group_unlock(sb, group);
  ext4_mb_release_buddy(&v);
  return result;
}

// Takes a byte range and hands back in range->len the number of bytes trimmed, also after an error
// in the middle. The early -EINVAL leaves the range untouched.
int ext4_trim_free_space(struct super_block *sb, struct ext4_trim_range *range) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  unsigned int bits = sb->s_blocksize_bits;
  u32 ratio = sbi->s_cluster_ratio;
  u64 start = range->start >> bits;
  u64 end = start + (range->len >> bits) - 1;
  // The minimum is rounded up to clusters: 65536 bytes with 4096-byte blocks and ratio 16 are 16
  // blocks, or (16 + 15) >> 4 = 1 cluster.
  u64 minlen = ((range->minlen >> bits) + ratio - 1) >> sbi->s_cluster_bits;
  u64 blocks = ext4_blocks_count(sb);
  u64 first_data = sbi->s_disk_super->s_first_data_block;
  u64 total = 0;
  int err = 0;
  if (minlen > sbi->s_clusters_per_group || start >= blocks || range->len < sb->s_blocksize) return -EINVAL;
  {
    struct request_queue *q = sb->s_bdev && sb->s_bdev->bd_gendisk ? sb->s_bdev->bd_gendisk->queue : nullptr;
    u32 grain = q ? q->limits.discard_grain : 0;
    // Runs shorter than the device's discard grain are not worth sending, so the minimum is raised
    // to it. If that exceeds a whole group, nothing can qualify and the call succeeds with a
    // length of 0.
    if (range->minlen < grain) {
      minlen = (((u64)grain >> bits) + ratio - 1) >> sbi->s_cluster_bits;
      if (minlen > sbi->s_clusters_per_group) goto out;
    }
  }
  // A length reaching past the largest block number means "to the end".
  if (end >= blocks || end < start) end = blocks - 1;
  if (end <= first_data) goto out;
  if (start < first_data) start = first_data;
  {
    u32 g0 = ext4_block_to_group(sb, start), g1 = ext4_block_to_group(sb, end);
    int c0 = (int)((start - ext4_group_first_block(sb, g0)) >> sbi->s_cluster_bits);
    int c1 = (int)((end - ext4_group_first_block(sb, g1)) >> sbi->s_cluster_bits);
    for (u32 g = g0; g <= g1; g++) {
      struct ext4_groupinfo *grp = ext4_get_group_info(sb, g);
      if (!grp) break;
      // gi_free is read below, so the group's buddy data must be set up first.
      if (test_bit(EXT4_GI_NEED_INIT, &grp->gi_state)) {
        err = ext4_mb_init_group_buddy(sb, g, GFP_NOFS);
        if (err) break;
      }
      // Only the first and last groups are cut to the requested range. Those between are searched
      // from cluster 0 to their last cluster.
      int last = g == g1 ? c1 : (int)sbi->s_clusters_per_group - 1;
      if (grp->gi_free >= (s32)minlen) {
        int r = ext4_trim_all_free(sb, g, g == g0 ? c0 : 0, last, (int)minlen);
        if (r < 0) {
          err = r;
          break;
        }
        total += (u64)r;
      }
    }
    // Remembered only after a pass without error, because ext4_trim_all_free compares later
    // requests with it to skip trimmed groups.
    if (!err) sbi->s_last_trim_minlen = (u32)minlen;
  }
out:
  range->len = (total << sbi->s_cluster_bits) << bits;
  return err;
}
