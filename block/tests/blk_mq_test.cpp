// Multi-queue submission, dispatch and completion on the test disk: the
// road of a read from submit_bio to the block softirq, the allocation entry
// points, plugging, direct issue, dispatch results and the busy average,
// budgets, completion contexts, requeueing, time-outs and polling.
#include "nolvo/blk_mq.h"
#include "nolvo/bottom_half.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/softirq.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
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

void bio_waiter_attach(struct bio *bio, struct bio_waiter *w) {
  init_completion(&w->done);
  bio->on_complete = bio_waiter_end;
  bio->owner_data = w;
}

struct hctx *hctx0(struct test_mq_disk *md) { return md->disk.queue->queue_hw_ctx[0]; }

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
  bio_waiter_attach(r, &bw);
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
  KT_EXPECT_EQ(t, hctx0(&md)->queued, 2u);
  test_mq_disk_exit(&md);
}

// The hardware-queue form of allocation: its flags, index and mapping
// checks; reserved and normal tags running out without waiting.
void t_allocation_entry_points(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  shape.nr_hw_queues = 2;
  shape.nr_maps = 2;
  shape.map_offsets[1] = 0;  // reads share queue 0: queue 1 has no staging queue
  shape.depth = 4;
  shape.reserved = 1;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "mqa", 64, shape), 0);
  struct request_queue *q = md.disk.queue;
  KT_EXPECT_EQ(t, q->nr_hw_queues, 2u);
  KT_EXPECT_EQ(t, PTR_ERR(blk_mq_alloc_request_hctx(q, REQ_OP_READ, 0, 0)), -EINVAL);
  KT_EXPECT_EQ(t, PTR_ERR(blk_mq_alloc_request_hctx(q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT, 2)), -EIO);
  KT_EXPECT_EQ(t, PTR_ERR(blk_mq_alloc_request_hctx(q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT, 1)), -EXDEV);
  struct request *res = blk_mq_alloc_request_hctx(q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT | BLK_MQ_REQ_RESERVED, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(res));
  KT_EXPECT_EQ(t, res->tag, 0);
  KT_EXPECT_EQ(t, res->sector, ~0ull);
  KT_EXPECT_EQ(t, PTR_ERR(blk_mq_alloc_request_hctx(q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT | BLK_MQ_REQ_RESERVED, 0)),
                -EWOULDBLOCK);
  struct request *rqs[3];
  for (auto &rq : rqs) {
    rq = blk_mq_alloc_request(q, REQ_OP_WRITE, BLK_MQ_REQ_NOWAIT);
    KT_ASSERT_TRUE(t, !IS_ERR(rq));
    KT_EXPECT_GE(t, rq->tag, 1);  // normal tags follow the reserved one
  }
  KT_EXPECT_EQ(t, PTR_ERR(blk_mq_alloc_request(q, REQ_OP_WRITE, BLK_MQ_REQ_NOWAIT)), -EWOULDBLOCK);
  // A no-wait operation flag is a no-wait allocation.
  KT_EXPECT_EQ(t, PTR_ERR(blk_mq_alloc_request(q, REQ_OP_WRITE | REQ_NO_WAIT, 0)), -EWOULDBLOCK);
  for (auto *rq : rqs) blk_mq_free_request(rq);
  blk_mq_free_request(res);
  // Nothing holds the queue: a freeze drains at once.
  blk_freeze_queue_start(q);
  KT_EXPECT_EQ(t, blk_mq_freeze_queue_wait_timeout(q, 10), 10);
  blk_mq_unfreeze_queue(q);
  test_mq_disk_exit(&md);
}

