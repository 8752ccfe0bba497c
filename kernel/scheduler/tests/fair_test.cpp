// The fair class: weighted deltas, slices and periods, the wake-up
// preemption verdict, placement of waking and new tasks, which policies
// preempt at wake-up, the share of two busy tasks of different nice, the
// minimum virtual time that only moves forward, and the trace helpers.
#include "nolvo/kernel.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched/task.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "../sched_internal.h"
#include "../../tasks/tests/task_test_util.h"

using namespace task_test;

char *sched_trace_cfs_rq_path(struct fair_queue *q, char *buf, int len);

namespace {

struct task_struct *start_nice(int (*fn)(void *), void *arg, long nice) {
  struct task_struct *p = build(0, fn, arg);
  if (IS_ERR(p)) return p;
  task_ref_get(p);
  // Before the first wake-up: the weight is in place when it is queued.
  set_user_nice(p, nice);
  sched_start_new_task(p);
  return p;
}

// A queue of private entities, for the arithmetic that needs no run queue.
struct private_queue {
  struct fair_queue q;
  struct fair_entity e[12];
  private_queue(unsigned int n, u32 weight) {
    fair_queue_init(&q, &runqueue);
    for (unsigned int i = 0; i < 12; i++) {
      e[i] = {};
      e[i].weight = {weight, 0};
      e[i].queue = &q;
    }
    for (unsigned int i = 0; i < n; i++) {
      e[i].queued = 1;
      q.load.weight += weight;
      q.entity_count++;
    }
  }
};

}  // namespace

// d * weight / load through the cached inverse, exact enough for shares.
static void t_weighted_delta(struct ktest *t) {
  static const struct {
    u64 delta;
    u32 weight, load;
    u64 expect;
  } cases[] = {
      {6000000, 1024, 1024, 6000000},
      {6000000, 1024, 2048, 3000000},
      {6000000, 1024, 335, 18340298},   // a nice-5 entity's virtual time runs faster
      {6000000, 335, 1359, 1479028},    // nice 5 beside nice 0
      {1000000, 1024, 88761, 11536},    // nice -20
      {1000000000, 3, 1027, 2921129},   // the idle-policy weight
  };
  for (const auto &c : cases) {
    struct weight_pair lw = {c.load, 0};
    u64 got = fair_calc_delta(c.delta, c.weight, &lw);
    // Within 0.1 % of the exact quotient.
    u64 diff = got > c.expect ? got - c.expect : c.expect - got;
    if (diff * 1000 > c.expect) KT_FAIL(t, "%llu * %u / %u: %llu, expected %llu", c.delta, c.weight, c.load, got, c.expect);
    KT_EXPECT_EQ(t, lw.inv_weight, 0xffffffffu / c.load);  // computed once, then cached
  }
}

// The period is 6 ms up to 8 entities and 0.75 ms per entity beyond; a
// slice is the entity's share of it, never below 0.75 ms.
static void t_slices(struct ktest *t) {
  static const struct {
    unsigned int n;
    u64 slice;
  } cases[] = {
      {1, 6000000}, {2, 3000000}, {3, 2000000}, {4, 1500000}, {8, 750000}, {12, 750000},
  };
  for (const auto &c : cases) {
    private_queue pq(c.n, 1024);
    u64 s = fair_slice(&pq.q, &pq.e[0]);
    u64 diff = s > c.slice ? s - c.slice : c.slice - s;
    if (diff > c.slice / 1000) KT_FAIL(t, "%u entities: slice %llu, expected %llu", c.n, s, c.slice);
  }
  // 12 entities: a 9 ms period, 0.75 ms each.
  private_queue pq(12, 1024);
  KT_EXPECT_EQ(t, fair_slice(&pq.q, &pq.e[0]), 750000ull);
  // An entity not yet queued counts itself in.
  private_queue one(1, 1024);
  u64 s1 = fair_slice(&one.q, &one.e[1]);
  KT_EXPECT_GE(t, s1, 2997000ull);
  KT_EXPECT_LE(t, s1, 3000000ull);
  // Nice 0 beside nice 5: 1024 and 335 shares of 6 ms.
  private_queue mixed(2, 1024);
  mixed.e[1].weight = {335, 0};
  mixed.q.load.weight = 1024 + 335;
  u64 s0 = fair_slice(&mixed.q, &mixed.e[0]), s5 = fair_slice(&mixed.q, &mixed.e[1]);
  KT_EXPECT_GE(t, s0, 4520000ull);
  KT_EXPECT_LE(t, s0, 4523000ull);
  KT_EXPECT_GE(t, s5, 1478000ull);
  KT_EXPECT_LE(t, s5, 1480000ull);
}

