// Request latency statistics: the fold of accumulators into results, the
// poll window's publication, samples of requests that end before they
// start, and the queue's statistics flag across attach, detach and
// accounting.
#include "nolvo/blk-stat.h"
#include "nolvo/blk_mq.h"
#include "nolvo/blkdev.h"
#include "nolvo/err.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/sched.h"
#include "test_mq_disk.h"

namespace {

void t_fold(struct ktest *t) {
  struct stat_sample acc, res;
  stat_reset(&acc);
  stat_reset(&res);
  KT_EXPECT_EQ(t, res.min, ~0ull);
  stat_add_sample(&acc, 10);
  stat_add_sample(&acc, 30);
  KT_EXPECT_EQ(t, acc.mean, 0ull);  // adding does not touch the mean
  stat_merge(&res, &acc);
  KT_EXPECT_EQ(t, res.mean, 20ull);
  KT_EXPECT_EQ(t, res.min, 10ull);
  KT_EXPECT_EQ(t, res.max, 30ull);
  KT_EXPECT_EQ(t, res.nr_samples, 2u);
  // A second batch weighs by its count; an empty one changes nothing.
  struct stat_sample more;
  stat_reset(&more);
  stat_add_sample(&more, 80);
  stat_merge(&res, &more);
  KT_EXPECT_EQ(t, res.mean, 40ull);
  KT_EXPECT_EQ(t, res.max, 80ull);
  stat_reset(&more);
  stat_merge(&res, &more);
  KT_EXPECT_EQ(t, res.nr_samples, 3u);
  KT_EXPECT_EQ(t, res.mean, 40ull);
  // An array size beyond 32 bits is refused.
  KT_EXPECT_TRUE(t, stat_cb_create(poll_stats_publish, poll_stats_bucket, 0x10000000u, nullptr) == nullptr);
}

int ends;
void count_end(struct stat_callback *) { ends++; }
int bucket_by_op(const struct request *rq) { return req_op(rq) == REQ_OP_DISCARD ? -1 : (int)(req_op(rq) & 1); }

void t_window_and_flag(struct ktest *t) {
  static struct test_mq_disk md;  // large: kept off the stack
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "stw", 2048, {}), 0);
  struct request_queue *q = md.disk.queue;
  KT_EXPECT_FALSE(t, blk_queue_flag_test(q, QUEUE_FLAG_STATS));
  struct stat_callback *cb = stat_cb_create(count_end, bucket_by_op, 2, q);
  KT_ASSERT_TRUE(t, cb != nullptr);
  stat_cb_attach(q, cb);
  KT_EXPECT_TRUE(t, blk_queue_flag_test(q, QUEUE_FLAG_STATS));
  // Inactive window: nothing recorded.
  struct request *rq = test_mq_request(&md, REQ_OP_WRITE);
  KT_ASSERT_TRUE(t, !IS_ERR(rq));
  rq->io_start_time_ns = 1000;
  stat_record_request(rq, 1500);
  KT_EXPECT_EQ(t, cb->cpu_stat[1].nr_samples, 0u);
  stat_cb_activate(cb, 1000);
  stat_record_request(rq, 1500);
  stat_record_request(rq, 900);  // ended before it started: 0 ns
  KT_EXPECT_EQ(t, cb->cpu_stat[1].nr_samples, 2u);
  KT_EXPECT_EQ(t, cb->cpu_stat[1].min, 0ull);
  KT_EXPECT_EQ(t, cb->cpu_stat[1].max, 500ull);
  blk_mq_free_request(rq);
  // Detaching the last window clears the flag unless accounting asked for it.
  stat_cb_detach(q, cb);
  KT_EXPECT_FALSE(t, blk_queue_flag_test(q, QUEUE_FLAG_STATS));
  KT_EXPECT_FALSE(t, stat_cb_active(cb));
  stat_cb_attach(q, cb);
  blk_stat_enable_accounting(q);
  stat_cb_detach(q, cb);
  KT_EXPECT_TRUE(t, blk_queue_flag_test(q, QUEUE_FLAG_STATS));
  stat_cb_free(cb);
  test_mq_disk_exit(&md);
}

// The poll window's end publishes only buckets that had samples; the next
// window folds its own samples afresh.
void t_poll_publish(struct ktest *t) {
  static struct test_mq_disk md;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "stp", 2048, {}), 0);
  struct request_queue *q = md.disk.queue;
  struct stat_callback *cb = q->poll_cb;
  KT_ASSERT_TRUE(t, cb != nullptr);
  q->poll_stat[3] = {777, 700, 800, 5, 0};
  stat_cb_attach(q, cb);
  stat_add_sample(&cb->cpu_stat[2], 100);
  stat_add_sample(&cb->cpu_stat[2], 300);
  stat_cb_activate(cb, 1);
  KT_EXPECT_TRUE(t, test_mq_wait_for([&] { return q->poll_stat[2].nr_samples == 2; }));
  KT_EXPECT_EQ(t, q->poll_stat[2].mean, 200ull);
  KT_EXPECT_EQ(t, q->poll_stat[2].min, 100ull);
  KT_EXPECT_EQ(t, q->poll_stat[2].max, 300ull);
  KT_EXPECT_EQ(t, q->poll_stat[3].mean, 777ull);
  KT_EXPECT_EQ(t, q->poll_stat[3].nr_samples, 5u);
  stat_add_sample(&cb->cpu_stat[4], 50);
  stat_cb_activate(cb, 1);
  KT_EXPECT_TRUE(t, test_mq_wait_for([&] { return q->poll_stat[4].nr_samples == 1; }));
  KT_EXPECT_EQ(t, q->poll_stat[4].mean, 50ull);
  KT_EXPECT_EQ(t, q->poll_stat[2].mean, 200ull);
  stat_cb_detach(q, cb);
  test_mq_disk_exit(&md);
}

const struct ktest_case blk_stat_cases[] = {
    KTEST_CASE(t_fold),
    KTEST_CASE(t_window_and_flag),
    KTEST_CASE(t_poll_publish),
};

} // namespace

KTEST_SUITE(blk_stat, blk_stat_cases);
