// ext4's layer over the journal: handles (journalled, or counted in the
// task's handle slot when there is no journal), topping up credits, write
// and create access, dirtying metadata and the superblock, forgetting or
// revoking freed blocks, aborting a handle, and the per-inode data mode.
#include "ext4.h"

#include "nolvo/bdev.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/errseq.h"
#include "nolvo/fs.h"
#include "nolvo/gfp.h"
#include "nolvo/jbd2.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/stat.h"

namespace {

// A handle is dead when it was aborted itself, has no transaction, or sits on an aborted journal.
// h_tx is tested before it is followed, so the order of the terms matters.
bool handle_aborted_or_gone(handle_t *handle) {
  return handle->h_is_aborted || !handle->h_tx || is_journal_aborted(handle->h_tx->tx_journal);
}

// A handle without a journal: the task's slot counts the nesting.
handle_t *no_journal_start() {
  // The slot holds a nesting depth, not a pointer: the outermost start returns (handle_t *)1 and
  // one nested in it returns 2. The check keeps each value handed out below
  // EXT4_NOJOURNAL_MAX_REF.
  unsigned long ref = (unsigned long)current_task->journal_info;
  BUG_ON(ref >= EXT4_NOJOURNAL_MAX_REF - 1);
  current_task->journal_info = (void *)(ref + 1);
  return (handle_t *)current_task->journal_info;
}

// Counted handles must end in the reverse order of their starts. After starts that returned 1 and
// 2, stopping 1 first trips the second BUG_ON, since the slot still holds 2.
void no_journal_stop(handle_t *handle) {
  unsigned long ref = (unsigned long)current_task->journal_info;
  BUG_ON(ref == 0);
  BUG_ON((unsigned long)handle != ref);
  current_task->journal_info = (void *)(ref - 1);
}

bool fc_replaying(struct super_block *sb) { return EXT4_SB(sb)->s_mount_state & EXT4_FC_REPLAY; }

}  // namespace

// Gate for starting a handle, with or without a journal; 0 lets the start go ahead. Shutdown is
// tested before read-only, so a filesystem in both states answers -EIO.
int ext4_journal_check_start(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (ext4_forced_shutdown(sbi)) return -EIO;
  if (sb_rdonly(sb)) return -EROFS;
  WARN_ON(sb->s_writers.frozen == SB_FREEZE_COMPLETE);
  journal_t *journal = sbi->s_journal;
  // The journal can abort by itself. A later start finds that here and turns it into an abort of
  // the filesystem.
  if (journal && is_journal_aborted(journal)) {
    ext4_abort_fs(sb, "ext4_journal_check_start", 83, -journal->j_error, "Detected aborted journal");
    return -EROFS;
  }
  return 0;
}

handle_t *__ext4_journal_start_sb(struct super_block *sb, unsigned int line, int type, int blocks, int rsv_blocks,
                                  int revoke_creds) {
  int err = ext4_journal_check_start(sb);
  if (err < 0) return (handle_t *)ERR_PTR(err);
  journal_t *journal = EXT4_SB(sb)->s_journal;
  // Fast-commit replay gets a counted handle even when the mount has a journal; the credit
  // arguments then go unused.
  if (!journal || fc_replaying(sb)) return no_journal_start();
  return jbd2__journal_start(journal, blocks, rsv_blocks, revoke_creds, GFP_NOFS, (unsigned)type, line);
}

handle_t *__ext4_journal_start_reserved(handle_t *handle, unsigned int line, int type) {
  if (!ext4_handle_valid(handle)) return no_journal_start();
  // A reserved handle has not joined a transaction yet, so the superblock is reached through
  // h_journal and not through h_tx.
  struct super_block *sb = (struct super_block *)handle->h_journal->j_owner;
  int err = ext4_journal_check_start(sb);
  if (err < 0) {
    // The reservation is given back here, because a caller holding an error pointer has no handle
    // left to stop.
    jbd2_journal_free_reserved(handle);
    return (handle_t *)ERR_PTR(err);
  }
  err = jbd2_journal_start_reserved(handle, (unsigned)type, line);
  if (err < 0) return (handle_t *)ERR_PTR(err);
  return handle;
}

int __ext4_journal_stop(const char *where, unsigned int line, handle_t *handle) {
  if (!ext4_handle_valid(handle)) {
    no_journal_stop(handle);
    return 0;
  }
  // h_error, and the superblock below, are read before jbd2_journal_stop, which can free the
  // handle. An error already recorded in the handle wins over one from the stop.
  int err = handle->h_error;
  if (!handle->h_tx) {
    int rc = jbd2_journal_stop(handle);
    return err ? err : rc;
  }
  struct super_block *sb = (struct super_block *)handle->h_tx->tx_journal->j_owner;
  int rc = jbd2_journal_stop(handle);
  if (!err) err = rc;
  if (err) ext4_report_errno(sb, where, line, err);
  return err;
}

