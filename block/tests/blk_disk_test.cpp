// Majors, device numbers and disks: the major table with its dynamic
// picks, the module requests for unknown numbers, extended numbers of
// partitions beyond a disk's minors, names, publication and deletion,
// read-only and capacity uevents, the walks over partitions, and the
// statistics and listing texts.
#include "nolvo/bdev.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/kernel.h"
#include "nolvo/kmod.h"
#include "nolvo/kobject.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_seq.h"
#include "nolvo/proc_fs.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "../disk_internal.h"
#include "test_disk.h"

namespace {

// ---- majors --------------------------------------------------------------------------------------

void t_dynamic_majors(struct ktest *t) {
  // Highest first; a chain counts as taken when any major that hashes to it is registered.
  KT_EXPECT_EQ(t, register_blkdev(0, "dyn-a"), 254);
  KT_EXPECT_EQ(t, register_blkdev(0, "dyn-b"), 253);
  unregister_blkdev(254, "dyn-a");
  unregister_blkdev(253, "dyn-b");
  KT_ASSERT_EQ(t, register_blkdev(300, "far"), 0);
  static unsigned char taken[256];
  memset(taken, 0, sizeof(taken));
  int picked = 0, last;
  static ktest_capture_buffer<512> log;
  for (;;) {
    log.start();
    last = register_blkdev(0, "fill");
    log.stop();
    if (last < 0) break;
    KT_ASSERT_TRUE(t, last > 0 && last < 255);
    taken[last] = 1;
    picked++;
  }
  // 45 is 300's chain, 4 the chain of 259 "blkext", 7 the loop driver's
  // and 8, 65-71 and 128-135 the SCSI disk driver's.
  KT_EXPECT_EQ(t, taken[45], 0);
  KT_EXPECT_EQ(t, taken[4], 0);
  KT_EXPECT_EQ(t, taken[7], 0);
  KT_EXPECT_EQ(t, taken[8] | taken[65] | taken[71] | taken[128] | taken[135], 0);
  KT_EXPECT_EQ(t, picked, 251 - 16);
  KT_EXPECT_EQ(t, last, -EBUSY);
  KT_EXPECT_TRUE(t, log.has("register_blkdev: failed to get major for fill"));
  for (int m = 1; m < 255; m++)
    if (taken[m]) unregister_blkdev((unsigned int)m, "fill");
  unregister_blkdev(300, "far");
  KT_EXPECT_EQ(t, register_blkdev(0, "again"), 254);
  unregister_blkdev(254, "again");
}

void t_requested_majors(struct ktest *t) {
  static ktest_capture_buffer<1024> log;
  log.start();
  int too_big = register_blkdev(512, "big");
  int top = register_blkdev(511, "top");
  int twice = register_blkdev(511, "top2");
  log.stop();
  KT_EXPECT_EQ(t, too_big, -EINVAL);
  KT_EXPECT_TRUE(t, log.has("register_blkdev: major requested (512) is greater than the maximum (511) for big"));
  KT_EXPECT_EQ(t, top, 0);
  KT_EXPECT_EQ(t, twice, -EBUSY);
  KT_EXPECT_TRUE(t, log.has("register_blkdev: cannot get major 511 for top2"));
  // Names are cut to 15 bytes.
  KT_ASSERT_EQ(t, register_blkdev(240, "a-name-longer-than-fifteen"), 0);
  static char buf[256];
  ktest_seq_show(buf, sizeof(buf), [](struct seq_file *s) {
    blkdev_majors_show(s, 511);
    blkdev_majors_show(s, 240);
    blkdev_majors_show(s, 259);
    blkdev_majors_show(s, 4);
  });
  KT_EXPECT_STREQ(t, buf, "511 top\n240 a-name-longer-t\n259 blkext\n");
  // A wrong name changes nothing.
  log.start();
  unregister_blkdev(511, "other");
  log.stop();
  KT_EXPECT_TRUE(t, log.has("WARNING"));
  KT_EXPECT_EQ(t, register_blkdev(511, "top3"), -EBUSY);
  unregister_blkdev(511, "top");
  unregister_blkdev(240, "a-name-longer-than-fifteen");
  KT_EXPECT_EQ(t, register_blkdev(511, "top"), 0);
  unregister_blkdev(511, "top");
}

char requested[4][48];
unsigned int nrequested;

int note_request(const char *name) {
  if (nrequested < 4) strscpy(requested[nrequested], name, sizeof(requested[0]));
  nrequested++;
  return -ENOENT;
}

void t_unknown_number_asks_for_module(struct ktest *t) {
  nrequested = 0;
  request_module_hook = note_request;
  int partno = -1;
  struct gendisk *disk = disk_lookup_by_number(MKDEV(42, 17), &partno);  // a major no driver here takes
  request_module_hook = nullptr;
  KT_EXPECT_TRUE(t, disk == nullptr);
  KT_ASSERT_EQ(t, nrequested, 2u);
  KT_EXPECT_STREQ(t, requested[0], "block-major-42-17");
  KT_EXPECT_STREQ(t, requested[1], "block-major-42");
}

// ---- numbers and names ---------------------------------------------------------------------------

// A partition record of an unpublished disk, or one put in a table by
// hand: a number, a counter for I/O references, and a device that frees
// nothing.
void part_release(struct device *dev) {}
void part_users_release(struct percpu_ref *ref) {}

void fake_part_init(struct disk_part *part, struct gendisk *disk, int number) {
  memset(part, 0, sizeof(*part));
  part->number = number;
  part->dev.parent = disk_to_dev(disk);
  part->dev.release = part_release;
  device_initialize(&part->dev);
  percpu_ref_init(&part->users, part_users_release, 0, GFP_KERNEL);
}

void fake_part_put(struct disk_part *part) {
  percpu_ref_exit(&part->users);
  put_device(&part->dev);
}

void t_extended_numbers(struct ktest *t) {
  struct gendisk *disk = alloc_disk(16);
  KT_ASSERT_TRUE(t, disk != nullptr);
  disk->major = 8;
  disk->base_minor = 16;
  static struct disk_part p15, p16, p17;
  fake_part_init(&p15, disk, 15);
  fake_part_init(&p16, disk, 16);
  fake_part_init(&p17, disk, 17);
  dev_t d15 = 0, d16 = 0, d17 = 0;
  KT_EXPECT_EQ(t, disk_part_number_alloc(&p15, &d15), 0);
  KT_EXPECT_EQ(t, d15, MKDEV(8, 31));
  // Without extended numbers the table stops at the minors.
  KT_EXPECT_EQ(t, disk_part_table_grow(disk, 16), -EINVAL);
  KT_EXPECT_EQ(t, disk_part_table_grow(disk, 15), 0);
  disk->flags |= DISK_EXT_NUMBERS;
  KT_EXPECT_EQ(t, disk_part_table_grow(disk, 255), 0);
  KT_EXPECT_EQ(t, disk_part_table_grow(disk, 256), -EINVAL);
  KT_EXPECT_EQ(t, disk->parts->slot_count, 256);
  KT_EXPECT_TRUE(t, disk->parts->slots[0] == &disk->whole);
  KT_ASSERT_EQ(t, disk_part_number_alloc(&p16, &d16), 0);
  KT_ASSERT_EQ(t, disk_part_number_alloc(&p17, &d17), 0);
  KT_EXPECT_EQ(t, MAJOR(d16), (unsigned int)BLOCK_EXT_MAJOR);
  KT_EXPECT_EQ(t, MAJOR(d17), (unsigned int)BLOCK_EXT_MAJOR);
  KT_EXPECT_EQ(t, MINOR(d17), MINOR(d16) + 1);
  // A forgotten number finds nothing but stays taken.
  disk_part_number_forget(d16);
  dev_t d16b = 0;
  KT_ASSERT_EQ(t, disk_part_number_alloc(&p16, &d16b), 0);
  KT_EXPECT_NE(t, d16b, d16);
  disk_part_number_free(d16);
  disk_part_number_free(d16b);
  disk_part_number_free(d17);
  // Classic numbers are not the extended allocator's.
  disk_part_number_free(d15);
  fake_part_put(&p15);
  fake_part_put(&p16);
  fake_part_put(&p17);
  put_disk(disk);
}

void t_names(struct ktest *t) {
  static const struct {
    const char *disk;
    int partno;
    const char *name;
  } cases[] = {
      {"sdb", 2, "sdb2"},
      {"loop0", 1, "loop0p1"},
      {"mmcblk0", 12, "mmcblk0p12"},
      {"sda", 0, "sda"},
      {"loop0", 0, "loop0"},
      {"abcdefghijklmnopqrstuvwxyz01234", 7, "abcdefghijklmnopqrstuvwxyz01234"},
  };
  static struct gendisk disk;
  for (const auto &c : cases) {
    disk = {};
    strscpy(disk.name, c.disk, sizeof(disk.name));
    char buf[DISK_NAME_LEN];
    KT_EXPECT_STREQ(t, disk_name_format(&disk, c.partno, buf), c.name);
  }
}

void t_disk_allocation(struct ktest *t) {
  static ktest_capture_buffer<256> log;
  log.start();
  struct gendisk *disk = __alloc_disk_node(300, -1);
  log.stop();
  KT_ASSERT_TRUE(t, disk != nullptr);
  KT_EXPECT_TRUE(t, log.has("block: can't allocate more than 256 partitions"));
  KT_EXPECT_EQ(t, disk->minor_count, 256);
  KT_EXPECT_EQ(t, disk->parts->slot_count, 1);
  KT_EXPECT_TRUE(t, disk->entropy != nullptr);
  KT_EXPECT_TRUE(t, disk_to_dev(disk)->type == &disk_device_type);
  KT_EXPECT_TRUE(t, disk_to_dev(disk)->class_ == &block_class);
  KT_EXPECT_FALSE(t, disk_has_partitions(disk));
  put_disk(disk);
}

// The table's growth: the disk's partition limit, and on a disk without one
// (no minors, no extended numbers) numbers whose table no allocation holds.
void t_table_growth(struct ktest *t) {
  static const struct {
    int minors, flags, partno, want, slots;
  } cases[] = {
      {16, 0, 15, 0, 16},
      {16, 0, 16, -EINVAL, 1},
      {16, DISK_EXT_NUMBERS, 255, 0, 256},
      {16, DISK_EXT_NUMBERS, 256, -EINVAL, 1},
      {16, 0, 0x7fffffff, -EINVAL, 1},
      {0, 0, -2, -EINVAL, 1},
      {0, 0, 0x40000000, -ENOMEM, 1},  // 4-byte slots: the size wraps 32 bits
      {0, 0, 0x7ffffffe, -ENOMEM, 1},
      {0, 0, 0x7fffffff, -ENOMEM, 1},
  };
  for (const auto &c : cases) {
    struct gendisk *disk = __alloc_disk_node(c.minors, -1);
    KT_ASSERT_TRUE(t, disk != nullptr);
    disk->flags = c.flags;
    KT_EXPECT_EQ(t, disk_part_table_grow(disk, c.partno), c.want);
    KT_EXPECT_EQ(t, disk->parts->slot_count, c.slots);
    put_disk(disk);
  }
}

// ---- published disks ---------------------------------------------------------------------------------

char events[1024];
size_t events_len;

void note_event(const char *msg, size_t len) {
  for (size_t i = 0; i < len && events_len + 1 < sizeof(events); i++) events[events_len++] = msg[i] ? msg[i] : ' ';
  if (events_len + 1 < sizeof(events)) events[events_len++] = '\n';
  events[events_len] = 0;
}

void events_start() {
  events_len = 0;
  events[0] = 0;
  uevent_message_hook = note_event;
}

void events_stop() { uevent_message_hook = nullptr; }

unsigned int count_of(const char *text, const char *word) {
  unsigned int n = 0;
  for (const char *p = text; (p = strstr(p, word)); p += strlen(word)) n++;
  return n;
}

void t_publication(struct ktest *t) {
  static struct test_disk td;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tdpub", 2048), 0);
  struct gendisk *disk = td.disk;
  KT_EXPECT_TRUE(t, (disk->flags & DISK_ONLINE) != 0);
  KT_EXPECT_EQ(t, disk_devt(disk), MKDEV(td.major, 0));
  KT_EXPECT_STREQ(t, dev_name(disk_to_dev(disk)), "tdpub");
  KT_EXPECT_TRUE(t, disk->whole.holders_kobj != nullptr);
  KT_EXPECT_TRUE(t, disk->slaves_kobj != nullptr);
  // The first partition scan left the rescan due bit cleared.
  KT_EXPECT_FALSE(t, test_bit(DISK_STATE_RESCAN_DUE, &disk->state_bits));
  int partno = -1;
  struct gendisk *found = disk_lookup_by_number(MKDEV(td.major, 3), &partno);
  KT_EXPECT_TRUE(t, found == disk);
  KT_EXPECT_EQ(t, partno, 3);
  put_disk_and_module(found);
  KT_EXPECT_EQ(t, blk_find_devt_by_name("tdpub", 0), MKDEV(td.major, 0));
  KT_EXPECT_EQ(t, blk_find_devt_by_name("tdpub", 3), MKDEV(td.major, 3));
  // Beyond the minors only a partition in the table has a number.
  KT_EXPECT_EQ(t, blk_find_devt_by_name("tdpub", 20), 0u);
  KT_EXPECT_EQ(t, blk_find_devt_by_name("nosuch", 0), 0u);

  // The texts of the disk's attributes (a show writes into a page).
  static char buf[4096] __attribute__((aligned(4096)));
  struct device *dev = disk_to_dev(disk);
  disk->whole.stats = {};  // the first partition scan read the disk
  part_stat_show(dev, nullptr, buf);
  KT_EXPECT_STREQ(t, buf,
                  "       0        0        0        0        0        0        0        0        0        0        0 "
                  "       0        0        0        0        0        0\n");
  part_inflight_show(dev, nullptr, buf);
  KT_EXPECT_STREQ(t, buf, "       0        0\n");

  // The read-only flag announces a change only.
  events_start();
  set_disk_ro(disk, 1);
  set_disk_ro(disk, 1);
  set_disk_ro(disk, 0);
  events_stop();
  KT_EXPECT_EQ(t, count_of(events, "DISK_RO=1"), 1u);
  KT_EXPECT_EQ(t, count_of(events, "DISK_RO=0"), 1u);
  KT_EXPECT_EQ(t, disk->whole.read_only, 0);

  // Resizes between two non-zero sizes are announced.
  events_start();
  bool r1 = set_capacity_revalidate_and_notify(disk, 4096, false);
  bool r2 = set_capacity_revalidate_and_notify(disk, 4096, false);
  bool r3 = set_capacity_revalidate_and_notify(disk, 0, false);
  bool r4 = set_capacity_revalidate_and_notify(disk, 2048, false);
  events_stop();
  KT_EXPECT_TRUE(t, r1);
  KT_EXPECT_FALSE(t, r2);
  KT_EXPECT_FALSE(t, r3);
  KT_EXPECT_FALSE(t, r4);
  KT_EXPECT_EQ(t, count_of(events, "RESIZE=1"), 1u);

  dev_t devt = disk_devt(disk);
  del_gendisk(disk);
  KT_EXPECT_FALSE(t, (disk->flags & DISK_ONLINE) != 0);
  KT_EXPECT_EQ(t, get_capacity(disk), 0u);
  KT_EXPECT_TRUE(t, disk_lookup_by_number(devt, &partno) == nullptr);
  KT_EXPECT_EQ(t, blk_find_devt_by_name("tdpub", 0), 0u);
  test_disk_exit(&td);
}

// A disk with only extended numbers gets one of major 259 for itself.
void t_extended_only_disk(struct ktest *t) {
  static struct test_disk td;
  test_disk_shape shape;
  shape.minors = 0;
  shape.flags = DISK_EXT_NUMBERS;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tdext", 1024, shape), 0);
  dev_t devt = disk_devt(td.disk);
  KT_EXPECT_EQ(t, MAJOR(devt), (unsigned int)BLOCK_EXT_MAJOR);
  int partno = -1;
  struct gendisk *found = disk_lookup_by_number(devt, &partno);
  KT_EXPECT_TRUE(t, found == td.disk);
  KT_EXPECT_EQ(t, partno, 0);
  put_disk_and_module(found);
  KT_EXPECT_EQ(t, blk_find_devt_by_name("tdext", 0), devt);
  // A partition of it: found by number and by name until its number is
  // forgotten, which hides it while the number stays taken.
  static struct disk_part p1;
  fake_part_init(&p1, td.disk, 1);
  p1.sector_count = 8;
  KT_ASSERT_EQ(t, disk_part_number_alloc(&p1, &p1.dev.devt), 0);
  KT_ASSERT_EQ(t, disk_part_table_grow(td.disk, 1), 0);
  rcu_assign_pointer(td.disk->parts->slots[1], &p1);
  found = disk_lookup_by_number(p1.dev.devt, &partno);
  KT_EXPECT_TRUE(t, found == td.disk);
  KT_EXPECT_EQ(t, partno, 1);
  put_disk_and_module(found);
  KT_EXPECT_EQ(t, blk_find_devt_by_name("tdext", 1), p1.dev.devt);
  disk_part_number_forget(p1.dev.devt);
  KT_EXPECT_TRUE(t, disk_lookup_by_number(p1.dev.devt, &partno) == nullptr);
  dev_t other;
  static struct disk_part p2;
  fake_part_init(&p2, td.disk, 2);
  KT_ASSERT_EQ(t, disk_part_number_alloc(&p2, &other), 0);
  KT_EXPECT_NE(t, other, p1.dev.devt);
  disk_part_number_free(other);
  rcu_assign_pointer(td.disk->parts->slots[1], nullptr);
  disk_part_number_free(p1.dev.devt);
  fake_part_put(&p1);
  fake_part_put(&p2);
  test_disk_exit(&td);
}

void t_partition_walks(struct ktest *t) {
  struct gendisk *disk = alloc_disk(8);
  KT_ASSERT_TRUE(t, disk != nullptr);
  set_capacity(disk, 100);
  static struct disk_part p2, p3, p5;
  fake_part_init(&p2, disk, 2);
  fake_part_init(&p3, disk, 3);
  fake_part_init(&p5, disk, 5);
  p2.sector_count = 10;
  p5.first_sector = 50;
  p5.sector_count = 20;
  KT_ASSERT_EQ(t, disk_part_table_grow(disk, 5), 0);
  disk->parts->slots[2] = &p2;
  disk->parts->slots[3] = &p3;  // empty
  disk->parts->slots[5] = &p5;
  KT_EXPECT_TRUE(t, disk_has_partitions(disk));
  static const struct {
    int flags;
    const char *order;
  } cases[] = {
      {0, "25"},
      {DISK_PITER_INCL_PART0, "025"},
      {DISK_PITER_INCL_EMPTY, "235"},
      {DISK_PITER_REVERSE, "52"},
      {DISK_PITER_REVERSE | DISK_PITER_INCL_PART0 | DISK_PITER_INCL_EMPTY, "5320"},
  };
  for (const auto &c : cases) {
    char got[8] = {};
    int n = 0;
    struct disk_part_iter piter;
    disk_part_iter_init(&piter, disk, c.flags);
    while (struct disk_part *part = disk_part_iter_next(&piter)) got[n++] = (char)('0' + part->number);
    disk_part_iter_exit(&piter);
    KT_EXPECT_STREQ(t, got, c.order);
  }
  // An empty whole disk only with the flag for it.
  set_capacity(disk, 0);
  struct disk_part_iter piter;
  disk_part_iter_init(&piter, disk, DISK_PITER_INCL_PART0);
  KT_EXPECT_TRUE(t, disk_part_iter_next(&piter) == &p2);
  disk_part_iter_exit(&piter);
  disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY_PART0);
  KT_EXPECT_TRUE(t, disk_part_iter_next(&piter) == &disk->whole);
  disk_part_iter_exit(&piter);
  // The read-only flag goes to every partition, announced or not.
  set_disk_ro(disk, 1);
  KT_EXPECT_EQ(t, p3.read_only, 1);
  KT_EXPECT_EQ(t, p5.read_only, 1);
  rcu_read_lock();
  KT_EXPECT_TRUE(t, disk_part_for_sector(disk, 55) == &p5);
  KT_EXPECT_TRUE(t, disk_part_for_sector(disk, 30) == &disk->whole);
  rcu_read_unlock();
  disk->parts->slots[2] = disk->parts->slots[3] = disk->parts->slots[5] = nullptr;
  disk->parts->last_hit = nullptr;
  fake_part_put(&p2);
  fake_part_put(&p3);
  fake_part_put(&p5);
  put_disk(disk);
}

