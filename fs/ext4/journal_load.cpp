// The journal of a mount: choosing the journal inode or an external
// journal device, opening and checking it, replaying and keeping it, its
// parameters from the mount options, and completing recovery.
#include "ext4.h"

#include "nolvo/bdev.h"
#include "nolvo/blkdev.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/fs_attr.h"
#include "nolvo/gendisk.h"
#include "nolvo/iocontext.h"
#include "nolvo/jbd2.h"
#include "nolvo/kdev_t.h"
#include "nolvo/printk.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

namespace {

// Exclusive open, with the superblock as holder. Each blkdev_put here passes the same mode, so
// that the exclusive claim is dropped with the device.
constexpr unsigned int JOURNAL_BDEV_MODE = BDEV_MODE_READ | BDEV_MODE_WRITE | BDEV_MODE_EXCL;

// The major number is in bits 8 to 19, between the two parts of the minor: 0x00100803 gives major
// 8.
u32 decode_major(u32 n) { return (n & 0xFFF00) >> 8; }
// Bits 0 to 7 stay in place and bits 20 to 31 move down to 8 to 19: 0x00100803 gives 0x03 | 0x100,
// minor 259.
u32 decode_minor(u32 n) { return (n & 0xFF) | ((n >> 12) & 0xFFF00); }

// Returns a referenced inode, or null after the message. The caller passes the reference on to the
// journal, or drops it if the journal cannot be set up.
struct inode *get_journal_inode(struct super_block *sb, u32 ino) {
  struct inode *inode = __ext4_iget(sb, ino, EXT4_IGET_SPECIAL, "ext4_get_journal_inode", __LINE__);
  if (IS_ERR(inode)) {
    ext4_msg(sb, KERN_ERR, "no journal found");
    return nullptr;
  }
  if (!inode->i_nlink) {
    // With a link count of 0, a plain iput would take the path that deletes the inode and frees
    // its blocks. Marking it bad first prevents that.
    make_bad_inode(inode);
    iput(inode);
    ext4_msg(sb, KERN_ERR, "journal inode is deleted");
    return nullptr;
  }
  if (!S_ISREG(inode->i_mode)) {
    ext4_msg(sb, KERN_ERR, "invalid journal inode");
    iput(inode);
    return nullptr;
  }
  return inode;
}

// Opens the external journal named by `devnum` and checks its own
// superblock: the journal, or null after the message (the device closed).
journal_t *get_dev_journal(struct super_block *sb, u32 devnum) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u32 major = decode_major(devnum), minor = decode_minor(devnum);
  struct bdev *bdev = blkdev_get_by_dev(MKDEV(major, minor), JOURNAL_BDEV_MODE, sb);
  if (IS_ERR(bdev)) {
    ext4_msg(sb, KERN_ERR, "failed to open journal device unknown-block(%u,%u) %ld", major, minor, PTR_ERR(bdev));
    return nullptr;
  }
  unsigned int blocksize = (unsigned int)sb->s_blocksize;
  unsigned int hw = bdev_logical_block_size(bdev);
  journal_t *journal = nullptr;
  struct buffer_head *bh = nullptr;
  // A device that reports 0 counts as 512. A filesystem with 1024-byte blocks cannot use a journal
  // device with 4096-byte sectors, since it could not read single blocks.
  if ((hw ? hw : 512) > blocksize) {
    ext4_msg(sb, KERN_ERR, "blocksize too small for journal device");
    goto out_bdev;
  }
  {
    // The superblock lies 1024 bytes into the device. With 4096-byte blocks that is block 0 at
    // offset 1024, with 1024-byte blocks it is block 1 at offset 0; the journal then starts at
    // block 1 or 2.
    u64 sb_block = EXT4_MIN_BLOCK_SIZE / blocksize;
    unsigned int offset = EXT4_MIN_BLOCK_SIZE % blocksize;
    set_blocksize(bdev, (int)blocksize);
    bh = __bread_gfp(bdev, sb_block, blocksize, GFP_KERNEL);
    if (!bh) {
      ext4_msg(sb, KERN_ERR, "couldn't read superblock of external journal");
      goto out_bdev;
    }
    const struct ext4_disk_super *es = (const struct ext4_disk_super *)(bh->b_bytes + offset);
    if (es->s_magic != EXT4_SUPER_MAGIC || !(es->s_incompat_features & EXT4_FEATURE_INCOMPAT_JOURNAL_DEV)) {
      ext4_msg(sb, KERN_ERR, "external journal has bad superblock");
      goto out_bh;
    }
    if ((es->s_ro_compat_features & EXT4_FEATURE_RO_COMPAT_METADATA_CSUM) &&
        !ext4_superblock_csum_verify(sb, es)) {
      ext4_msg(sb, KERN_ERR, "external journal has corrupt superblock");
      goto out_bh;
    }
    // Device numbers can move between boots, so the UUID stored in this filesystem decides whether
    // this is its journal.
    if (memcmp(sbi->s_disk_super->s_journal_uuid, es->s_uuid, 16)) {
      ext4_msg(sb, KERN_ERR, "journal UUID does not match");
      goto out_bh;
    }
    u64 len = ext4_block_count(es, es->s_incompat_features & EXT4_FEATURE_INCOMPAT_64BIT);
    u64 start = sb_block + 1;
    // es points into bh, so the length is taken before the release. From here on failures must not
    // go through out_bh.
    brelse(bh);
    bh = nullptr;
    journal = jbd2_journal_init_dev(bdev, sb->s_bdev, start, (u32)len, (int)blocksize);
    if (!journal) {
      ext4_msg(sb, KERN_ERR, "failed to create device journal");
      goto out_bdev;
    }
    journal->j_owner = sb;
    struct buffer_head *jsb = journal->j_super_bh;
    // bh_submit_read needs the buffer locked. The user count below is meaningful only once this
    // read has succeeded.
    lock_buffer(jsb);
    bh_submit_read(jsb);
    if (!buffer_uptodate(jsb)) {
      ext4_msg(sb, KERN_ERR, "I/O error on journal device");
      goto out_journal;
    }
    u32 users = jbd2_be32(journal->j_super->s_nr_users);
    if (users != 1) {
      ext4_msg(sb, KERN_ERR, "External journal has more than one user (unsupported) - %d", (int)users);
      goto out_journal;
    }
  }
  // Recorded only on success: until here this function closes the device itself, afterwards
  // ext4_load_journal's failure path or ext4_close_journal_bdev does.
  sbi->s_journal_bdev = bdev;
  ext4_init_journal_params(sb, journal);
  return journal;

// The labels undo the steps in reverse; the journal goes before the device it uses.
out_journal:
  jbd2_journal_destroy(journal);
  goto out_bdev;
out_bh:
  brelse(bh);
out_bdev:
  blkdev_put(bdev, JOURNAL_BDEV_MODE);
  return nullptr;
}

}  // namespace

