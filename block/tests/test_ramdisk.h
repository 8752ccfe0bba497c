// A bio-based RAM disk for the block layer's tests: it records every bio
// its submit routine receives, copies the data, and completes each bio at
// once, from its own kernel thread, or with a chosen error.
#pragma once

#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/gendisk.h"
#include "nolvo/wait.h"

struct test_ramdisk;

struct ramdisk_seen {
  unsigned long seq;  // rank among all bios every test disk saw
  struct bio *bio;
  u64 sector;
  unsigned int sectors;
  u32 op_flags;
  u8 partition_no;
  struct gendisk *disk;
};

struct test_ramdisk {
  struct gendisk disk;
  struct disk_ops ops;
  unsigned char *data;
  u64 sectors;
  // Driver behaviour.
  bool split;               // split each bio to the queue limits first
  bool deferred;            // complete from the kernel thread
  blk_status_t fail;        // complete with this status (0: do the I/O)
  // Called first for every bio; true when it took the bio over.
  bool (*hook)(struct test_ramdisk *rd, struct bio *bio);
  void *hook_data;
  // What the driver saw, in order.
  struct ramdisk_seen seen[64];
  unsigned int nseen;
  unsigned long submits;
  // Completion thread.
  struct task_struct *worker;
  struct wait_queue_head worker_wait;
  struct bio_fifo pending;
};

// 0 or an error; the disk is named `name` and holds `sectors` sectors.
int test_ramdisk_init(struct test_ramdisk *rd, const char *name, u64 sectors);
void test_ramdisk_exit(struct test_ramdisk *rd);
// A bio for the disk over `pages` freshly allocated pages (freed by test_bio_free).
struct bio *test_bio_alloc(struct test_ramdisk *rd, unsigned int op, u64 sector, unsigned int pages);
void test_bio_free(struct bio *bio);
// A bio's completion record: how often it completed and with which status.
struct test_done {
  int calls;
  blk_status_t status;
  bool quiet;
  unsigned long order;  // the completion's rank among all test completions
};
void test_done_end(struct bio *bio);  // on_complete storing into owner_data
extern unsigned long test_done_rank;
extern unsigned long ramdisk_seq;
