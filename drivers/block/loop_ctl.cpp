// Loop configuration: binding a backing file, the status records, the
// loop disk's commands, unbinding, and the control device "loop-control".
#include "nolvo/bdev.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/kdev_t.h"
#include "nolvo/kernel.h"
#include "nolvo/miscdevice.h"
#include "nolvo/module.h"
#include "nolvo/pagemap.h"
#include "nolvo/path.h"
#include "nolvo/printk.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/uaccess.h"
#include "nolvo/vfs_file_io.h"
#include "loop_internal.h"

namespace {

// Ties a loop disk to a backing file, changes that tie while it is in use, and takes it apart
// again. A disk command enters through loop_disk_ioctl, which copies user data in, checks
// permission for the setters and hands over to one worker function per command. Those functions
// take loop_control_lock, test lo->state and then change the device record; the state goes from
// unbound to bound in loop_bind, to running down before __loop_clr_fd, and back to unbound at its
// end. Settings that affect running I/O are changed with the request queue frozen. The control
// device creates, removes and finds loop units under the same lock.
bool is_loop_bdev_node(struct inode *inode) { return S_ISBLK(inode->i_mode) && MAJOR(inode->i_rdev) == LOOP_MAJOR; }

// Follows a chain of loop devices down to the first file that is not one, so a device can't end up
// backing itself. With loop1 backed by loop0, binding loop0 to the loop1 node walks loop1, then
// loop0, meets bdev and returns -EBADF. The walk reads the state and backing file of other
// devices, so loop_control_lock must be held.
int loop_backing_check(struct loop_dev *lo, struct file *file, struct bdev *bdev) {
  struct file *f = file;
  for (;;) {
    struct inode *inode = f->f_mapping->host;
    if (!is_loop_bdev_node(inode)) break;
    struct bdev *other = I_BDEV(inode);
    if (other == bdev) return -EBADF;
    struct gendisk *disk = other->bd_gendisk;
    struct loop_dev *l = disk ? (struct loop_dev *)disk->driver_data : nullptr;
    if (!l || l->state != LOOP_BOUND || !l->backing_file) return -EINVAL;
    f = l->backing_file;
  }
  // The type test is on the file given by the caller, not on the end of the chain: only regular
  // files and block devices pass.
  umode_t mode = file->f_mapping->host->i_mode;
  if (!S_ISREG(mode) && !S_ISBLK(mode)) return -EINVAL;
  return 0;
}

// Bytes from offset to the end of the file, cut to size_limit when that is positive, in whole
// 512-byte sectors. A file of 1049000 bytes with offset 1024 leaves 1047976 bytes and gives 2046
// sectors; the last 424 bytes are out of reach. With a limit of 1000000 it gives 1953. An offset
// beyond the end gives 0.
u64 loop_size_sectors(s64 offset, s64 size_limit, struct file *file) {
  s64 size = i_size_read(file->f_mapping->host);
  if (offset > 0) size -= offset;
  if (size < 0) size = 0;
  if (size_limit > 0 && size_limit < size) size = size_limit;
  return (u64)size >> 9;
}

// The change event is raised here just when the capacity call returns false, so user space hears
// of a resize that the call did not announce.
void loop_capacity_set(struct loop_dev *lo, u64 sectors) {
  if (lo->bdev) bd_set_nr_sectors(lo->bdev, sectors);
  if (!set_capacity_revalidate_and_notify(lo->disk, sectors, false))
    kobject_uevent(&disk_to_dev(lo->disk)->kobj, KOBJ_CHANGE);
}

// Derives the discard and write-zeroes limits from the backing side. It reads lo->backing_file and
// lo->key_size, so it has to run after both are set and again when the key may have changed. With
// a key neither branch is taken, max stays 0 and discard is switched off.
void loop_discard_setup(struct loop_dev *lo) {
  struct request_queue *q = lo->queue;
  struct inode *inode = lo->backing_file->f_mapping->host;
  u32 max = 0, grain = 0;
  if (S_ISBLK(inode->i_mode) && !lo->key_size) {
    struct request_queue *bq = I_BDEV(inode)->bd_gendisk ? I_BDEV(inode)->bd_gendisk->queue : nullptr;
    if (bq) {
      max = bq->limits.write_zeroes_sectors_cap;
      grain = bq->limits.discard_grain ? bq->limits.discard_grain : bq->limits.phys_block;
    }
  } else if (lo->backing_file->f_op->fallocate && !lo->key_size) {
    // 8388607 sectors, the most whose byte count still fits in 32 bits.
    max = 4294967295u >> 9;
    grain = inode->i_sb->s_blocksize;
  }
  if (max) {
    q->limits.discard_grain = grain;
    blk_queue_max_discard_sectors(q, max);
    blk_queue_max_write_zeroes_sectors(q, max);
    blk_queue_flag_set(QUEUE_FLAG_CAN_DISCARD, q);
  } else {
    q->limits.discard_grain = 0;
    blk_queue_max_discard_sectors(q, 0);
    blk_queue_max_write_zeroes_sectors(q, 0);
    blk_queue_flag_clear(QUEUE_FLAG_CAN_DISCARD, q);
  }
  q->limits.discard_offset = 0;
}

// Copies the rotational nature of the disk under the backing file system. A file system without a
// block device of its own counts as solid state.
void loop_rotational_update(struct loop_dev *lo) {
  struct super_block *sb = lo->backing_file->f_mapping->host->i_sb;
  struct request_queue *bq = sb->s_bdev && sb->s_bdev->bd_gendisk ? sb->s_bdev->bd_gendisk->queue : nullptr;
  if (bq && !blk_queue_flag_test(bq, QUEUE_FLAG_SOLID_STATE))
    blk_queue_flag_clear(QUEUE_FLAG_SOLID_STATE, lo->queue);
  else
    blk_queue_flag_set(QUEUE_FLAG_SOLID_STATE, lo->queue);
}


bool direct_wanted(struct loop_dev *lo, struct file *file) { return (file->f_flags & O_DIRECT) || lo->use_direct_io; }

// Takes bd_mutex itself, so callers must not hold it; they also drop loop_control_lock first. A
// failed scan is only logged, since the binding or status change before it has already taken
// effect.
void loop_reread_partitions(struct loop_dev *lo, struct bdev *bdev) {
  mutex_lock(&bdev->bd_mutex);
  int rc = bdev_disk_changed(bdev, false);
  mutex_unlock(&bdev->bd_mutex);
  if (rc)
    pr_warn("%s: partition scan of loop%d (%s) failed (rc=%d)\n", "loop_reread_partitions", lo->number,
            lo->file_name, rc);
}

// Shared by loop_bind and loop_set_status, both holding loop_control_lock. The earlier transfer is
// released before the new one is looked up, because its release hook may still need the old
// settings in lo.
int loop_apply_info(struct loop_dev *lo, const struct loop_info_wide *info) {
  // Bounds the memcpy into lo->key further down.
  if (info->key_size > LOOP_KEY_SIZE) return -EINVAL;
  int err = loop_transfer_release(lo);
  if (err) return err;
  struct loop_transfer_ops *ops = nullptr;
  // Type 0 means no transfer. For other types a reference on the owning module is held from here
  // on, so its hooks stay loaded while the device uses them; a failing init gives the reference
  // back.
  if (info->transfer_type) {
    ops = loop_transfer_at((int)info->transfer_type);
    if (!ops || !try_module_get(ops->owner)) return -EINVAL;
    if (ops->init) {
      err = ops->init(lo, info);
      if (err) {
        module_put(ops->owner);
        return err;
      }
    }
  }
  lo->transfer_ops = ops;
  if ((s64)info->offset < 0 || (s64)info->size_limit < 0) return -EOVERFLOW;
  lo->offset = (s64)info->offset;
  lo->size_limit = (s64)info->size_limit;
  memcpy(lo->file_name, info->file_name, LOOP_NAME_SIZE);
  memcpy(lo->crypt_name, info->crypt_name, LOOP_NAME_SIZE);
  // The names come from user space and may fill the whole array, so the last byte is forced to
  // zero before they are printed as strings.
  lo->file_name[LOOP_NAME_SIZE - 1] = 0;
  lo->crypt_name[LOOP_NAME_SIZE - 1] = 0;
  lo->transfer = ops ? ops->transfer : nullptr;
  lo->transfer_ioctl = ops ? ops->ioctl : nullptr;
  // Replaces the flags whole. Each caller puts its own bits back afterwards: loop_bind adds the
  // read-only flag, loop_set_status merges in the old flags.
  lo->flags = info->flags;
  lo->key_size = (int)info->key_size;
  lo->init_values[0] = (u32)info->init_values[0];
  lo->init_values[1] = (u32)info->init_values[1];
  // The owner is recorded along with the key; loop_set_status later lets just this user or an
  // administrator change the settings.
  if (info->key_size) {
    memcpy(lo->key, info->key, info->key_size);
    lo->key_owner = current_cred()->uid;
  }
  return 0;
}

// Accepts 512, 1024, 2048 and 4096. A power of two shares no bit with its predecessor, while 3072
// & 3071 is 2048, so 3072 is refused.
bool valid_block_size(u32 size) { return size >= 512 && size <= 4096 && !(size & (size - 1)); }

void set_queue_block_size(struct request_queue *q, unsigned int size) {
  blk_queue_logical_block_size(q, size);
  blk_queue_physical_block_size(q, size);
  blk_queue_io_min(q, size);
}

// Used for its address alone, as the holder identity when claiming the block device.
int loop_bind_holder;

// Binds the file behind params->fd. On success the reference from fget passes to lo->backing_file
// and is dropped by __loop_clr_fd; on failure out_put drops it. The labels undo in reverse order:
// lock, claim, file.
int loop_bind(struct loop_dev *lo, unsigned int mode, struct bdev *bdev, const struct loop_bind_params *params) {
  struct file *file = fget(params->fd);
  if (!file) return -EBADF;
  bool claimed = false;
  int err;
  // An opener without exclusive mode takes a temporary claim, which keeps an exclusive user such
  // as a mount from getting the device halfway through the binding. It is given up on success and
  // failure alike.
  if (!(mode & BDEV_MODE_EXCL)) {
    err = bd_prepare_to_claim(bdev, bdev, &loop_bind_holder);
    if (err) goto out_put;
    claimed = true;
  }
  err = mutex_lock_killable(&loop_control_lock);
  if (err) goto out_abort;
  err = -EBUSY;
  if (lo->state != LOOP_UNBOUND) goto out_unlock;
  err = loop_backing_check(lo, file, bdev);
  if (err) goto out_unlock;
  err = -EINVAL;
  if (params->info.flags & ~LOOP_FLAGS_SETTABLE) goto out_unlock;
  if (params->block_size && !valid_block_size(params->block_size)) goto out_unlock;
  err = loop_apply_info(lo, &params->info);
  if (err) goto out_unlock;
  // Must follow loop_apply_info, which overwrites lo->flags. The device is read-only if the file
  // or the opener lacks write access, or if the file has no write_iter.
  if (!(file->f_mode & FM_WRITE) || !(mode & BDEV_MODE_WRITE) || !file->f_op->write_iter)
    lo->flags |= LOOP_FLAG_READ_ONLY;
  lo->worker = loop_worker_start(lo);
  if (IS_ERR(lo->worker)) {
    lo->worker = nullptr;
    err = -ENOMEM;
    goto out_unlock;
  }
  set_device_ro(bdev, (lo->flags & LOOP_FLAG_READ_ONLY) != 0);
  lo->use_direct_io = (lo->flags & LOOP_FLAG_DIRECT_IO) != 0;
  spin_lock_irq(&lo->file_lock);
  lo->backing_file = file;
  spin_unlock_irq(&lo->file_lock);
  lo->bdev = bdev;
  // Page allocations for the backing file must not start I/O or enter a file system to reclaim
  // memory, as that could wait on this very loop device. The original mask is kept and put back at
  // unbind or swap.
  lo->saved_gfp = mapping_gfp_mask(file->f_mapping);
  mapping_set_gfp_mask(file->f_mapping, lo->saved_gfp & ~(__GFP_IO | __GFP_FS));
  if (!(lo->flags & LOOP_FLAG_READ_ONLY) && file->f_op->fsync) blk_queue_write_cache(lo->queue, true, false);
  {
    unsigned int bs = params->block_size;
    struct super_block *sb = file->f_mapping->host->i_sb;
    // Without a requested size, a file opened with O_DIRECT takes the logical block size of the
    // disk under its file system, since a smaller one would rule out direct I/O in
    // loop_direct_io_update. Otherwise 512 is used.
    if (!bs && (file->f_flags & O_DIRECT) && sb->s_bdev) bs = bdev_logical_block_size(sb->s_bdev);
    set_queue_block_size(lo->queue, bs ? bs : 512);
  }
  loop_discard_setup(lo);
  loop_rotational_update(lo);
  {
    // Decided from "off": buffered requests go page by page, unmerged.
    bool wanted = (file->f_flags & O_DIRECT) || lo->use_direct_io;
    // loop_direct_io_update returns early when the mode already matches. Starting from false with
    // merging off leaves the queue right in that case, and a change to direct I/O then sets flag
    // and queue together. The state is not yet LOOP_BOUND, so that call does not freeze the queue.
    lo->use_direct_io = false;
    lo->flags &= ~LOOP_FLAG_DIRECT_IO;
    blk_queue_flag_set(QUEUE_FLAG_MERGES_OFF, lo->queue);
    loop_direct_io_update(lo, wanted);
  }
  // Remembered because __loop_clr_fd may remove the group only if it was created; a failure here
  // does not fail the binding.
  lo->attrs_created = !sysfs_create_group(&disk_to_dev(lo->disk)->kobj, &loop_attr_group);
  loop_capacity_set(lo, loop_size_sectors(lo->offset, lo->size_limit, file));
  {
    struct inode *inode = file->f_mapping->host;
    set_blocksize(bdev, S_ISBLK(inode->i_mode) ? (int)block_size(I_BDEV(inode)) : 4096);
  }
  // Set only once file, worker, limits and capacity are in place, since the other commands take
  // LOOP_BOUND as proof that these exist.
  lo->state = LOOP_BOUND;
  if (loop_part_shift) lo->flags |= LOOP_FLAG_PARTSCAN;
  if (lo->flags & LOOP_FLAG_PARTSCAN) lo->disk->flags &= ~DISK_NO_PART_SCAN;
  // Reference for lo->bdev, dropped by the bdput in __loop_clr_fd.
  bdgrab(bdev);
  mutex_unlock(&loop_control_lock);
  if (lo->flags & LOOP_FLAG_PARTSCAN) loop_reread_partitions(lo, bdev);
  if (claimed) bd_abort_claiming(bdev, bdev, &loop_bind_holder);
  return 0;
out_unlock:
  mutex_unlock(&loop_control_lock);
out_abort:
  if (claimed) bd_abort_claiming(bdev, bdev, &loop_bind_holder);
out_put:
  fput(file);
  return err;
}

// The caller's own open counts as one. With further openers the device is just marked for
// automatic clearing and stays bound, yet 0 is returned.
int loop_unbind_request(struct loop_dev *lo) {
  int err = mutex_lock_killable(&loop_control_lock);
  if (err) return err;
  if (lo->state != LOOP_BOUND) {
    mutex_unlock(&loop_control_lock);
    return -ENXIO;
  }
  if (atomic_read(&lo->open_count) > 1) {
    lo->flags |= LOOP_FLAG_AUTOCLEAR;
    mutex_unlock(&loop_control_lock);
    return 0;
  }
  // Entered under the lock, so that once it is released no second unbind or other command that
  // wants LOOP_BOUND can get in. __loop_clr_fd takes the lock again and expects this state.
  lo->state = LOOP_RUNDOWN;
  mutex_unlock(&loop_control_lock);
  return __loop_clr_fd(lo, false);
}

// Changes the settings of a bound device. While a key is set, only its owner or an administrator
// gets past the first test.
int loop_set_status(struct loop_dev *lo, const struct loop_info_wide *info) {
  int err = mutex_lock_killable(&loop_control_lock);
  if (err) return err;
  if (lo->key_size && lo->key_owner != current_cred()->uid && !capable(CAP_SYS_ADMIN)) {
    err = -EPERM;
    goto out_unlock;
  }
  if (lo->state != LOOP_BOUND) {
    err = -ENXIO;
    goto out_unlock;
  }
  {
    bool size_changed = (s64)info->offset != lo->offset || (s64)info->size_limit != lo->size_limit;
    // Cached pages of the loop device belong to the old offset and size. They are written out and
    // dropped before the freeze, because the write-back itself needs the queue running.
    if (size_changed) {
      sync_blockdev(lo->bdev);
      invalidate_bdev(lo->bdev);
    }
    blk_mq_freeze_queue(lo->queue);
    unsigned long pages = lo->bdev->bd_host_inode->i_mapping->nr_cached_pages;
    // Pages that appeared between the flush and the freeze would now map to other data, so the
    // change is refused with -EAGAIN and the caller can try again.
    if (size_changed && pages) {
      pr_warn("%s: loop%d (%s) has still dirty pages (nrpages=%lu)\n", "loop_set_status", lo->number,
              lo->file_name, pages);
      err = -EAGAIN;
      goto out_unfreeze;
    }
    u32 old_flags = lo->flags;
    err = loop_apply_info(lo, info);
    if (err) goto out_unfreeze;
    // Only two flags are taken from the caller. Autoclear follows the request both ways, partition
    // scanning can be turned on but not off, and the rest stay as they were. From read-only plus
    // autoclear, a request with no flags leaves read-only.
    lo->flags = (info->flags & (LOOP_FLAG_AUTOCLEAR | LOOP_FLAG_PARTSCAN)) | (old_flags & ~LOOP_FLAG_AUTOCLEAR);
    if (size_changed) loop_capacity_set(lo, loop_size_sectors(lo->offset, lo->size_limit, lo->backing_file));
    loop_discard_setup(lo);
    // The new offset or transfer may no longer allow direct I/O, so the current choice is tested
    // again.
    loop_direct_io_update(lo, lo->use_direct_io);
    blk_mq_unfreeze_queue(lo->queue);
    if (!(old_flags & LOOP_FLAG_PARTSCAN) && (lo->flags & LOOP_FLAG_PARTSCAN)) {
      lo->disk->flags &= ~DISK_NO_PART_SCAN;
      struct bdev *bdev = lo->bdev;
      mutex_unlock(&loop_control_lock);
      loop_reread_partitions(lo, bdev);
      return 0;
    }
    mutex_unlock(&loop_control_lock);
    return 0;
  }
out_unfreeze:
  blk_mq_unfreeze_queue(lo->queue);
out_unlock:
  mutex_unlock(&loop_control_lock);
  return err;
}

// Packs a device number with the low 8 minor bits at the bottom, 12 major bits above them and the
// remaining minor bits from bit 20 up. Major 7, minor 1 gives 0x701; major 7, minor 300 gives
// 0x10072c.
u64 encode_dev(dev_t dev) {
  unsigned int major = MAJOR(dev), minor = MINOR(dev);
  return (minor & 0xff) | (major & 0xfff) << 8 | (u64)((minor & ~0xffu) << 12);
}

// Fills the wide record for both status commands.
int loop_status_fill(struct loop_dev *lo, struct loop_info_wide *info) {
  int err = mutex_lock_killable(&loop_control_lock);
  if (err) return err;
  if (lo->state != LOOP_BOUND) {
    mutex_unlock(&loop_control_lock);
    return -ENXIO;
  }
  // The record goes to user space whole, so fields not set below and any padding must not carry
  // old stack contents.
  memset(info, 0, sizeof(*info));
  info->number = (u32)lo->number;
  info->offset = (u64)lo->offset;
  info->size_limit = (u64)lo->size_limit;
  info->flags = lo->flags;
  memcpy(info->file_name, lo->file_name, LOOP_NAME_SIZE);
  memcpy(info->crypt_name, lo->crypt_name, LOOP_NAME_SIZE);
  info->transfer_type = lo->transfer_ops ? (u32)lo->transfer_ops->type : 0;
  // The key is shown to administrators only.
  if (capable(CAP_SYS_ADMIN)) {
    info->key_size = (u32)lo->key_size;
    memcpy(info->key, lo->key, (size_t)lo->key_size);
  }
  struct path path = lo->backing_file->f_path;
  // The path reference keeps the file's inode reachable after the lock is dropped, even if the
  // device is unbound meanwhile; the attribute call can then block without holding up other loop
  // commands.
  path_get(&path);
  mutex_unlock(&loop_control_lock);
  struct stat_record st;
  err = vfs_getattr(&path, &st, STATX_INO, 0);
  if (!err) {
    info->device = encode_dev(st.dev);
    info->inode = st.ino;
    info->rdevice = encode_dev(st.rdev);
  }
  path_put(&path);
  return err;
}

int loop_get_status_wide(struct loop_dev *lo, unsigned long arg) {
  if (!arg) return -EINVAL;
  struct loop_info_wide info;
  int err = loop_status_fill(lo, &info);
  if (err) return err;
  return _copy_to_user((void __user *)arg, &info, sizeof(info)) ? -EFAULT : 0;
}

int loop_get_status_legacy(struct loop_dev *lo, unsigned long arg) {
  if (!arg) return -EINVAL;
  struct loop_info_wide info;
  int err = loop_status_fill(lo, &info);
  if (err) return err;
  struct loop_info_legacy old = {};
  // The old record has 16-bit device numbers, a 32-bit inode and a signed 32-bit offset. Values
  // that don't fit fail instead of being cut: a minor above 255 sets bit 20 or higher in
  // encode_dev and ends here.
  if (info.device > 0xffff || info.rdevice > 0xffff || info.inode > 0xffffffffull ||
      (s64)info.offset > 0x7fffffff)
    return -EOVERFLOW;
  old.number = (s32)info.number;
  old.device = (u16)info.device;
  old.inode = (u32)info.inode;
  old.rdevice = (u16)info.rdevice;
  old.offset = (s32)info.offset;
  old.transfer_type = (s32)info.transfer_type;
  old.key_size = (s32)info.key_size;
  old.flags = (s32)info.flags;
  // The old record has one name field, which carries crypt_name for type 18 and file_name
  // otherwise. legacy_to_wide makes the same choice in the other direction.
  memcpy(old.name, info.transfer_type == 18 ? info.crypt_name : info.file_name, LOOP_NAME_SIZE);
  memcpy(old.key, info.key, LOOP_KEY_SIZE);
  return _copy_to_user((void __user *)arg, &old, sizeof(old)) ? -EFAULT : 0;
}

// Fields the old record lacks stay zero, so setting status this way removes any size limit. The
// offset is sign-extended: -1 stays negative and meets the sign check in loop_apply_info.
void legacy_to_wide(const struct loop_info_legacy *old, struct loop_info_wide *info) {
  memset(info, 0, sizeof(*info));
  info->number = (u32)old->number;
  info->device = old->device;
  info->inode = old->inode;
  info->rdevice = old->rdevice;
  info->offset = (u64)(s64)old->offset;
  info->transfer_type = (u32)old->transfer_type;
  info->key_size = (u32)old->key_size;
  info->flags = (u32)old->flags;
  memcpy(old->transfer_type == 18 ? info->crypt_name : info->file_name, old->name, LOOP_NAME_SIZE);
  memcpy(info->key, old->key, LOOP_KEY_SIZE);
  info->init_values[0] = old->init_values[0];
  info->init_values[1] = old->init_values[1];
}

// Puts another file under a bound device without unbinding it. That is allowed only for a
// read-only device and a file giving the same sector count, so users of the disk see neither lost
// writes nor a new size.
int loop_swap_backing(struct loop_dev *lo, struct bdev *bdev, unsigned int fd) {
  int err = mutex_lock_killable(&loop_control_lock);
  if (err) return err;
  struct file *file = nullptr, *old;
  err = -ENXIO;
  if (lo->state != LOOP_BOUND) goto out_unlock;
  err = -EINVAL;
  if (!(lo->flags & LOOP_FLAG_READ_ONLY)) goto out_unlock;
  err = -EBADF;
  file = fget(fd);
  if (!file) goto out_unlock;
  err = loop_backing_check(lo, file, bdev);
  if (err) goto out_unlock;
  err = -EINVAL;
  if (loop_size_sectors(lo->offset, lo->size_limit, file) !=
      loop_size_sectors(lo->offset, lo->size_limit, lo->backing_file))
    goto out_unlock;
  blk_mq_freeze_queue(lo->queue);
  old = lo->backing_file;
  // The old mask goes back before the new one is read. If both files share a mapping, reading
  // first would save the reduced mask as the original.
  mapping_set_gfp_mask(old->f_mapping, lo->saved_gfp);
  spin_lock_irq(&lo->file_lock);
  lo->backing_file = file;
  spin_unlock_irq(&lo->file_lock);
  lo->saved_gfp = mapping_gfp_mask(file->f_mapping);
  mapping_set_gfp_mask(file->f_mapping, lo->saved_gfp & ~(__GFP_IO | __GFP_FS));
  blk_mq_unfreeze_queue(lo->queue);
  loop_direct_io_update(lo, direct_wanted(lo, file));
  mutex_unlock(&loop_control_lock);
  // Dropping the last reference can close the file, which is left until the lock is free.
  fput(old);
  if (lo->flags & LOOP_FLAG_PARTSCAN) loop_reread_partitions(lo, bdev);
  return 0;
out_unlock:
  mutex_unlock(&loop_control_lock);
  if (file) fput(file);
  return err;
}

int loop_set_block_size(struct loop_dev *lo, unsigned long size) {
  int err = mutex_lock_killable(&loop_control_lock);
  if (err) return err;
  if (lo->state != LOOP_BOUND) {
    err = -ENXIO;
  } else if (size > 4096 || !valid_block_size((u32)size)) {
    err = -EINVAL;
  } else if (queue_logical_block_size(lo->queue) != size) {
    sync_blockdev(lo->bdev);
    invalidate_bdev(lo->bdev);
    blk_mq_freeze_queue(lo->queue);
    unsigned long pages = lo->bdev->bd_host_inode->i_mapping->nr_cached_pages;
    // Pages cached since the flush are laid out for the old block size, so the change is refused
    // while any remain.
    if (pages) {
      pr_warn("%s: loop%d (%s) has still dirty pages (nrpages=%lu)\n", "loop_set_block_size", lo->number,
              lo->file_name, pages);
      err = -EAGAIN;
    } else {
      set_queue_block_size(lo->queue, (unsigned int)size);
    }
    blk_mq_unfreeze_queue(lo->queue);
    if (!err) loop_direct_io_update(lo, direct_wanted(lo, lo->backing_file));
  }
  mutex_unlock(&loop_control_lock);
  return err;
}

int loop_simple(struct loop_dev *lo, unsigned int cmd, unsigned long arg) {
  int err = mutex_lock_killable(&loop_control_lock);
  if (err) return err;
  if (lo->state != LOOP_BOUND) {
    err = -ENXIO;
  } else if (cmd == LOOPIO_RESIZE) {
    loop_capacity_set(lo, loop_size_sectors(lo->offset, lo->size_limit, lo->backing_file));
  } else {
    loop_direct_io_update(lo, arg != 0);
    // loop_direct_io_update may decline, so the result is compared with the request. Turning
    // direct I/O off can't be declined; turning it on gives -EINVAL when a condition fails.
    err = lo->use_direct_io == (arg != 0) ? 0 : -EINVAL;
  }
  mutex_unlock(&loop_control_lock);
  return err;
}

bool write_or_admin(unsigned int mode) { return (mode & BDEV_MODE_WRITE) || capable(CAP_SYS_ADMIN); }

} // namespace

