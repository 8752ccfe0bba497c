// The deadline class: a reservation runs its budget, is throttled and
// runs again at its next period (more of each period when it reclaims);
// admission against the global limit; a wake-up before the zero-lag time
// keeps the deadline; a yield throttles until the next period; a deadline
// task cannot fork; and a sleeping task that leaves the policy gives its
// bandwidth back.
#include "nolvo/kernel.h"
#include "nolvo/completion.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/sched/task.h"
#include "nolvo/spinlock.h"
#include "nolvo/timekeeping.h"
#include "../sched_internal.h"
#include "sched_settings.h"
#include "../../tasks/tests/task_test_util.h"

using namespace task_test;
using sched_test::setting_write;

namespace {

constexpr u64 MS = 1000000;

struct sched_attributes deadline_attr(u64 runtime, u64 deadline, u64 period, u64 flags = 0) {
  struct sched_attributes attr = {};
  attr.policy = SCHED_DEADLINE;
  attr.flags = flags;
  attr.runtime = runtime;
  attr.deadline = deadline;
  attr.period = period;
  return attr;
}

int to_normal(struct task_struct *p) {
  struct sched_attributes attr = {};
  return sched_setattr_unchecked(p, &attr);
}

// ---- budget, throttle and the next period ----------------------------------------------------

constexpr int max_bursts = 8;
struct burst_log {
  struct sched_attributes attr;
  int result;
  int bursts;
  s64 start[max_bursts], end[max_bursts];
};

// Spins as a deadline task for 35 ticks, noting the stretches it ran.
int burst_body(void *arg) {
  auto *bl = (struct burst_log *)arg;
  bl->result = sched_setattr_unchecked(current_task, &bl->attr);
  unsigned long end = jiffies + 35;
  s64 last = 0;
  while (!bl->result && time_before(jiffies, end)) {
    s64 now = ktime_get();
    if (now - last > 5 * (s64)MS && bl->bursts < max_bursts) bl->start[bl->bursts++] = now;
    if (bl->bursts) bl->end[bl->bursts - 1] = now;
    last = now;
    _cond_resched();
  }
  to_normal(current_task);
  do_exit(0);
}

// Runtime 10 ms of a 30 ms deadline every 100 ms: it runs its budget, is
// throttled and runs again at the next period.  Reclaiming the idle
// bandwidth, the same reservation runs several times as long.
void t_budget_throttle_and_next_period(struct ktest *t) {
  static const struct {
    u64 flags;
    s64 min_first, max_first;
  } rows[] = {
      {0, 8 * (s64)MS, 40 * (s64)MS},
      {SCHED_FLAG_RECLAIM, 40 * (s64)MS, 100 * (s64)MS},
  };
  for (const auto &r : rows) {
    static struct burst_log bl;
    bl = {};
    bl.attr = deadline_attr(10 * MS, 30 * MS, 100 * MS, r.flags);
    struct task_struct *p = start(burst_body, &bl);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    reap(p);
    KT_ASSERT_EQ(t, bl.result, 0);
    KT_ASSERT_GE(t, bl.bursts, 3);
    s64 first = bl.end[0] - bl.start[0];
    if (first < r.min_first || first > r.max_first)
      KT_FAIL(t, "flags %llx: the first stretch lasted %lld ns", r.flags, first);
    for (int i = 1; i < bl.bursts - 1; i++) {
      s64 gap = bl.start[i] - bl.start[i - 1];
      if (gap < 80 * (s64)MS || gap > 150 * (s64)MS) KT_FAIL(t, "stretch %d began %lld ns after the last", i, gap);
    }
  }
}

// ---- admission --------------------------------------------------------------------------------

struct parked {
  struct completion go;
};

int parked_body(void *arg) {
  wait_for_completion(&((struct parked *)arg)->go);
  do_exit(0);
}

// 0.5 admitted, another 0.5 would pass 0.95 and is refused, 0.4 is not;
// a change that does not fit leaves the task as it was, and so does a
// global limit below the admitted total.  Sleeping tasks that leave the
// policy give their bandwidth back.
void t_admission(struct ktest *t) {
  static struct parked pk;
  init_completion(&pk.go);
  struct task_struct *a = start(parked_body, &pk), *b = start(parked_body, &pk);
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
  KT_ASSERT_TRUE(t, wait_asleep(a, TASK_UNINTERRUPTIBLE) && wait_asleep(b, TASK_UNINTERRUPTIBLE));
  struct dl_admission *adm = &runqueue.dl_queue.admission;
  u64 baseline = adm->admitted;

  struct sched_attributes half = deadline_attr(50 * MS, 100 * MS, 100 * MS);
  KT_EXPECT_EQ(t, sched_setattr_unchecked(a, &half), 0);
  KT_EXPECT_EQ(t, adm->admitted, baseline + BW_UNIT / 2);
  KT_EXPECT_EQ(t, sched_setattr_unchecked(b, &half), -EBUSY);
  KT_EXPECT_TRUE(t, b->policy == SCHED_NORMAL && b->dl.utilisation == 0 && b->class_ops == &fair_class);
  struct sched_attributes four = deadline_attr(40 * MS, 100 * MS, 0);
  KT_EXPECT_EQ(t, sched_setattr_unchecked(b, &four), 0);
  KT_EXPECT_EQ(t, b->dl.period_len, 100 * MS);  // period 0 is the deadline
  struct sched_attributes six = deadline_attr(60 * MS, 100 * MS, 100 * MS);
  KT_EXPECT_EQ(t, sched_setattr_unchecked(a, &six), -EBUSY);
  KT_EXPECT_EQ(t, a->dl.budget, 50 * MS);
  KT_EXPECT_EQ(t, setting_write("sched_rt_runtime_us", "800000"), -EBUSY);
  KT_EXPECT_EQ(t, sched_rt_runtime_us, 950000);

  KT_EXPECT_EQ(t, to_normal(a), 0);
  KT_EXPECT_EQ(t, to_normal(b), 0);
  KT_EXPECT_EQ(t, adm->admitted, baseline);
  KT_EXPECT_TRUE(t, a->class_ops == &fair_class && a->dl.utilisation == 0);
  complete_all(&pk.go);
  reap(a);
  reap(b);
}

// ---- waking, yielding, forking ----------------------------------------------------------------

struct wake_run {
  long sleep_ticks;
  int result;
  u64 deadline_before, deadline_after;
  s64 budget_before, budget_after;
};

void spin_ns(s64 ns) {
  s64 end = ktime_get() + ns;
  while (ktime_get() < end) __asm__ __volatile__("pause");
}

// The entity's state with its accounting brought up to date.
void read_entity(u64 *deadline, s64 *budget) {
  task_runtime_now(current_task);
  unsigned long flags;
  local_irq_save(flags);
  *deadline = current_task->dl.abs_deadline;
  *budget = current_task->dl.budget_left;
  local_irq_restore(flags);
}

int wake_body(void *arg) {
  auto *wr = (struct wake_run *)arg;
  struct sched_attributes attr = deadline_attr(10 * MS, 100 * MS, 100 * MS);
  wr->result = sched_setattr_unchecked(current_task, &attr);
  spin_ns(5 * (s64)MS);
  read_entity(&wr->deadline_before, &wr->budget_before);
  schedule_timeout_uninterruptible(wr->sleep_ticks);
  read_entity(&wr->deadline_after, &wr->budget_after);
  to_normal(current_task);
  do_exit(0);
}

// Woken before its zero-lag time with a budget that still fits before the
// deadline, the task keeps both; woken past its deadline it starts a new
// instance.
void t_wakeup_keeps_deadline(struct ktest *t) {
  static const struct {
    long sleep_ticks;
    bool keeps;
  } rows[] = {{1, true}, {15, false}};
  for (const auto &r : rows) {
    static struct wake_run wr;
    wr = {};
    wr.sleep_ticks = r.sleep_ticks;
    struct task_struct *p = start(wake_body, &wr);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    reap(p);
    KT_ASSERT_EQ(t, wr.result, 0);
    if (r.keeps) {
      KT_EXPECT_EQ(t, wr.deadline_after, wr.deadline_before);
      KT_EXPECT_LT(t, wr.budget_before - wr.budget_after, 2 * (s64)MS);
    } else {
      KT_EXPECT_GE(t, wr.deadline_after, wr.deadline_before + 50 * MS);
      KT_EXPECT_GT(t, wr.budget_after, 8 * (s64)MS);
    }
  }
}

struct yield_run {
  int result;
  u64 deadline_before, deadline_after;
  s64 waited;
};

int yield_body(void *arg) {
  auto *yr = (struct yield_run *)arg;
  struct sched_attributes attr = deadline_attr(10 * MS, 100 * MS, 100 * MS);
  yr->result = sched_setattr_unchecked(current_task, &attr);
  yr->deadline_before = current_task->dl.abs_deadline;
  s64 t0 = ktime_get();
  yield();
  yr->waited = ktime_get() - t0;
  yr->deadline_after = current_task->dl.abs_deadline;
  to_normal(current_task);
  do_exit(0);
}

// A yield gives up the rest of the budget: the task waits for its next period.
void t_yield_throttles(struct ktest *t) {
  static struct yield_run yr;
  yr = {};
  struct task_struct *p = start(yield_body, &yr);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  reap(p);
  KT_ASSERT_EQ(t, yr.result, 0);
  KT_EXPECT_GE(t, yr.waited, 50 * (s64)MS);
  KT_EXPECT_EQ(t, yr.deadline_after, yr.deadline_before + 100 * MS);
}

struct fork_run {
  long refused, child_policy, child_prio;
};

int forking_body(void *arg) {
  auto *fr = (struct fork_run *)arg;
  struct sched_attributes attr = deadline_attr(10 * MS, 100 * MS, 100 * MS);
  sched_setattr_unchecked(current_task, &attr);
  struct task_struct *c = build(0, exit_now, nullptr);
  fr->refused = IS_ERR(c) ? PTR_ERR(c) : 0;
  if (!IS_ERR(c)) start_and_reap(c);
  attr.flags = SCHED_FLAG_RESET_ON_FORK;
  sched_setattr_unchecked(current_task, &attr);
  c = build(0, exit_now, nullptr);
  if (!IS_ERR(c)) {
    fr->child_policy = c->policy;
    fr->child_prio = c->active_prio;
    start_and_reap(c);
  } else {
    fr->child_policy = PTR_ERR(c);
  }
  to_normal(current_task);
  do_exit(0);
}

// A deadline task cannot fork; with reset-on-fork its child is a normal task at nice 0.
void t_deadline_fork(struct ktest *t) {
  static struct fork_run fr;
  fr = {};
  struct task_struct *p = start(forking_body, &fr);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  reap(p);
  KT_EXPECT_EQ(t, fr.refused, (long)-EAGAIN);
  KT_EXPECT_EQ(t, fr.child_policy, (long)SCHED_NORMAL);
  KT_EXPECT_EQ(t, fr.child_prio, 120l);
}

const struct ktest_case deadline_cases[] = {
    KTEST_CASE(t_budget_throttle_and_next_period),
    KTEST_CASE(t_admission),
    KTEST_CASE(t_wakeup_keeps_deadline),
    KTEST_CASE(t_yield_throttles),
    KTEST_CASE(t_deadline_fork),
};

}  // namespace

KTEST_SUITE(deadline_sched, deadline_cases);
KTEST_TIMING(deadline_sched);
