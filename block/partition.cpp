// Partition devices: adding and deleting them, their attributes and
// uevent keys, the partition requests of the block-device ioctl, and the
// rescan that turns a partition-table scan into devices.
#include "nolvo/bdev.h"
#include "nolvo/blkdev.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/kernel.h"
#include "nolvo/kobject.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/workqueue.h"
#include "disk_internal.h"
#include "part_table.h"

namespace {

// A partition with what its final release needs.
struct part_record {
  struct disk_part part;
  // Lives in the record so that freeing a partition needs no allocation.
  struct rcu_work_item free_work;
};

struct part_record *to_record(struct disk_part *part) { return container_of(part, struct part_record, part); }

ssize_t partition_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", dev_to_part(dev)->number);
}
ssize_t start_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->first_sector);
}
ssize_t size_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->sector_count);
}
ssize_t ro_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", dev_to_part(dev)->read_only ? 1 : 0);
}
ssize_t alignment_offset_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct disk_part *part = dev_to_part(dev);
  return sysfs_emit(buf, "%u\n", part_alignment_offset(part_to_disk(part)->queue, part->first_sector));
}
ssize_t discard_alignment_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct disk_part *part = dev_to_part(dev);
  return sysfs_emit(buf, "%u\n", part_discard_alignment(part_to_disk(part)->queue, part->first_sector));
}

struct device_attribute_file dev_attr_partition = {{"partition", 0444}, partition_show, nullptr};
struct device_attribute_file dev_attr_start = {{"start", 0444}, start_show, nullptr};
struct device_attribute_file dev_attr_size = {{"size", 0444}, size_show, nullptr};
struct device_attribute_file dev_attr_ro = {{"ro", 0444}, ro_show, nullptr};
struct device_attribute_file dev_attr_alignment_offset = {{"alignment_offset", 0444}, alignment_offset_show, nullptr};
struct device_attribute_file dev_attr_discard_alignment = {{"discard_alignment", 0444}, discard_alignment_show,
                                                           nullptr};
struct device_attribute_file dev_attr_stat = {{"stat", 0444}, part_stat_show, nullptr};
struct device_attribute_file dev_attr_inflight = {{"inflight", 0444}, part_inflight_show, nullptr};

struct sysfs_attribute *part_attrs[] = {
    &dev_attr_partition.attr,        &dev_attr_start.attr,
    &dev_attr_size.attr,             &dev_attr_ro.attr,
    &dev_attr_alignment_offset.attr, &dev_attr_discard_alignment.attr,
    &dev_attr_stat.attr,             &dev_attr_inflight.attr,
    nullptr,
};
const struct sysfs_attribute_group part_attr_group = {.attrs = part_attrs};
const struct sysfs_attribute_group *part_attr_groups[] = {&part_attr_group, nullptr};

int part_uevent(struct device *dev, struct uevent_env *env) {
  struct disk_part *part = dev_to_part(dev);
  add_uevent_var(env, "PARTN=%u", part->number);
  // The key is left out when there is no meta information, as for partitions added through
  // bdev_part_add, or when the name is empty.
  if (part->meta && part->meta->volume_name[0]) add_uevent_var(env, "PARTNAME=%s", part->meta->volume_name);
  return 0;
}

// Runs when the last device reference goes, and frees the number, the meta information and the
// record. disk_part_add also gets here on failures after device_initialize, with users still
// zeroed if percpu_ref_init was not reached.
void part_release(struct device *dev) {
  struct disk_part *part = dev_to_part(dev);
  disk_part_number_free(dev->devt);
  percpu_ref_exit(&part->users);
  kfree(part->meta);
  kfree(to_record(part));
}

