// Priority-inheriting mutex tests: the owner word through every attempt,
// waiters ordered by priority (equal ones by arrival) and boosting the
// owner until it unlocks, chains of owners boosted transitively and
// requeued when a waiter's priority changes, the walk limit, deadlock
// detection, interrupted and timed waits, and the proxy operations of
// priority-inheriting futexes.
#include "nolvo/kernel.h"
#include "nolvo/completion.h"
#include "nolvo/hrtimer.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/rtmutex.h"
#include "nolvo/signal.h"
#include "nolvo/softirq.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"
#include "nolvo/sched/task.h"
#include "../../tasks/tests/task_test_util.h"

namespace {

using task_test::build;
using task_test::reap;
using task_test::wait_asleep;

inline unsigned long me() { return (unsigned long)current_task; }
// The task lending its priority through the task's tree of waiters, or null.
inline struct task_struct *task_top_pi(struct task_struct *p) {
  struct rb_tree_node *n = p->owned_lock_waiters.leftmost;
  return n ? rb_entry(n, struct pi_waiter, pi_tree_node)->task : nullptr;
}

enum class op { lock, interruptible, timed, proxy_wait, lock_two };

struct locker {
  struct rt_mutex *lock, *second;  // lock_two: lock `lock`, then `second`
  op form;
  s64 timeout_ns;                  // timed: relative to the call
  struct pi_waiter waiter;         // proxy_wait: queued by the test
  int result;                      // 1 until the lock call returned
  bool cleaned;                    // proxy_wait: the clean-up dequeued the waiter
  int order;
  struct hrtimer_sleep_rec *sleeper;
};
int got_in;

int locker_body(void *arg) {
  auto *l = (struct locker *)arg;
  int r = 0;
  struct hrtimer_sleep_rec sleeper;
  switch (l->form) {
  case op::lock: rt_mutex_lock(l->lock); break;
  case op::lock_two:
    rt_mutex_lock(l->lock);
    rt_mutex_lock(l->second);
    break;
  case op::interruptible: r = rt_mutex_lock_interruptible(l->lock); break;
  case op::timed:
    hrtimer_init_sleeper(&sleeper, CLOCK_MONOTONIC, HRT_ABS);
    sleeper.timer.soft_expires = sleeper.timer.queue_node.expiry = ktime_get() + l->timeout_ns;
    WRITE_ONCE(l->sleeper, &sleeper);
    r = rt_mutex_timed_lock(l->lock, &sleeper);
    WRITE_ONCE(l->sleeper, nullptr);
    break;
  case op::proxy_wait:
    r = rt_mutex_proxy_wait(l->lock, nullptr, &l->waiter);
    if (r) l->cleaned = rt_mutex_proxy_cleanup(l->lock, &l->waiter);
    break;
  }
  l->result = r;
  if (!r) {
    l->order = ++got_in;
    if (l->form == op::lock_two) rt_mutex_unlock(l->second);
    rt_mutex_unlock(l->lock);
  }
  do_exit(0);
}

// Builds a locker child at the nice value; the test holds a reference until reap().
struct task_struct *make_locker(struct locker *l, struct rt_mutex *m, op form, int nice) {
  l->lock = m;
  l->second = nullptr;
  l->form = form;
  l->timeout_ns = 0;
  pi_waiter_init(&l->waiter);
  l->result = 1;
  l->cleaned = false;
  l->order = 0;
  l->sleeper = nullptr;
  struct task_struct *p = build(0, locker_body, l);
  if (IS_ERR(p)) return p;
  set_user_nice(p, nice);
  task_ref_get(p);
  return p;
}

struct task_struct *start_locker(struct locker *l, struct rt_mutex *m, op form, int nice) {
  struct task_struct *p = make_locker(l, m, form, nice);
  if (!IS_ERR(p)) sched_start_new_task(p);
  return p;
}

// The tests run at nice 0 (priority 120) and put the caller's nice back.
struct at_nice_zero {
  long saved = current_task->nice_prio - 120;
  at_nice_zero() { set_user_nice(current_task, 0); }
  ~at_nice_zero() { set_user_nice(current_task, saved); }
};

// One attempt on every shape of the owner word, and the unlocks that end
// in the slow path.
void t_rt_attempts(struct ktest *t) {
  at_nice_zero nz;
  static struct rt_mutex m;
  __rt_mutex_init(&m);
  const unsigned long them = (unsigned long)&init_task;
  static const struct {
    bool mine, free;
    unsigned long bit;
    int taken;
  } cases[] = {
      {false, true, 0, 1},
      {false, true, RT_MUTEX_HAS_WAITERS, 1},  // marked but nobody queued: taken, bit cleared
      {true, false, 0, 0},
      {true, false, RT_MUTEX_HAS_WAITERS, 0},
      {false, false, 0, 0},
      {false, false, RT_MUTEX_HAS_WAITERS, 0},
  };
  int (*const tries[])(struct rt_mutex *) = {rt_mutex_trylock, rt_mutex_try_for_futex};
  for (auto try_fn : tries) {
    for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
      const auto &c = cases[i];
      unsigned long before = (c.free ? 0 : c.mine ? me() : them) | c.bit;
      m.owner = before;
      int taken = try_fn(&m);
      unsigned long after = taken ? me() : before;
      if (taken != c.taken || m.owner != after)
        KT_FAIL(t, "case %u: %#lx gave %d and %#lx, expected %d and %#lx", i, before, taken, m.owner, c.taken,
                after);
    }
  }
  m.owner = RT_MUTEX_HAS_WAITERS;
  unsigned long flags;
  local_irq_save(flags);
  KT_EXPECT_EQ(t, rt_mutex_trylock_held(&m), 1);
  local_irq_restore(flags);
  KT_EXPECT_EQ(t, m.owner, me());

