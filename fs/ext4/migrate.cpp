// ext4 mapping migration: an indirect-mapped file gets an extent tree
// describing the same blocks (built on a temporary inode, then moved into
// the file, the old indirect blocks freed), and a small extent-mapped file
// (one extent inside the first 12 blocks) gets direct pointers again.
#include "ext4.h"
#include "mballoc.h"

#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/kernel.h"
#include "nolvo/mount.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

namespace {

constexpr int HANDLE_MIGRATE = 8;
constexpr u32 FREE_META_FORGET = EXT4_FREE_METADATA | EXT4_FREE_FORGET;

// The extent being gathered while the block map is walked.
struct ext4_migrate_run {
  // The open run covers file blocks run_first_lblk to run_last_lblk, both included, while
  // next_lblk is the file block the next pointer stands for. It advances over holes too.
  u32 run_first_lblk;
  u32 run_last_lblk;
  u32 next_lblk;
  u64 run_first_pblk;  // 0: no run is open
  u64 run_last_pblk;
};

// At least `credits` left on the handle: extended, else restarted.
int ensure_credits(handle_t *handle, struct inode *inode, int credits) {
  // Topping up gives zero when the handle has enough credits and a negative value on error; both
  // are returned as they are. A positive value means the transaction could not be extended, so the
  // handle restarts in a new one and earlier changes may commit separately.
  int revoke = ext4_free_revoke_credits(inode->i_sb);
  int ret = ext4_handle_top_up_credits(handle, credits, credits, revoke);
  if (ret <= 0) return ret;
  return jbd2__journal_restart(handle, credits, revoke, GFP_NOFS);
}

// An empty tree on a cleared block-map area.
void empty_extent_root(handle_t *handle, struct inode *inode) {
  memset(EXT4_I(inode)->i_block_area, 0, sizeof(EXT4_I(inode)->i_block_area));
  ext4_ext_tree_init(handle, inode);
}

// Inserts the open run into the temporary tree and closes it.
int finish_run(handle_t *handle, struct inode *inode, struct inode *tmp, struct ext4_migrate_run *run) {
  if (!run->run_first_pblk) return 0;
  // Both ends are included, so a run over file blocks 5 to 7 has length 3.
  u32 len = run->run_last_lblk - run->run_first_lblk + 1;
  u64 pblk = run->run_first_pblk;
  // Closed before the checks, so a failing run is not inserted again by a later call.
  run->run_first_pblk = 0;
  // The pointers come from disk: a run outside the data area is corruption, not an extent to build.
  if (!ext4_block_range_is_valid(inode, pblk, len)) {
    ext4_error_inode(inode, "ext4_ext_migrate", __LINE__, pblk, "invalid block map run of %u blocks", len);
    return -EFSCORRUPTED;
  }
  int err = 0;
  u32 lblk = run->run_first_lblk;
  down_write(&EXT4_I(tmp)->i_data_sem);
  // A written extent holds at most 32768 blocks.
  while (len && !err) {
    // A longer run becomes several extents: 40000 blocks are stored as 32768 and then 7232, with
    // the file and disk positions advancing together.
    u32 piece = len > EXT4_EXT_INIT_MAX_LEN ? EXT4_EXT_INIT_MAX_LEN : len;
    struct ext4_disk_extent ex = {};
    ex.ee_block = lblk;
    ext4_ext_store_pblock(&ex, pblk);
    ext4_ext_set_len(&ex, piece, false);
    // Looked up again for each piece, because the previous insert may have changed the tree.
    struct ext4_extent_path *path = ext4_find_extent(tmp, lblk, nullptr, 0);
    if (IS_ERR(path)) {
      err = (int)PTR_ERR(path);
      break;
    }
    int credits = ext4_ext_single_extent_credits(tmp, 0, path);
    // May let go of the temporary inode's i_data_sem to get credits, which is why it is called
    // with the semaphore held. Negative values are errors.
    err = ext4_ext_ensure_credits_drop_sem(handle, tmp, credits, credits, 0);
    if (err >= 0) err = ext4_ext_insert_extent(handle, tmp, &path, &ex, 0);
    ext4_ext_path_free(path);
    lblk += piece;
    pblk += piece;
    len -= piece;
  }
  up_write(&EXT4_I(tmp)->i_data_sem);
  return err;
}

int add_pointer(handle_t *handle, struct inode *inode, struct inode *tmp, struct ext4_migrate_run *run, u32 ptr) {
  int err = 0;
  // The pointer extends the run if it follows on both on disk and in the file. Pointers 100, 101,
  // 102 for file blocks 0 to 2 form one run; 200 for block 3 closes it and opens another. A hole
  // also breaks the run, as next_lblk has moved on.
  if (run->run_first_pblk && run->run_last_pblk + 1 == ptr && run->run_last_lblk + 1 == run->next_lblk) {
    run->run_last_pblk = ptr;
    run->run_last_lblk = run->next_lblk;
  } else {
    err = finish_run(handle, inode, tmp, run);
    run->run_first_pblk = run->run_last_pblk = ptr;
    run->run_first_lblk = run->run_last_lblk = run->next_lblk;
  }
  run->next_lblk++;
  return err;
}

// Walks an indirect block of `height` levels (1: it holds data pointers).
int walk_indirect(handle_t *handle, struct inode *inode, struct inode *tmp, struct ext4_migrate_run *run, u32 block,
                  int height) {
  u32 apb = inode->i_sb->s_blocksize / 4;
  u32 span = 1;
  // span is the number of file blocks below one slot. With 4096-byte blocks, apb is 1024, so span
  // is 1 at height 1, 1024 at height 2 and 1048576 at height 3.
  for (int i = 1; i < height; i++) span *= apb;
  if (!block) {
    // A missing block is a hole over its whole range, so the file position must still advance by
    // all the blocks it would have mapped.
    run->next_lblk += span * apb;
    return 0;
  }
  // The number comes from disk, so it is checked before the block is read.
  if (!ext4_block_range_is_valid(inode, block, 1)) {
    ext4_error_inode(inode, "ext4_ext_migrate", __LINE__, block, "invalid indirect block");
    return -EFSCORRUPTED;
  }
  struct buffer_head *bh = sb_bread(inode->i_sb, block);
  if (!bh) return -EIO;
  const u32 *slots = (const u32 *)bh->b_bytes;
  int err = 0;
  for (u32 i = 0; i < apb && !err; i++) {
    if (height == 1) {
      if (slots[i]) err = add_pointer(handle, inode, tmp, run, slots[i]);
      else run->next_lblk++;
    } else if (!slots[i]) {
      run->next_lblk += span;
    } else {
      err = walk_indirect(handle, inode, tmp, run, slots[i], height - 1);
    }
  }
  brelse(bh);
  return err;
}

// Frees an extent-tree node's children depth-first, then (unless it is the root) the node.
int free_tree_node(handle_t *handle, struct inode *tmp, struct ext4_disk_extent_header *eh) {
  // A leaf lists data blocks, which the original file still owns, so nothing is freed at this
  // level.
  if (!eh->eh_depth) return 0;
  struct ext4_disk_extent_index *ix = EXT_FIRST_INDEX(eh);
  for (int i = 0; i < eh->eh_entries; i++, ix++) {
    u64 blk = ext4_idx_pblock(ix);
    struct buffer_head *bh = sb_bread(tmp->i_sb, blk);
    if (!bh) return -EIO;
    int err = free_tree_node(handle, tmp, (struct ext4_disk_extent_header *)bh->b_bytes);
    // The buffer is released before its block is freed; by then the recursion has finished with
    // the entries in it.
    brelse(bh);
    if (err) return err;
    // Credits are secured for each block, since a large tree may need more than one transaction
    // holds.
    err = ensure_credits(handle, tmp, 12);
    if (err) return err;
    ext4_free_blocks(handle, tmp, nullptr, blk, 1, FREE_META_FORGET);
  }
  return 0;
}

int free_temp_tree(handle_t *handle, struct inode *tmp) {
  return free_tree_node(handle, tmp, ext4_ext_root_header(tmp));
}

int free_meta_block(handle_t *handle, struct inode *inode, u32 block) {
  int err = ensure_credits(handle, inode, 12);
  if (err) return err;
  ext4_free_blocks(handle, inode, nullptr, block, 1, FREE_META_FORGET);
  return 0;
}

// Frees a double indirect block and the single indirect blocks it lists (not the data).
int free_dind(handle_t *handle, struct inode *inode, u32 block) {
  // A zero pointer is a hole, which lets the caller pass each slot of a triple indirect block
  // without testing it.
  if (!block) return 0;
  struct buffer_head *bh = sb_bread(inode->i_sb, block);
  if (!bh) return -EIO;
  const u32 *slots = (const u32 *)bh->b_bytes;
  int err = 0;
  for (u32 i = 0; i < inode->i_sb->s_blocksize / 4 && !err; i++)
    if (slots[i]) err = free_meta_block(handle, inode, slots[i]);
  brelse(bh);
  // The block itself goes last, after the slots in it have been used. An error part way leaves it
  // allocated.
  return err ? err : free_meta_block(handle, inode, block);
}

// Moves the temporary tree into the file and frees the old indirect blocks.
int swap_inode_data(handle_t *handle, struct inode *inode, struct inode *tmp) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  int err = ensure_credits(handle, inode, 1);
  if (err) return err;
  // The old pointers are saved first, because the copy of the temporary tree's root overwrites
  // this area.
  u32 ind = ei->i_block_area[EXT4_IND_SLOT], dind = ei->i_block_area[EXT4_DIND_SLOT];
  u32 tind = ei->i_block_area[EXT4_TIND_SLOT];
  down_write(&ei->i_data_sem);
  // Tested under the write lock, together with the switch below, so a block allocation cannot slip
  // in between the check and the copy.
  if (!(ei->i_state_bits & EXT4_STATE_MIGRATING)) {
    // A block was allocated for the file meanwhile: the temporary tree is stale.
    up_write(&ei->i_data_sem);
    return -EAGAIN;
  }
  ei->i_state_bits &= ~EXT4_STATE_MIGRATING;
  ei->i_flags |= EXT4_EXTENTS_FL;
  // The copied root is enough to move the whole tree, as deeper nodes are reached from it. The
  // flag set above and the new contents change under one hold of the lock, so readers do not take
  // pointers for extents.
  memcpy(ei->i_block_area, EXT4_I(tmp)->i_block_area, sizeof(ei->i_block_area));
  // Adds the blocks charged to the temporary inode for its tree nodes; the data blocks were
  // already counted in the file.
  inode->i_blocks += tmp->i_blocks;
  up_write(&ei->i_data_sem);
  // Drops the cached mappings for the whole file, which were built from the old block map.
  ext4_es_drop_range(inode, 0, 0xFFFFFFFF);
  // The indirect blocks are freed after the switch, when the file no longer refers to them.
  if (ind) err = free_meta_block(handle, inode, ind);
  if (!err) err = free_dind(handle, inode, dind);
  if (!err && tind) {
    struct buffer_head *bh = sb_bread(inode->i_sb, tind);
    if (!bh) {
      err = -EIO;
    } else {
      const u32 *slots = (const u32 *)bh->b_bytes;
      for (u32 i = 0; i < inode->i_sb->s_blocksize / 4 && !err; i++) err = free_dind(handle, inode, slots[i]);
      brelse(bh);
      if (!err) err = free_meta_block(handle, inode, tind);
    }
  }
  // The inode is written even if freeing failed, because its mapping has already changed. The
  // first error is the one returned.
  int derr = ext4_journal_mark_inode_dirty(handle, inode, "ext4_ext_swap_inode_data", __LINE__);
  return err ? err : derr;
}

}  // namespace

