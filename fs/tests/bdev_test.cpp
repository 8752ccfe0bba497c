// Block devices on the test disks: records and exclusive claims on whole
// disks and partitions, block sizes, freezing, path lookups and holder
// links; the block-device file (bounded reads and writes, direct I/O,
// fallocate, fsync, exclusive opens); and instances of a toy filesystem
// on a device, shared per device, with the messages of get_tree_bdev,
// and their switches to read-only.
#include "root_dir.h"
#include "nolvo/bdev.h"
#include "nolvo/bio.h"
#include "nolvo/blk_mq.h"
#include "nolvo/blkdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_super.h"
#include "nolvo/gendisk.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/kernfs.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/libfs.h"
#include "nolvo/mount.h"
#include "nolvo/namei_dir.h"
#include "nolvo/open.h"
#include "nolvo/pagemap.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/workqueue.h"
#include "../../block/tests/test_disk.h"
#include "call_scene.h"

namespace {

// The mode given to blkdev_put repeats that of the open it undoes, since an exclusive claim is
// given back only by a put that says EXCL. EXCL here includes reading but not writing.
constexpr unsigned int RD = BDEV_MODE_READ;
constexpr unsigned int RW = BDEV_MODE_READ | BDEV_MODE_WRITE;
constexpr unsigned int EXCL = BDEV_MODE_READ | BDEV_MODE_EXCL;

// Two distinct holder identities: only the addresses are used, never the values.
int holder_a, holder_b;

// A partition record of a test disk put in its table by hand, with a
// classic number and a counter for I/O references.
void part_release(struct device *dev) {}
// Neither callback has anything to free: the partition records are static variables of the tests,
// so their memory outlives the last reference.
void part_users_release(struct percpu_ref *ref) {}

// Builds the record before anyone can find it: the I/O counter and the device number come first,
// then the table is grown to hold the slot, and rcu_assign_pointer publishes the record last. A
// reader of the table thus never meets a half-built partition. start and len count 512-byte
// sectors.
bool fake_part_add(struct ktest *t, struct disk_part *part, struct gendisk *disk, int number, u64 start, u64 len) {
  memset(part, 0, sizeof(*part));
  part->number = number;
  part->first_sector = start;
  part->sector_count = len;
  part->dev.parent = disk_to_dev(disk);
  part->dev.release = part_release;
  device_initialize(&part->dev);
  if (!KT_EXPECT_EQ(t, percpu_ref_init(&part->users, part_users_release, 0, GFP_KERNEL), 0)) return false;
  if (!KT_EXPECT_EQ(t, disk_part_number_alloc(part, &part->dev.devt), 0)) return false;
  if (!KT_EXPECT_EQ(t, disk_part_table_grow(disk, number), 0)) return false;
  rcu_assign_pointer(disk->parts->slots[number], part);
  return true;
}

// Takes the record out of the table before its counter and device are given up. last_hit has to be
// cleared as well, since it may still name this record and lead a later lookup to it.
void fake_part_remove(struct disk_part *part, struct gendisk *disk) {
  rcu_assign_pointer(disk->parts->slots[part->number], nullptr);
  disk->parts->last_hit = nullptr;
  percpu_ref_exit(&part->users);
  put_device(&part->dev);
}

// ---- claims --------------------------------------------------------------------------------------

void t_exclusive_claims(struct ktest *t) {
  static struct test_disk td;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tdclaim", 2048), 0);
  static struct disk_part p1, p2;
  KT_ASSERT_TRUE(t, fake_part_add(t, &p1, td.disk, 1, 64, 64));
  // Partition 1 covers sectors 64 to 127, which is 64 * 512 = 32768 bytes. Partition 2 starts
  // right behind it with length 0 and is there for the -ENXIO open below.
  KT_ASSERT_TRUE(t, fake_part_add(t, &p2, td.disk, 2, 128, 0));
  dev_t d1 = p1.dev.devt;
  KT_EXPECT_EQ(t, d1, MKDEV(td.major, 1));

  // The same holder twice on a partition; another holder is refused.
  struct bdev *a = blkdev_get_by_dev(d1, EXCL, &holder_a);
  struct bdev *a2 = blkdev_get_by_dev(d1, EXCL, &holder_a);
  KT_ASSERT_TRUE(t, !(IS_ERR(a)));
  KT_ASSERT_TRUE(t, !(IS_ERR(a2)));
  KT_EXPECT_TRUE(t, a == a2);
  // Each exclusive open of a partition counts on two records, the partition and its whole disk.
  // Two opens by holder_a therefore give 2 here and 2 on bd_whole further down, where a marker
  // stands in the place of the owner.
  KT_EXPECT_EQ(t, a->bd_owner_count, 2);
  KT_EXPECT_TRUE(t, a->bd_owner == &holder_a);
  KT_EXPECT_EQ(t, a->bd_open_count, 2);
  KT_EXPECT_EQ(t, a->bd_part_number, 1u);
  KT_EXPECT_EQ(t, bdev_size(a), 64 * 512);
  struct bdev *whole = a->bd_whole;
  KT_ASSERT_TRUE(t, whole != nullptr && whole != a);
  // The partition keeps the whole disk open once, however often it is opened itself, so both
  // counts are 1 after two opens.
  KT_EXPECT_EQ(t, whole->bd_open_count, 1);
  KT_EXPECT_EQ(t, whole->bd_part_opens, 1u);
  // The whole disk carries the marker of a held partition.
  KT_EXPECT_EQ(t, whole->bd_owner_count, 2);
  KT_EXPECT_TRUE(t, whole->bd_owner != nullptr && whole->bd_owner != &holder_a);
  KT_EXPECT_EQ(t, PTR_ERR(blkdev_get_by_dev(d1, EXCL, &holder_b)), -EBUSY);
  // A plain open of the whole disk works; an exclusive one of another holder does not.
  struct bdev *w = test_disk_open(&td, RD);
  KT_ASSERT_TRUE(t, !(IS_ERR(w)));
  KT_EXPECT_TRUE(t, w == whole);
  // holder_b is stopped by the marker that the partition's claim left on the whole disk; nobody
  // has claimed the whole disk itself.
  KT_EXPECT_EQ(t, PTR_ERR(test_disk_open(&td, EXCL, &holder_b)), -EBUSY);
  // A partition of 0 sectors cannot be opened.
  KT_EXPECT_EQ(t, PTR_ERR(blkdev_get_by_dev(p2.dev.devt, RD, nullptr)), -ENXIO);
  // This open had no holder, so its put leaves the claim alone. The two EXCL puts then take the
  // whole disk's count from 2 to 0, and the marker goes with the last one.
  blkdev_put(w, RD);
  blkdev_put(a2, EXCL);
  blkdev_put(a, EXCL);
  KT_EXPECT_TRUE(t, whole->bd_owner == nullptr);
  KT_EXPECT_EQ(t, whole->bd_owner_count, 0);

  // A whole disk claimed by one holder: twice by it (two counts each), not by another.
  w = test_disk_open(&td, EXCL, &holder_a);
  KT_ASSERT_TRUE(t, !(IS_ERR(w)));
  // For a whole disk, the claimed device and the disk to be marked are the same record, so one
  // open counts twice: 2 after the first and 4 after the second.
  KT_EXPECT_EQ(t, w->bd_owner_count, 2);
  KT_EXPECT_TRUE(t, w->bd_owner == &holder_a);
  struct bdev *w2 = test_disk_open(&td, EXCL, &holder_a);
  KT_ASSERT_TRUE(t, !(IS_ERR(w2)));
  KT_EXPECT_EQ(t, w->bd_owner_count, 4);
  KT_EXPECT_EQ(t, PTR_ERR(test_disk_open(&td, EXCL, &holder_b)), -EBUSY);
  // The partition itself is unclaimed, but its disk now has a real owner, and that is enough to
  // refuse another holder.
  KT_EXPECT_EQ(t, PTR_ERR(blkdev_get_by_dev(d1, EXCL, &holder_b)), -EBUSY);
  blkdev_put(w2, EXCL);
  blkdev_put(w, EXCL);
  KT_EXPECT_EQ(t, w->bd_open_count, 0);
  KT_EXPECT_TRUE(t, w->bd_gendisk == nullptr);

  fake_part_remove(&p1, td.disk);
  fake_part_remove(&p2, td.disk);
  test_disk_exit(&td);
}

// ---- block sizes ---------------------------------------------------------------------------------

void t_block_sizes(struct ktest *t) {
  // The expected size starts at the logical block size and doubles, up to a page, while it still
  // divides the device size. 1001 sectors are an odd number, so 512 bytes (9 bits) stay; 1002 *
  // 512 = 513024 is a multiple of 1024 but not of 2048, which gives 10 bits.
  static const struct {
    u64 sectors;
    unsigned int lbs;
    unsigned int bits;
  } cases[] = {
      {10000, 512, 12},  // 5120000 bytes, a multiple of 4096
      {1001, 512, 9},
      {1002, 512, 10},
      {10000, 4096, 12},
  };
  for (const auto &c : cases) {
    // One static disk serves all the cases, so test_disk_exit at the end of the body must run
    // before the next test_disk_init.
    static struct test_disk td;
    test_disk_shape shape;
    shape.lbs = c.lbs;
    KT_ASSERT_EQ(t, test_disk_init(&td, "tdbs", c.sectors, shape), 0);
    struct bdev *bdev = test_disk_open(&td, RD);
    KT_ASSERT_TRUE(t, !(IS_ERR(bdev)));
    KT_EXPECT_EQ(t, bdev->bd_host_inode->i_blkbits, c.bits);
    KT_EXPECT_EQ(t, bdev_size(bdev), (loff_t)(c.sectors * 512));
    if (c.lbs == 4096) {
      // With 4096-byte logical blocks only 4096 is left: 1024 is smaller than a logical block and
      // 8192 is larger than a page.
      KT_EXPECT_EQ(t, set_blocksize(bdev, 1024), -EINVAL);
      KT_EXPECT_EQ(t, set_blocksize(bdev, 8192), -EINVAL);
    }
    // The current size changes nothing; another one drops the cache.
    struct buffer_head *bh = __bread_gfp(bdev, 1, block_size(bdev), 0);
    KT_ASSERT_TRUE(t, bh != nullptr);
    brelse(bh);
    // The per-CPU buffer caches hold references to recently read buffers. They are dropped here so
    // that nothing pins the cached page when the block size changes.
    invalidate_bh_lrus();
    struct address_space *mapping = bdev->bd_host_inode->i_mapping;
    unsigned int cached = mapping->nr_cached_pages;
    KT_EXPECT_GT(t, cached, 0u);
    KT_EXPECT_EQ(t, set_blocksize(bdev, (int)block_size(bdev)), 0);
    KT_EXPECT_EQ(t, mapping->nr_cached_pages, cached);
    if (c.lbs == 512) {
      // Picks a size that differs from the current one: 1024 for the 9-bit case, 512 for the
      // 10-bit and 12-bit ones.
      KT_EXPECT_EQ(t, set_blocksize(bdev, 512 == block_size(bdev) ? 1024 : 512), 0);
      KT_EXPECT_EQ(t, mapping->nr_cached_pages, 0u);
    }
    blkdev_put(bdev, RD);
    test_disk_exit(&td);
  }
}

void t_freeze_without_instance(struct ktest *t) {
  static struct test_disk td;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tdfrz", 2048), 0);
  struct bdev *bdev = test_disk_open(&td, RD);
  KT_ASSERT_TRUE(t, !(IS_ERR(bdev)));
  // Nothing is frozen yet, so there is no freeze to undo.
  KT_EXPECT_EQ(t, thaw_bdev(bdev, nullptr), -EINVAL);
  // Without a mounted instance freeze_bdev has nothing to return but null, which is not an error
  // here. The freeze is still counted, so two freezes need two thaws, and the third thaw fails
  // just like the one before the first freeze.
  KT_EXPECT_TRUE(t, freeze_bdev(bdev) == nullptr);
  KT_EXPECT_TRUE(t, freeze_bdev(bdev) == nullptr);
  KT_EXPECT_EQ(t, bdev->bd_freeze_depth, 2);
  KT_EXPECT_EQ(t, thaw_bdev(bdev, nullptr), 0);
  KT_EXPECT_EQ(t, thaw_bdev(bdev, nullptr), 0);
  KT_EXPECT_EQ(t, thaw_bdev(bdev, nullptr), -EINVAL);
  blkdev_put(bdev, RD);
  test_disk_exit(&td);
}

// ---- records -------------------------------------------------------------------------------------

void t_records_and_paths(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  static struct test_disk td;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tdpath", 2048), 0);
  dev_t devt = disk_devt(td.disk);
  // One record per number, whatever path reaches it.
  struct bdev *a = bdev_lookup_or_create(devt);
  struct bdev *b = bdev_lookup_or_create(devt);
  KT_ASSERT_TRUE(t, a && a == b);
  KT_EXPECT_EQ(t, a->bd_host_inode->i_rdev, devt);
  KT_EXPECT_TRUE(t, S_ISBLK(a->bd_host_inode->i_mode));
  KT_EXPECT_TRUE(t, I_BDEV(a->bd_host_inode) == a);
  // Each lookup returned its own reference. The one of b is dropped here, while a stays referenced
  // until the end, so the pointer comparisons below are made against a live record.
  bdput(b);
  // Two names carry the same device number, so a lookup through either must give the one record.
  // The fifo is a node that exists but is not a block device, for -ENOTBLK.
  KT_ASSERT_EQ(t, init_mknod("bd", S_IFBLK | 0600, devt), 0);
  KT_ASSERT_EQ(t, init_mknod("bd2", S_IFBLK | 0600, devt), 0);
  KT_ASSERT_EQ(t, init_mknod("fifo", S_IFIFO | 0600, 0), 0);
  struct bdev *p = lookup_bdev("bd");
  struct bdev *p2 = lookup_bdev("bd2");
  KT_EXPECT_TRUE(t, p == a);
  KT_EXPECT_TRUE(t, p2 == a);
  if (!IS_ERR(p)) bdput(p);
  if (!IS_ERR(p2)) bdput(p2);
  KT_EXPECT_EQ(t, PTR_ERR(lookup_bdev("")), -EINVAL);
  KT_EXPECT_EQ(t, PTR_ERR(lookup_bdev(nullptr)), -EINVAL);
  KT_EXPECT_EQ(t, PTR_ERR(lookup_bdev("fifo")), -ENOTBLK);
  KT_EXPECT_EQ(t, PTR_ERR(lookup_bdev("none")), -ENOENT);
  // Set for a single lookup, of a path that worked a moment ago, so -EACCES can only come from the
  // mount flag. It must be cleared again before the opens by path below.
  s.mnt->mnt_flags |= mnt_nodev;
  KT_EXPECT_EQ(t, PTR_ERR(lookup_bdev("bd")), -EACCES);
  s.mnt->mnt_flags &= ~mnt_nodev;
  // A read-only device is not opened for writing by path.
  set_disk_ro(td.disk, 1);
  KT_EXPECT_EQ(t, PTR_ERR(blkdev_get_by_path("bd", RW, nullptr)), -EACCES);
  set_disk_ro(td.disk, 0);
  // The same call as above now succeeds, so the refusal came from the read-only state of the disk
  // and not from the path or the mode.
  struct bdev *o = blkdev_get_by_path("bd", RW, nullptr);
  KT_EXPECT_TRUE(t, o == a);
  if (!IS_ERR(o)) blkdev_put(o, RW);
  bdput(a);
  test_disk_exit(&td);
}

void t_holder_links(struct ktest *t) {
  static struct test_disk below, above;
  KT_ASSERT_EQ(t, test_disk_init(&below, "tdlow", 2048), 0);
  KT_ASSERT_EQ(t, test_disk_init(&above, "tdhigh", 2048), 0);
  struct bdev *bdev = test_disk_open(&below, EXCL, &holder_a);
  KT_ASSERT_TRUE(t, !(IS_ERR(bdev)));
  // Linking the same pair again raises refcnt on the one holder_link to 2 and adds no second
  // entry. It takes two unlinks to remove it, and the first of them must leave the list non-empty.
  KT_EXPECT_EQ(t, bd_link_disk_holder(bdev, above.disk), 0);
  KT_EXPECT_EQ(t, bd_link_disk_holder(bdev, above.disk), 0);
  // One link shows in two directories: the holders of the lower disk name the upper one, and the
  // slaves of the upper disk name the lower one. Each node found carries a reference to be put
  // back.
  struct kernfs_node *holder = kernfs_find_and_get(below.disk->whole.holders_kobj->node, "tdhigh");
  struct kernfs_node *slave = kernfs_find_and_get(above.disk->slaves_kobj->node, "tdlow");
  KT_EXPECT_TRUE(t, holder != nullptr);
  KT_EXPECT_TRUE(t, slave != nullptr);
  if (holder) kernfs_put(holder);
  if (slave) kernfs_put(slave);
  KT_ASSERT_TRUE(t, !(list_empty(&bdev->bd_holder_links)));
  auto *link = list_first_entry(&bdev->bd_holder_links, struct holder_link, list);
  KT_EXPECT_EQ(t, link->refcnt, 2);
  bd_unlink_disk_holder(bdev, above.disk);
  KT_EXPECT_FALSE(t, list_empty(&bdev->bd_holder_links));
  bd_unlink_disk_holder(bdev, above.disk);
  KT_EXPECT_TRUE(t, list_empty(&bdev->bd_holder_links));
  holder = kernfs_find_and_get(below.disk->whole.holders_kobj->node, "tdhigh");
  KT_EXPECT_TRUE(t, holder == nullptr);
  blkdev_put(bdev, EXCL);
  test_disk_exit(&above);
  test_disk_exit(&below);
}

// The disk is visible in sysfs: /sys/block/NAME and /sys/dev/block/M:m.
void t_sysfs_links(struct ktest *t) {
  static struct test_disk td;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tdsys", 2048), 0);
  struct kernfs_node *kn = kernfs_find_and_get(block_depr_kobj->node, "tdsys");
  KT_EXPECT_TRUE(t, kn != nullptr);
  if (kn) kernfs_put(kn);
  char name[16];
  // The whole disk has minor 0, so its name under /sys/dev/block is the major number followed by
  // ":0".
  snprintf(name, sizeof(name), "%u:0", td.major);
  kn = kernfs_find_and_get(dev_block_dir->node, name);
  KT_EXPECT_TRUE(t, kn != nullptr);
  if (kn) kernfs_put(kn);
  // The /sys/block entry must vanish with del_gendisk itself, so the check comes before
  // test_disk_exit.
  del_gendisk(td.disk);
  kn = kernfs_find_and_get(block_depr_kobj->node, "tdsys");
  KT_EXPECT_TRUE(t, kn == nullptr);
  test_disk_exit(&td);
}

// Single pages through the driver's page operation: sectors are shifted
// by the partition's start; a written page is unlocked on success and
// keeps its lock, without writeback, on failure.
struct rw_page_seen {
  u64 sector;
  unsigned int op;
  int calls;
  // When not 0, record_rw_page returns this value and leaves the page alone; such a call is still
  // recorded and counted.
  int answer;
} rw_seen;

int record_rw_page(struct bdev *bdev, u64 sector, struct page *page, unsigned int op) {
  rw_seen.sector = sector;
  rw_seen.op = op;
  rw_seen.calls++;
  if (rw_seen.answer) return rw_seen.answer;
  // Plays the driver finishing a write at once. On a failure the function has already returned
  // without ending writeback, so the later check that PageWriteback is clear depends on
  // bdev_page_write_via_driver ending it.
  if (op == REQ_OP_WRITE) end_page_writeback(page);
  return 0;
}

void t_page_io_via_driver(struct ktest *t) {
  static struct test_disk td;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tdrwpage", 2048), 0);
  static struct disk_part p1;
  KT_ASSERT_TRUE(t, fake_part_add(t, &p1, td.disk, 1, 64, 512));
  struct bdev *bdev = blkdev_get_by_dev(p1.dev.devt, RW, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(bdev));
  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  // The disk has no rw_page operation yet, so the caller is told to take another way. This attempt
  // never reaches record_rw_page.
  KT_EXPECT_EQ(t, bdev_page_read_via_driver(bdev, 8, page), -EOPNOTSUPP);
  td.ops.rw_page = record_rw_page;
  rw_seen = {};
  KT_EXPECT_EQ(t, bdev_page_read_via_driver(bdev, 8, page), 0);
  // The partition starts at sector 64, so its sector 8 is 64 + 8 = 72 on the disk; the write to
  // sector 16 below arrives as 80.
  KT_EXPECT_EQ(t, rw_seen.sector, 72u);
  KT_EXPECT_EQ(t, rw_seen.op, (unsigned int)REQ_OP_READ);
  lock_page(page);
  KT_EXPECT_EQ(t, bdev_page_write_via_driver(bdev, 16, page, nullptr), 0);
  KT_EXPECT_EQ(t, rw_seen.sector, 80u);
  KT_EXPECT_EQ(t, rw_seen.op, (unsigned int)REQ_OP_WRITE);
  KT_EXPECT_FALSE(t, PageLocked(page));
  // The successful write has unlocked the page, so it must be locked again for the failing one.
  // After that the lock is still held, and the test releases it itself.
  lock_page(page);
  rw_seen.answer = -EIO;
  KT_EXPECT_EQ(t, bdev_page_write_via_driver(bdev, 16, page, nullptr), -EIO);
  KT_EXPECT_TRUE(t, PageLocked(page));
  KT_EXPECT_FALSE(t, PageWriteback(page));
  unlock_page(page);
  // One read and two writes, the failed one included.
  KT_EXPECT_EQ(t, rw_seen.calls, 3);
  td.ops.rw_page = nullptr;
  __free_page(page);
  blkdev_put(bdev, RW);
  fake_part_remove(&p1, td.disk);
  test_disk_exit(&td);
}

// Capacity changes reach the open device: its size follows with a message
// when asked, a shrink drops the clean cache; a disk that lost its medium
// goes to size 0 with a "change" event.
char size_events[512];
size_t size_events_len;

// A uevent message is a run of strings that each end in a zero byte. Those bytes become spaces, so
// that strstr can search the whole text as one string. Text that does not fit is dropped, and one
// byte is kept for the terminator: at most 511 characters are stored.
void note_size_event(const char *msg, size_t len) {
  for (size_t i = 0; i < len && size_events_len + 1 < sizeof(size_events); i++)
    size_events[size_events_len++] = msg[i] ? msg[i] : ' ';
  size_events[size_events_len] = 0;
}

void t_size_changes(struct ktest *t) {
  static struct test_disk td;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tdresize", 2048), 0);
  struct bdev *bdev = test_disk_open(&td, RD);
  KT_ASSERT_TRUE(t, !IS_ERR(bdev));
  struct address_space *mapping = bdev->bd_host_inode->i_mapping;
  // Block 200 of 4096 bytes starts at byte 819200. That lies inside the disk's 1048576 bytes but
  // behind the 524288 bytes it is about to shrink to.
  struct buffer_head *bh = __bread_gfp(bdev, 200, 4096, 0);
  KT_ASSERT_TRUE(t, bh != nullptr);
  brelse(bh);
  KT_EXPECT_GE(t, mapping->nr_cached_pages, 1u);
  static ktest_capture_buffer<1024> log;
  log.start();
  // 1024 sectors are 524288 bytes. The shrink is made with the message switched on and the growth
  // back to 2048 sectors with it off, so two changes must leave exactly one line in the log.
  set_capacity(td.disk, 1024);
  revalidate_disk_size(td.disk, true);
  set_capacity(td.disk, 2048);
  revalidate_disk_size(td.disk, false);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("tdresize: detected capacity change from 1048576 to 524288"));
  KT_EXPECT_EQ(t, log.count("detected capacity change"), 1u);
  KT_EXPECT_EQ(t, mapping->nr_cached_pages, 0u);
  KT_EXPECT_EQ(t, bdev_size(bdev), 1048576);
  // A non-removable disk whose medium went away is emptied and announced.
  size_events_len = 0;
  size_events[0] = 0;
  // The hook is set only around this one call, so that size_events collects the event of this
  // change. bdev_disk_changed is called with bd_mutex held.
  uevent_message_hook = note_size_event;
  mutex_lock(&bdev->bd_mutex);
  int ret = bdev_disk_changed(bdev, true);
  mutex_unlock(&bdev->bd_mutex);
  uevent_message_hook = nullptr;
  KT_EXPECT_EQ(t, ret, 0);
  KT_EXPECT_EQ(t, get_capacity(td.disk), 0u);
  KT_EXPECT_EQ(t, bdev_size(bdev), 0);
  KT_EXPECT_TRUE(t, strstr(size_events, "ACTION=change") != nullptr) || (KT_FAIL(t, "%s", size_events), false);
  // An offline disk is not rescanned.
  td.disk->flags &= ~DISK_ONLINE;
  mutex_lock(&bdev->bd_mutex);
  KT_EXPECT_EQ(t, bdev_disk_changed(bdev, false), -ENXIO);
  mutex_unlock(&bdev->bd_mutex);
  // Put back before the close and the teardown, so that they meet the disk in its usual state.
  td.disk->flags |= DISK_ONLINE;
  blkdev_put(bdev, RD);
  test_disk_exit(&td);
}

