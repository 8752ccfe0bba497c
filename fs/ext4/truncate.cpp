// ext4 truncation, hole punching, attribute changes and eviction: each runs
// under journal handles sized for the work and keeps the inode on the
// orphan list while blocks beyond the recorded size may still be linked.
#include "ext4.h"
#include "inline.h"
#include "xattr.h"
#include "mballoc.h"

#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/fs_attr.h"
#include "nolvo/jbd2.h"
#include "nolvo/kernel.h"
#include "nolvo/pagemap.h"
#include "nolvo/posix_acl.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "nolvo/writeback.h"

namespace {

// Size changes, hole punches and deletions all end in freeing blocks beyond or inside a file.
// ext4_setattr records the new size in one handle, drops the page cache past it and calls
// ext4_truncate, which frees the blocks in a second handle. ext4_evict_inode reaches ext4_truncate
// with the size set to zero and then frees the inode, while ext4_punch_hole removes its blocks
// itself. Locks nest in one order: the inode lock, i_mmap_sem, a journal handle, then i_data_sem.
// Extent-mapped and block-mapped files share these paths and part only at the calls that remove
// blocks.
constexpr int HANDLE_MISC = 0, HANDLE_INODE = 1, HANDLE_TRUNCATE = 5, HANDLE_QUOTA = 6;
static_assert(HANDLE_MISC == 0);

bool inode_has_extents(const struct inode *inode) { return EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL; }

bool sync_inode_or_mount(struct inode *inode) { return inode_is_sync(inode); }

// For a block-mapped file the reservation grows with the blocks it holds; an extent-mapped one
// asks for what writing a page would need.
int truncate_handle_credits(struct inode *inode) {
  return inode_has_extents(inode) ? ext4_page_write_credits(inode) : ext4_truncate_credits(inode);
}

// A journalled file shrunk inside its last page: the buffers past the new
// size may still belong to the committing transaction, which must end
// before the page cache can let them go.  Nothing to wait for when the page
// goes whole or every block of it stays.
void wait_for_tail_page_commit(struct inode *inode) {
  journal_t *journal = EXT4_SB(inode->i_sb)->s_journal;
  unsigned int offset = (unsigned int)(inode->i_size & (PAGE_SIZE - 1));
  // With 4096-byte pages and 1024-byte blocks, offset 3073 leaves every block of the page partly
  // in use and returns, while 3072 lets the last block go and carries on. With 4096-byte blocks
  // any non-zero offset returns here.
  if (!offset || offset > PAGE_SIZE - inode->i_sb->s_blocksize) return;
  for (;;) {
    struct page *page = find_lock_page(inode->i_mapping, (unsigned long)(inode->i_size >> PAGE_SHIFT));
    if (!page) return;
    int ret = jbd2_journal_invalidatepage(journal, page, offset, PAGE_SIZE - offset);
    unlock_page(page);
    put_page(page);
    if (ret != -EBUSY) return;
    // The page lock and reference are dropped before this wait, since the commit may need the
    // page. If no transaction is committing any more, the loop simply tries again.
    tid_t tid = journal->j_commit_transaction ? journal->j_commit_transaction->tx_tid : 0;
    if (tid) jbd2_log_wait_commit(journal, tid);
  }
}

}  // namespace

// A symlink kept in the inode has no block map: its block area is its text.
bool ext4_inode_can_truncate(struct inode *inode) {
  if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode)) return true;
  return S_ISLNK(inode->i_mode) && !ext4_symlink_is_in_inode(inode);
}

// i_blocks counts 512-byte sectors, so the shift turns them into file system blocks. With 4 KiB
// blocks, 16 sectors give 2 and 8000 sectors give 1000, which is cut to 64: the handle's size
// stays bounded however large the file is.
int ext4_truncate_credits(struct inode *inode) {
  u64 needed = inode->i_blocks >> (inode->i_blkbits - 9);
  if (needed < 2) needed = 2;
  if (needed > 64) needed = 64;
  return (int)needed + ext4_data_trans_credits(inode->i_sb);
}