// After the grace period: the partition leaves its disk for good.
void part_free_work(struct work_item *work) {
  struct part_record *rec = container_of(to_rcu_work(work), struct part_record, free_work);
  struct disk_part *part = &rec->part;
  // Gives back the disk reference that disk_part_delete took; the disk had to outlive the
  // reference release, which reads its partition table.
  put_device(part->dev.parent);
  part->first_sector = 0;
  part->sector_count = 0;
  part->stats = {};
  // Drops the reference held since device_initialize. If someone still holds another, the record
  // lives on with zero size.
  put_device(&part->dev);
}

// Called once the last user is gone after percpu_ref_kill. This may be a context that can't sleep,
// so the final puts are left to a work item.
void disk_part_ref_release(struct percpu_ref *ref) {
  struct disk_part *part = container_of(ref, struct disk_part, users);
  struct gendisk *disk = part_to_disk(part);
  struct disk_part_table *table = rcu_dereference(disk->parts);
  // The cached lookup may still point at this partition. It is cleared before the grace period
  // starts, so readers that already picked it up are waited for.
  if (table) rcu_assign_pointer(table->last_hit, nullptr);
  struct part_record *rec = to_record(part);
  INIT_RCU_WORK(&rec->free_work, part_free_work);
  queue_rcu_work(system_wq, &rec->free_work);
}

} // namespace

const struct device_type partition_device_type = {
    .name = "partition",
    .groups = part_attr_groups,
    .uevent = part_uevent,
    .release = part_release,
};

unsigned int part_alignment_offset(struct request_queue *q, u64 start) {
  if (!q) return 0;
  unsigned int g = max(q->limits.phys_block, q->limits.min_io);
  if (g < 512) return 0;
  unsigned int rem = (unsigned int)(start % (g / 512)) * 512;
  // Bytes from start to the next aligned position. With g = 4096 and no offset, start 63 leaves 63
  // % 8 = 7 sectors, or 3584 bytes, giving 512; start 2048 gives 0. Adding g first keeps the
  // subtraction from going below zero.
  return (g + q->limits.align_offset - rem) % g;
}

unsigned int part_discard_alignment(struct request_queue *q, u64 start) {
  if (!q || !blk_queue_flag_test(q, QUEUE_FLAG_CAN_DISCARD) || q->limits.discard_grain < 512) return 0;
  unsigned int d = q->limits.discard_grain / 512;
  // Worked out in sectors and then turned into bytes: with a 1 MiB grain d is 2048, so start 63
  // gives 1985 sectors, or 1016320 bytes. The grain test above keeps d from being zero.
  return (unsigned int)((d + q->limits.discard_offset / 512 - start % d) % d) * 512;
}

