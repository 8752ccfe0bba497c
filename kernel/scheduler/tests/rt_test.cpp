// The real-time class and the policy-change core: equal FIFO priorities
// wait their turn, round-robin tasks rotate every slice, a demoted task
// goes to the head of its new list, a spinning FIFO task is throttled and
// leaves the fair tasks their share, a boosted task runs on in a
// throttled queue, the settings handlers, and the requests the core
// refuses or applies.
#include "nolvo/kernel.h"
#include "nolvo/jiffies.h"
#include "nolvo/timekeeping.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/rtmutex.h"
#include "nolvo/sched/task.h"
#include "nolvo/spinlock.h"
#include "../sched_internal.h"
#include "sched_settings.h"
#include "../../tasks/tests/task_test_util.h"

using namespace task_test;
using sched_test::setting_write;

namespace {

// A built task given a policy before its first wake-up (the test holds a reference).
struct task_struct *build_policy(int (*fn)(void *), void *arg, int policy, int prio) {
  struct task_struct *p = build(0, fn, arg);
  if (IS_ERR(p)) return p;
  struct sched_param sp = {prio};
  if (sched_setscheduler_unchecked(p, policy, &sp)) return (struct task_struct *)ERR_PTR(-EINVAL);
  task_ref_get(p);
  return p;
}

struct task_struct *start_policy(int (*fn)(void *), void *arg, int policy, int prio) {
  struct task_struct *p = build_policy(fn, arg, policy, prio);
  if (!IS_ERR(p)) sched_start_new_task(p);
  return p;
}

inline bool need_resched_now(void) { return test_task_thread_flag(current_task, TIF_NEED_RESCHED); }

// Spins with the processor offered at every step, until `ticks` passed.
void spin_ticks(unsigned long ticks) {
  unsigned long end = jiffies + ticks;
  while (time_before(jiffies, end)) _cond_resched();
}

// Throttling off while a test spins real-time tasks for longer than the limit allows.
struct unthrottled {
  unthrottled() { setting_write("sched_rt_runtime_us", "-1"); }
  ~unthrottled() { setting_write("sched_rt_runtime_us", "950000"); }
};

// ---- equal priorities --------------------------------------------------------------------

struct fifo_pair {
  struct task_struct *second, *fair;
  bool second_ran;
  bool resched_on_wake, ran_before_yield, ran_after_yield, resched_on_fair_wake;
};

int fifo_second(void *arg) {
  WRITE_ONCE(((struct fifo_pair *)arg)->second_ran, true);
  do_exit(0);
}

int fifo_first(void *arg) {
  auto *fp = (struct fifo_pair *)arg;
  sched_start_new_task(fp->second);
  fp->resched_on_wake = need_resched_now();
  schedule();  // the first of its list: it keeps the processor
  fp->ran_before_yield = READ_ONCE(fp->second_ran);
  yield();
  fp->ran_after_yield = READ_ONCE(fp->second_ran);
  // A fair task woken while a real-time one runs never preempts it.
  sched_start_new_task(fp->fair);
  fp->resched_on_fair_wake = need_resched_now();
  do_exit(0);
}

// The woken FIFO task of equal priority runs only when the first yields;
// a real-time task woken over a fair one always preempts it.
void t_fifo_equal_priority(struct ktest *t) {
  static struct fifo_pair fp;
  fp = {};
  fp.second = build_policy(fifo_second, &fp, SCHED_FIFO, 10);
  fp.fair = build(0, exit_now, nullptr);
  struct task_struct *first = build_policy(fifo_first, &fp, SCHED_FIFO, 10);
  KT_ASSERT_TRUE(t, !IS_ERR(fp.second) && !IS_ERR(fp.fair) && !IS_ERR(first));
  task_ref_get(fp.fair);
  local_irq_disable();
  sched_start_new_task(first);
  bool resched = need_resched_now();
  local_irq_enable();
  KT_EXPECT_TRUE(t, resched);
  reap(first);
  reap(fp.second);
  reap(fp.fair);
  KT_EXPECT_FALSE(t, fp.resched_on_wake);
  KT_EXPECT_FALSE(t, fp.ran_before_yield);
  KT_EXPECT_TRUE(t, fp.ran_after_yield);
  KT_EXPECT_FALSE(t, fp.resched_on_fair_wake);
}

// ---- round-robin slices --------------------------------------------------------------------

constexpr int rr_turns = 6;
// The turns of two round-robin tasks: who ran, and the lowest slice left it saw.
struct rr_pair {
  unsigned long end;
  int turns;
  int who[rr_turns];
  u32 start_slice[rr_turns], min_slice[rr_turns];
};

struct rr_member {
  struct rr_pair *pair;
  int id;
};

int rr_spinner(void *arg) {
  auto *m = (struct rr_member *)arg;
  struct rr_pair *rp = m->pair;
  struct task_struct *cur = current_task;
  while (rp->turns <= rr_turns && time_before(jiffies, rp->end)) {
    unsigned long flags;
    local_irq_save(flags);
    u32 slice = cur->rt.rr_slice;
    int i = rp->turns - 1;
    if (i < 0 || rp->who[i] != m->id) {
      i = rp->turns++;
      if (i < rr_turns) {
        rp->who[i] = m->id;
        rp->start_slice[i] = rp->min_slice[i] = slice;
      }
    } else if (i < rr_turns && slice < rp->min_slice[i]) {
      rp->min_slice[i] = slice;
    }
    local_irq_restore(flags);
    _cond_resched();
  }
  do_exit(0);
}

// Two round-robin tasks of one priority take turns: each turn begins with
// a whole slice and lasts until it is used up (10 ticks of the scheduler).
void t_rr_rotation(struct ktest *t) {
  unthrottled off;
  static struct rr_pair rp;
  static struct rr_member m[2];
  rp = {};
  rp.end = jiffies + 300;
  struct task_struct *p[2];
  for (int i = 0; i < 2; i++) {
    m[i] = {&rp, i};
    p[i] = build_policy(rr_spinner, &m[i], SCHED_RR, 20);
    KT_ASSERT_TRUE(t, !IS_ERR(p[i]));
  }
  for (auto q : p) sched_start_new_task(q);
  for (auto q : p) reap(q);
  KT_ASSERT_GE(t, rp.turns, rr_turns);
  for (int i = 0; i < rr_turns; i++) {
    if (i) KT_EXPECT_NE(t, rp.who[i], rp.who[i - 1]);
    if (rp.start_slice[i] != 10 || rp.min_slice[i] != 1)
      KT_FAIL(t, "turn %d: slice %u at its start, %u at least", i, rp.start_slice[i], rp.min_slice[i]);
  }
}

struct rr_alone {
  unsigned long switches, reloads;
};

int rr_alone_body(void *arg) {
  auto *ra = (struct rr_alone *)arg;
  struct task_struct *cur = current_task;
  unsigned long before = cur->voluntary_switches + cur->involuntary_switches;
  u32 last = cur->rt.rr_slice;
  unsigned long end = jiffies + 300;
  while (ra->reloads < 2 && time_before(jiffies, end)) {
    u32 now = READ_ONCE(cur->rt.rr_slice);
    if (now > last) ra->reloads++;
    last = now;
    _cond_resched();
  }
  ra->switches = cur->voluntary_switches + cur->involuntary_switches - before;
  do_exit(0);
}

// Alone at its priority, a round-robin task keeps running: only its slice is reloaded.
void t_rr_alone(struct ktest *t) {
  unthrottled off;
  static struct rr_alone ra;
  ra = {};
  struct task_struct *p = start_policy(rr_alone_body, &ra, SCHED_RR, 20);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  reap(p);
  KT_EXPECT_GE(t, ra.reloads, 2ul);
  KT_EXPECT_EQ(t, ra.switches, 0ul);
}

// ---- demotion ----------------------------------------------------------------------------------

struct demotion {
  struct task_struct *others[2];
  int order[3];
  int seen;
  bool others_ran_before_yield;
};

int demoted_other(void *arg) {
  auto *d = (struct demotion *)arg;
  d->order[d->seen++] = current_task == d->others[0] ? 1 : 2;
  do_exit(0);
}

int demoted_body(void *arg) {
  auto *d = (struct demotion *)arg;
  for (auto q : d->others) sched_start_new_task(q);  // less important: queued behind
  struct sched_param sp = {10};
  sched_setscheduler_unchecked(current_task, SCHED_FIFO, &sp);
  schedule();
  d->others_ran_before_yield = d->seen != 0;
  yield();
  d->order[d->seen++] = 0;
  do_exit(0);
}

// A task whose priority number grows goes to the front of its new list.
void t_demoted_task_heads_its_list(struct ktest *t) {
  static struct demotion d;
  d = {};
  for (auto &q : d.others) {
    q = build_policy(demoted_other, &d, SCHED_FIFO, 10);
    KT_ASSERT_TRUE(t, !IS_ERR(q));
  }
  struct task_struct *p = start_policy(demoted_body, &d, SCHED_FIFO, 20);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  reap(p);
  for (auto q : d.others) reap(q);
  KT_EXPECT_FALSE(t, d.others_ran_before_yield);
  KT_ASSERT_EQ(t, d.seen, 3);
  KT_EXPECT_TRUE(t, d.order[0] == 1 && d.order[1] == 2 && d.order[2] == 0);
}

// ---- throttling ----------------------------------------------------------------------------------

struct throttle_run {
  volatile bool spinner_done;
  bool saw_throttled;
  u64 fair_ns;
};

int fifo_spinner(void *arg) {
  auto *tr = (struct throttle_run *)arg;
  spin_ticks(130);
  tr->spinner_done = true;
  do_exit(0);
}

int fair_counter(void *arg) {
  auto *tr = (struct throttle_run *)arg;
  u64 start = current_task->fair.total_runtime;
  while (!tr->spinner_done) {
    if (READ_ONCE(runqueue.rt_queue.throttled)) tr->saw_throttled = true;
    _cond_resched();
  }
  tr->fair_ns = task_runtime_now(current_task) - start;
  do_exit(0);
}

// A spinning FIFO task runs 950 ms of each second: the fair tasks get the
// rest.  The share is asserted from below only: the emulated processor
// follows a loaded host.
void t_spinning_fifo_is_throttled(struct ktest *t) {
  static struct throttle_run tr;
  static ktest_capture_buffer<2048> cap;
  tr = {};
  // Past the boot's clock settling: the TSC's refined calibration (a work
  // item due a second after start-up) switches the clock source, which
  // would land inside the spinner's period.
  for (int i = 0; i < 100 && (u64)ktime_get_boottime() < 3000000000ull; i++) msleep(50);
  // With the period timer idle the spinner's period starts with it.
  KT_ASSERT_TRUE(t, run_until([] { return !READ_ONCE(root_rt_limit.refill_active); }, 300));
  cap.start();
  struct task_struct *counter = start(fair_counter, &tr);
  KT_ASSERT_TRUE(t, !IS_ERR(counter));
  struct task_struct *spinner = start_policy(fifo_spinner, &tr, SCHED_FIFO, 50);
  KT_ASSERT_TRUE(t, !IS_ERR(spinner));
  reap(spinner);
  reap(counter);
  fall_behind();  // the deferred message reaches the consoles
  cap.stop();
  KT_EXPECT_TRUE(t, tr.saw_throttled);
  KT_EXPECT_GE(t, tr.fair_ns, 10000000ull);
  KT_EXPECT_EQ(t, cap.count("sched: RT throttling activated"), 1u);
  KT_EXPECT_EQ(t, READ_ONCE(runqueue.rt_queue.throttled), 0);
}

// ---- a boosted task in a throttled queue ------------------------------------------------------------

struct boost_run {
  struct rt_mutex lock;
  volatile bool locked;
  int throttled_ticks;  // ticks the boosted owner ran in a throttled queue
  bool waiter_got_lock;
};

int boosted_owner(void *arg) {
  auto *br = (struct boost_run *)arg;
  rt_mutex_lock(&br->lock);
  br->locked = true;
  while (current_task->active_prio >= 100) schedule();  // until the waiter boosts it
  struct rt_queue *q = &runqueue.rt_queue;
  unsigned long end = jiffies + 100, last = 0;
  while (br->throttled_ticks < 3 && time_before(jiffies, end)) {
    // Over the limit: the next accounting throttles the queue.
    unsigned long flags;
    local_irq_save(flags);
    if (!q->throttled) q->used_time = q->allowed_time;
    bool counted = q->throttled && jiffies != last;
    if (counted) last = jiffies;
    local_irq_restore(flags);
    if (counted) br->throttled_ticks++;
    _cond_resched();
  }
  rt_mutex_unlock(&br->lock);
  do_exit(0);
}

int boosting_waiter(void *arg) {
  auto *br = (struct boost_run *)arg;
  rt_mutex_lock(&br->lock);
  br->waiter_got_lock = true;
  rt_mutex_unlock(&br->lock);
  do_exit(0);
}

// A task running at a real-time priority it inherited keeps running when
// the queue is throttled; the waiter runs once the period refills it.
void t_boosted_task_runs_throttled(struct ktest *t) {
  static struct boost_run br;
  br = {};
  __rt_mutex_init(&br.lock);
  struct task_struct *owner = start(boosted_owner, &br);
  KT_ASSERT_TRUE(t, !IS_ERR(owner));
  KT_ASSERT_TRUE(t, run_until([] { return br.locked; }));
  struct task_struct *waiter = start_policy(boosting_waiter, &br, SCHED_FIFO, 10);
  KT_ASSERT_TRUE(t, !IS_ERR(waiter));
  reap(owner);
  reap(waiter);
  KT_EXPECT_GE(t, br.throttled_ticks, 3);
  KT_EXPECT_TRUE(t, br.waiter_got_lock);
}

// ---- settings ----------------------------------------------------------------------------------------

int rt_quick_spin(void *) {
  spin_ticks(3);
  do_exit(0);
}

void t_settings(struct ktest *t) {
  static const struct {
    const char *name, *text;
    int expect;
  } rows[] = {
      {"sched_rt_runtime_us", "1000001", -EINVAL},  // beyond the period
      {"sched_rt_period_us", "0", -EINVAL},
      {"sched_rt_period_us", "-5", -EINVAL},
      {"sched_rt_runtime_us", "900000", -EINVAL},   // below the root group's 950 ms
      {"sched_rt_runtime_us", "-5", -EINVAL},       // only -1 means unlimited
      {"sched_rt_runtime_us", "-1000000", -EINVAL},
  };
  for (const auto &r : rows) {
    KT_EXPECT_EQ(t, setting_write(r.name, r.text), r.expect);
    KT_EXPECT_EQ(t, sched_rt_period_us, 1000000);
    KT_EXPECT_EQ(t, sched_rt_runtime_us, 950000);
  }
  struct dl_queue *dq = &runqueue.dl_queue;
  KT_EXPECT_EQ(t, dq->admission.limit, 996147ull);
  KT_EXPECT_EQ(t, dq->inverse_limit, 269ull);

  // -1: no limit, nothing is counted against it.
  KT_ASSERT_EQ(t, setting_write("sched_rt_runtime_us", "-1"), 0);
  KT_EXPECT_EQ(t, default_rt_limit.runtime, RT_RUNTIME_UNLIMITED);
  KT_EXPECT_EQ(t, dq->admission.limit, DL_NO_LIMIT);
  u64 used = runqueue.rt_queue.used_time;
  struct task_struct *p = start_policy(rt_quick_spin, nullptr, SCHED_FIFO, 30);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  reap(p);
  KT_EXPECT_EQ(t, runqueue.rt_queue.used_time, used);
  KT_EXPECT_EQ(t, setting_write("sched_rt_runtime_us", "950000"), 0);
  KT_EXPECT_EQ(t, default_rt_limit.runtime, 950000000ull);
  KT_EXPECT_EQ(t, dq->admission.limit, 996147ull);

  // The round-robin slice: 0 or less restores 10 ticks.
  KT_EXPECT_EQ(t, setting_write("sched_rr_timeslice_ms", "50"), 0);
  KT_EXPECT_EQ(t, rr_timeslice_ticks, 5u);
  KT_EXPECT_EQ(t, setting_write("sched_rr_timeslice_ms", "0"), 0);
  KT_EXPECT_EQ(t, rr_timeslice_ticks, 10u);
  KT_EXPECT_EQ(t, setting_write("sched_rr_timeslice_ms", "100"), 0);
  KT_EXPECT_EQ(t, rr_timeslice_ticks, 10u);
}

// ---- the policy-change core ------------------------------------------------------------------------

void t_policy_requests(struct ktest *t) {
  struct task_struct *p = build(0, exit_now, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  static const struct {
    int policy, prio, expect;
    int active_prio;
    const struct sched_class_ops *cls;
  } rows[] = {
      {SCHED_FIFO, 0, -EINVAL, 120, &fair_class},  // real-time needs 1-99
      {SCHED_NORMAL, 5, -EINVAL, 120, &fair_class},
      {SCHED_FIFO, 100, -EINVAL, 120, &fair_class},
      {4, 0, -EINVAL, 120, &fair_class},
      {7, 0, -EINVAL, 120, &fair_class},
      {SCHED_FIFO | SCHED_RESET_ON_FORK, 10, 0, 89, &realtime_class},
      {SCHED_RR, 99, 0, 0, &realtime_class},
      {SCHED_BATCH, 0, 0, 120, &fair_class},
      {SCHED_IDLE, 0, 0, 120, &fair_class},
      {SCHED_NORMAL, 0, 0, 120, &fair_class},
  };
  for (const auto &r : rows) {
    struct sched_param sp = {r.prio};
    KT_EXPECT_EQ(t, sched_setscheduler_unchecked(p, r.policy, &sp), r.expect);
    KT_EXPECT_EQ(t, p->active_prio, r.active_prio);
    KT_EXPECT_TRUE(t, p->class_ops == r.cls);
  }
  struct sched_param sp = {10};
  sched_setscheduler_unchecked(p, SCHED_FIFO | SCHED_RESET_ON_FORK, &sp);
  KT_EXPECT_TRUE(t, p->reset_on_fork);
  sp.sched_priority = 0;
  sched_setscheduler_unchecked(p, SCHED_IDLE, &sp);
  KT_EXPECT_EQ(t, p->fair.weight.weight, 3u);
  KT_EXPECT_FALSE(t, p->reset_on_fork);
  sched_set_normal(p, 5);
  KT_EXPECT_EQ(t, p->nice_prio, 125);
  KT_EXPECT_TRUE(t, p->policy == SCHED_NORMAL && p->fair.weight.weight == 335u);
  // Deadline parameters out of range.
  static const struct {
    u64 runtime, deadline, period;
  } bad[] = {
      {1000000, 10000000, 50000},        // a period below 100 us
      {1000000, 10000000, 5000000000ull}, // above about 4.19 s
      {1000, 10000000, 10000000},        // a runtime below 1024 ns
  };
  for (const auto &b : bad) {
    struct sched_attributes attr = {};
    attr.policy = SCHED_DEADLINE;
    attr.runtime = b.runtime;
    attr.deadline = b.deadline;
    attr.period = b.period;
    KT_EXPECT_EQ(t, sched_setattr_unchecked(p, &attr), -EINVAL);
    KT_EXPECT_EQ(t, p->policy, (unsigned int)SCHED_NORMAL);
  }
  struct sched_attributes clamp = {};
  clamp.flags = SCHED_FLAG_UTIL_CLAMP_MIN;
  KT_EXPECT_EQ(t, sched_setattr_unchecked(p, &clamp), -EOPNOTSUPP);
  start_and_reap(p);
}

// The throttling case runs first: no real-time task has run before it.
const struct ktest_case rt_cases[] = {
    KTEST_CASE(t_spinning_fifo_is_throttled),
    KTEST_CASE(t_fifo_equal_priority),
    KTEST_CASE(t_rr_rotation),
    KTEST_CASE(t_rr_alone),
    KTEST_CASE(t_demoted_task_heads_its_list),
    KTEST_CASE(t_settings),
    KTEST_CASE(t_policy_requests),
    KTEST_CASE(t_boosted_task_runs_throttled),
};

}  // namespace

KTEST_SUITE(rt_sched, rt_cases);
KTEST_TIMING(rt_sched);
