// ext4 extent removal: frees the blocks of a logical range, shortens or
// deletes extents, frees emptied leaf and index blocks and shrinks the tree
// back to an empty root.  With bigalloc a cluster is freed only when no
// remaining extent uses it: a partial-cluster record decides that while the
// tree is walked from right to left.
#include "ext4.h"
#include "mballoc.h"

#include "nolvo/backing-dev.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/writeback.h"

namespace {

// Answers whether a cluster at the left edge of the walk may be freed: free_pending waits to see
// if an extent further left shares it, in_use means a kept extent to the right holds it, and unset
// means there is nothing to decide.
enum class partial_state { unset = 0, free_pending = 1, in_use = 2 };

struct partial_cluster {
  u64 cluster;
  // Set together with free_pending and read when that cluster is freed, to look up its pending
  // reservation. The in_use paths leave it untouched.
  u32 lblk;
  partial_state state;
};

// A count of blocks, so the highest logical block is EXT_MAX_BLOCKS - 1. A range ending there is
// treated as a truncate, any smaller end as a hole with possible extents to its right.
constexpr u32 EXT_MAX_BLOCKS = 0xFFFFFFFF;
constexpr int HANDLE_TRUNCATE = 5;

int ext_depth_of(struct inode *inode) { return ext4_ext_root_header(inode)->eh_depth; }

u64 block_to_cluster(struct super_block *sb, u64 block) { return block >> EXT4_SB(sb)->s_cluster_bits; }
u64 cluster_to_block(struct super_block *sb, u64 cluster) { return cluster << EXT4_SB(sb)->s_cluster_bits; }
// The mask needs a power-of-two ratio that matches s_cluster_bits. With 16 blocks per cluster,
// block 37 lies in cluster 2 at offset 5.
u32 cluster_offset(struct super_block *sb, u64 block) { return (u32)(block & (EXT4_SB(sb)->s_cluster_ratio - 1)); }

// Moves one cluster from allocated back to reserved: the inode's byte count drops by a full
// cluster while the reserved, dirty and free counters each rise by one. The pending mark goes
// last, since the reservation now stands in for it.
void rereserve_cluster(struct inode *inode, u32 lblk) {
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  inode_sub_bytes(inode, (loff_t)sbi->s_cluster_ratio << inode->i_blkbits);
  mark_inode_dirty_sync(inode);
  spin_lock(&ei->i_block_reservation_lock);
  ei->i_reserved_data_blocks++;
  sbi->s_dirty_clusters_counter++;
  spin_unlock(&ei->i_block_reservation_lock);
  sbi->s_free_clusters_counter++;
  ext4_es_remove_pending(inode, lblk);
}

// Frees a whole cluster, turning it back into a reservation when a delayed
// block still counts on it.
void free_cluster(handle_t *handle, struct inode *inode, u64 cluster, u32 lblk) {
  struct super_block *sb = inode->i_sb;
  u32 flags = (u32)ext4_free_data_flags(inode);
  bool pending = ext4_es_is_pending(inode, lblk);
  // Tells the block allocator that this cluster becomes a reservation again; the matching counter
  // changes are made by rereserve_cluster after the free.
  if (pending) flags |= EXT4_FREE_RERESERVE_CLUSTER;
  ext4_free_blocks(handle, inode, nullptr, cluster_to_block(sb, cluster), EXT4_SB(sb)->s_cluster_ratio, flags);
  if (pending) rereserve_cluster(inode, lblk);
}

// Frees the tail [from, to] of one extent.
int remove_blocks(handle_t *handle, struct inode *inode, struct ext4_disk_extent *ex, struct partial_cluster *partial,
                  u32 from, u32 to) {
  struct super_block *sb = inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  unsigned int ee_len = ext4_ext_get_actual_len(ex);
  u32 ee_block = ex->ee_block;
  int flags = ext4_free_data_flags(inode);
  if (from < ee_block || to != ee_block + ee_len - 1) {
    ext4_report_fs_error(sb, "ext4_remove_blocks", __LINE__, EFSCORRUPTED, 0,
                         "strange request: removal(2) %u-%u from %u:%u", from, to, ee_block, ee_len);
    return 0;
  }
  u64 last_pblk = ext4_ext_pblock(ex) + ee_len - 1;
  // Extents are visited from right to left, so once one ends in a different cluster, no later
  // extent can share the recorded one. A pending cluster is freed here and an in_use record is
  // dropped.
  if (partial->state != partial_state::unset && partial->cluster != block_to_cluster(sb, last_pblk)) {
    if (partial->state == partial_state::free_pending) free_cluster(handle, inode, partial->cluster, partial->lblk);
    partial->state = partial_state::unset;
  }
  // Here num counts the blocks to remove, while in rm_leaf it counts the blocks kept. For extent
  // 100..149 with from = 120, num is 30 and pblk is the extent's first physical block plus 20.
  u32 num = ee_block + ee_len - from;
  u64 pblk = ext4_ext_pblock(ex) + ee_len - num;
  u32 ratio_mask = sbi->s_cluster_ratio - 1;
  // Frees the last cluster as a whole when the extent ends inside it, the removed range covers its
  // start, and no kept extent uses it. With ratio 16 and to = 19, the cluster starts at 16: from =
  // 0 frees it, but from = 18 does not, because blocks 16 and 17 stay mapped.
  if ((to & ratio_mask) != ratio_mask && (to & ~ratio_mask) >= from && partial->state != partial_state::in_use) {
    free_cluster(handle, inode, block_to_cluster(sb, last_pblk), to);
    partial->state = partial_state::unset;
  }
  // Partly covered clusters at either end must survive this call: the last was settled just above,
  // and the first may be shared with an extent to the left. With one block per cluster there is no
  // sharing, so both flags are cleared.
  flags |= EXT4_FREE_KEEP_LAST_CLUSTER | EXT4_FREE_KEEP_FIRST_CLUSTER;
  if (sbi->s_cluster_ratio == 1) flags &= ~(int)(EXT4_FREE_KEEP_LAST_CLUSTER | EXT4_FREE_KEEP_FIRST_CLUSTER);
  ext4_free_blocks(handle, inode, nullptr, pblk, num, (u32)flags);
  if (partial->state != partial_state::unset && partial->cluster != block_to_cluster(sb, pblk))
    partial->state = partial_state::unset;
  // The whole extent is gone but it began inside a cluster, so an extent further left may still
  // use that cluster. With ratio 16 and extent 5..40, the cluster holding block 5 becomes pending
  // because blocks 0..4 may be mapped. An in_use record for the same cluster is kept, which stops
  // it from being freed later.
  if (cluster_offset(sb, from) && num == ee_len) {
    if (partial->state == partial_state::unset) {
      partial->cluster = block_to_cluster(sb, pblk);
      partial->lblk = from;
      partial->state = partial_state::free_pending;
    }
  } else {
    partial->state = partial_state::unset;
  }
  return 0;
}

// Deletes the entry p_index of the index node at level depth and frees the child block it pointed
// to. Afterwards p_index names the entry that slid into its place, so the caller's next decrement
// moves to the left neighbour.
int rm_idx(handle_t *handle, struct inode *inode, struct ext4_extent_path *path, int depth) {
  struct ext4_extent_path *p = path + depth;
  if (!p->p_hdr->eh_entries) {
    ext4_report_inode_error(inode, "ext4_ext_rm_idx", __LINE__, 0, EFSCORRUPTED, "path->p_hdr->eh_entries == 0");
    return -EFSCORRUPTED;
  }
  int err = ext4_ext_get_access(handle, inode, p);
  if (err) return err;
  // The child's block number must be read before memmove overwrites the entry.
  u64 leaf = ext4_idx_pblock(p->p_index);
  struct ext4_disk_extent_index *last = EXT_LAST_INDEX(p->p_hdr);
  if (p->p_index != last) memmove(p->p_index, p->p_index + 1, (size_t)(last - p->p_index) * sizeof(*last));
  p->p_hdr->eh_entries--;
  err = __ext4_ext_dirty("ext4_ext_rm_idx", __LINE__, handle, inode, p);
  if (err) return err;
  ext4_free_blocks(handle, inode, nullptr, leaf, 1, EXT4_FREE_METADATA | EXT4_FREE_FORGET);
  // If the first entry was deleted, the node now starts at a higher logical block, so the parent's
  // key is raised to match. This climbs for as long as the changed entry is also the first of its
  // own node, and stops at an emptied node, which has no key to pass up.
  while (depth > 0 && p->p_index == EXT_FIRST_INDEX(p->p_hdr) && p->p_hdr->eh_entries) {
    struct ext4_extent_path *up = p - 1;
    err = ext4_ext_get_access(handle, inode, up);
    if (err) break;
    up->p_index->ei_block = p->p_index->ei_block;
    err = __ext4_ext_dirty("ext4_ext_rm_idx", __LINE__, handle, inode, up);
    if (err) break;
    p = up;
    depth--;
  }
  return err;
}

// Removes start..end from one leaf, last extent first. Returns -EAGAIN when the transaction had to
// be restarted; the path is then stale and the caller must look it up again.
int rm_leaf(handle_t *handle, struct inode *inode, struct ext4_extent_path *path, struct partial_cluster *partial,
            u32 start, u32 end) {
  struct super_block *sb = inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  int depth = ext4_ext_path_depth(path);
  struct ext4_disk_extent_header *eh = path[depth].p_hdr;
  if (!eh) {
    ext4_report_inode_error(inode, "ext4_ext_rm_leaf", __LINE__, 0, EFSCORRUPTED, "path[%d].p_hdr == NULL", depth);
    return -EFSCORRUPTED;
  }
  struct ext4_disk_extent *ex = path[depth].p_ext;
  // No extent was chosen by a lookup, so begin at the right end. In an empty leaf this lies before
  // the first slot and the loop below does not run.
  if (!ex) ex = EXT_LAST_EXTENT(eh);
  int err = 0;
  u32 ex_ee_block = ex->ee_block;
  unsigned int ex_ee_len = ext4_ext_get_actual_len(ex);
  while (ex >= EXT_FIRST_EXTENT(eh) && ex_ee_block + ex_ee_len > start) {
    bool unwritten = ext4_ext_is_unwritten(ex);
    path[depth].p_ext = ex;
    u32 a = ex_ee_block > start ? ex_ee_block : start;
    u32 b = ex_ee_block + ex_ee_len - 1 < end ? ex_ee_block + ex_ee_len - 1 : end;
    if (end < ex_ee_block) {
      // This extent lies right of the range and stays, so the cluster of its first block must not
      // be freed. With ratio 16, a hole ending at 120 and a kept extent from 121, both share the
      // cluster of blocks 112..127.
      if (sbi->s_cluster_ratio > 1) {
        partial->cluster = block_to_cluster(sb, ext4_ext_pblock(ex));
        partial->state = partial_state::in_use;
      }
      ex--;
      ex_ee_block = ex->ee_block;
      ex_ee_len = ext4_ext_get_actual_len(ex);
      continue;
    }
    // Only the tail of an extent can be cut here. A range ending in the middle of one must have
    // been split at end + 1 beforehand.
    if (b != ex_ee_block + ex_ee_len - 1) {
      ext4_report_inode_error(inode, "ext4_ext_rm_leaf", __LINE__, 0, EFSCORRUPTED,
                              "can not handle truncate %u:%u on extent %u:%u", start, end, ex_ee_block,
                              ex_ee_block + ex_ee_len - 1);
      return -EFSCORRUPTED;
    }
    // Number of blocks that stay at the front of the extent; zero means the whole extent goes.
    // Extent 100..149 with start 120 keeps 20.
    unsigned int num = a - ex_ee_block;
    int credits = 7 + 2 * (int)(ex_ee_len / sbi->s_blocks_per_group);
    // Removing the first extent can change the leaf's lowest key, which may have to be corrected
    // in the levels above.
    if (ex == EXT_FIRST_EXTENT(eh)) credits += depth + 1;
    int revoke = depth * (int)sbi->s_cluster_ratio;
    // Journaled data blocks need revoke records as well, with room for a partial cluster at both
    // ends. Ten blocks at ratio 16 add 10 + 2 * 15 = 40.
    if (ext4_inode_journals_data(inode) && !test_opt(sb, EXT4_MOUNT_JOURNAL_DATA))
      revoke += (int)(b - a + 1) + 2 * (int)(sbi->s_cluster_ratio - 1);
    err = ext4_ext_ensure_credits_drop_sem(handle, inode, credits, ext4_page_write_credits(inode), revoke);
    if (err) {
      // A positive result means i_data_sem was released for a while, so the tree may have changed
      // and the pointers into it cannot be used any more. This is checked before the extent is
      // modified.
      if (err > 0) err = -EAGAIN;
      return err;
    }
    err = ext4_ext_get_access(handle, inode, path + depth);
    if (err) return err;
    err = remove_blocks(handle, inode, ex, partial, a, b);
    if (err) return err;
    if (num == 0) ext4_ext_store_pblock(ex, 0);
    // An emptied extent must not carry the unwritten mark: ext4 encodes it by adding 0x8000 to the
    // length, and exactly 0x8000 reads as a written extent of 32768 blocks.
    ext4_ext_set_len(ex, num, unwritten && num);
    if (num == 0) {
      // In a truncate everything to the right has already been removed, so ex is the last entry
      // and lowering the count is enough. A hole can leave extents to the right, which must slide
      // down to close the gap.
      if (end != EXT_MAX_BLOCKS - 1) {
        struct ext4_disk_extent *last = EXT_LAST_EXTENT(eh);
        if (ex != last) memmove(ex, ex + 1, (size_t)(last - ex) * sizeof(*ex));
        memset(last, 0, sizeof(*last));
      }
      eh->eh_entries--;
    }
    err = __ext4_ext_dirty("ext4_ext_rm_leaf", __LINE__, handle, inode, path + depth);
    if (err) return err;
    // Stepping back from the first extent lands on the header, which is the same size as an
    // extent. The values read there go unused because the position is tested first.
    ex--;
    ex_ee_block = ex->ee_block;
    ex_ee_len = ext4_ext_get_actual_len(ex);
  }
  if (ex + 1 == EXT_FIRST_EXTENT(eh) && eh->eh_entries) err = ext4_ext_correct_indexes(handle, inode, path);
  // An extent remains to the left, so the pending cluster can be decided now: it is freed unless
  // that extent's last block lies in it. If the leaf was emptied, the record is carried on to the
  // next leaf.
  if (partial->state == partial_state::free_pending && ex >= EXT_FIRST_EXTENT(eh)) {
    u64 pblk = ext4_ext_pblock(ex) + ex_ee_len - 1;
    if (partial->cluster != block_to_cluster(sb, pblk)) free_cluster(handle, inode, partial->cluster, partial->lblk);
    partial->state = partial_state::unset;
  }
  // A leaf inside the inode has no buffer and stays in place even when empty.
  if (!err && eh->eh_entries == 0 && path[depth].p_buf) {
    // Freeing the emptied leaf and changing the index above it need credits of
    // their own: a leaf that was empty from the start ensured none above.
    err = ext4_ext_ensure_credits_drop_sem(handle, inode, depth + 1, ext4_page_write_credits(inode),
                                           depth * (int)sbi->s_cluster_ratio);
    if (err > 0) err = -EAGAIN;
    if (!err) err = rm_idx(handle, inode, path, depth - 1);
  }
  return err;
}

// Tells whether the walk should descend into p_index. p_node_block holds the entry count from
// before the last descent: an unchanged count means the child survived, so the range's start was
// reached and nothing further left needs work. A value of count + 1 forces the first descent.
bool more_to_rm(struct ext4_extent_path *path) {
  if (!path->p_index) return false;
  if (path->p_index < EXT_FIRST_INDEX(path->p_hdr)) return false;
  return path->p_hdr->eh_entries != (u16)path->p_node_block;
}

}  // namespace

