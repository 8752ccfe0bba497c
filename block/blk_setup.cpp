// Services of block-layer parts not built yet, in their smallest forms:
// control-group congestion, the I/O scheduler, partition devices and tables, media events,
// bad-block lists, zeroing and discard, and the block-device ioctls.
#include "nolvo/backing-dev.h"
#include "nolvo/bdev.h"
#include "nolvo/blkdev.h"
#include "nolvo/capability.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sysfs.h"
#include "nolvo/uaccess.h"
#include "disk_internal.h"

// Smallest form: no I/O control group exists yet, so none is congested.
bool blk_cgroup_congested(void) { return false; }

// Smallest form: no I/O scheduler type is registered, so a disk's queue runs with none.
void elevator_init_mq(struct request_queue *q) {}

// Smallest form: partitions come with partition devices; their device kind has only its name.
const struct device_type partition_device_type = {.name = "partition"};

// Smallest form: partition devices come with partition support; a partition is only taken out of its table slot.
void disk_part_delete(struct disk_part *part) {
  struct gendisk *disk = part_to_disk(part);
  struct disk_part_table *table = disk->parts;
  if (!table || part->number >= table->slot_count) return;
  rcu_assign_pointer(table->slots[part->number], nullptr);
  if (table->last_hit == part) rcu_assign_pointer(table->last_hit, nullptr);
}

// Smallest form: partitions are only added by partition support, so there are none to drop.
int disk_parts_drop(struct bdev *bdev) { return 0; }

// Smallest form: partition tables are read by the partition-table readers, so a scan adds nothing.
int disk_parts_scan_add(struct gendisk *disk, struct bdev *bdev) { return 0; }

// Smallest form: media-change events come with disk events; no disk gets an event state.
void disk_alloc_events(struct gendisk *disk) {}
// Smallest form: media-change events come with disk events; nothing is polled.
void disk_add_events(struct gendisk *disk) {}
// Smallest form: media-change events come with disk events; nothing is polled.
void disk_del_events(struct gendisk *disk) {}
// Smallest form: media-change events come with disk events; there is no state to free.
void disk_release_events(struct gendisk *disk) {}
// Smallest form: media-change events come with disk events; there is no polling to block.
void disk_block_events(struct gendisk *disk) {}
// Smallest form: media-change events come with disk events; there is no polling to unblock.
void disk_unblock_events(struct gendisk *disk) {}
// Smallest form: media-change events come with disk events; no event is pending.
void disk_flush_events(struct gendisk *disk, unsigned int mask) {}

// Smallest form: zero-out requests come with discard, zero-out and write-same support, so none is issued (-EOPNOTSUPP).
int blkdev_issue_zeroout(struct bdev *bdev, u64 sector, u64 nr_sects, gfp_t gfp, unsigned int flags) {
  return -EOPNOTSUPP;
}
// Smallest form: discard requests come with discard, zero-out and write-same support, so none is issued (-EOPNOTSUPP).
int blkdev_issue_discard(struct bdev *bdev, u64 sector, u64 nr_sects, gfp_t gfp, unsigned long flags) {
  return -EOPNOTSUPP;
}

// Smallest form: bad-block lists come with their own part, so no disk has one to show.
ssize_t badblocks_show(struct badblocks *bb, char *page, int unack) { return sysfs_emit(page, "\n"); }
// Smallest form: bad-block lists come with their own part, so no list takes an entry (-ENXIO).
ssize_t badblocks_store(struct badblocks *bb, const char *page, size_t len, int unack) { return -ENXIO; }

namespace {

// Commands nobody handled.
bool unrecognized_ioctl(int ret) { return ret == -EINVAL || ret == -ENOTTY || ret == -ENOIOCTLCMD; }

int driver_ioctl(struct bdev *bdev, unsigned int mode, unsigned int cmd, unsigned long arg) {
  struct gendisk *disk = bdev->bd_gendisk;
  if (disk->ops && disk->ops->ioctl) return disk->ops->ioctl(bdev, mode, cmd, arg);
  return -ENOTTY;
}

template <typename T> int put_value(unsigned long arg, T value) {
  return _copy_to_user((void __user *)arg, &value, sizeof(value)) ? -EFAULT : 0;
}

} // namespace

// Smallest form: answers the size, block-size, read-only and buffer-flush
// commands; geometry, read-only and read-ahead changes, partition control,
// discard, zeroing and reservations come with the block-device ioctls.
int blkdev_ioctl(struct bdev *bdev, unsigned int mode, unsigned int cmd, unsigned long arg) {
  switch (cmd) {
  case 0x125e:  // read-only flag
    return put_value<int>(arg, bdev_read_only(bdev) ? 1 : 0);
  case 0x1260: {  // size in 512-byte sectors
    u64 size = (u64)bdev_size(bdev) >> 9;
    if (size > 0xffffffffull) return -EFBIG;
    return put_value<unsigned long>(arg, (unsigned long)size);
  }
  case 0x1261: {  // write back and drop the cached data
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    int ret = driver_ioctl(bdev, mode, cmd, arg);
    if (!unrecognized_ioctl(ret)) return ret;
    fsync_bdev(bdev);
    invalidate_bdev(bdev);
    return 0;
  }
  case 0x1268:  // logical block size
    return put_value<int>(arg, (int)bdev_logical_block_size(bdev));
  case 0x80041270:  // soft block size
    return put_value<int>(arg, (int)block_size(bdev));
  case 0x80041272:  // size in bytes
    return put_value<u64>(arg, (u64)bdev_size(bdev));
  default:
    return driver_ioctl(bdev, mode, cmd, arg);
  }
}
