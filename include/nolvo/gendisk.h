// Disks: the disk record with its whole-disk record and its table of
// partitions, the driver's operations, their life from allocation to
// release, partition walks and lookups, names, read-only state, capacity
// changes; block majors and device numbers; the statistics and listing
// files.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/atomic.h"
#include "nolvo/device.h"
#include "nolvo/kdev_t.h"
#include "nolvo/percpu-refcount.h"
#include "nolvo/rcupdate.h"
#include "nolvo/rwsem.h"

#define DISK_NAME_LEN 32
// The most partitions a disk can have (and the most minors it can reserve).
#define DISK_MAX_PARTS 256

// The shared major of extended device numbers.
#define BLOCK_EXT_MAJOR 259
// The largest major register_blkdev accepts.
#define BLKDEV_MAJOR_MAX 511

struct bio;
struct bdev;
struct gendisk;
struct page;
struct module;
struct request_queue;
struct seq_file;
struct timing_state;
struct disk_events_state;
struct badblocks;

// Counters of a partition, per statistics group (0 read, 1 write, 2
// discard, 3 flush).  One processor: one record per partition.
struct disk_part_stats {
  u64 nsecs[4];                // time spent on completed requests
  unsigned long sectors[4];    // 512-byte sectors transferred
  unsigned long ios[4];        // completed requests
  unsigned long merges[4];     // requests merged into others
  unsigned long io_ticks;      // ticks with requests in flight
  long in_flight[2];           // reads, writes; queues without the multi-queue layer only
};

// The meta information a partition table gives a partition.
struct disk_part_meta {
  char uuid[37];
  char volume_name[64];
};

// One partition, or the whole disk (number 0).
struct disk_part {
  u64 first_sector;           // relative to the disk
  u64 sector_count;
  unsigned long stats_stamp;  // jiffies of the last busy-time update
  struct disk_part_stats stats;
  struct percpu_ref users;    // its release tears the partition down
  struct device dev;          // class "block": type "disk" or "partition"; holds the number
  struct kobject *holders_kobj;
  int read_only;
  int number;                 // 0 for the whole disk
  struct disk_part_meta *meta;
};

// Slot n holds partition n; slot 0 the whole disk.  Replaced as a whole
// under RCU; it only grows.
struct disk_part_table {
  struct rcu_entry rcu_head;
  int slot_count;
  struct disk_part *last_hit;
  struct disk_part *slots[];
};

struct hd_geometry;

// The driver's operations, in slot order; a submit routine makes the driver bio-based.
struct disk_ops {
  u32 (*submit_bio)(struct bio *bio);
  int (*open)(struct bdev *bdev, unsigned int mode);
  void (*release)(struct gendisk *disk, unsigned int mode);
  int (*rw_page)(struct bdev *bdev, u64 sector, struct page *page, unsigned int op);
  int (*ioctl)(struct bdev *bdev, unsigned int mode, unsigned int cmd, unsigned long arg);
  int (*ioctl_32bit)(struct bdev *bdev, unsigned int mode, unsigned int cmd, unsigned long arg);
  unsigned int (*check_events)(struct gendisk *disk, unsigned int clearing);
  void (*unlock_native_capacity)(struct gendisk *disk);
  int (*revalidate_disk)(struct gendisk *disk);
  int (*getgeo)(struct bdev *bdev, struct hd_geometry *geo);
  void (*swap_slot_free_notify)(struct bdev *bdev, unsigned long offset);
  int (*report_zones)(struct gendisk *disk, u64 sector, unsigned int nr_zones, void *cb, void *data);
  char *(*node_name)(struct gendisk *disk, u16 *mode);
  struct module *owner;
  const void *reservation_ops;
};
static_assert(__builtin_offsetof(struct disk_ops, rw_page) == 3 * sizeof(void *));
static_assert(__builtin_offsetof(struct disk_ops, revalidate_disk) == 8 * sizeof(void *));
static_assert(__builtin_offsetof(struct disk_ops, node_name) == 12 * sizeof(void *));

// Disk flag bits.
#define DISK_REMOVABLE 0x1
#define DISK_ONLINE 0x10
#define DISK_NO_PART_LISTING 0x20
#define DISK_EXT_NUMBERS 0x40
#define DISK_NATIVE_CAPACITY_UNLOCKED 0x80
#define DISK_BLOCK_EVENTS_ON_EXCL_WRITE 0x100
#define DISK_NO_PART_SCAN 0x200
#define DISK_HIDDEN 0x400

