// Disks: the disk record, its whole-disk and partition records and the
// driver's operations, as far as bio submission and I/O accounting read
// them.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/atomic.h"

#define DISK_NAME_LEN 32

struct bio;
struct request_queue;

// Counters of a partition, per statistics group (0 read, 1 write, 2
// discard, 3 flush).
struct disk_stats {
  u64 nsecs[4];
  unsigned long sectors[4];
  unsigned long ios[4];
  unsigned long merges[4];
  unsigned long io_ticks;
  long in_flight[2];  // reads, writes
};

struct disk_part {
  u64 first_sector;
  u64 sector_count;
  unsigned long stats_stamp;  // jiffies of the last busy-time update
  struct disk_stats stats;
  int read_only;
  int number;                 // 0 for the whole disk
};

// Slot n holds partition n; slot 0 the whole disk.
struct disk_part_table {
  int slot_count;
  struct disk_part *last_hit;
  struct disk_part *slots[];
};

// The driver's operations; a submit routine makes the driver bio-based.
struct disk_ops {
  u32 (*submit_bio)(struct bio *bio);
};

// Disk flag bits.
#define DISK_REMOVABLE 0x1
#define DISK_ONLINE 0x10

struct gendisk {
  char name[DISK_NAME_LEN];  // NUL-terminated
  struct disk_part_table *parts;
  struct disk_part whole;
  const struct disk_ops *ops;
  struct request_queue *queue;
  void *driver_data;
  int flags;
};

static inline u64 get_capacity(const struct gendisk *disk) { return disk->whole.sector_count; }
static inline void set_capacity(struct gendisk *disk, u64 sectors) { disk->whole.sector_count = sectors; }
// Partition n of the disk, or none (no reference taken).
struct disk_part *disk_part_slot(struct gendisk *disk, int partno);
// The partition that holds the sector, else the whole disk.
struct disk_part *disk_part_for_sector(struct gendisk *disk, u64 sector);
// Partition references for statistics.
void disk_part_get(struct disk_part *part);
void disk_part_put(struct disk_part *part);
// "NAME" for partition 0, else "NAMEN" or "NAMEpN" when the name ends in a digit.
const char *disk_name(const struct gendisk *disk, int partno, char *buf);