// A write that failed may have left pages and blocks past i_size; both are cut back to it. The
// caller must hold the inode lock, which ext4_truncate checks, and must not hold i_mmap_sem, which
// is taken here.
void ext4_truncate_failed_write(struct inode *inode) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  down_write(&ei->i_mmap_sem);
  truncate_inode_pages(inode->i_mapping, inode->i_size);
  ext4_truncate(inode);
  up_write(&ei->i_mmap_sem);
}

// Frees whatever lies beyond i_size, so the caller sets the size and drops the cached pages first.
// An inode that has no block map to cut returns 0 untouched.
int ext4_truncate(struct inode *inode) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  // A new inode or one being freed is out of other users' reach, so only the remaining ones must
  // come with the inode lock held.
  if (!(inode->i_state & (ISTATE_NEW | ISTATE_FREEING))) WARN_ON(!rwsem_is_locked(&inode->i_rwsem));
  if (!ext4_inode_can_truncate(inode)) return 0;
  // Emptying a file often precedes rewriting it, so the mark asks for its delayed blocks to be
  // allocated at close, unless the mount turned that off.
  if (inode->i_size == 0 && !test_opt(inode->i_sb, EXT4_MOUNT_NO_AUTO_DA_ALLOC))
    ei->i_state_bits |= EXT4_STATE_DA_ALLOC_CLOSE;
  // If the data still fits in the inode, the work ends here. When the call clears has_inline, the
  // data no longer lives there and the block path below goes on.
  if (ext4_has_inline_data(inode)) {
    int has_inline = 1;
    int err = ext4_inline_data_truncate(inode, &has_inline);
    if (err || has_inline) return err;
  }
  unsigned int bmask = inode->i_sb->s_blocksize - 1;
  if ((inode->i_size & bmask) && ext4_attach_journal_inode(inode) < 0) return 0;
  handle_t *handle = __ext4_journal_start_sb(inode->i_sb, __LINE__, HANDLE_TRUNCATE,
                                             truncate_handle_credits(inode), 0, 0);
  if (IS_ERR(handle)) return (int)PTR_ERR(handle);
  int err = 0;
  // Zeroes the rest of the last block kept, or old bytes would reappear if the file grew again.
  // With 4096-byte blocks and size 5000, 5000 & 4095 is 904, so 3192 bytes are zeroed, up to 8191.
  if ((inode->i_size & bmask) && !(ei->i_flags & EXT4_ENCRYPT_FL))
    ext4_block_zero_range_in_page(handle, inode->i_mapping, inode->i_size,
                                  (loff_t)(bmask + 1) - (inode->i_size & bmask));
  // Must precede the freeing: if the system stops midway, recovery finds the inode on the orphan
  // list and finishes the cut.
  err = ext4_orphan_add(handle, inode);
  if (!err) {
    down_write(&ei->i_data_sem);
    // Blocks set aside for this file but not used go back before its map shrinks. i_data_sem keeps
    // block lookups out until the map is whole again.
    ext4_discard_preallocations(inode, 0);
    if (inode_has_extents(inode))
      err = ext4_ext_truncate(handle, inode);
    else
      err = ext4_ind_truncate(handle, inode);
    up_write(&ei->i_data_sem);
    if (!err && sync_inode_or_mount(inode)) ext4_handle_sync(handle);
  }
  // An inode without links stays on the list, because ext4_evict_inode calls this halfway through
  // deletion and takes it off itself once the attributes are gone too.
  if (inode->i_nlink) ext4_orphan_del(handle, inode);
  inode->i_mtime = inode->i_ctime = current_time(inode);
  int err2 = ext4_journal_mark_inode_dirty(handle, inode, "ext4_truncate", __LINE__);
  if (!err) err = err2;
  __ext4_journal_stop("ext4_truncate", __LINE__, handle);
  return err;
}

