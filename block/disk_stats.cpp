// Disk statistics and the text views of disks: the attributes of a disk's
// device, the "stat" and "inflight" lines of disks and partitions, and the
// /proc files "partitions" and "diskstats".
#include "nolvo/badblocks.h"
#include "nolvo/gendisk.h"
#include "nolvo/printk.h"

#include "nolvo/blk_mq.h"
#include "nolvo/blkdev.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/math64.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/sysfs.h"
#include "disk_internal.h"

void disk_part_stat_sum(struct disk_part *part, struct disk_part_stats *stat) {
  *stat = part->stats;
  stat->in_flight[0] = stat->in_flight[1] = 0;
}

namespace {

unsigned int in_flight_of(long count) { return count < 0 ? 0 : (unsigned int)count; }

// 64-bit nanoseconds as milliseconds, truncated to 32 bits.
unsigned int ns_to_ms32(u64 ns) { return (unsigned int)div_u64(ns, 1000000); }

} // namespace

unsigned int disk_part_in_flight(struct disk_part *part) {
  struct request_queue *q = part_to_disk(part)->queue;
  if (q && queue_is_mq(q)) return mq_count_inflight(q, part);
  return in_flight_of(part->stats.in_flight[0] + part->stats.in_flight[1]);
}

void disk_part_in_flight_rw(struct disk_part *part, unsigned int inflight[2]) {
  struct request_queue *q = part_to_disk(part)->queue;
  if (q && queue_is_mq(q)) {
    mq_count_inflight_rw(q, part, inflight);
    return;
  }
  inflight[0] = in_flight_of(part->stats.in_flight[0]);
  inflight[1] = in_flight_of(part->stats.in_flight[1]);
}

ssize_t part_stat_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  struct disk_part *part = dev_to_part(dev);
  struct disk_part_stats stat;
  disk_part_stat_sum(part, &stat);
  unsigned int inflight = disk_part_in_flight(part);
  return sysfs_emit(buf,
                    "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u %8lu %8lu %8llu %8u %8lu %8u\n",
                    stat.ios[0], stat.merges[0], (unsigned long long)stat.sectors[0], ns_to_ms32(stat.nsecs[0]),
                    stat.ios[1], stat.merges[1], (unsigned long long)stat.sectors[1], ns_to_ms32(stat.nsecs[1]),
                    inflight, jiffies_to_msecs(stat.io_ticks),
                    ns_to_ms32(stat.nsecs[0] + stat.nsecs[1] + stat.nsecs[2] + stat.nsecs[3]), stat.ios[2],
                    stat.merges[2], (unsigned long long)stat.sectors[2], ns_to_ms32(stat.nsecs[2]), stat.ios[3],
                    ns_to_ms32(stat.nsecs[3]));
}

ssize_t part_inflight_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  unsigned int inflight[2];
  disk_part_in_flight_rw(dev_to_part(dev), inflight);
  return sysfs_emit(buf, "%8u %8u\n", inflight[0], inflight[1]);
}

// ---- the disk's attributes ---------------------------------------------------------------------

namespace {

struct gendisk *attr_disk(struct device *dev) { return dev_to_disk(dev); }

ssize_t range_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", attr_disk(dev)->minor_count);
}
ssize_t ext_range_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", disk_max_parts(attr_disk(dev)));
}
ssize_t removable_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", (attr_disk(dev)->flags & DISK_REMOVABLE) ? 1 : 0);
}
ssize_t hidden_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", (attr_disk(dev)->flags & DISK_HIDDEN) ? 1 : 0);
}
ssize_t ro_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", attr_disk(dev)->whole.read_only ? 1 : 0);
}
ssize_t size_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%llu\n", (unsigned long long)get_capacity(attr_disk(dev)));
}
ssize_t alignment_offset_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct request_queue *q = attr_disk(dev)->queue;
  if (!q) return sysfs_emit(buf, "0\n");
  return sysfs_emit(buf, "%d\n", q->limits.misaligned_flag ? -1 : (int)q->limits.align_offset);
}
ssize_t discard_alignment_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct request_queue *q = attr_disk(dev)->queue;
  if (!q) return sysfs_emit(buf, "0\n");
  return sysfs_emit(buf, "%d\n", q->limits.discard_misaligned_flag ? -1 : (int)q->limits.discard_offset);
}
ssize_t capability_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%x\n", attr_disk(dev)->flags);
}
ssize_t badblocks_attr_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct gendisk *disk = attr_disk(dev);
  if (!disk->bad_blocks) return sysfs_emit(buf, "\n");
  return badblocks_show(disk->bad_blocks, buf, 0);
}
ssize_t badblocks_attr_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t len) {
  struct gendisk *disk = attr_disk(dev);
  if (!disk->bad_blocks) return -ENXIO;
  return badblocks_store(disk->bad_blocks, buf, len, 0);
}