  // Unlock with the bit set and nobody queued clears it and frees the lock.
  m.owner = me() | RT_MUTEX_HAS_WAITERS;
  rt_mutex_unlock(&m);
  KT_EXPECT_EQ(t, m.owner, 0ul);
  rt_mutex_lock(&m);
  KT_EXPECT_EQ(t, m.owner, me());
  rt_mutex_unlock(&m);
  KT_EXPECT_EQ(t, m.owner, 0ul);

  // Softirq processing may not try the lock, free or not.
  static ktest_capture_buffer<512> cap;
  cap.start();
  __preempt_count += SOFTIRQ_OFFSET;
  int r = rt_mutex_trylock(&m);
  __preempt_count -= SOFTIRQ_OFFSET;
  cap.stop();
  KT_EXPECT_EQ(t, r, 0);
  KT_EXPECT_EQ(t, m.owner, 0ul);
  KT_EXPECT_TRUE(t, cap.has("rt_mutex_trylock from interrupt or softirq context"));
}

// The waiters' tasks in tree order.
unsigned int tree_tasks(const struct rt_mutex *m, struct task_struct **out, unsigned int max) {
  unsigned int n = 0;
  for (struct rb_tree_node *node = rb_first(&m->waiters.root); node && n < max; node = rb_next(node))
    out[n++] = rb_entry(node, struct pi_waiter, tree_node)->task;
  return n;
}