const struct ktest_case block_device_cases[] = {
    KTEST_CASE(t_exclusive_claims), KTEST_CASE(t_block_sizes),    KTEST_CASE(t_freeze_without_instance),
    KTEST_CASE(t_records_and_paths), KTEST_CASE(t_holder_links), KTEST_CASE(t_sysfs_links),
    KTEST_CASE(t_page_io_via_driver), KTEST_CASE(t_size_changes),
};

// ---- the block-device file -----------------------------------------------------------------------

struct file_case {
  struct test_disk td;
  struct file *file = nullptr;
  // Makes the disk, then a node "bd" for its number, then opens that node. The name is relative,
  // so the tests set up a call_scene::scene first. It returns false at the first step that fails.
  bool open(struct ktest *t, u64 sectors, int flags = O_RDWR) {
    if (!KT_EXPECT_EQ(t, test_disk_init(&td, "tdfile", sectors), 0)) return false;
    if (!KT_EXPECT_EQ(t, init_mknod("bd", S_IFBLK | 0600, disk_devt(td.disk)), 0)) return false;
    file = filp_open("bd", flags, 0);
    if (!KT_EXPECT_FALSE(t, IS_ERR(file))) return false;
    return true;
  }
  // The file has to be closed before its disk goes away. An error pointer from filp_open is
  // skipped, and file is reset because the tests keep this object in static storage.
  void close() {
    if (file && !IS_ERR(file)) filp_close(file, nullptr);
    file = nullptr;
    test_disk_exit(&td);
  }
};