// ---- listing files and statistics -------------------------------------------------------------

// The whole text of /proc/partitions or /proc/diskstats, walked as a reader would.
void listing(const struct seq_ops *ops, char *buf, size_t size) {
  ktest_seq_show(buf, size, [ops](struct seq_file *s) {
    static struct class_dev_iter iter;
    s->private_data = &iter;
    loff_t pos = 0;
    void *v = ops->start(s, &pos);
    while (v) {
      ops->show(s, v);
      v = ops->next(s, v, &pos);
    }
    ops->stop(s, v);
  });
}

bool has_line(const char *text, const char *line) {
  size_t n = strlen(line);
  for (const char *p = text; (p = strstr(p, line)); p++)
    if ((p == text || p[-1] == '\n') && (p[n] == '\n' || !p[n])) return true;
  return false;
}

// Which disks each file lists, the 1024-byte blocks of an odd size, the
// statistics fields in milliseconds, and in-flight counts of a queue
// without the multi-queue layer.
void t_listing_files(struct ktest *t) {
  static struct test_disk odd, empty, rem;
  KT_ASSERT_EQ(t, test_disk_init(&odd, "tdodd", 2049), 0);
  KT_ASSERT_EQ(t, test_disk_init(&empty, "tdempty", 64), 0);
  set_capacity(empty.disk, 0);
  test_disk_shape shape;
  shape.flags = DISK_REMOVABLE;
  KT_ASSERT_EQ(t, test_disk_init(&rem, "tdrem", 64, shape), 0);
  static char text[4096], line[96];
  listing(&partitions_seq_ops, text, sizeof(text));
  KT_EXPECT_EQ(t, strncmp(text, "major minor  #blocks  name\n\n", 28), 0);
  snprintf(line, sizeof(line), "%4u  %7d %10d tdodd", odd.major, 0, 1024);
  KT_EXPECT_TRUE(t, has_line(text, line)) || (KT_FAIL(t, "%s", text), false);
  KT_EXPECT_TRUE(t, strstr(text, "tdempty") == nullptr);
  KT_EXPECT_TRUE(t, strstr(text, " tdrem\n") != nullptr);
  // A removable disk without room for partitions is left out.
  rem.disk->minor_count = 0;
  listing(&partitions_seq_ops, text, sizeof(text));
  rem.disk->minor_count = 16;
  KT_EXPECT_TRUE(t, strstr(text, "tdrem") == nullptr);
  KT_EXPECT_TRUE(t, strstr(text, " tdodd\n") != nullptr);
  // Three reads of 8 sectors taking 1.5 ms each: 4 ms in all.
  // The first partition scans read the disks.
  struct disk_part_stats &st = odd.disk->whole.stats;
  st = {};
  empty.disk->whole.stats = {};
  st.ios[0] = 3;
  st.sectors[0] = 24;
  st.nsecs[0] = 4500000;
  st.nsecs[1] = 700000;
  static char buf[4096] __attribute__((aligned(4096)));
  part_stat_show(disk_to_dev(odd.disk), nullptr, buf);
  KT_EXPECT_STREQ(t, buf,
                  "       3        0       24        4        0        0        0        0        0        0        5 "
                  "       0        0        0        0        0        0\n");
  // Every disk is in /proc/diskstats, the empty one too.
  listing(&diskstats_seq_ops, text, sizeof(text));
  snprintf(line, sizeof(line), "%4u %7d tdodd 3 0 24 4 0 0 0 0 0 0 5 0 0 0 0 0 0", odd.major, 0);
  KT_EXPECT_TRUE(t, has_line(text, line)) || (KT_FAIL(t, "%s", text), false);
  snprintf(line, sizeof(line), "%4u %7d tdempty 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0", empty.major, 0);
  KT_EXPECT_TRUE(t, has_line(text, line));
  KT_EXPECT_TRUE(t, strstr(text, " tdrem ") != nullptr);
  test_disk_exit(&rem);
  test_disk_exit(&empty);
  test_disk_exit(&odd);
  // Without the multi-queue layer the partition's own counters count; a
  // negative sum reads as 0.
  struct gendisk *disk = alloc_disk(1);
  KT_ASSERT_TRUE(t, disk != nullptr);
  static const struct {
    long reads, writes;
    const char *want;
    unsigned int total;
  } cases[] = {
      {-1, 0, "       0        0\n", 0},
      {2, -1, "       2        0\n", 1},
      {1, 3, "       1        3\n", 4},
  };
  for (const auto &c : cases) {
    disk->whole.stats.in_flight[0] = c.reads;
    disk->whole.stats.in_flight[1] = c.writes;
    part_inflight_show(disk_to_dev(disk), nullptr, buf);
    KT_EXPECT_STREQ(t, buf, c.want);
    KT_EXPECT_EQ(t, disk_part_in_flight(&disk->whole), c.total);
  }
  put_disk(disk);
}