void loop_direct_io_update(struct loop_dev *lo, bool wanted) {
  struct file *file = lo->backing_file;
  struct super_block *sb = file->f_mapping->host->i_sb;
  unsigned int b = 0;
  if (sb->s_bdev) b = bdev_logical_block_size(sb->s_bdev);
  // Direct I/O needs loop blocks at least as large as those of the disk below, an offset on such a
  // block boundary, a mapping that supports it, and no transfer. Over a disk with 4096-byte
  // blocks, a loop block size of 512 or an offset of 512 rules it out; 4096 with offset 1048576 is
  // fine.
  bool use = wanted && queue_logical_block_size(lo->queue) >= b && (!b || !(lo->offset % b)) &&
             file->f_mapping->aops && file->f_mapping->aops->direct_io && !lo->transfer;
  if (use == lo->use_direct_io) return;
  // Writes cached data of the file out before the mode changes, as direct reads go past the page
  // cache.
  vfs_fsync(file, 0);
  bool frozen = lo->state == LOOP_BOUND;
  if (frozen) blk_mq_freeze_queue(lo->queue);
  lo->use_direct_io = use;
  if (use) {
    blk_queue_flag_clear(QUEUE_FLAG_MERGES_OFF, lo->queue);
    lo->flags |= LOOP_FLAG_DIRECT_IO;
  } else {
    blk_queue_flag_set(QUEUE_FLAG_MERGES_OFF, lo->queue);
    lo->flags &= ~LOOP_FLAG_DIRECT_IO;
  }
  if (frozen) blk_mq_unfreeze_queue(lo->queue);
}