int ext4_handle_top_up_credits(handle_t *handle, int check_cred, int extend_cred, int revoke_cred) {
  if (!ext4_handle_valid(handle)) return 0;
  if (is_handle_aborted(handle)) return -EROFS;
  int credits = jbd2_handle_buffer_credits(handle);
  // Both budgets must suffice, or both are topped up. With check_cred 8, extend_cred 20 and 5
  // credits left, 15 more are requested; a budget already above its target asks for 0, never a
  // negative amount. jbd2_journal_extend can also return a positive value, when the running
  // transaction has no room.
  if (credits >= check_cred && handle->h_revokes_left >= revoke_cred) return 0;
  int more = extend_cred - credits;
  int more_revokes = revoke_cred - handle->h_revokes_left;
  return jbd2_journal_extend(handle, more > 0 ? more : 0, more_revokes > 0 ? more_revokes : 0);
}

void ext4_abort_journal_handle(const char *caller, unsigned int line, const char *err_fn, struct buffer_head *,
                               handle_t *handle, int err) {
  BUG_ON(!ext4_handle_valid(handle));
  // The first error stays, and __ext4_journal_stop later returns it, so follow-up failures do not
  // hide the cause. A handle that is already dead is neither logged nor marked again.
  if (!handle->h_error) handle->h_error = err;
  if (handle_aborted_or_gone(handle)) return;
  char buf[16];
  printk(KERN_ERR "EXT4-fs: %s:%d: aborting transaction: %s in %s\n", caller, line, ext4_error_text(nullptr, err, buf),
         err_fn);
  handle->h_is_aborted = 1;
}

// A metadata buffer may have failed to reach its device in the background:
// reading and rewriting it could put stale contents back.
void ext4_check_bdev_write_error(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct address_space *mapping = sb->s_bdev->bd_host_inode->i_mapping;
  // errseq_check only compares. The advance then moves this mount's sample forward, so the next
  // call does not report the same error again.
  if (!errseq_check(&mapping->wb_error_seq, sbi->s_bdev_wb_err)) return;
  int err = errseq_check_and_advance(&mapping->wb_error_seq, &sbi->s_bdev_wb_err);
  ext4_report_fs_error(sb, "ext4_check_bdev_write_error", 217, -err, 0, "Error while async write back metadata");
}

int __ext4_journal_get_write_access(const char *where, unsigned int line, handle_t *handle, struct buffer_head *bh) {
  struct bdev *bdev = bh->b_device;
  // This comes before the handle test, so mounts without a journal look for failed write-back too.
  // The s_op comparison ensures that the superblock is ext4's before its private data is used.
  if (bdev && bdev->bd_mounted_sb && bdev->bd_mounted_sb->s_op == &ext4_super_ops)
    ext4_check_bdev_write_error(bdev->bd_mounted_sb);
  if (!ext4_handle_valid(handle)) return 0;
  int err = jbd2_journal_get_write_access(handle, bh);
  if (err) ext4_abort_journal_handle(where, line, "__ext4_journal_get_write_access", bh, handle, err);
  return err;
}

int __ext4_journal_get_create_access(const char *where, unsigned int line, handle_t *handle, struct buffer_head *bh) {
  if (!ext4_handle_valid(handle)) return 0;
  int err = jbd2_journal_get_create_access(handle, bh);
  if (err) ext4_abort_journal_handle(where, line, "__ext4_journal_get_create_access", bh, handle, err);
  return err;
}

int __ext4_handle_dirty_metadata(const char *where, unsigned int line, handle_t *handle, struct inode *inode,
                                 struct buffer_head *bh) {
  set_buffer_meta(bh);
  set_buffer_prio(bh);
  if (ext4_handle_valid(handle)) {
    int err = jbd2_journal_dirty_metadata(handle, bh);
    // An error on an already aborted handle goes back without a new report. On a live handle it is
    // unexpected, so the handle is aborted, and the inode, if given, carries the report.
    if (err && !is_handle_aborted(handle)) {
      WARN_ON_ONCE(1);
      ext4_abort_journal_handle(where, line, "__ext4_handle_dirty_metadata", bh, handle, err);
      if (!inode) {
        printk(KERN_ERR
               "EXT4: jbd2_journal_dirty_metadata failed: handle type %u started at line %u, credits %u/%u, "
               "errcode %d",
               (unsigned)handle->h_type, (unsigned)handle->h_line_no, handle->h_asked_credits,
               (unsigned)jbd2_handle_buffer_credits(handle), err);
        return err;
      }
      ext4_report_inode_error(inode, where, line, bh->b_blocknr, 0,
                              "journal_dirty_metadata failed: handle type %u started at line %u, credits %u/%u, "
                              "errcode %d",
                              (unsigned)handle->h_type, (unsigned)handle->h_line_no, handle->h_asked_credits,
                              (unsigned)jbd2_handle_buffer_credits(handle), err);
    }
    return err;
  }
  // Without a journal the buffer goes to ordinary write-back. It is marked up to date first,
  // because mark_buffer_dirty warns about a buffer that is not.
  set_buffer_uptodate(bh);
  if (inode)
    mark_buffer_dirty_inode(bh, inode);
  else
    mark_buffer_dirty(bh);
  if (inode && inode_needs_sync(inode)) {
    sync_dirty_buffer(bh);
    // A failed write clears the up-to-date bit set above, so a buffer that was submitted and has
    // lost the bit did not reach the device.
    if (buffer_req(bh) && !buffer_uptodate(bh)) {
      ext4_report_inode_error(inode, where, line, bh->b_blocknr, EIO, "IO error syncing itable block");
      return -EIO;
    }
  }
  return 0;
}