// Builds the tree on an unlinked temporary inode while EXT4_STATE_MIGRATING is set on the file,
// then switches the file over in swap_inode_data. If the flag has been cleared meanwhile, the
// result is -EAGAIN and the file keeps its old map.
int ext4_ext_migrate(struct inode *inode) {
  struct super_block *sb = inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EXTENTS) || (ei->i_flags & (EXT4_EXTENTS_FL | EXT4_INLINE_DATA_FL)))
    return -EINVAL;
  // A fast symbolic link keeps its target in the block-map area.
  if (S_ISLNK(inode->i_mode) && inode->i_blocks == 0) return 0;

  down_write(&sbi->s_writepages_rwsem);
  handle_t *handle = nullptr;
  u32 owner[2] = {inode->i_uid, inode->i_gid};
  u32 ipg = sbi->s_inodes_per_group;
  // Asks for an inode in the file's own group, by naming the first inode of that group: with 8192
  // inodes to a group, inode 8200 gives 8193.
  u32 goal = (u32)((inode->i_ino - 1) / ipg * ipg + 1);
  struct inode *root = sb->s_root ? sb->s_root->d_inode : nullptr;
  struct inode *tmp = root ? __ext4_new_inode(&handle, root, S_IFREG, nullptr, goal, owner, 0, HANDLE_MIGRATE,
                                              __LINE__, 3 + ext4_meta_credits(inode, 1, 1))
                           : (struct inode *)ERR_PTR(-EINVAL);
  if (IS_ERR(tmp)) {
    int err = (int)PTR_ERR(tmp);
    // The handle may have been started before the inode allocation failed, so it is stopped here.
    if (handle) ext4_stop_journal_handle(handle);
    up_write(&sbi->s_writepages_rwsem);
    return err;
  }
  struct ext4_incore_inode *tei = EXT4_I(tmp);
  u32 tmp_seed = tei->i_checksum_seed;
  // Extent blocks carry checksums seeded from their inode. Using the file's seed keeps them valid
  // once the blocks belong to the file; the temporary inode gets its own seed back before it is
  // dropped.
  tei->i_checksum_seed = ei->i_checksum_seed;
  i_size_write(tmp, i_size_read(inode));
  tei->i_disksize = (s64)i_size_read(inode);
  // With no links, the inode is deleted by the final iput.
  clear_nlink(tmp);
  tei->i_flags |= EXT4_EXTENTS_FL;
  empty_extent_root(handle, tmp);
  ext4_stop_journal_handle(handle);

  // Even a shared hold waits for an allocation that has the semaphore exclusively, so the flag is
  // set after such a change is complete and before the map is read.
  down_read(&ei->i_data_sem);
  ei->i_state_bits |= EXT4_STATE_MIGRATING;
  up_read(&ei->i_data_sem);

  int err = 0;
  // Starts with one credit; the helpers add more as each step needs them.
  handle = __ext4_journal_start_sb(sb, __LINE__, HANDLE_MIGRATE, 1, 0, ext4_free_revoke_credits(sb));
  if (IS_ERR(handle)) {
    err = (int)PTR_ERR(handle);
    handle = nullptr;
    goto release;
  }
  {
    struct ext4_migrate_run run = {};
    u32 slots[EXT4_N_BLOCKS];
    memcpy(slots, ei->i_block_area, sizeof(slots));
    for (unsigned int i = 0; i < EXT4_IND_SLOT && !err; i++) {
      if (slots[i]) err = add_pointer(handle, inode, tmp, &run, slots[i]);
      else run.next_lblk++;
    }
    // Heights 1, 2 and 3 are the single, double and triple indirect trees. They must be walked in
    // this order, because next_lblk runs on from one to the next.
    if (!err) err = walk_indirect(handle, inode, tmp, &run, slots[EXT4_IND_SLOT], 1);
    if (!err) err = walk_indirect(handle, inode, tmp, &run, slots[EXT4_DIND_SLOT], 2);
    if (!err) err = walk_indirect(handle, inode, tmp, &run, slots[EXT4_TIND_SLOT], 3);
    // add_pointer inserts a run when the next one begins, so the last run has to be inserted here.
    if (!err) err = finish_run(handle, inode, tmp, &run);
  }
  if (err) {
    free_temp_tree(handle, tmp);
  } else {
    err = swap_inode_data(handle, inode, tmp);
    if (err) free_temp_tree(handle, tmp);
  }
  {
    int cerr = ensure_credits(handle, tmp, 1);
    if (!err) err = cerr;
  }
  // The temporary inode goes away empty: its tree blocks now belong to the file (or were freed).
  i_size_write(tmp, 0);
  tei->i_disksize = 0;
  tmp->i_blocks = 0;
  tei->i_checksum_seed = tmp_seed;
  ext4_es_drop_range(tmp, 0, 0xFFFFFFFF);
  empty_extent_root(handle, tmp);
  {
    int serr = __ext4_journal_stop("ext4_ext_migrate", __LINE__, handle);
    if (!err) err = serr;
  }
