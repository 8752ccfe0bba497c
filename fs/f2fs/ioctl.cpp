// f2fs ioctls: the checks every command passes and the command table, then the maintenance commands that
// drive the cleaner and the checkpoint: one cleaning pass, cleaning a block range, writing a checkpoint,
// moving segments off an extra device, loading a file's extents into the cache, discarding free space,
// shutting the filesystem down, and pinning a file's blocks. The range, flag, label, compression,
// verity, encryption, defragment and secure-trim commands live in their own files.
#include "f2fs.h"
#include "nolvo/bdev.h"
#include "nolvo/blkdev.h"
#include "nolvo/gendisk.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/mount.h"
#include "nolvo/printk.h"
#include "nolvo/uaccess.h"

namespace {

constexpr unsigned int CMD_GARBAGE_COLLECT = 0x4004F506, CMD_WRITE_CHECKPOINT = 0xF507, CMD_GC_RANGE = 0x4014F50B,
                       CMD_FLUSH_DEVICE = 0x4008F50A, CMD_PRECACHE_EXTENTS = 0xF50F, CMD_SHUTDOWN = 0x8004587D,
                       CMD_FITRIM = 0xC0185879, CMD_SET_PIN_FILE = 0x4004F50D, CMD_GET_PIN_FILE = 0x8004F50E,
                       CMD_START_ATOMIC_WRITE = 0xF501, CMD_COMMIT_ATOMIC_WRITE = 0xF502,
                       CMD_START_VOLATILE_WRITE = 0xF503, CMD_RELEASE_VOLATILE_WRITE = 0xF504,
                       CMD_ABORT_VOLATILE_WRITE = 0xF505, CMD_RESIZE_FS = 0x4008F510;


// Shutdown modes.
enum : u32 { SHUTDOWN_FULL_SYNC = 0, SHUTDOWN_META_SYNC = 1, SHUTDOWN_NO_SYNC = 2, SHUTDOWN_META_FLUSH = 3,
             SHUTDOWN_NEED_FSCK = 4 };

struct trim_range_arg {
  u64 start, len, minlen;
};
static_assert(sizeof(trim_range_arg) == 24);

struct flush_device_arg {
  u32 dev_num, segments;
};
static_assert(sizeof(flush_device_arg) == 8);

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
  if (fs->read_only || sb_rdonly(fs->vfs_super)) return -EROFS;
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
  if (fs->read_only || sb_rdonly(fs->vfs_super)) return -EROFS;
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
  if (fs->read_only || sb_rdonly(fs->vfs_super)) return -EROFS;
  if (f2fs_is_state(fs, SBI_CP_DISABLED)) {
    f2fs_sb_printk(fs, KERN_INFO "Skipping Checkpoint. Checkpoints currently disabled.");
    return -EINVAL;
  }
  int err = mnt_want_write_file(file);
  if (err) return err;
  err = f2fs_sync_instance(fs->vfs_super, 1);
  mnt_drop_write_file(file);
  return err;
}

// Moves segments off an extra device (not the last one) by forced cleaning; sections must be one segment.
int ioctl_flush_device(struct file *file, unsigned long arg, f2fs_instance *fs) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (fs->read_only || sb_rdonly(fs->vfs_super)) return -EROFS;
  if (f2fs_is_state(fs, SBI_CP_DISABLED)) return -EINVAL;
  flush_device_arg range;
  if (_copy_from_user(&range, (const void __user *)arg, sizeof(range))) return -EFAULT;
  const u32 ndevs = fs->device_count ? fs->device_count : 1;
  if (ndevs <= 1 || range.dev_num >= ndevs - 1 || fs->segs_per_sec != 1) {
    f2fs_sb_printk(fs, KERN_WARNING "Can't flush %u in %d for segs_per_sec %u != 1", range.dev_num, (int)ndevs,
                   fs->segs_per_sec);
    return -EINVAL;
  }
  int err = mnt_want_write_file(file);
  if (err) return err;
  const f2fs_device_info *dev = &fs->devices[range.dev_num];
  const u32 first = range.dev_num ? f2fs_get_segno(fs, dev->start_blk) : 0, end = f2fs_get_segno(fs, dev->end_blk);
  u32 *search = fs->sm->dirty->victim_search_start;
  if (first != NULL_SEGNO && end != NULL_SEGNO) {
    u32 segno = search[4] >= first && search[4] < end ? search[4] : first;
    const u32 stop = (u32)min((u64)segno + range.segments, (u64)end);
    for (; segno < stop; segno++) {
      if (!down_write_trylock(&fs->gc_lock)) {
        err = -EBUSY;
        break;
      }
      // Keep the searches of the cleaner and the allocator past the segments being emptied.
      search[0] = search[1] = search[3] = stop + 1;
      err = f2fs_run_gc(fs, true, true, true, segno);
      if (err == -EAGAIN) err = 0;
      if (err < 0) break;
    }
  }
  mnt_drop_write_file(file);
  return err;
}