// With delayed allocation, i_disksize trails i_size until write-back raises it. Punching away the
// tail's pages would leave nothing to raise it, so it is done here first. With size 5000 and
// i_disksize 0, punching [0, 8192) records 5000; a range ending before the size returns at once,
// as the tail's pages remain.
int ext4_update_disksize_before_punch(struct inode *inode, loff_t offset, loff_t length) {
  loff_t size = i_size_read(inode);
  WARN_ON(!rwsem_is_locked(&inode->i_rwsem));
  if (offset > size || offset + length < size) return 0;
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if (ei->i_disksize >= size) return 0;
  handle_t *handle = __ext4_journal_start_sb(inode->i_sb, __LINE__, HANDLE_MISC, 1, 0, 0);
  if (IS_ERR(handle)) return (int)PTR_ERR(handle);
  down_write(&ei->i_data_sem);
  ei->i_disksize = size;
  up_write(&ei->i_data_sem);
  int ret = ext4_journal_mark_inode_dirty(handle, inode, "ext4_update_disksize_before_punch", __LINE__);
  __ext4_journal_stop("ext4_update_disksize_before_punch", __LINE__, handle);
  return ret;
}

int ext4_punch_hole(struct file *file, loff_t offset, loff_t length) {
  struct inode *inode = file_inode(file);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct super_block *sb = inode->i_sb;
  unsigned int bits = inode->i_blkbits;
  loff_t bsize = (loff_t)1 << bits;
  int ret = 0;
  // Dirty pages in the range are written first, so that delayed blocks become real ones before the
  // hole is cut.
  if (mapping_tagged(inode->i_mapping, PAGECACHE_TAG_DIRTY)) {
    ret = filemap_write_and_wait_range(inode->i_mapping, offset, offset + length - 1);
    if (ret) return ret;
  }
  inode_lock(inode);
  loff_t size = inode->i_size;
  if (offset >= size) goto out_lock;
  // A hole reaching past the size is stretched or cut to end at a page boundary beyond it, so the
  // last page goes whole. With size 5000, offset 4096 and length 2000, the end moves from 6096 to
  // 8192 and length becomes 4096.
  if (offset + length > size) length = size + PAGE_SIZE - (size & (PAGE_SIZE - 1)) - offset;
  {
    loff_t limit = EXT4_SB(sb)->s_block_mapped_max_bytes - bsize;
    if (offset + length > limit) length = limit - offset;
  }
  // An end inside a block means zeroing part of that block, and ordered data mode needs the
  // journal's inode record for that write.
  if (((offset | (offset + length)) & (bsize - 1))) {
    ret = ext4_attach_journal_inode(inode);
    if (ret < 0) goto out_lock;
  }
  // The inode lock stops new direct I/O; what is already under way must end before its blocks can
  // be freed.
  inode_dio_wait(inode);
  ret = file_modified(file);
  if (ret) goto out_lock;
  down_write(&ei->i_mmap_sem);
  {
    // Rounds inwards to whole blocks. With 4096-byte blocks, [100, 10100) gives 4096 to 8191,
    // while [100, 200) gives 4096 to -1, so no page is dropped.
    loff_t first_byte = (offset + bsize - 1) & ~(bsize - 1);
    loff_t last_byte = ((offset + length) & ~(bsize - 1)) - 1;
    if (last_byte >= first_byte) {
      ret = ext4_update_disksize_before_punch(inode, offset, length);
      if (ret) goto out_mmap;
      truncate_pagecache_range(inode, first_byte, last_byte);
    }
  }
  {
    handle_t *handle = __ext4_journal_start_sb(sb, __LINE__, HANDLE_TRUNCATE, truncate_handle_credits(inode), 0, 0);
    if (IS_ERR(handle)) {
      ret = (int)PTR_ERR(handle);
      ext4_report_errno(sb, "ext4_punch_hole", __LINE__, ret);
      goto out_mmap;
    }
    // Handles the bytes outside the whole blocks: for [100, 10100) that is 100 to 4095 and 8192 to
    // 10099. Below, first is 1 and stop is 2, so only block 1 is freed.
    ret = ext4_zero_partial_range(handle, inode, offset, length);
    u32 first = (u32)((offset + bsize - 1) >> bits);
    u32 stop = (u32)((offset + length) >> bits);
    if (!ret && stop > first) {
      down_write(&ei->i_data_sem);
      ext4_discard_preallocations(inode, 0);
      // The cached mappings go before the blocks do; a stale entry would let a later lookup use
      // blocks that may already belong to another file.
      ret = ext4_es_drop_range(inode, first, stop - first);
      if (ret) {
        // The cache could not forget the range: the blocks stay.
        up_write(&ei->i_data_sem);
        __ext4_journal_stop("ext4_punch_hole", __LINE__, handle);
        goto out_mmap;
      }
      // The extent call takes its last block inclusively, the other takes an exclusive end, hence
      // stop - 1 against stop.
      if (inode_has_extents(inode))
        ret = ext4_ext_remove_space(inode, first, stop - 1);
      else
        ret = ext4_ind_remove_space(handle, inode, first, stop);
      up_write(&ei->i_data_sem);
    }
    ext4_fc_note_range(handle, inode, first, stop);
    if (sync_inode_or_mount(inode)) ext4_handle_sync(handle);
    inode->i_mtime = inode->i_ctime = current_time(inode);
    {
      int err = ext4_journal_mark_inode_dirty(handle, inode, "ext4_punch_hole", __LINE__);
      if (!ret) ret = err;
    }
    // Records this transaction so that a later fsync or fdatasync waits for the hole to commit. A
    // mount without a journal has no transaction to name.
    if (!ret && ext4_handle_valid(handle)) ei->i_fsync_tid = ei->i_fdatasync_tid = handle->h_tx->tx_tid;
    __ext4_journal_stop("ext4_punch_hole", __LINE__, handle);
  }
out_mmap:
  up_write(&ei->i_mmap_sem);
out_lock:
  inode_unlock(inode);
  return ret;
}

