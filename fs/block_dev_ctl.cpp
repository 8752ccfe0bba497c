// Controlling a block device: block sizes, size changes and partition
// rescans, syncing, invalidating and truncating the device cache, freezing
// the filesystem mounted on it, and single-page I/O through the driver.
#include "nolvo/bdev.h"

#include "nolvo/blkdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs_super.h"
#include "nolvo/gendisk.h"
#include "nolvo/kernel.h"
#include "nolvo/limits.h"
#include "nolvo/lru.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/writeback.h"

// ---- block sizes ---------------------------------------------------------------------------------

int set_blocksize(struct bdev *bdev, int size) {
  // A power of two shares no bit with its predecessor: 1024 & 1023 is 0 and passes, while 1536 &
  // 1535 is 1024 and fails.
  if (size > (int)PAGE_SIZE || size < 512 || (size & (size - 1))) return -EINVAL;
  if (size < (int)bdev_logical_block_size(bdev)) return -EINVAL;
  struct inode *inode = bdev->bd_host_inode;
  unsigned int bits = blksize_bits((unsigned int)size);
  if (inode->i_blkbits != bits) {
    // Dirty data is written while the old block size still applies. The cache is dropped after the
    // change, since its buffers were cut to the old size.
    sync_blockdev(bdev);
    inode->i_blkbits = (u8)bits;
    bdev_drop_cache(bdev);
  }
  return 0;
}

// Returns the new size, or 0 on failure, the reverse of set_blocksize's convention. On failure the
// superblock's fields keep their old values.
int sb_set_blocksize(struct super_block *sb, int size) {
  if (set_blocksize(sb->s_bdev, size)) return 0;
  sb->s_blocksize = (unsigned long)size;
  sb->s_blocksize_bits = (u8)blksize_bits((unsigned int)size);
  return (int)sb->s_blocksize;
}

int sb_min_blocksize(struct super_block *sb, int size) {
  int minsize = (int)bdev_logical_block_size(sb->s_bdev);
  // A request for 1024 on a device with 4096-byte logical blocks becomes 4096, so callers must use
  // the returned size rather than the one they asked for.
  if (size < minsize) size = minsize;
  return sb_set_blocksize(sb, size);
}

// ---- sizes and rescans ---------------------------------------------------------------------------

void bd_set_nr_sectors(struct bdev *bdev, u64 sectors) {
  // bdev_file_llseek takes the same lock, so a seek relative to the end sees either the old size
  // or the new one. 2048 sectors become 1048576 bytes.
  inode_lock(bdev->bd_host_inode);
  i_size_write(bdev->bd_host_inode, (loff_t)(sectors << SECTOR_SHIFT));
  inode_unlock(bdev->bd_host_inode);
}

namespace {

void bdev_check_size_change(struct gendisk *disk, struct bdev *bdev, bool verbose) {
  loff_t disk_size = (loff_t)(get_capacity(disk) << SECTOR_SHIFT);
  loff_t bdev_size = i_size_read(bdev->bd_host_inode);
  if (disk_size == bdev_size) return;
  if (verbose)
    printk(KERN_INFO "%s: detected capacity change from %lld to %lld\n", disk->name, (long long)bdev_size,
           (long long)disk_size);
  i_size_write(bdev->bd_host_inode, disk_size);
  // Only shrinking invalidates: pages past the new end no longer have sectors behind them, while
  // growth leaves cached data valid.
  if (bdev_size > disk_size && __invalidate_device(bdev, false))
    pr_warn("VFS: busy inodes on resized disk %s\n", disk->name);
}

} // namespace

void revalidate_disk_size(struct gendisk *disk, bool verbose) {
  if (disk->flags & DISK_HIDDEN) return;
  struct bdev *bdev = bdget_disk(disk, 0);
  if (!bdev) return;
  bdev_check_size_change(disk, bdev, verbose);
  bdput(bdev);
}