// A woken task 1 ms of virtual time behind the current one does not
// preempt; 1 ms and 1 ns does (nice 0).  For a nice-5 task the margin is
// 1 ms of its own, faster, virtual time.
static void t_wakeup_preempt_verdict(struct ktest *t) {
  static const struct {
    s64 lead;  // current's virtual time minus the woken one's
    u32 woken_weight;
    int verdict;
  } cases[] = {
      {-1, 1024, -1},        {0, 1024, -1},      {1, 1024, 0},
      {1000000, 1024, 0},    {1000001, 1024, 1}, {3056716 - 2000, 335, 0},
      {3056716 + 2000, 335, 1},
  };
  for (const auto &c : cases) {
    struct fair_entity curr = {}, woken = {};
    curr.weight = {1024, 0};
    woken.weight = {c.woken_weight, 0};
    woken.virtual_runtime = (u64)(-(1ll << 20));  // wrap-safe arithmetic across zero
    curr.virtual_runtime = woken.virtual_runtime + (u64)c.lead;
    int v = fair_wakeup_preempt(&curr, &woken);
    if (v != c.verdict) KT_FAIL(t, "lead %lld, weight %u: %d, expected %d", c.lead, c.woken_weight, v, c.verdict);
  }
}

namespace {
int sleep_once(void *arg) {
  set_current_state(TASK_INTERRUPTIBLE);
  schedule();
  if (arg) WRITE_ONCE(*(volatile int *)arg, 1);
  do_exit(0);
}
int exit_at_once(void *) { do_exit(0); }
}  // namespace