// Calls the file's operation directly with a synchronous kiocb, so a test can choose the position
// and the ki_flags and learn from left how much of the iterator was not used. The file's own
// position plays no part.
ssize_t io_at(struct file *file, bool write, loff_t pos, void *buf, size_t len, unsigned int ki_flags,
              size_t *left = nullptr) {
  struct kvec kv = {buf, len};
  struct iov_iter iter;
  iov_iter_kvec(&iter, write ? WRITE : READ, &kv, 1, len);
  struct kiocb kiocb;
  init_sync_kiocb(&kiocb, file);
  kiocb.ki_pos = pos;
  kiocb.ki_flags |= ki_flags;
  ssize_t ret = write ? file->f_op->write_iter(&kiocb, &iter) : file->f_op->read_iter(&kiocb, &iter);
  if (left) *left = iov_iter_count(&iter);
  return ret;
}

void t_bounded_reads_and_writes(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  static struct file_case fc;
  KT_ASSERT_TRUE(t, fc.open(t, 64));
  loff_t size = 64 * 512;
  KT_EXPECT_EQ(t, vfs_llseek(fc.file, 0, SEEK_END), size);
  // The file works on the mapping of the device's own inode and not on one of the "bd" node, so
  // all nodes of a device share one page cache.
  KT_EXPECT_TRUE(t, fc.file->f_mapping == I_BDEV(fc.file->f_mapping->host)->bd_host_inode->i_mapping);
  KT_EXPECT_TRUE(t, (fc.file->f_flags & O_LARGEFILE) != 0);
  static unsigned char buf[8192];
  // Sector 56 is byte 28672, the start of the last 4096 bytes of the 32768. The pattern is put on
  // the disk before the first read, so the cache cannot hold older bytes.
  memset(test_disk_data(&fc.td, 56), 0x6b, 4096);
  size_t left = 0;
  // 4096 bytes before the end: the read stops there, the iterator keeps the rest.
  KT_EXPECT_EQ(t, io_at(fc.file, false, size - 4096, buf, sizeof(buf), 0, &left), 4096);
  KT_EXPECT_EQ(t, left, 4096u);
  KT_EXPECT_EQ(t, buf[4095], 0x6bu);
  // Reading at the end is plain end of file and gives 0, whereas a write there fails with -ENOSPC
  // below.
  KT_EXPECT_EQ(t, io_at(fc.file, false, size, buf, sizeof(buf), 0), 0);
  // Writes: at the end there is no room; across it only the part inside goes.
  memset(buf, 0x3c, sizeof(buf));
  KT_EXPECT_EQ(t, io_at(fc.file, true, size, buf, 512, 0), -ENOSPC);
  // Two sectors, 62 and 63, are left before the end, so 1024 of the 4096 bytes are written and
  // 3072 stay in the iterator. The same two sectors are looked up on the disk after the fsync.
  KT_EXPECT_EQ(t, io_at(fc.file, true, size - 1024, buf, 4096, 0, &left), 1024);
  KT_EXPECT_EQ(t, left, 3072u);
  // An empty write is no error, even though a longer one at the end of the device would be.
  KT_EXPECT_EQ(t, io_at(fc.file, true, 0, buf, 0, 0), 0);
  KT_EXPECT_EQ(t, io_at(fc.file, true, 0, buf, 512, KI_NOWAIT), -EOPNOTSUPP);
  // The buffered bytes reach the disk with fsync.
  KT_EXPECT_EQ(t, vfs_fsync(fc.file, 0), 0);
  KT_EXPECT_EQ(t, test_disk_data(&fc.td, 62)[0], 0x3cu);
  KT_EXPECT_EQ(t, test_disk_data(&fc.td, 63)[511], 0x3cu);
  // A read-only disk refuses writes.
  set_disk_ro(fc.td.disk, 1);
  // The file was opened for writing while the disk was writable, so the refusal comes from a check
  // made at each write and not from the open.
  KT_EXPECT_EQ(t, io_at(fc.file, true, 0, buf, 512, 0), -EPERM);
  set_disk_ro(fc.td.disk, 0);
  fc.close();
}