// Waiters queue by priority, equal ones in arrival order; the best lends
// the owner its priority until the unlock, which hands the lock over
// (ownerless, bit set) and takes the boost back.  The lock goes to them in
// tree order.
void t_rt_order_and_boost(struct ktest *t) {
  at_nice_zero nz;
  static struct rt_mutex m;
  static struct locker l[4];
  static const int nices[4] = {0, -5, 5, -5};
  static const unsigned int expected[4] = {1, 3, 0, 2};
  __rt_mutex_init(&m);
  got_in = 0;
  rt_mutex_lock(&m);
  struct task_struct *p[4];
  for (int i = 0; i < 4; i++) {
    p[i] = start_locker(&l[i], &m, op::lock, nices[i]);
    KT_ASSERT_TRUE(t, !IS_ERR(p[i]));
    KT_ASSERT_TRUE(t, wait_asleep(p[i], TASK_UNINTERRUPTIBLE));
  }
  struct task_struct *order[4];
  KT_EXPECT_EQ(t, tree_tasks(&m, order, 4), 4u);
  for (int i = 0; i < 4; i++) KT_EXPECT_TRUE(t, order[i] == p[expected[i]]);
  KT_EXPECT_EQ(t, m.owner, me() | RT_MUTEX_HAS_WAITERS);
  KT_EXPECT_EQ(t, current_task->active_prio, 115);
  KT_EXPECT_EQ(t, task_priority_user_view(current_task), 15);
  KT_EXPECT_TRUE(t, current_task->boost_donor == p[1]);
  KT_EXPECT_TRUE(t, rt_mutex_top_waiter_task(&m) == p[1]);

  rt_mutex_unlock(&m);
  KT_EXPECT_EQ(t, m.owner, RT_MUTEX_HAS_WAITERS);
  KT_EXPECT_EQ(t, current_task->active_prio, 120);
  KT_EXPECT_TRUE(t, current_task->boost_donor == nullptr);
  KT_EXPECT_TRUE(t, RB_EMPTY_ROOT(&current_task->owned_lock_waiters.root));
  KT_EXPECT_EQ(t, p[1]->state, TASK_RUNNING);
  KT_EXPECT_EQ(t, rt_mutex_trylock(&m), 0);  // a worse task cannot take it from the chosen waiter
  for (auto q : p) reap(q);
  for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, l[expected[i]].order, i + 1);
  KT_EXPECT_EQ(t, m.owner, 0ul);
  KT_EXPECT_FALSE(t, rt_mutex_has_waiters(&m));
}

// While the lock is handed over, a trylock succeeds only for a task
// strictly better than the chosen waiter; one that steals it is lent the
// waiter's priority when that is better.
void t_rt_handover_trylock(struct ktest *t) {
  at_nice_zero nz;
  static struct rt_mutex m;
  static struct locker l;
  static const struct {
    int waiter_nice;
    int taken;
  } cases[] = {{0, 0}, {5, 1}, {-5, 0}};
  for (const auto &c : cases) {
    __rt_mutex_init(&m);
    got_in = 0;
    rt_mutex_lock(&m);
    struct task_struct *w = start_locker(&l, &m, op::lock, c.waiter_nice);
    KT_ASSERT_TRUE(t, !IS_ERR(w));
    KT_ASSERT_TRUE(t, wait_asleep(w, TASK_UNINTERRUPTIBLE));
    rt_mutex_unlock(&m);
    int taken = rt_mutex_trylock(&m);
    KT_EXPECT_EQ(t, taken, c.taken);
    if (taken) {
      KT_EXPECT_EQ(t, m.owner, me() | RT_MUTEX_HAS_WAITERS);
      KT_EXPECT_EQ(t, current_task->active_prio, 120);
      KT_EXPECT_TRUE(t, task_top_pi(current_task) == w);
      KT_ASSERT_TRUE(t, wait_asleep(w, TASK_UNINTERRUPTIBLE));  // woke, found it taken, sleeps again
      rt_mutex_unlock(&m);
    } else {
      KT_EXPECT_EQ(t, m.owner, RT_MUTEX_HAS_WAITERS);
    }
    reap(w);
    KT_EXPECT_EQ(t, l.result, 0);
    KT_EXPECT_EQ(t, m.owner, 0ul);
  }
}