// A bio that continues a plugged request merges into it (no request, no
// cookie); on a non-rotational device with several hardware queues each
// new request pushes the plugged one of its queue to the driver.
void t_plug_merge_and_push(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "mqp", 2048, shape), 0);
  struct task_plug plug;
  blk_start_plug(&plug);
  struct bio *a = test_mq_bio(&md, REQ_OP_WRITE, 0, 1);
  struct bio *b = test_mq_bio(&md, REQ_OP_WRITE, 8, 1);
  KT_ASSERT_TRUE(t, a && b);
  KT_EXPECT_NE(t, submit_bio(a), BLK_QC_T_NONE);
  unsigned long queued = hctx0(&md)->queued;
  KT_EXPECT_EQ(t, submit_bio(b), BLK_QC_T_NONE);
  KT_EXPECT_EQ(t, hctx0(&md)->queued, queued);
  KT_EXPECT_EQ(t, plug.rq_count, 1u);
  blk_finish_plug(&plug);
  KT_EXPECT_TRUE(t, test_mq_wait_finished(&md, 1));
  KT_ASSERT_EQ(t, md.nseen, 1u);
  KT_EXPECT_EQ(t, md.seen[0].bytes, 8192u);
  test_bio_free(a);
  test_bio_free(b);
  test_mq_disk_exit(&md);

  shape.nr_hw_queues = 2;
  shape.nr_maps = 2;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "mqp2", 2048, shape), 0);
  blk_queue_flag_set(QUEUE_FLAG_SOLID_STATE, md.disk.queue);
  struct bio *r[3];
  blk_qc_t cookies[3];
  blk_start_plug(&plug);
  for (int i = 0; i < 3; i++) {
    r[i] = test_mq_bio(&md, REQ_OP_READ, (u64)i * 100, 1);
    KT_ASSERT_TRUE(t, r[i] != nullptr);
    cookies[i] = submit_bio(r[i]);
    KT_EXPECT_EQ(t, plug.rq_count, 1u);
    KT_EXPECT_EQ(t, md.queue_rq_calls, (unsigned int)i);
  }
  // The pushed request's cookie is returned: hardware queue 1 serves reads.
  KT_EXPECT_EQ(t, cookie_to_queue_num(cookies[1]), 1u);
  KT_EXPECT_EQ(t, cookie_to_tag(cookies[1]), (unsigned int)md.seen[0].tag);
  blk_finish_plug(&plug);
  KT_EXPECT_TRUE(t, test_mq_wait_finished(&md, 3));
  KT_ASSERT_EQ(t, md.nseen, 3u);
  for (int i = 0; i < 3; i++) {
    KT_EXPECT_EQ(t, md.seen[i].sector, (u64)i * 100);
    KT_EXPECT_EQ(t, md.seen[i].hctx, 1u);
  }
  for (auto *bio : r) test_bio_free(bio);
  test_mq_disk_exit(&md);
}

// The plug's batch limits: 32 requests of one queue are sent before the
// 33rd is added, and a plugged request of 128 KiB before the next one.
void t_plug_limits(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "mql", 2048, shape), 0);
  // Gaps between the bios: nothing merges.  All are made before the plug
  // starts, so that no sleep of the allocator flushes it.
  static struct bio *bios[35];
  for (unsigned int i = 0; i < 33; i++) {
    bios[i] = test_mq_bio(&md, REQ_OP_WRITE, (u64)i * 16, 1);
    KT_ASSERT_TRUE(t, bios[i] != nullptr);
  }
  bios[33] = test_mq_bio(&md, REQ_OP_WRITE, 1024, 32);
  bios[34] = test_mq_bio(&md, REQ_OP_WRITE, 1600, 1);
  KT_ASSERT_TRUE(t, bios[33] && bios[34]);
  struct task_plug plug;
  blk_start_plug(&plug);
  for (unsigned int i = 0; i < 33; i++) {
    submit_bio(bios[i]);
    KT_EXPECT_EQ(t, plug.rq_count, i < 32 ? i + 1 : 1u);
    KT_EXPECT_EQ(t, md.queue_rq_calls, i < 32 ? 0u : 32u);
  }
  // The big one joins a short plug; the next finds it last and sends both.
  submit_bio(bios[33]);
  KT_EXPECT_EQ(t, plug.rq_count, 2u);
  KT_EXPECT_EQ(t, md.queue_rq_calls, 32u);
  submit_bio(bios[34]);
  KT_EXPECT_EQ(t, plug.rq_count, 1u);
  KT_EXPECT_EQ(t, md.queue_rq_calls, 34u);
  blk_finish_plug(&plug);
  KT_EXPECT_TRUE(t, test_mq_wait_finished(&md, 35));
  KT_ASSERT_EQ(t, md.nseen, 35u);
  KT_EXPECT_EQ(t, md.seen[33].bytes, 131072u);
  KT_EXPECT_EQ(t, md.seen[34].sector, 1600u);
  for (auto *bio : bios) test_bio_free(bio);
  test_mq_disk_exit(&md);
}