struct device_attribute_file dev_attr_range = {{"range", 0444}, range_show, nullptr};
struct device_attribute_file dev_attr_ext_range = {{"ext_range", 0444}, ext_range_show, nullptr};
struct device_attribute_file dev_attr_removable = {{"removable", 0444}, removable_show, nullptr};
struct device_attribute_file dev_attr_hidden = {{"hidden", 0444}, hidden_show, nullptr};
struct device_attribute_file dev_attr_ro = {{"ro", 0444}, ro_show, nullptr};
struct device_attribute_file dev_attr_size = {{"size", 0444}, size_show, nullptr};
struct device_attribute_file dev_attr_alignment_offset = {{"alignment_offset", 0444}, alignment_offset_show, nullptr};
struct device_attribute_file dev_attr_discard_alignment = {{"discard_alignment", 0444}, discard_alignment_show,
                                                           nullptr};
struct device_attribute_file dev_attr_capability = {{"capability", 0444}, capability_show, nullptr};
struct device_attribute_file dev_attr_stat = {{"stat", 0444}, part_stat_show, nullptr};
struct device_attribute_file dev_attr_inflight = {{"inflight", 0444}, part_inflight_show, nullptr};
struct device_attribute_file dev_attr_badblocks = {{"badblocks", 0644}, badblocks_attr_show, badblocks_attr_store};

struct sysfs_attribute *disk_attrs[] = {
    &dev_attr_range.attr,      &dev_attr_ext_range.attr,         &dev_attr_removable.attr,
    &dev_attr_hidden.attr,     &dev_attr_ro.attr,                &dev_attr_size.attr,
    &dev_attr_alignment_offset.attr, &dev_attr_discard_alignment.attr, &dev_attr_capability.attr,
    &dev_attr_stat.attr,       &dev_attr_inflight.attr,          &dev_attr_badblocks.attr,
    nullptr,
};

// "badblocks" only for a disk that has a bad-block list.
u16 disk_attr_visible(struct kobject *kobj, struct sysfs_attribute *attr, int index) {
  struct gendisk *disk = dev_to_disk(kobj_to_dev(kobj));
  if (attr == &dev_attr_badblocks.attr && !disk->bad_blocks) return 0;
  return attr->mode;
}

const struct sysfs_attribute_group disk_attr_group = {.attr_visible = disk_attr_visible, .attrs = disk_attrs};

} // namespace

const struct sysfs_attribute_group *disk_attr_groups[] = {&disk_attr_group, &disk_events_attr_group, nullptr};

// ---- /proc/partitions and /proc/diskstats ------------------------------------------------------