// Second half of unbinding, entered in LOOP_RUNDOWN. The lock wait can't be interrupted, since
// nothing would return a device from that state if this gave up.
int __loop_clr_fd(struct loop_dev *lo, bool release) {
  mutex_lock(&loop_control_lock);
  if (WARN_ON_ONCE(lo->state != LOOP_RUNDOWN)) {
    mutex_unlock(&loop_control_lock);
    return -ENXIO;
  }
  struct file *file = lo->backing_file;
  if (!file) {
    mutex_unlock(&loop_control_lock);
    return -EINVAL;
  }
  if (blk_queue_flag_test(lo->queue, QUEUE_FLAG_VOLATILE_CACHE)) blk_queue_write_cache(lo->queue, false, false);
  // Waits for requests in flight, which may still use the backing file, before the pointer is
  // cleared.
  blk_mq_freeze_queue(lo->queue);
  spin_lock_irq(&lo->file_lock);
  lo->backing_file = nullptr;
  spin_unlock_irq(&lo->file_lock);
  loop_transfer_release(lo);
  struct bdev *bdev = lo->bdev;
  lo->bdev = nullptr;
  lo->transfer_ioctl = nullptr;
  lo->offset = 0;
  lo->size_limit = 0;
  lo->key_size = 0;
  memset(lo->key, 0, sizeof(lo->key));
  memset(lo->crypt_name, 0, sizeof(lo->crypt_name));
  memset(lo->file_name, 0, sizeof(lo->file_name));
  set_queue_block_size(lo->queue, 512);
  if (bdev) {
    bdput(bdev);
    invalidate_bdev(bdev);
    // A write-back error of the old binding is not reported on the next one.
    bdev->bd_host_inode->i_mapping->wb_error_seq = 0;
  }
  set_capacity(lo->disk, 0);
  if (lo->attrs_created) sysfs_remove_group(&disk_to_dev(lo->disk)->kobj, &loop_attr_group);
  lo->attrs_created = false;
  if (bdev) {
    bd_set_nr_sectors(bdev, 0);
    kobject_uevent(&disk_to_dev(lo->disk)->kobj, KOBJ_CHANGE);
  }
  mapping_set_gfp_mask(file->f_mapping, lo->saved_gfp);
  blk_mq_unfreeze_queue(lo->queue);
  bool rescan = (lo->flags & LOOP_FLAG_PARTSCAN) && bdev;
  // The queue runs again by now, but the backing file is gone; work still queued is finished
  // before the worker is destroyed.
  kthread_flush_worker(lo->worker);
  kthread_destroy_worker(lo->worker);
  lo->worker = nullptr;
  mutex_unlock(&loop_control_lock);
  if (rescan) {
    // With release set, the caller already holds bd_mutex and taking it again would deadlock.
    if (!release) mutex_lock(&bdev->bd_mutex);
    int rc = bdev_disk_changed(bdev, false);
    if (!release) mutex_unlock(&bdev->bd_mutex);
    if (rc) pr_warn("%s: partition scan of loop%d failed (rc=%d)\n", "__loop_clr_fd", lo->number, rc);
  }
  mutex_lock(&loop_control_lock);
  // The state stays LOOP_RUNDOWN during the rescan, so loop_bind answers -EBUSY until the old
  // partitions are dealt with. Flags are cleared this late for the same reason, just before the
  // device becomes free.
  lo->flags = 0;
  if (!loop_part_shift) lo->disk->flags |= DISK_NO_PART_SCAN;
  lo->state = LOOP_UNBOUND;
  mutex_unlock(&loop_control_lock);
  fput(file);
  return 0;
}