// A direct issue on a stopped hardware queue inserts the request and
// returns without running; runs of a quiesced queue do nothing; starting
// a hardware queue that is not stopped does nothing.
void t_stopped_and_quiesced(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "mqs", 2048, shape), 0);
  struct request_queue *q = md.disk.queue;
  struct hctx *h = hctx0(&md);
  blk_mq_stop_hw_queue(h);
  KT_EXPECT_TRUE(t, blk_mq_queue_stopped(q));
  struct bio *bio = test_mq_bio(&md, REQ_OP_WRITE, 0, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  submit_bio(bio);
  KT_EXPECT_EQ(t, md.queue_rq_calls, 0u);
  KT_EXPECT_TRUE(t, hctx_has_pending_sw(h));
  blk_mq_run_hw_queue(h, false);
  KT_EXPECT_EQ(t, md.queue_rq_calls, 0u);
  blk_mq_start_stopped_hw_queue(h, false);
  KT_EXPECT_EQ(t, md.queue_rq_calls, 1u);
  KT_EXPECT_TRUE(t, test_mq_wait_finished(&md, 1));
  test_bio_free(bio);

  blk_mq_quiesce_queue(q);
  bio = test_mq_bio(&md, REQ_OP_WRITE, 8, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  submit_bio(bio);
  blk_mq_run_hw_queue(h, false);
  blk_mq_run_hw_queues(q, false);
  KT_EXPECT_EQ(t, md.queue_rq_calls, 1u);
  blk_mq_unquiesce_queue(q);
  KT_EXPECT_TRUE(t, test_mq_wait_finished(&md, 2));
  test_bio_free(bio);

  // Work waiting in the staging queue of a running hardware queue.
  struct request *rq = test_mq_request(&md, REQ_OP_WRITE);
  KT_ASSERT_TRUE(t, !IS_ERR(rq));
  swq_insert_request(h, rq, false);
  blk_mq_start_stopped_hw_queue(h, false);
  KT_EXPECT_EQ(t, md.queue_rq_calls, 2u);
  blk_mq_run_hw_queue(h, false);
  KT_EXPECT_EQ(t, md.queue_rq_calls, 3u);
  KT_EXPECT_TRUE(t, test_mq_wait_finished(&md, 3));
  test_mq_disk_exit(&md);
}

struct end_record {
  int calls;
  blk_status_t status;
};
struct end_record ends[4];

void record_end(struct request *rq, blk_status_t status) {
  auto *e = (struct end_record *)rq->end_io_data;
  e->calls++;
  e->status = status;
  blk_mq_free_request(rq);
}

// Dispatch results: 13 for the first of three keeps all three, in order,
// on the dispatch list and calls no commit (nothing went); any other error
// ends its request with 10 and the pass goes on; the pass histogram.
void t_dispatch_results(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  shape.commit = true;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "mqd", 2048, shape), 0);
  struct hctx *h = hctx0(&md);
  md.b.hold = true;
  struct request *rqs[3];
  LIST_HEAD(list);
  for (auto &rq : rqs) {
    rq = test_mq_request(&md, REQ_OP_WRITE);
    KT_ASSERT_TRUE(t, !IS_ERR(rq));
    list_add_tail(&rq->queue_link, &list);
  }
  md.b.busy_left = 1;
  md.b.busy_status = BLK_STS_DEV_RESOURCE;
  set_bit(HCTX_SCHED_RESTART, &h->state);  // as a pass over the dispatch list sets it
  KT_EXPECT_FALSE(t, mq_dispatch_list(h, &list, 0));
  KT_EXPECT_EQ(t, md.queue_rq_calls, 1u);
  KT_EXPECT_EQ(t, md.commits, 0u);
  struct request *rq;
  int i = 0;
  list_for_each_entry(rq, &h->dispatch, queue_link) {
    KT_EXPECT_TRUE(t, i < 3 && rq == rqs[i]);
    i++;
  }
  KT_EXPECT_EQ(t, i, 3);
  KT_EXPECT_EQ(t, blk_mq_rq_state(rqs[0]), MQ_RQ_IDLE);
  KT_EXPECT_EQ(t, h->dispatched[0], 1u);
  KT_EXPECT_GT(t, h->dispatch_busy, 0u);
  clear_bit(HCTX_SCHED_RESTART, &h->state);
  blk_mq_run_hw_queue(h, false);
  KT_EXPECT_EQ(t, test_mq_held_count(&md), 3u);
  KT_EXPECT_EQ(t, h->dispatched[2], 1u);  // three in one pass
  KT_EXPECT_TRUE(t, !md.seen[1].last && !md.seen[2].last && md.seen[3].last);
  test_mq_release_held(&md, BLK_STS_OK);
  KT_EXPECT_TRUE(t, test_mq_wait_finished(&md, 3));

  // Not supported for the first of two: it ends with 10, the second goes
  // and, as one went, the batch is committed.
  md.b.hold = false;
  for (int k = 0; k < 2; k++) {
    rqs[k] = test_mq_request(&md, k ? REQ_OP_WRITE : REQ_OP_SECURE_ERASE);
    KT_ASSERT_TRUE(t, !IS_ERR(rqs[k]));
    ends[k] = {};
    rqs[k]->end_io = record_end;
    rqs[k]->end_io_data = &ends[k];
    list_add_tail(&rqs[k]->queue_link, &list);
  }
  KT_EXPECT_TRUE(t, mq_dispatch_list(h, &list, 0));
  KT_EXPECT_EQ(t, ends[0].calls, 1);
  KT_EXPECT_EQ(t, ends[0].status, BLK_STS_IOERR);
  KT_EXPECT_TRUE(t, test_mq_wait_finished(&md, 4));
  KT_EXPECT_EQ(t, ends[1].status, BLK_STS_OK);
  KT_EXPECT_EQ(t, md.commits, 1u);

  // Forty in one pass count in the last slot.
  static struct request *many[40];
  for (auto &r : many) {
    r = test_mq_request(&md, REQ_OP_WRITE);
    KT_ASSERT_TRUE(t, !IS_ERR(r));
    list_add_tail(&r->queue_link, &list);
  }
  unsigned long slot6 = h->dispatched[6];
  KT_EXPECT_TRUE(t, mq_dispatch_list(h, &list, 0));
  KT_EXPECT_EQ(t, h->dispatched[6], slot6 + 1);
  KT_EXPECT_TRUE(t, test_mq_wait_finished(&md, 44));
  test_mq_disk_exit(&md);
}

