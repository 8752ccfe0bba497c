// The ioctl commands every block-device file understands, whatever its
// driver; the rest go to the driver.
#include "nolvo/backing-dev.h"
#include "nolvo/bdev.h"
#include "nolvo/blk_ioctl.h"
#include "nolvo/blkdev.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/kernel.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "part_table.h"

// Handles ioctl calls on block devices: blkdev_ioctl picks a handler by command number, and what
// it does not know goes to the driver through __blkdev_driver_ioctl, which answers -ENOTTY if the
// driver has no ioctl operation. Handlers check rights or open mode, copy their argument in with
// get_value, check ranges and only then act; results go back through put_value. Two commands,
// 0x125d and 0x1261, ask the driver first and do the generic work only if it did not recognise
// them. Results are 0 or a negative error, apart from whatever a driver returns.
int __blkdev_driver_ioctl(struct bdev *bdev, unsigned int mode, unsigned int cmd, unsigned long arg) {
  struct gendisk *disk = bdev->bd_gendisk;
  if (disk->ops && disk->ops->ioctl) return disk->ops->ioctl(bdev, mode, cmd, arg);
  return -ENOTTY;
}

namespace {

// Commands nobody handled.
bool unrecognized_ioctl(int ret) { return ret == -EINVAL || ret == -ENOTTY || ret == -ENOIOCTLCMD; }

// The type chosen at the call fixes how many bytes of user memory are written, so it is part of
// the interface: changing put_value<int> to a wider type would overwrite the caller's neighbouring
// data. A copy that stops part way also gives -EFAULT.
template <typename T> int put_value(unsigned long arg, T value) {
  return _copy_to_user((void __user *)arg, &value, sizeof(value)) ? -EFAULT : 0;
}
template <typename T> int get_value(unsigned long arg, T *value) {
  return _copy_from_user(value, (const void __user *)arg, sizeof(*value)) ? -EFAULT : 0;
}

bool is_partition(struct bdev *bdev) { return bdev->bd_part_number != 0; }

int blkpg_ioctl(struct bdev *bdev, unsigned long arg) {
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  struct blkpg_request req;
  if (get_value(arg, &req)) return -EFAULT;
  struct blkpg_partition p;
  // The request only points to the partition description, so a second copy from user memory is
  // needed.
  if (get_value((unsigned long)req.data, &p)) return -EFAULT;
  if (is_partition(bdev) || p.pno <= 0) return -EINVAL;
  // Deletion needs just the number, so it is settled before start and length are checked; their
  // contents do not matter to it.
  if (req.op == BLKPG_DEL_PARTITION) return bdev_part_delete(bdev, p.pno);
  if (p.start < 0 || p.length < 0) return -EINVAL;
  // The caller gives bytes, the partition functions take 512-byte sectors: start 1048576 and
  // length 10485760 become 2048 and 20480. Negative values are refused above because the casts
  // would turn them into huge ones.
  u64 start = (u64)p.start >> 9, length = (u64)p.length >> 9;
  switch (req.op) {
  case BLKPG_ADD_PARTITION:
    // The block size is a power of two, so the mask gives the remainder. With 4096-byte blocks a
    // start of 1049088 leaves 512 and is refused.
    if ((u64)p.start & (bdev_logical_block_size(bdev) - 1)) return -EINVAL;
    return bdev_part_add(bdev, p.pno, start, length);
  case BLKPG_RESIZE_PARTITION:
    return bdev_part_resize(bdev, p.pno, start, length);
  default:
    return -EINVAL;
  }
}

int reread_parts(struct bdev *bdev, unsigned int mode) {
  struct gendisk *disk = bdev->bd_gendisk;
  if (!disk_part_scan_enabled(disk) || is_partition(bdev)) return -EINVAL;
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  if (bdev->bd_part_opens) return -EBUSY;
  // The rescan is not done here: the bit marks it due, and the whole disk is then opened afresh,
  // so the bit must be set before that open. An error from the open becomes the result.
  set_bit(DISK_STATE_RESCAN_DUE, &disk->state_bits);
  // The open below names no holder, so it cannot be an exclusive one. The same reduced mode must
  // go to blkdev_put.
  mode &= ~BDEV_MODE_EXCL;
  struct bdev *again = blkdev_get_by_dev(bdev->bd_devnum, mode, nullptr);
  if (IS_ERR(again)) return (int)PTR_ERR(again);
  blkdev_put(again, mode);
  return 0;
}

int discard_ioctl(struct bdev *bdev, unsigned int mode, unsigned long arg, unsigned long flags) {
  if (!(mode & BDEV_MODE_WRITE)) return -EBADF;
  struct request_queue *q = bdev->bd_gendisk->queue;
  if (!q || !blk_queue_flag_test(q, QUEUE_FLAG_CAN_DISCARD)) return -EOPNOTSUPP;
  struct blk_byte_range r;
  if (get_value(arg, &r)) return -EFAULT;
  if ((r.start | r.length) & 511) return -EINVAL;
  u64 size = (u64)bdev_size(bdev);
  // Written as a subtraction so that the sum cannot wrap. Start 4096 with length 2^64 - 512 would
  // add up to 3584 and look valid; here the length is compared with size - 4096 and refused.
  if (r.start > size || r.length > size - r.start) return -EINVAL;
  // The end passed on is inclusive, so an empty range would end before its start. It skips the
  // cache step and is left to blkdev_issue_discard, which refuses it.
  if (r.length) {
    int err = truncate_bdev_range(bdev, mode, (loff_t)r.start, (loff_t)(r.start + r.length - 1));
    if (err) return err;
  }
  return blkdev_issue_discard(bdev, r.start >> 9, r.length >> 9, GFP_KERNEL, flags);
}

int zeroout_ioctl(struct bdev *bdev, unsigned int mode, unsigned long arg) {
  if (!(mode & BDEV_MODE_WRITE)) return -EBADF;
  struct blk_byte_range r;
  if (get_value(arg, &r)) return -EFAULT;
  if ((r.start | r.length) & 511) return -EINVAL;
  // The inclusive end catches empty and wrapping ranges too: length 0 at start 4096 gives 4095,
  // below the start, and at start 0 it wraps to the largest value, beyond any device size.
  u64 end = r.start + r.length - 1;
  if (end >= (u64)bdev_size(bdev) || end < r.start) return -EINVAL;
  int err = truncate_bdev_range(bdev, mode, (loff_t)r.start, (loff_t)end);
  if (err) return err;
  return blkdev_issue_zeroout(bdev, r.start >> 9, r.length >> 9, GFP_KERNEL, BLKDEV_ZERO_NOUNMAP);
}

int getgeo_ioctl(struct bdev *bdev, unsigned long arg) {
  struct gendisk *disk = bdev->bd_gendisk;
  if (!arg) return -EINVAL;
  if (!disk->ops || !disk->ops->getgeo) return -ENOTTY;
  // Zeroed first, so fields the driver leaves alone reach the user as 0 and not as old stack
  // contents.
  struct hd_geometry geo = {};
  geo.start = (u32)(bdev->bd_part_rec ? bdev->bd_part_rec->first_sector : 0);
  int ret = disk->ops->getgeo(bdev, &geo);
  if (ret) return ret;
  return put_value(arg, geo);
}

int set_ro_ioctl(struct bdev *bdev, unsigned int mode, unsigned int cmd, unsigned long arg) {
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  int ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
  // Any other answer is final, success included: a driver that returns 0 has done the whole job
  // and set_device_ro is not called. A driver's -EINVAL counts as not recognised.
  if (!unrecognized_ioctl(ret)) return ret;
  int n;
  if (get_value(arg, &n)) return -EFAULT;
  set_device_ro(bdev, n);
  return 0;
}

int set_blocksize_ioctl(struct bdev *bdev, unsigned int mode, unsigned long arg) {
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  if (!arg) return -EINVAL;
  int n;
  if (get_value(arg, &n)) return -EFAULT;
  if (mode & BDEV_MODE_EXCL) return set_blocksize(bdev, n);
  // Without an exclusive open of its own, the caller borrows one for the length of the change. The
  // holder is the address of this local variable, which no other live holder shares; any failure
  // to get the claim is reported as -EBUSY.
  struct bdev *excl = blkdev_get_by_dev(bdev->bd_devnum, mode | BDEV_MODE_EXCL, &excl);
  if (IS_ERR(excl)) return -EBUSY;
  int ret = set_blocksize(excl, n);
  blkdev_put(excl, mode | BDEV_MODE_EXCL);
  return ret;
}

int blkdev_resv_ioctl(struct bdev *bdev, unsigned int cmd, unsigned long arg) {
  // This group answers -EPERM where the other privileged commands here answer -EACCES; user
  // programs can see the difference.
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  auto *ops = (const struct disk_resv_ops *)bdev->bd_gendisk->ops->reservation_ops;
  if (!ops) return -EOPNOTSUPP;
  switch (cmd) {
  case 0x401870c8: {
    if (!ops->resv_register) return -EOPNOTSUPP;
    struct pr_registration r;
    if (get_value(arg, &r)) return -EFAULT;
    // Flags not understood are refused, not ignored. Registering and reserving accept only
    // PR_FL_IGNORE_KEY, the other operations none.
    if (r.flags & ~PR_FL_IGNORE_KEY) return -EOPNOTSUPP;
    return ops->resv_register(bdev, r.old_key, r.new_key, r.flags);
  }
  case 0x401070c9: {
    if (!ops->resv_reserve) return -EOPNOTSUPP;
    struct pr_reservation r;
    if (get_value(arg, &r)) return -EFAULT;
    if (r.flags & ~PR_FL_IGNORE_KEY) return -EOPNOTSUPP;
    return ops->resv_reserve(bdev, r.key, r.type, r.flags);
  }
  case 0x401070ca: {
    if (!ops->resv_release) return -EOPNOTSUPP;
    struct pr_reservation r;
    if (get_value(arg, &r)) return -EFAULT;
    if (r.flags) return -EOPNOTSUPP;
    return ops->resv_release(bdev, r.key, r.type);
  }
  case 0x401870cb:
  case 0x401870cc: {
    if (!ops->resv_preempt) return -EOPNOTSUPP;
    struct pr_preempt r;
    if (get_value(arg, &r)) return -EFAULT;
    if (r.flags) return -EOPNOTSUPP;
    // Both preempt commands share this code and differ only in the last argument, true for
    // 0x401870cc.
    return ops->resv_preempt(bdev, r.old_key, r.new_key, r.type, cmd == 0x401870cc);
  }
  // Of the commands blkdev_ioctl sends here, only 0x401070cd is left for this branch. Another
  // number added to that group without its own case would clear reservations.
  default: {
    if (!ops->resv_clear) return -EOPNOTSUPP;
    struct pr_clear r;
    if (get_value(arg, &r)) return -EFAULT;
    if (r.flags) return -EOPNOTSUPP;
    return ops->resv_clear(bdev, r.key);
  }
  }
}

struct bdi *bdev_bdi(struct bdev *bdev) { return bdev->bd_backing_info; }

} // namespace

