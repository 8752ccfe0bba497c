// Task groups and fair bandwidth: the limits a bandwidth change checks,
// grants from the pool, run time given back by a queue that goes idle, the
// unlimited quota that never throttles, and a spinning kernel thread in a
// limited group that is throttled and refilled.  Group real-time run time:
// the checks of a change over the group tree, the refusal of real-time
// tasks in a group without run time, and a FIFO spinner held to its
// group's share.
#include "nolvo/kernel.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/sched/task.h"
#include "nolvo/string.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"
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

// Real-time side: groups linked below the root, so that checks over the
// group tree see them.
struct task_group rt_groups[2];

void rt_groups_setup(void) {
  for (auto &g : rt_groups) {
    memset(&g, 0, sizeof(g));
    g.weight = 1024;
    INIT_LIST_HEAD(&g.child_list);
    fair_bandwidth_init(&g.bandwidth);
    fair_group_init(&g, &root_group);
    rt_group_alloc(&g, &root_group);
    g.parent = &root_group;
    list_add_tail(&g.sibling_link, &root_group.child_list);
  }
}

void rt_groups_teardown(void) {
  for (auto &g : rt_groups) {
    list_del(&g.sibling_link);
    rt_group_free(&g);
    hrtimer_cancel(&g.bandwidth.refill_timer);
    hrtimer_cancel(&g.bandwidth.slack_return_timer);
  }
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

// A change is checked against the group's period, the global limit (950
// ms of every second) and the share its siblings and parent leave.
static void t_rt_bandwidth_limits(struct ktest *t) {
  rt_groups_setup();
  struct task_group *a = &rt_groups[0], *b = &rt_groups[1];
  KT_EXPECT_EQ(t, rt_group_runtime(a), 0);
  KT_EXPECT_EQ(t, rt_group_period(a), 1000000u);
  static const struct {
    int group;         // 0 a, 1 b, 2 the root
    bool period;       // the period file, else the run-time file
    s64 value;
    int expect;
  } cases[] = {
      {0, false, 500000, 0},          {0, false, 1000001, -EINVAL},   // more than its period
      {0, false, 960000, -EINVAL},    // above the global share
      {0, false, -1, -EINVAL},        // unlimited: the whole processor
      {1, false, 450000, 0},          {1, false, 500000, -EINVAL},    // siblings above the root's share
      {2, false, 900000, -EINVAL},    // the root below its children's sum
      {2, false, 0, -EINVAL},         {0, true, 0, -EINVAL},
      {0, true, 2000000, 0},          {0, false, 900000, 0},          // 900 of 2000 ms
      {1, false, 0, 0},               {2, false, 950000, 0},
  };
  for (const auto &c : cases) {
    struct task_group *tg = c.group == 2 ? &root_group : &rt_groups[c.group];
    int ret = c.period ? rt_group_set_period(tg, (u64)c.value) : rt_group_set_runtime(tg, c.value);
    KT_EXPECT_EQ(t, ret, c.expect);
  }
  KT_EXPECT_EQ(t, rt_group_runtime(a), 900000);
  KT_EXPECT_EQ(t, a->rt_queues->allowed_time, 900 * NSEC_PER_MSEC);
  KT_EXPECT_EQ(t, rt_group_runtime(b), 0);
  KT_EXPECT_EQ(t, rt_group_runtime(&root_group), 950000);
  rt_groups_teardown();
}

// Without run time in its group a task may not become real-time through
// the checked call (nor join the group as one); with 10 ms of every 100
// ms a FIFO spinner gets about a tenth of the processor, far below the
// 95 % the global limit alone would leave it.
static void t_rt_group_runtime_enforced(struct ktest *t) {
  rt_groups_setup();
  struct task_group *g = &rt_groups[0];
  static struct spin_state s;
  s.stop = false;
  s.rounds = 0;
  struct task_struct *p = build(0, spin_in_group, &s);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  task_ref_get(p);
  p->task_group_ref = g;
  fair_task_change_group(p, 0);
  rt_task_change_group(p);
  struct sched_param sp = {10};
  KT_EXPECT_EQ(t, sched_setscheduler_checked(p, SCHED_FIFO, &sp), -EPERM);
  KT_EXPECT_TRUE(t, rt_group_can_attach(g, p));
  KT_EXPECT_EQ(t, rt_group_set_period(g, 100000), 0);
  KT_EXPECT_EQ(t, rt_group_set_runtime(g, 10000), 0);
  KT_EXPECT_EQ(t, sched_setscheduler_checked(p, SCHED_FIFO, &sp), 0);
  KT_EXPECT_EQ(t, p->rt.queue, g->rt_queues);
  sched_start_new_task(p);
  // Its group's run time cannot go to 0 under a real-time task.
  KT_EXPECT_EQ(t, rt_group_set_runtime(g, 0), -EBUSY);
  u64 run0 = READ_ONCE(p->fair.total_runtime);
  s64 t0 = ktime_get();
  for (int i = 0; i < 5; i++) schedule_timeout_uninterruptible(HZ / 10);
  u64 ran = READ_ONCE(p->fair.total_runtime) - run0;
  s64 elapsed = ktime_get() - t0;
  KT_EXPECT_GT(t, s.rounds, 0u);
  // A tenth of the time with generous slack: at most a quarter plus a period's share.
  KT_EXPECT_LE(t, ran, (u64)elapsed / 4 + 10 * NSEC_PER_MSEC);
  KT_EXPECT_FALSE(t, rt_group_can_attach(&rt_groups[1], p));
  s.stop = true;
  struct sched_param normal = {0};
  sched_setscheduler_unchecked(p, SCHED_NORMAL, &normal);
  reap(p);
  rt_groups_teardown();
}

namespace {
int exit_at_once(void *) { do_exit(0); }
}  // namespace

// A throttled group: a task started in it neither preempts nor leaves its
// group's entity, which is off the tree, as a buddy of the root queue;
// yielding to it fails; a group linked below it is in the throttled
// hierarchy at once and out of it when the group is unthrottled.
static void t_throttled_hierarchy(struct ktest *t) {
  test_group_setup();
  static struct task_group child;
  memset(&child, 0, sizeof(child));
  child.weight = 1024;
  INIT_LIST_HEAD(&child.child_list);
  INIT_LIST_HEAD(&child.sibling_link);
  fair_bandwidth_init(&child.bandwidth);
  fair_group_init(&child, &test_group);
  struct fair_queue *q = test_group.fair_queues, *root = &runqueue.fair_queue;
  struct fair_entity *gse = test_group.fair_entities;
  struct task_struct *cur = current_task;
  KT_ASSERT_EQ(t, fair_group_set_bandwidth(&test_group, 100 * NSEC_PER_MSEC, 10 * NSEC_PER_MSEC), 0);
  struct task_struct *p = build(0, exit_at_once, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  task_ref_get(p);
  p->task_group_ref = &test_group;
  fair_task_change_group(p, 0);
  unsigned long flags;
  local_irq_save(flags);
  test_group.bandwidth.runtime_pool = 0;
  q->runtime_left = 0;
  bool throttled = fair_throttle_queue(q);
  child.parent = &test_group;
  list_add(&child.sibling_link, &test_group.child_list);
  fair_group_online(&child);
  u32 child_depth = child.fair_queues->throttle_depth;
  // Far behind the current task: it would preempt if it could run.
  gse->virtual_runtime = root->min_virtual_runtime - 50 * NSEC_PER_MSEC;
  clear_task_thread_flag(cur, TIF_NEED_RESCHED);
  __preempt_count |= PREEMPT_NEED_RESCHED;
  sched_start_new_task(p);
  bool resched = test_task_thread_flag(cur, TIF_NEED_RESCHED);
  bool buddy = root->next_buddy == gse;
  bool yielded = fair_yield_to_task(&runqueue, p);
  bool buddy_after_yield = root->next_buddy == gse;
  // Undo what a faulty check left behind before anything is picked.
  if (root->next_buddy == gse) root->next_buddy = nullptr;
  if (root->skip_buddy == &cur->fair) root->skip_buddy = nullptr;
  q->runtime_left = 1;
  fair_unthrottle_queue(q);
  u32 child_depth_after = child.fair_queues->throttle_depth;
  local_irq_restore(flags);
  KT_EXPECT_TRUE(t, throttled);
  KT_EXPECT_FALSE(t, resched);
  KT_EXPECT_FALSE(t, buddy);
  KT_EXPECT_FALSE(t, yielded);
  KT_EXPECT_FALSE(t, buddy_after_yield);
  KT_EXPECT_EQ(t, child_depth, 1u);
  KT_EXPECT_EQ(t, child_depth_after, 0u);
  KT_EXPECT_EQ(t, q->throttle_depth, 0u);
  local_irq_save(flags);
  list_del(&child.sibling_link);
  local_irq_restore(flags);
  test_group_teardown();
  reap(p);
}

namespace {
// A clock that moves one period per reading, `steps` times, then stops.
s64 fake_now, fake_step;
int fake_steps;
s64 fake_clock(void) {
  if (fake_steps > 0) {
    fake_steps--;
    fake_now += fake_step;
  }
  return fake_now;
}
}  // namespace

// A run of the period timer that has to forward the timer four times
// doubles a short period and the quota with it, even a quota whose
// product with the period does not fit 64 bits; a period whose double
// would reach 1 s stays.
static void t_period_scaling(struct ktest *t) {
  test_group_setup();
  struct fair_bandwidth *bw = &test_group.bandwidth;
  struct hrtimer *timer = &bw->refill_timer;
  static const struct {
    u64 period, quota, new_period, new_quota;
  } cases[] = {
      {NSEC_PER_MSEC, 10 * NSEC_PER_MSEC, 2 * NSEC_PER_MSEC, 20 * NSEC_PER_MSEC},
      {NSEC_PER_MSEC, 10000000000000ull, 2 * NSEC_PER_MSEC, 20000000000000ull},
      {600 * NSEC_PER_MSEC, 10 * NSEC_PER_MSEC, 600 * NSEC_PER_MSEC, 10 * NSEC_PER_MSEC},
  };
  for (const auto &c : cases) {
    static struct hrt_base fake;
    struct hrt_base *real = timer->hrt_base;
    fake = *real;
    fake.get_time = fake_clock;
    fake.now_running = nullptr;
    unsigned long flags;
    local_irq_save(flags);
    bw->period = c.period;
    bw->quota = c.quota;
    bw->idle_period = 0;
    fake_now = 0;
    fake_step = (s64)c.period;
    fake_steps = 4;
    hrtimer_set_expires(timer, 0);
    timer->hrt_base = &fake;
    timer->callback(timer);
    timer->hrt_base = real;
    u64 period = bw->period, quota = bw->quota;
    bw->period = 100 * NSEC_PER_MSEC;
    bw->quota = FAIR_QUOTA_UNLIMITED;
    bw->refill_active = 0;
    local_irq_restore(flags);
    if (period != c.new_period || quota != c.new_quota)
      KT_FAIL(t, "period %llu quota %llu: now %llu and %llu", c.period, c.quota, period, quota);
  }
  test_group_teardown();
}

static const struct ktest_case task_group_cases[] = {
    KTEST_CASE(t_bandwidth_limits),
    KTEST_CASE(t_grants_and_returns),
    KTEST_CASE(t_throttle_and_refill),
    KTEST_CASE(t_rt_bandwidth_limits),
    KTEST_CASE(t_rt_group_runtime_enforced),
    KTEST_CASE(t_throttled_hierarchy),
    KTEST_CASE(t_period_scaling),
};
KTEST_SUITE(task_group, task_group_cases);
KTEST_TIMING(task_group);
