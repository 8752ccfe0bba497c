// A published disk for the tests of disks, block devices and buffers: a
// multi-queue RAM disk (test_mq_disk.h) behind a disk allocated and added
// like a driver's, under a major of its own, with its block device open
// when asked.  A disk of the same kind can be registered at boot for the
// user-space suites ("test_disk.boot_sectors=N" makes "tdisk0", with poll
// queues, and registers the toy block filesystem "tdiskfs").
#pragma once

#include "nolvo/bdev.h"
#include "nolvo/gendisk.h"
#include "test_mq_disk.h"

struct test_disk {
  struct test_mq_disk md;
  struct disk_ops ops;
  struct gendisk *disk;
  unsigned int major;
};

struct test_disk_shape {
  int minors = 16;
  int flags = 0;               // DISK_* of the disk
  unsigned int lbs = 512;      // logical block size of the queue
  bool add = true;             // publish it
  bool poll_queues = false;    // read and poll queues of their own (three maps)
  bool idle_second_queue = false;  // two hardware queues, both maps on the first (the second serves no CPU)
};

// 0 or an error; the disk is named `name` and holds `sectors` sectors.
int test_disk_init(struct test_disk *td, const char *name, u64 sectors, const struct test_disk_shape &shape = {});
// Deletes the disk (when added), drops it, tears its queue down and gives the major back.
void test_disk_exit(struct test_disk *td);
// The disk's whole-device record opened with the mode (an error pointer on failure).
struct bdev *test_disk_open(struct test_disk *td, unsigned int mode, void *holder = nullptr);
// The RAM behind sector `sector`.
static inline unsigned char *test_disk_data(struct test_disk *td, u64 sector) { return td->md.data + (sector << 9); }
