// Replaying the internal journal when a read-only mount finds the recovery
// flag set.
#include "ext4.h"

#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/gendisk.h"
#include "nolvo/jbd2.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

// 0 after the log was replayed (the caller marks the recovery complete once
// the mount's counters are set); -EROFS when the journal cannot be
// replayed here, which refuses the mount.
int ext4_replay_journal_readonly(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_disk_super *es = sbi->s_disk_super;
  // Smallest form: only an internal, extent-mapped journal is replayed, and it
  // is put away again at once: the mount goes on as under "noload" until
  // ext4's journal glue keeps the journal loaded.
  ext4_msg(sb, KERN_INFO, "INFO: recovery required on readonly filesystem");
  struct inode *ji = nullptr;
  if (es->s_journal_inode && !es->s_journal_device && !bdev_read_only(sb->s_bdev)) {
    ji = ext4_iget(sb, es->s_journal_inode, EXT4_IGET_SPECIAL);
    if (IS_ERR(ji)) {
      ext4_msg(sb, KERN_ERR, "Could not load journal inode");
      return (int)PTR_ERR(ji);
    }
    if (!(EXT4_I(ji)->i_flags & EXT4_EXTENTS_FL)) {
      iput(ji);
      ji = nullptr;
    }
  }
  if (!ji) {
    ext4_msg(sb, KERN_ERR, "write access unavailable, cannot proceed (try mounting with noload)");
    return -EROFS;
  }
  ext4_msg(sb, KERN_INFO, "write access will be enabled during recovery");
  journal_t *journal = jbd2_journal_init_inode(ji);
  if (!journal) {
    ext4_msg(sb, KERN_ERR, "Could not load journal inode");
    iput(ji);
    return -EINVAL;
  }
  journal->j_owner = sb;
  // The replay may write the superblock's block: its error area is kept.
  u8 errors[EXT4_ERROR_AREA_SIZE];
  memcpy(errors, (u8 *)es + EXT4_ERROR_AREA_OFFSET, sizeof(errors));
  int err = jbd2_journal_load(journal);
  memcpy((u8 *)es + EXT4_ERROR_AREA_OFFSET, errors, sizeof(errors));
  if (err) {
    ext4_msg(sb, KERN_ERR, "error loading journal");
    jbd2_journal_destroy(journal);
    return err;
  }
  return jbd2_journal_destroy(journal);
}