int ioctl_fitrim(struct file *file, unsigned long arg, f2fs_instance *fs) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (!f2fs_discard_supported(fs)) return -EOPNOTSUPP;
  trim_range_arg range;
  if (_copy_from_user(&range, (const void __user *)arg, sizeof(range))) return -EFAULT;
  int err = mnt_want_write_file(file);
  if (err) return err;
  range.minlen = max(range.minlen, (u64)fs->bdev->bd_gendisk->queue->limits.discard_grain);
  err = f2fs_trim_range(fs, range.start, &range.len, range.minlen);
  mnt_drop_write_file(file);
  if (err < 0) return err;
  if (_copy_to_user((void __user *)arg, &range, sizeof(range))) return -EFAULT;
  f2fs_note_event_time(fs, f2fs_event::request);
  return 0;
}

int ioctl_resize_fs(struct file *file, unsigned long arg, f2fs_instance *fs) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (fs->read_only || sb_rdonly(fs->vfs_super)) return -EROFS;
  u64 block_count = 0;
  if (_copy_from_user(&block_count, (const void __user *)arg, sizeof(block_count))) return -EFAULT;
  return f2fs_shrink_fs(fs, block_count);
}

// Pinning keeps a file's blocks where they are: the cleaner leaves them until it has failed on them
// more than gc_pin_file_thresh times. The result is the file's failure count.
int ioctl_set_pin_file(struct file *file, unsigned long arg, f2fs_instance *fs) {
  struct inode *inode = file_inode(file);
  f2fs_mem_inode *fi = F2FS_I(inode);
  u32 pin = 0;
  if (_copy_from_user(&pin, (const void __user *)arg, sizeof(pin))) return -EFAULT;
  if (!S_ISREG(inode->i_mode)) return -EINVAL;
  if (fs->read_only || sb_rdonly(fs->vfs_super)) return -EROFS;
  int err = mnt_want_write_file(file);
  if (err) return err;
  inode_lock(inode);
  if (f2fs_requires_outplace_update(inode, nullptr)) {
    err = -EINVAL;
  } else if (!pin) {
    fi->state_bits &= ~(1ul << FI_PIN_FILE);
    f2fs_note_inode_dirty(inode, true);
    fi->pin_gc_failures = 0;
    f2fs_note_inode_dirty(inode, true);
    f2fs_note_event_time(fs, f2fs_event::request);
  } else if (f2fs_pin_file_control(inode, false)) {
    err = -EAGAIN;
  } else if (!(err = f2fs_convert_inline_to_blocks(inode))) {
    if (f2fs_inode_has_state(inode, FI_COMPRESSED_FILE) && !f2fs_uncompress_empty_file(inode)) {
      err = -EOPNOTSUPP;
    } else {
      fi->state_bits |= 1ul << FI_PIN_FILE;
      f2fs_note_inode_dirty(inode, true);
      f2fs_note_event_time(fs, f2fs_event::request);
      err = fi->pin_gc_failures;
    }
  }
  inode_unlock(inode);
  mnt_drop_write_file(file);
  return err;
}

int ioctl_get_pin_file(struct file *file, unsigned long arg) {
  struct inode *inode = file_inode(file);
  const u32 count = f2fs_inode_has_state(inode, FI_PIN_FILE) ? F2FS_I(inode)->pin_gc_failures : 0;
  return _copy_to_user((void __user *)arg, &count, sizeof(count)) ? -EFAULT : 0;
}

// Work every way down shares: no more cleaning or discards, and no discard option for a remount.
void shutdown_tail(f2fs_instance *fs) {
  f2fs_gc_thread_stop(fs);
  f2fs_end_discard_thread(fs);
  f2fs_drop_pending_discards(fs);
  f2fs_clear_opt(fs, OPT_DISCARD);
  f2fs_note_event_time(fs, f2fs_event::request);
}

void shut_down(f2fs_instance *fs) {
  f2fs_halt_checkpoints(fs, false);
  f2fs_set_state(fs, SBI_IS_SHUTDOWN);
}