int ext4_clear_journal_err(struct super_block *sb, struct ext4_disk_super *es) {
  journal_t *journal = EXT4_SB(sb)->s_journal;
  if (!ext4_has_compat(sb, EXT4_FEATURE_COMPAT_HAS_JOURNAL)) {
    ext4_report_fs_error(sb, "ext4_clear_journal_err", __LINE__, EUCLEAN, 0,
                         "Journal got removed while the fs was mounted!");
    return -EFSCORRUPTED;
  }
  int j_errno = jbd2_journal_errno(journal);
  if (j_errno) {
    char buf[16];
    ext4_report_warning(sb, "ext4_clear_journal_err", __LINE__, "Filesystem error recorded from previous mount: %s",
                        ext4_error_text(sb, j_errno, buf));
    ext4_report_warning(sb, "ext4_clear_journal_err", __LINE__, "Marking fs in need of filesystem check.");
    EXT4_SB(sb)->s_mount_state |= EXT4_ERROR_FS;
    es->s_state |= EXT4_ERROR_FS;
    // The superblock is written before the journal's record is cleared, so a crash between the two
    // still leaves the error in the journal for the next mount.
    ext4_write_superblock(sb, true);
    jbd2_journal_clear_err(journal);
    jbd2_journal_update_sb_errno(journal);
  }
  return 0;
}

