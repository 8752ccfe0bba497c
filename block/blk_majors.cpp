// Block majors and device numbers: the table of majors with their driver
// names, the device-number map that finds the disk of a classic number,
// extended numbers on the shared major 259, and the lookups by number and
// by disk name.
#include "nolvo/gendisk.h"

#include "nolvo/bug.h"
#include "nolvo/devnum_map.h"
#include "nolvo/errno.h"
#include "nolvo/idr.h"
#include "nolvo/kernel.h"
#include "nolvo/kmod.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "disk_internal.h"

namespace {

constexpr unsigned int BLKDEV_MAJOR_HASH_SIZE = 255;
// The exclusive upper bound for idr_alloc: an extended index becomes the minor, so it has to fit
// in MINORBITS bits.
constexpr int NR_EXT_DEVT = 1 << MINORBITS;

// One chain node. Majors equal modulo 255 share a bucket, as 4 and 259 do, so each search compares
// the major too.
struct blkdev_major_entry {
  struct blkdev_major_entry *next;
  unsigned int major;
  char name[16];
};

struct blkdev_major_entry *blkdev_major_table[BLKDEV_MAJOR_HASH_SIZE];
// Guards the table and the device-number map.
DEFINE_MUTEX(blkdev_major_lock);
// Set by blk_majors_setup, which has to succeed before a range is added or a classic number is
// looked up.
struct devnum_map *blkdev_map;

// Extended minors, each mapped to the partition that owns it.
DEFINE_IDR(ext_devt_idr);
DEFINE_SPINLOCK(ext_devt_lock);

inline unsigned int major_to_index(unsigned int major) { return major % BLKDEV_MAJOR_HASH_SIZE; }

// A number nobody registered: ask for the module that would.
struct kobject *blkdev_region_probe(dev_t devt, int *partno, void *data) {
  // For 8:1 this asks for block-major-8-1 first and falls back to block-major-8 only when that
  // request fails.
  if (request_module("block-major-%d-%d", MAJOR(devt), MINOR(devt)) != 0)
    request_module("block-major-%d", MAJOR(devt));
  return nullptr;
}

} // namespace

int blk_majors_setup(void) {
  blkdev_map = devnum_map_init(blkdev_region_probe, &blkdev_major_lock);
  return blkdev_map ? 0 : -ENOMEM;
}

// ---- majors -----------------------------------------------------------------------------------------

int register_blkdev(unsigned int major, const char *name) {
  mutex_guard guard(&blkdev_major_lock);
  int ret = 0;
  // Major 0 asks for a free one: the scan runs from bucket 254 down to 1 and returns the index of
  // the first empty bucket, while a fixed major returns 0. A bucket filled by a larger major, such
  // as 259 in bucket 4, counts as taken.
  if (major == 0) {
    unsigned int index;
    for (index = BLKDEV_MAJOR_HASH_SIZE - 1; index > 0; index--)
      if (!blkdev_major_table[index]) break;
    if (index == 0) {
      printk("%s: failed to get major for %s\n", "register_blkdev", name);
      return -EBUSY;
    }
    major = index;
    ret = (int)major;
  }
  if (major > BLKDEV_MAJOR_MAX) {
    pr_err("%s: major requested (%u) is greater than the maximum (%u) for %s\n", "register_blkdev", major,
           BLKDEV_MAJOR_MAX, name);
    return -EINVAL;
  }
  auto *p = (struct blkdev_major_entry *)kmalloc(sizeof(struct blkdev_major_entry), GFP_KERNEL);
  if (!p) return -ENOMEM;
  p->major = major;
  strscpy(p->name, name, sizeof(p->name));
  p->next = nullptr;
  struct blkdev_major_entry **n;
  // The loop ends with n at the link to the same major or at the null link closing the chain, so a
  // new entry is stored through n with no special case for an empty bucket.
  for (n = &blkdev_major_table[major_to_index(major)]; *n; n = &(*n)->next)
    if ((*n)->major == major) break;
  if (*n) {
    printk("register_blkdev: cannot get major %u for %s\n", major, name);
    kfree(p);
    return -EBUSY;
  }
  *n = p;
  return ret;
}

void unregister_blkdev(unsigned int major, const char *name) {
  // Stays null when the major or the name does not match: nothing is unlinked then, and kfree of
  // null does nothing.
  struct blkdev_major_entry *p = nullptr;
  mutex_lock(&blkdev_major_lock);
  struct blkdev_major_entry **n;
  for (n = &blkdev_major_table[major_to_index(major)]; *n; n = &(*n)->next)
    if ((*n)->major == major) break;
  if (!*n || strcmp((*n)->name, name)) {
    WARN_ON(1);
  } else {
    p = *n;
    *n = p->next;
  }
  mutex_unlock(&blkdev_major_lock);
  kfree(p);
}

