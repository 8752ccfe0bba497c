// f2fs file synchronisation: an fsync either writes a checkpoint or writes only the file's data and its
// node chain with fsync marks for roll-forward recovery, and keeps the bookkeeping of which inodes still
// need recovery information or a device cache flush.
#include "dir.h"
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/jiffies.h"
#include "nolvo/pagemap.h"
#include "nolvo/stat.h"
#include "nolvo/writeback.h"

namespace {


bool has(struct inode *inode, f2fs_inode_state b) { return f2fs_inode_has_state(inode, b); }
void clear_state(struct inode *inode, f2fs_inode_state b) { F2FS_I(inode)->state_bits &= ~(1ul << b); }

bool same_time(const struct sec_nsec64 &a, const struct sec_nsec64 &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether a full sync may skip writing the inode block: roll-forward rebuilds it from what is logged.
bool inode_block_current(struct inode *inode) {
  f2fs_mem_inode *fi = F2FS_I(inode);
  if (!has(inode, FI_AUTO_RECOVER) || (fi->advise & FADVISE_KEEP_SIZE_BIT)) return false;
  if (i_size_read(inode) & (BLKSIZE - 1)) return false;
  if (!same_time(fi->disk_times[0], inode->i_atime) || !same_time(fi->disk_times[1], inode->i_ctime) ||
      !same_time(fi->disk_times[2], inode->i_mtime) || !same_time(fi->disk_times[3], fi->crtime))
    return false;
  spin_lock(&fi->size_lock);
  const bool same = fi->durable_size == i_size_read(inode);
  spin_unlock(&fi->size_lock);
  return same;
}

bool on_dirty_meta_list(struct inode *inode) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  unsigned long flags;
  spin_lock_irqsave(&fs->dirty_meta_lock, flags);
  const bool on = !list_empty(&F2FS_I(inode)->dirty_meta_link);
  spin_unlock_irqrestore(&fs->dirty_meta_lock, flags);
  return on;
}

// Whether the inode's node page waits dirty in the node cache.
bool inode_page_dirty(f2fs_instance *fs, u32 ino) {
  struct page *page = find_get_page(fs->nm->node_mapping, ino);
  if (!page) return false;
  const bool dirty = PageDirty(page);
  put_page(page);
  return dirty;
}

// Whether a checkpoint is needed instead of a node-chain sync.
bool needs_checkpoint(struct inode *inode) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  if (!S_ISREG(inode->i_mode)) return true;
  if (has(inode, FI_COMPRESSED_FILE)) return true;
  if (inode->i_nlink != 1) return true;
  if (f2fs_is_state(fs, SBI_NEED_CP)) return true;
  if (fi->advise & FADVISE_LOST_PINO_BIT) return true;
  if (!f2fs_space_for_roll_forward(fs)) return true;
  if (!f2fs_node_is_checkpointed(fs, fi->pino)) return true;
  if (f2fs_test_opt(fs, OPT_FASTBOOT)) return true;
  if (fs->opts.active_logs == 2) return true;
  if (fs->opts.fsync_mode == FSYNC_MODE_STRICT && f2fs_need_dentry_mark(fs, (u32)inode->i_ino) &&
      f2fs_ino_list_contains(fs, fi->pino, TRANS_DIR_INO))
    return true;
  return false;
}

// After a checkpoint: a file whose parent was lost finds it again through one of its dentries.
void repair_parent(struct inode *inode) {
  f2fs_mem_inode *fi = F2FS_I(inode);
  down_write(&fi->i_sem);
  if ((fi->advise & FADVISE_LOST_PINO_BIT) && inode->i_nlink == 1) {
    if (struct dentry *dentry = d_find_any_alias(inode)) {
      struct dentry *parent = dget_parent(dentry);
      if (parent->d_inode) {
        fi->pino = (u32)parent->d_inode->i_ino;
        f2fs_note_inode_dirty(inode, false);
        fi->advise &= (u8)~FADVISE_LOST_PINO_BIT;
        f2fs_note_inode_dirty(inode, false);
      }
      dput(parent);
      dput(dentry);
    }
  }
  up_write(&fi->i_sem);
}

}  // namespace