int ext4_setattr(struct dentry *dentry, struct attr_request *attr) {
  struct inode *inode = dentry->d_inode;
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct super_block *sb = inode->i_sb;
  unsigned int valid = attr->valid;
  bool orphan = false;
  int error = 0, rc = 0;
  if (ext4_forced_shutdown(EXT4_SB(sb))) return -EIO;
  if ((inode->i_flags & IF_IMMUTABLE)) return -EPERM;
  if ((inode->i_flags & IF_APPEND) && (valid & (AR_MODE | AR_UID | AR_GID | AR_TIMES_SET))) return -EPERM;
  error = setattr_prepare(dentry, attr);
  if (error) return error;
  if (((valid & AR_SIZE) && (ei->i_flags & EXT4_ENCRYPT_FL)) || (ei->i_flags & EXT4_VERITY_FL)) return -EOPNOTSUPP;
  // The refusals above return before this point. From here on, each way out must pass
  // ext4_fc_end_inode_update.
  ext4_fc_begin_inode_update(inode);
  if (((valid & AR_UID) && attr->uid != inode->i_uid) ||
      ((valid & AR_GID) && attr->gid != inode->i_gid)) {
    handle_t *handle = __ext4_journal_start_sb(sb, __LINE__, HANDLE_QUOTA, 3, 0, 0);
    if (IS_ERR(handle)) {
      error = (int)PTR_ERR(handle);
      goto err_out;
    }
    // There is no quota accounting to transfer.
    if (valid & AR_UID) inode->i_uid = attr->uid;
    if (valid & AR_GID) inode->i_gid = attr->gid;
    error = ext4_journal_mark_inode_dirty(handle, inode, "ext4_setattr", __LINE__);
    __ext4_journal_stop("ext4_setattr", __LINE__, handle);
    if (error) {
      ext4_fc_end_inode_update(inode);
      return error;
    }
  }
  if (valid & AR_SIZE) {
    loff_t oldsize = inode->i_size;
    bool shrink = attr->size < inode->i_size;
    bool too_big = !inode_has_extents(inode) && attr->size > EXT4_SB(sb)->s_block_mapped_max_bytes;
    if (too_big || !S_ISREG(inode->i_mode)) {
      ext4_fc_end_inode_update(inode);
      return too_big ? -EFBIG : -EINVAL;
    }
    // The low bit is a flag and the count sits above it, so adding 2 advances the count by one and
    // clears the flag: 7 becomes 8.
    if ((sb->s_flags & SB_I_VERSION) && attr->size != inode->i_size)
      inode->i_version = (inode->i_version & ~1ull) + 2;
    if (shrink) {
      // A committing transaction may already refer to blocks past the new size whose data is
      // unwritten. That data must go out before its pages are dropped, or a crash could expose old
      // disk contents.
      if (ext4_inode_data_journal_mode(inode) == EXT4_INODE_ORDERED_DATA_MODE && ei->jinode) {
        error = jbd2_journal_begin_ordered_truncate(EXT4_SB(sb)->s_journal, ei->jinode, attr->size);
        if (error) goto err_out;
      }
      inode_dio_wait(inode);
    }
    // Keeps page faults out while the size, the page cache and the block map disagree.
    down_write(&ei->i_mmap_sem);
    ext4_check_mmap_locked(inode);
    if (attr->size != inode->i_size) {
      handle_t *handle = __ext4_journal_start_sb(sb, __LINE__, HANDLE_INODE, 3, 0, 0);
      if (IS_ERR(handle)) {
        error = (int)PTR_ERR(handle);
        up_write(&ei->i_mmap_sem);
        goto err_out;
      }
      // The orphan entry commits together with the smaller size, so a crash before ext4_truncate
      // runs its own handle still gets the blocks freed at recovery.
      if (ext4_handle_valid(handle) && shrink) {
        error = ext4_orphan_add(handle, inode);
        orphan = true;
      }
      // When shrinking, ext4_truncate stamps the times instead.
      if (!shrink) inode->i_mtime = inode->i_ctime = current_time(inode);
      {
        u32 bits = inode->i_blkbits;
        // Last block in use before and after, with size 0 counted as block 0. Growing from 5000 to
        // 10000 with 4096-byte blocks notes blocks 1 to 2.
        u32 old_last = (u32)((inode->i_size > 0 ? inode->i_size - 1 : 0) >> bits);
        u32 new_last = (u32)((attr->size > 0 ? attr->size - 1 : 0) >> bits);
        if (shrink)
          ext4_fc_note_range(handle, inode, new_last, 0xFFFFFFFE);
        else
          ext4_fc_note_range(handle, inode, old_last, new_last);
      }
      // Both sizes change under i_data_sem. i_size moves only once the inode record was taken by
      // the journal; otherwise i_disksize gets its old value back and the two still match.
      down_write(&ei->i_data_sem);
      s64 old_disksize = ei->i_disksize;
      ei->i_disksize = attr->size;
      rc = ext4_journal_mark_inode_dirty(handle, inode, "ext4_setattr", __LINE__);
      if (!error) error = rc;
      if (!error)
        i_size_write(inode, attr->size);
      else
        ei->i_disksize = old_disksize;
      up_write(&ei->i_data_sem);
      __ext4_journal_stop("ext4_setattr", __LINE__, handle);
      if (error) {
        // The in-memory orphan list lets go of the inode all the same.
        up_write(&ei->i_mmap_sem);
        goto orphan_out;
      }
      // Growing may leave the old last page mapped writable with blocks it never had allocated;
      // this makes the next store fault so they can be.
      if (!shrink)
        pagecache_isize_extended(inode, oldsize, inode->i_size);
      else if (ext4_inode_journals_data(inode))
        wait_for_tail_page_commit(inode);
    }
    // Runs after i_size has changed, so a fault cannot bring back pages past the new end.
    truncate_pagecache(inode, inode->i_size);
    // An equal size truncates too, which frees blocks allocated beyond the end of the file.
    if (attr->size <= oldsize) {
      rc = ext4_truncate(inode);
      if (rc) error = rc;
    }
    up_write(&ei->i_mmap_sem);
  }
  if (!error) {
    setattr_copy(inode, attr);
    mark_inode_dirty(inode);
  }
orphan_out:
  // Covers the ways out where ext4_truncate did not take the inode off the list. With no handle
  // only the in-memory list changes.
  if (orphan && inode->i_nlink) ext4_orphan_del(nullptr, inode);
  if (!error && (valid & AR_MODE)) rc = posix_acl_chmod(inode, inode->i_mode);
err_out:
  if (error) ext4_report_errno(sb, "ext4_setattr", __LINE__, error);
  // A failed ACL update reaches the caller through rc, but is not reported as a file system error.
  if (!error) error = rc;
  ext4_fc_end_inode_update(inode);
  return error;
}

