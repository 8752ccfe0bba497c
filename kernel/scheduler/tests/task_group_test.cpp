// Task groups and fair bandwidth: the limits a bandwidth change checks,
// grants from the pool, run time given back by a queue that goes idle, the
// unlimited quota that never throttles, and a spinning kernel thread in a
// limited group that is throttled and refilled.
#include "nolvo/kernel.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/sched/task.h"
#include "nolvo/string.h"
#include "nolvo/time.h"
#include "../sched_internal.h"
#include "../../tasks/tests/task_test_util.h"

using namespace task_test;

namespace {

// A group below the root that no control group owns.
struct task_group test_group;

void test_group_setup(void) {
  memset(&test_group, 0, sizeof(test_group));
  test_group.weight = 1024;
  INIT_LIST_HEAD(&test_group.child_list);
  INIT_LIST_HEAD(&test_group.sibling_link);
  fair_bandwidth_init(&test_group.bandwidth);
  fair_group_init(&test_group, &root_group);
  test_group.parent = &root_group;
}

void test_group_teardown(void) {
  fair_group_set_bandwidth(&test_group, 100 * NSEC_PER_MSEC, FAIR_QUOTA_UNLIMITED);
  hrtimer_cancel(&test_group.bandwidth.refill_timer);
  hrtimer_cancel(&test_group.bandwidth.slack_return_timer);
}

}  // namespace

static void t_bandwidth_limits(struct ktest *t) {
  test_group_setup();
  static const struct {
    u64 period_us, quota_us;
    int expect;
  } cases[] = {
      {100000, 10000, 0},     {999, 1000, -EINVAL},          {1000001, 10000, -EINVAL},
      {100000, 999, -EINVAL}, {1000000, 1000, 0},            {100000, 1ULL << 44, -EINVAL},
      {1000, 1000, 0},        {100000, (1ULL << 44) - 1, 0},
  };
  for (const auto &c : cases)
    KT_EXPECT_EQ(t, fair_group_set_bandwidth(&test_group, c.period_us * NSEC_PER_USEC, c.quota_us * NSEC_PER_USEC),
                 c.expect);
  KT_EXPECT_EQ(t, fair_group_set_bandwidth(&root_group, 100 * NSEC_PER_MSEC, 10 * NSEC_PER_MSEC), -EINVAL);
  KT_EXPECT_EQ(t, root_group.bandwidth.quota, FAIR_QUOTA_UNLIMITED);
  KT_EXPECT_EQ(t, fair_group_set_bandwidth(&test_group, 100 * NSEC_PER_MSEC, 10 * NSEC_PER_MSEC), 0);
  KT_EXPECT_EQ(t, test_group.fair_queues->bandwidth_enabled, 1);
  KT_EXPECT_EQ(t, test_group.bandwidth.runtime_pool, 10 * NSEC_PER_MSEC);
  KT_EXPECT_EQ(t, fair_group_set_bandwidth(&test_group, 100 * NSEC_PER_MSEC, FAIR_QUOTA_UNLIMITED), 0);
  KT_EXPECT_EQ(t, test_group.fair_queues->bandwidth_enabled, 0);
  test_group_teardown();
}