// Chooses how freed blocks are treated by the journal. Directory, symlink and extended-attribute
// inode contents are journaled as metadata, so their old copies must be forgotten, or a replay
// could write them over a block that has since been reused. Journaled file data needs the same
// without being metadata.
int ext4_free_data_flags(struct inode *inode) {
  if (S_ISDIR(inode->i_mode) || S_ISLNK(inode->i_mode) || (EXT4_I(inode)->i_flags & EXT4_EA_INODE_FL))
    return EXT4_FREE_METADATA | EXT4_FREE_FORGET;
  if (ext4_inode_journals_data(inode)) return EXT4_FREE_FORGET;
  return 0;
}

// Returns 0 if the handle has enough credits, a negative error, or 1 if the transaction was
// restarted. The caller must hold i_data_sem for writing and holds it again on return, but after a
// 1 must not rely on anything it read from the tree before.
int ext4_ext_ensure_credits_drop_sem(handle_t *handle, struct inode *inode, int check_cred, int restart_cred,
                                     int revoke_cred) {
  int ret = ext4_handle_top_up_credits(handle, check_cred, restart_cred, revoke_cred);
  if (ret <= 0) return ret;
  BUG_ON(!EXT4_SB(inode->i_sb)->s_journal);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  ext4_discard_preallocations(inode, 0);
  // Restarting can wait for a commit, which in turn waits for other handles whose owners may be
  // waiting for this semaphore. Keeping it held could deadlock.
  up_write(&ei->i_data_sem);
  int err = ext4_handle_valid(handle) ? jbd2__journal_restart(handle, restart_cred, revoke_cred, GFP_NOFS) : 0;
  down_write(&ei->i_data_sem);
  return err ? err : 1;
}