// The busy average rises by (v * 7 + 16) / 8 on shortage and decays by
// v * 7 / 8; while it is not zero submissions are queued, not issued.
void t_busy_average(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "mqb", 2048, shape), 0);
  struct hctx *h = hctx0(&md);
  static const struct {
    bool busy;
    unsigned int after;
  } steps[] = {{true, 2}, {true, 3}, {true, 4}, {false, 3}, {false, 2}, {false, 1}, {false, 0}, {false, 0}};
  for (const auto &s : steps) {
    hctx_busy_update(h, s.busy);
    KT_EXPECT_EQ(t, h->dispatch_busy, s.after);
  }
  // A busy answer on direct issue puts the request on the dispatch list
  // and runs it again at once; the average remembers it.
  md.b.busy_left = 1;
  struct bio *bio = test_mq_bio(&md, REQ_OP_WRITE, 0, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  KT_EXPECT_EQ(t, submit_bio_wait(bio), 0);
  KT_EXPECT_EQ(t, md.queue_rq_calls, 2u);
  KT_EXPECT_EQ(t, md.seen[0].tag, md.seen[1].tag);
  test_bio_free(bio);
  KT_EXPECT_EQ(t, h->dispatch_busy, 1u);  // raised to 2, decayed once
  test_mq_disk_exit(&md);
}

