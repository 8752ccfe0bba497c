// Write errors of an IDE disk reaching the writer: the disk sits behind
// QEMU's blkdebug driver, which fails every write of one block and the
// first write of another.  The ATA error handler retries both, each request
// with its own retries; the first still fails when they are used up, and
// the SCSI disk ends its request with an I/O error, which a buffer write
// and a later wait on the device's cache both see.  The second succeeds on
// its retry.  The disk is
// a scratch image written in place (blkdebug sees no write under a
// snapshot).
#include "nolvo/bdev.h"
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/kdev_t.h"
#include "nolvo/random.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"

namespace {

constexpr unsigned int BS = 1024;
constexpr u64 BROKEN = 100;  // sectors 200-201: every write fails
constexpr u64 FLAKY = 200;   // sectors 400-401: the first write fails
constexpr unsigned int MODE = BDEV_MODE_READ | BDEV_MODE_WRITE;

struct bdev *open_disk(struct ktest *t) {
  struct bdev *bdev = nullptr;
  // The IDE disk may still be probing when the suite starts.
  for (int tries = 0; tries < 100; tries++) {
    bdev = blkdev_get_by_dev(MKDEV(8, 0), MODE, nullptr);
    if (!IS_ERR(bdev)) break;
    msleep(100);
  }
  if (IS_ERR(bdev)) return nullptr;
  KT_EXPECT_EQ(t, set_blocksize(bdev, BS), 0);
  return bdev;
}

void close_disk(struct bdev *bdev) {
  invalidate_bdev(bdev);
  blkdev_put(bdev, MODE);
}

ktest_capture_buffer<16384> log;  // kept off the kernel stack

void t_bio_write_fails(struct ktest *t) {
  struct bdev *bdev = open_disk(t);
  KT_ASSERT_TRUE(t, bdev != nullptr);
  struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
  struct bio *bio = bio_alloc(GFP_KERNEL, 1);
  KT_ASSERT_TRUE(t, page && bio);
  bio->disk = bdev->bd_gendisk;
  bio->op_flags = REQ_OP_WRITE;
  bio->cursor.sector = BROKEN * (BS / 512);
  __bio_add_page(bio, page, PAGE_SIZE, 0);
  log.start();
  int rc = submit_bio_wait(bio);
  log.stop();
  KT_EXPECT_EQ(t, rc, -EIO);
  KT_EXPECT_EQ(t, bio->status, BLK_STS_IOERR);
  KT_EXPECT_EQ(t, log.count("(device error)"), 6u);  // the first attempt and the disk's 5 retries
  KT_EXPECT_TRUE(t, log.has("Result: hostbyte=0x00 driverbyte=0x08"));  // the disk's report, with sense
  KT_EXPECT_TRUE(t, log.has("I/O error, dev sda, sector 200"));
  bio_put(bio);
  __free_page(page);
  close_disk(bdev);
}

void t_buffer_write_error(struct ktest *t) {
  struct bdev *bdev = open_disk(t);
  KT_ASSERT_TRUE(t, bdev != nullptr);
  struct buffer_head *bh = __getblk_gfp(bdev, BROKEN, BS, GFP_KERNEL);
  KT_ASSERT_TRUE(t, bh != nullptr);
  memset(bh->b_bytes, 0x5a, BS);
  set_buffer_uptodate(bh);
  mark_buffer_dirty(bh);
  log.start();
  KT_EXPECT_EQ(t, sync_dirty_buffer(bh), -EIO);
  log.stop();
  KT_EXPECT_TRUE(t, buffer_write_io_error(bh));
  KT_EXPECT_FALSE(t, buffer_uptodate(bh));
  KT_EXPECT_FALSE(t, buffer_dirty(bh));
  KT_EXPECT_EQ(t, log.count("(device error)"), 6u);
  KT_EXPECT_TRUE(t, log.has("Buffer I/O error on dev sda, logical block 100"));
  brelse(bh);
  // The device cache keeps the error for the next wait on it, once.
  KT_EXPECT_EQ(t, sync_blockdev(bdev), -EIO);
  KT_EXPECT_EQ(t, sync_blockdev(bdev), 0);
  close_disk(bdev);
}

void t_single_error_retried(struct ktest *t) {
  struct bdev *bdev = open_disk(t);
  KT_ASSERT_TRUE(t, bdev != nullptr);
  // The block is not read first: blkdebug's rules, once armed by a write,
  // fail reads of their sectors too.
  struct buffer_head *bh = __getblk_gfp(bdev, FLAKY, BS, GFP_KERNEL);
  KT_ASSERT_TRUE(t, bh != nullptr);
  u8 fill = (u8)(get_random_u32() | 1);  // not what an earlier run is likely to have left
  memset(bh->b_bytes, fill, BS);
  set_buffer_uptodate(bh);
  mark_buffer_dirty(bh);
  log.start();
  KT_EXPECT_EQ(t, sync_dirty_buffer(bh), 0);
  log.stop();
  KT_EXPECT_EQ(t, log.count("(device error)"), 1u);
  KT_EXPECT_TRUE(t, log.has("ata1: EH complete"));
  KT_EXPECT_FALSE(t, log.has("Buffer I/O error"));
  KT_EXPECT_FALSE(t, buffer_write_io_error(bh));
  KT_EXPECT_TRUE(t, buffer_uptodate(bh));
  brelse(bh);
  KT_EXPECT_EQ(t, sync_blockdev(bdev), 0);
  invalidate_bdev(bdev);
  bh = __bread_gfp(bdev, FLAKY, BS, GFP_KERNEL);  // from the disk again
  KT_ASSERT_TRUE(t, bh != nullptr);
  unsigned int same = 0;
  for (unsigned int i = 0; i < BS; i++) same += ((u8 *)bh->b_bytes)[i] == fill;
  KT_EXPECT_EQ(t, same, BS);
  brelse(bh);
  close_disk(bdev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_bio_write_fails),
    KTEST_CASE(t_buffer_write_error),
    KTEST_CASE(t_single_error_retried),
};

}  // namespace

KTEST_SUITE_CONFIGURED(sd_ide, cases);
KTEST_CONFIG(sd_ide, "blkdebug",
             "-m 256M -drive file=blkdebug:@BUILD@/user/sd-images/write-errors.conf:@BUILD@/user/sd-images/blank1m.img,"
             "format=raw,if=ide,index=0",
             "ata_generic.all_generic_ide=1");