// n pages as one vector each, every byte `fill` (or, with -1, the low byte
// of the page's index); false when a page cannot be had.
bool fill_pages(struct page **pages, struct bio_vec *vecs, unsigned int n, int fill) {
  for (unsigned int i = 0; i < n; i++) {
    pages[i] = alloc_page(GFP_KERNEL);
    if (!pages[i]) return false;
    memset(page_address(pages[i]), fill < 0 ? (int)(i & 0xff) : fill, PAGE_SIZE);
    vecs[i] = {pages[i], PAGE_SIZE, 0};
  }
  return true;
}

void t_direct_io(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  static struct file_case fc;
  KT_ASSERT_TRUE(t, fc.open(t, 4096, O_RDWR | O_DIRECT));
  static struct page *pages[300];
  static struct bio_vec vecs[300];
  KT_ASSERT_TRUE(t, fill_pages(pages, vecs, 300, -1));
  // requests is the number of requests one write must produce and first_bytes the size of the
  // first. A bio takes at most 256 pages, so 300 pages need a second one with 300 - 256 = 44.
  static const struct {
    unsigned int pages;
    unsigned int requests;
    unsigned int first_bytes;
  } cases[] = {
      {3, 1, 3 * 4096},        // one bio with inline vectors
      {300, 2, 256 * 4096},    // 256 pages, then 44
  };
  for (const auto &c : cases) {
    // The entries of md.seen from this index on belong to the write of this case.
    unsigned int seen = fc.td.md.nseen;
    struct iov_iter iter;
    iov_iter_bvec(&iter, WRITE, vecs, c.pages, c.pages * PAGE_SIZE);
    struct kiocb kiocb;
    init_sync_kiocb(&kiocb, fc.file);
    kiocb.ki_pos = 0;
    KT_EXPECT_EQ(t, fc.file->f_op->write_iter(&kiocb, &iter), (ssize_t)(c.pages * PAGE_SIZE));
    KT_EXPECT_EQ(t, fc.td.md.nseen - seen, c.requests);
    KT_EXPECT_EQ(t, fc.td.md.seen[seen].bytes, c.first_bytes);
    if (c.requests == 2) KT_EXPECT_EQ(t, fc.td.md.seen[seen + 1].bytes, 44u * 4096);
    // A page is 8 sectors, so the last of 300 pages starts at sector 299 * 8 = 2392. fill_pages
    // gave it the byte 299 & 0xff = 43.
    KT_EXPECT_EQ(t, test_disk_data(&fc.td, (u64)(c.pages - 1) * 8)[100], (c.pages - 1) & 0xff);
  }
  // Reads come straight from the disk; misalignment is refused.
  memset(test_disk_data(&fc.td, 16), 0x19, 4096);
  struct iov_iter iter;
  iov_iter_bvec(&iter, READ, vecs, 1, PAGE_SIZE);
  struct kiocb kiocb;
  init_sync_kiocb(&kiocb, fc.file);
  // Byte 8192 is sector 16, where the pattern was just placed behind the file's back; a direct
  // read must see it.
  kiocb.ki_pos = 8192;
  KT_EXPECT_EQ(t, fc.file->f_op->read_iter(&kiocb, &iter), (ssize_t)PAGE_SIZE);
  KT_EXPECT_EQ(t, ((unsigned char *)page_address(pages[0]))[7], 0x19u);
  // The first read used up the iterator and moved the kiocb, so both are set up again. Position
  // 100 is not a multiple of the 512-byte block.
  iov_iter_bvec(&iter, READ, vecs, 1, PAGE_SIZE);
  init_sync_kiocb(&kiocb, fc.file);
  kiocb.ki_pos = 100;
  KT_EXPECT_EQ(t, fc.file->f_op->read_iter(&kiocb, &iter), -EINVAL);
  for (auto *p : pages) __free_page(p);
  fc.close();
}