// Grants come in slices from the pool; an idle queue keeps 1 ms.
static void t_grants_and_returns(struct ktest *t) {
  test_group_setup();
  struct fair_queue *q = test_group.fair_queues;
  struct fair_bandwidth *bw = &test_group.bandwidth;
  unsigned int saved_slice = sched_cfs_bandwidth_slice_us;
  unsigned long flags;
  KT_ASSERT_EQ(t, fair_group_set_bandwidth(&test_group, 100 * NSEC_PER_MSEC, 20 * NSEC_PER_MSEC), 0);
  local_irq_save(flags);
  fair_runtime_charge(q, 0);
  KT_EXPECT_EQ(t, q->runtime_left, 5 * (s64)NSEC_PER_MSEC);
  KT_EXPECT_EQ(t, bw->runtime_pool, 15 * NSEC_PER_MSEC);
  sched_cfs_bandwidth_slice_us = 1000;
  fair_runtime_charge(q, 5 * NSEC_PER_MSEC);
  KT_EXPECT_EQ(t, q->runtime_left, (s64)NSEC_PER_MSEC);
  KT_EXPECT_EQ(t, bw->runtime_pool, 14 * NSEC_PER_MSEC);
  sched_cfs_bandwidth_slice_us = saved_slice;
  static const struct {
    s64 left, kept;
    u64 returned;
  } cases[] = {
      {3000000, 1000000, 2000000},
      {500000, 500000, 0},
      {1000000, 1000000, 0},
  };
  for (const auto &c : cases) {
    u64 pool = bw->runtime_pool;
    q->runtime_left = c.left;
    fair_return_runtime(q);
    KT_EXPECT_EQ(t, q->runtime_left, c.kept);
    KT_EXPECT_EQ(t, bw->runtime_pool - pool, c.returned);
  }
  // An empty pool: a queue out of run time is throttled, and given just
  // enough to run by the distribution.
  bw->runtime_pool = 0;
  q->runtime_left = -300;
  KT_EXPECT_TRUE(t, fair_throttle_queue(q));
  KT_EXPECT_EQ(t, q->throttled, 1);
  KT_EXPECT_EQ(t, q->throttle_depth, 1);
  bw->runtime_pool = 1000;
  fair_distribute_runtime(bw);
  KT_EXPECT_EQ(t, q->throttled, 0);
  KT_EXPECT_EQ(t, q->throttle_depth, 0);
  KT_EXPECT_EQ(t, q->runtime_left, 1);
  KT_EXPECT_EQ(t, bw->runtime_pool, 1000u - 301u);
  local_irq_restore(flags);
  // Unlimited: never throttled, a throttling attempt leaves 1 ns.
  KT_ASSERT_EQ(t, fair_group_set_bandwidth(&test_group, 100 * NSEC_PER_MSEC, FAIR_QUOTA_UNLIMITED), 0);
  local_irq_save(flags);
  q->runtime_left = -5;
  KT_EXPECT_FALSE(t, fair_throttle_queue(q));
  KT_EXPECT_EQ(t, q->runtime_left, 1);
  local_irq_restore(flags);
  test_group_teardown();
}

namespace {
struct spin_state {
  volatile bool stop;
  volatile unsigned long rounds;
};
int spin_in_group(void *arg) {
  struct spin_state *s = (struct spin_state *)arg;
  // Kernel code is not preempted: the loop offers the processor each round.
  while (!s->stop) {
    s->rounds++;
    _cond_resched();
  }
  return 0;
}
}  // namespace

// 10 ms of every 100 ms: the spinner is throttled, and it runs again after
// the period timer refills the pool.
static void t_throttle_and_refill(struct ktest *t) {
  test_group_setup();
  static struct spin_state s;
  s.stop = false;
  s.rounds = 0;
  KT_ASSERT_EQ(t, fair_group_set_bandwidth(&test_group, 100 * NSEC_PER_MSEC, 10 * NSEC_PER_MSEC), 0);
  struct task_struct *p = build(0, spin_in_group, &s);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  task_ref_get(p);
  p->task_group_ref = &test_group;
  fair_task_change_group(p, 0);
  sched_start_new_task(p);
  struct fair_bandwidth *bw = &test_group.bandwidth;
  // Sleep while it spins; the bound is generous (the host may be slow).
  unsigned long end = jiffies + 10 * HZ;
  while (READ_ONCE(bw->throttled_count) < 2 && time_before(jiffies, end)) schedule_timeout_uninterruptible(HZ / 10);
  KT_EXPECT_GE(t, READ_ONCE(bw->throttled_count), 2);
  KT_EXPECT_GE(t, READ_ONCE(bw->period_count), 2);
  KT_EXPECT_GT(t, bw->throttled_time, 0u);
  // Refilled: it keeps making progress across periods.
  unsigned long before = s.rounds;
  end = jiffies + 10 * HZ;
  while (s.rounds == before && time_before(jiffies, end)) schedule_timeout_uninterruptible(HZ / 10);
  KT_EXPECT_NE(t, s.rounds, before);
  s.stop = true;
  fair_group_set_bandwidth(&test_group, 100 * NSEC_PER_MSEC, FAIR_QUOTA_UNLIMITED);
  reap(p);
  test_group_teardown();
}

static const struct ktest_case task_group_cases[] = {
    KTEST_CASE(t_bandwidth_limits),
    KTEST_CASE(t_grants_and_returns),
    KTEST_CASE(t_throttle_and_refill),
};
KTEST_SUITE(task_group, task_group_cases);
