// Request quality-of-service: the depth-scaling table, the below-limit
// increment, the fair wait for a slot, and the chain's hook points on a
// multi-queue test disk (a chain of two test policies, then none).
#include "nolvo/bio.h"
#include "nolvo/blk-qos.h"
#include "nolvo/blkdev.h"
#include "nolvo/kthread.h"
#include "nolvo/ktest.h"
#include "nolvo/sched.h"
#include "test_mq_disk.h"
#include "test_ramdisk.h"

namespace {

void t_depth_scaling(struct ktest *t) {
  static const struct {
    u32 queue_depth, default_depth;
    s32 step;
    u32 max_depth;
    bool result;
  } rows[] = {
      {64, 64, 0, 64, false}, {64, 64, 1, 32, false}, {64, 64, 2, 16, false}, {64, 64, -1, 48, true},
      {64, 16, -1, 31, false}, {1, 1, 0, 2, true},     {1, 1, 1, 1, false},   {64, 64, 40, 1, false},
  };
  for (const auto &r : rows) {
    struct qos_depth d = {0, r.step, false, r.queue_depth, r.default_depth};
    KT_EXPECT_EQ(t, qos_depth_recompute(&d), r.result);
    KT_EXPECT_EQ(t, d.max_depth, r.max_depth);
  }
  // Scaled up to the bound, a further scale-up is refused.
  struct qos_depth d = {64, 0, false, 64, 64};
  KT_EXPECT_TRUE(t, qos_depth_step_up(&d));
  KT_EXPECT_EQ(t, d.max_depth, 48u);
  KT_EXPECT_TRUE(t, d.scaled_max);
  KT_EXPECT_FALSE(t, qos_depth_step_up(&d));
  // A hard step down from a deeper setting goes back to the default first.
  KT_EXPECT_TRUE(t, qos_depth_step_down(&d, true));
  KT_EXPECT_EQ(t, d.scale_step, 0);
  KT_EXPECT_EQ(t, d.max_depth, 64u);
  KT_EXPECT_TRUE(t, qos_depth_step_down(&d, false));
  KT_EXPECT_EQ(t, d.max_depth, 32u);
  // Device depth 1: scaled down to 1, no further step down.
  struct qos_depth one = {0, 0, false, 1, 1};
  qos_depth_recompute(&one);
  KT_EXPECT_EQ(t, one.max_depth, 2u);
  KT_EXPECT_TRUE(t, qos_depth_step_down(&one, false));
  KT_EXPECT_EQ(t, one.max_depth, 1u);
  KT_EXPECT_FALSE(t, qos_depth_step_down(&one, false));
}

void t_slot_below_limit(struct ktest *t) {
  struct qos_wait_slot slot;
  init_waitqueue_head(&slot.wait);
  atomic_set(&slot.inflight, 2);
  KT_EXPECT_TRUE(t, qos_slot_inc_below(&slot, 3));
  KT_EXPECT_EQ(t, atomic_read(&slot.inflight), 3);
  KT_EXPECT_FALSE(t, qos_slot_inc_below(&slot, 3));
  KT_EXPECT_EQ(t, atomic_read(&slot.inflight), 3);
}

// Two sleepers on a full slot get it in the order they came.
struct slot_waiter {
  struct qos_wait_slot *slot;
  int *order;
  int *next;
  int me;
};

bool acquire_one(struct qos_wait_slot *slot, void *) { return qos_slot_inc_below(slot, 1); }
void give_back(struct qos_wait_slot *slot, void *) { atomic_dec(&slot->inflight); }

int slot_thread(void *arg) {
  auto *w = (struct slot_waiter *)arg;
  qos_wait_for_slot(w->slot, nullptr, acquire_one, give_back);
  w->order[(*w->next)++] = w->me;
  return 0;
}

void t_fair_wait(struct ktest *t) {
  static struct qos_wait_slot slot;
  init_waitqueue_head(&slot.wait);
  atomic_set(&slot.inflight, 1);  // full
  static int order[2], next;
  next = 0;
  static struct slot_waiter w[2];
  for (int i = 0; i < 2; i++) {
    w[i] = {&slot, order, &next, i};
    kthread_run(slot_thread, &w[i], "qos-wait%d", i);
    schedule_timeout_uninterruptible(2);  // the first sleeps before the second comes
  }
  KT_EXPECT_EQ(t, next, 0);
  for (int i = 0; i < 2; i++) {
    atomic_dec(&slot.inflight);
    __wake_up(&slot.wait, TASK_NORMAL, 1, nullptr);
    KT_EXPECT_TRUE(t, test_mq_wait_for([&] { return next == i + 1; }));
  }
  KT_EXPECT_EQ(t, order[0], 0);
  KT_EXPECT_EQ(t, order[1], 1);
  KT_EXPECT_EQ(t, atomic_read(&slot.inflight), 1);
}

struct counting_policy {
  struct qos_policy p;
  unsigned int throttle, track, issue, done, done_bio, depth, exits;
};

counting_policy *cp(struct qos_policy *p) { return container_of(p, counting_policy, p); }

const struct qos_policy_ops counting_ops = {
    .throttle = [](struct qos_policy *p, struct bio *) { cp(p)->throttle++; },
    .track = [](struct qos_policy *p, struct request *, struct bio *) { cp(p)->track++; },
    .issue = [](struct qos_policy *p, struct request *) { cp(p)->issue++; },
    .done = [](struct qos_policy *p, struct request *) { cp(p)->done++; },
    .done_bio = [](struct qos_policy *p, struct bio *) { cp(p)->done_bio++; },
    .queue_depth_changed = [](struct qos_policy *p) { cp(p)->depth++; },
    .exit = [](struct qos_policy *p) { cp(p)->exits++; },
};
// Only an exit: every other hook point passes it by.
const struct qos_policy_ops exit_only_ops = {.exit = [](struct qos_policy *p) { cp(p)->exits++; }};

void t_chain_hooks(struct ktest *t) {
  static struct test_mq_disk md;  // large: kept off the stack
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "qos", 2048, {}), 0);
  struct request_queue *q = md.disk.queue;
  KT_EXPECT_TRUE(t, q->qos_chain == nullptr);
  static counting_policy a, b;
  a = {};
  b = {};
  a.p.ops = &counting_ops;
  b.p.ops = &exit_only_ops;
  qos_add(q, &b.p);
  qos_add(q, &a.p);
  blk_queue_flag_set(QUEUE_FLAG_STATS, q);  // issue is called when statistics are on
  static int finished;
  finished = 0;
  struct bio *bio = test_mq_bio(&md, REQ_OP_WRITE, 8, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  bio->on_complete = [](struct bio *) { finished++; };
  submit_bio(bio);
  KT_EXPECT_TRUE(t, test_mq_wait_for([] { return finished == 1; }));
  KT_EXPECT_EQ(t, a.throttle, 1u);
  KT_EXPECT_EQ(t, a.track, 1u);
  KT_EXPECT_EQ(t, a.issue, 1u);
  KT_EXPECT_EQ(t, a.done, 1u);
  KT_EXPECT_EQ(t, a.done_bio, 1u);
  blk_set_queue_depth(q, 32);
  KT_EXPECT_EQ(t, a.depth, 1u);
  qos_exit_all(q);
  KT_EXPECT_EQ(t, a.exits, 1u);
  KT_EXPECT_EQ(t, b.exits, 1u);
  KT_EXPECT_TRUE(t, q->qos_chain == nullptr);
  // With the chain empty, nothing is called.
  finished = 0;
  test_bio_free(bio);
  bio = test_mq_bio(&md, REQ_OP_WRITE, 8, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  bio->on_complete = [](struct bio *) { finished++; };
  submit_bio(bio);
  KT_EXPECT_TRUE(t, test_mq_wait_for([] { return finished == 1; }));
  KT_EXPECT_EQ(t, a.throttle, 1u);
  KT_EXPECT_EQ(t, a.done_bio, 1u);
  test_bio_free(bio);
  blk_queue_flag_clear(QUEUE_FLAG_STATS, q);
  test_mq_disk_exit(&md);
}

// A bio cut to the queue's limits: every piece the policy saw throttled is
// reported done, the chained first pieces as well as the last.
void t_split_bio_hooks(struct ktest *t) {
  static struct test_mq_disk md;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "qossplit", 2048, {}), 0);
  struct request_queue *q = md.disk.queue;
  blk_queue_max_hw_sectors(q, 64);
  static counting_policy a;
  a = {};
  a.p.ops = &counting_ops;
  qos_add(q, &a.p);
  static int finished;
  finished = 0;
  struct bio *bio = test_mq_bio(&md, REQ_OP_WRITE, 0, 32);  // 256 sectors: four pieces of 64
  KT_ASSERT_TRUE(t, bio != nullptr);
  bio->on_complete = [](struct bio *) { finished++; };
  submit_bio(bio);
  KT_EXPECT_TRUE(t, test_mq_wait_for([] { return finished == 1; }));
  KT_EXPECT_EQ(t, a.throttle, 4u);
  KT_EXPECT_EQ(t, a.done_bio, 4u);
  qos_exit_all(q);
  test_bio_free(bio);
  test_mq_disk_exit(&md);
}

const struct ktest_case blk_qos_cases[] = {
    KTEST_CASE(t_depth_scaling),
    KTEST_CASE(t_slot_below_limit),
    KTEST_CASE(t_fair_wait),
    KTEST_CASE(t_chain_hooks),
    KTEST_CASE(t_split_bio_hooks),
};

} // namespace

KTEST_SUITE(blk_qos, blk_qos_cases);
