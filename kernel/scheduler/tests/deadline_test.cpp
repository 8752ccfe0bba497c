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
#include "nolvo/rtmutex.h"
#include "nolvo/sched/task.h"
#include "nolvo/spinlock.h"
#include "nolvo/sched_clock.h"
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

// The scheduler clock (the run-queue clock's source) and the caller's
// charged run time, its accounting (and so its throttling) brought up to date.
u64 clock_now(void) { return sched_clock_cpu(0); }
u64 runtime_now(void) { return task_runtime_now(current_task); }

constexpr int max_instances = 6;
struct instance_log {
  struct sched_attributes attr;
  int result;
  int instances;
  u64 deadline[max_instances];    // each instance's absolute deadline
  u64 first_seen[max_instances];  // on the scheduler clock
  u64 charged[max_instances];     // run time charged while it was current
};

// Spins as a deadline task until it has seen four instances (or 300
// ticks passed), noting each instance's deadline, when it first ran in it
// and the run time charged to it.
int instance_body(void *arg) {
  auto *il = (struct instance_log *)arg;
  // From before the change on: the first instance's budget is all charged after it.
  u64 last_runtime = runtime_now();
  il->result = sched_setattr_unchecked(current_task, &il->attr);
  unsigned long end = jiffies + 300;
  while (!il->result && il->instances < 4 && time_before(jiffies, end)) {
    u64 runtime = runtime_now();
    u64 deadline = current_task->dl.abs_deadline;
    int i = il->instances - 1;
    if (i < 0 || deadline != il->deadline[i]) {
      i = il->instances++;
      il->deadline[i] = deadline;
      il->first_seen[i] = clock_now();
      if (!i) il->charged[0] = runtime - last_runtime;
    } else {
      il->charged[i] += runtime - last_runtime;
    }
    last_runtime = runtime;
    _cond_resched();
  }
  to_normal(current_task);
  do_exit(0);
}

