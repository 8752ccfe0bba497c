// The ext4 orphan list: inodes whose last link is gone or whose truncation
// is under way.  On disk the superblock's s_orphan_head names the first one
// and each orphan's deletion-time field the next; in memory s_orphan holds
// them newest first in the same order, under "&sbi->s_orphan_lock".
#include "ext4.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs_attr.h"
#include "nolvo/gendisk.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/rwsem.h"
#include "nolvo/kernel.h"
#include "nolvo/stat.h"

// Keeps a crash-safe record of inodes awaiting deletion or truncation, and works through it at
// mount. Adding pushes an inode onto the front of both the disk chain and the memory list;
// removing splices it out by rewriting whatever pointed at it, either the superblock or the
// previous inode's deletion-time field. Cleanup consumes the chain from its head, relying on
// removal to advance that head. Both lists change under s_orphan_lock, and the disk buffers must
// be reserved in the caller's journal handle before they are modified.
int ext4_orphan_add(handle_t *handle, struct inode *inode) {
  struct super_block *sb = inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if (!sbi->s_journal || is_bad_inode(inode)) return 0;
  if (!list_empty(&ei->i_orphan_link)) return 0;
  int err = ext4_journal_get_write_access(handle, sbi->s_super_buffer);
  if (err) goto out;
  struct ext4_inode_loc loc;
  err = ext4_reserve_inode_write(handle, inode, &loc);
  if (err) goto out;
  {
    bool dirty = false;
    mutex_lock(&sbi->s_orphan_lock);
    struct ext4_disk_super *es = sbi->s_disk_super;
    // A value from 1 to s_inode_count reads as a link to a next orphan, so the disk chain is left
    // alone and just the memory list gains the inode.
    if (!ei->i_delete_time || ei->i_delete_time > es->s_inode_count) {
      // Push at the front: with the head at 12, adding inode 15 stores 12 in inode 15 and makes
      // the head 15.
      ei->i_delete_time = es->s_orphan_head;
      es->s_orphan_head = (u32)inode->i_ino;
      dirty = true;
    }
    list_add(&ei->i_orphan_link, &sbi->s_orphan);
    mutex_unlock(&sbi->s_orphan_lock);
    if (dirty) {
      err = ext4_handle_dirty_super(handle, sb);
      // Runs even if the superblock step failed; the earlier error is the one returned.
      int rc = ext4_do_update_inode(handle, inode, &loc);
      if (!err) err = rc;
      if (err) {
        mutex_lock(&sbi->s_orphan_lock);
        // A failed disk update must not leave the inode listed in memory.
        list_del_init(&ei->i_orphan_link);
        mutex_unlock(&sbi->s_orphan_lock);
      }
    } else {
      brelse(loc.bh);
    }
  }
out:
  if (err) ext4_report_errno(sb, "ext4_orphan_add", __LINE__, err);
  return err;
}

int ext4_orphan_del(handle_t *handle, struct inode *inode) {
  struct super_block *sb = inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  // Cleanup sets EXT4_ORPHAN_FS, which lets removal proceed even without a journal.
  if (!sbi->s_journal && !(sbi->s_mount_state & EXT4_ORPHAN_FS)) return 0;
  if (list_empty(&ei->i_orphan_link)) return 0;
  struct ext4_inode_loc loc = {};
  int err = 0;
  if (ext4_handle_valid(handle)) err = ext4_reserve_inode_write(handle, inode, &loc);
  mutex_lock(&sbi->s_orphan_lock);
  // Read before list_del_init, which points the entry's links back at itself.
  struct list_head *prev = ei->i_orphan_link.prev;
  list_del_init(&ei->i_orphan_link);
  // Without a usable handle the inode leaves the memory list but the disk chain keeps it.
  if (!ext4_handle_valid(handle) || err) {
    mutex_unlock(&sbi->s_orphan_lock);
    return err;
  }
  u32 next = ei->i_delete_time;
  // First in memory means first on disk, so the superblock holds the link to rewrite. For the
  // chain 15, 12, 9, removing 15 sets the head to 12, while removing 12 stores 9 in inode 15.
  if (prev == &sbi->s_orphan) {
    err = ext4_journal_get_write_access(handle, sbi->s_super_buffer);
    if (err) {
      mutex_unlock(&sbi->s_orphan_lock);
      brelse(loc.bh);
      goto out;
    }
    sbi->s_disk_super->s_orphan_head = next;
    mutex_unlock(&sbi->s_orphan_lock);
    err = ext4_handle_dirty_super(handle, sb);
  } else {
    struct ext4_incore_inode *pei = container_of(prev, struct ext4_incore_inode, i_orphan_link);
    struct inode *pinode = &pei->vfs_inode;
    struct ext4_inode_loc ploc;
    err = ext4_reserve_inode_write(handle, pinode, &ploc);
    if (err) {
      mutex_unlock(&sbi->s_orphan_lock);
      brelse(loc.bh);
      goto out;
    }
    pei->i_delete_time = next;
    err = ext4_do_update_inode(handle, pinode, &ploc);
    mutex_unlock(&sbi->s_orphan_lock);
  }
  if (err) {
    brelse(loc.bh);
    goto out;
  }
  // Zero marks the inode as unchained, which ext4_orphan_add tests for; it is cleared once its
  // predecessor skips it.
  ei->i_delete_time = 0;
  err = ext4_do_update_inode(handle, inode, &loc);
out:
  if (err) ext4_report_errno(sb, "ext4_orphan_del", __LINE__, err);
  return err;
}