int __ext4_handle_dirty_super(const char *where, unsigned int line, handle_t *handle, struct super_block *sb) {
  struct buffer_head *bh = EXT4_SB(sb)->s_super_buffer;
  // The checksum is computed before the buffer is handed on in either branch; fields changed after
  // this call would not be covered by it.
  ext4_superblock_checksum_set(sb);
  if (!ext4_handle_valid(handle)) {
    mark_buffer_dirty(bh);
    return 0;
  }
  int err = jbd2_journal_dirty_metadata(handle, bh);
  if (err) ext4_abort_journal_handle(where, line, "__ext4_handle_dirty_super", bh, handle, err);
  return err;
}

int __ext4_forget(const char *where, unsigned int line, handle_t *handle, int is_metadata, struct inode *inode,
                  struct buffer_head *bh, u64 blocknr) {
  if (!ext4_handle_valid(handle)) {
    if (bh) __bforget(bh);
    return 0;
  }
  int err;
  bool data_journal = (EXT4_SB(inode->i_sb)->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_JOURNAL_DATA;
  // A revoke record stops a later replay from writing an old journalled copy over a block that has
  // since been reused. On an ordered mount a regular file's plain data block was never journalled
  // and is only forgotten, while a directory block passed as metadata is revoked. With
  // data=journal on the whole mount, forgetting is enough.
  if (data_journal || (!is_metadata && ext4_inode_data_journal_mode(inode) != EXT4_INODE_JOURNAL_DATA_MODE)) {
    if (!bh) return 0;
    err = jbd2_journal_forget(handle, bh);
    if (err) ext4_abort_journal_handle(where, line, "__ext4_forget", bh, handle, err);
    return err;
  }
  // The revoke goes by block number, so unlike the forget above it is still needed when bh is
  // null.
  err = jbd2_journal_revoke(handle, blocknr, bh);
  if (err) {
    ext4_abort_journal_handle(where, line, "__ext4_forget", bh, handle, err);
    ext4_abort_fs(inode->i_sb, where, line, -err, "error %d when attempting revoke", err);
  }
  return err;
}

int ext4_inode_data_journal_mode(struct inode *inode) {
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  if (!sbi->s_journal) return EXT4_INODE_WRITEBACK_DATA_MODE;
  // The order of the tests decides. Contents other than a regular file's count as metadata and are
  // journalled in each data mode. For regular files the per-inode flag beats the mount's mode, but
  // only without delayed allocation, and encryption turns a journalled result into ordered.
  if (!S_ISREG(inode->i_mode)) return EXT4_INODE_JOURNAL_DATA_MODE;
  u32 flags = EXT4_I(inode)->i_flags;
  u32 mode = sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS;
  if ((flags & EXT4_EA_INODE_FL) || mode == EXT4_MOUNT_JOURNAL_DATA ||
      ((flags & EXT4_JOURNAL_DATA_FL) && !test_opt(inode->i_sb, EXT4_MOUNT_DELALLOC)))
    return (flags & EXT4_ENCRYPT_FL) ? EXT4_INODE_ORDERED_DATA_MODE : EXT4_INODE_JOURNAL_DATA_MODE;
  if (mode == EXT4_MOUNT_ORDERED_DATA) return EXT4_INODE_ORDERED_DATA_MODE;
  if (mode == EXT4_MOUNT_WRITEBACK_DATA) return EXT4_INODE_WRITEBACK_DATA_MODE;
  // Reached only if a mount with a journal has none of the three data modes set, so the mode must
  // be settled before inodes are used.
  BUG();
  return EXT4_INODE_WRITEBACK_DATA_MODE;
}

int ext4_force_commit(struct super_block *sb) {
  if (sb_rdonly(sb)) return 0;
  journal_t *journal = EXT4_SB(sb)->s_journal;
  return journal ? jbd2_journal_force_commit(journal) : 0;
}
