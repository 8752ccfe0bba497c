// Opening and closing block devices: exclusive claims by holder, nested
// opens of a partition's whole disk, the first open that sizes the device
// and picks its block size, the last close that writes it back and drops
// its cache, and the holder links between stacked disks.
#include "nolvo/bdev.h"

#include "nolvo/backing-dev.h"
#include "nolvo/blkdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/sysfs.h"
#include "nolvo/wait_bit.h"
#include "nolvo/writeback.h"

namespace {

// Guards the claim fields (one processor: a no-op that keeps the intent).
DEFINE_SPINLOCK(claim_lock);

// Declared ahead because the marker below is this function's address, a value that serves purely
// as a unique pointer.
bool bdev_may_claim(struct bdev *bdev, struct bdev *whole, void *holder);

// The marker a whole disk carries while one of its partitions is held.
inline void *held_partition_marker() { return (void *)&bdev_may_claim; }

// Callers hold claim_lock. The order of the tests matters: a holder may claim again what it
// already owns, a different owner refuses, and only then does the whole disk count. Example: A
// holds partition 1, so the disk carries the marker; B may still claim partition 2, but B's claim
// on the whole disk meets the marker as a foreign owner and fails.
bool bdev_may_claim(struct bdev *bdev, struct bdev *whole, void *holder) {
  if (bdev->bd_owner == holder) return true;
  if (bdev->bd_owner) return false;
  if (whole == bdev) return true;
  if (whole->bd_owner == held_partition_marker()) return true;
  // A real holder on the whole disk shuts out new claims on its partitions, even claims by that
  // same holder.
  if (whole->bd_owner) return false;
  return true;
}

// Needs claim_lock held. The wake-up uses the address of the field as its key, the same one the
// sleeper in bd_prepare_to_claim waits on.
void bd_clear_claiming(struct bdev *whole, void *holder) {
  BUG_ON(whole->bd_claim_in_progress != holder);
  whole->bd_claim_in_progress = nullptr;
  wake_up_bit(&whole->bd_claim_in_progress, 0);
}

// Turns the reservation made by bd_prepare_to_claim into ownership. It has no error return: the
// reservation kept other claimants waiting, so a refusal at this point is a BUG.
void bd_finish_claiming(struct bdev *bdev, struct bdev *whole, void *holder) {
  spin_lock(&claim_lock);
  BUG_ON(!bdev_may_claim(bdev, whole, holder));
  // The order matters when bdev is itself the whole disk: the marker goes in first and is then
  // replaced by the real holder, and the one counter rises by 2. For a partition, the disk and the
  // partition each rise by 1.
  whole->bd_owner_count++;
  whole->bd_owner = held_partition_marker();
  bdev->bd_owner_count++;
  bdev->bd_owner = holder;
  bd_clear_claiming(whole, holder);
  spin_unlock(&claim_lock);
}

} // namespace

// On 0 the whole disk is reserved for holder, and the caller must end that with bd_finish_claiming
// or bd_abort_claiming, or later claimants of the disk sleep for good. On -EBUSY there is nothing
// to undo. May sleep.
int bd_prepare_to_claim(struct bdev *bdev, struct bdev *whole, void *holder) {
  for (;;) {
    spin_lock(&claim_lock);
    // Asked again on each round, since the claim that was waited for may have ended in ownership
    // by someone else.
    if (!bdev_may_claim(bdev, whole, holder)) {
      spin_unlock(&claim_lock);
      return -EBUSY;
    }
    if (!whole->bd_claim_in_progress) break;
    // Someone else's exclusive open is under way: wait for it to finish.
    struct wait_queue_head *wq = bit_waitqueue(&whole->bd_claim_in_progress, 0);
    struct wait_entry wait;
    init_wait_entry(&wait, 0);
    // Queued before the lock is dropped, so a wake-up that comes between the unlock and schedule()
    // is not lost.
    prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
    spin_unlock(&claim_lock);
    schedule();
    finish_wait(wq, &wait);
  }
  whole->bd_claim_in_progress = holder;
  spin_unlock(&claim_lock);
  return 0;
}

