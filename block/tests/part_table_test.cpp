// Partition tables and partition devices on published test disks: the MBR
// chain and its bounds, GPT with its protective MBR and alternate header,
// the rescan after unlocking the native capacity, the partition requests
// and the discard and zero-out commands of the block-device ioctl.
#include "nolvo/backing-dev.h"
#include "nolvo/bdev.h"
#include "nolvo/blk_ioctl.h"
#include "nolvo/blkdev.h"
#include "nolvo/crc32.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pagemap.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"
#include "../../fs/tests/call_scene.h"
#include "../part_table.h"
#include "test_disk.h"

namespace {

void put_le32(unsigned char *p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}
void put_le64(unsigned char *p, u64 v) {
  for (int i = 0; i < 8; i++) p[i] = (unsigned char)(v >> (8 * i));
}

void mbr_entry(unsigned char *sec, int i, u8 type, u32 start, u32 len) {
  unsigned char *e = sec + 446 + 16 * i;
  e[4] = type;
  put_le32(e + 8, start);
  put_le32(e + 12, len);
  sec[510] = 0x55;
  sec[511] = 0xAA;
}

// The partition's (start, length), or (0, 0) when the slot is empty.
struct span {
  u64 first, len;
};
span part_span(struct gendisk *disk, int n) {
  struct disk_part *part = disk_part_by_index(disk, n);
  if (!part) return {0, 0};
  span s = {part->first_sector, part->sector_count};
  put_device(&part->dev);
  return s;
}
const char *part_uuid(struct gendisk *disk, int n, char *buf) {
  struct disk_part *part = disk_part_by_index(disk, n);
  buf[0] = 0;
  if (part && part->meta) strscpy(buf, part->meta->uuid, 37);
  if (part) put_device(&part->dev);
  return buf;
}
const char *part_label(struct gendisk *disk, int n, char *buf) {
  struct disk_part *part = disk_part_by_index(disk, n);
  buf[0] = 0;
  if (part && part->meta) strscpy(buf, part->meta->volume_name, 64);
  if (part) put_device(&part->dev);
  return buf;
}

ktest_capture_buffer<4096> logbuf;

// A primary, an extended one with three logicals; the disk's name ends
// in a digit in the second case.
void t_mbr_logical_chain(struct ktest *t) {
  static const char *const names[] = {"tdmbr", "tdmbr0"};
  static const char *const lines[] = {" tdmbr: tdmbr1 tdmbr2 < tdmbr5 tdmbr6 tdmbr7 >\n",
                                      " tdmbr0: p1 p2 < p5 p6 p7 >\n"};
  for (int c = 0; c < 2; c++) {
    static struct test_disk td;
    test_disk_shape shape;
    shape.add = false;
    KT_ASSERT_EQ(t, test_disk_init(&td, names[c], 16384, shape), 0);
    unsigned char *s0 = test_disk_data(&td, 0);
    put_le32(s0 + 440, 0x1234abcd);
    mbr_entry(s0, 0, 0x83, 2048, 2048);
    mbr_entry(s0, 1, 0x05, 4096, 8192);
    // Three boot records at 4096, 6144 and 8192: data at +63, link to the next.
    for (int i = 0; i < 3; i++) {
      unsigned char *ebr = test_disk_data(&td, 4096 + 2048 * i);
      mbr_entry(ebr, 0, 0x83, 63, 1000);
      if (i < 2) mbr_entry(ebr, 1, 0x05, 2048 * (i + 1), 2048);
    }
    logbuf.start();
    add_disk(td.disk);
    logbuf.stop();
    KT_EXPECT_TRUE(t, logbuf.has(lines[c])) || (KT_FAIL(t, "%s", logbuf.buf), false);
    struct gendisk *disk = td.disk;
    static const struct {
      int n;
      u64 first, len;
    } want[] = {{1, 2048, 2048}, {2, 4096, 2}, {3, 0, 0}, {5, 4159, 1000}, {6, 6207, 1000}, {7, 8255, 1000},
                {8, 0, 0}};
    for (const auto &w : want) {
      span s = part_span(disk, w.n);
      KT_EXPECT_EQ(t, s.first, w.first);
      KT_EXPECT_EQ(t, s.len, w.len);
    }
    char buf[64];
    KT_EXPECT_STREQ(t, part_uuid(disk, 6, buf), "1234abcd-06");
    test_disk_exit(&td);
  }
}

// Broken tables: a chain linking to itself ends; a GPT entry not starting at 1 is no protective
// MBR (and the MBR reader refuses a 0xEE entry); a small disk records only the slots it can hold,
// and none of the logical ones on a disk of fewer than six slots.
void t_mbr_bounds(struct ktest *t) {
  static struct test_disk td;
  test_disk_shape shape;
  shape.add = false;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tdloop", 8192, shape), 0);
  unsigned char *s0 = test_disk_data(&td, 0);
  mbr_entry(s0, 0, 0x0f, 2048, 4096);
  mbr_entry(test_disk_data(&td, 2048), 1, 0x05, 0, 4096);  // links to itself, no data
  add_disk(td.disk);
  KT_EXPECT_EQ(t, part_span(td.disk, 1).len, 2u);
  KT_EXPECT_EQ(t, part_span(td.disk, 5).len, 0u);
  test_disk_exit(&td);

  KT_ASSERT_EQ(t, test_disk_init(&td, "tdee", 8192, shape), 0);
  s0 = test_disk_data(&td, 0);
  mbr_entry(s0, 0, 0xEE, 2, 8000);
  mbr_entry(s0, 1, 0x83, 4096, 100);
  add_disk(td.disk);
  KT_EXPECT_FALSE(t, disk_has_partitions(td.disk));
  test_disk_exit(&td);

  shape.minors = 2;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tdtwo", 8192, shape), 0);
  s0 = test_disk_data(&td, 0);
  for (int i = 0; i < 4; i++) mbr_entry(s0, i, 0x83, 1000 * (i + 1), 100);
  logbuf.start();
  add_disk(td.disk);
  logbuf.stop();
  KT_EXPECT_TRUE(t, logbuf.has(" tdtwo: tdtwo1\n")) || (KT_FAIL(t, "%s", logbuf.buf), false);
  KT_EXPECT_EQ(t, part_span(td.disk, 1).first, 1000u);
  KT_EXPECT_EQ(t, td.disk->parts->slot_count, 2);
  test_disk_exit(&td);

  // Four slots hold no logical partition: a chain of data links that
  // loops back on itself records nothing and ends.
  shape.minors = 4;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tdfour", 8192, shape), 0);
  s0 = test_disk_data(&td, 0);
  mbr_entry(s0, 0, 0x83, 1000, 100);
  mbr_entry(s0, 1, 0x05, 2048, 4096);
  unsigned char *ebr = test_disk_data(&td, 2048);
  mbr_entry(ebr, 0, 0x83, 63, 100);
  mbr_entry(ebr, 1, 0x05, 0, 4096);
  logbuf.start();
  add_disk(td.disk);
  logbuf.stop();
  KT_EXPECT_TRUE(t, logbuf.has(" tdfour: tdfour1 tdfour2 < >\n")) || (KT_FAIL(t, "%s", logbuf.buf), false);
  KT_EXPECT_EQ(t, part_span(td.disk, 2).len, 2u);
  KT_EXPECT_EQ(t, td.disk->parts->slot_count, 3);
  test_disk_exit(&td);
}

// Sector 0 read as a FAT boot sector (recognised, no partitions), and an
// entry on a disk of 4096-byte blocks (addresses scaled to 512-byte units).
void t_mbr_shapes(struct ktest *t) {
  static struct test_disk td;
  test_disk_shape shape;
  shape.add = false;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tdfat", 4096, shape), 0);
  unsigned char *s0 = test_disk_data(&td, 0);
  mbr_entry(s0, 0, 0x83, 100, 100);
  s0[446] = 0x29;  // not a boot indicator
  s0[14] = 1;      // reserved sectors
  s0[16] = 2;      // FATs
  s0[21] = 0xF8;   // media byte
  logbuf.start();
  add_disk(td.disk);
  logbuf.stop();
  KT_EXPECT_TRUE(t, logbuf.has(" tdfat:\n")) || (KT_FAIL(t, "%s", logbuf.buf), false);
  KT_EXPECT_FALSE(t, disk_has_partitions(td.disk));
  test_disk_exit(&td);

  shape.lbs = 4096;
  KT_ASSERT_EQ(t, test_disk_init(&td, "td4k", 16384, shape), 0);
  mbr_entry(test_disk_data(&td, 0), 0, 0x83, 256, 1024);
  add_disk(td.disk);
  KT_EXPECT_EQ(t, part_span(td.disk, 1).first, 2048u);
  KT_EXPECT_EQ(t, part_span(td.disk, 1).len, 8192u);
  test_disk_exit(&td);
}

constexpr u64 GPT_SECTORS = 8192;
constexpr unsigned int GPT_ENTRIES = 128;

u32 gpt_crc(const void *p, size_t n) { return ~crc32_le(~0u, p, n); }

// Addresses in logical blocks of `scale` sectors each.
void gpt_header(struct test_disk *td, u64 lba, u64 other, u64 entries_lba, unsigned int scale = 1) {
  unsigned char *ent = test_disk_data(td, entries_lba * scale);
  unsigned char *h = test_disk_data(td, lba * scale);
  memset(h, 0, 512);
  memcpy(h, "EFI PART", 8);
  put_le32(h + 12, 92);
  put_le64(h + 24, lba);
  put_le64(h + 32, other);
  put_le64(h + 40, 34);
  put_le64(h + 48, GPT_SECTORS / scale - 34);
  memset(h + 56, 0x5a, 16);
  put_le64(h + 72, entries_lba);
  put_le32(h + 80, GPT_ENTRIES);
  put_le32(h + 84, 128);
  put_le32(h + 88, gpt_crc(ent, GPT_ENTRIES * 128));
  put_le32(h + 16, gpt_crc(h, 92));
}

void gpt_entry(unsigned char *ent, int i, u64 first, u64 last, const char *name, u16 odd_unit) {
  unsigned char *e = ent + 128 * i;
  memset(e, 0x11, 16);
  for (int k = 0; k < 16; k++) e[16 + k] = (unsigned char)(0xa0 + k);
  put_le64(e + 32, first);
  put_le64(e + 40, last);
  int k = 0;
  for (; name[k]; k++) e[56 + 2 * k] = (unsigned char)name[k];
  if (odd_unit) e[56 + 2 * k] = (unsigned char)odd_unit;
}

// A host-style GPT disk: protective MBR, both headers, two named entries.
void gpt_disk(struct test_disk *td) {
  unsigned char *s0 = test_disk_data(td, 0);
  mbr_entry(s0, 0, 0xEE, 1, (u32)GPT_SECTORS - 1);
  unsigned char *ent = test_disk_data(td, 2);
  gpt_entry(ent, 0, 2048, 4095, "boot", 0);
  gpt_entry(ent, 2, 4096, 6143, "data", 0x0007);
  // With 16 minors only entries 0 to 14 have slots.
  gpt_entry(ent, 14, 6144, 6199, "p15", 0);
  gpt_entry(ent, 20, 6200, 6299, "p21", 0);
  memcpy(test_disk_data(td, GPT_SECTORS - 33), ent, GPT_ENTRIES * 128);
  gpt_header(td, 1, GPT_SECTORS - 1, 2);
  gpt_header(td, GPT_SECTORS - 1, 1, GPT_SECTORS - 33);
}

void t_gpt(struct ktest *t) {
  static struct test_disk td;
  test_disk_shape shape;
  shape.add = false;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tdgpt", GPT_SECTORS, shape), 0);
  gpt_disk(&td);
  test_disk_data(&td, GPT_SECTORS - 1)[16] ^= 1;  // the alternate's CRC
  logbuf.start();
  add_disk(td.disk);
  logbuf.stop();
  KT_EXPECT_TRUE(t, logbuf.has("Alternate GPT is invalid, using primary GPT.")) ||
      (KT_FAIL(t, "%s", logbuf.buf), false);
  KT_EXPECT_TRUE(t, logbuf.has(" tdgpt: tdgpt1 tdgpt3 tdgpt15\n"));
  KT_EXPECT_EQ(t, part_span(td.disk, 15).first, 6144u);
  KT_EXPECT_EQ(t, td.disk->parts->slot_count, 16);
  KT_EXPECT_EQ(t, part_span(td.disk, 1).first, 2048u);
  KT_EXPECT_EQ(t, part_span(td.disk, 1).len, 2048u);
  KT_EXPECT_EQ(t, part_span(td.disk, 3).first, 4096u);
  char buf[64];
  KT_EXPECT_STREQ(t, part_label(td.disk, 1, buf), "boot");
  KT_EXPECT_STREQ(t, part_label(td.disk, 3, buf), "data!");
  KT_EXPECT_STREQ(t, part_uuid(td.disk, 1, buf), "a3a2a1a0-a5a4-a7a6-a8a9-aaabacadaeaf");
  test_disk_exit(&td);

  // A bad primary: without "gpt" neither reader takes the disk; with it the alternate serves.
  for (int forced = 0; forced < 2; forced++) {
    KT_ASSERT_EQ(t, test_disk_init(&td, "tdgpt", GPT_SECTORS, shape), 0);
    gpt_disk(&td);
    test_disk_data(&td, 1)[16] ^= 1;
    gpt_forced = forced;
    logbuf.start();
    add_disk(td.disk);
    logbuf.stop();
    gpt_forced = false;
    KT_EXPECT_EQ(t, disk_has_partitions(td.disk), forced == 1);
    KT_EXPECT_EQ(t, logbuf.has("Primary GPT is invalid, using alternate GPT."), forced == 1);
    test_disk_exit(&td);
  }

  // 4096-byte blocks: headers at blocks 1 and 1023, each reading a whole
  // block, entries (four blocks) at 2 and 1019; block numbers scale by 8.
  shape.lbs = 4096;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tdgpt", GPT_SECTORS, shape), 0);
  constexpr u64 BLOCKS = GPT_SECTORS / 8;
  mbr_entry(test_disk_data(&td, 0), 0, 0xEE, 1, (u32)BLOCKS - 1);
  unsigned char *ent = test_disk_data(&td, 2 * 8);
  gpt_entry(ent, 0, 256, 511, "big", 0);
  gpt_entry(ent, 1, 512, 2000, "past", 0);  // beyond the last block: skipped
  memcpy(test_disk_data(&td, (BLOCKS - 5) * 8), ent, GPT_ENTRIES * 128);
  gpt_header(&td, 1, BLOCKS - 1, 2, 8);
  gpt_header(&td, BLOCKS - 1, 1, BLOCKS - 5, 8);
  logbuf.start();
  add_disk(td.disk);
  logbuf.stop();
  KT_EXPECT_TRUE(t, logbuf.has(" tdgpt: tdgpt1\n")) || (KT_FAIL(t, "%s", logbuf.buf), false);
  KT_EXPECT_FALSE(t, logbuf.has("GPT:"));
  KT_EXPECT_EQ(t, part_span(td.disk, 1).first, 2048u);
  KT_EXPECT_EQ(t, part_span(td.disk, 1).len, 2048u);
  KT_EXPECT_EQ(t, part_span(td.disk, 2).len, 0u);
  KT_EXPECT_STREQ(t, part_label(td.disk, 1, buf), "big");
  test_disk_exit(&td);
}

// The driver's capacity before and after unlocking.
u64 locked_sectors, native_sectors;
void unlock_capacity(struct gendisk *disk) { set_capacity(disk, native_sectors); }

// A table reaching past the capacity: cut ("truncated") without an unlock operation; with
// one, the scan asks for a rescan once and the rescan sees all of it.
void t_native_capacity(struct ktest *t) {
  for (int unlockable = 0; unlockable < 2; unlockable++) {
    static struct test_disk td;
    test_disk_shape shape;
    shape.add = false;
    KT_ASSERT_EQ(t, test_disk_init(&td, "tdcap", 8192, shape), 0);
    if (unlockable) td.ops.unlock_native_capacity = unlock_capacity;
    native_sectors = 8192;
    locked_sectors = 4096;
    set_capacity(td.disk, locked_sectors);
    unsigned char *s0 = test_disk_data(&td, 0);
    mbr_entry(s0, 0, 0x83, 2048, 4096);
    mbr_entry(s0, 1, 0x83, 6144, 1024);
    logbuf.start();
    add_disk(td.disk);
    logbuf.stop();
    if (unlockable) {
      KT_EXPECT_EQ(t, logbuf.count("enabling native capacity"), 1u) || (KT_FAIL(t, "%s", logbuf.buf), false);
      KT_EXPECT_EQ(t, part_span(td.disk, 1).len, 4096u);
      KT_EXPECT_EQ(t, part_span(td.disk, 2).first, 6144u);
    } else {
      KT_EXPECT_TRUE(t, logbuf.has("tdcap: p1 size 4096 extends beyond EOD, truncated")) ||
          (KT_FAIL(t, "%s", logbuf.buf), false);
      KT_EXPECT_TRUE(t, logbuf.has("tdcap: p2 start 6144 is beyond EOD, truncated"));
      KT_EXPECT_EQ(t, part_span(td.disk, 1).len, 2048u);
      KT_EXPECT_EQ(t, part_span(td.disk, 2).len, 0u);
    }
    test_disk_exit(&td);
  }
}

int blkpg(call_scene::scene &s, struct bdev *bdev, unsigned int mode, int op, int pno, s64 start, s64 len) {
  struct blkpg_partition p = {};
  p.start = start;
  p.length = len;
  p.pno = pno;
  struct blkpg_request req = {op, 0, (int)sizeof(p), (u32)s.copy(&p, sizeof(p))};
  return blkdev_ioctl(bdev, mode, 0x1269, s.copy(&req, sizeof(req)));
}

void t_partition_requests(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  static struct test_disk td;
  test_disk_shape shape;
  shape.add = false;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tdpg", 8192, shape), 0);
  unsigned char *s0 = test_disk_data(&td, 0);
  mbr_entry(s0, 0, 0x83, 100, 100);
  mbr_entry(s0, 1, 0x83, 200, 100);
  mbr_entry(s0, 2, 0x83, 300, 100);
  add_disk(td.disk);
  constexpr unsigned int RW = BDEV_MODE_READ | BDEV_MODE_WRITE;
  struct bdev *whole = test_disk_open(&td, RW);
  KT_ASSERT_TRUE(t, !IS_ERR(whole));
  KT_EXPECT_EQ(t, td.disk->parts->slot_count, 4);
  static const struct {
    int op, pno;
    s64 start, len;
    int want;
  } cases[] = {
      {BLKPG_ADD_PARTITION, 5, 1000 * 512, 100 * 512, 0},       // grows the table to 6 slots
      {BLKPG_ADD_PARTITION, 6, 250 * 512, 10 * 512, -EBUSY},    // overlaps partition 2
      {BLKPG_ADD_PARTITION, 6, 1000, 512, -EINVAL},             // not on a block boundary
      {BLKPG_ADD_PARTITION, 0, 5000 * 512, 512, -EINVAL},
      {BLKPG_ADD_PARTITION, 16, 5000 * 512, 512, -EINVAL},       // past the 16 minors
      {BLKPG_ADD_PARTITION, 0x7fffffff, 5000 * 512, 512, -EINVAL},  // no slot count reaches it
      {BLKPG_RESIZE_PARTITION, 2, 200 * 512, 150 * 512, -EBUSY},  // over partition 3
      {BLKPG_RESIZE_PARTITION, 2, 201 * 512, 50 * 512, -EINVAL},  // another start
      {BLKPG_RESIZE_PARTITION, 2, 200 * 512, 50 * 512, 0},
      {BLKPG_DEL_PARTITION, 4, 0, 0, -ENXIO},
      {9, 4, 0, 0, -EINVAL},
  };
  for (const auto &c : cases) KT_EXPECT_EQ(t, blkpg(s, whole, RW, c.op, c.pno, c.start, c.len), c.want);
  KT_EXPECT_EQ(t, td.disk->parts->slot_count, 6);
  KT_EXPECT_EQ(t, part_span(td.disk, 5).first, 1000u);
  KT_EXPECT_EQ(t, part_span(td.disk, 2).len, 50u);
  // An open partition stays; any request on a partition's device is refused.
  struct bdev *p3 = blkdev_get_by_dev(MKDEV(td.major, 3), RW, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(p3));
  KT_EXPECT_EQ(t, blkpg(s, whole, RW, BLKPG_DEL_PARTITION, 3, 0, 0), -EBUSY);
  KT_EXPECT_EQ(t, blkpg(s, p3, RW, BLKPG_DEL_PARTITION, 1, 0, 0), -EINVAL);
  KT_EXPECT_EQ(t, blkdev_ioctl(whole, RW, 0x125f, 0), -EBUSY);  // reread while a partition is open
  blkdev_put(p3, RW);
  KT_EXPECT_EQ(t, blkpg(s, whole, RW, BLKPG_DEL_PARTITION, 3, 0, 0), 0);
  KT_EXPECT_EQ(t, part_span(td.disk, 3).len, 0u);
  // Rereading brings the table's partitions back and drops the added one.
  KT_EXPECT_EQ(t, blkdev_ioctl(whole, RW, 0x125f, 0), 0);
  KT_EXPECT_EQ(t, part_span(td.disk, 3).first, 300u);
  KT_EXPECT_EQ(t, part_span(td.disk, 2).len, 100u);
  KT_EXPECT_EQ(t, part_span(td.disk, 5).len, 0u);
  blkdev_put(whole, RW);
  test_disk_exit(&td);
}

// Every partition record of a rescanned table is released, damaged tables
// included.  A record's release is the one step that gives back its
// extended device number, so once the rescans settled the numbers the
// scans used are all free again: as many partitions added by hand get
// exactly the lowest to the highest of them.
void settle_releases() {
  rcu_barrier();  // the reference switch: the last put queues the release work
  rcu_barrier();  // which waits for a grace period of its own
  flush_workqueue(system_wq);
}

void table_mbr_logicals(struct test_disk *td, int n, bool loop) {
  unsigned char *s0 = test_disk_data(td, 0);
  mbr_entry(s0, 0, 0x83, 64, 64);
  mbr_entry(s0, 1, 0x05, 1024, 4096);
  for (int i = 0; i < n; i++) {
    unsigned char *ebr = test_disk_data(td, 1024 + 32 * i);
    mbr_entry(ebr, 0, 0x83, 1, 16);
    if (loop && i == n - 1) mbr_entry(ebr, 1, 0x05, 0, 32);  // back to the first record
    else if (i < n - 1) mbr_entry(ebr, 1, 0x05, 32 * (i + 1), 32);
  }
}

// A cached sector whose I/O failed (the error flag on an up-to-date page)
// is no table: the rescan is a read failure and leaves no partition; once
// the flag is gone the table is read again.
void t_failed_page_unreadable(struct ktest *t) {
  static struct test_disk td;
  test_disk_shape shape;
  shape.add = false;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tderr", 8192, shape), 0);
  mbr_entry(test_disk_data(&td, 0), 0, 0x83, 2048, 1024);
  add_disk(td.disk);
  KT_EXPECT_EQ(t, part_span(td.disk, 1).first, 2048u);
  constexpr unsigned int RW = BDEV_MODE_READ | BDEV_MODE_WRITE;
  struct bdev *whole = test_disk_open(&td, RW);
  KT_ASSERT_TRUE(t, !IS_ERR(whole));
  // A rescan while the device is open leaves the table's page cached.
  KT_EXPECT_EQ(t, blkdev_ioctl(whole, RW, 0x125f, 0), 0);
  struct page *page = find_get_page(whole->bd_host_inode->i_mapping, 0);
  KT_ASSERT_TRUE(t, page != nullptr);
  KT_EXPECT_TRUE(t, PageUptodate(page));
  SetPageError(page);
  logbuf.start();
  blkdev_ioctl(whole, RW, 0x125f, 0);  // the rescan's own failure stays with the open that runs it
  logbuf.stop();
  KT_EXPECT_TRUE(t, logbuf.has(" tderr: unable to read partition table\n")) || (KT_FAIL(t, "%s", logbuf.buf), false);
  KT_EXPECT_FALSE(t, disk_has_partitions(td.disk));
  ClearPageError(page);
  KT_EXPECT_EQ(t, blkdev_ioctl(whole, RW, 0x125f, 0), 0);
  KT_EXPECT_EQ(t, part_span(td.disk, 1).first, 2048u);
  put_page(page);
  blkdev_put(whole, RW);
  test_disk_exit(&td);
}

void t_rescan_releases(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  static struct test_disk td;
  test_disk_shape shape;
  shape.add = false;
  shape.minors = 1;  // every partition takes an extended number
  shape.flags = DISK_EXT_NUMBERS;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tdrel", GPT_SECTORS, shape), 0);
  add_disk(td.disk);
  constexpr unsigned int RW = BDEV_MODE_READ | BDEV_MODE_WRITE;
  struct bdev *whole = test_disk_open(&td, RW);
  KT_ASSERT_TRUE(t, !IS_ERR(whole));
  u32 low = ~0u, high = 0, made = 0;
  for (int v = 0; v < 10; v++) {
    memset(td.md.data, 0, GPT_SECTORS << 9);
    unsigned char *s0 = test_disk_data(&td, 0);
    switch (v) {
      case 0: gpt_disk(&td); break;
      case 1: gpt_disk(&td); test_disk_data(&td, GPT_SECTORS - 1)[16] ^= 1; break;  // alternate's CRC
      case 2: gpt_disk(&td); test_disk_data(&td, 1)[16] ^= 1; break;  // primary's CRC: no table
      case 3: table_mbr_logicals(&td, 100, false); break;             // slots 5 to 104
      case 4: table_mbr_logicals(&td, 7, true); break;                // a chain that loops
      case 5:  // beyond the end: one cut, one dropped
        mbr_entry(s0, 0, 0x83, 64, 64);
        mbr_entry(s0, 1, 0x83, 4096, 8192);
        mbr_entry(s0, 2, 0x83, 9000, 100);
        break;
      case 6: mbr_entry(s0, 0, 0x83, 100, 100); s0[446] = 0x29; s0[14] = 1; s0[16] = 2; s0[21] = 0xF8; break;  // FAT
      case 7: mbr_entry(s0, 0, 0xEE, 2, 8000); mbr_entry(s0, 1, 0x83, 4096, 100); break;  // 0xEE, no GPT
      case 8: for (int i = 0; i < 4; i++) mbr_entry(s0, i, 0x83, 64 + 64 * i, 64); break;
      default: break;  // nothing at all: the last rescan leaves no partition
    }
    for (int rep = 0; rep < 3; rep++) {
      int ret = blkdev_ioctl(whole, RW, 0x125f, 0);
      KT_EXPECT_TRUE(t, ret == 0 || ret == -EIO) || (KT_FAIL(t, "variant %d: reread %d", v, ret), false);
      struct disk_part_iter piter;
      disk_part_iter_init(&piter, td.disk, 0);
      while (struct disk_part *part = disk_part_iter_next(&piter)) {
        KT_EXPECT_EQ(t, MAJOR(part->dev.devt), (unsigned int)BLOCK_EXT_MAJOR);
        u32 minor = MINOR(part->dev.devt);
        if (minor < low) low = minor;
        if (minor > high) high = minor;
        made++;
      }
      disk_part_iter_exit(&piter);
      // Drop them as the next rescan would and let their releases finish
      // before that rescan adds its own: a dropped partition keeps its
      // number until its release, which may come only after the next table
      // took numbers, and a looping chain fills 253 slots.
      mutex_lock(&whole->bd_mutex);
      KT_EXPECT_EQ(t, disk_parts_drop(whole), 0);
      mutex_unlock(&whole->bd_mutex);
      settle_releases();
    }
  }
  KT_EXPECT_FALSE(t, disk_has_partitions(td.disk));
  KT_EXPECT_GE(t, made, 300u);
  KT_ASSERT_TRUE(t, low <= high);
  u32 want = high - low + 1, got_low = ~0u, got_high = 0;
  // The rescans never held more than 255 partitions at a time.
  if (want > 255) KT_FAIL(t, "numbers %u to %u in use: some were never given back", low, high);
  if (want > 255) want = 255;
  unsigned long up = s.area(sizeof(struct blkpg_partition)), ureq = s.area(sizeof(struct blkpg_request));
  for (u32 i = 0; i < want; i++) {
    struct blkpg_partition p = {};
    p.start = (s64)(64 + 8 * i) * 512;
    p.length = 8 * 512;
    p.pno = (int)i + 1;
    struct blkpg_request req = {BLKPG_ADD_PARTITION, 0, (int)sizeof(p), (u32)up};
    memcpy(&s.at<char>(up), &p, sizeof(p));
    memcpy(&s.at<char>(ureq), &req, sizeof(req));
    int ret = blkdev_ioctl(whole, RW, 0x1269, ureq);
    struct disk_part *part = disk_part_by_index(td.disk, (int)i + 1);
    if (ret || !part) {
      if (part) put_device(&part->dev);
      KT_FAIL(t, "partition %u added by hand: %d", i + 1, ret);
      break;
    }
    u32 minor = MINOR(part->dev.devt);
    put_device(&part->dev);
    if (minor < got_low) got_low = minor;
    if (minor > got_high) got_high = minor;
  }
  KT_EXPECT_EQ(t, got_low, low);
  KT_EXPECT_EQ(t, got_high, high);  // higher: a number of the rescans was never given back
  blkdev_put(whole, RW);
  test_disk_exit(&td);
}

// A deleted partition leaves its sectors to the whole disk at once, even
// while I/O begun before the deletion still holds it and it is still the
// last one a lookup found: the whole disk's I/O taken afterwards neither
// counts on it nor holds up its release and its extended number.
void t_deleted_part_sectors(struct ktest *t) {
  static struct test_disk td;
  test_disk_shape shape;
  shape.add = false;
  shape.minors = 1;
  shape.flags = DISK_EXT_NUMBERS;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tddel", 2048, shape), 0);
  add_disk(td.disk);
  constexpr unsigned int RW = BDEV_MODE_READ | BDEV_MODE_WRITE;
  struct bdev *whole = test_disk_open(&td, RW);
  KT_ASSERT_TRUE(t, !IS_ERR(whole));
  KT_ASSERT_EQ(t, bdev_part_add(whole, 1, 64, 64), 0);
  struct disk_part *p1 = disk_part_by_index(td.disk, 1);
  KT_ASSERT_TRUE(t, p1 != nullptr);
  dev_t devt = p1->dev.devt;
  put_device(&p1->dev);
  rcu_read_lock();
  struct disk_part *held = disk_part_for_sector(td.disk, 70);  // I/O in flight on the partition
  rcu_read_unlock();
  KT_EXPECT_TRUE(t, held == p1);
  KT_EXPECT_EQ(t, bdev_part_delete(whole, 1), 0);
  rcu_read_lock();
  struct disk_part *after = disk_part_for_sector(td.disk, 70);
  rcu_read_unlock();
  KT_EXPECT_TRUE(t, after == &td.disk->whole) || (KT_FAIL(t, "sector 70 went to partition %d", after->number), false);
  if (after != &td.disk->whole) disk_part_put(after);
  if (held != &td.disk->whole) disk_part_put(held);  // the I/O ends
  settle_releases();
  // The number is free again: the next partition takes it.
  KT_ASSERT_EQ(t, bdev_part_add(whole, 2, 64, 64), 0);
  struct disk_part *p2 = disk_part_by_index(td.disk, 2);
  KT_ASSERT_TRUE(t, p2 != nullptr);
  KT_EXPECT_EQ(t, p2->dev.devt, devt);
  put_device(&p2->dev);
  blkdev_put(whole, RW);
  test_disk_exit(&td);
}

int driver_refuses(struct bdev *, unsigned int, unsigned int, unsigned long) { return -ENOTTY; }

// Commands answered whatever the driver: read-ahead in sectors, the
// read-only flag set although the driver does not know the command,
// unknown commands left to the driver.
void t_ioctl_table(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  static struct test_disk td;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tdctl", 2048), 0);
  constexpr unsigned int RW = BDEV_MODE_READ | BDEV_MODE_WRITE;
  struct bdev *bdev = test_disk_open(&td, RW);
  KT_ASSERT_TRUE(t, !IS_ERR(bdev));
  unsigned long out = s.area(8);
  KT_EXPECT_EQ(t, blkdev_ioctl(bdev, RW, 0x4c99, out), -ENOTTY);
  KT_EXPECT_EQ(t, blkdev_ioctl(bdev, RW, 0x1262, 256), 0);
  KT_EXPECT_EQ(t, bdev->bd_backing_info->readahead_pages, 32u);
  KT_EXPECT_EQ(t, blkdev_ioctl(bdev, RW, 0x1263, out), 0);
  KT_EXPECT_EQ(t, s.at<long>(out), 256);
  KT_EXPECT_EQ(t, blkdev_ioctl(bdev, RW, 0x1263, 0), -EINVAL);
  td.ops.ioctl = driver_refuses;
  int one = 1;
  KT_EXPECT_EQ(t, blkdev_ioctl(bdev, RW, 0x125d, s.copy(&one, sizeof(one))), 0);
  KT_EXPECT_TRUE(t, bdev_read_only(bdev));
  KT_EXPECT_EQ(t, blkdev_ioctl(bdev, RW, 0x125e, out), 0);
  KT_EXPECT_EQ(t, s.at<int>(out), 1);
  KT_EXPECT_EQ(t, blkdev_ioctl(bdev, RW, 0x301, out), -ENOTTY);  // no geometry operation
  td.ops.ioctl = nullptr;
  blkdev_put(bdev, RW);
  test_disk_exit(&td);
}

struct blk_byte_range range(u64 start, u64 len) { return {start, len}; }

// Discard and zero-out commands; a device that answers "not supported"
// loses a discard hint quietly but must not pass for a secure erase.
void t_discard_commands(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  static struct test_disk td;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tddisc", 4096), 0);
  struct request_queue *q = td.disk->queue;
  blk_queue_flag_set(QUEUE_FLAG_CAN_DISCARD, q);
  blk_queue_flag_set(QUEUE_FLAG_CAN_SECURE_ERASE, q);
  q->limits.discard_grain = 4096;
  q->limits.discard_sectors_cap = q->limits.hw_discard_sectors_cap = 4096;
  constexpr unsigned int RW = BDEV_MODE_READ | BDEV_MODE_WRITE;
  struct bdev *bdev = test_disk_open(&td, RW);
  KT_ASSERT_TRUE(t, !IS_ERR(bdev));
  td.md.b.secure_erase_taken = true;
  td.md.b.error_sector = 0;
  td.md.b.error_status = BLK_STS_NOTSUPP;
  struct blk_byte_range r = range(0, 8192);
  unsigned long ur = s.copy(&r, sizeof(r));
  KT_EXPECT_EQ(t, blkdev_ioctl(bdev, RW, 0x1277, ur), 0);
  KT_EXPECT_EQ(t, blkdev_ioctl(bdev, RW, 0x127d, ur), -EOPNOTSUPP);
  td.md.b.error_sector = ~0ull;
  static const struct {
    unsigned int cmd, mode;
    u64 start, len;
    int want;
  } cases[] = {
      {0x1277, RW, 0, 8192, 0},
      {0x1277, RW, 0, 4097, -EINVAL},
      {0x1277, BDEV_MODE_READ, 0, 4096, -EBADF},
      {0x1277, RW, 4096 * 512 - 512, 1024, -EINVAL},  // past the end
      {0x127f, RW, 0, 0, -EINVAL},
      {0x127f, RW, 512, 1024, 0},
  };
  for (const auto &c : cases) {
    r = range(c.start, c.len);
    KT_EXPECT_EQ(t, blkdev_ioctl(bdev, c.mode, c.cmd, s.copy(&r, sizeof(r))), c.want);
  }
  // Write-same: refused without the capability; an empty range builds no
  // bio and has nothing to wait for.
  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  q->limits.write_same_sectors_cap = 0;
  KT_EXPECT_EQ(t, blkdev_issue_write_same(bdev, 0, 8, GFP_KERNEL, page), -EOPNOTSUPP);
  q->limits.write_same_sectors_cap = 8;
  td.md.nseen = 0;
  KT_EXPECT_EQ(t, blkdev_issue_write_same(bdev, 0, 0, GFP_KERNEL, page), 0);
  KT_EXPECT_EQ(t, td.md.nseen, 0u);
  q->limits.write_same_sectors_cap = 0;
  __free_page(page);
  blkdev_put(bdev, RW);
  test_disk_exit(&td);
}

// Discard pieces start on the device's grain even when the partition does not.
void t_discard_pieces(struct ktest *t) {
  static struct test_disk td;
  test_disk_shape shape;
  shape.add = false;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tdgrain", 4096, shape), 0);
  mbr_entry(test_disk_data(&td, 0), 0, 0x83, 63, 1000);
  add_disk(td.disk);
  struct request_queue *q = td.disk->queue;
  blk_queue_flag_set(QUEUE_FLAG_CAN_DISCARD, q);
  blk_queue_flag_set(QUEUE_FLAG_MERGES_OFF, q);  // each piece its own request
  q->limits.discard_grain = 4096;
  q->limits.discard_sectors_cap = q->limits.hw_discard_sectors_cap = 4096;
  constexpr unsigned int RW = BDEV_MODE_READ | BDEV_MODE_WRITE;
  struct bdev *p1 = blkdev_get_by_dev(MKDEV(td.major, 1), RW, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(p1));
  td.md.nseen = 0;
  KT_EXPECT_EQ(t, blkdev_issue_discard(p1, 0, 17, GFP_KERNEL, 0), 0);
  KT_EXPECT_EQ(t, blkdev_issue_discard(p1, 0, 0, GFP_KERNEL, 0), -EINVAL);
  u64 sectors[4] = {}, total = 0;
  unsigned int n = 0;
  for (unsigned int i = 0; i < td.md.nseen; i++) {
    if (op_of(td.md.seen[i].op_flags) != REQ_OP_DISCARD) continue;
    if (n < 4) sectors[n] = td.md.seen[i].sector;
    total += td.md.seen[i].bytes >> 9;
    n++;
  }
  KT_EXPECT_GE(t, n, 2u);
  KT_EXPECT_EQ(t, sectors[0], 63u);
  KT_EXPECT_EQ(t, sectors[1], 64u);
  KT_EXPECT_EQ(t, total, 17u);
  blkdev_put(p1, RW);
  test_disk_exit(&td);
}

// Zero-out without the command writes the zero page: one bio per 256
// pages, the last one left for the caller; with no fall-back it refuses.
void t_zeroout_by_pages(struct ktest *t) {
  static struct test_disk td;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tdzero", 8192), 0);
  constexpr unsigned int RW = BDEV_MODE_READ | BDEV_MODE_WRITE;
  struct bdev *bdev = test_disk_open(&td, RW);
  KT_ASSERT_TRUE(t, !IS_ERR(bdev));
  td.disk->queue->limits.write_zeroes_sectors_cap = 0;
  static const struct {
    u64 sectors;
    unsigned int last_vecs;  // biovecs of the bio left for the caller
    u64 last_sector;
    unsigned int last_bytes;
  } rows[] = {{8, 1, 0, 4096}, {4096, 256, 2048, 1u << 20}, {4100, 1, 4096, 2048}};
  for (const auto &r : rows) {
    struct bio *bio = nullptr;
    KT_ASSERT_EQ(t, __blkdev_issue_zeroout(bdev, 0, r.sectors, GFP_KERNEL, &bio, 0), 0);
    KT_ASSERT_TRUE(t, bio != nullptr);
    KT_EXPECT_EQ(t, bio_op(bio), (unsigned int)REQ_OP_WRITE);
    KT_EXPECT_EQ(t, bio->vec_count, r.last_vecs);
    KT_EXPECT_EQ(t, bio->cursor.sector, r.last_sector);
    KT_EXPECT_EQ(t, bio->cursor.bytes_left, r.last_bytes);
    KT_EXPECT_EQ(t, submit_bio_wait(bio), 0);
    bio_put(bio);
  }
  KT_EXPECT_EQ(t, blkdev_issue_zeroout(bdev, 0, 8, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK), -EOPNOTSUPP);
  struct bio *bio = nullptr;
  KT_EXPECT_EQ(t, __blkdev_issue_zeroout(bdev, 0, 8, GFP_KERNEL, &bio, BLKDEV_ZERO_NOFALLBACK), -EOPNOTSUPP);
  KT_EXPECT_TRUE(t, bio == nullptr);
  blkdev_put(bdev, RW);
  test_disk_exit(&td);
}

const struct ktest_case part_cases[] = {
    KTEST_CASE(t_mbr_logical_chain),
    KTEST_CASE(t_mbr_bounds),
    KTEST_CASE(t_mbr_shapes),
    KTEST_CASE(t_gpt),
    KTEST_CASE(t_native_capacity),
    KTEST_CASE(t_partition_requests),
    KTEST_CASE(t_failed_page_unreadable),
    KTEST_CASE(t_rescan_releases),
    KTEST_CASE(t_deleted_part_sectors),
    KTEST_CASE(t_ioctl_table),
    KTEST_CASE(t_discard_commands),
    KTEST_CASE(t_discard_pieces),
    KTEST_CASE(t_zeroout_by_pages),
};

} // namespace

KTEST_SUITE(blk_partitions, part_cases);