// Switches one inode between journalled and plain data. The flag and the page operations must
// change together, with no write-back or journal handle running. Without a journal it returns 0
// and changes nothing.
int ext4_change_inode_journal_flag(struct inode *inode, bool on) {
  struct super_block *sb = inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  journal_t *journal = sbi->s_journal;
  if (!journal) return 0;
  if (is_journal_aborted(journal)) return -EROFS;
  inode_dio_wait(inode);
  // Journalled writes cannot take delayed or unwritten blocks: none may remain.
  if (on) {
    down_write(&ei->i_mmap_sem);
    int err = filemap_write_and_wait_range(inode->i_mapping, 0, 0x7FFFFFFFFFFFFFFFll);
    if (err) {
      up_write(&ei->i_mmap_sem);
      return err;
    }
  }
  // Keeps write-back out while the flag and the page operations disagree.
  down_write(&sbi->s_writepages_rwsem);
  // Waits for open handles to finish and holds back new ones, so the handle that records the flag
  // can start only after the unlock below.
  jbd2_journal_lock_updates(journal);
  if (on) {
    ei->i_flags |= EXT4_JOURNAL_DATA_FL;
  } else {
    // The journal's copies of the data go home before the pages are written plainly.
    int err = jbd2_journal_flush(journal);
    if (err < 0) {
      jbd2_journal_unlock_updates(journal);
      up_write(&sbi->s_writepages_rwsem);
      return err;
    }
    ei->i_flags &= ~EXT4_JOURNAL_DATA_FL;
  }
  inode->i_mapping->aops = ext4_pick_address_space_ops(inode);
  jbd2_journal_unlock_updates(journal);
  up_write(&sbi->s_writepages_rwsem);
  if (on) up_write(&ei->i_mmap_sem);
  handle_t *handle = __ext4_journal_start_sb(sb, __LINE__, HANDLE_INODE, 1, 0, 0);
  if (IS_ERR(handle)) return (int)PTR_ERR(handle);
  // A fast commit cannot describe this change, so the next commit must be a full one.
  ext4_fc_flag_ineligible(sb, EXT4_FC_REASON_JOURNAL_FLAG_CHANGE);
  int err = ext4_journal_mark_inode_dirty(handle, inode, "ext4_change_inode_journal_flag", __LINE__);
  ext4_handle_sync(handle);
  __ext4_journal_stop("ext4_change_inode_journal_flag", __LINE__, handle);
  if (err) ext4_report_errno(sb, "ext4_change_inode_journal_flag", __LINE__, err);
  return err;
}