// Dispatch budgets: taken per request and given back when unused; a
// refused budget leaves the request queued until the next run.
void t_budgets(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  shape.budget = true;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "mqg", 2048, shape), 0);
  struct hctx *h = hctx0(&md);
  md.b.no_get_budget = true;
  struct bio *bio = test_mq_bio(&md, REQ_OP_WRITE, 0, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  static struct bio_waiter bw;
  bio_waiter_attach(bio, &bw);
  submit_bio(bio);
  KT_EXPECT_EQ(t, md.queue_rq_calls, 0u);
  KT_EXPECT_TRUE(t, hctx_has_work(h));
  md.b.no_get_budget = false;
  blk_mq_run_hw_queue(h, false);
  wait_for_completion(&bw.done);
  KT_EXPECT_EQ(t, md.queue_rq_calls, 1u);
  KT_EXPECT_EQ(t, md.budgets_taken, 1u);
  KT_EXPECT_EQ(t, md.budgets_put, 0u);  // the driver keeps the budget of a request it took
  test_bio_free(bio);
  test_mq_disk_exit(&md);
}

// Completion contexts: one hardware queue finishes in the block softirq,
// two completions in a row raising it once; several hardware queues and
// polled requests finish at once in the caller's context.
void t_completion_contexts(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "mqc", 2048, shape), 0);
  struct request *a = test_mq_request(&md, REQ_OP_WRITE);
  struct request *b = test_mq_request(&md, REQ_OP_WRITE);
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
  blk_mq_start_request(a);
  blk_mq_start_request(b);
  u32 runs = softirq_run_counts[BLOCK_SOFTIRQ];
  local_bh_disable();
  blk_mq_complete_request(a);
  KT_EXPECT_TRUE(t, softirq_pending() & (1u << BLOCK_SOFTIRQ));
  // The second finds the list not empty and raises nothing: with the mark
  // taken away, it stays away.
  local_irq_disable();
  irq_stat.softirq_pending &= ~(1u << BLOCK_SOFTIRQ);
  local_irq_enable();
  blk_mq_complete_request(b);
  KT_EXPECT_FALSE(t, softirq_pending() & (1u << BLOCK_SOFTIRQ));
  local_irq_disable();
  softirq_mark_pending(BLOCK_SOFTIRQ);
  local_irq_enable();
  KT_EXPECT_EQ(t, blk_mq_rq_state(b), MQ_RQ_COMPLETE);
  KT_EXPECT_EQ(t, md.finished, 0u);
  local_bh_enable();
  KT_EXPECT_TRUE(t, test_mq_wait_finished(&md, 2));
  KT_EXPECT_EQ(t, softirq_run_counts[BLOCK_SOFTIRQ] - runs, 1u);
  test_mq_disk_exit(&md);

  shape.nr_hw_queues = 3;
  shape.nr_maps = 3;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "mqc3", 2048, shape), 0);
  struct request_queue *q = md.disk.queue;
  KT_EXPECT_TRUE(t, blk_queue_flag_test(q, QUEUE_FLAG_CAN_POLL));
  a = test_mq_request(&md, REQ_OP_WRITE);
  KT_ASSERT_TRUE(t, !IS_ERR(a));
  blk_mq_start_request(a);
  blk_mq_complete_request(a);
  KT_EXPECT_EQ(t, md.finished, 1u);
  // A polled read: out on the poll queue, in only when polled.
  struct bio *bio = test_mq_bio(&md, REQ_OP_READ | REQ_POLLED, 0, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  static struct bio_waiter bw;
  bio_waiter_attach(bio, &bw);
  blk_qc_t cookie = submit_bio(bio);
  KT_EXPECT_EQ(t, cookie_to_queue_num(cookie), 2u);
  KT_EXPECT_EQ(t, blk_poll(q, BLK_QC_T_NONE, true), 0);
  KT_EXPECT_EQ(t, md.finished, 1u);
  KT_EXPECT_EQ(t, blk_poll(q, cookie, true), 1);
  KT_EXPECT_EQ(t, md.finished, 2u);
  KT_EXPECT_TRUE(t, try_wait_for_completion(&bw.done));
  KT_EXPECT_FALSE(t, bw.in_softirq);
  KT_EXPECT_EQ(t, q->queue_hw_ctx[2]->poll_success, 1u);
  // Nothing left: a running task is told to look at its request again.
  KT_EXPECT_EQ(t, blk_poll(q, cookie, false), 1);
  test_bio_free(bio);

  // A fixed hybrid sleep comes first, once per request; then it is polled.
  q->poll_delay_ns = 2000000;
  bio = test_mq_bio(&md, REQ_OP_READ | REQ_POLLED, 8, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  bio_waiter_attach(bio, &bw);
  cookie = submit_bio(bio);
  unsigned long invoked = q->queue_hw_ctx[2]->poll_invoked;
  s64 before = ktime_get();
  KT_EXPECT_EQ(t, blk_poll(q, cookie, true), 1);
  KT_EXPECT_GE(t, ktime_get() - before, (s64)2000000);
  KT_EXPECT_EQ(t, q->queue_hw_ctx[2]->poll_invoked, invoked);
  KT_EXPECT_FALSE(t, try_wait_for_completion(&bw.done));
  KT_EXPECT_EQ(t, blk_poll(q, cookie, true), 1);
  KT_EXPECT_TRUE(t, try_wait_for_completion(&bw.done));
  test_bio_free(bio);
  test_mq_disk_exit(&md);
}

// Requeued requests: those at the head (soft barrier) go to the front of
// the staging queue before any requeued at the tail.
void t_requeue_order(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "mqq", 2048, shape), 0);
  struct request_queue *q = md.disk.queue;
  struct hctx *h = hctx0(&md);
  struct request *rqs[3];
  for (auto &rq : rqs) {
    rq = test_mq_request(&md, REQ_OP_WRITE);
    KT_ASSERT_TRUE(t, !IS_ERR(rq));
  }
  blk_mq_stop_hw_queue(h);
  requeue_list_add(rqs[0], false, false);
  requeue_list_add(rqs[1], true, false);
  KT_EXPECT_TRUE(t, rqs[1]->rq_flags & RQF_SOFTBARRIER);
  requeue_list_add(rqs[2], false, false);
  requeue_list_drain(&q->requeue_work.work);
  KT_EXPECT_FALSE(t, rqs[1]->rq_flags & RQF_SOFTBARRIER);
  static const int order[] = {1, 0, 2};
  struct request *rq;
  int i = 0;
  list_for_each_entry(rq, &q->queue_ctx->rq_lists[h->type], queue_link) {
    KT_EXPECT_TRUE(t, i < 3 && rq == rqs[order[i]]);
    i++;
  }
  KT_EXPECT_EQ(t, i, 3);
  blk_mq_start_hw_queue(h);
  KT_EXPECT_TRUE(t, test_mq_wait_finished(&md, 3));
  for (int k = 0; k < 3; k++) KT_EXPECT_TRUE(t, md.seen[k].rq == rqs[order[k]]);

  // An in-flight request given back by the driver goes out again.
  md.b.hold = true;
  struct request *x = test_mq_request(&md, REQ_OP_WRITE);
  KT_ASSERT_TRUE(t, !IS_ERR(x));
  swq_insert_request(h, x, false);
  blk_mq_run_hw_queue(h, false);
  KT_ASSERT_EQ(t, test_mq_held_count(&md), 1u);
  struct mq_disk_cmd *cmd = list_first_entry(&md.held, struct mq_disk_cmd, link);
  list_del_init(&cmd->link);
  md.b.hold = false;
  blk_mq_requeue_request(x, true);
  KT_EXPECT_EQ(t, blk_mq_rq_state(x), MQ_RQ_IDLE);
  KT_EXPECT_TRUE(t, test_mq_wait_finished(&md, 4));
  KT_EXPECT_EQ(t, md.queue_rq_calls, 5u);
  test_mq_disk_exit(&md);
}

