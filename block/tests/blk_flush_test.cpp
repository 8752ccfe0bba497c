// Flush sequencing on the test disk: the steps a flush or forced-unit-access
// write becomes with and without a volatile cache and native FUA, one
// flush serving every waiter of a hardware queue with its error, errors of
// the data step, and the synchronous device flush.
#include "nolvo/bdev.h"
#include "nolvo/blk_mq.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "test_mq_disk.h"
#include "test_ramdisk.h"

namespace {

struct flush_case {
  const char *name;
  bool cache, fua;
  u32 flags;
  bool data;
  u8 ops[3];         // the operations the driver saw, in order (0xff: none)
  u32 write_flags;   // flags the data write carried to the driver
};

// The steps of each kind of request.
void t_flush_sequences(struct ktest *t) {
  constexpr u8 W = REQ_OP_WRITE, F = REQ_OP_FLUSH, N = 0xff;
  static const flush_case cases[] = {
      {"preflush write, no fua", true, false, REQ_PREFLUSH, true, {F, W, N}, REQ_SYNC_IO},
      {"fua write, no fua", true, false, REQ_FUA_WRITE, true, {W, F, N}, REQ_SYNC_IO},
      {"both, no fua", true, false, REQ_PREFLUSH | REQ_FUA_WRITE, true, {F, W, F}, REQ_SYNC_IO},
      {"fua write, native fua", true, true, REQ_FUA_WRITE, true, {W, N, N}, REQ_FUA_WRITE | REQ_SYNC_IO},
      {"both, native fua", true, true, REQ_PREFLUSH | REQ_FUA_WRITE, true, {F, W, N}, REQ_FUA_WRITE | REQ_SYNC_IO},
      {"no cache", false, false, REQ_PREFLUSH | REQ_FUA_WRITE, true, {W, N, N}, REQ_SYNC_IO},
      {"empty flush", true, false, REQ_PREFLUSH, false, {F, N, N}, 0},
      {"empty flush, no cache", false, false, REQ_PREFLUSH, false, {N, N, N}, 0},
  };
  static struct test_mq_disk md;
  mq_disk_shape shape;
  for (const auto &c : cases) {
    KT_ASSERT_EQ(t, test_mq_disk_init(&md, "fls", 2048, shape), 0);
    blk_queue_write_cache(md.disk.queue, c.cache, c.fua);
    struct bio *bio = c.data ? test_mq_bio(&md, REQ_OP_WRITE | c.flags, 8, 1)
                             : test_mq_bare_bio(&md, REQ_OP_WRITE | c.flags, 0, 0);
    KT_ASSERT_TRUE(t, bio != nullptr);
    KT_EXPECT_EQ(t, submit_bio_wait(bio), 0);
    unsigned int want = 0;
    while (want < 3 && c.ops[want] != N) want++;
    if (!KT_EXPECT_EQ(t, md.nseen, want)) KT_FAIL(t, "%s", c.name);
    for (unsigned int i = 0; i < want && i < md.nseen; i++) {
      u32 f = md.seen[i].op_flags;
      if (!KT_EXPECT_EQ(t, op_of(f), (unsigned int)c.ops[i])) KT_FAIL(t, "%s: step %u", c.name, i);
      if (op_of(f) == REQ_OP_WRITE) {
        KT_EXPECT_EQ(t, f & REQ_PREFLUSH, 0u);
        if (!KT_EXPECT_EQ(t, f & (REQ_FUA_WRITE | REQ_SYNC_IO), c.write_flags)) KT_FAIL(t, "%s", c.name);
        KT_EXPECT_EQ(t, md.seen[i].sector, 8u);
      }
    }
    if (c.data) {
      test_bio_free(bio);
    } else {
      bio_put(bio);
    }
    KT_EXPECT_FALSE(t, blk_mq_queue_inflight(md.disk.queue));
    test_mq_disk_exit(&md);
  }
}

struct end_record {
  int calls;
  blk_status_t status;
};

void record_end(struct request *rq, blk_status_t status) {
  auto *e = (struct end_record *)rq->end_io_data;
  e->calls++;
  e->status = status;
  blk_mq_free_request(rq);
}

// The sequencing of requests handed over directly: nothing to do ends at
// once; a data step alone goes straight to the dispatch list.
void t_flush_insert(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "fli", 2048, shape), 0);
  struct hctx *h = md.disk.queue->queue_hw_ctx[0];
  struct request *rq = test_mq_request(&md, REQ_OP_WRITE | REQ_PREFLUSH);
  KT_ASSERT_TRUE(t, !IS_ERR(rq));
  static struct end_record e;
  e = {};
  rq->end_io = record_end;
  rq->end_io_data = &e;
  flush_insert(rq);
  KT_EXPECT_EQ(t, e.calls, 1);
  KT_EXPECT_EQ(t, e.status, BLK_STS_OK);

  blk_mq_stop_hw_queue(h);
  rq = test_mq_request(&md, REQ_OP_WRITE | REQ_FUA_WRITE);
  KT_ASSERT_TRUE(t, !IS_ERR(rq));
  void *buf = kmalloc(4096, GFP_KERNEL);
  KT_ASSERT_TRUE(t, buf != nullptr);
  KT_ASSERT_EQ(t, blk_rq_map_kern(md.disk.queue, rq, buf, 4096, GFP_KERNEL), 0);
  rq->sector = 0;
  flush_insert(rq);
  KT_EXPECT_FALSE(t, list_empty(&h->dispatch));
  KT_EXPECT_EQ(t, rq->op_flags & (REQ_FUA_WRITE | REQ_SYNC_IO), REQ_SYNC_IO);
  KT_EXPECT_FALSE(t, rq->rq_flags & RQF_FLUSH_SEQ);
  blk_mq_start_hw_queue(h);
  KT_EXPECT_TRUE(t, test_mq_wait_finished(&md, 1));
  kfree(buf);
  test_mq_disk_exit(&md);
}