// Runs the orphan chain a crash left behind: inodes that still have links
// were being truncated and are truncated again; unlinked ones are freed by
// their last release.
void ext4_orphan_cleanup(struct super_block *sb, struct ext4_disk_super *es) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (!es->s_orphan_head) return;
  if (bdev_read_only(sb->s_bdev)) {
    ext4_msg(sb, KERN_ERR, "write access unavailable, skipping orphan cleanup");
    return;
  }
  if (!ext4_features_acceptable(sb, false)) {
    ext4_msg(sb, KERN_INFO, "Skipping orphan cleanup due to unknown ROCOMPAT features");
    return;
  }
  if (sbi->s_mount_state & EXT4_ERROR_FS) {
    if (!sb_rdonly(sb)) {
      ext4_msg(sb, KERN_INFO, "Errors on filesystem, clearing orphan list.\n");
      es->s_orphan_head = 0;
    }
    return;
  }
  bool was_rdonly = sb_rdonly(sb);
  // Truncating and deleting need a writable filesystem, so the flag is lifted for the loop and
  // restored at the end.
  if (was_rdonly) {
    ext4_msg(sb, KERN_INFO, "orphan cleanup on readonly fs");
    sb->s_flags &= ~SB_RDONLY;
  }
  sbi->s_mount_state |= EXT4_ORPHAN_FS;
  int nr_orphans = 0, nr_truncates = 0;
  while (es->s_orphan_head) {
    // Checked on each pass, since handling an earlier orphan may have flagged an error.
    if (sbi->s_mount_state & EXT4_ERROR_FS) {
      es->s_orphan_head = 0;
      break;
    }
    struct inode *inode = ext4_orphan_get(sb, es->s_orphan_head);
    if (IS_ERR(inode)) {
      es->s_orphan_head = 0;
      break;
    }
    struct ext4_incore_inode *ei = EXT4_I(inode);
    mutex_lock(&sbi->s_orphan_lock);
    // The inode is already chained on disk, so it joins just the memory list. Being first there,
    // it makes ext4_orphan_del advance s_orphan_head.
    if (list_empty(&ei->i_orphan_link)) list_add(&ei->i_orphan_link, &sbi->s_orphan);
    mutex_unlock(&sbi->s_orphan_lock);
    if (inode->i_nlink) {
      if (test_opt(sb, EXT4_MOUNT_DEBUG))
        ext4_msg(sb, KERN_DEBUG, "%s: truncating inode %lu to %lld bytes", "ext4_orphan_cleanup", inode->i_ino,
                 (long long)inode->i_size);
      down_write(&inode->i_rwsem);
      // Cached pages past i_size go before the blocks behind them are freed.
      truncate_inode_pages(inode->i_mapping, inode->i_size);
      int err = ext4_truncate(inode);
      if (err) ext4_report_inode_error(inode, "ext4_orphan_cleanup", __LINE__, 0, -err, "couldn't truncate inode");
      up_write(&inode->i_rwsem);
      nr_truncates++;
    } else {
      if (test_opt(sb, EXT4_MOUNT_DEBUG))
        ext4_msg(sb, KERN_DEBUG, "%s: deleting unreferenced inode %lu", "ext4_orphan_cleanup", inode->i_ino);
      nr_orphans++;
    }
    // A still-linked inode leaves the list here; the last release of an
    // unlinked one deletes it and takes it off the list.
    if (inode->i_nlink) {
      handle_t *handle = __ext4_journal_start_sb(sb, __LINE__, 0, 3, 0, 0);
      // If no handle could be started, the disk head stays put and the check after iput ends the
      // loop.
      ext4_orphan_del(IS_ERR(handle) ? nullptr : handle, inode);
      if (!IS_ERR(handle)) __ext4_journal_stop("ext4_orphan_cleanup", __LINE__, handle);
    }
    // Copied first because iput may free the inode.
    u32 ino = (u32)inode->i_ino;
    iput(inode);
    if (es->s_orphan_head == ino) {
      // The chain did not move: stop instead of looping on a damaged list.
      es->s_orphan_head = 0;
      break;
    }
  }
  if (nr_orphans) ext4_msg(sb, KERN_INFO, "%d orphan inode%s deleted", nr_orphans, nr_orphans == 1 ? "" : "s");
  if (nr_truncates)
    ext4_msg(sb, KERN_INFO, "%d truncate%s cleaned up", nr_truncates, nr_truncates == 1 ? "" : "s");
  sbi->s_mount_state &= (u16)~EXT4_ORPHAN_FS;
  if (was_rdonly) sb->s_flags |= SB_RDONLY;
}