// T1 holds L0 and waits on L1, owned by T2, which waits on L2, owned by
// the caller: the boost reaches the caller, follows T1's priority changes
// both ways (its waiter requeued at each step), and stops at the walk
// limit with one warning per limit.  A full-mode walk back into the
// caller's own lock is a deadlock, and so is a full-mode walk over the
// limit; neither leaves a waiter queued.
void t_rt_chain(struct ktest *t) {
  at_nice_zero nz;
  static struct rt_mutex l0, l1, l2;
  static struct locker c0, c1, c2;
  __rt_mutex_init(&l0);
  __rt_mutex_init(&l1);
  __rt_mutex_init(&l2);
  got_in = 0;
  rt_mutex_lock(&l2);
  struct task_struct *t2 = make_locker(&c2, &l1, op::lock_two, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(t2));
  c2.second = &l2;
  sched_start_new_task(t2);
  KT_ASSERT_TRUE(t, wait_asleep(t2, TASK_UNINTERRUPTIBLE));
  KT_EXPECT_TRUE(t, rt_mutex_owner(&l1) == t2);
  struct task_struct *t1 = make_locker(&c1, &l0, op::lock_two, -10);
  KT_ASSERT_TRUE(t, !IS_ERR(t1));
  c1.second = &l1;
  sched_start_new_task(t1);
  KT_ASSERT_TRUE(t, wait_asleep(t1, TASK_UNINTERRUPTIBLE));

  static const struct {
    int t1_nice;
    int depth;
    int t2_prio, my_prio;
  } steps[] = {
      {-10, 1024, 110, 110},  // as queued
      {-15, 1024, 105, 105},  // better: passed on along the chain
      {-12, 1, 108, 105},     // the second step is over the limit
      {-11, 1, 109, 105},     // the same limit is not reported again
      {0, 1024, 120, 120},    // worse: every boost taken back
  };
  static ktest_capture_buffer<1024> cap;
  cap.start();
  for (unsigned int i = 0; i < ARRAY_SIZE(steps); i++) {
    const auto &s = steps[i];
    max_lock_depth = s.depth;
    set_user_nice(t1, s.t1_nice);
    if (t2->active_prio != s.t2_prio || current_task->active_prio != s.my_prio)
      KT_FAIL(t, "step %u: T2 at %d and the owner at %d, expected %d and %d", i, t2->active_prio,
              current_task->active_prio, s.t2_prio, s.my_prio);
  }
  // Queueing a new task on L0 walks T1 and T2: over the limit of 1.
  static struct pi_waiter w0;
  pi_waiter_init(&w0);
  struct task_struct *t0 = make_locker(&c0, &l0, op::lock, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(t0));
  max_lock_depth = 1;
  KT_EXPECT_EQ(t, rt_mutex_proxy_start(&l0, &w0, t0), -EDEADLK);
  max_lock_depth = 1024;
  KT_EXPECT_TRUE(t, RB_EMPTY_NODE(&w0.tree_node));
  KT_EXPECT_TRUE(t, t0->blocked_on_waiter == nullptr);
  KT_EXPECT_FALSE(t, rt_mutex_has_waiters(&l0));
  cap.stop();
  KT_EXPECT_EQ(t, cap.count("Maximum lock depth 1 reached task: "), 1u);
  sched_start_new_task(t0);
  KT_ASSERT_TRUE(t, wait_asleep(t0, TASK_UNINTERRUPTIBLE));

  // Full mode: the caller would wait on L1, whose owner waits on the
  // caller's L2; locking its own lock is refused the same way.
  static struct pi_waiter w;
  struct rt_mutex *const own_locks[] = {&l1, &l2};
  for (struct rt_mutex *lock : own_locks) {
    pi_waiter_init(&w);
    KT_EXPECT_EQ(t, rt_mutex_proxy_start(lock, &w, current_task), -EDEADLK);
    KT_EXPECT_TRUE(t, RB_EMPTY_NODE(&w.tree_node));
    KT_EXPECT_TRUE(t, current_task->blocked_on_waiter == nullptr);
  }
  KT_EXPECT_TRUE(t, rt_mutex_top_waiter_task(&l1) == t1);
  KT_EXPECT_TRUE(t, rt_mutex_top_waiter_task(&l2) == t2);

  rt_mutex_unlock(&l2);
  reap(t2);
  reap(t1);
  reap(t0);
  KT_EXPECT_EQ(t, c2.result, 0);
  KT_EXPECT_EQ(t, c1.result, 0);
  KT_EXPECT_EQ(t, c0.result, 0);
  KT_EXPECT_EQ(t, c2.order, 1);
  KT_EXPECT_EQ(t, c1.order, 2);
  KT_EXPECT_EQ(t, c0.order, 3);
  KT_EXPECT_EQ(t, l0.owner, 0ul);
  KT_EXPECT_EQ(t, current_task->active_prio, 120);
  KT_EXPECT_EQ(t, l1.owner, 0ul);
  KT_EXPECT_EQ(t, l2.owner, 0ul);
}