void t_fallocate_and_fsync(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  static struct file_case fc;
  KT_ASSERT_TRUE(t, fc.open(t, 64));
  struct address_space *mapping = fc.file->f_mapping;
  static unsigned char buf[4096];
  // Brings the first page into the cache, so that its loss can be seen after the refused punch:
  // the range is dropped even though the call then fails.
  KT_ASSERT_EQ(t, io_at(fc.file, false, 0, buf, sizeof(buf), 0), 4096);
  KT_ASSERT_TRUE(t, filemap_range_has_page(mapping, 0, 4095));
  // A punched hole without keep-size passes the checks, drops the range, is refused.
  KT_EXPECT_EQ(t, fc.file->f_op->fallocate(fc.file, 0x2, 0, 4096), -EOPNOTSUPP);
  KT_EXPECT_FALSE(t, filemap_range_has_page(mapping, 0, 4095));
  // Past the end: with keep-size the range is cut to the end (zero pages
  // written: the disk has no zeroing command), without it refused.
  KT_EXPECT_EQ(t, fc.file->f_op->fallocate(fc.file, 0x11, 64 * 512 - 4096, 8192), 0);
  KT_EXPECT_EQ(t, fc.file->f_op->fallocate(fc.file, 0x10, 64 * 512 - 4096, 8192), -EINVAL);
  // Starting at the very end is refused, and so is start 100, which is not a multiple of the
  // 512-byte sector.
  KT_EXPECT_EQ(t, fc.file->f_op->fallocate(fc.file, 0x10, 64 * 512, 512), -EINVAL);
  KT_EXPECT_EQ(t, fc.file->f_op->fallocate(fc.file, 0x10, 100, 512), -EINVAL);
  KT_EXPECT_EQ(t, fc.file->f_op->fallocate(fc.file, 0x20, 0, 512), -EOPNOTSUPP);
  // fsync reports a failed cache flush; no cache means nothing to flush.
  KT_EXPECT_EQ(t, vfs_fsync(fc.file, 0), 0);
  // Only a queue that reports a write cache gets a flush from fsync. Without this call the error
  // set on the next line would never be seen.
  blk_queue_write_cache(fc.td.disk->queue, true, false);
  fc.td.md.b.flush_status = BLK_STS_IOERR;
  KT_EXPECT_EQ(t, vfs_fsync(fc.file, 0), -EIO);
  fc.td.md.b.flush_status = BLK_STS_OK;
  // The error is not kept: once a flush succeeds again, so does fsync.
  KT_EXPECT_EQ(t, vfs_fsync(fc.file, 0), 0);
  blk_queue_write_cache(fc.td.disk->queue, false, false);
  fc.close();
}

void t_exclusive_file_opens(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  static struct file_case fc;
  KT_ASSERT_TRUE(t, fc.open(t, 64, O_RDWR | O_EXCL));
  KT_EXPECT_TRUE(t, (fc.file->f_mode & FM_EXCL) != 0);
  // The file is the holder: a second exclusive open is another holder.
  struct file *second = filp_open("bd", O_RDONLY | O_EXCL, 0);
  KT_EXPECT_EQ(t, PTR_ERR(second), -EBUSY);
  // A plain open brings no holder, so the exclusive claim of the first file does not stand in its
  // way.
  struct file *plain = filp_open("bd", O_RDONLY, 0);
  KT_EXPECT_FALSE(t, IS_ERR(plain));
  if (!IS_ERR(plain)) filp_close(plain, nullptr);
  fc.close();
}