struct flusher {
  struct completion done;
  blk_status_t status;
  struct bio *bio;
};

void flusher_end(struct bio *bio) {
  auto *f = (struct flusher *)bio->owner_data;
  f->status = bio->status;
  complete(&f->done);
}

void flusher_submit(struct test_mq_disk *md, struct flusher *f, u32 flags = REQ_PREFLUSH) {
  init_completion(&f->done);
  f->bio = test_mq_bare_bio(md, REQ_OP_WRITE | flags, 0, 0);
  f->bio->on_complete = flusher_end;
  f->bio->owner_data = f;
  submit_bio(f->bio);
}

// Flushes asked for while one runs wait for the next, which serves them
// all; its error reaches each of them.
void t_one_flush_for_waiters(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "flw", 2048, shape), 0);
  blk_queue_write_cache(md.disk.queue, true, false);
  md.b.hold = true;
  static struct flusher f[3];
  flusher_submit(&md, &f[0]);
  KT_ASSERT_TRUE(t, test_mq_wait_for([&] { return test_mq_held_count(&md) == 1; }));
  flusher_submit(&md, &f[1]);
  flusher_submit(&md, &f[2]);
  schedule_timeout_uninterruptible(2);
  KT_EXPECT_EQ(t, test_mq_seen_ops(&md, REQ_OP_FLUSH), 1u);
  KT_EXPECT_EQ(t, test_mq_held_count(&md), 1u);
  test_mq_release_held(&md, BLK_STS_OK);
  wait_for_completion(&f[0].done);
  KT_EXPECT_EQ(t, f[0].status, BLK_STS_OK);
  KT_ASSERT_TRUE(t, test_mq_wait_for([&] { return test_mq_held_count(&md) == 1; }));
  KT_EXPECT_EQ(t, test_mq_seen_ops(&md, REQ_OP_FLUSH), 2u);
  KT_EXPECT_FALSE(t, try_wait_for_completion(&f[1].done));
  test_mq_release_held(&md, BLK_STS_IOERR);
  for (int i = 1; i < 3; i++) {
    wait_for_completion(&f[i].done);
    KT_EXPECT_EQ(t, f[i].status, BLK_STS_IOERR);
  }
  KT_EXPECT_EQ(t, test_mq_seen_ops(&md, REQ_OP_FLUSH), 2u);
  KT_EXPECT_EQ(t, md.disk.whole.stats.ios[3], 2u);
  for (auto &x : f) bio_put(x.bio);
  test_mq_disk_exit(&md);
}