// Runtime 10 ms of a 30 ms deadline every 100 ms: the task runs its
// budget, is throttled and runs again only when its next period begins.
// Reclaiming the bandwidth nobody uses, it runs several times as long in
// each period.  The checks are bounds from below: a stall of the
// emulated processor is charged as run time.  A stall between the task's
// last look at its run time and the throttle is charged too, unseen, and
// shortens the first instance's count: a run whose count fell short is
// made again (up to four runs); a budget cut short falls short every time.
void t_budget_throttle_and_next_period(struct ktest *t) {
  static const struct {
    u64 flags;
    u64 min_charged;
  } rows[] = {
      {0, 9 * MS},  // the budget, less what the last sighting before the throttle missed
      {SCHED_FLAG_RECLAIM, 40 * MS},
  };
  for (const auto &r : rows) {
    static struct instance_log il;
    for (int run = 0; run < 4; run++) {
      if (run) ktest_note("flags %llx: run %d saw %llu ns charged to the first instance", r.flags, run, il.charged[0]);
      il = {};
      il.attr = deadline_attr(10 * MS, 30 * MS, 100 * MS, r.flags);
      struct task_struct *p = start(instance_body, &il);
      KT_ASSERT_TRUE(t, !IS_ERR(p));
      reap(p);
      if (il.result || il.charged[0] >= r.min_charged) break;
    }
    KT_ASSERT_EQ(t, il.result, 0);
    KT_ASSERT_GE(t, il.instances, 3);
    // The first instance is whole: it began with the reservation.
    if (il.charged[0] < r.min_charged) KT_FAIL(t, "flags %llx: %llu ns charged to the first instance", r.flags, il.charged[0]);
    for (int i = 1; i < il.instances; i++) {
      u64 next_period = il.deadline[i - 1] - 30 * MS + 100 * MS;
      KT_EXPECT_GE(t, il.deadline[i], il.deadline[i - 1] + 100 * MS);
      if (il.first_seen[i] + MS < next_period)
        KT_FAIL(t, "flags %llx: instance %d ran %llu ns before its period", r.flags, i, next_period - il.first_seen[i]);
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
  u64 deadline_len;
  int result;
  u64 deadline_before, deadline_after, runtime_before, runtime_after;
  s64 budget_before, budget_after;
};

void spin_ns(u64 ns) {
  u64 end = clock_now() + ns;
  while (clock_now() < end) __asm__ __volatile__("pause");
}

// The entity's state with its accounting brought up to date.
void read_entity(u64 *deadline, s64 *budget, u64 *runtime) {
  unsigned long flags;
  local_irq_save(flags);
  *runtime = runtime_now();
  *deadline = current_task->dl.abs_deadline;
  *budget = current_task->dl.budget_left;
  local_irq_restore(flags);
}

int wake_body(void *arg) {
  auto *wr = (struct wake_run *)arg;
  struct sched_attributes attr = deadline_attr(10 * MS, wr->deadline_len, wr->deadline_len);
  wr->result = sched_setattr_unchecked(current_task, &attr);
  spin_ns(5 * MS);
  read_entity(&wr->deadline_before, &wr->budget_before, &wr->runtime_before);
  schedule_timeout_uninterruptible(wr->sleep_ticks);
  read_entity(&wr->deadline_after, &wr->budget_after, &wr->runtime_after);
  to_normal(current_task);
  do_exit(0);
}

// Woken before its zero-lag time with a budget that still fits before the
// deadline, the task keeps both: the budget is what it had less what it
// ran since.  Woken past its deadline it starts a new instance.
void t_wakeup_keeps_deadline(struct ktest *t) {
  static const struct {
    long sleep_ticks;
    u64 deadline_len;
    bool keeps;
  } rows[] = {{1, 1000 * MS, true}, {15, 100 * MS, false}};
  for (const auto &r : rows) {
    static struct wake_run wr;
    wr = {};
    wr.sleep_ticks = r.sleep_ticks;
    wr.deadline_len = r.deadline_len;
    struct task_struct *p = start(wake_body, &wr);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    reap(p);
    KT_ASSERT_EQ(t, wr.result, 0);
    if (r.keeps) {
      KT_EXPECT_EQ(t, wr.deadline_after, wr.deadline_before);
      KT_EXPECT_EQ(t, (u64)(wr.budget_before - wr.budget_after), wr.runtime_after - wr.runtime_before);
    } else {
      KT_EXPECT_GE(t, wr.deadline_after, wr.deadline_before + 50 * MS);
      KT_EXPECT_GT(t, wr.budget_after, wr.budget_before);
    }
  }
}

struct yield_run {
  int result;
  u64 deadline_before, deadline_after, back_at;
};

int yield_body(void *arg) {
  auto *yr = (struct yield_run *)arg;
  struct sched_attributes attr = deadline_attr(10 * MS, 100 * MS, 100 * MS);
  yr->result = sched_setattr_unchecked(current_task, &attr);
  yr->deadline_before = current_task->dl.abs_deadline;
  yield();
  yr->back_at = clock_now();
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
  // The deadline was the period's end: the next period begins there.
  KT_EXPECT_GE(t, yr.back_at + MS, yr.deadline_before);
  KT_EXPECT_GE(t, yr.deadline_after, yr.deadline_before + 100 * MS);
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

struct spinning_run {
  int result;
  volatile bool stop;
  volatile unsigned long rounds;
};

int dl_spinner(void *arg) {
  auto *sr = (struct spinning_run *)arg;
  struct sched_attributes attr = deadline_attr(5 * MS, 100 * MS, 100 * MS);
  sr->result = sched_setattr_unchecked(current_task, &attr);
  while (!sr->stop) {
    sr->rounds++;
    _cond_resched();
  }
  do_exit(0);
}

// A throttled task that leaves the class, stays out past the end of its
// period (its replenishment comes and goes) and comes back before its
// zero-lag time runs again: the throttle ended when it left.
void t_throttled_task_leaves_and_returns(struct ktest *t) {
  static struct spinning_run sr;
  sr = {};
  struct task_struct *p = start(dl_spinner, &sr);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_TRUE(t, run_until([p] { return READ_ONCE(p->dl.budget_exhausted) && p->queued_state == 1; }));
  // Overrun at a tick: the zero-lag time lies well after the period's end.
  u64 period_end = p->dl.abs_deadline;
  KT_EXPECT_EQ(t, to_normal(p), 0);
  KT_EXPECT_TRUE(t, run_until([period_end] { return clock_now() > period_end + 2 * MS; }));
  bool zero_lag_pending = hrtimer_active(&p->dl.zero_lag_timer);
  struct sched_attributes attr = deadline_attr(5 * MS, 100 * MS, 100 * MS);
  KT_EXPECT_EQ(t, sched_setattr_unchecked(p, &attr), 0);
  unsigned long rounds = sr.rounds;
  bool ran = run_until([rounds] { return sr.rounds != rounds; }, 100);
  to_normal(p);
  sr.stop = true;
  reap(p);
  KT_EXPECT_EQ(t, sr.result, 0);
  if (zero_lag_pending) KT_EXPECT_TRUE(t, ran);
  else ktest_note("the zero-lag time passed before the return: nothing checked");
}

// ---- priority inheritance ----------------------------------------------------------------------

struct donor_run {
  struct rt_mutex lock;
  volatile bool locked;
  int owner_prio;  // the owner's priority while the donor waited
  bool owner_deadline_class, donor_got_lock;
};

int lock_owner(void *arg) {
  auto *dr = (struct donor_run *)arg;
  rt_mutex_lock(&dr->lock);
  dr->locked = true;
  unsigned long end = jiffies + 100;
  while (current_task->active_prio >= 0 && time_before(jiffies, end)) schedule();
  dr->owner_prio = current_task->active_prio;
  dr->owner_deadline_class = current_task->class_ops == &deadline_class;
  spin_ns(2 * MS);  // runs on the donor's reservation
  rt_mutex_unlock(&dr->lock);
  do_exit(0);
}

int deadline_donor(void *arg) {
  auto *dr = (struct donor_run *)arg;
  struct sched_attributes attr = deadline_attr(10 * MS, 100 * MS, 100 * MS);
  if (sched_setattr_unchecked(current_task, &attr) == 0) {
    rt_mutex_lock(&dr->lock);
    dr->donor_got_lock = true;
    rt_mutex_unlock(&dr->lock);
  }
  to_normal(current_task);
  do_exit(0);
}

// A fair task holding a lock a deadline task waits for runs in the
// deadline class on the donor's reservation until it lets the lock go.
void t_deadline_donor_boosts_owner(struct ktest *t) {
  static struct donor_run dr;
  dr = {};
  __rt_mutex_init(&dr.lock);
  struct task_struct *owner = start(lock_owner, &dr);
  KT_ASSERT_TRUE(t, !IS_ERR(owner));
  KT_ASSERT_TRUE(t, run_until([] { return dr.locked; }));
  struct task_struct *donor = start(deadline_donor, &dr);
  KT_ASSERT_TRUE(t, !IS_ERR(donor));
  reap(owner);
  reap(donor);
  KT_EXPECT_EQ(t, dr.owner_prio, -1);
  KT_EXPECT_TRUE(t, dr.owner_deadline_class);
  KT_EXPECT_TRUE(t, dr.donor_got_lock);
  KT_EXPECT_TRUE(t, owner->class_ops == &fair_class && owner->dl.param_source == &owner->dl);
}

struct waiter_order {
  struct rt_mutex lock;
  struct completion release;
  volatile bool locked;
  struct task_struct *waiters[2];
  int order[2];
  int taken;
};

struct order_member {
  struct waiter_order *wo;
  int id;
  u64 deadline;
};

int order_owner(void *arg) {
  auto *wo = (struct waiter_order *)arg;
  rt_mutex_lock(&wo->lock);
  wo->locked = true;
  wait_for_completion(&wo->release);  // boosted, but asleep until both wait
  rt_mutex_unlock(&wo->lock);
  do_exit(0);
}

int order_waiter(void *arg) {
  auto *m = (struct order_member *)arg;
  struct sched_attributes attr = deadline_attr(5 * MS, m->deadline, m->deadline);
  if (sched_setattr_unchecked(current_task, &attr) == 0) {
    rt_mutex_lock(&m->wo->lock);
    m->wo->order[m->wo->taken++] = m->id;
    rt_mutex_unlock(&m->wo->lock);
  }
  to_normal(current_task);
  do_exit(0);
}

// Deadline tasks waiting for one lock take it earliest deadline first,
// not in the order they came.
void t_deadline_waiters_in_deadline_order(struct ktest *t) {
  static struct waiter_order wo;
  static struct order_member m[2];
  wo = {};
  __rt_mutex_init(&wo.lock);
  init_completion(&wo.release);
  m[0] = {&wo, 0, 400 * MS};
  m[1] = {&wo, 1, 50 * MS};
  for (int i = 0; i < 2; i++) {
    wo.waiters[i] = build(0, order_waiter, &m[i]);
    KT_ASSERT_TRUE(t, !IS_ERR(wo.waiters[i]));
    task_ref_get(wo.waiters[i]);
  }
  struct task_struct *owner = start(order_owner, &wo);
  KT_ASSERT_TRUE(t, !IS_ERR(owner));
  KT_ASSERT_TRUE(t, run_until([] { return wo.locked; }));
  // The later deadline queues first.
  sched_start_new_task(wo.waiters[0]);
  KT_EXPECT_TRUE(t, run_until([] { return READ_ONCE(wo.waiters[0]->blocked_on_waiter) != nullptr; }));
  sched_start_new_task(wo.waiters[1]);
  KT_EXPECT_TRUE(t, run_until([] { return READ_ONCE(wo.waiters[1]->blocked_on_waiter) != nullptr; }));
  complete(&wo.release);
  reap(owner);
  for (auto w : wo.waiters) reap(w);
  KT_ASSERT_EQ(t, wo.taken, 2);
  KT_EXPECT_TRUE(t, wo.order[0] == 1 && wo.order[1] == 0);
}

const struct ktest_case deadline_cases[] = {
    KTEST_CASE(t_budget_throttle_and_next_period),
    KTEST_CASE(t_admission),
    KTEST_CASE(t_wakeup_keeps_deadline),
    KTEST_CASE(t_yield_throttles),
    KTEST_CASE(t_deadline_fork),
    KTEST_CASE(t_throttled_task_leaves_and_returns),
    KTEST_CASE(t_deadline_donor_boosts_owner),
    KTEST_CASE(t_deadline_waiters_in_deadline_order),
};

}  // namespace

KTEST_SUITE(deadline_sched, deadline_cases);
KTEST_TIMING(deadline_sched);