// Builds the partition's device and publishes it in the disk's table as the last step before the
// uevent. The range is not checked against the capacity or other partitions; callers do that.
// Returns the partition or an error pointer, not null.
struct disk_part *disk_part_add(struct gendisk *disk, int partno, u64 start, u64 len,
                                const struct disk_part_meta *meta) {
  struct request_queue *q = disk->queue;
  if (q) {
    if (q->limits.zone_model == BLK_ZONED_HA) {
      pr_info("%s: disabling host aware zoned block device support due to partitions\n", disk->name);
      // The change is made to the disk's own queue and is not undone if adding the partition fails
      // further down.
      q->limits.zone_model = BLK_ZONED_NONE;
    } else if (q->limits.zone_model == BLK_ZONED_HM) {
      pr_warn("%s: partitions not supported on host managed zoned block device\n", disk->name);
      return (struct disk_part *)ERR_PTR(-ENXIO);
    }
  }
  int err = disk_part_table_grow(disk, partno);
  if (err) return (struct disk_part *)ERR_PTR(err);
  // Read after the grow call, so that the lookup uses the table as it stands then.
  struct disk_part_table *table = disk->parts;
  if (table->slots[partno]) return (struct disk_part *)ERR_PTR(-EBUSY);

  auto *rec = (struct part_record *)kzalloc(sizeof(struct part_record), GFP_KERNEL);
  if (!rec) return (struct disk_part *)ERR_PTR(-EBUSY);
  struct disk_part *part = &rec->part;
  part->first_sector = start;
  part->sector_count = len;
  part->number = partno;
  part->read_only = disk->whole.read_only;
  if (meta) {
    // A copy, since the scan state that meta points into is freed when the rescan ends.
    part->meta = (struct disk_part_meta *)kmemdup(meta, sizeof(*meta), GFP_KERNEL);
    if (!part->meta) {
      // The device is not initialised yet, so the record is freed directly; from device_initialize
      // on, failures must go through put_device.
      kfree(rec);
      return (struct disk_part *)ERR_PTR(-ENOMEM);
    }
  }
  struct device *ddev = disk_to_dev(disk);
  struct device *pdev = &part->dev;
  char name[DISK_NAME_LEN];
  dev_set_name(pdev, "%s", disk_name_format(disk, partno, name));
  pdev->class_ = ddev->class_;
  pdev->type = &partition_device_type;
  pdev->parent = ddev;
  device_initialize(pdev);
  dev_t devt;
  err = disk_part_number_alloc(part, &devt);
  if (err) {
    put_device(pdev);  // the release frees the meta information and the record
    return (struct disk_part *)ERR_PTR(err);
  }
  pdev->devt = devt;
  // Holds back the add event from device_add, so that listeners don't see the partition before its
  // "holders" directory exists.
  pdev->kobj.uevent_suppress = true;
  err = device_add(pdev);
  if (err) {
    put_device(pdev);
    return (struct disk_part *)ERR_PTR(err);
  }
  part->holders_kobj = kobject_create_and_add("holders", &pdev->kobj);
  if (!part->holders_kobj) {
    err = -ENOMEM;
    goto out_del;
  }
  pdev->kobj.uevent_suppress = false;
  if (percpu_ref_init(&part->users, disk_part_ref_release, 0, GFP_KERNEL)) {
    err = -ENOMEM;
    goto out_holders;
  }
  // From here lookups can find the partition, so its fields, device and user count must be ready
  // by now.
  rcu_assign_pointer(table->slots[partno], part);
  // Sends the event held back above, unless the disk itself is still suppressing its own.
  if (!ddev->kobj.uevent_suppress) kobject_uevent(&pdev->kobj, KOBJ_ADD);
  return part;
out_holders:
  kobject_put(part->holders_kobj);
  part->holders_kobj = nullptr;
out_del:
  // device_del undoes device_add, and put_device then lets part_release free the record.
  device_del(pdev);
  put_device(pdev);
  return (struct disk_part *)ERR_PTR(err);
}

// Takes the partition out of sight and starts its release. The memory goes later, through
// disk_part_ref_release, a grace period and part_free_work, so requests in flight can finish.
void disk_part_delete(struct disk_part *part) {
  struct gendisk *disk = part_to_disk(part);
  struct disk_part_table *table = disk->parts;
  if (!table || part->number >= table->slot_count) return;
  // Keeps the disk, and with it the table that disk_part_ref_release reads, until part_free_work
  // puts it.
  get_device(disk_to_dev(disk));
  // Cleared before the device goes, so new lookups through the table no longer find the partition.
  rcu_assign_pointer(table->slots[part->number], nullptr);
  kobject_put(part->holders_kobj);
  part->holders_kobj = nullptr;
  device_del(&part->dev);
  disk_part_number_forget(part->dev.devt);
  // Comes last, because with no users left the release may be called at once.
  percpu_ref_kill(&part->users);
}

bool disk_part_overlaps(struct gendisk *disk, u64 start, u64 len, int skip) {
  bool overlap = false;
  struct disk_part_iter piter;
  // Empty partitions are visited too: one of zero length still overlaps when its start lies
  // strictly inside the range.
  disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
  while (struct disk_part *part = disk_part_iter_next(&piter)) {
    if (part->number == skip) continue;
    // Ends are exclusive, so neighbours may touch: with a partition at 2048 of 1000 sectors, a
    // range starting at 3048 is free and one starting at 3047 is not.
    if (start < part->first_sector + part->sector_count && start + len > part->first_sector) {
      overlap = true;
      break;
    }
  }
  disk_part_iter_exit(&piter);
  return overlap;
}