int ioctl_shutdown(struct file *file, unsigned long arg, f2fs_instance *fs) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  u32 mode = 0;
  if (_copy_from_user(&mode, (const void __user *)arg, sizeof(mode))) return -EFAULT;
  struct super_block *sb = fs->vfs_super;
  if (mode == SHUTDOWN_FULL_SYNC) {
    struct super_block *frozen = freeze_bdev(sb->s_bdev);
    if (IS_ERR(frozen)) return (int)PTR_ERR(frozen);
    if (frozen) {
      shut_down(fs);
      thaw_bdev(sb->s_bdev, frozen);
    }
    shutdown_tail(fs);
    return 0;
  }
  int err = mnt_want_write_file(file);
  if (err) {
    if (err != -EROFS) return err;
    shut_down(fs);
    return 0;
  }
  switch (mode) {
    case SHUTDOWN_META_SYNC:
      err = f2fs_sync_instance(sb, 1);
      if (err) break;
      shut_down(fs);
      break;
    case SHUTDOWN_NO_SYNC:
      shut_down(fs);
      break;
    case SHUTDOWN_META_FLUSH:
      f2fs_write_dirty_meta_pages(fs, META, LONG_MAX, FS_META_IO);
      shut_down(fs);
      break;
    case SHUTDOWN_NEED_FSCK:
      f2fs_set_need_fsck(fs);
      f2fs_set_state(fs, SBI_CP_DISABLED_QUICK);
      f2fs_set_state(fs, SBI_IS_DIRTY);
      err = f2fs_sync_instance(sb, 1);
      mnt_drop_write_file(file);
      return err;
    default:
      err = -EINVAL;
      break;
  }
  if (!err) shutdown_tail(fs);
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
    case CMD_FLUSH_DEVICE:
      return ioctl_flush_device(file, arg, fs);
    case CMD_PRECACHE_EXTENTS:
      return f2fs_prefill_extent_cache(file_inode(file));
    case CMD_SHUTDOWN:
      return ioctl_shutdown(file, arg, fs);
    case CMD_FITRIM:
      return ioctl_fitrim(file, arg, fs);
    case CMD_SET_PIN_FILE:
      return ioctl_set_pin_file(file, arg, fs);
    case CMD_GET_PIN_FILE:
      return ioctl_get_pin_file(file, arg);
    case CMD_RESIZE_FS:
      return ioctl_resize_fs(file, arg, fs);
    case CMD_START_ATOMIC_WRITE:
      return f2fs_ioctl_start_atomic_write(file);
    case CMD_COMMIT_ATOMIC_WRITE:
      return f2fs_ioctl_commit_atomic_write(file);
    case CMD_START_VOLATILE_WRITE:
      return f2fs_ioctl_start_volatile_write(file);
    case CMD_RELEASE_VOLATILE_WRITE:
      return f2fs_ioctl_release_volatile_write(file);
    case CMD_ABORT_VOLATILE_WRITE:
      return f2fs_ioctl_abort_volatile_write(file);
    case 0xC01CF509:  // move range
      return f2fs_ioctl_move_range(file, arg);
    case 0x80046601:  // FS_IOC_GETFLAGS
    case 0x40046602:  // FS_IOC_SETFLAGS
    case 0x80047601:  // FS_IOC_GETVERSION
    case 0x801C581F:  // FS_IOC_FSGETXATTR
    case 0x401C5820:  // FS_IOC_FSSETXATTR
    case 0x81009431:  // FS_IOC_GETFSLABEL
    case 0x41009432:  // FS_IOC_SETFSLABEL
    case 0x8004F50C:  // get features
      return f2fs_ioctl_flags(file, cmd, arg);
    case 0x8008F511:  // get, release and reserve compressed blocks
    case 0x8008F512:
    case 0x8008F513:
    case 0x800C6613:  // the encryption commands
    case 0x40106614:
    case 0x400C6615:
    case 0xC0096616:
    case 0xC0506617:
    case 0xC0406618:
    case 0xC0406619:
    case 0xC080661A:
    case 0x8010661B:
    case 0x40806685:  // FS_IOC_ENABLE_VERITY, FS_IOC_MEASURE_VERITY
    case 0xC0046686:
    case 0x6685:  // the enable-verity number of tools made before its argument record existed
      return f2fs_ioctl_compress_verity_crypt(file, cmd, arg);
    case 0xC010F508:  // defragment
      return f2fs_ioctl_defragment(file, arg);
    case 0x4018F514:  // secure trim of a file
      return f2fs_ioctl_secure_trim(file, arg);
    default:
      return -ENOTTY;
  }
}