// Waiters of one flush that need a flush after it wait for a later one,
// also when the first of them starts that flush at once: empty writes
// asking for a flush before and forced unit access on a disk without it.
void t_flush_after_served_waiters(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "flp", 2048, shape), 0);
  blk_queue_write_cache(md.disk.queue, true, false);
  md.b.hold = true;
  static struct flusher f[5];
  auto held_one = [&] { return test_mq_wait_for([&] { return test_mq_held_count(&md) == 1; }); };
  flusher_submit(&md, &f[0]);
  KT_ASSERT_TRUE(t, held_one());
  for (int i = 1; i < 5; i++) flusher_submit(&md, &f[i], REQ_PREFLUSH | REQ_FUA_WRITE);
  test_mq_release_held(&md, BLK_STS_OK);
  wait_for_completion(&f[0].done);
  KT_ASSERT_TRUE(t, held_one());  // the flush before the four
  test_mq_release_held(&md, BLK_STS_OK);
  KT_ASSERT_TRUE(t, held_one());  // a flush after, for the first of them
  for (int i = 1; i < 5; i++)
    if (!KT_EXPECT_FALSE(t, try_wait_for_completion(&f[i].done))) KT_FAIL(t, "waiter %d ended before its flush after", i);
  test_mq_release_held(&md, BLK_STS_OK);
  wait_for_completion(&f[1].done);
  KT_ASSERT_TRUE(t, held_one());  // the flush after, for the other three
  for (int i = 2; i < 5; i++) KT_EXPECT_FALSE(t, try_wait_for_completion(&f[i].done));
  test_mq_release_held(&md, BLK_STS_OK);
  for (int i = 2; i < 5; i++) wait_for_completion(&f[i].done);
  for (auto &x : f) KT_EXPECT_EQ(t, x.status, BLK_STS_OK);
  KT_EXPECT_EQ(t, test_mq_seen_ops(&md, REQ_OP_FLUSH), 4u);
  for (auto &x : f) bio_put(x.bio);
  test_mq_disk_exit(&md);
}

// An error of the data step ends the sequence: no flush follows.
void t_data_step_error(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "fle", 2048, shape), 0);
  blk_queue_write_cache(md.disk.queue, true, false);
  md.b.error_sector = 9;
  md.b.error_status = BLK_STS_MEDIUM;
  struct bio *bio = test_mq_bio(&md, REQ_OP_WRITE | REQ_FUA_WRITE, 8, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  KT_EXPECT_EQ(t, submit_bio_wait(bio), -ENODATA);
  KT_EXPECT_EQ(t, test_mq_seen_ops(&md, REQ_OP_FLUSH), 0u);
  KT_EXPECT_EQ(t, md.nseen, 1u);
  test_bio_free(bio);
  test_mq_disk_exit(&md);
}

// The synchronous flush of a whole device.
void t_issue_flush(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "fld", 2048, shape), 0);
  blk_queue_write_cache(md.disk.queue, true, true);
  static struct bdev bdev;
  bdev = {};
  bdev.bd_gendisk = &md.disk;
  KT_EXPECT_EQ(t, blkdev_issue_flush(&bdev, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, test_mq_seen_ops(&md, REQ_OP_FLUSH), 1u);
  md.b.flush_status = BLK_STS_IOERR;
  KT_EXPECT_EQ(t, blkdev_issue_flush(&bdev, GFP_KERNEL), -EIO);
  KT_EXPECT_EQ(t, test_mq_seen_ops(&md, REQ_OP_FLUSH), 2u);
  test_mq_disk_exit(&md);
}

const struct ktest_case blk_flush_cases[] = {
    KTEST_CASE(t_flush_sequences), KTEST_CASE(t_flush_insert), KTEST_CASE(t_one_flush_for_waiters),
    KTEST_CASE(t_flush_after_served_waiters), KTEST_CASE(t_data_step_error), KTEST_CASE(t_issue_flush),
};

} // namespace

KTEST_SUITE(blk_flush, blk_flush_cases);