// Interruptible waits end on a signal (-EINTR) or their timer
// (-ETIMEDOUT, which wins when both happened), dequeued with the owner's
// boost taken back and the bit cleared.
void t_rt_interrupted(struct ktest *t) {
  at_nice_zero nz;
  static struct rt_mutex m;
  static struct locker l;
  enum class how { signal, timer, both };
  static const struct {
    op form;
    how end;
    int result;
  } cases[] = {
      {op::interruptible, how::signal, -EINTR},
      {op::timed, how::signal, -EINTR},
      {op::timed, how::timer, -ETIMEDOUT},
      {op::timed, how::both, -ETIMEDOUT},
  };
  for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
    const auto &c = cases[i];
    __rt_mutex_init(&m);
    rt_mutex_lock(&m);
    struct task_struct *p = make_locker(&l, &m, c.form, -5);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    l.timeout_ns = (c.end == how::signal ? 10 * 1000 : 200) * NSEC_PER_MSEC;
    sched_start_new_task(p);
    KT_ASSERT_TRUE(t, wait_asleep(p, TASK_INTERRUPTIBLE));
    KT_EXPECT_EQ(t, current_task->active_prio, 115);
    if (c.end == how::both) {
      // The kernel does not preempt: the waiter cannot run before this
      // task schedules, so the signal and the fired timer (its sleeper's
      // task emptied from the interrupt) are both there when it next looks.
      send_sig(SIGUSR1, p, 1);
      struct hrtimer_sleep_rec *sleeper = READ_ONCE(l.sleeper);
      s64 give_up = ktime_get() + 10 * 1000 * NSEC_PER_MSEC;
      while (READ_ONCE(sleeper->task) && ktime_get() < give_up) cpu_relax();
      KT_EXPECT_TRUE(t, READ_ONCE(sleeper->task) == nullptr);
    } else if (c.end == how::signal) {
      send_sig(SIGUSR1, p, 1);
    }
    reap(p);
    if (l.result != c.result) KT_FAIL(t, "case %u: %d, expected %d", i, l.result, c.result);
    KT_EXPECT_EQ(t, current_task->active_prio, 120);
    KT_EXPECT_EQ(t, m.owner, me());
    KT_EXPECT_FALSE(t, rt_mutex_has_waiters(&m));
    rt_mutex_unlock(&m);
  }
}