// Called when the last in-memory reference goes. An inode with links only leaves memory; one
// without is truncated, stripped of attributes and freed on disk. Failures on the way still end in
// ext4_clear_inode.
void ext4_evict_inode(struct inode *inode) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct super_block *sb = inode->i_sb;
  journal_t *journal = EXT4_SB(sb)->s_journal;
  handle_t *handle;
  int err;
  bool freeze_protected = false;
  struct ext4_ea_inode_list *ea_inodes = nullptr;
  if (inode->i_nlink) {
    // The journal inode first: a mount that fails before choosing its data
    // mode releases the journal inode with no mode to ask about.
    if (inode->i_ino != 8 && journal && (S_ISLNK(inode->i_mode) || S_ISREG(inode->i_mode)) &&
        inode->i_data.nr_cached_pages && ext4_inode_journals_data(inode)) {
      // Journalled pages can be written to their places only after their transaction commits, so
      // the commit comes first. Dropping the pages before both steps would lose data.
      jbd2_complete_transaction(journal, ei->i_fdatasync_tid);
      filemap_write_and_wait_range(&inode->i_data, 0, 0x7FFFFFFFFFFFFFFFll);
    }
    truncate_inode_pages_final(&inode->i_data);
    goto no_delete;
  }
  if (is_bad_inode(inode)) goto no_delete;
  if (ext4_inode_data_journal_mode(inode) == EXT4_INODE_ORDERED_DATA_MODE && ei->jinode)
    jbd2_journal_begin_ordered_truncate(journal, ei->jinode, 0);
  truncate_inode_pages_final(&inode->i_data);
  // A commit of journalled data may have dirtied the inode again.
  if (!list_empty(&inode->i_io_list)) {
    WARN_ON_ONCE(!ext4_inode_journals_data(inode));
    inode_io_list_del(inode);
  }
  // An open transaction already holds off freezing, and asking again inside it could deadlock.
  if (!current_task->journal_info) {
    sb_start_intwrite(sb);
    freeze_protected = true;
  }
  handle = __ext4_journal_start_sb(sb, __LINE__, HANDLE_TRUNCATE, ext4_truncate_credits(inode) + 3, 0, 0);
  // With no handle nothing on disk can change: the inode leaves the in-memory list, and its
  // on-disk orphan entry remains for recovery.
  if (IS_ERR(handle)) {
    ext4_report_errno(sb, "ext4_evict_inode", __LINE__, (int)PTR_ERR(handle));
    ext4_orphan_del(nullptr, inode);
    if (freeze_protected) sb_end_intwrite(sb);
    goto no_delete;
  }
  if (inode_is_sync(inode)) ext4_handle_sync(handle);
  // A symlink kept in the inode reads as an empty block map from now on.
  if (S_ISLNK(inode->i_mode) && ext4_symlink_is_in_inode(inode))
    memset(ei->i_block_area, 0, sizeof(ei->i_block_area));
  // The zero size is recorded before any block is freed, so recovery after a crash would free the
  // whole file.
  inode->i_size = 0;
  err = ext4_journal_mark_inode_dirty(handle, inode, "ext4_evict_inode", __LINE__);
  if (err) {
    ext4_report_warning(sb, "ext4_evict_inode", __LINE__, "couldn't mark inode dirty (err %d)", err);
    goto stop_handle;
  }
  // i_blocks also counts an attribute block, so a symlink kept in its inode can come here; its
  // zeroed block area names nothing to free.
  if (inode->i_blocks) {
    err = ext4_truncate(inode);
    if (err) {
      ext4_report_fs_error(sb, "ext4_evict_inode", __LINE__, -err, 0, "couldn't truncate inode %lu (err %d)",
                           inode->i_ino, -err);
      goto stop_handle;
    }
  }
  // Inodes holding large attribute values are gathered in ea_inodes and let go only after the
  // handle stops, since releasing them may start an eviction with a transaction of its own.
  err = ext4_xattr_delete_inode(handle, inode, &ea_inodes, 6);
  if (err) {
    ext4_report_warning(sb, "ext4_evict_inode", __LINE__, "xattr delete (err %d)", err);
    goto stop_handle;
  }
  // Leaves the orphan list in the same handle that frees the inode, so both reach the disk
  // together or neither does.
  ext4_orphan_del(handle, inode);
  ei->i_delete_time = (u32)ktime_get_real_seconds();
  // An unwritten record keeps its bit: the inode stays allocated rather than half freed.
  if (!ext4_journal_mark_inode_dirty(handle, inode, "ext4_evict_inode", __LINE__)) ext4_free_inode(handle, inode);
  __ext4_journal_stop("ext4_evict_inode", __LINE__, handle);
  if (freeze_protected) sb_end_intwrite(sb);
  ext4_ea_inode_list_free(ea_inodes);
  // Freeing clears the in-memory inode itself; one it refused is cleared here.
  if (inode->i_state & ISTATE_CLEAR) return;
  goto clear;
stop_handle:
  __ext4_journal_stop("ext4_evict_inode", __LINE__, handle);
  ext4_ea_inode_list_free(ea_inodes);
  // The handle is already stopped, so only the in-memory entry goes; the one on disk lets recovery
  // try the deletion again.
  ext4_orphan_del(nullptr, inode);
  if (freeze_protected) sb_end_intwrite(sb);
no_delete:
  // A tracked inode leaving memory: its changes go with the next full commit.
  if (!list_empty(&ei->i_fc.i_fc_link)) ext4_fc_flag_ineligible(sb, EXT4_FC_REASON_NOMEM);
clear:
  ext4_clear_inode(inode);
}