void blkdev_majors_show(struct seq_file *seqf, unsigned int major) {
  mutex_guard guard(&blkdev_major_lock);
  for (struct blkdev_major_entry *p = blkdev_major_table[major_to_index(major)]; p; p = p->next)
    if (p->major == major) seq_printf(seqf, "%3d %s\n", p->major, p->name);
}

// ---- classic ranges ---------------------------------------------------------------------------------

void blk_register_region(dev_t devt, unsigned long range, struct module *module, blk_region_get_t probe,
                         blk_region_lock_t lock, void *data) {
  devnum_map_add(blkdev_map, devt, range, module, probe, lock, data);
}

void blk_unregister_region(dev_t devt, unsigned long range) { devnum_map_remove(blkdev_map, devt, range); }

// ---- numbers of disks and partitions ---------------------------------------------------------------

int disk_part_number_alloc(struct disk_part *part, dev_t *devt) {
  struct gendisk *disk = part_to_disk(part);
  // Numbers inside the disk's own minor range are computed: with base_minor 16 and minor_count 16,
  // partition 3 gets minor 19, while partition 16 needs an extended number.
  if (part->number < disk->minor_count) {
    *devt = MKDEV((unsigned int)disk->major, (unsigned int)(disk->base_minor + part->number));
    return 0;
  }
  idr_preload(GFP_KERNEL);
  spin_lock_bh(&ext_devt_lock);
  int idx = idr_alloc(&ext_devt_idr, part, 0, NR_EXT_DEVT, GFP_NOWAIT);
  spin_unlock_bh(&ext_devt_lock);
  if (idx < 0) return idx == -ENOSPC ? -EBUSY : idx;
  *devt = MKDEV(BLOCK_EXT_MAJOR, (unsigned int)idx);
  return 0;
}

void disk_part_number_free(dev_t devt) {
  // Classic numbers come from arithmetic, not from the idr, so there is nothing to give back.
  if (MAJOR(devt) != BLOCK_EXT_MAJOR) return;
  spin_lock_bh(&ext_devt_lock);
  idr_remove(&ext_devt_idr, MINOR(devt));
  spin_unlock_bh(&ext_devt_lock);
}

void disk_part_number_forget(dev_t devt) {
  if (MAJOR(devt) != BLOCK_EXT_MAJOR) return;
  spin_lock_bh(&ext_devt_lock);
  // Storing null hides the partition from lookups but keeps the minor allocated, so no other
  // partition can get it before disk_part_number_free.
  idr_replace(&ext_devt_idr, nullptr, MINOR(devt));
  spin_unlock_bh(&ext_devt_lock);
}

// A returned disk carries a reference on itself and its module, which the caller drops with
// put_disk_and_module.
struct gendisk *disk_lookup_by_number(dev_t devt, int *partno) {
  struct gendisk *disk = nullptr;
  if (MAJOR(devt) != BLOCK_EXT_MAJOR) {
    struct kobject *kobj = devnum_map_lookup(blkdev_map, devt, partno);
    if (kobj) disk = dev_to_disk(kobj_to_dev(kobj));
  } else {
    spin_lock_bh(&ext_devt_lock);
    auto *part = (struct disk_part *)idr_find(&ext_devt_idr, MINOR(devt));
    // The reference is taken before the lock is released; otherwise the partition could leave the
    // idr and go away between the find and the get.
    if (part && get_disk_and_module(part_to_disk(part))) {
      *partno = part->number;
      disk = part_to_disk(part);
    }
    spin_unlock_bh(&ext_devt_lock);
  }
  if (!disk) return nullptr;
  // Deletion holds the semaphore for writing while it takes the disk down.
  down_read(&disk->lookup_sem);
  bool usable = (disk->flags & DISK_ONLINE) && !(disk->flags & DISK_HIDDEN);
  up_read(&disk->lookup_sem);
  if (!usable) {
    put_disk_and_module(disk);
    return nullptr;
  }
  return disk;
}

dev_t blk_find_devt_by_name(const char *name, int partno) {
  dev_t devt = 0;
  struct class_dev_iter iter;
  class_dev_iter_init(&iter, &block_class, nullptr, &disk_device_type);
  while (struct device *dev = class_dev_iter_next(&iter)) {
    struct gendisk *disk = dev_to_disk(dev);
    if (strcmp(dev_name(dev), name)) continue;
    if (partno < disk->minor_count) {
      // A classic number does not depend on the partition being there: with the disk at 8:16,
      // partno 3 gives 8:19.
      devt = MKDEV(MAJOR(dev->devt), MINOR(dev->devt) + (unsigned int)partno);
      break;
    }
    struct disk_part *part = disk_part_by_index(disk, partno);
    if (part) {
      devt = part->dev.devt;
      // The lookup handed out a reference, so the number is copied first and the partition
      // released after.
      put_device(&part->dev);
      break;
    }
  }
  class_dev_iter_exit(&iter);
  return devt;
}