int f2fs_sync_file_range(struct file *file, loff_t start, loff_t end, int datasync, bool atomic) {
  struct inode *inode = file->f_mapping->host;
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  const u32 ino = (u32)inode->i_ino;
  int err = 0;
  bool cp = false;
  if (sb_rdonly(inode->i_sb)) return 0;
  if (!S_ISDIR(inode->i_mode)) {
    // 3. The data first.
    if (datasync || atomic_read(&fi->dirty_page_count) <= (int)fs->sm->min_fsync_blocks)
      fi->state_bits |= 1ul << FI_NEED_IPU;
    err = file_write_and_wait_range(file, start, end);
    clear_state(inode, FI_NEED_IPU);
    if (err) return err;
    if (f2fs_is_state(fs, SBI_CP_DISABLED)) return 0;
    // 5. The inode block.
    const bool write_inode = datasync ? on_dirty_meta_list(inode) : !inode_block_current(inode);
    if (write_inode) {
      f2fs_write_inode_record(inode);
    } else if (!has(inode, FI_APPEND_WRITE) && !f2fs_ino_list_contains(fs, ino, APPEND_INO)) {
      // 6. Nothing appended: only what the inode block or an overwrite still needs.
      if (!inode_page_dirty(fs, ino) && !f2fs_inode_block_needs_update(fs, ino)) {
        if (has(inode, FI_UPDATE_WRITE) || f2fs_ino_list_contains(fs, ino, UPDATE_INO)) goto flush_out;
        return 0;
      }
    }
  }
  // 7.
  down_read(&fi->i_sem);
  cp = needs_checkpoint(inode);
  up_read(&fi->i_sem);
  if (cp) {
    err = f2fs_sync_instance(inode->i_sb, 1);
    repair_parent(inode);
    clear_state(inode, FI_APPEND_WRITE);
    clear_state(inode, FI_UPDATE_WRITE);
    return err;
  }
  // 9. The node chain with fsync marks.
  {
    u32 seq = 0;
    for (;;) {
      struct writeback_request wbc = {};
      wbc.mode = SYNC_ALL;
      wbc.pages_to_write = 0x7fffffff;
      atomic_inc(&fs->sync_node_writers);
      err = f2fs_write_fsync_dnodes(fs, inode, &wbc, atomic, &seq);
      atomic_dec(&fs->sync_node_writers);
      if (err) return err;
      if (f2fs_checkpoint_error(fs)) return -EIO;
      if (!f2fs_inode_block_needs_update(fs, ino)) break;
      f2fs_note_inode_dirty(inode, true);
      f2fs_write_inode_record(inode);
    }
    // 10.
    if (!atomic) {
      err = f2fs_wait_fsync_node_writeback(fs, seq);
      if (err) return err;
    }
    f2fs_ino_list_remove(fs, ino, APPEND_INO);
    clear_state(inode, FI_APPEND_WRITE);
  }
flush_out:
  // 11.
  if (!atomic && fs->opts.fsync_mode != FSYNC_MODE_NOBARRIER) err = f2fs_issue_flush(fs, ino);
  if (!err) {
    f2fs_ino_list_remove(fs, ino, UPDATE_INO);
    clear_state(inode, FI_UPDATE_WRITE);
    f2fs_ino_list_remove(fs, ino, FLUSH_INO);
  }
  f2fs_note_event_time(fs, f2fs_event::request);
  return err;
}

int f2fs_file_fsync(struct file *file, loff_t start, loff_t end, int datasync) {
  if (f2fs_checkpoint_error(F2FS_SB(file_inode(file)->i_sb))) return -EIO;
  return f2fs_sync_file_range(file, start, end, datasync, false);
}