// Polled direct I/O: a waiting caller polls its own bio to completion; an
// asynchronous request leaves its cookie in the kiocb and completes only
// through the file's poll slot.
long polled_result;
unsigned int polled_calls;

// Completion callback for the asynchronous requests here and in t_async_direct_io. Both tests set
// polled_calls to 0 before submitting, so a count of 1 means that the request completed exactly
// once.
void polled_done(struct kiocb *iocb, long ret, long ret2) {
  polled_result = ret;
  polled_calls++;
}

void t_polled_direct_io(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  static struct file_case fc;
  test_disk_shape shape;
  shape.poll_queues = true;
  KT_ASSERT_EQ(t, test_disk_init(&fc.td, "tdpoll", 256, shape), 0);
  KT_ASSERT_EQ(t, init_mknod("bd", S_IFBLK | 0600, disk_devt(fc.td.disk)), 0);
  fc.file = filp_open("bd", O_RDWR | O_DIRECT, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(fc.file));
  // Hardware queue 2 is the poll queue of this disk shape; the cookie of the asynchronous read
  // must name the same number.
  struct hctx *poll_queue = fc.td.disk->queue->queue_hw_ctx[2];
  // Order 1 gives two adjacent pages that one vector of 8192 bytes can describe. The first read
  // limits its iterator to 4096 bytes and fills only the first page.
  struct page *page = alloc_pages(GFP_KERNEL, 1);
  KT_ASSERT_TRUE(t, page != nullptr);
  struct bio_vec vec = {page, 2 * PAGE_SIZE, 0};
  memset(test_disk_data(&fc.td, 8), 0x5d, 4096);
  struct iov_iter iter;
  iov_iter_bvec(&iter, READ, &vec, 1, PAGE_SIZE);
  static struct kiocb kiocb;
  init_sync_kiocb(&kiocb, fc.file);
  kiocb.ki_pos = 4096;
  kiocb.ki_flags |= KI_HIPRI;
  KT_EXPECT_EQ(t, fc.file->f_op->read_iter(&kiocb, &iter), (ssize_t)PAGE_SIZE);
  KT_EXPECT_EQ(t, ((unsigned char *)page_address(page))[4095], 0x5du);
  KT_EXPECT_GE(t, poll_queue->poll_success, 1u);
  // Asynchronous: queued, then completed by the poll slot.
  memset(test_disk_data(&fc.td, 64), 0x2e, 8192);
  memset(page_address(page), 0, 2 * PAGE_SIZE);
  iov_iter_bvec(&iter, READ, &vec, 1, 2 * PAGE_SIZE);
  init_sync_kiocb(&kiocb, fc.file);
  // init_sync_kiocb leaves ki_complete null, which marks a caller that waits. Setting a callback
  // afterwards is what makes this request asynchronous, so the order of the two matters.
  kiocb.ki_complete = polled_done;
  kiocb.ki_pos = 64 * 512;
  kiocb.ki_flags |= KI_HIPRI;
  // Starts from the value for no cookie, so the queue number read below must have been put there
  // by the submission.
  kiocb.ki_cookie = BLK_QC_T_NONE;
  polled_calls = 0;
  unsigned int finished = fc.td.md.finished;
  KT_EXPECT_EQ(t, fc.file->f_op->read_iter(&kiocb, &iter), -EIOCBQUEUED);
  // The read has returned, but neither the callback nor the disk's finished count has moved:
  // nothing completes a polled request until someone polls.
  KT_EXPECT_EQ(t, polled_calls, 0u);
  KT_EXPECT_EQ(t, fc.td.md.finished, finished);
  KT_EXPECT_EQ(t, cookie_to_queue_num(kiocb.ki_cookie), 2u);  // the poll queue's
  // The poll call runs polled_done itself, so the result can be checked right after it without any
  // waiting.
  KT_EXPECT_GE(t, fc.file->f_op->poll_completions(&kiocb, true), 1);
  KT_EXPECT_EQ(t, polled_calls, 1u);
  KT_EXPECT_EQ(t, polled_result, 8192L);
  KT_EXPECT_EQ(t, kiocb.ki_pos, 64 * 512 + 8192);
  KT_EXPECT_EQ(t, ((unsigned char *)page_address(page))[8191], 0x2eu);
  __free_pages(page, 1);
  fc.close();
}

// Asynchronous direct I/O over several bios: queued at once, finished by
// the last bio's completion with the whole size (and the position moved),
// or with the error of a failed bio.
void t_async_direct_io(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  static struct file_case fc;
  KT_ASSERT_TRUE(t, fc.open(t, 4096, O_RDWR | O_DIRECT));
  static struct page *pages[300];
  static struct bio_vec vecs[300];
  KT_ASSERT_TRUE(t, fill_pages(pages, vecs, 300, 0x47));
  static const struct {
    // Both requests of a write are finished with this status. On success the result is the whole
    // size, 300 * 4096 = 1228800 bytes, and the position moves by it; on an error the result is
    // the error code and the position stays at 0.
    blk_status_t status;
    long result;
    loff_t end_pos;
  } cases[] = {
      {BLK_STS_OK, 300L * 4096, 300L * 4096},
      {BLK_STS_IOERR, -EIO, 0},
  };
  for (const auto &c : cases) {
    struct iov_iter iter;
    iov_iter_bvec(&iter, WRITE, vecs, 300, 300 * PAGE_SIZE);
    static struct kiocb kiocb;
    init_sync_kiocb(&kiocb, fc.file);
    kiocb.ki_complete = polled_done;
    kiocb.ki_pos = 0;
    polled_calls = 0;
    polled_result = 0;
    unsigned int finished = fc.td.md.finished;
    // Holding the requests makes the time between submission and completion visible: the call has
    // returned, no callback has run, and two requests wait, one of 256 pages and one of 44.
    fc.td.md.b.hold = true;
    KT_EXPECT_EQ(t, fc.file->f_op->write_iter(&kiocb, &iter), -EIOCBQUEUED);
    KT_EXPECT_EQ(t, polled_calls, 0u);
    KT_EXPECT_EQ(t, test_mq_held_count(&fc.td.md), 2u);
    fc.td.md.b.hold = false;
    KT_EXPECT_EQ(t, test_mq_release_held(&fc.td.md, c.status), 2u);
    // finished was read before the submission, so requests of an earlier case cannot satisfy this
    // wait. The callback's results and the kiocb are looked at only once both requests are done.
    KT_EXPECT_TRUE(t, test_mq_wait_finished(&fc.td.md, finished + 2));
    KT_EXPECT_EQ(t, polled_calls, 1u);
    KT_EXPECT_EQ(t, polled_result, c.result);
    KT_EXPECT_EQ(t, kiocb.ki_pos, c.end_pos);
  }
  for (auto *p : pages) __free_page(p);
  fc.close();
}

const struct ktest_case bdev_file_cases[] = {
    KTEST_CASE(t_bounded_reads_and_writes),
    KTEST_CASE(t_direct_io),
    KTEST_CASE(t_fallocate_and_fsync),
    KTEST_CASE(t_exclusive_file_opens),
    KTEST_CASE(t_polled_direct_io),
    KTEST_CASE(t_async_direct_io),
};

// ---- instances on block devices --------------------------------------------------------------------

constexpr unsigned int TOYB_MAGIC = 0x42594f54;  // "TOYB"
// Calls of toyb_fill since the last setup. A value of 1 after two mounts proves that the second
// mount took over the existing instance.
int toyb_fills;