release:
  // On success swap_inode_data has already cleared the flag, so just the error paths clear it.
  if (err) {
    down_read(&ei->i_data_sem);
    ei->i_state_bits &= ~EXT4_STATE_MIGRATING;
    up_read(&ei->i_data_sem);
  }
  unlock_new_inode(tmp);
  iput(tmp);
  up_write(&sbi->s_writepages_rwsem);
  return err;
}

// Turns a file with at most one extent back to direct pointers. The extent must end within the
// first 12 file blocks; otherwise the result is -EOPNOTSUPP and the mapping is left unchanged.
int ext4_ind_migrate(struct inode *inode) {
  struct super_block *sb = inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EXTENTS) || !(ei->i_flags & EXT4_EXTENTS_FL)) return -EINVAL;
  if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC)) return -EOPNOTSUPP;
  // Writes out delayed allocations first, so that the extent tree describes all of the file's data
  // before it is examined.
  if (test_opt(sb, EXT4_MOUNT_DELALLOC)) {
    int err = ext4_flush_delalloc_pages(inode);
    if (err) return err;
  }
  down_write(&sbi->s_writepages_rwsem);
  handle_t *handle = __ext4_journal_start_sb(sb, __LINE__, HANDLE_MIGRATE, 1, 0, ext4_free_revoke_credits(sb));
  if (IS_ERR(handle)) {
    up_write(&sbi->s_writepages_rwsem);
    return (int)PTR_ERR(handle);
  }
  down_write(&ei->i_data_sem);
  int err = ext4_ext_check_inode(inode);
  if (!err) {
    struct ext4_disk_extent_header *eh = ext4_ext_root_header(inode);
    struct ext4_disk_extent *ex = EXT_FIRST_EXTENT(eh);
    u32 start = 0, len = 0;
    u64 pblk = 0;
    // Direct pointers hold 32 bits, so a filesystem with more blocks than that is refused, as is a
    // tree with inner nodes or several extents.
    if ((ext4_is_64bit(sb) && sbi->s_disk_super->s_block_count_hi) || eh->eh_depth || eh->eh_entries > 1) {
      err = -EOPNOTSUPP;
    } else if (eh->eh_entries == 1) {
      // The stored length, so an unwritten extent counts as longer than 12 blocks.
      start = ex->ee_block;
      len = ex->ee_len;
      pblk = ext4_ext_pblock(ex);
      // The sum is taken in 64 bits so it cannot wrap. Start 3 with length 9 ends at 12 and fits;
      // start 4 with length 9 does not.
      if ((u64)start + len > EXT4_IND_SLOT) err = -EOPNOTSUPP;
    }
    if (!err) {
      ei->i_flags &= ~EXT4_EXTENTS_FL;
      // Erases the extent root, whose values were copied to start, len and pblk above. An empty
      // tree leaves len at 0, so all pointers stay zero.
      memset(ei->i_block_area, 0, sizeof(ei->i_block_area));
      // With start 2, len 3 and pblk 500, slots 2, 3 and 4 become 500, 501 and 502.
      for (u32 i = 0; i < len; i++) ei->i_block_area[start + i] = (u32)(pblk + i);
      ext4_es_drop_range(inode, 0, 0xFFFFFFFF);
      err = ext4_journal_mark_inode_dirty(handle, inode, "ext4_ind_migrate", __LINE__);
    }
  }
  up_write(&ei->i_data_sem);
  int serr = ext4_stop_journal_handle(handle);
  up_write(&sbi->s_writepages_rwsem);
  return err ? err : serr;
}

int ext4_ioctl_migrate(struct file *file) {
  struct inode *inode = file_inode(file);
  if (!inode_owner_or_capable(inode)) return -EACCES;
  // Write access to the mount is taken before the inode lock and dropped after it, so the
  // filesystem stays writable for the whole migration.
  int err = mnt_want_write_file(file);
  if (err) return err;
  inode_lock(inode);
  err = ext4_ext_migrate(inode);
  inode_unlock(inode);
  mnt_drop_write_file(file);
  return err;
}