void ext4_init_journal_params(struct super_block *sb, journal_t *journal) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  journal->j_commit_interval_ticks = sbi->s_commit_interval;
  journal->j_min_batch_us = sbi->s_min_batch_time;
  journal->j_max_batch_us = sbi->s_max_batch_time;
  // The state flags are shared with the journal's other users, so they change under the guard.
  // Each option clears its flag as well as setting it, which lets a repeated call apply changed
  // options.
  down_write(&journal->j_state_guard);
  if (test_opt(sb, EXT4_MOUNT_BARRIER))
    journal->j_state_flags |= JF_BARRIER;
  else
    journal->j_state_flags &= ~JF_BARRIER;
  if (test_opt(sb, EXT4_MOUNT_DATA_ERR_ABORT))
    journal->j_state_flags |= JF_ABORT_ON_DATA_ERROR;
  else
    journal->j_state_flags &= ~JF_ABORT_ON_DATA_ERROR;
  up_write(&journal->j_state_guard);
}

void ext4_set_journal_ioprio(journal_t *journal, u32 ioprio) {
  // Without a journal thread this does nothing, so a priority set before the thread exists is not
  // remembered.
  if (journal->j_thread) set_task_ioprio(journal->j_thread, (int)ioprio);
}

// Loads the journal and publishes it in s_journal, or returns a negative error with journal and
// device released. A journal_devnum of 0 means no override of the device stored in the superblock.
int ext4_load_journal(struct super_block *sb, struct ext4_disk_super *es, u32 journal_devnum) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u32 ino = es->s_journal_inode;
  u32 devnum;
  journal_t *journal;
  if (journal_devnum && journal_devnum != es->s_journal_device) {
    ext4_msg(sb, KERN_INFO, "external journal device major/minor numbers have changed");
    devnum = journal_devnum;
  } else {
    devnum = es->s_journal_device;
  }
  // The override counts as well: naming a different device for a filesystem with an internal
  // journal is refused here.
  if (ino && devnum) {
    ext4_msg(sb, KERN_ERR, "filesystem has both journal inode and journal device!");
    return -EINVAL;
  }
  if (ino) {
    struct inode *inode = get_journal_inode(sb, ino);
    if (!inode) return -EINVAL;
    journal = jbd2_journal_init_inode(inode);
    if (!journal) {
      ext4_msg(sb, KERN_ERR, "Could not load journal inode");
      iput(inode);
      return -EINVAL;
    }
    journal->j_owner = sb;
    ext4_init_journal_params(sb, journal);
  } else {
    journal = get_dev_journal(sb, devnum);
    if (!journal) return -EINVAL;
  }
  bool journal_dev_ro = bdev_read_only(journal->j_device);
  // Replay writes to the filesystem's device too, so either device being read-only rules it out. A
  // read-only mount that needs no recovery can still go on.
  bool really_ro = journal_dev_ro || bdev_read_only(sb->s_bdev);
  int err;
  if (journal_dev_ro && !sb_rdonly(sb)) {
    ext4_msg(sb, KERN_ERR, "journal device read-only, try mounting with '-o ro'");
    err = -EROFS;
    goto fail;
  }
  if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_RECOVER) && sb_rdonly(sb)) {
    ext4_msg(sb, KERN_INFO, "INFO: recovery required on readonly filesystem");
    if (really_ro) {
      ext4_msg(sb, KERN_ERR, "write access unavailable, cannot proceed (try mounting with noload)");
      err = -EROFS;
      goto fail;
    }
    ext4_msg(sb, KERN_INFO, "write access will be enabled during recovery");
  }
  if (!(journal->j_state_flags & JF_BARRIER)) ext4_msg(sb, KERN_INFO, "barriers disabled");
  if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_RECOVER)) {
    // Nothing needs replay, so old log contents are skipped. They are also cleared on disk, but
    // only if both devices accept writes.
    err = jbd2_journal_wipe(journal, !really_ro);
    if (err) goto fail_msg;
  }
  {
    // The replay may write the superblock's block: its error area is kept.
    u8 errors[EXT4_ERROR_AREA_SIZE];
    memcpy(errors, (u8 *)es + EXT4_ERROR_AREA_OFFSET, sizeof(errors));
    // Attached before the load, because the load is what runs the replay. The saved error area
    // goes back even if the load fails.
    ext4_fc_attach_journal(sb, journal);
    err = jbd2_journal_load(journal);
    memcpy((u8 *)es + EXT4_ERROR_AREA_OFFSET, errors, sizeof(errors));
  }
  if (err) goto fail_msg;
  // Set before ext4_clear_journal_err, which takes the journal from here, and reset if that fails,
  // so that no pointer to the destroyed journal remains.
  sbi->s_journal = journal;
  err = ext4_clear_journal_err(sb, es);
  if (err) {
    sbi->s_journal = nullptr;
    goto fail;
  }
  // The new device number is stored only after the journal has proved usable. If a device is
  // read-only it is not saved, and the next mount needs the override again.
  if (!really_ro && journal_devnum && journal_devnum != es->s_journal_device) {
    es->s_journal_device = journal_devnum;
    ext4_write_superblock(sb, true);
  }
  return 0;

