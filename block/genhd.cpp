// Disks: allocation, publication in the device model and sysfs, deletion
// and release, references, read-only state and capacity changes; the
// "block" class, its device kinds and the start-up of disks.
#include "nolvo/gendisk.h"

#include "nolvo/backing-dev.h"
#include "nolvo/bdev.h"
#include "nolvo/blkdev.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/elevator.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "disk_internal.h"

// Takes a disk from allocation to release. __alloc_disk_node builds it with the whole disk in slot
// 0 of its partition table, and __device_add_disk gives it a number and makes it visible.
// del_gendisk withdraws it again, but the memory lasts until the final device reference brings in
// disk_release. Partition lookups run under RCU, so the table is freed only after a grace period.
// The remaining functions keep the read-only flags and the capacity and report changes to user
// space through uevents.
struct device_class block_class = {.name = "block"};
// Created in genhd_setup. register_disk puts a link to each disk here, and del_gendisk removes it.
struct kobject *block_depr_kobj;

namespace {

void disk_release(struct device *dev);

char *disk_node_name(struct device *dev, u16 *mode, u32 *uid, u32 *gid) {
  struct gendisk *disk = dev_to_disk(dev);
  // Without a driver callback the result is null, meaning the driver supplies no node name of its
  // own.
  if (disk->ops && disk->ops->node_name) return disk->ops->node_name(disk, mode);
  return nullptr;
}

// The whole disk's counter is never killed: nothing to tear down at zero.
void whole_users_release(struct percpu_ref *ref) {}

void disk_part_table_free_rcu(struct rcu_entry *head) {
  kfree(container_of(head, struct disk_part_table, rcu_head));
}

} // namespace

const struct device_type disk_device_type = {
    .name = "disk",
    .groups = disk_attr_groups,
    .devnode = disk_node_name,
    .release = disk_release,
};

// ---- allocation and release ------------------------------------------------------------------------

struct gendisk *__alloc_disk_node(int minors, int node_id) {
  // Too large a request is cut to the limit, not refused, so the caller may get fewer minors than
  // it asked for.
  if (minors > DISK_MAX_PARTS) {
    printk(KERN_ERR "block: can't allocate more than %d partitions\n", DISK_MAX_PARTS);
    minors = DISK_MAX_PARTS;
  }
  auto *disk = (struct gendisk *)kzalloc(sizeof(struct gendisk), GFP_KERNEL);
  if (!disk) return nullptr;
  __init_rwsem(&disk->lookup_sem, "&disk->lookup_sem", nullptr);
  disk->mem_node = node_id;
  if (disk_part_table_grow(disk, 0)) goto fail_disk;
  // The whole disk is entry 0 of its own table, so a lookup of number 0 finds it in the same way
  // as a partition.
  rcu_assign_pointer(disk->parts->slots[0], &disk->whole);
  if (percpu_ref_init(&disk->whole.users, whole_users_release, 0, GFP_KERNEL)) goto fail_table;
  disk->minor_count = minors;
  disk_entropy_init(disk);
  disk->whole.dev.class_ = &block_class;
  disk->whole.dev.type = &disk_device_type;
  // From here on the device's reference count owns the disk. It must be given up with put_disk,
  // which leads to disk_release, and no longer with a plain kfree as in the error paths below.
  device_initialize(&disk->whole.dev);
  return disk;
fail_table:
  kfree(disk->parts);
fail_disk:
  kfree(disk);
  return nullptr;
}

namespace {

void disk_release(struct device *dev) {
  struct gendisk *disk = dev_to_disk(dev);
  disk_part_number_free(dev->devt);
  disk_release_events(disk);
  disk_entropy_free(disk);
  struct disk_part_table *table = disk->parts;
  // The pointer is cleared before the table is queued for freeing, so new readers find none, while
  // those already inside rcu_read_lock can finish with the old table.
  rcu_assign_pointer(disk->parts, nullptr);
  if (table) call_rcu(&table->rcu_head, disk_part_table_free_rcu);
  kfree(disk->whole.meta);
  percpu_ref_exit(&disk->whole.users);
  // Only a reference that __device_add_disk really obtained is returned. A disk that was never
  // added has queue_held unset and leaves the queue alone.
  if (disk->queue && disk->queue_held) blk_put_queue(disk->queue);
  // Has to come last, because the device, its counter and the queue pointer used above all live
  // inside this allocation.
  kfree(disk);
}

} // namespace