namespace {

// Each reader walks the disks with an iterator of its own.
void *disk_seqf_start(struct seq_file *seqf, loff_t *pos) {
  auto *iter = (struct class_dev_iter *)seqf->private_data;
  class_dev_iter_init(iter, &block_class, nullptr, &disk_device_type);
  struct device *dev;
  loff_t skip = *pos;
  do {
    dev = class_dev_iter_next(iter);
    if (!dev) return nullptr;
  } while (skip--);
  return dev_to_disk(dev);
}

void *disk_seqf_next(struct seq_file *seqf, void *v, loff_t *pos) {
  ++*pos;
  struct device *dev = class_dev_iter_next((struct class_dev_iter *)seqf->private_data);
  return dev ? dev_to_disk(dev) : nullptr;
}

void disk_seqf_stop(struct seq_file *seqf, void *v) {
  class_dev_iter_exit((struct class_dev_iter *)seqf->private_data);
}

void *partitions_start(struct seq_file *seqf, loff_t *pos) {
  void *p = disk_seqf_start(seqf, pos);
  if (p && !*pos) seq_puts(seqf, "major minor  #blocks  name\n\n");
  return p;
}

int partitions_show(struct seq_file *seqf, void *v) {
  auto *disk = (struct gendisk *)v;
  if (!get_capacity(disk) || (disk->flags & DISK_NO_PART_LISTING)) return 0;
  if (!disk_max_parts(disk) && (disk->flags & DISK_REMOVABLE)) return 0;
  char buf[DISK_NAME_LEN];
  struct disk_part_iter piter;
  disk_part_iter_init(&piter, disk, DISK_PITER_INCL_PART0);
  while (struct disk_part *part = disk_part_iter_next(&piter))
    seq_printf(seqf, "%4d  %7d %10llu %s\n", MAJOR(part->dev.devt), MINOR(part->dev.devt),
               (unsigned long long)(part->sector_count >> 1), disk_name_format(disk, part->number, buf));
  disk_part_iter_exit(&piter);
  return 0;
}

int diskstats_show(struct seq_file *seqf, void *v) {
  auto *disk = (struct gendisk *)v;
  char buf[DISK_NAME_LEN];
  struct disk_part_iter piter;
  disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY_PART0);
  while (struct disk_part *part = disk_part_iter_next(&piter)) {
    struct disk_part_stats stat;
    disk_part_stat_sum(part, &stat);
    unsigned int inflight = disk_part_in_flight(part);
    seq_printf(seqf,
               "%4d %7d %s %lu %lu %lu %u %lu %lu %lu %u %u %u %u %lu %lu %lu %u %lu %u\n",
               MAJOR(part->dev.devt), MINOR(part->dev.devt), disk_name_format(disk, part->number, buf),
               stat.ios[0], stat.merges[0], stat.sectors[0], ns_to_ms32(stat.nsecs[0]), stat.ios[1],
               stat.merges[1], stat.sectors[1], ns_to_ms32(stat.nsecs[1]), inflight,
               jiffies_to_msecs(stat.io_ticks),
               ns_to_ms32(stat.nsecs[0] + stat.nsecs[1] + stat.nsecs[2] + stat.nsecs[3]), stat.ios[2],
               stat.merges[2], stat.sectors[2], ns_to_ms32(stat.nsecs[2]), stat.ios[3], ns_to_ms32(stat.nsecs[3]));
  }
  disk_part_iter_exit(&piter);
  return 0;
}

} // namespace

const struct seq_ops partitions_seq_ops = {
    .start = partitions_start,
    .stop = disk_seqf_stop,
    .next = disk_seqf_next,
    .show = partitions_show,
};

const struct seq_ops diskstats_seq_ops = {
    .start = disk_seqf_start,
    .stop = disk_seqf_stop,
    .next = disk_seqf_next,
    .show = diskstats_show,
};

namespace {

int disk_proc_setup(void) {
  proc_create_seq_private("diskstats", 0444, nullptr, &diskstats_seq_ops, sizeof(struct class_dev_iter), nullptr);
  proc_create_seq_private("partitions", 0444, nullptr, &partitions_seq_ops, sizeof(struct class_dev_iter), nullptr);
  return 0;
}

} // namespace

device_initcall(disk_proc_setup);

// ---- the boot-time listing -----------------------------------------------------------------------

void print_all_partitions(void) {
  struct class_dev_iter iter;
  class_dev_iter_init(&iter, &block_class, nullptr, &disk_device_type);
  while (struct device *dev = class_dev_iter_next(&iter)) {
    struct gendisk *disk = dev_to_disk(dev);
    if (!get_capacity(disk) || (disk->flags & DISK_NO_PART_LISTING)) continue;
    char buf[DISK_NAME_LEN];
    struct disk_part_iter piter;
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_PART0);
    while (struct disk_part *part = disk_part_iter_next(&piter)) {
      printk(KERN_INFO "%s%-10s %4u:%-4u %10llu %s\n", part->number ? "  " : "",
             disk_name_format(disk, part->number, buf), MAJOR(part->dev.devt), MINOR(part->dev.devt),
             (unsigned long long)(part->sector_count >> 1), part->meta ? part->meta->uuid : "");
    }
    disk_part_iter_exit(&piter);
  }
  class_dev_iter_exit(&iter);
}