// The proxy operations: a task queued by another (as a futex requeue
// does) lends its priority before it runs, then waits and takes the lock
// itself; a free lock is taken for it at once; a wait ended by a signal
// is cleaned up; a lock born owned is released without waking anyone.
void t_rt_proxy(struct ktest *t) {
  at_nice_zero nz;
  static struct rt_mutex m;
  static struct locker l;
  __rt_mutex_init(&m);
  got_in = 0;

  // Free: taken for the task, nothing queued.
  struct task_struct *p = make_locker(&l, &m, op::proxy_wait, -5);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_EQ(t, rt_mutex_proxy_start(&m, &l.waiter, p), 1);
  KT_EXPECT_TRUE(t, rt_mutex_owner(&m) == p);
  KT_EXPECT_TRUE(t, RB_EMPTY_NODE(&l.waiter.tree_node));
  rt_mutex_release_owned_by(&m);
  KT_EXPECT_EQ(t, m.owner, 0ul);

  // Held by the caller: queued for the task, which then waits for it.
  rt_mutex_lock(&m);
  KT_EXPECT_EQ(t, rt_mutex_proxy_start(&m, &l.waiter, p), 0);
  KT_EXPECT_TRUE(t, p->blocked_on_waiter == &l.waiter);
  KT_EXPECT_EQ(t, current_task->active_prio, 115);
  sched_start_new_task(p);
  KT_ASSERT_TRUE(t, wait_asleep(p, TASK_INTERRUPTIBLE));
  rt_mutex_unlock(&m);
  KT_EXPECT_EQ(t, current_task->active_prio, 120);
  reap(p);
  KT_EXPECT_EQ(t, l.result, 0);
  KT_EXPECT_EQ(t, l.order, 1);
  KT_EXPECT_EQ(t, m.owner, 0ul);

  // A signal ends the wait; the clean-up dequeues the waiter.
  rt_mutex_lock(&m);
  p = make_locker(&l, &m, op::proxy_wait, -5);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_EQ(t, rt_mutex_proxy_start(&m, &l.waiter, p), 0);
  sched_start_new_task(p);
  KT_ASSERT_TRUE(t, wait_asleep(p, TASK_INTERRUPTIBLE));
  send_sig(SIGUSR1, p, 1);
  reap(p);
  KT_EXPECT_EQ(t, l.result, -EINTR);
  KT_EXPECT_TRUE(t, l.cleaned);
  KT_EXPECT_EQ(t, current_task->active_prio, 120);
  KT_EXPECT_EQ(t, m.owner, me());
  rt_mutex_unlock(&m);

  // Born owned by the caller; the release leaves it ownerless with its
  // waiter asleep and takes the boost back; the unlock of a futex owner
  // hands it over.
  rt_mutex_init_owned_by(&m, current_task);
  p = start_locker(&l, &m, op::lock, -5);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_ASSERT_TRUE(t, wait_asleep(p, TASK_UNINTERRUPTIBLE));
  KT_EXPECT_EQ(t, current_task->active_prio, 115);
  rt_mutex_release_owned_by(&m);
  KT_EXPECT_EQ(t, m.owner, RT_MUTEX_HAS_WAITERS);
  KT_EXPECT_EQ(t, current_task->active_prio, 120);
  KT_EXPECT_TRUE(t, RB_EMPTY_ROOT(&current_task->owned_lock_waiters.root));
  KT_EXPECT_EQ(t, p->state, TASK_UNINTERRUPTIBLE);
  wake_up_process(p);
  reap(p);
  KT_EXPECT_EQ(t, l.result, 0);
  KT_EXPECT_EQ(t, m.owner, 0ul);

  static const bool with_waiter[] = {false, true};
  for (bool waiter : with_waiter) {
    rt_mutex_lock(&m);
    p = nullptr;
    if (waiter) {
      p = start_locker(&l, &m, op::lock, 0);
      KT_ASSERT_TRUE(t, !IS_ERR(p));
      KT_ASSERT_TRUE(t, wait_asleep(p, TASK_UNINTERRUPTIBLE));
    }
    DEFINE_WAKE_QUEUE(wake);
    unsigned long flags;
    local_irq_save(flags);
    int queued = rt_mutex_unlock_prepare(&m, &wake);
    local_irq_restore(flags);
    KT_EXPECT_EQ(t, queued, waiter ? 1 : 0);
    KT_EXPECT_EQ(t, m.owner, waiter ? RT_MUTEX_HAS_WAITERS : 0ul);
    wake_queue_run(&wake);
    if (p) {
      reap(p);
      KT_EXPECT_EQ(t, l.result, 0);
    }
    KT_EXPECT_EQ(t, m.owner, 0ul);
  }
  rt_mutex_lock(&m);
  p = start_locker(&l, &m, op::lock, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_ASSERT_TRUE(t, wait_asleep(p, TASK_UNINTERRUPTIBLE));
  rt_mutex_release_for_futex(&m);
  reap(p);
  KT_EXPECT_EQ(t, l.result, 0);
  KT_EXPECT_EQ(t, m.owner, 0ul);
  rt_mutex_destroy(&m);
}

const struct ktest_case rtmutex_cases[] = {
    KTEST_CASE(t_rt_attempts),
    KTEST_CASE(t_rt_order_and_boost),
    KTEST_CASE(t_rt_handover_trylock),
    KTEST_CASE(t_rt_chain),
    KTEST_CASE(t_rt_interrupted),
    KTEST_CASE(t_rt_proxy),
};

} // namespace

KTEST_SUITE(rtmutex, rtmutex_cases);