// fc must not be used here without a check, because toyb_legacy_fill passes null for it. An
// unreadable block 0 gives -EIO and a wrong magic number -EINVAL.
int toyb_fill(struct super_block *sb, struct fs_context *fc) {
  toyb_fills++;
  struct buffer_head *bh = sb_bread(sb, 0);
  if (!bh) return -EIO;
  // Copied out before brelse, since the buffer's bytes may not be touched once the reference is
  // gone. Releasing it ahead of the check also covers the failing path.
  unsigned int magic = *(unsigned int *)bh->b_bytes;
  brelse(bh);
  if (magic != TOYB_MAGIC) return -EINVAL;
  sb->s_magic = TOYB_MAGIC;
  sb->s_op = &simple_super_operations;
  return test_fs::make_root_dir(sb, &simple_dir_inode_operations);
}

// get_tree_bdev opens the device named as the source and looks for an instance on it; toyb_fill is
// called only when there is none yet.
int toyb_get_tree(struct fs_context *fc) { return get_tree_bdev(fc, toyb_fill); }

const struct fs_context_callbacks toyb_context_ops = {.get_tree = toyb_get_tree};

int toyb_init_fs_context(struct fs_context *fc) {
  fc->ops = &toyb_context_ops;
  return 0;
}

struct fs_type toyb_type = {
    .name = "toybfs",
    .flags = fs_type_needs_device,
    .init_fs_context = toyb_init_fs_context,
    .kill_sb = kill_block_super,
};

struct toyb_case {
  struct test_disk td;
  bool setup(struct ktest *t) {
    // Shared by all toyb_case objects: the type stays registered after a test, and registering it
    // a second time would be refused.
    static bool registered;
    if (!registered) {
      if (!KT_EXPECT_EQ(t, register_filesystem(&toyb_type), 0)) return false;
      registered = true;
    }
    if (!KT_EXPECT_EQ(t, test_disk_init(&td, "tdtoyb", 2048), 0)) return false;
    *(unsigned int *)test_disk_data(&td, 0) = TOYB_MAGIC;
    if (!KT_EXPECT_EQ(t, init_mknod("tb", S_IFBLK | 0600, disk_devt(td.disk)), 0)) return false;
    toyb_fills = 0;
    return true;
  }
};

void t_one_instance_per_device(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  static struct toyb_case c;
  KT_ASSERT_TRUE(t, c.setup(t));
  struct mount *m1 = vfs_kern_mount(&toyb_type, 0, "tb", nullptr);
  KT_ASSERT_TRUE(t, !(IS_ERR(m1)));
  struct mount *m2 = vfs_kern_mount(&toyb_type, 0, "tb", nullptr);
  KT_ASSERT_TRUE(t, !(IS_ERR(m2)));
  struct super_block *sb = m1->mnt_sb;
  KT_EXPECT_TRUE(t, m2->mnt_sb == sb);
  KT_EXPECT_EQ(t, toyb_fills, 1);
  KT_EXPECT_EQ(t, sb->s_dev, disk_devt(c.td.disk));
  KT_EXPECT_STREQ(t, sb->s_id, "tdtoyb");
  KT_EXPECT_TRUE(t, (sb->s_flags & SB_NOSEC) != 0);
  struct bdev *bdev = sb->s_bdev;
  KT_ASSERT_TRUE(t, bdev != nullptr);
  KT_EXPECT_TRUE(t, bdev->bd_mounted_sb == sb);
  // Two mounts but one open: the second mount gave its own open of the device back when it found
  // the instance already there.
  KT_EXPECT_EQ(t, bdev->bd_open_count, 1);
  // The holder is the filesystem type and not the instance. That lets a second mount of the same
  // type claim the device too, while any other holder is refused.
  KT_EXPECT_TRUE(t, bdev->bd_owner == &toyb_type);
  KT_EXPECT_EQ(t, sb->s_blocksize, (unsigned long)block_size(bdev));
  KT_EXPECT_TRUE(t, sb->s_backing_dev == c.td.disk->queue->bdi);
  // The instance holds the device exclusively.
  KT_EXPECT_EQ(t, PTR_ERR(test_disk_open(&c.td, EXCL, &holder_a)), -EBUSY);
  // A read-only mount would change the instance's state.
  static ktest_capture_buffer<1024> log;
  log.start();
  struct mount *ro = vfs_kern_mount(&toyb_type, SB_RDONLY, "tb", nullptr);
  log.stop();
  KT_EXPECT_EQ(t, PTR_ERR(ro), -EBUSY);
  KT_EXPECT_TRUE(t, log.has("toybfs: tdtoyb: Can't mount, would change RO state"));
  // Two freezes need two thaws; only the last thaws the instance.
  KT_EXPECT_TRUE(t, freeze_bdev(bdev) == sb);
  KT_EXPECT_EQ(t, sb->s_writers.frozen, SB_FREEZE_COMPLETE);
  KT_EXPECT_TRUE(t, freeze_bdev(bdev) == sb);
  KT_EXPECT_EQ(t, thaw_bdev(bdev, sb), 0);
  KT_EXPECT_EQ(t, sb->s_writers.frozen, SB_FREEZE_COMPLETE);
  KT_EXPECT_EQ(t, thaw_bdev(bdev, sb), 0);
  KT_EXPECT_EQ(t, sb->s_writers.frozen, SB_UNFROZEN);
  KT_EXPECT_EQ(t, thaw_bdev(bdev, sb), -EINVAL);
  // The device stays open as long as the instance lives, so both mounts must go, and
  // let_releases_run must do the pending work, before the open count is checked.
  mntput(m2);
  mntput(m1);
  toyfs::let_releases_run();
  // The last unmount closed the device.
  KT_EXPECT_EQ(t, bdev->bd_open_count, 0);
  KT_EXPECT_TRUE(t, bdev->bd_mounted_sb == nullptr);
  test_disk_exit(&c.td);
}

void t_get_tree_bdev_refusals(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  static struct toyb_case c;
  KT_ASSERT_TRUE(t, c.setup(t));
  static ktest_capture_buffer<2048> log;
  log.start();
  // Built by hand, because this context must never get a source. no_source takes the error from
  // whichever of the two steps fails.
  struct fs_context *fc = fs_context_for_mount(&toyb_type, 0);
  int no_source = IS_ERR(fc) ? (int)PTR_ERR(fc) : vfs_get_tree(fc);
  if (!IS_ERR(fc)) put_fs_context(fc);
  struct mount *missing = vfs_kern_mount(&toyb_type, 0, "nosuch", nullptr);
  log.stop();
  KT_EXPECT_EQ(t, no_source, -EINVAL);
  KT_EXPECT_TRUE(t, log.has("toybfs: No source specified"));
  KT_EXPECT_EQ(t, PTR_ERR(missing), -ENOENT);
  KT_EXPECT_TRUE(t, log.has("toybfs: nosuch: Can't open blockdev"));
  // A frozen device cannot be mounted.
  struct bdev *bdev = test_disk_open(&c.td, RD);
  KT_ASSERT_TRUE(t, !(IS_ERR(bdev)));
  // No instance exists yet, so the freeze returns null, but the freeze count on the device is
  // enough to refuse the mount.
  KT_EXPECT_TRUE(t, freeze_bdev(bdev) == nullptr);
  log.start();
  struct mount *frozen = vfs_kern_mount(&toyb_type, 0, "tb", nullptr);
  log.stop();
  KT_EXPECT_EQ(t, PTR_ERR(frozen), -EBUSY);
  KT_EXPECT_TRUE(t, log.has("toybfs: tdtoyb: Can't mount, blockdev is frozen"));
  KT_EXPECT_EQ(t, thaw_bdev(bdev, nullptr), 0);
  // A failing fill leaves the device closed again.
  *(unsigned int *)test_disk_data(&c.td, 0) = 0;
  KT_EXPECT_EQ(t, PTR_ERR(vfs_kern_mount(&toyb_type, 0, "tb", nullptr)), -EINVAL);
  // The one open left is the test's own from above. The failed mount has given back both its open
  // and its claim.
  KT_EXPECT_EQ(t, bdev->bd_open_count, 1);
  KT_EXPECT_TRUE(t, bdev->bd_owner == nullptr);
  blkdev_put(bdev, RD);
  test_disk_exit(&c.td);
}