// Gives up a reservation without touching owners or counts, which bd_finish_claiming alone sets.
void bd_abort_claiming(struct bdev *bdev, struct bdev *whole, void *holder) {
  spin_lock(&claim_lock);
  bd_clear_claiming(whole, holder);
  spin_unlock(&claim_lock);
}

// ---- opening ------------------------------------------------------------------------------------

namespace {

// Declared ahead because a failed partition open has to close the whole disk again.
void bdev_close_nested(struct bdev *bdev, unsigned int mode, int for_part);

// The largest block size up to a page that divides the device size, from
// the logical block size up.
void bdev_initial_blocksize(struct bdev *bdev) {
  // Example: with 512-byte logical blocks and a size of 7168, bit 512 is clear, so bsize becomes
  // 1024; bit 1024 is set, so the loop stops there with 10 block bits. A size of 0 has no bit set
  // and ends at PAGE_SIZE.
  unsigned int bsize = bdev_logical_block_size(bdev);
  loff_t size = i_size_read(bdev->bd_host_inode);
  while (bsize < PAGE_SIZE) {
    if (size & bsize) break;
    bsize <<= 1;
  }
  bdev->bd_host_inode->i_blkbits = (u8)blksize_bits(bsize);
}

// A rescan asked for by the disk, after an open that worked or found no medium.
void rescan_if_due(struct bdev *bdev, struct gendisk *disk, int ret) {
  if (test_bit(DISK_STATE_RESCAN_DUE, &disk->state_bits) && (!ret || ret == -ENOMEDIUM))
    bdev_disk_changed(bdev, ret == -ENOMEDIUM);
}

// With for_part set, the call opens a whole disk on behalf of one of its partitions. The recursion
// is one level deep, as the BUG_ON below enforces. On success the caller's reference to bdev
// belongs to the open and goes at the close; on failure it is still the caller's to drop.
int bdev_open_nested(struct bdev *bdev, unsigned int mode, void *holder, int for_part) {
  struct gendisk *disk;
  struct bdev *whole, *claiming;
  int ret, partno;
  bool first_open, unblock_events;
restart:
  // Reset here because a retry jumps back after the cleanup has already dropped what these stood
  // for.
  whole = nullptr;
  claiming = nullptr;
  first_open = false;
  unblock_events = true;
  disk = disk_lookup_by_number(bdev->bd_devnum, &partno);
  if (!disk) return -ENXIO;
  // The device went away and came back: this record is stale.
  if (inode_unhashed(bdev->bd_host_inode)) {
    put_disk_and_module(disk);
    return -ENXIO;
  }
  if (partno) {
    whole = bdget_disk(disk, 0);
    if (!whole) {
      ret = -ENOMEM;
      goto out_put_disk;
    }
  }
  if (!for_part && (mode & BDEV_MODE_EXCL)) {
    WARN_ON_ONCE(!holder);
    // The claim is registered on the whole disk even for a partition, so competing claims on one
    // disk wait in one place. It comes before bd_mutex because it can sleep until another open
    // ends.
    claiming = whole ? whole : bdev;
    ret = bd_prepare_to_claim(bdev, claiming, holder);
    if (ret) goto out_put_whole;
  }
  // Balanced by disk_events_resume on the way out, except for an exclusive writer.
  disk_events_block(disk);
  mutex_lock(&bdev->bd_mutex);
  if (!bdev->bd_open_count) {
    first_open = true;
    bdev->bd_gendisk = disk;
    // Provisional for a partition: while bd_whole still points to bdev itself, out_clear knows
    // there is no nested open to close.
    bdev->bd_whole = bdev;
    bdev->bd_part_number = (u8)partno;
    if (!partno) {
      ret = -ENXIO;
      bdev->bd_part_rec = disk_part_by_index(disk, partno);
      if (!bdev->bd_part_rec) goto out_clear;
      ret = 0;
      if (disk->ops && disk->ops->open) ret = disk->ops->open(bdev, mode);
      if (!ret) {
        // The size goes in before the block size, which is derived from it.
        bd_set_nr_sectors(bdev, get_capacity(disk));
        bdev_initial_blocksize(bdev);
      }
      rescan_if_due(bdev, disk, ret);
      if (ret) goto out_clear;
    } else {
      BUG_ON(for_part);
      // Opened without a holder, as the claim is already reserved above. This open lasts until the
      // partition's last close.
      ret = bdev_open_nested(whole, mode, nullptr, 1);
      if (ret) goto out_clear;
      // A second reference, owned by the nested open and dropped by its close; the one from
      // bdget_disk goes at the end of this function.
      bdev->bd_whole = bdgrab(whole);
      bdev->bd_part_rec = disk_part_by_index(disk, partno);
      if (!(disk->flags & DISK_ONLINE) || !bdev->bd_part_rec || !bdev->bd_part_rec->sector_count) {
        ret = -ENXIO;
        goto out_clear;
      }
      bd_set_nr_sectors(bdev, bdev->bd_part_rec->sector_count);
      bdev_initial_blocksize(bdev);
    }
    if (bdev->bd_backing_info == &noop_backing_dev_info && disk->queue && disk->queue->bdi)
      bdev->bd_backing_info = bdi_get(disk->queue->bdi);
  } else if (bdev->bd_whole == bdev) {
    // A further open of a whole disk calls the driver again, matching the release made at each of
    // its closes. A further open of a partition skips the driver.
    ret = 0;
    if (disk->ops && disk->ops->open) ret = disk->ops->open(bdev, mode);
    rescan_if_due(bdev, disk, ret);
    if (ret) goto out_unlock_bdev;
  }
  bdev->bd_open_count++;
  if (for_part) bdev->bd_part_opens++;
  if (claiming) {
    bd_finish_claiming(bdev, claiming, holder);
    // An exclusive writer keeps the media events blocked while it holds the disk.
    if ((mode & BDEV_MODE_WRITE) && !bdev->bd_owner_writes && (disk->flags & DISK_BLOCK_EVENTS_ON_EXCL_WRITE)) {
      // Records that the block taken above is still outstanding, so that blkdev_put knows to lift
      // it.
      bdev->bd_owner_writes = true;
      unblock_events = false;
    }
  }
  mutex_unlock(&bdev->bd_mutex);
  if (unblock_events) disk_events_resume(disk);
  // Only the first opener keeps the disk and module references.
  if (!first_open) put_disk_and_module(disk);
  if (whole) bdput(whole);
  return 0;

out_clear:
  // Undoes a first open that failed; the open count has not been raised yet.
  if (bdev->bd_part_rec) put_device(&bdev->bd_part_rec->dev);
  bdev->bd_gendisk = nullptr;
  bdev->bd_part_rec = nullptr;
  if (bdev != bdev->bd_whole) bdev_close_nested(bdev->bd_whole, mode, 1);
  bdev->bd_whole = nullptr;
out_unlock_bdev:
  if (claiming) bd_abort_claiming(bdev, claiming, holder);
  mutex_unlock(&bdev->bd_mutex);
  disk_events_resume(disk);
out_put_whole:
  if (whole) bdput(whole);
out_put_disk:
  put_disk_and_module(disk);
  // Retried only after every reference is gone, starting with a new disk lookup.
  if (ret == -ERESTARTSYS) goto restart;
  return ret;
}

// Writes the device inode while it is dirty.
void bdev_write_inode(struct bdev *bdev) {
  static DEFINE_RATELIMIT_RECORD(rs, 5 * HZ, 10);
  struct inode *inode = bdev->bd_host_inode;
  while (inode->i_state & ISTATE_DIRTY) {
    int ret = write_inode_now(inode, true);
    if (ret && __ratelimit(&rs)) {
      char name[DISK_NAME_LEN];
      pr_warn("VFS: Dirty inode writeback failed for block device %s (err=%d).\n", bdevname(bdev, name), ret);
    }
  }
}

// Drops one open together with the caller's reference to bdev. The last close writes back and
// empties the cache before the driver's release, while the disk can still take the writes.
void bdev_close_nested(struct bdev *bdev, unsigned int mode, int for_part) {
  struct gendisk *disk = bdev->bd_gendisk;
  struct bdev *victim = nullptr;
  // Long syncs stay out of the mutex.
  if (bdev->bd_open_count == 1) sync_blockdev(bdev);
  mutex_lock(&bdev->bd_mutex);
  if (for_part) bdev->bd_part_opens--;
  if (!--bdev->bd_open_count) {
    WARN_ON_ONCE(bdev->bd_owner_count);
    sync_blockdev(bdev);
    bdev_drop_cache(bdev);
    bdev_write_inode(bdev);
  }
  if (bdev->bd_whole == bdev && disk->ops && disk->ops->release) disk->ops->release(disk, mode);
  if (!bdev->bd_open_count) {
    put_device(&bdev->bd_part_rec->dev);
    bdev->bd_part_rec = nullptr;
    bdev->bd_gendisk = nullptr;
    // Kept in a local because the nested close runs after the mutex is released and bdev's
    // reference is gone.
    if (bdev != bdev->bd_whole) victim = bdev->bd_whole;
    bdev->bd_whole = nullptr;
    put_disk_and_module(disk);
  }
  mutex_unlock(&bdev->bd_mutex);
  bdput(bdev);
  if (victim) bdev_close_nested(victim, mode, 1);
}

} // namespace