// Removes the logical blocks start..end, both included. The caller holds i_data_sem for writing,
// though it may be released and retaken on the way.
int ext4_ext_remove_space(struct inode *inode, u32 start, u32 end) {
  struct super_block *sb = inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  int depth = ext_depth_of(inode);
  struct ext4_extent_path *path = nullptr;
  struct partial_cluster partial = {0, 0, partial_state::unset};
  handle_t *handle = __ext4_journal_start_sb(sb, __LINE__, HANDLE_TRUNCATE, depth + 1, 0,
                                             depth * (int)sbi->s_cluster_ratio);
  if (IS_ERR(handle)) return (int)PTR_ERR(handle);
  int err = 0, i;
// Each retry looks the tree up afresh but keeps the handle and the partial-cluster record, so a
// cluster left pending by the earlier pass is not lost.
again:
  depth = ext_depth_of(inode);
  if (end < EXT_MAX_BLOCKS - 1) {
    path = ext4_find_extent(inode, end, nullptr, EXT4_EX_NO_CACHE | EXT4_EX_NO_FAIL);
    if (IS_ERR(path)) {
      __ext4_journal_stop("ext4_ext_remove_space", __LINE__, handle);
      return (int)PTR_ERR(path);
    }
    depth = ext4_ext_path_depth(path);
    struct ext4_disk_extent *ex = path[depth].p_ext;
    // A missing extent is normal in an empty tree of depth 0, where there is nothing to remove; in
    // a deeper tree it means corruption.
    if (!ex) {
      if (depth) {
        ext4_report_inode_error(inode, "ext4_ext_remove_space", __LINE__, 0, EFSCORRUPTED, "path[%d].p_hdr == NULL",
                                depth);
        err = -EFSCORRUPTED;
      }
      goto out;
    }
    u32 ee_block = ex->ee_block;
    u64 ex_end = ee_block + ext4_ext_get_actual_len(ex) - 1;
    if (end >= ee_block && end < ex_end) {
      // The block after end stays mapped, so its cluster is marked in use before the split. For
      // extent 100..149 and end = 120 that is the cluster of block 121, which removing up to 120
      // then leaves allocated.
      if (sbi->s_cluster_ratio > 1) {
        u64 pblk = ext4_ext_pblock(ex) + end - ee_block + 1;
        partial.cluster = block_to_cluster(sb, pblk);
        partial.state = partial_state::in_use;
      }
      err = ext4_split_extent_at(handle, inode, &path, end + 1,
                                 ext4_ext_is_unwritten(ex) ? (EXT4_SPLIT_UNWRIT_FIRST | EXT4_SPLIT_UNWRIT_SECOND) : 0,
                                 EXT4_GET_BLOCKS_PRE_IO | EXT4_GET_BLOCKS_METADATA_NOFAIL | EXT4_EX_NO_CACHE |
                                     EXT4_EX_NO_FAIL);
      if (err < 0) goto out;
    } else if (sbi->s_cluster_ratio > 1 && end >= ex_end && partial.state == partial_state::unset) {
      u32 lblk = (u32)ex_end + 1;
      u64 pblk = 0;
      struct ext4_disk_extent right;
      err = ext4_ext_search_right(inode, path, &lblk, &pblk, &right);
      if (err < 0) goto out;
      if (pblk) {
        partial.cluster = block_to_cluster(sb, pblk);
        partial.state = partial_state::in_use;
      }
      err = 0;
    }
  }
  // The split may have added a level to the tree, so the depth is read again.
  depth = ext_depth_of(inode);
  if (path) {
    // Storing count + 1 makes each level look at its left neighbour at least once. Without it, a
    // hole 50..120 whose right-hand leaf keeps blocks from 121 would stop there, since that leaf
    // is not deleted and the count does not change.
    for (int k = depth; k > 0; k--) path[k - 1].p_node_block = path[k - 1].p_hdr->eh_entries + 1;
    i = depth;
    // The leaf's chosen extent stays where the lookup put it.
  } else {
    path = (struct ext4_extent_path *)kcalloc((size_t)depth + 1, sizeof(*path), GFP_NOFS | __GFP_NOFAIL);
    path[0].p_height = (u16)depth;
    path[0].p_max_height = (u16)depth;
    path[0].p_hdr = ext4_ext_root_header(inode);
    i = 0;
    if (ext4_ext_check_header(inode, path[0].p_hdr, depth, 0, 0, "ext4_ext_remove_space", __LINE__)) {
      err = -EFSCORRUPTED;
      goto out;
    }
  }
  // Depth-first walk without recursion: i is the current level, rising on descent and falling when
  // a node is finished. It ends once the root is done or an error occurs.
  while (i >= 0 && err == 0) {
    if (i == depth) {
      err = rm_leaf(handle, inode, path, &partial, start, end);
      brelse(path[i].p_buf);
      path[i].p_buf = nullptr;
      i--;
      continue;
    }
    if (!path[i].p_hdr) path[i].p_hdr = i ? (struct ext4_disk_extent_header *)path[i].p_buf->b_bytes
                                          : ext4_ext_root_header(inode);
    if (!path[i].p_index) {
      path[i].p_index = EXT_LAST_INDEX(path[i].p_hdr);
      path[i].p_node_block = path[i].p_hdr->eh_entries + 1;
    } else {
      path[i].p_index--;
    }
    if (more_to_rm(path + i)) {
      // Clears what a previously visited sibling left in this level, so that its p_index or p_ext
      // is not taken for a position in the new node.
      memset(path + i + 1, 0, sizeof(*path));
      path[i + 1].p_height = (u16)(depth - i - 1);
      struct buffer_head *bh =
          ext4_ext_read_tree_block(inode, path[i].p_index, depth - i - 1, EXT4_EX_NO_CACHE, "ext4_ext_remove_space",
                                   __LINE__);
      if (IS_ERR(bh)) {
        err = (int)PTR_ERR(bh);
        break;
      }
      _cond_resched();
      path[i + 1].p_buf = bh;
      path[i + 1].p_hdr = (struct ext4_disk_extent_header *)bh->b_bytes;
      // Remembers the count before descending, so that more_to_rm can tell on return whether the
      // child was deleted.
      path[i].p_node_block = path[i].p_hdr->eh_entries;
      i++;
    } else {
      if (path[i].p_hdr->eh_entries == 0 && i > 0) err = rm_idx(handle, inode, path, i - 1);
      if (i > 0) {
        brelse(path[i].p_buf);
        path[i].p_buf = nullptr;
      }
      i--;
    }
  }
  // The walk ran out of extents on the left, so nothing can share the pending cluster any more.
  if (partial.state == partial_state::free_pending && !err) {
    free_cluster(handle, inode, partial.cluster, partial.lblk);
    partial.state = partial_state::unset;
  }
  // With no entries left the root must become a leaf again; a leftover depth would make lookups
  // expect index entries in it.
  if (path[0].p_hdr->eh_entries == 0 && !err) {
    err = ext4_ext_get_access(handle, inode, path);
    if (!err) {
      ext4_ext_root_header(inode)->eh_depth = 0;
      ext4_ext_root_header(inode)->eh_max = 4;
      err = __ext4_ext_dirty("ext4_ext_remove_space", __LINE__, handle, inode, path);
    }
  }
out:
  ext4_ext_path_free(path);
  path = nullptr;
  if (err == -EAGAIN) {
    err = 0;
    goto again;
  }
  __ext4_journal_stop("ext4_ext_remove_space", __LINE__, handle);
  return err;
}