int bdev_part_add(struct bdev *bdev, int partno, u64 start, u64 len) {
  struct gendisk *disk = bdev->bd_gendisk;
  // Held across both the check and the add, so two requests can't both find the same range free.
  mutex_lock(&bdev->bd_mutex);
  int ret = 0;
  // No partition has number -1, so none is skipped.
  if (disk_part_overlaps(disk, start, len, -1)) {
    ret = -EBUSY;
  } else {
    struct disk_part *part = disk_part_add(disk, partno, start, len, nullptr);
    if (IS_ERR(part)) ret = (int)PTR_ERR(part);
  }
  mutex_unlock(&bdev->bd_mutex);
  return ret;
}

int bdev_part_delete(struct bdev *bdev, int partno) {
  struct gendisk *disk = bdev->bd_gendisk;
  struct bdev *pbdev = bdget_disk(disk, partno);
  if (!pbdev) return -ENXIO;
  int ret;
  // The partition's mutex is taken before the whole disk's, as in bdev_part_resize; taking them in
  // opposite orders could deadlock.
  mutex_lock(&pbdev->bd_mutex);
  mutex_lock(&bdev->bd_mutex);
  struct disk_part *part = disk_part_by_index(disk, partno);
  if (!part) {
    ret = -ENXIO;
  } else {
    // Tested under the partition's mutex; a partition that is open is left alone.
    if (pbdev->bd_open_count) {
      ret = -EBUSY;
    } else {
      // Dirty data is written out before the cache is dropped and while the partition can still
      // take the writes.
      fsync_bdev(pbdev);
      invalidate_bdev(pbdev);
      disk_part_delete(part);
      ret = 0;
    }
    // Drops the reference from the lookup, which kept part valid through disk_part_delete.
    put_device(&part->dev);
  }
  mutex_unlock(&bdev->bd_mutex);
  mutex_unlock(&pbdev->bd_mutex);
  bdput(pbdev);
  return ret;
}

// Changes the length alone: start must repeat the current first sector, otherwise the result is
// -EINVAL.
int bdev_part_resize(struct bdev *bdev, int partno, u64 start, u64 len) {
  struct gendisk *disk = bdev->bd_gendisk;
  struct disk_part *part = disk_part_by_index(disk, partno);
  if (!part) return -ENXIO;
  int ret;
  struct bdev *pbdev = bdev_get_for_partition(part);
  if (!pbdev) {
    put_device(&part->dev);
    return -ENOMEM;
  }
  mutex_lock(&pbdev->bd_mutex);
  mutex_lock(&bdev->bd_mutex);
  if (start != part->first_sector) {
    ret = -EINVAL;
  } else if (disk_part_overlaps(disk, start, len, partno)) {
    ret = -EBUSY;
  } else {
    part->sector_count = len;
    // The partition and its block device each carry a size, and both are updated under the two
    // mutexes so they agree.
    bd_set_nr_sectors(pbdev, len);
    ret = 0;
  }
  mutex_unlock(&bdev->bd_mutex);
  mutex_unlock(&pbdev->bd_mutex);
  bdput(pbdev);
  put_device(&part->dev);
  return ret;
}

// Deletes the disk's partitions ahead of a new scan, or none of them if one is open.
int disk_parts_drop(struct bdev *bdev) {
  if (bdev->bd_part_opens) return -EBUSY;
  struct gendisk *disk = bdev->bd_gendisk;
  fsync_bdev(bdev);
  invalidate_bdev(bdev);
  struct disk_part_iter piter;
  disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
  while (struct disk_part *part = disk_part_iter_next(&piter)) disk_part_delete(part);
  disk_part_iter_exit(&piter);
  return 0;
}