// The emergency thaw undoes the device's freezes and thaws the instance
// while it holds the instance's s_umount.
void t_emergency_thaw(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  static struct toyb_case c;
  KT_ASSERT_TRUE(t, c.setup(t));
  struct mount *m = vfs_kern_mount(&toyb_type, 0, "tb", nullptr);
  KT_ASSERT_TRUE(t, !(IS_ERR(m)));
  struct super_block *sb = m->mnt_sb;
  struct bdev *bdev = sb->s_bdev;
  KT_EXPECT_TRUE(t, freeze_bdev(bdev) == sb);
  KT_EXPECT_TRUE(t, freeze_bdev(bdev) == sb);
  static ktest_capture_buffer<2048> log;
  log.start();
  // The thaw is done by work on system_wq, so the log and the freeze state can be trusted only
  // after flush_workqueue.
  super_emergency_thaw_all();
  flush_workqueue(system_wq);
  log.stop();
  KT_EXPECT_EQ(t, bdev->bd_freeze_depth, 0);
  KT_EXPECT_EQ(t, sb->s_writers.frozen, SB_UNFROZEN);
  // One message for each freeze undone: the device was frozen twice, so the line appears twice.
  KT_EXPECT_EQ(t, log.count("Emergency Thaw on tdtoyb"), 2u);
  KT_EXPECT_TRUE(t, log.has("Emergency Thaw complete"));
  mntput(m);
  toyfs::let_releases_run();
  test_disk_exit(&c.td);
}

// The legacy entry: one instance per device as well.
int toyb_legacy_fill(struct super_block *sb, void *data, int silent) { return toyb_fill(sb, nullptr); }

// Counterpart of toyb_get_tree for a type that has .mount in place of .init_fs_context. It ends in
// the same toyb_fill, so toyb_fills counts these mounts as well.
struct dentry *toyb_legacy_mount(struct fs_type *type, int flags, const char *dev_name, void *data) {
  return mount_bdev(type, flags, dev_name, data, toyb_legacy_fill);
}

struct fs_type toyb_legacy_type = {
    .name = "toyblfs",
    .flags = fs_type_needs_device,
    .mount = toyb_legacy_mount,
    .kill_sb = kill_block_super,
};

void t_legacy_mount_bdev(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  static struct toyb_case c;
  KT_ASSERT_TRUE(t, c.setup(t));
  // toyb_case::setup registers only toyb_type, so the legacy type needs its own flag to be
  // registered once.
  static bool registered;
  if (!registered) {
    KT_ASSERT_EQ(t, register_filesystem(&toyb_legacy_type), 0);
    registered = true;
  }
  struct mount *m1 = vfs_kern_mount(&toyb_legacy_type, 0, "tb", nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(m1));
  struct mount *m2 = vfs_kern_mount(&toyb_legacy_type, 0, "tb", nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(m2));
  KT_EXPECT_TRUE(t, m1->mnt_sb == m2->mnt_sb);
  KT_EXPECT_EQ(t, toyb_fills, 1);
  KT_EXPECT_EQ(t, PTR_ERR(vfs_kern_mount(&toyb_legacy_type, SB_RDONLY, "tb", nullptr)), -EBUSY);
  struct bdev *bdev = m1->mnt_sb->s_bdev;
  mntput(m2);
  mntput(m1);
  toyfs::let_releases_run();
  // A frozen device is refused.
  bdev = test_disk_open(&c.td, RD);
  KT_ASSERT_TRUE(t, !IS_ERR(bdev));
  // Null shows that the instance of the two mounts above is gone; the refusal that follows is due
  // to the freeze alone.
  KT_EXPECT_TRUE(t, freeze_bdev(bdev) == nullptr);
  KT_EXPECT_EQ(t, PTR_ERR(vfs_kern_mount(&toyb_legacy_type, 0, "tb", nullptr)), -EBUSY);
  KT_EXPECT_EQ(t, thaw_bdev(bdev, nullptr), 0);
  blkdev_put(bdev, RD);
  test_disk_exit(&c.td);
}

// The emergency remount switches a writable device instance to read-only;
// a device that is itself read-only refuses a writable reconfiguration.
int toyb_reconfigure(struct super_block *sb, unsigned int flags) {
  // SB_RDONLY is the mask of bits that may change and flags holds their new values, so 0 asks for
  // a writable instance and SB_RDONLY for a read-only one.
  struct fs_context *fc = fs_context_for_reconfigure(sb->s_root, flags, SB_RDONLY);
  if (IS_ERR(fc)) return (int)PTR_ERR(fc);
  // super_reconfigure runs with s_umount held for writing; the context is created before the lock
  // is taken and put after it is released.
  down_write(&sb->s_umount);
  int r = super_reconfigure(fc);
  up_write(&sb->s_umount);
  put_fs_context(fc);
  return r;
}

void t_read_only_switches(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  static struct toyb_case c;
  KT_ASSERT_TRUE(t, c.setup(t));
  struct mount *m = vfs_kern_mount(&toyb_type, 0, "tb", nullptr);
  KT_ASSERT_TRUE(t, !(IS_ERR(m)));
  struct super_block *sb = m->mnt_sb;
  // The fill read the device through its cache; the switch drops those pages.
  struct address_space *mapping = sb->s_bdev->bd_host_inode->i_mapping;
  // There must be cached pages now, or the count of 0 after the switch would prove nothing.
  KT_EXPECT_NE(t, mapping->nr_cached_pages, 0u);
  static ktest_capture_buffer<2048> log;
  log.start();
  super_emergency_remount_all();
  flush_workqueue(system_wq);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("Emergency Remount complete"));
  KT_EXPECT_TRUE(t, sb_rdonly(sb));
  KT_EXPECT_EQ(t, sb->s_ro_switching, 0);
  KT_EXPECT_EQ(t, mapping->nr_cached_pages, 0u);
  // The mount's own flags were not changed; the write is refused because the instance below it is
  // read-only.
  KT_EXPECT_EQ(t, mnt_want_write(m), -EROFS);
  set_device_ro(sb->s_bdev, 1);
  // The device is read-only, so making the instance writable fails and leaves it as it was.
  // Staying read-only is still accepted below, since only the step to writable needs a writable
  // device.
  KT_EXPECT_EQ(t, toyb_reconfigure(sb, 0), -EACCES);
  KT_EXPECT_TRUE(t, sb_rdonly(sb));
  KT_EXPECT_EQ(t, toyb_reconfigure(sb, SB_RDONLY), 0);
  set_device_ro(sb->s_bdev, 0);
  // The call that failed with -EACCES succeeds as soon as the device is writable again.
  KT_EXPECT_EQ(t, toyb_reconfigure(sb, 0), 0);
  KT_EXPECT_FALSE(t, sb_rdonly(sb));
  mntput(m);
  toyfs::let_releases_run();
  test_disk_exit(&c.td);
}

// No case depends on another having run: setup registers toyb_type on first use, and it makes the
// disk and resets toyb_fills each time.
const struct ktest_case bdev_super_cases[] = {
    KTEST_CASE(t_legacy_mount_bdev),
    KTEST_CASE(t_one_instance_per_device),
    KTEST_CASE(t_get_tree_bdev_refusals),
    KTEST_CASE(t_emergency_thaw),
    KTEST_CASE(t_read_only_switches),
};

} // namespace

KTEST_SUITE(block_devices, block_device_cases);
KTEST_SUITE(bdev_file, bdev_file_cases);
KTEST_SUITE(bdev_super, bdev_super_cases);
