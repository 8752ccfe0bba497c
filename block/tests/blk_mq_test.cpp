// Multi-queue submission and dispatch on the test disk: the road of a read
// from submit_bio to the block softirq, allocation entry points, plugging,
// direct issue, dispatch results, budgets and the busy average.
#include "nolvo/blk_mq.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/softirq.h"
#include "nolvo/string.h"
#include "test_mq_disk.h"
#include "test_ramdisk.h"

namespace {

struct bio_waiter {
  struct completion done;
  blk_status_t status;
  bool in_softirq;
};

void bio_waiter_end(struct bio *bio) {
  auto *w = (struct bio_waiter *)bio->owner_data;
  w->status = bio->status;
  w->in_softirq = in_serving_softirq();
  complete(&w->done);
}

// A write and a read back: the read takes a tag, is dispatched to
// queue_rq, completes through blk_mq_complete_request in the block softirq
// and ends its bio there.
void t_read_path(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "mqr", 2048, shape), 0);
  struct bio *w = test_mq_bio(&md, REQ_OP_WRITE, 16, 1);
  KT_ASSERT_TRUE(t, w != nullptr);
  memset(page_address(w->vecs[0].bv_page), 0x5a, PAGE_SIZE);
  KT_EXPECT_EQ(t, submit_bio_wait(w), 0);
  test_bio_free(w);

  struct bio *r = test_mq_bio(&md, REQ_OP_READ, 16, 1);
  KT_ASSERT_TRUE(t, r != nullptr);
  static struct bio_waiter bw;
  init_completion(&bw.done);
  r->on_complete = bio_waiter_end;
  r->owner_data = &bw;
  unsigned int before = md.nseen;
  blk_qc_t cookie = submit_bio(r);
  wait_for_completion(&bw.done);
  KT_EXPECT_EQ(t, bw.status, BLK_STS_OK);
  KT_EXPECT_TRUE(t, bw.in_softirq);
  KT_ASSERT_EQ(t, md.nseen, before + 1);
  const struct mq_disk_seen &s = md.seen[before];
  KT_EXPECT_EQ(t, s.sector, 16u);
  KT_EXPECT_EQ(t, s.bytes, 4096u);
  KT_EXPECT_TRUE(t, s.last);
  KT_EXPECT_TRUE(t, s.softirq_finish);
  KT_EXPECT_GE(t, s.tag, 0);
  KT_EXPECT_EQ(t, cookie, (blk_qc_t)s.tag);  // hardware queue 0, a driver tag
  KT_EXPECT_EQ(t, ((unsigned char *)page_address(r->vecs[0].bv_page))[100], 0x5a);
  test_bio_free(r);
  // Every request went back to its tags.
  KT_EXPECT_FALSE(t, blk_mq_queue_inflight(md.disk.queue));
  test_mq_disk_exit(&md);
}

const struct ktest_case blk_mq_cases[] = {
    KTEST_CASE(t_read_path),
};

} // namespace

KTEST_SUITE(blk_mq, blk_mq_cases);