// Time-outs: a driver answering "reset" gets a new deadline and its
// request is examined again once it passes; "done" leaves the request to
// the driver and it is not examined again.
void t_timeouts(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  shape.timeout = true;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "mqt", 2048, shape), 0);
  struct request_queue *q = md.disk.queue;
  KT_EXPECT_EQ(t, q->rq_timeout, (unsigned int)BLK_MQ_DEFAULT_TIMEOUT);
  md.b.hold = true;
  struct bio *bio = test_mq_bio(&md, REQ_OP_WRITE, 0, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  submit_bio(bio);
  KT_ASSERT_EQ(t, test_mq_held_count(&md), 1u);
  struct request *rq = md.seen[0].rq;
  KT_EXPECT_EQ(t, blk_mq_rq_state(rq), MQ_RQ_IN_FLIGHT);
  // Not expired: only the timer is brought to the deadline.
  expired_request_scan(&q->timeout_work);
  KT_EXPECT_EQ(t, md.timeouts, 0u);
  KT_EXPECT_TRUE(t, timer_pending(&q->timeout_timer));
  KT_EXPECT_EQ(t, q->timeout_timer.expires, rq->deadline);

  md.b.timeout_answer = BLK_EH_RESET_TIMER;
  rq->deadline = jiffies - 1;
  expired_request_scan(&q->timeout_work);
  KT_EXPECT_EQ(t, md.timeouts, 1u);
  KT_EXPECT_TRUE(t, time_after(rq->deadline, jiffies));
  KT_EXPECT_FALSE(t, rq->rq_flags & RQF_TIMED_OUT);
  expired_request_scan(&q->timeout_work);
  KT_EXPECT_EQ(t, md.timeouts, 1u);

  md.b.timeout_answer = BLK_EH_DONE;
  rq->deadline = jiffies - 1;
  expired_request_scan(&q->timeout_work);
  KT_EXPECT_EQ(t, md.timeouts, 2u);
  KT_EXPECT_TRUE(t, rq->rq_flags & RQF_TIMED_OUT);
  expired_request_scan(&q->timeout_work);
  KT_EXPECT_EQ(t, md.timeouts, 2u);
  test_mq_release_held(&md, BLK_STS_TIMEOUT);
  KT_EXPECT_TRUE(t, test_mq_wait_finished(&md, 1));
  KT_EXPECT_EQ(t, bio->status, BLK_STS_TIMEOUT);
  test_bio_free(bio);
  test_mq_disk_exit(&md);
}

const struct ktest_case blk_mq_cases[] = {
    KTEST_CASE(t_read_path),          KTEST_CASE(t_allocation_entry_points), KTEST_CASE(t_plug_merge_and_push),
    KTEST_CASE(t_plug_limits),
    KTEST_CASE(t_stopped_and_quiesced), KTEST_CASE(t_dispatch_results),      KTEST_CASE(t_busy_average),
    KTEST_CASE(t_budgets),            KTEST_CASE(t_completion_contexts),     KTEST_CASE(t_requeue_order),
    KTEST_CASE(t_timeouts),
};

} // namespace

KTEST_SUITE(blk_mq, blk_mq_cases);