int blkdev_ioctl(struct bdev *bdev, unsigned int mode, unsigned int cmd, unsigned long arg) {
  struct request_queue *q = bdev->bd_gendisk->queue;
  switch (cmd) {
  case 0x301:
    return getgeo_ioctl(bdev, arg);
  case 0x125d:
    return set_ro_ioctl(bdev, mode, cmd, arg);
  case 0x125e:
    return put_value<int>(arg, bdev_read_only(bdev) ? 1 : 0);
  case 0x125f:
    return reread_parts(bdev, mode);
  case 0x1260: {
    u64 size = (u64)bdev_size(bdev) >> 9;
    // The count must fit 32 bits: a device of 2 TiB has 2^32 sectors and gets -EFBIG. Command
    // 0x80041272 gives the size in bytes without this limit.
    if (size > 0xffffffffull) return -EFBIG;
    return put_value<unsigned long>(arg, (unsigned long)size);
  }
  case 0x1261: {
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    int ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
    if (!unrecognized_ioctl(ret)) return ret;
    // Dirty data is written out before the cached pages are dropped.
    fsync_bdev(bdev);
    invalidate_bdev(bdev);
    return 0;
  }
  case 0x1262:
  case 0x1264:
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    // The argument is the value itself, in 512-byte sectors, and is rounded down to 4096-byte
    // pages: 256 becomes 32, and 7 becomes 0. The reading commands below convert back, so 32 pages
    // read as 256.
    bdev_bdi(bdev)->readahead_pages = (unsigned int)((u64)arg * 512 / 4096);
    return 0;
  case 0x1263:
  case 0x1265:
    if (!arg) return -EINVAL;
    return put_value<long>(arg, (long)((u64)bdev_bdi(bdev)->readahead_pages * 4096 / 512));
  case 0x1267: {
    unsigned int max = q ? q->limits.sectors_cap : 0;
    // Capped because the result is 16 bits wide; 65536 would otherwise be reported as 0.
    return put_value<unsigned short>(arg, (unsigned short)min(max, 65535u));
  }
  case 0x1268:
    return put_value<int>(arg, (int)queue_logical_block_size(q));
  case 0x1269:
    return blkpg_ioctl(bdev, arg);
  case 0x1274:
  case 0x1275:
  case 0x1276:
  case 0xc0401273:
    // Refused here, so these numbers do not fall through to the driver as unknown ones do.
    return -ENOTTY;
  case 0x1277:
    return discard_ioctl(bdev, mode, arg, 0);
  case 0x1278:
    return put_value<unsigned int>(arg, q ? q->limits.min_io : 0);
  case 0x1279:
    return put_value<unsigned int>(arg, q ? q->limits.opt_io : 0);
  case 0x127a: {
    if (!q) return put_value<int>(arg, 0);
    // A misaligned device reports -1 ahead of any offset; after that a partition's answer depends
    // on its own first sector.
    if (q->limits.misaligned_flag) return put_value<int>(arg, -1);
    if (is_partition(bdev) && bdev->bd_part_rec)
      return put_value<int>(arg, (int)part_alignment_offset(q, bdev->bd_part_rec->first_sector));
    return put_value<int>(arg, (int)q->limits.align_offset);
  }
  case 0x127b:
    return put_value<unsigned int>(arg, q ? q->limits.phys_block : 512);
  case 0x127c:
    return put_value<unsigned int>(arg, 0);
  case 0x127d:
    return discard_ioctl(bdev, mode, arg, BLKDEV_DISCARD_SECURE);
  case 0x127e:
    // The sense is inverted: 0 for a solid-state queue, 1 for others and when there is no queue.
    return put_value<unsigned short>(arg, q && blk_queue_flag_test(q, QUEUE_FLAG_SOLID_STATE) ? 0 : 1);
  case 0x127f:
    return zeroout_ioctl(bdev, mode, arg);
  case 0x80041270:
    return put_value<int>(arg, (int)block_size(bdev));
  case 0x40041271:
    return set_blocksize_ioctl(bdev, mode, arg);
  case 0x80041272:
    return put_value<u64>(arg, (u64)bdev_size(bdev));
  case 0xc0101282:
  case 0x40101283:
  case 0x40101286:
  case 0x40101287:
  case 0x40101288:
    return -ENOTTY;
  case 0x80041284:
  case 0x80041285:
    return put_value<unsigned int>(arg, 0);
  case 0x401870c8:
  case 0x401070c9:
  case 0x401070ca:
  case 0x401870cb:
  case 0x401870cc:
  case 0x401070cd:
    return blkdev_resv_ioctl(bdev, cmd, arg);
  default:
    return __blkdev_driver_ioctl(bdev, mode, cmd, arg);
  }
}