// Drops the partitions, refreshes the size and scans again. With invalidate set, the medium is
// treated as gone: the capacity is normally zeroed, which skips the scan and sends a change event
// instead.
int bdev_disk_changed(struct bdev *bdev, bool invalidate) {
  struct gendisk *disk = bdev->bd_gendisk;
  if (!(disk->flags & DISK_ONLINE)) return -ENXIO;
  int ret;
  do {
    ret = disk_parts_drop(bdev);
    if (ret) return ret;
    clear_bit(DISK_STATE_RESCAN_DUE, &disk->state_bits);
    if (invalidate) {
      if (disk_part_scan_enabled(disk) || !(disk->flags & DISK_REMOVABLE)) set_capacity(disk, 0);
    } else if (disk->ops && disk->ops->revalidate_disk) {
      disk->ops->revalidate_disk(disk);
    }
    // Must follow the capacity update above, because it copies the disk's capacity into the device
    // inode before the scan reads through that device.
    bdev_check_size_change(disk, bdev, !invalidate);
    if (get_capacity(disk)) {
      ret = disk_parts_scan_add(disk, bdev);
    } else if (invalidate) {
      kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
    }
  } while (ret == -EAGAIN);
  return ret;
}

// ---- the device cache ---------------------------------------------------------------------------

int sync_blockdev_nowait(struct bdev *bdev) {
  // A null device counts as success, so a caller without a backing device needs no check of its
  // own.
  if (!bdev) return 0;
  return filemap_flush(bdev->bd_host_inode->i_mapping);
}

int sync_blockdev_wait(struct bdev *bdev) {
  if (!bdev) return 0;
  // Waits for writeout already started, without starting any, and leaves recorded errors in place
  // for a later caller to collect.
  return filemap_fdatawait_keep_errors(bdev->bd_host_inode->i_mapping);
}

int sync_blockdev(struct bdev *bdev) {
  if (!bdev) return 0;
  return filemap_write_and_wait_range(bdev->bd_host_inode->i_mapping, 0, LLONG_MAX);
}

int bdev_writeback(struct bdev *bdev, bool wait) { return wait ? sync_blockdev(bdev) : sync_blockdev_nowait(bdev); }

int fsync_bdev(struct bdev *bdev) {
  // With a filesystem mounted, syncing goes through it, since its dirty inodes and metadata may
  // not have reached the device cache yet.
  struct super_block *sb = get_super(bdev);
  if (sb) {
    int res = sync_filesystem(sb);
    drop_super(sb);
    return res;
  }
  return sync_blockdev(bdev);
}

void invalidate_bdev(struct bdev *bdev) {
  struct address_space *mapping = bdev->bd_host_inode->i_mapping;
  if (!mapping->nr_cached_pages) return;
  // Buffers and pages held in the per-processor batches carry extra references that would make the
  // invalidation below skip them.
  invalidate_bh_lrus();
  lru_drain_all_batches();
  invalidate_mapping_pages(mapping, 0, ~0ul);
}

// Returns true if some inodes of the mounted filesystem could not be dropped. The device cache is
// invalidated either way. Dentries are shrunk first because they pin inodes.
bool __invalidate_device(struct bdev *bdev, bool kill_dirty) {
  struct super_block *sb = get_super(bdev);
  bool busy = false;
  if (sb) {
    shrink_dcache_sb(sb);
    busy = inode_invalidate_all(sb, kill_dirty) != 0;
    drop_super(sb);
  }
  invalidate_bdev(bdev);
  return busy;
}

int truncate_bdev_range(struct bdev *bdev, unsigned int mode, loff_t lstart, loff_t lend) {
  struct bdev *claimed = nullptr;
  // Without an exclusive open, nobody may hold the device exclusively meanwhile.
  if (!(mode & BDEV_MODE_EXCL)) {
    claimed = bdev->bd_whole;
    // The function's own address serves as a holder token that no other claimant uses; the
    // matching abort must pass the same one. If the claim fails, the pages are only invalidated
    // and that result is returned.
    if (bd_prepare_to_claim(bdev, claimed, (void *)&truncate_bdev_range))
      return invalidate_inode_pages2_range(bdev->bd_host_inode->i_mapping, (unsigned long)(lstart >> PAGE_SHIFT),
                                           (unsigned long)(lend >> PAGE_SHIFT));
  }
  // Both ends are byte offsets and lend is inclusive: 4096 to 8191 covers exactly one 4096-byte
  // page.
  truncate_inode_pages_range(bdev->bd_host_inode->i_mapping, lstart, lend);
  if (claimed) bd_abort_claiming(bdev, claimed, (void *)&truncate_bdev_range);
  return 0;
}