void put_disk(struct gendisk *disk) {
  if (disk) put_device(disk_to_dev(disk));
}

// The module is pinned first, so the driver's code stays while the disk is in use. If the disk's
// count has already reached zero, the module reference is given back and null is returned, leaving
// the caller nothing to undo.
struct gendisk *get_disk_and_module(struct gendisk *disk) {
  if (!disk) return nullptr;
  struct module *owner = disk->ops ? disk->ops->owner : nullptr;
  if (!try_module_get(owner)) return nullptr;
  if (!kobject_get_unless_zero(&disk_to_dev(disk)->kobj)) {
    module_put(owner);
    return nullptr;
  }
  return disk;
}

void put_disk_and_module(struct gendisk *disk) {
  if (!disk) return;
  // Read before put_disk, which may free the disk and with it the path to the owner.
  struct module *owner = disk->ops ? disk->ops->owner : nullptr;
  put_disk(disk);
  module_put(owner);
}

// ---- publication -----------------------------------------------------------------------------------

namespace {

struct kobject *disk_region_match(dev_t devt, int *partno, void *data) {
  // Yields the whole disk's kobject for any number in the region and leaves partno as the caller
  // set it.
  return &disk_to_dev((struct gendisk *)data)->kobj;
}

// On success this takes both a disk and a module reference, which the user of the region must
// later drop together.
int disk_region_lock(dev_t devt, void *data) { return get_disk_and_module((struct gendisk *)data) ? 0 : -1; }

// The device, its "block" link and the holders and slaves directories,
// then the first partition scan and the uevents.
void register_disk(struct device *parent, struct gendisk *disk, const struct sysfs_attribute_group **groups) {
  struct device *ddev = disk_to_dev(disk);
  ddev->parent = parent;
  dev_set_name(ddev, "%s", disk->name);
  // Events are held back until the links, directories and partitions exist, so that a listener
  // woken by the add event finds them in place.
  ddev->kobj.uevent_suppress = true;
  if (groups) {
    WARN_ON(ddev->groups);
    ddev->groups = groups;
  }
  if (device_add(ddev)) return;
  if (sysfs_create_link(block_depr_kobj, &ddev->kobj, kobject_name(&ddev->kobj))) {
    device_del(ddev);
    return;
  }
  disk->whole.holders_kobj = kobject_create_and_add("holders", &ddev->kobj);
  disk->slaves_kobj = kobject_create_and_add("slaves", &ddev->kobj);
  // A hidden disk announces nothing.
  if (disk->flags & DISK_HIDDEN) return;
  if (get_capacity(disk) && disk_part_scan_enabled(disk)) {
    // Set before the open, because it is the open that carries out the scan. The handle is needed
    // for nothing else and is closed at once.
    set_bit(DISK_STATE_RESCAN_DUE, &disk->state_bits);
    struct bdev *bdev = blkdev_get_by_dev(disk_devt(disk), BDEV_MODE_READ, nullptr);
    if (!IS_ERR(bdev)) blkdev_put(bdev, BDEV_MODE_READ);
  }
  ddev->kobj.uevent_suppress = false;
  kobject_uevent(&ddev->kobj, KOBJ_ADD);
  struct disk_part_iter piter;
  disk_part_iter_init(&piter, disk, 0);
  while (struct disk_part *part = disk_part_iter_next(&piter)) kobject_uevent(&part->dev.kobj, KOBJ_ADD);
  disk_part_iter_exit(&piter);
  // The disk links to its backing device's "bdi" class device.
  struct bdi *bdi = disk->queue ? disk->queue->bdi : nullptr;
  if (bdi && bdi->device) WARN_ON(sysfs_create_link(&ddev->kobj, &bdi->device->kobj, "bdi"));
}

void __device_add_disk(struct device *parent, struct gendisk *disk, const struct sysfs_attribute_group **groups,
                       bool register_queue) {
  // Comes before blk_register_queue, since sched_default_init warns if the queue is already
  // registered.
  if (register_queue && disk->queue) sched_default_init(disk->queue);
  // A disk with minors of its own must bring a major or a first minor. One without must use
  // extended numbers or be hidden.
  WARN_ON(disk->minor_count && !(disk->major || disk->base_minor));
  WARN_ON(!disk->minor_count && !(disk->flags & (DISK_EXT_NUMBERS | DISK_HIDDEN)));
  disk->flags |= DISK_ONLINE;
  dev_t devt;
  if (disk_part_number_alloc(&disk->whole, &devt)) {
    WARN_ON(1);
    return;
  }
  // Stored back from the allocated number, so that the fields agree with devt even when the number
  // was not the driver's choice.
  disk->major = (int)MAJOR(devt);
  disk->base_minor = (int)MINOR(devt);
  disk_to_dev(disk)->devt = devt;
  disk_alloc_events(disk);
  if (disk->flags & DISK_HIDDEN) {
    disk->flags |= DISK_NO_PART_LISTING | DISK_NO_PART_SCAN;
  } else {
    if (disk->queue && disk->queue->bdi) {
      WARN_ON(bdi_register(disk->queue->bdi, "%u:%u", MAJOR(devt), MINOR(devt)));
      // The backing device keeps its disk's device until it is detached.
      bdi_attach_owner(disk->queue->bdi, disk_to_dev(disk));
    }
    // Must precede register_disk, whose partition scan opens the disk by its number.
    blk_register_region(devt, (unsigned long)disk->minor_count, nullptr, disk_region_match, disk_region_lock,
                        disk);
  }
  register_disk(parent, disk, groups);
  if (register_queue && disk->queue) blk_register_queue(disk);
  // The disk holds its queue until its release.
  if (disk->queue) {
    // The result is kept so that disk_release returns the reference only if it was taken.
    disk->queue_held = blk_get_queue(disk->queue);
    WARN_ON_ONCE(!disk->queue_held);
  }
  disk_add_events(disk);
}

// Writes back and drops what is cached of a partition and unhashes its
// record so that it goes at its last reference.
void invalidate_partition(struct gendisk *disk, int partno) {
  struct bdev *bdev = bdget_disk(disk, partno);
  if (!bdev) return;
  // Written back before the invalidation, which drops what is cached.
  fsync_bdev(bdev);
  __invalidate_device(bdev, true);
  remove_inode_hash(bdev->bd_host_inode);
  bdput(bdev);
}

} // namespace