// Events a driver of removable media reports (event_caps, check_events).
#define DISK_EVENT_MEDIA_CHANGE 0x1
#define DISK_EVENT_EJECT_REQUEST 0x2
// Bits of `event_modes`: polled at the system default interval when the
// disk has none of its own; events reported to user space as uevents.
#define DISK_EVENT_FLAG_POLL 0x1
#define DISK_EVENT_FLAG_UEVENT 0x2

// Bits of `state_bits`.
#define DISK_STATE_RESCAN_DUE 0

struct gendisk {
  int major;                  // the disk's own number
  int base_minor;
  int minor_count;            // classic minors reserved, partitions included (0: extended only)
  char name[DISK_NAME_LEN];   // NUL-terminated
  u16 event_caps;
  u16 event_modes;
  struct disk_part_table *parts;
  struct disk_part whole;
  const struct disk_ops *ops;
  struct request_queue *queue;
  void *driver_data;
  int flags;                  // DISK_*
  unsigned long state_bits;   // DISK_STATE_*
  struct rwsem lookup_sem;    // "&disk->lookup_sem"
  struct kobject *slaves_kobj;
  struct timing_state *entropy;
  struct disk_events_state *events_state;
  int mem_node;
  struct badblocks *bad_blocks;
  bool queue_held;            // the disk holds a queue reference (taken when it was added)
};

static inline u64 get_capacity(const struct gendisk *disk) { return disk->whole.sector_count; }
static inline void set_capacity(struct gendisk *disk, u64 sectors) { disk->whole.sector_count = sectors; }
static inline dev_t disk_devt(const struct gendisk *disk) { return disk->whole.dev.devt; }
static inline struct device *disk_to_dev(struct gendisk *disk) { return &disk->whole.dev; }
static inline struct gendisk *dev_to_disk(struct device *dev) {
  return container_of(container_of(dev, struct disk_part, dev), struct gendisk, whole);
}
static inline struct disk_part *dev_to_part(struct device *dev) { return container_of(dev, struct disk_part, dev); }
// The disk of a partition record (whole or not).
static inline struct gendisk *part_to_disk(struct disk_part *part) {
  if (!part->number) return container_of(part, struct gendisk, whole);
  return dev_to_disk(part->dev.parent);
}
// The most partitions the disk allows: 256 with extended numbers, else its minors.
static inline int disk_max_parts(const struct gendisk *disk) {
  return (disk->flags & DISK_EXT_NUMBERS) ? DISK_MAX_PARTS : disk->minor_count;
}
// Whether the disk can hold partitions and has scanning enabled.
static inline bool disk_part_scan_enabled(const struct gendisk *disk) {
  return disk_max_parts(disk) > 1 && !(disk->flags & DISK_NO_PART_SCAN);
}

// The class of disks and partitions, and their device kinds.
extern struct device_class block_class;
extern const struct device_type disk_device_type;
extern const struct device_type partition_device_type;
// The top-level sysfs directory "block" (one link per disk).
extern struct kobject *block_depr_kobj;

// ---- life cycle ------------------------------------------------------------------------------------

// A new disk with one reference (not visible yet), or none.
struct gendisk *__alloc_disk_node(int minors, int node_id);
static inline struct gendisk *alloc_disk(int minors) { return __alloc_disk_node(minors, -1); }
// Publishes the disk (and registers its queue).
void device_add_disk(struct device *parent, struct gendisk *disk, const struct sysfs_attribute_group **groups);
static inline void add_disk(struct gendisk *disk) { device_add_disk(nullptr, disk, nullptr); }
void device_add_disk_no_queue_reg(struct device *parent, struct gendisk *disk);
// Takes the disk and its partitions offline.
void del_gendisk(struct gendisk *disk);
void put_disk(struct gendisk *disk);
// The driver module and a disk reference (none when either fails), and both dropped.
struct gendisk *get_disk_and_module(struct gendisk *disk);
void put_disk_and_module(struct gendisk *disk);

// ---- partitions --------------------------------------------------------------------------------------

// Partition n of the disk, or none (no reference taken; RCU section or a table kept alive).
struct disk_part *disk_part_slot(struct gendisk *disk, int partno);
// The partition with a device reference, or none.
struct disk_part *disk_part_by_index(struct gendisk *disk, int partno);
// The partition that holds the sector with a reference for I/O (dropped
// with disk_part_put), else the whole disk (RCU section).
struct disk_part *disk_part_for_sector(struct gendisk *disk, u64 sector);
bool disk_has_partitions(struct gendisk *disk);
// Drops the I/O reference of disk_part_for_sector.
void disk_part_put(struct disk_part *part);
// The table grown to hold partition n: 0, -EINVAL or -ENOMEM.
int disk_part_table_grow(struct gendisk *disk, int partno);