int loop_disk_ioctl(struct bdev *bdev, unsigned int mode, unsigned int cmd, unsigned long arg) {
  struct loop_dev *lo = (struct loop_dev *)bdev->bd_gendisk->driver_data;
  switch (cmd) {
  case LOOPIO_ATTACH_FD: {
    // The short form passes only a descriptor; the zeroed rest means no offset, limit, flags or
    // transfer and the default block size.
    struct loop_bind_params params = {};
    params.fd = (u32)arg;
    return loop_bind(lo, mode, bdev, &params);
  }
  case LOOPIO_BIND: {
    struct loop_bind_params params;
    if (_copy_from_user(&params, (const void __user *)arg, sizeof(params))) return -EFAULT;
    return loop_bind(lo, mode, bdev, &params);
  }
  case LOOPIO_DETACH:
    return loop_unbind_request(lo);
  case LOOPIO_SET_INFO_LEGACY: {
    if (!write_or_admin(mode)) return -EPERM;
    struct loop_info_legacy old;
    if (_copy_from_user(&old, (const void __user *)arg, sizeof(old))) return -EFAULT;
    struct loop_info_wide info;
    legacy_to_wide(&old, &info);
    return loop_set_status(lo, &info);
  }
  case LOOPIO_GET_INFO_LEGACY:
    return loop_get_status_legacy(lo, arg);
  case LOOPIO_SET_INFO: {
    if (!write_or_admin(mode)) return -EPERM;
    struct loop_info_wide info;
    if (_copy_from_user(&info, (const void __user *)arg, sizeof(info))) return -EFAULT;
    return loop_set_status(lo, &info);
  }
  case LOOPIO_GET_INFO:
    return loop_get_status_wide(lo, arg);
  case LOOPIO_SWAP_FD:
    return loop_swap_backing(lo, bdev, (unsigned int)arg);
  case LOOPIO_RESIZE:
  case LOOPIO_SET_DIRECT:
    if (!write_or_admin(mode)) return -EPERM;
    return loop_simple(lo, cmd, arg);
  case LOOPIO_SET_BLOCK:
    if (!write_or_admin(mode)) return -EPERM;
    return loop_set_block_size(lo, arg);
  default: {
    int err = mutex_lock_killable(&loop_control_lock);
    if (err) return err;
    // Other commands go to the transfer's hook. The lock keeps the transfer from being released
    // during the call.
    err = lo->transfer_ioctl ? lo->transfer_ioctl(lo, (int)cmd, arg) : -EINVAL;
    mutex_unlock(&loop_control_lock);
    return err;
  }
  }
}