// A disk holds a reference on its queue only from its publication on: one
// that was never added gives none back at its release.
void t_queue_reference(struct ktest *t) {
  static struct test_disk td;
  test_disk_shape shape;
  shape.add = false;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tdq", 64, shape), 0);
  struct request_queue *q = td.disk->queue;
  unsigned int before = refcount_read(&q->kobj.refcount);
  put_disk(td.disk);
  KT_EXPECT_EQ(t, refcount_read(&q->kobj.refcount), before);
  unregister_blkdev(td.major, "tdq");
  test_mq_disk_exit(&td.md);
  // A published one holds one until it goes.
  KT_ASSERT_EQ(t, test_disk_init(&td, "tdq", 64), 0);
  q = td.disk->queue;
  before = refcount_read(&q->kobj.refcount);
  del_gendisk(td.disk);
  put_disk(td.disk);
  KT_EXPECT_EQ(t, refcount_read(&q->kobj.refcount), before - 1);
  unregister_blkdev(td.major, "tdq");
  test_mq_disk_exit(&td.md);
}

const struct ktest_case blk_disk_cases[] = {
    KTEST_CASE(t_queue_reference),
    KTEST_CASE(t_dynamic_majors),
    KTEST_CASE(t_requested_majors),
    KTEST_CASE(t_unknown_number_asks_for_module),
    KTEST_CASE(t_extended_numbers),
    KTEST_CASE(t_names),
    KTEST_CASE(t_disk_allocation),
    KTEST_CASE(t_table_growth),
    KTEST_CASE(t_publication),
    KTEST_CASE(t_extended_only_disk),
    KTEST_CASE(t_partition_walks),
    KTEST_CASE(t_listing_files),
};

} // namespace

KTEST_SUITE(blk_disks, blk_disk_cases);