// Partition walks.
#define DISK_PITER_REVERSE 1
#define DISK_PITER_INCL_EMPTY 2
#define DISK_PITER_INCL_PART0 4
#define DISK_PITER_INCL_EMPTY_PART0 8
struct disk_part_iter {
  struct gendisk *disk;
  struct disk_part *current;  // the partition last returned, with a device reference
  int next_slot;
  int flags;
};
void disk_part_iter_init(struct disk_part_iter *piter, struct gendisk *disk, int flags);
struct disk_part *disk_part_iter_next(struct disk_part_iter *piter);
void disk_part_iter_exit(struct disk_part_iter *piter);

// ---- state -------------------------------------------------------------------------------------------

void set_disk_ro(struct gendisk *disk, int flag);
void set_device_ro(struct bdev *bdev, int flag);
static inline int get_disk_ro(const struct gendisk *disk) { return disk->whole.read_only; }
// The bdev's partition's read-only flag; false for none.
bool bdev_read_only(struct bdev *bdev);
// The new size (sectors) of the whole disk: true when a resize uevent was sent.
bool set_capacity_revalidate_and_notify(struct gendisk *disk, u64 size, bool update_bdev);

// ---- names -------------------------------------------------------------------------------------------

// "NAME" for partition 0, else "NAMEn", or "NAMEpn" when the name ends in a
// digit; cut to 32 bytes.  The buffer holds 32 bytes.
const char *disk_name_format(const struct gendisk *disk, int partno, char *buf);
const char *bdevname(struct bdev *bdev, char *buf);

// ---- majors and device numbers ---------------------------------------------------------------------

// The picked major for 0, else 0; -EBUSY, -EINVAL or -ENOMEM.
int register_blkdev(unsigned int major, const char *name);
void unregister_blkdev(unsigned int major, const char *name);
typedef struct kobject *(*blk_region_get_t)(dev_t dev, int *index, void *data);
typedef int (*blk_region_lock_t)(dev_t dev, void *data);
void blk_register_region(dev_t devt, unsigned long range, struct module *module, blk_region_get_t probe,
                         blk_region_lock_t lock, void *data);
void blk_unregister_region(dev_t devt, unsigned long range);
// The partition's device number (classic or extended): 0 or an error.
int disk_part_number_alloc(struct disk_part *part, dev_t *devt);
void disk_part_number_free(dev_t devt);
void disk_part_number_forget(dev_t devt);
// The online, visible disk that owns the number, with disk and module
// references, and the partition number; or none.
struct gendisk *disk_lookup_by_number(dev_t devt, int *partno);
// The number of a disk's partition by disk name, or 0.
dev_t blk_find_devt_by_name(const char *name, int partno);
// The lines of a major in /proc/devices ("%3d %s\n" per name).
void blkdev_majors_show(struct seq_file *seqf, unsigned int major);

// ---- statistics -----------------------------------------------------------------------------------

void disk_part_stat_sum(struct disk_part *part, struct disk_part_stats *stat);
unsigned int disk_part_in_flight(struct disk_part *part);
void disk_part_in_flight_rw(struct disk_part *part, unsigned int inflight[2]);
// The "stat" and "inflight" texts of a disk or partition device.
ssize_t part_stat_show(struct device *dev, struct device_attribute_file *attr, char *buf);
ssize_t part_inflight_show(struct device *dev, struct device_attribute_file *attr, char *buf);
extern const struct sysfs_attribute_group *disk_attr_groups[];
// Logs every listed disk and its partitions (before the root-mount panic).
void print_all_partitions(void);

// ---- media events and partition rescans -----------------------------------------------------------

// Media-change events: polling blocked (nested) around opens and
// unblocked (at once checked when `check_now`; resuming checks at the
// next interval); a check asked for now that clears the events in `mask`.
void disk_events_block(struct gendisk *disk);
void disk_events_unblock(struct gendisk *disk, bool check_now);
void disk_events_resume(struct gendisk *disk);
void disk_events_flush(struct gendisk *disk, unsigned int mask);
// Whether the medium behind the bdev's disk changed since the last call;
// when it did, the bdev's cached data is dropped and the partitions are
// rescanned at the next open.
bool bdev_check_media_change(struct bdev *bdev);
// Drops every partition of the whole-disk record: 0, or -EBUSY when one is in use.
int disk_parts_drop(struct bdev *bdev);
// Reads the partition table and adds the partitions: 0, -EAGAIN (rescan) or -EIO.
int disk_parts_scan_add(struct gendisk *disk, struct bdev *bdev);

// ---- neighbours ------------------------------------------------------------------------------------------

// The disk's entropy-source state, made at allocation (nothing on failure), and its release.
void disk_entropy_init(struct gendisk *disk);
void disk_entropy_free(struct gendisk *disk);