// ---- "loop-control" ------------------------------------------------------------------------------

namespace {

// Runs wholly under loop_control_lock, so looking up a unit and adding or removing it form one
// step.
long loopctl_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  int err = mutex_lock_killable(&loop_control_lock);
  if (err) return err;
  struct loop_dev *lo;
  long ret;
  int number = (int)arg;
  switch (cmd) {
  case LOOPCTL_NEW:
    if (number >= 0) {
      ret = loop_unit_lookup(&lo, number) >= 0 ? -EEXIST : loop_unit_add(&lo, number);
    } else {
      // A negative number asks for any new unit, but is refused with -EEXIST while an unbound one
      // is there to use.
      ret = loop_unit_first_unbound(&lo) >= 0 ? -EEXIST : loop_unit_add(&lo, -1);
    }
    break;
  case LOOPCTL_DELETE:
    ret = loop_unit_lookup(&lo, number);
    if (ret < 0) break;
    // An unbound unit can still be open, so both conditions are tested before it goes.
    if (lo->state != LOOP_UNBOUND || atomic_read(&lo->open_count)) {
      ret = -EBUSY;
      break;
    }
    loop_unit_forget(lo);
    loop_unit_remove(lo);
    break;
  case LOOPCTL_FIND_FREE:
    // The unit found is not reserved. Another process may bind it first, and loop_bind then
    // returns -EBUSY.
    ret = loop_unit_first_unbound(&lo);
    if (ret < 0) ret = loop_unit_add(&lo, -1);
    break;
  default:
    ret = -ENOSYS;
    break;
  }
  mutex_unlock(&loop_control_lock);
  return ret;
}

// The argument is a plain number, not a pointer to a record, so 32-bit callers use the same
// handler.
const struct file_ops loop_ctl_ops = {
    .llseek = no_llseek,
    .ioctl = loopctl_ioctl,
    .ioctl_32bit = loopctl_ioctl,
    .open = nonseekable_open,
};

} // namespace

struct misc_device loop_control_misc = {
    .minor = LOOP_CTRL_MINOR,
    .name = "loop-control",
    .ops = &loop_ctl_ops,
};