// ---- freezing ------------------------------------------------------------------------------------

struct super_block *freeze_bdev(struct bdev *bdev) {
  mutex_lock(&bdev->bd_fsfreeze_mutex);
  // Freezes nest. Only the first does the work; later ones just raise the depth, and each needs
  // its own thaw.
  if (++bdev->bd_freeze_depth > 1) {
    // Frozen already: the mounted instance, if any (no reference kept).
    struct super_block *sb = get_super(bdev);
    if (sb) drop_super(sb);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return sb;
  }
  struct super_block *sb = super_get_active_for_bdev(bdev);
  if (sb) {
    int error = sb->s_op->freeze ? sb->s_op->freeze(sb) : freeze_super(sb);
    // The active reference is needed only during the freeze call; the pointer returned below
    // carries none.
    deactivate_super(sb);
    if (error) {
      // A failed freeze must not count, or the next caller would take the device for frozen
      // already.
      bdev->bd_freeze_depth--;
      mutex_unlock(&bdev->bd_fsfreeze_mutex);
      return (struct super_block *)ERR_PTR(error);
    }
  }
  // Also reached with no filesystem mounted: the device is still synced, the depth stays raised
  // and null is returned.
  sync_blockdev(bdev);
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
  return sb;
}

int thaw_bdev(struct bdev *bdev, struct super_block *sb) {
  // Returned when the depth is already zero, which is what ends the loop in bdev_emergency_thaw.
  int error = -EINVAL;
  mutex_lock(&bdev->bd_fsfreeze_mutex);
  if (bdev->bd_freeze_depth) {
    error = 0;
    // Going from depth 2 to 1 only counts down and returns 0. The thaw runs at zero, and a null sb
    // skips it.
    if (--bdev->bd_freeze_depth == 0 && sb) {
      error = sb->s_op->thaw ? sb->s_op->thaw(sb) : thaw_super(sb);
      // The filesystem is still frozen, so the count is restored and the thaw can be tried again.
      if (error) bdev->bd_freeze_depth++;
    }
  }
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
  return error;
}

// The caller holds the instance's s_umount and thaws the instance itself
// afterwards: only the device's freeze count is undone here.
void bdev_emergency_thaw(struct super_block *sb) {
  while (sb->s_bdev && !thaw_bdev(sb->s_bdev, nullptr)) printk(KERN_WARNING "Emergency Thaw on %pg\n", sb->s_bdev);
}

// ---- single pages through the driver ------------------------------------------------------------

int bdev_page_read_via_driver(struct bdev *bdev, u64 sector, struct page *page) {
  const struct disk_ops *ops = bdev->bd_gendisk->ops;
  if (!ops || !ops->rw_page) return -EOPNOTSUPP;
  struct request_queue *q = bdev->bd_gendisk->queue;
  // Holds a usage count on the queue across the driver call; each path after this point must drop
  // it.
  int result = blk_queue_wait_enter(q, 0);
  if (result) return result;
  // The caller's sector is relative to the partition: sector 8 of a partition starting at 2048 is
  // disk sector 2056.
  result = ops->rw_page(bdev, sector + bdev->bd_part_rec->first_sector, page, REQ_OP_READ);
  blk_queue_drop_usage(q);
  return result;
}

int bdev_page_write_via_driver(struct bdev *bdev, u64 sector, struct page *page, struct writeback_request *wbc) {
  const struct disk_ops *ops = bdev->bd_gendisk->ops;
  if (!ops || !ops->rw_page) return -EOPNOTSUPP;
  struct request_queue *q = bdev->bd_gendisk->queue;
  int result = blk_queue_wait_enter(q, 0);
  if (result) return result;
  // Set before the driver is called, since the write may complete, and end the writeback state,
  // before rw_page returns.
  set_page_writeback(page);
  result = ops->rw_page(bdev, sector + bdev->bd_part_rec->first_sector, page, REQ_OP_WRITE);
  if (result) {
    // On failure the page stays locked and its buffers stay dirty, so the caller can write it
    // another way. On success the page comes back unlocked.
    end_page_writeback(page);
  } else {
    page_buffers_clean_all(page);
    unlock_page(page);
  }
  blk_queue_drop_usage(q);
  return result;
}