// Takes over the caller's reference: both failure paths drop it, so after an error the caller must
// not use bdev.
int bdev_open(struct bdev *bdev, unsigned int mode, void *holder) {
  struct inode *inode = bdev->bd_host_inode;
  if (inode->i_rdev) {
    short access = 0;
    if (mode & BDEV_MODE_READ) access |= 0x2;
    if (mode & BDEV_MODE_WRITE) access |= 0x4;
    int ret = devcgroup_check_permission(1, MAJOR(inode->i_rdev), MINOR(inode->i_rdev), access);
    if (ret) {
      bdput(bdev);
      return ret;
    }
  }
  int ret = bdev_open_nested(bdev, mode, holder, 0);
  if (ret) bdput(bdev);
  return ret;
}

struct bdev *blkdev_get_by_dev(dev_t dev, unsigned int mode, void *holder) {
  struct bdev *bdev = bdev_lookup_or_create(dev);
  if (!bdev) return (struct bdev *)ERR_PTR(-ENOMEM);
  int err = bdev_open(bdev, mode, holder);
  if (err) return (struct bdev *)ERR_PTR(err);
  return bdev;
}

struct bdev *blkdev_get_by_path(const char *path, unsigned int mode, void *holder) {
  struct bdev *bdev = lookup_bdev(path);
  if (IS_ERR(bdev)) return bdev;
  int err = bdev_open(bdev, mode, holder);
  if (err) return (struct bdev *)ERR_PTR(err);
  if ((mode & BDEV_MODE_WRITE) && bdev_read_only(bdev)) {
    // The read-only state is checked after the open, so a refusal has to close the device again;
    // passing the same mode also returns an exclusive claim.
    blkdev_put(bdev, mode);
    return (struct bdev *)ERR_PTR(-EACCES);
  }
  return bdev;
}