fail_msg:
  ext4_msg(sb, KERN_ERR, "error loading journal");
fail:
  // For an internal journal this also drops the inode reference, and s_journal_bdev is null.
  jbd2_journal_destroy(journal);
  if (sbi->s_journal_bdev) {
    blkdev_put(sbi->s_journal_bdev, JOURNAL_BDEV_MODE);
    sbi->s_journal_bdev = nullptr;
  }
  return err;
}

void ext4_close_journal_bdev(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (!sbi->s_journal_bdev) return;
  // Dirty buffers are written first, because invalidate_bdev drops only clean ones. Clearing the
  // pointer at the end makes a second call harmless.
  sync_blockdev(sbi->s_journal_bdev);
  invalidate_bdev(sbi->s_journal_bdev);
  blkdev_put(sbi->s_journal_bdev, JOURNAL_BDEV_MODE);
  sbi->s_journal_bdev = nullptr;
}

int ext4_mark_recovery_complete(struct super_block *sb, struct ext4_disk_super *es) {
  journal_t *journal = EXT4_SB(sb)->s_journal;
  if (!ext4_has_compat(sb, EXT4_FEATURE_COMPAT_HAS_JOURNAL)) {
    if (journal) {
      ext4_report_fs_error(sb, "ext4_mark_recovery_complete", __LINE__, EUCLEAN, 0,
                           "Journal got removed while the fs was mounted!");
      return -EFSCORRUPTED;
    }
    return 0;
  }
  // Updates stay locked out from the flush until the flag is written, so no new transaction can
  // enter the emptied journal in between. If the flush fails, RECOVER stays set and the next mount
  // replays. On a writable mount it also stays, since the journal remains in use.
  jbd2_journal_lock_updates(journal);
  int err = jbd2_journal_flush(journal);
  if (!err && ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_RECOVER) && sb_rdonly(sb)) {
    es->s_incompat_features &= ~EXT4_FEATURE_INCOMPAT_RECOVER;
    ext4_write_superblock(sb, true);
  }
  jbd2_journal_unlock_updates(journal);
  return err;
}