bool disk_native_capacity_unlock(struct gendisk *disk) {
  // The flag allows this once per disk, so a caller that rescans on -EAGAIN can't be sent round
  // for ever.
  if (disk->ops && disk->ops->unlock_native_capacity && !(disk->flags & DISK_NATIVE_CAPACITY_UNLOCKED)) {
    // Finishes the line that the caller's pr_warn left open after its comma, as does "truncated"
    // below.
    pr_cont("enabling native capacity\n");
    disk->ops->unlock_native_capacity(disk);
    disk->flags |= DISK_NATIVE_CAPACITY_UNLOCKED;
    return true;
  }
  pr_cont("truncated\n");
  return false;
}

// Scans the table and adds what it finds. -EAGAIN means that the disk's capacity was just unlocked
// and the scan should be repeated; partitions added before that stay in place. A table that can't
// be read gives -EIO, and no table at all gives 0.
int disk_parts_scan_add(struct gendisk *disk, struct bdev *bdev) {
  if (!disk_part_scan_enabled(disk)) return 0;
  struct part_scan_state *state = part_table_scan(disk, bdev);
  if (!state) return 0;
  if (IS_ERR(state)) {
    if (PTR_ERR(state) == -ENOSPC) {
      pr_warn("%s: partition table beyond EOD, ", disk->name);
      if (disk_native_capacity_unlock(disk)) return -EAGAIN;
    }
    return -EIO;
  }
  if (disk->queue && disk->queue->limits.zone_model == BLK_ZONED_HM) {
    pr_warn("%s: ignoring partition table on host managed zoned block device\n", disk->name);
    part_scan_state_free(state);
    return 0;
  }
  // A table can be recognised although some read went past the end, for instance when the
  // alternate GPT's entries run off the disk. If no capacity can be unlocked, the scan result is
  // used as it is.
  if (state->beyond_end) {
    pr_warn("%s: partition table partially beyond EOD, ", disk->name);
    if (disk_native_capacity_unlock(disk)) {
      part_scan_state_free(state);
      return -EAGAIN;
    }
  }
  kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
  int highest = 0;
  for (int p = 1; p < state->slot_limit; p++)
    if (state->slots[p].length) highest = p;
  // Grows the table once for the highest number. The result can be ignored, because disk_part_add
  // grows it again as needed and reports failure.
  disk_part_table_grow(disk, highest);
  int ret = 0;
  for (int p = 1; p < state->slot_limit; p++) {
    u64 from = state->slots[p].first, size = state->slots[p].length;
    if (!size) continue;
    // Read afresh for each partition. The ranges in the slots come from the disk and were not
    // checked against the capacity in every reader.
    u64 capacity = get_capacity(disk);
    if (from >= capacity) {
      pr_warn("%s: p%d start %llu is beyond EOD, ", disk->name, p, (unsigned long long)from);
      if (disk_native_capacity_unlock(disk)) {
        ret = -EAGAIN;
        break;
      }
      // A partition that starts past the end has no usable sector and is skipped; the others are
      // still added.
      continue;
    }
    if (from + size > capacity) {
      pr_warn("%s: p%d size %llu extends beyond EOD, ", disk->name, p, (unsigned long long)size);
      if (disk_native_capacity_unlock(disk)) {
        ret = -EAGAIN;
        break;
      }
      // Cut to fit rather than refused: with capacity 1000, a partition at 900 of 200 sectors gets
      // 100.
      size = capacity - from;
    }
    struct disk_part *part = disk_part_add(disk, p, from, size, &state->slots[p].meta);
    // One failure doesn't stop the rest or change the result. -ENXIO is not logged here because
    // disk_part_add has already warned about the zoned device.
    if (IS_ERR(part) && PTR_ERR(part) != -ENXIO)
      pr_err(" %s: p%d could not be added: %ld\n", disk->name, p, -PTR_ERR(part));
  }
  part_scan_state_free(state);
  return ret;
}
