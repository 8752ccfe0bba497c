// f2fs ioctls: the checks every command passes, then the maintenance commands that drive the cleaner
// and the checkpoint: one cleaning pass, cleaning a block range, and writing a checkpoint.
#include "f2fs.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/mount.h"
#include "nolvo/printk.h"
#include "nolvo/uaccess.h"

namespace {

constexpr unsigned int CMD_GARBAGE_COLLECT = 0x4004F506, CMD_WRITE_CHECKPOINT = 0xF507, CMD_GC_RANGE = 0x4014F50B;

// The range command's argument as this 32-bit system lays it out: the u64 fields follow the u32 with no gap.
struct __packed gc_range_arg {
  u32 sync;
  u64 start, len;
};
static_assert(sizeof(gc_range_arg) == 20);

int ioctl_gc(struct file *file, unsigned long arg, f2fs_instance *fs) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  u32 sync = 0;
  if (_copy_from_user(&sync, (const void __user *)arg, sizeof(sync))) return -EFAULT;
  if (fs->read_only || sb_rdonly(fs->sb)) return -EROFS;
  int err = mnt_want_write_file(file);
  if (err) return err;
  if (sync) {
    down_write(&fs->gc_lock);
  } else if (!down_write_trylock(&fs->gc_lock)) {
    mnt_drop_write_file(file);
    return -EBUSY;
  }
  err = f2fs_run_gc(fs, sync != 0, true, false, NULL_SEGNO);
  mnt_drop_write_file(file);
  return err;
}

int ioctl_gc_range(struct file *file, unsigned long arg, f2fs_instance *fs) {
  gc_range_arg range;
  if (_copy_from_user(&range, (const void __user *)arg, sizeof(range))) return -EFAULT;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (fs->read_only || sb_rdonly(fs->sb)) return -EROFS;
  const u64 main_end = fs->sm->main_blkaddr + (u64)fs->sm->main_segments * BLOCKS_PER_SEG;
  const u64 end = range.start + range.len;
  if (end < range.start || range.start < fs->sm->main_blkaddr || end >= main_end) return -EINVAL;
  int err = mnt_want_write_file(file);
  if (err) return err;
  u64 start = range.start;
  const u32 sec_blocks = BLOCKS_PER_SEG * fs->segs_per_sec;
  do {
    if (!range.sync) {
      if (!down_write_trylock(&fs->gc_lock)) {
        err = -EBUSY;
        break;
      }
    } else {
      down_write(&fs->gc_lock);
    }
    err = f2fs_run_gc(fs, range.sync != 0, true, false, f2fs_get_segno(fs, (u32)start));
    if (err == -EBUSY) err = -EAGAIN;
    if (err) break;
    start += sec_blocks;
  } while (start <= end);
  mnt_drop_write_file(file);
  return err;
}

int ioctl_write_checkpoint(struct file *file, f2fs_instance *fs) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (fs->read_only || sb_rdonly(fs->sb)) return -EROFS;
  if (f2fs_is_state(fs, SBI_CP_DISABLED)) {
    f2fs_sb_printk(fs, KERN_INFO "Skipping Checkpoint. Checkpoints currently disabled.");
    return -EINVAL;
  }
  int err = mnt_want_write_file(file);
  if (err) return err;
  err = f2fs_sync_instance(fs->sb, 1);
  mnt_drop_write_file(file);
  return err;
}

}  // namespace

long f2fs_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  f2fs_instance *fs = F2FS_SB(file_inode(file)->i_sb);
  if (f2fs_checkpoint_error(fs)) return -EIO;
  if (f2fs_is_state(fs, SBI_CP_DISABLED) && f2fs_lacks_free_sections(fs, 0, 0)) return -ENOSPC;
  switch (cmd) {
    case CMD_GARBAGE_COLLECT:
      return ioctl_gc(file, arg, fs);
    case CMD_GC_RANGE:
      return ioctl_gc_range(file, arg, fs);
    case CMD_WRITE_CHECKPOINT:
      return ioctl_write_checkpoint(file, fs);
    default:
      // Smallest form: only the cleaning and checkpoint commands are answered; every other command is -ENOTTY.
      return -ENOTTY;
  }
}