// The mode must carry the same exclusive bit as the open, since that bit decides whether the claim
// counts go down.
void blkdev_put(struct bdev *bdev, unsigned int mode) {
  mutex_lock(&bdev->bd_mutex);
  if (mode & BDEV_MODE_EXCL) {
    struct bdev *whole = bdev->bd_whole;
    spin_lock(&claim_lock);
    // Mirrors bd_finish_claiming. For a whole disk both lines hit one counter, 2 to 1 to 0, so
    // bdev_free is read only after both.
    WARN_ON_ONCE(--bdev->bd_owner_count < 0);
    WARN_ON_ONCE(--whole->bd_owner_count < 0);
    bool bdev_free = !bdev->bd_owner_count;
    if (bdev_free) bdev->bd_owner = nullptr;
    if (!whole->bd_owner_count) whole->bd_owner = nullptr;
    spin_unlock(&claim_lock);
    // The last exclusive writer lets the media events run again.
    if (bdev_free && bdev->bd_owner_writes) {
      disk_events_resume(bdev->bd_gendisk);
      bdev->bd_owner_writes = false;
    }
  }
  // A media change while the device was open is noticed now.
  disk_events_flush(bdev->bd_gendisk, 1);
  mutex_unlock(&bdev->bd_mutex);
  bdev_close_nested(bdev, mode, 0);
}