int ext4_ext_truncate(handle_t *handle, struct inode *inode) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  // The new size is recorded before any block is freed, so that after a crash it is known where
  // the truncate has to start.
  ei->i_disksize = inode->i_size;
  int err = ext4_journal_mark_inode_dirty(handle, inode, "ext4_ext_truncate", __LINE__);
  if (err) return err;
  unsigned int bits = inode->i_blkbits;
  // Rounds up so that a partly used last block is kept. With 4096-byte blocks, a size of 5000
  // gives 2 and keeps blocks 0 and 1; a size of 0 gives 0 and removes everything.
  u32 last = (u32)(((u64)inode->i_size + (1u << bits) - 1) >> bits);
  for (;;) {
    err = ext4_es_drop_range(inode, last, EXT_MAX_BLOCKS - last);
    if (err != -ENOMEM) break;
    _cond_resched();
    congestion_wait(1, 2);
  }
  if (err) return err;
  // Running out of memory would leave blocks past the end of the file, so the removal is repeated
  // after a pause. Each call starts from the current tree and continues with what is left.
  for (;;) {
    err = ext4_ext_remove_space(inode, last, EXT_MAX_BLOCKS - 1);
    if (err != -ENOMEM) break;
    _cond_resched();
    congestion_wait(1, 2);
  }
  return err;
}