void device_add_disk(struct device *parent, struct gendisk *disk, const struct sysfs_attribute_group **groups) {
  __device_add_disk(parent, disk, groups, true);
}

void device_add_disk_no_queue_reg(struct device *parent, struct gendisk *disk) {
  __device_add_disk(parent, disk, nullptr, false);
}

// Withdraws the disk in stages: events first, then partitions and cached data, then the sysfs
// entries and the number. The caller keeps its own reference and still has to call put_disk.
void del_gendisk(struct gendisk *disk) {
  disk_del_events(disk);
  // Held for writing until the partitions are gone, DISK_ONLINE is clear and the capacity is zero,
  // so whoever takes the semaphore afterwards sees the finished state.
  down_write(&disk->lookup_sem);
  struct disk_part_iter piter;
  // Empty partitions are included, or they would be left behind. The walk goes from the highest
  // number down, and the whole disk follows after the loop.
  disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY | DISK_PITER_REVERSE);
  while (struct disk_part *part = disk_part_iter_next(&piter)) {
    invalidate_partition(disk, part->number);
    disk_part_delete(part);
  }
  disk_part_iter_exit(&piter);
  invalidate_partition(disk, 0);
  disk->flags &= ~DISK_ONLINE;
  set_capacity(disk, 0);
  up_write(&disk->lookup_sem);

  struct device *ddev = disk_to_dev(disk);
  // The backing device goes with its disk: a new disk may take the same number.
  if (!(disk->flags & DISK_HIDDEN)) {
    sysfs_remove_link(&ddev->kobj, "bdi");
    if (disk->queue && disk->queue->bdi) bdi_detach(disk->queue->bdi);
  }
  if (disk->queue)
    queue_sysfs_unregister(disk);
  else
    WARN_ON(1);
  if (!(disk->flags & DISK_HIDDEN)) blk_unregister_region(disk_devt(disk), (unsigned long)disk->minor_count);
  // The number is given up in two steps: forgotten here, and freed only in disk_release when the
  // last reference goes.
  disk_part_number_forget(disk_devt(disk));
  kobject_put(disk->whole.holders_kobj);
  disk->whole.holders_kobj = nullptr;
  kobject_put(disk->slaves_kobj);
  disk->slaves_kobj = nullptr;
  disk->whole.stats = {};
  disk->whole.stats_stamp = 0;
  if (block_depr_kobj) sysfs_remove_link(block_depr_kobj, dev_name(ddev));
  device_del(ddev);
}