void bdev_drop_cache(struct bdev *bdev) {
  struct address_space *mapping = bdev->bd_host_inode->i_mapping;
  if (mapping_empty(mapping)) return;
  // The lookup list holds references, and a referenced buffer counts as busy, so the list is
  // emptied before the pages are truncated.
  invalidate_bh_lrus();
  truncate_inode_pages(mapping, 0);
}

// ---- holder links ------------------------------------------------------------------------------

namespace {

struct holder_link *bd_find_holder_disk(struct bdev *bdev, struct gendisk *disk) {
  struct holder_link *holder;
  list_for_each_entry(holder, &bdev->bd_holder_links, list) if (holder->disk == disk) return holder;
  return nullptr;
}

int add_symlink(struct kobject *from, struct kobject *to) { return sysfs_create_link(from, to, kobject_name(to)); }

void del_symlink(struct kobject *from, struct kobject *to) { sysfs_remove_link(from, kobject_name(to)); }

} // namespace

// Records that disk is built on bdev with a pair of sysfs links, one in each direction. The
// bd_mutex guards the list of links and their counts.
int bd_link_disk_holder(struct bdev *bdev, struct gendisk *disk) {
  int ret = 0;
  mutex_lock(&bdev->bd_mutex);
  WARN_ON_ONCE(!bdev->bd_owner);
  struct disk_part *part = bdev->bd_part_rec;
  if (WARN_ON(!disk->slaves_kobj || !part || !part->holders_kobj)) goto out_unlock;
  {
    struct holder_link *holder = bd_find_holder_disk(bdev, disk);
    if (holder) {
      // The pair is linked already: repeated calls just count, and the links go away with the
      // matching last bd_unlink_disk_holder.
      holder->refcnt++;
      goto out_unlock;
    }
    holder = (struct holder_link *)kzalloc(sizeof(*holder), GFP_KERNEL);
    if (!holder) {
      ret = -ENOMEM;
      goto out_unlock;
    }
    INIT_LIST_HEAD(&holder->list);
    holder->disk = disk;
    holder->refcnt = 1;
    ret = add_symlink(disk->slaves_kobj, &part->dev.kobj);
    if (ret) {
      kfree(holder);
      goto out_unlock;
    }
    ret = add_symlink(part->holders_kobj, &disk_to_dev(disk)->kobj);
    if (ret) {
      // The first link is taken back so that a failure leaves neither direction behind.
      del_symlink(disk->slaves_kobj, &part->dev.kobj);
      kfree(holder);
      goto out_unlock;
    }
    // The "holders" directory must outlive the partition's removal while linked.
    kobject_get(part->holders_kobj);
    list_add(&holder->list, &bdev->bd_holder_links);
  }
out_unlock:
  mutex_unlock(&bdev->bd_mutex);
  return ret;
}

void bd_unlink_disk_holder(struct bdev *bdev, struct gendisk *disk) {
  mutex_lock(&bdev->bd_mutex);
  struct holder_link *holder = bd_find_holder_disk(bdev, disk);
  // An unknown pair warns and changes nothing. The names for the removal come from the same
  // objects that named the links when they were made.
  if (!WARN_ON_ONCE(holder == nullptr) && !--holder->refcnt) {
    struct disk_part *part = bdev->bd_part_rec;
    del_symlink(disk->slaves_kobj, &part->dev.kobj);
    del_symlink(part->holders_kobj, &disk_to_dev(disk)->kobj);
    kobject_put(part->holders_kobj);
    list_del_init(&holder->list);
    kfree(holder);
  }
  mutex_unlock(&bdev->bd_mutex);
}