// A long sleeper wakes half a latency period (3 ms) behind the queue's
// minimum, not further back; the minimum itself never goes back.
static void t_waking_placement(struct ktest *t) {
  struct fair_queue *q = &runqueue.fair_queue;
  struct task_struct *p = start(sleep_once, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  u64 min0, min1;
  unsigned long flags;
  for (int attempt = 0;; attempt++) {
    run_others();
    KT_ASSERT_EQ(t, p->queued_state, 0);
    min0 = q->min_virtual_runtime;
    // The caller runs for a while: the minimum moves on, the sleeper's time stays.
    fall_behind();
    fall_behind();
    flags = arch_local_irq_save();
    runqueue_clock_update(&runqueue);
    fair_update_curr(q);
    min1 = q->min_virtual_runtime;
    // A task woken meanwhile (a worker of the clock-source switch late in
    // boot) holds the minimum back: measure again without it.
    if (runqueue_running_count() == 1 || attempt == 4) break;
    arch_local_irq_restore(flags);
  }
  wake_up_process(p);
  u64 woken = p->fair.virtual_runtime, min2 = q->min_virtual_runtime;
  arch_local_irq_restore(flags);
  KT_EXPECT_GT(t, (s64)(min1 - min0), 10 * 1000000ll);
  KT_EXPECT_GE(t, (s64)(min2 - min1), 0ll);
  // Placed at the minimum of its enqueue, 3 ms back.
  KT_EXPECT_LE(t, (s64)(min2 - woken), 3000000ll + 200000);
  KT_EXPECT_GE(t, (s64)(min2 - woken), 3000000ll);
  reap(p);
}

// A new nice-0 task starts one virtual slice after the minimum; with
// sched_child_runs_first the parent, ahead of it, swaps with it and is
// asked to reschedule.
static void t_fork_placement(struct ktest *t) {
  struct fair_queue *q = &runqueue.fair_queue;
  struct task_struct *cur = current_task;
  run_others();
  struct task_struct *p = build(0, exit_at_once, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  task_ref_get(p);
  unsigned long flags = arch_local_irq_save();
  u64 slice = fair_slice(q, &p->fair);
  fair_task_fork(p);
  u64 rel = p->fair.virtual_runtime, min = q->min_virtual_runtime;
  arch_local_irq_restore(flags);
  // Relative to the minimum: its own slice ahead (the caller is the minimum).
  KT_EXPECT_GE(t, rel, slice);
  KT_EXPECT_LE(t, rel, slice + 1000000);
  sched_start_new_task(p);
  KT_EXPECT_GE(t, (s64)(p->fair.virtual_runtime - min), (s64)slice);
  reap(p);

  p = build(0, exit_at_once, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  task_ref_get(p);
  sched_child_runs_first = 1;
  flags = arch_local_irq_save();
  clear_task_thread_flag(cur, TIF_NEED_RESCHED);
  __preempt_count |= PREEMPT_NEED_RESCHED;
  fair_task_fork(p);
  bool resched = test_task_thread_flag(cur, TIF_NEED_RESCHED);
  s64 child_rel = (s64)p->fair.virtual_runtime;
  s64 parent_rel = (s64)(cur->fair.virtual_runtime - q->min_virtual_runtime);
  arch_local_irq_restore(flags);
  sched_child_runs_first = 0;
  KT_EXPECT_TRUE(t, resched);
  KT_EXPECT_LT(t, child_rel, parent_rel);
  sched_start_new_task(p);
  reap(p);
}

// Batch and idle-policy tasks never preempt at wake-up; a current task of
// the idle policy is always preempted by a waking normal one.
static void t_wakeup_policies(struct ktest *t) {
  struct task_struct *cur = current_task;
  static const struct {
    unsigned int woken_policy, current_policy;
    bool preempts;
  } cases[] = {
      {SCHED_BATCH, SCHED_NORMAL, false},
      {SCHED_IDLE, SCHED_NORMAL, false},
      {SCHED_NORMAL, SCHED_IDLE, true},
      {SCHED_NORMAL, SCHED_NORMAL, true},  // a long sleeper, far behind
  };
  for (const auto &c : cases) {
    struct task_struct *p = start(sleep_once, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    run_others();
    KT_ASSERT_EQ(t, p->queued_state, 0);
    p->policy = c.woken_policy;
    // The caller runs ahead of the sleeper by more than the granularity.
    fall_behind();
    fall_behind();
    unsigned long flags = arch_local_irq_save();
    unsigned int policy = cur->policy;
    cur->policy = c.current_policy;
    clear_task_thread_flag(cur, TIF_NEED_RESCHED);
    __preempt_count |= PREEMPT_NEED_RESCHED;
    wake_up_process(p);
    bool resched = test_task_thread_flag(cur, TIF_NEED_RESCHED);
    cur->policy = policy;
    arch_local_irq_restore(flags);
    if (resched != c.preempts)
      KT_FAIL(t, "woken policy %u, current %u: preempted %d", c.woken_policy, c.current_policy, resched);
    p->policy = SCHED_NORMAL;
    reap(p);
  }
}

namespace {
volatile bool hogs_stop;
int hog(void *) {
  while (!READ_ONCE(hogs_stop)) _cond_resched();
  do_exit(0);
}
}  // namespace

// Two busy tasks of nice 0 and nice 5 share the processor about 1024:335.
// 1024 / 335 = 3.06; the tick's 10 ms granularity blurs it, and a host that
// stalls the emulator charges the whole stall to whichever task ran.  So
// stretches are measured (up to eight) until two shares were in range; a
// wrong weighting is never in range.
static void t_nice_share(struct ktest *t) {
  hogs_stop = false;
  struct task_struct *a = start(hog, nullptr), *b = start_nice(hog, nullptr, 5);
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
  KT_EXPECT_EQ(t, b->fair.weight.weight, 335u);
  // Past their start, then measured stretches while this task sleeps.
  msleep(100);
  constexpr int wanted = 2, max_rounds = 8;
  int in_range = 0, rounds = 0;
  bool b_ran = true;
  while (in_range < wanted && rounds < max_rounds && b_ran) {
    u64 a0 = task_runtime_now(a), b0 = task_runtime_now(b);
    msleep(1500);
    u64 da = task_runtime_now(a) - a0, db = task_runtime_now(b) - b0;
    rounds++;
    ktest_note("round %d: nice 0: %llu ns, nice 5: %llu ns", rounds, da, db);
    b_ran = db != 0;
    u64 ratio100 = b_ran ? da * 100 / db : 0;
    if (ratio100 >= 240 && ratio100 <= 390) in_range++;
  }
  hogs_stop = true;
  reap(a);
  reap(b);
  KT_ASSERT_TRUE(t, b_ran);
  KT_EXPECT_EQ(t, in_range, wanted);
}

// A busy task beside another is preempted at the tick once it ran past
// its slice; alone it keeps the processor.
static void t_tick_slice(struct ktest *t) {
  // Records of the tasks reaped before go after a grace period: let that
  // work be done first.
  rcu_barrier();
  run_others();
  struct task_struct *cur = current_task;
  // Alone, three ticks ask for no switch.  A worker woken meanwhile (the
  // clocksource switch once the TSC is calibrated, a grace period's
  // callbacks) rightly asks for one: let it run and look again.
  bool kept = false;
  // A loaded host stretches the three ticks, so more wake-ups fall in them.
  for (int round = 0; round < 10 && !kept; round++) {
    // Callbacks waiting for a grace period make the tick ask for a switch:
    // let those of the tasks that ended (their credentials) run first.
    rcu_barrier();
    run_others();
    unsigned long flags = arch_local_irq_save();
    clear_task_thread_flag(cur, TIF_NEED_RESCHED);
    __preempt_count |= PREEMPT_NEED_RESCHED;
    arch_local_irq_restore(flags);
    unsigned long j = jiffies;
    while (jiffies - j < 3) __asm__ __volatile__("pause");
    kept = !test_task_thread_flag(cur, TIF_NEED_RESCHED);
  }
  KT_EXPECT_TRUE(t, kept);
  hogs_stop = false;
  struct task_struct *p = start(hog, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  unsigned long j = jiffies;
  while (jiffies - j < 3) __asm__ __volatile__("pause");
  KT_EXPECT_TRUE(t, test_task_thread_flag(cur, TIF_NEED_RESCHED));
  // Two tasks: a 3 ms slice, less than one tick.
  KT_EXPECT_EQ(t, fair_rr_interval(&runqueue, cur), 0u);
  hogs_stop = true;
  reap(p);
}

// min_virtual_runtime never moves back, even for a smaller leftmost entity.
static void t_min_vruntime_monotonic(struct ktest *t) {
  struct fair_queue *q = &runqueue.fair_queue;
  int backwards = 0;
  u64 last = q->min_virtual_runtime;
  for (int i = 0; i < 50; i++) {
    struct task_struct *p = start(sleep_once, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    run_others();
    wake_up_process(p);
    u64 now = q->min_virtual_runtime;
    if ((s64)(now - last) < 0) backwards++;
    last = now;
    reap(p);
  }
  KT_EXPECT_EQ(t, backwards, 0);
}

static void t_trace_helpers(struct ktest *t) {
  char buf[16];
  memset(buf, 'x', sizeof(buf));
  KT_EXPECT_TRUE(t, sched_trace_cfs_rq_path(nullptr, buf, 4) == buf);
  KT_EXPECT_STREQ(t, buf, "(nu");
  KT_EXPECT_TRUE(t, sched_trace_cfs_rq_path(nullptr, nullptr, 4) == nullptr);
  // The root queue's group is the root control group.
  KT_ASSERT_TRUE(t, root_group.controller_state.group != nullptr);
  memset(buf, 'x', sizeof(buf));
  KT_EXPECT_TRUE(t, sched_trace_cfs_rq_path(&runqueue.fair_queue, buf, sizeof(buf)) == buf);
  KT_EXPECT_STREQ(t, buf, "/");
}

static const struct ktest_case fair_cases[] = {
    KTEST_CASE(t_weighted_delta),   KTEST_CASE(t_slices),          KTEST_CASE(t_wakeup_preempt_verdict),
    KTEST_CASE(t_waking_placement), KTEST_CASE(t_fork_placement),  KTEST_CASE(t_wakeup_policies),
    KTEST_CASE(t_nice_share),       KTEST_CASE(t_tick_slice),      KTEST_CASE(t_min_vruntime_monotonic),
    KTEST_CASE(t_trace_helpers),
};
KTEST_SUITE(fair, fair_cases);