// ---- partitions by number ---------------------------------------------------------------------------

struct disk_part *disk_part_by_index(struct gendisk *disk, int partno) {
  rcu_read_lock();
  struct disk_part *part = disk_part_slot(disk, partno);
  // The reference is taken inside the RCU section, while the entry cannot be freed. The caller
  // must drop it with put_device.
  if (part) get_device(&part->dev);
  rcu_read_unlock();
  return part;
}

// ---- read-only state and capacity -------------------------------------------------------------------

namespace {

void set_disk_ro_uevent(struct gendisk *disk, int ro) {
  char event[] = "DISK_RO=1";
  char *envp[] = {event, nullptr};
  // Index 8 is the digit after "DISK_RO=", so a zero flag sends "DISK_RO=0".
  if (!ro) event[8] = '0';
  kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

} // namespace

void set_disk_ro(struct gendisk *disk, int flag) {
  if (disk->whole.read_only != flag) {
    set_disk_ro_uevent(disk, flag);
    disk->whole.read_only = flag;
  }
  struct disk_part_iter piter;
  // Runs even if the whole disk already had this flag, because set_device_ro can have changed a
  // single partition.
  disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
  while (struct disk_part *part = disk_part_iter_next(&piter)) part->read_only = flag;
  disk_part_iter_exit(&piter);
}

void set_device_ro(struct bdev *bdev, int flag) {
  if (bdev->bd_part_rec) bdev->bd_part_rec->read_only = flag;
}

bool bdev_read_only(struct bdev *bdev) {
  // A device without a partition record counts as writable.
  if (!bdev || !bdev->bd_part_rec) return false;
  return bdev->bd_part_rec->read_only != 0;
}

bool set_capacity_revalidate_and_notify(struct gendisk *disk, u64 size, bool update_bdev) {
  u64 capacity = get_capacity(disk);
  set_capacity(disk, size);
  if (update_bdev) revalidate_disk_size(disk, true);
  // The event is sent only for a change between two nonzero sizes: 2048 to 4096 sectors reports
  // RESIZE=1 and returns true, while 0 to 4096 or 4096 to 0 stays silent and returns false.
  if (capacity != size && capacity != 0 && size != 0) {
    char event[] = "RESIZE=1";
    char *envp[] = {event, nullptr};
    kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
    return true;
  }
  return false;
}

const char *bdevname(struct bdev *bdev, char *buf) {
  return disk_name_format(bdev->bd_gendisk, bdev->bd_part_number, buf);
}

// ---- start-up -------------------------------------------------------------------------------------------

namespace {

int genhd_setup(void) {
  // Set before class_register, so the class has its directory from the moment it is registered.
  block_class.devnum_dir = dev_block_dir;
  int err = class_register(&block_class);
  if (err) return err;
  err = blk_majors_setup();
  if (err) return err;
  register_blkdev(BLOCK_EXT_MAJOR, "blkext");
  block_depr_kobj = kobject_create_and_add("block", nullptr);
  return 0;
}

} // namespace

// The subsystem stage runs before ordinary device initcalls, so the class and the "block"
// directory are there when built-in drivers add disks.
subsys_initcall(genhd_setup);
