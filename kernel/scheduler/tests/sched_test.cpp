// Scheduler tests: completions between kernel tasks, wake-up counts of
// wait queues, bit waits, need-resched switches and the switch counters.
#include "nolvo/kernel.h"
#include "nolvo/completion.h"
#include "nolvo/ktest.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/wait.h"
#include "nolvo/wait_bit.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/panic.h"
#include "nolvo/string.h"
#include "nolvo/sysrq.h"
#include "nolvo/rtmutex.h"
#include "nolvo/mutex.h"
#include "../sched_internal.h"
#include "../../tasks/tests/task_test_util.h"

namespace {

using task_test::build;
using task_test::reap;
using task_test::start;
using task_test::wait_dead;
using task_test::run_others;
using task_test::run_until;
using task_test::fall_behind;

// ---- completions ---------------------------------------------------------------------

constexpr int ping_rounds = 50;
struct ping_pong {
  struct completion ping, pong;
  int seen;
  bool order_ok;
};

int pong_body(void *arg) {
  auto *pp = (struct ping_pong *)arg;
  for (int i = 0; i < ping_rounds; i++) {
    wait_for_completion(&pp->ping);
    if (pp->seen != i) pp->order_ok = false;
    pp->seen = i + 1;
    complete(&pp->pong);
  }
  do_exit(0);
}

void t_completion_ping_pong(struct ktest *t) {
  static struct ping_pong pp;
  init_completion(&pp.ping);
  init_completion(&pp.pong);
  pp.seen = 0;
  pp.order_ok = true;
  struct task_struct *p = start(pong_body, &pp);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  unsigned long vol = p->voluntary_switches;
  for (int i = 0; i < ping_rounds; i++) {
    complete(&pp.ping);
    wait_for_completion(&pp.pong);
    KT_EXPECT_EQ(t, pp.seen, i + 1);
  }
  KT_EXPECT_TRUE(t, pp.order_ok);
  KT_EXPECT_EQ(t, pp.ping.done_count, 0u);
  KT_EXPECT_EQ(t, pp.pong.done_count, 0u);
  // The partner slept in every round it had to wait.
  KT_EXPECT_GE(t, p->voluntary_switches - vol, (unsigned long)ping_rounds - 1);
  reap(p);
}

void t_completion_counts(struct ktest *t) {
  struct completion c;
  init_completion(&c);
  KT_EXPECT_FALSE(t, try_wait_for_completion(&c));
  KT_EXPECT_FALSE(t, completion_done(&c));
  complete(&c);
  complete(&c);
  KT_EXPECT_TRUE(t, completion_done(&c));
  wait_for_completion(&c);  // returns at once
  KT_EXPECT_TRUE(t, try_wait_for_completion(&c));
  KT_EXPECT_FALSE(t, try_wait_for_completion(&c));
  complete_all(&c);
  for (int i = 0; i < 3; i++) {
    wait_for_completion(&c);
    KT_EXPECT_TRUE(t, try_wait_for_completion(&c));
  }
  KT_EXPECT_EQ(t, c.done_count, COMPLETION_DONE_ALL);
  complete(&c);  // never moves off "done for all"
  KT_EXPECT_EQ(t, c.done_count, COMPLETION_DONE_ALL);
}

// Each complete() releases exactly one of several sleepers; complete_all the rest.
struct many_waiters {
  struct completion c;
  int released;
};

int counted_waiter(void *arg) {
  auto *mw = (struct many_waiters *)arg;
  wait_for_completion(&mw->c);
  mw->released++;
  do_exit(0);
}

void t_completion_wakes_one(struct ktest *t) {
  static struct many_waiters mw;
  init_completion(&mw.c);
  mw.released = 0;
  struct task_struct *p[3];
  for (auto &q : p) {
    q = start(counted_waiter, &mw);
    KT_ASSERT_TRUE(t, !IS_ERR(q));
  }
  run_others();
  KT_EXPECT_EQ(t, mw.released, 0);
  complete(&mw.c);
  run_others();
  KT_EXPECT_EQ(t, mw.released, 1);
  KT_EXPECT_EQ(t, mw.c.done_count, 0u);
  complete_all(&mw.c);
  for (auto q : p) reap(q);
  KT_EXPECT_EQ(t, mw.released, 3);
}

// A sleeper stays on the completion's own queue, off the run queue, until a
// signal its form admits or an event ends the wait.
enum class wait_form { uninterruptible, interruptible, killable };

struct signalled_wait {
  struct completion c;
  wait_form form;
  int result;
  bool finished;
};

int signalled_waiter(void *arg) {
  auto *sw = (struct signalled_wait *)arg;
  switch (sw->form) {
  case wait_form::uninterruptible:
    wait_for_completion(&sw->c);
    sw->result = 0;
    break;
  case wait_form::interruptible:
    sw->result = wait_for_completion_interruptible(&sw->c);
    break;
  case wait_form::killable:
    sw->result = wait_for_completion_killable(&sw->c);
    break;
  }
  sw->finished = true;
  do_exit(0);
}

void t_completion_signal_ends_wait(struct ktest *t) {
  static const struct {
    wait_form form;
    long sleep_state;
    int sig;
    bool complete_too;  // an event comes in the same window as the signal
    bool ends;          // the signal alone ends the wait
    int result;
  } cases[] = {
      {wait_form::killable, TASK_KILLABLE, SIGKILL, false, true, -ERESTARTSYS},
      {wait_form::killable, TASK_KILLABLE, 10, false, false, 0},
      {wait_form::interruptible, TASK_INTERRUPTIBLE, 10, false, true, -ERESTARTSYS},
      {wait_form::interruptible, TASK_INTERRUPTIBLE, SIGKILL, false, true, -ERESTARTSYS},
      {wait_form::uninterruptible, TASK_UNINTERRUPTIBLE, SIGKILL, false, false, 0},
      {wait_form::killable, TASK_KILLABLE, SIGKILL, true, true, 0},
  };
  static struct signalled_wait sw;
  for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
    const auto &c = cases[i];
    init_completion(&sw.c);
    sw.form = c.form;
    sw.result = 1;
    sw.finished = false;
    struct task_struct *p = start(signalled_waiter, &sw);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    run_others();
    // Asleep, not polling: dequeued, in the form's state, on the completion's queue.
    KT_EXPECT_EQ(t, p->state, c.sleep_state);
    KT_EXPECT_EQ(t, p->queued_state, 0);
    KT_EXPECT_FALSE(t, list_empty(&sw.c.waiters.task_list));
    u64 switches = p->voluntary_switches;
    KT_EXPECT_EQ(t, send_sig(c.sig, p, 1), 0);
    if (c.complete_too) complete(&sw.c);
    run_others();
    if (c.ends) {
      if (!sw.finished) KT_FAIL(t, "case %u: the signal did not end the wait", i);
    } else {
      if (sw.finished) KT_FAIL(t, "case %u: the signal ended the wait", i);
      KT_EXPECT_EQ(t, p->state, c.sleep_state);
      // Not even woken to look: the sleeper did not run.
      KT_EXPECT_EQ(t, p->voluntary_switches, switches);
      complete(&sw.c);
    }
    reap(p);
    KT_EXPECT_TRUE(t, sw.finished);
    if (sw.result != c.result) KT_FAIL(t, "case %u: result %d, expected %d", i, sw.result, c.result);
    KT_EXPECT_EQ(t, sw.c.done_count, 0u);
    KT_EXPECT_TRUE(t, list_empty(&sw.c.waiters.task_list));
  }
}

// Waiters are released in the order they came, one per complete().
struct queued_waiter {
  struct completion *c;
  int id;
};
int release_order[3];
int released_count;

int ordered_waiter(void *arg) {
  auto *qw = (struct queued_waiter *)arg;
  wait_for_completion(qw->c);
  release_order[released_count++] = qw->id;
  do_exit(0);
}

void t_completion_fifo(struct ktest *t) {
  static struct completion c;
  static struct queued_waiter qw[3];
  init_completion(&c);
  released_count = 0;
  struct task_struct *p[3];
  for (int i = 0; i < 3; i++) {
    qw[i] = {&c, i};
    p[i] = start(ordered_waiter, &qw[i]);
    KT_ASSERT_TRUE(t, !IS_ERR(p[i]));
    run_others();  // this one queues before the next starts
  }
  for (int i = 0; i < 3; i++) {
    complete(&c);
    run_others();
    KT_EXPECT_EQ(t, released_count, i + 1);
  }
  for (auto q : p) reap(q);
  for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, release_order[i], i);
}

// ---- wait queues ---------------------------------------------------------------------

struct counted_entry {
  struct wait_entry e;
  int calls;
  int result;
};

int counting_wake(struct wait_entry *entry, unsigned int mode, int wake_flags, void *key) {
  auto *ce = container_of(entry, struct counted_entry, e);
  ce->calls++;
  return ce->result;
}

void t_exclusive_wake_counts(struct ktest *t) {
  struct {
    int nr;
    int expect[5];  // calls of: two non-exclusive, then three exclusive entries
  } cases[] = {
      {1, {1, 1, 1, 0, 0}},
      {2, {1, 1, 1, 1, 0}},
      {0, {1, 1, 1, 1, 1}},
      {5, {1, 1, 1, 1, 1}},
  };
  for (auto &c : cases) {
    struct wait_queue_head wq;
    init_waitqueue_head(&wq);
    struct counted_entry ce[5];
    for (int i = 0; i < 5; i++) {
      init_waitqueue_func_entry(&ce[i].e, counting_wake, nullptr);
      ce[i].calls = 0;
      ce[i].result = 1;
    }
    // Exclusive entries go to the tail, non-exclusive ones to the head, whatever the order of adding.
    add_wait_queue_exclusive(&wq, &ce[2].e);
    add_wait_queue(&wq, &ce[1].e);
    add_wait_queue_exclusive(&wq, &ce[3].e);
    add_wait_queue(&wq, &ce[0].e);
    add_wait_queue_exclusive(&wq, &ce[4].e);
    __wake_up(&wq, 0x3, c.nr, nullptr);
    for (int i = 0; i < 5; i++)
      if (ce[i].calls != c.expect[i]) KT_FAIL(t, "nr %d: entry %d called %d times", c.nr, i, ce[i].calls);
    for (auto &e : ce) remove_wait_queue(&wq, &e.e);
  }
}

// An exclusive entry that did not wake does not use up the count; a negative result ends the walk.
void t_wake_walk_results(struct ktest *t) {
  struct wait_queue_head wq;
  init_waitqueue_head(&wq);
  struct counted_entry ce[3];
  for (auto &c : ce) {
    init_waitqueue_func_entry(&c.e, counting_wake, nullptr);
    c.calls = 0;
    c.result = 1;
    add_wait_queue_exclusive(&wq, &c.e);
  }
  ce[0].result = 0;
  __wake_up(&wq, 0x3, 1, nullptr);
  KT_EXPECT_EQ(t, ce[0].calls, 1);
  KT_EXPECT_EQ(t, ce[1].calls, 1);
  KT_EXPECT_EQ(t, ce[2].calls, 0);
  ce[1].result = -1;
  __wake_up(&wq, 0x3, 0, nullptr);
  KT_EXPECT_EQ(t, ce[2].calls, 0);
  for (auto &c : ce) remove_wait_queue(&wq, &c.e);
}

// 200 waiters are all woken, in order, across several passes of at most 65 callbacks.
constexpr int many = 200;
int order_seen[many];
int order_next;

int ordered_wake(struct wait_entry *entry, unsigned int mode, int wake_flags, void *key) {
  order_seen[order_next++] = (int)(unsigned long)entry->waiter;
  return 1;
}

// Queues `many` recording waiters so that they sit in the order 0, 1, ...
void queue_ordered_waiters(struct wait_queue_head *wq, struct wait_entry *e) {
  init_waitqueue_head(wq);
  for (int i = many - 1; i >= 0; i--) {
    init_waitqueue_func_entry(&e[i], ordered_wake, (void *)(unsigned long)i);
    add_wait_queue(wq, &e[i]);
  }
}

void t_wake_many_in_passes(struct ktest *t) {
  static struct wait_entry e[many];
  struct wait_queue_head wq;
  queue_ordered_waiters(&wq, e);
  order_next = 0;
  __wake_up(&wq, 0x3, 0, nullptr);
  KT_ASSERT_EQ(t, order_next, many);
  for (int i = 0; i < many; i++)
    if (order_seen[i] != i) KT_FAIL(t, "callback %d went to entry %d", i, order_seen[i]);
  // The bookmark is gone: the list holds exactly the entries.
  int n = 0;
  for (struct list_head *p = wq.head.next; p != &wq.head; p = p->next) n++;
  KT_EXPECT_EQ(t, n, many);
  for (auto &x : e) remove_wait_queue(&wq, &x);
}

void t_prepare_to_wait_event_signal(struct ktest *t) {
  struct task_struct *cur = current_task;
  struct wait_queue_head wq;
  init_waitqueue_head(&wq);
  struct wait_entry e;
  init_wait_entry(&e, 0);
  set_task_thread_flag(cur, TIF_SIGPENDING);
  long r1 = prepare_to_wait_event(&wq, &e, TASK_UNINTERRUPTIBLE);
  bool linked = waitqueue_active(&wq);
  finish_wait(&wq, &e);
  long r2 = prepare_to_wait_event(&wq, &e, TASK_INTERRUPTIBLE);
  bool linked2 = waitqueue_active(&wq);
  clear_task_thread_flag(cur, TIF_SIGPENDING);
  finish_wait(&wq, &e);
  KT_EXPECT_EQ(t, r1, 0L);
  KT_EXPECT_TRUE(t, linked);
  KT_EXPECT_EQ(t, r2, (long)-ERESTARTSYS);
  KT_EXPECT_FALSE(t, linked2);
  KT_EXPECT_EQ(t, cur->state, (long)TASK_RUNNING);
}

// ---- bit waits -----------------------------------------------------------------------

struct bit_waiter {
  unsigned long word;
  bool done;
};

int bit_waiter_body(void *arg) {
  auto *bw = (struct bit_waiter *)arg;
  wait_on_bit(&bw->word, 5, TASK_UNINTERRUPTIBLE);
  bw->done = true;
  do_exit(0);
}

void t_bit_waiter(struct ktest *t) {
  static struct bit_waiter bw;
  bw.word = 1UL << 5 | 1UL << 2;
  bw.done = false;
  struct task_struct *p = start(bit_waiter_body, &bw);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  run_others();
  KT_EXPECT_EQ(t, p->state, (long)TASK_UNINTERRUPTIBLE);
  wake_up_bit(&bw.word, 5);  // the bit is still set: nobody wakes
  wake_up_bit(&bw.word, 2);  // another bit of the word: not this waiter
  run_others();
  KT_EXPECT_FALSE(t, bw.done);
  KT_EXPECT_EQ(t, p->state, (long)TASK_UNINTERRUPTIBLE);
  bw.word &= ~(1UL << 5);
  wake_up_bit(&bw.word, 5);
  reap(p);
  KT_EXPECT_TRUE(t, bw.done);
}

// ---- wake-ups, need-resched and counters ---------------------------------------------

// Sleeps once; marks *arg (when given) after it was woken.
int sleeper_body(void *arg) {
  set_current_state(TASK_INTERRUPTIBLE);
  schedule();
  if (arg) *(int *)arg = 1;
  do_exit(0);
}

void t_wake_up_process_rules(struct ktest *t) {
  struct task_struct *cur = current_task;
  set_current_state(TASK_UNINTERRUPTIBLE);
  KT_EXPECT_EQ(t, wake_up_process(cur), 1);  // the caller itself: just running again
  KT_EXPECT_EQ(t, cur->state, (long)TASK_RUNNING);
  KT_EXPECT_EQ(t, wake_up_process(cur), 0);
  static int woke;
  woke = 0;
  struct task_struct *p = start(sleeper_body, &woke);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  run_others();
  KT_EXPECT_EQ(t, p->queued_state, 0);
  KT_EXPECT_EQ(t, wake_up_state(p, TASK_UNINTERRUPTIBLE), 0);  // wrong mask
  KT_EXPECT_EQ(t, p->queued_state, 0);
  KT_EXPECT_EQ(t, wake_up_process(p), 1);
  KT_EXPECT_EQ(t, p->queued_state, 1);
  KT_EXPECT_EQ(t, wake_up_process(p), 0);  // already runnable
  reap(p);
  KT_EXPECT_EQ(t, woke, 1);
}

int spinner_body(void *arg) {
  (*(volatile int *)arg)++;
  do_exit(0);
}

void t_need_resched_switch(struct ktest *t) {
  struct task_struct *cur = current_task;
  static volatile int ran;
  ran = 0;
  // Nothing pending: no switch.  A tick may ask for one at any time (its
  // slice check, a thread it woke), so only an attempt that began after a
  // schedule() and that no tick came into counts.
  int idle_result = -1;
  for (int i = 0; i < 100 && idle_result < 0; i++) {
    unsigned long j = jiffies;
    schedule();
    int r = _cond_resched();
    if (jiffies == j) idle_result = r;
  }
  KT_EXPECT_EQ(t, idle_result, 0);
  struct task_struct *p = start(spinner_body, (void *)&ran);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_EQ(t, ran, 0);  // a new task of the same class does not preempt
  // Ahead of it in virtual time, the caller gives the processor up at the
  // next switch.
  fall_behind();
  u64 switches = runqueue.switch_count;
  unsigned long invol = cur->involuntary_switches, vol = cur->voluntary_switches;
  unsigned long flags;
  local_irq_save(flags);
  resched_current(&runqueue);
  bool flag_set = test_task_thread_flag(cur, TIF_NEED_RESCHED);
  u32 count = __preempt_count;
  local_irq_restore(flags);
  KT_EXPECT_TRUE(t, flag_set);
  KT_EXPECT_EQ(t, count & PREEMPT_NEED_RESCHED, 0u);
  KT_EXPECT_EQ(t, _cond_resched(), 1);
  KT_EXPECT_EQ(t, ran, 1);
  KT_EXPECT_FALSE(t, test_task_thread_flag(cur, TIF_NEED_RESCHED));
  KT_EXPECT_EQ(t, __preempt_count & PREEMPT_NEED_RESCHED, PREEMPT_NEED_RESCHED);
  KT_EXPECT_GE(t, runqueue.switch_count - switches, (u64)2);  // away and back
  KT_EXPECT_EQ(t, cur->involuntary_switches - invol, 1ul);
  KT_EXPECT_EQ(t, cur->voluntary_switches - vol, 0ul);
  reap(p);
}

// A sleeper whose wake-up comes before it switched out stays queued and runs on.
void t_wake_before_switch(struct ktest *t) {
  struct task_struct *cur = current_task;
  unsigned long vol = cur->voluntary_switches;
  set_current_state(TASK_UNINTERRUPTIBLE);
  wake_up_process(cur);
  schedule();
  KT_EXPECT_EQ(t, cur->state, (long)TASK_RUNNING);
  KT_EXPECT_EQ(t, cur->queued_state, 1);
  KT_EXPECT_EQ(t, cur->voluntary_switches, vol);  // nothing else ran: no switch
}

struct sleep_case {
  long state;
  bool frozen;
  u32 counted;
};

int state_sleeper(void *arg) {
  auto *c = (const struct sleep_case *)arg;
  if (c->frozen) current_task->flags |= PF_FROZEN;
  set_current_state(c->state);
  schedule();
  current_task->flags &= ~PF_FROZEN;
  do_exit(0);
}

// An uninterruptible sleeper is counted while it sleeps; an idle sleep
// (0x402) and a frozen task are not.
void t_uninterruptible_count(struct ktest *t) {
  static const struct sleep_case cases[] = {
      {TASK_UNINTERRUPTIBLE, false, 1},
      {TASK_UNINTERRUPTIBLE | TASK_NOLOAD, false, 0},
      {TASK_INTERRUPTIBLE, false, 0},
      {TASK_UNINTERRUPTIBLE, true, 0},
  };
  for (auto &c : cases) {
    u32 before = runqueue.uninterruptible_count;
    struct task_struct *p = start(state_sleeper, (void *)&c);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    run_others();
    KT_EXPECT_EQ(t, p->state, c.state);
    KT_EXPECT_EQ(t, runqueue.uninterruptible_count - before, c.counted);
    KT_EXPECT_EQ(t, wake_up_state(p, (unsigned int)c.state), 1);
    KT_EXPECT_EQ(t, runqueue.uninterruptible_count, before);
    reap(p);
  }
}

void t_class_order(struct ktest *t) {
  KT_EXPECT_TRUE(t, &idle_class < &fair_class);
  KT_EXPECT_TRUE(t, &fair_class < &realtime_class);
  KT_EXPECT_TRUE(t, &realtime_class < &deadline_class);
  KT_EXPECT_TRUE(t, runqueue.idle_task_ref->class_ops == &idle_class);
  KT_EXPECT_TRUE(t, current_task->class_ops == &fair_class);
  KT_EXPECT_TRUE(t, task_is_running_now(current_task));
}


// ---- time-outs -----------------------------------------------------------------------

struct timed_waiter {
  struct completion c;
  int form;  // 0 uninterruptible, 1 interruptible, 2 killable
  unsigned long timeout;
  long result;
  unsigned long started;  // jiffies when the wait began
  unsigned long ticks;
  bool finished;
};

int timed_waiter_body(void *arg) {
  auto *tw = (struct timed_waiter *)arg;
  unsigned long t0 = jiffies;
  tw->started = t0;
  if (tw->form == 1) tw->result = wait_for_completion_interruptible_timeout(&tw->c, tw->timeout);
  else if (tw->form == 2) tw->result = wait_for_completion_killable_timeout(&tw->c, tw->timeout);
  else tw->result = (long)wait_for_completion_timeout(&tw->c, tw->timeout);
  tw->ticks = jiffies - t0;
  tw->finished = true;
  do_exit(0);
}

// The timed completion waits: an event already there, an event in time, the
// time running out, and signals against each form.
void t_completion_timeouts(struct ktest *t) {
  static struct completion c;
  init_completion(&c);
  complete(&c);
  complete(&c);
  KT_EXPECT_EQ(t, wait_for_completion_timeout(&c, 5), 5ul);
  KT_EXPECT_EQ(t, wait_for_completion_timeout(&c, 0), 1ul);  // consumed the second event
  KT_EXPECT_EQ(t, c.done_count, 0u);
  unsigned long t0 = jiffies;
  KT_EXPECT_EQ(t, wait_for_completion_timeout(&c, 3), 0ul);
  KT_EXPECT_GE(t, jiffies - t0, 3ul);
  KT_EXPECT_EQ(t, wait_for_completion_timeout(&c, 0), 0ul);
  static const struct {
    int form;
    int sig;  // 0: none
    bool complete;
    long result;  // -1: the ticks left, at least 1
  } cases[] = {
      {0, 0, true, -1},  {0, 0, false, 0},
      {1, 10, false, -ERESTARTSYS}, {1, 0, true, -1},
      {2, 10, false, 0}, {2, SIGKILL, false, -ERESTARTSYS},
  };
  static struct timed_waiter tw;
  for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
    const auto &e = cases[i];
    // A signal or event that must end the wait has to come before its time
    // runs out; the host may hold the guest back until it has, so only an
    // attempt whose event came in time counts.
    bool in_time = false;
    for (int attempt = 0; attempt < 10 && !in_time; attempt++) {
      init_completion(&tw.c);
      tw.form = e.form;
      tw.timeout = 4;
      tw.result = 99;
      tw.finished = false;
      struct task_struct *p = start(timed_waiter_body, &tw);
      KT_ASSERT_TRUE(t, !IS_ERR(p));
      run_until([p] { return p->state != TASK_RUNNING; });
      if (e.sig) KT_EXPECT_EQ(t, send_sig(e.sig, p, 1), 0);
      if (e.complete) complete(&tw.c);
      // The time-out cannot have fired before the tick count reached it.
      bool sent_in_time = time_before(jiffies, tw.started + tw.timeout);
      run_until([] { return READ_ONCE(tw.finished); }, 50);
      // A waiter woken in time but run only after its time ran out sees the
      // time-out first, as it should; only a waiter that ran in time counts.
      in_time = e.result == 0 || (sent_in_time && tw.finished && tw.ticks < tw.timeout);
      reap(p);
    }
    KT_EXPECT_TRUE(t, tw.finished);
    if (e.result == -1) {
      if (tw.result < 1 || tw.result > 4) KT_FAIL(t, "case %u: %ld ticks left", i, tw.result);
    } else if (tw.result != e.result) {
      KT_FAIL(t, "case %u: result %ld, expected %ld", i, tw.result, e.result);
    }
    if (e.result == 0 && tw.ticks < 4) KT_FAIL(t, "case %u: timed out after %lu ticks", i, tw.ticks);
  }
}

unsigned long timed_bit_word;

int bit_clearer(void *) {
  schedule();
  __atomic_and_fetch(&timed_bit_word, ~1ul, __ATOMIC_SEQ_CST);
  wake_up_bit(&timed_bit_word, 0);
  do_exit(0);
}

// Timed bit waits: a deadline already past, a deadline reached while the bit
// stays set, and the bit clearing in time.
void t_bit_wait_timeouts(struct ktest *t) {
  timed_bit_word = 1;
  KT_EXPECT_EQ(t, out_of_line_wait_on_bit_timeout(&timed_bit_word, 0, bit_wait_timeout, TASK_UNINTERRUPTIBLE, 0),
               -EAGAIN);
  unsigned long t0 = jiffies;
  KT_EXPECT_EQ(t, out_of_line_wait_on_bit_timeout(&timed_bit_word, 0, bit_wait_io_timeout, TASK_UNINTERRUPTIBLE, 3),
               -EAGAIN);
  KT_EXPECT_GE(t, jiffies - t0, 3ul);
  struct task_struct *p = start(bit_clearer, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_EQ(t, out_of_line_wait_on_bit_timeout(&timed_bit_word, 0, bit_wait_timeout, TASK_UNINTERRUPTIBLE, 100), 0);
  KT_EXPECT_EQ(t, timed_bit_word, 0ul);
  reap(p);
}

// schedule_timeout's own rules: no time-out, a bad value, the time left.
void t_schedule_timeout(struct ktest *t) {
  static char capbuf[1024];
  struct ktest_capture cap;
  ktest_capture_begin(&cap, capbuf, sizeof(capbuf));
  set_current_state(TASK_UNINTERRUPTIBLE);
  long r = schedule_timeout(-5);
  ktest_capture_end(&cap);
  capbuf[sizeof(capbuf) - 1] = 0;
  KT_EXPECT_EQ(t, r, 0l);
  KT_EXPECT_EQ(t, current_task->state, (long)TASK_RUNNING);
  KT_EXPECT_TRUE(t, strstr(capbuf, "schedule_timeout: wrong timeout value fffffffb") != nullptr);
  unsigned long t0 = jiffies;
  KT_EXPECT_EQ(t, schedule_timeout_uninterruptible(2), 0l);
  KT_EXPECT_GE(t, jiffies - t0, 2ul);
  // No ticks at all still sleeps, until the next tick.
  t0 = jiffies;
  set_current_state(TASK_UNINTERRUPTIBLE);
  KT_EXPECT_EQ(t, schedule_timeout(0), 0l);
  KT_EXPECT_GE(t, jiffies - t0, 1ul);
  // A runnable caller does not sleep: all the time is left.
  __set_current_state(TASK_RUNNING);
  KT_EXPECT_EQ(t, schedule_timeout(7), 7l);
}

// ---- the switch entry -----------------------------------------------------------------

int ran_body(void *arg) {
  *(volatile bool *)arg = true;
  do_exit(0);
}

// An interruptible sleep with a signal already pending does not sleep: the
// task stays queued, runs on with state 0, and the switch counts as voluntary.
void t_signal_pending_sleep_returns(struct ktest *t) {
  struct task_struct *cur = current_task;
  static volatile bool ran;
  ran = false;
  struct task_struct *p = start(ran_body, (void *)&ran);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  unsigned long vol = cur->voluntary_switches, invol = cur->involuntary_switches;
  u32 uninterruptible = runqueue.uninterruptible_count;
  fall_behind();
  set_task_thread_flag(cur, TIF_SIGPENDING);
  set_current_state(TASK_INTERRUPTIBLE);
  schedule();
  long state = cur->state;
  int queued = cur->queued_state;
  clear_task_thread_flag(cur, TIF_SIGPENDING);
  KT_EXPECT_EQ(t, state, (long)TASK_RUNNING);
  KT_EXPECT_EQ(t, queued, 1);
  KT_EXPECT_TRUE(t, ran);  // the other task was picked meanwhile
  KT_EXPECT_EQ(t, cur->voluntary_switches - vol, 1ul);
  KT_EXPECT_EQ(t, cur->involuntary_switches, invol);
  KT_EXPECT_EQ(t, runqueue.uninterruptible_count, uninterruptible);
  reap(p);
}

// Entering the switch with something nested reports the nesting (without
// the need-resched bit) with the loaded modules, taints the kernel as a
// warning does, clears the count and switches anyway.  While an oops is
// being printed only the count is cleared.
void t_scheduling_while_atomic(struct ktest *t) {
  static char capbuf[4096];
  struct ktest_capture cap;
  struct task_struct *cur = current_task;
  char expect[96];
  snprintf(expect, sizeof(expect), "BUG: scheduling while atomic: %s/%d/0x00000001\n", cur->comm, cur->pid);
  static const struct {
    bool in_oops;
    bool reported;
  } cases[] = {{false, true}, {true, false}};
  for (const auto &c : cases) {
    unsigned long saved_taint = taint_bits;
    taint_bits &= ~(1ul << TAINT_WARN);
    if (c.in_oops) oops_in_progress++;
    ktest_capture_begin(&cap, capbuf, sizeof(capbuf));
    __preempt_count += 1;
    schedule();
    u32 after = __preempt_count;
    ktest_capture_end(&cap);
    if (c.in_oops) oops_in_progress--;
    bool tainted = test_taint(TAINT_WARN);
    taint_bits = saved_taint | (tainted ? 1ul << TAINT_WARN : 0);
    capbuf[sizeof(capbuf) - 1] = 0;
    KT_EXPECT_EQ(t, after, PREEMPT_NEED_RESCHED);
    KT_EXPECT_EQ(t, strstr(capbuf, expect) != nullptr, c.reported);
    KT_EXPECT_EQ(t, strstr(capbuf, "Modules linked in:") != nullptr, c.reported);
    KT_EXPECT_EQ(t, strstr(capbuf, "Call Trace:") != nullptr, c.reported);
    KT_EXPECT_EQ(t, tainted, c.reported);
  }
}

// The after-switch step that finds something still nested reports the
// count itself, without the need-resched bit, and clears it.
void t_corrupted_preempt_count(struct ktest *t) {
  static char capbuf[4096];
  struct ktest_capture cap;
  struct task_struct *cur = current_task;
  char expect[96];
  snprintf(expect, sizeof(expect), "corrupted preempt_count: %s/%d/0x2\n", cur->comm, cur->pid);
  unsigned long saved_taint = taint_bits;
  ktest_capture_begin(&cap, capbuf, sizeof(capbuf));
  schedule();  // no reschedule left pending: bit 31 set
  local_irq_disable();
  __preempt_count += 2;
  task_switch_finish(cur);  // as after a switch back to this task; enables interrupts
  u32 after = __preempt_count;
  ktest_capture_end(&cap);
  taint_bits = saved_taint;
  capbuf[sizeof(capbuf) - 1] = 0;
  KT_EXPECT_TRUE(t, !irqs_disabled());
  KT_EXPECT_EQ(t, after & ~PREEMPT_NEED_RESCHED, 0u);
  KT_EXPECT_TRUE(t, strstr(capbuf, expect) != nullptr);
}

// A new task's first run recomputes its signal-pending bit: a signal that
// arrived while it was created is seen, a bit without an unblocked signal
// behind it is dropped.
int first_run_body(void *arg) {
  *(bool *)arg = task_signal_pending(current_task);
  current_task->pending_signals = 0;
  current_task->blocked_set = 0;
  clear_task_thread_flag(current_task, TIF_SIGPENDING);
  do_exit(0);
}

void t_first_run_recomputes_signal_bit(struct ktest *t) {
  constexpr u64 usr1 = 1ull << (10 - 1);  // SIGUSR1
  static const struct {
    u64 pending, blocked;
    bool bit;
    bool seen;
  } cases[] = {
      {usr1, 0, false, true},
      {0, 0, true, false},
      {usr1, usr1, true, false},
  };
  for (const auto &c : cases) {
    static bool seen;
    seen = !c.seen;
    struct task_struct *p = build(0, first_run_body, &seen);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    p->pending_signals = c.pending;
    p->blocked_set = c.blocked;
    if (c.bit)
      set_task_thread_flag(p, TIF_SIGPENDING);
    else
      clear_task_thread_flag(p, TIF_SIGPENDING);
    task_ref_get(p);
    sched_start_new_task(p);
    reap(p);
    if (seen != c.seen) KT_FAIL(t, "pending %#llx blocked %#llx bit %d: seen %d", c.pending, c.blocked, c.bit, seen);
  }
}

// yield_to refuses the current task, a sleeping task and a task of another
// class, and hands the turn to a runnable peer.
void t_yield_to_rules(struct ktest *t) {
  struct task_struct *cur = current_task;
  if (runqueue.runnable_count == 1) KT_EXPECT_EQ(t, yield_to(cur, false), -ESRCH);  // alone on the run queue
  static volatile bool ran;
  ran = false;
  struct task_struct *sleeper = start(sleeper_body, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(sleeper));
  run_others();  // the sleeper goes to sleep
  struct task_struct *peer = start(ran_body, (void *)&ran);
  KT_ASSERT_TRUE(t, !IS_ERR(peer));
  KT_EXPECT_EQ(t, yield_to(cur, false), 0);
  KT_EXPECT_EQ(t, yield_to(sleeper, false), 0);
  KT_EXPECT_EQ(t, yield_to(runqueue.idle_task_ref, false), 0);
  KT_EXPECT_FALSE(t, ran);
  fall_behind();
  KT_EXPECT_EQ(t, yield_to(peer, false), 1);
  KT_EXPECT_TRUE(t, ran);
  reap(peer);
  wake_up_process(sleeper);
  reap(sleeper);
}

// A kernel thread runs on the space the processor has loaded; the task it
// borrowed from, itself a kernel thread, holds none while it is away.
struct borrow_seen {
  struct mm_struct *mine, *prev_space;
  struct task_struct *prev;
};

int borrow_body(void *arg) {
  auto *bs = (struct borrow_seen *)arg;
  bs->mine = current_task->active_space;
  bs->prev_space = bs->prev->active_space;
  do_exit(0);
}

void t_kernel_thread_borrows_space(struct ktest *t) {
  struct task_struct *cur = current_task;
  KT_ASSERT_TRUE(t, cur->mm == nullptr);
  struct mm_struct *space = cur->active_space;
  KT_EXPECT_TRUE(t, space != nullptr);
  static struct borrow_seen bs;
  bs = {(struct mm_struct *)1, (struct mm_struct *)1, cur};
  struct task_struct *p = start(borrow_body, &bs);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  reap(p);
  KT_EXPECT_TRUE(t, bs.mine == space);
  KT_EXPECT_TRUE(t, bs.prev_space == nullptr);
  KT_EXPECT_TRUE(t, cur->active_space == space);  // borrowed back on return
  KT_EXPECT_TRUE(t, runqueue.handover_mm == nullptr);
}

// ---- wake queues ---------------------------------------------------------------------

int wake_order[2];
int wake_order_next;

int wq_sleeper(void *arg) {
  set_current_state(TASK_UNINTERRUPTIBLE);
  schedule();
  wake_order[wake_order_next++] = (int)(unsigned long)arg;
  do_exit(0);
}

// A task goes on a wake queue once; the queue wakes in order, leaves no
// links and gives back every reference it took or was handed.
void t_wake_queue(struct ktest *t) {
  struct task_struct *p[2];
  for (int i = 0; i < 2; i++) {
    p[i] = start(wq_sleeper, (void *)(unsigned long)(i + 1));
    KT_ASSERT_TRUE(t, !IS_ERR(p[i]));
  }
  run_others();
  KT_EXPECT_EQ(t, p[0]->state, (long)TASK_UNINTERRUPTIBLE);
  KT_EXPECT_EQ(t, p[1]->state, (long)TASK_UNINTERRUPTIBLE);
  unsigned int refs0 = refcount_read(&p[0]->ref_count), refs1 = refcount_read(&p[1]->ref_count);
  wake_order_next = 0;
  DEFINE_WAKE_QUEUE(wq);
  KT_EXPECT_TRUE(t, p[1]->wake_queue_next == nullptr);
  wake_queue_add(&wq, p[1]);
  wake_queue_add(&wq, p[1]);  // already queued: no second reference
  KT_EXPECT_EQ(t, refcount_read(&p[1]->ref_count), refs1 + 1);
  task_ref_get(p[0]);
  wake_queue_add_safe(&wq, p[0]);  // the handed-over reference stays with the queue
  task_ref_get(p[0]);
  wake_queue_add_safe(&wq, p[0]);  // already queued: the reference is dropped
  KT_EXPECT_EQ(t, refcount_read(&p[0]->ref_count), refs0 + 1);
  KT_EXPECT_TRUE(t, p[0]->wake_queue_next == WAKE_QUEUE_TAIL);
  // The queue holds the tasks in the order they were added.
  KT_EXPECT_TRUE(t, wq.first == p[1] && p[1]->wake_queue_next == p[0]);
  KT_EXPECT_EQ(t, wake_order_next, 0);  // nothing woken before the run
  wake_queue_run(&wq);
  KT_EXPECT_EQ(t, p[0]->state, (long)TASK_RUNNING);
  KT_EXPECT_EQ(t, p[1]->state, (long)TASK_RUNNING);
  KT_EXPECT_TRUE(t, p[0]->wake_queue_next == nullptr && p[1]->wake_queue_next == nullptr);
  KT_EXPECT_EQ(t, refcount_read(&p[0]->ref_count), refs0);
  KT_EXPECT_EQ(t, refcount_read(&p[1]->ref_count), refs1);
  KT_EXPECT_TRUE(t, wq.first == WAKE_QUEUE_TAIL);
  for (auto q : p) reap(q);
  // Which woken task runs first is the scheduler's choice; both ran.
  KT_EXPECT_EQ(t, wake_order_next, 2);
  KT_EXPECT_EQ(t, wake_order[0] + wake_order[1], 3);
}

// ---- load weights and task queries ---------------------------------------------------

void t_load_weights(struct ktest *t) {
  static const struct {
    unsigned int policy;
    int nice_prio;
    u32 weight, inv;
  } cases[] = {
      {0, 100, 88761, 48388},    {0, 120, 1024, 4194304}, {3, 139, 15, 286331153},
      {0, 133, 56, 76695844},    {0, 119, 1277, 3363326}, {5, 120, 3, 0x55555555u},
      {5, 100, 3, 0x55555555u},
  };
  static struct task_struct scratch;
  for (auto &c : cases) {
    scratch.policy = c.policy;
    scratch.nice_prio = c.nice_prio;
    scratch.state = TASK_NEW;
    task_set_load_weight(&scratch);
    if (scratch.fair.weight.weight != c.weight || scratch.fair.weight.inv_weight != c.inv)
      KT_FAIL(t, "policy %u prio %d: {%u, %u}", c.policy, c.nice_prio, scratch.fair.weight.weight,
              scratch.fair.weight.inv_weight);
  }
  // Every task so far runs at nice 0.
  KT_EXPECT_EQ(t, current_task->fair.weight.weight, 1024u);
  KT_EXPECT_EQ(t, runqueue.idle_task_ref->fair.weight.weight, 1024u);
}

bool note_call(struct task_struct *p, void *arg) {
  (*(int *)arg)++;
  return true;
}

// Only a settled task is handed to the function: queued, or off the queue
// with a state other than waking.
void t_task_call_locked_down(struct ktest *t) {
  static const struct {
    int queued;
    long state;
    bool called;
  } cases[] = {
      {1, TASK_RUNNING, true},  {0, TASK_INTERRUPTIBLE, true}, {0, TASK_DEAD, true},
      {0, TASK_RUNNING, false}, {0, TASK_WAKING, false},
  };
  static struct task_struct scratch;
  for (auto &c : cases) {
    scratch.queued_state = c.queued;
    scratch.state = c.state;
    int calls = 0;
    bool r = task_call_locked_down(&scratch, note_call, &calls);
    if (r != c.called || calls != (c.called ? 1 : 0))
      KT_FAIL(t, "queued %d state 0x%lx: result %d, %d calls", c.queued, c.state, r, calls);
  }
}

// I/O-wait sections nest: the end restores the mark the section found.
void t_iowait_sections(struct ktest *t) {
  struct task_struct *cur = current_task;
  KT_ASSERT_TRUE(t, !cur->io_waiting);
  int outer = iowait_section_begin();
  KT_EXPECT_TRUE(t, cur->io_waiting);
  int inner = iowait_section_begin();
  iowait_section_end(inner);
  KT_EXPECT_TRUE(t, cur->io_waiting);
  iowait_section_end(outer);
  KT_EXPECT_FALSE(t, cur->io_waiting);
  KT_EXPECT_EQ(t, outer, 0);
  KT_EXPECT_NE(t, inner, 0);
}

// ---- more wait-queue rules -----------------------------------------------------------

// The bookmark walk runs at most 65 callbacks a pass: 200 waiters take
// passes of 65, 65, 65 and 5.
void t_bookmark_passes(struct ktest *t) {
  static struct wait_entry e[many];
  struct wait_queue_head wq;
  queue_ordered_waiters(&wq, e);
  struct wait_entry bookmark;
  init_waitqueue_func_entry(&bookmark, nullptr, nullptr);
  int passes[6] = {}, n = 0;
  order_next = 0;
  do {
    int before = order_next;
    unsigned long flags;
    local_irq_save(flags);
    __wake_up_locked_key_bookmark(&wq, 0x3, nullptr, &bookmark);
    local_irq_restore(flags);
    passes[n++] = order_next - before;
  } while ((bookmark.flags & WQ_FLAG_BOOKMARK) && n < 6);
  KT_EXPECT_EQ(t, n, 4);
  KT_EXPECT_EQ(t, passes[0], 65);
  KT_EXPECT_EQ(t, passes[1], 65);
  KT_EXPECT_EQ(t, passes[2], 65);
  KT_EXPECT_EQ(t, passes[3], 5);
  for (int i = 0; i < many; i++)
    if (order_seen[i] != i) KT_FAIL(t, "callback %d went to entry %d", i, order_seen[i]);
  for (auto &x : e) remove_wait_queue(&wq, &x);
  KT_EXPECT_FALSE(t, waitqueue_active(&wq));
}

unsigned int pollfree_keys;

int detaching_wake(struct wait_entry *entry, unsigned int mode, int wake_flags, void *key) {
  if (mode == 0x3 && (unsigned long)key == 0x4010) pollfree_keys++;
  list_del_init(&entry->link);
  return 1;
}

// Pollers that detach when told the queue goes away leave it empty, silently.
void t_pollfree_detaches(struct ktest *t) {
  static char capbuf[1024];
  struct wait_queue_head wq;
  init_waitqueue_head(&wq);
  struct wait_entry e[3];
  for (auto &x : e) {
    init_waitqueue_func_entry(&x, detaching_wake, nullptr);
    add_wait_queue_exclusive(&wq, &x);
  }
  pollfree_keys = 0;
  struct ktest_capture cap;
  ktest_capture_begin(&cap, capbuf, sizeof(capbuf));
  wait_queue_wake_pollfree(&wq);
  ktest_capture_end(&cap);
  capbuf[sizeof(capbuf) - 1] = 0;
  KT_EXPECT_EQ(t, pollfree_keys, 3u);  // every exclusive waiter, with the hang-up key
  KT_EXPECT_FALSE(t, waitqueue_active(&wq));
  KT_EXPECT_EQ(t, capbuf[0], 0);
}

struct woken_wait {
  struct wait_queue_head wq;
  struct wait_entry *entry;
};

int woken_waker(void *arg) {
  auto *ww = (struct woken_wait *)arg;
  __wake_up(&ww->wq, 0x3, 1, nullptr);
  do_exit(0);
}

// wait_woken: a wake-up that came before the call ends it at once; one
// that comes during the sleep ends the sleep with time left.
void t_wait_woken(struct ktest *t) {
  static struct woken_wait ww;
  init_waitqueue_head(&ww.wq);
  struct wait_entry e;
  init_waitqueue_func_entry(&e, woken_wake_function, current_task);
  add_wait_queue(&ww.wq, &e);
  // "At once" is within a tick: a loaded host can stall the guest for a
  // few, so the early wake-up is tried again (up to five times) until one
  // returned within the tick; a call that slept never does.
  unsigned long took = 0;
  for (int round = 0; round < 5; round++) {
    __wake_up(&ww.wq, 0x3, 1, nullptr);
    KT_EXPECT_TRUE(t, e.flags & WQ_FLAG_WOKEN);
    unsigned long t0 = jiffies;
    KT_EXPECT_EQ(t, wait_woken(&e, TASK_INTERRUPTIBLE, 50), 50l);
    took = jiffies - t0;
    KT_EXPECT_FALSE(t, e.flags & WQ_FLAG_WOKEN);
    if (took <= 1) break;
  }
  KT_EXPECT_LE(t, took, 1ul);
  KT_EXPECT_EQ(t, current_task->state, (long)TASK_RUNNING);
  struct task_struct *p = start(woken_waker, &ww);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  long left = wait_woken(&e, TASK_INTERRUPTIBLE, 200);
  KT_EXPECT_GT(t, left, 0l);
  KT_EXPECT_FALSE(t, e.flags & WQ_FLAG_WOKEN);
  remove_wait_queue(&ww.wq, &e);
  reap(p);
}

// An action that fails while the bit happens to clear still leaves the
// caller holding the bit: the lock wait returns 0 with the bit set.
unsigned long lock_word;

int clearing_action(struct bit_wait_key *key, int mode) {
  __atomic_and_fetch(&lock_word, ~(1ul << 3), __ATOMIC_SEQ_CST);
  return -EINTR;
}

int failing_action(struct bit_wait_key *key, int mode) { return -EINTR; }

void t_wait_on_bit_lock_action(struct ktest *t) {
  lock_word = 1ul << 3;
  KT_EXPECT_EQ(t, out_of_line_wait_on_bit_lock(&lock_word, 3, clearing_action, TASK_INTERRUPTIBLE), 0);
  KT_EXPECT_EQ(t, lock_word, 1ul << 3);
  KT_EXPECT_EQ(t, current_task->state, (long)TASK_RUNNING);
  KT_EXPECT_FALSE(t, waitqueue_active(bit_waitqueue(&lock_word, 3)));
  // The bit stays set: the action's error comes back and the bit is untouched.
  KT_EXPECT_EQ(t, out_of_line_wait_on_bit_lock(&lock_word, 3, failing_action, TASK_INTERRUPTIBLE), -EINTR);
  KT_EXPECT_EQ(t, lock_word, 1ul << 3);
  KT_EXPECT_FALSE(t, waitqueue_active(bit_waitqueue(&lock_word, 3)));
  // A clear bit is taken at once.
  lock_word = 0;
  KT_EXPECT_EQ(t, out_of_line_wait_on_bit_lock(&lock_word, 3, failing_action, TASK_INTERRUPTIBLE), 0);
  KT_EXPECT_EQ(t, lock_word, 1ul << 3);
}

// ---- task reports --------------------------------------------------------------------

void t_state_letters(struct ktest *t) {
  static const struct {
    long state;
    int exit_phase;
    char letter;
  } cases[] = {
      {TASK_RUNNING, 0, 'R'},          {TASK_INTERRUPTIBLE, 0, 'S'}, {TASK_UNINTERRUPTIBLE, 0, 'D'},
      {TASK_KILLABLE, 0, 'D'},         {TASK_STOPPED, 0, 'T'},       {TASK_TRACED, 0, 't'},
      {TASK_PARKED, 0, 'P'},           {TASK_IDLE, 0, 'I'},          {TASK_DEAD, EXIT_ZOMBIE, 'Z'},
      {TASK_DEAD, EXIT_DEAD, 'X'},     {TASK_NEW, 0, 'R'},
  };
  static struct task_struct scratch;
  for (auto &c : cases) {
    scratch.state = c.state;
    scratch.exit_phase = c.exit_phase;
    char l = task_state_letter(&scratch);
    if (l != c.letter) KT_FAIL(t, "state 0x%lx exit 0x%x: '%c', expected '%c'", c.state, c.exit_phase, l, c.letter);
  }
}

// One line per task: a sleeper with its letter and ids, the running task
// marked as such; the filter picks the sleepers by state.
void t_sched_show_task(struct ktest *t) {
  static char capbuf[8192];
  struct task_struct *cur = current_task;
  struct task_struct *p = start(sleeper_body, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  run_others();
  KT_ASSERT_EQ(t, p->state, (long)TASK_INTERRUPTIBLE);
  char expect_p[128], expect_cur[128];
  snprintf(expect_p, sizeof(expect_p), "task:%-15.15s state:S stack:    0 pid:%5d ppid:%6d flags:0x%08lx\n", p->comm,
           p->pid, p->natural_parent->pid, p->thread_flags);
  snprintf(expect_cur, sizeof(expect_cur), "task:%-15.15s state:R  running task     stack:    0 pid:%5d", cur->comm,
           cur->pid);
  struct ktest_capture cap;
  ktest_capture_begin(&cap, capbuf, sizeof(capbuf));
  sched_show_task(p);
  sched_show_task(cur);
  ktest_capture_end(&cap);
  capbuf[sizeof(capbuf) - 1] = 0;
  KT_EXPECT_TRUE(t, strstr(capbuf, expect_p) != nullptr);
  KT_EXPECT_TRUE(t, strstr(capbuf, expect_cur) != nullptr);
  // The sleeper's trace runs from its sleep down through the scheduler.
  const char *trace = strstr(capbuf, expect_p);
  KT_EXPECT_TRUE(t, trace && ktest_trace_line_in(trace, (const void *)schedule, 0x100) &&
                        ktest_trace_line_in(trace, (const void *)sleeper_body, 0x40));
  KT_EXPECT_EQ(t, refcount_read(&p->stack_refs), 1u);
  // The dump by state: the interruptible sleeper is in, the running task is not.
  ktest_capture_begin(&cap, capbuf, sizeof(capbuf));
  task_states_dump(TASK_INTERRUPTIBLE);
  ktest_capture_end(&cap);
  capbuf[sizeof(capbuf) - 1] = 0;
  KT_EXPECT_TRUE(t, strstr(capbuf, expect_p) != nullptr);
  KT_EXPECT_TRUE(t, strstr(capbuf, expect_cur) == nullptr);
  wake_up_process(p);
  reap(p);
}

// The scheduler's text holds the sleepers and the locks' slow paths, the
// real-time mutex's among them, so that wait channels skip their frames.
void t_scheduler_text(struct ktest *t) {
  static const struct {
    unsigned long addr;
    bool inside;
  } cases[] = {
      {(unsigned long)schedule, true},
      {(unsigned long)schedule_timeout, true},
      {(unsigned long)mutex_lock_slow, true},
      {(unsigned long)rt_mutex_lock_slow, true},
      {(unsigned long)try_wake_up, false},
      {(unsigned long)sleeper_body, false},
  };
  for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++)
    if (address_in_scheduler_text(cases[i].addr) != cases[i].inside) KT_FAIL(t, "case %u: wrong side", i);
}

// SysRq's nice-all: every thread that is not a kernel thread leaves the
// real-time and deadline ranges for nice 0, a negative nice goes to 0, a
// positive one stays; kernel threads keep their policy.  The caller keeps
// its run-time stamp: clearing it would charge it all time since boot.
void t_realtime_tasks_demote_all(struct ktest *t) {
  struct task_struct *cur = current_task;
  struct task_struct *p[5];
  for (auto &q : p) {
    q = start(sleeper_body, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(q));
  }
  for (auto q : p) KT_ASSERT_TRUE(t, task_test::wait_asleep(q, TASK_INTERRUPTIBLE));
  struct sched_param fifo = {10};
  KT_ASSERT_EQ(t, sched_setscheduler_unchecked(p[0], SCHED_FIFO, &fifo), 0);
  struct sched_attributes dl = {};
  dl.size = sizeof(dl);
  dl.policy = SCHED_DEADLINE;
  dl.runtime = 1 * NSEC_PER_MSEC;
  dl.deadline = dl.period = 100 * NSEC_PER_MSEC;
  KT_ASSERT_EQ(t, sched_setattr_unchecked(p[1], &dl), 0);
  set_user_nice(p[2], -5);
  set_user_nice(p[3], 5);
  KT_ASSERT_EQ(t, sched_setscheduler_unchecked(p[4], SCHED_FIFO, &fifo), 0);
  // The first four and the caller pass for user tasks; the last stays a kernel thread.
  unsigned long flags = arch_local_irq_save();
  for (int i = 0; i < 4; i++) p[i]->flags &= ~PF_KTHREAD;
  cur->flags &= ~PF_KTHREAD;
  __handle_sysrq('n', false);
  cur->flags |= PF_KTHREAD;
  for (int i = 0; i < 4; i++) p[i]->flags |= PF_KTHREAD;
  arch_local_irq_restore(flags);
  static const struct {
    unsigned int policy;
    int nice_prio;
    int active_prio;
  } want[] = {{SCHED_NORMAL, 120, 120}, {SCHED_NORMAL, 120, 120}, {SCHED_NORMAL, 120, 120},
              {SCHED_NORMAL, 125, 125}, {SCHED_FIFO, 120, 89}};
  for (int i = 0; i < 5; i++) {
    if (p[i]->policy != want[i].policy || p[i]->nice_prio != want[i].nice_prio ||
        p[i]->active_prio != want[i].active_prio)
      KT_FAIL(t, "task %d: policy %u nice_prio %d prio %d", i, p[i]->policy, p[i]->nice_prio, p[i]->active_prio);
  }
  KT_EXPECT_TRUE(t, p[1]->class_ops == &fair_class);
  KT_EXPECT_EQ(t, p[3]->fair.run_start, 0ull);
  KT_EXPECT_NE(t, p[4]->fair.run_start, 0ull);
  KT_EXPECT_NE(t, cur->fair.run_start, 0ull);
  for (auto q : p) {
    wake_up_process(q);
    reap(q);
  }
}

const struct ktest_case sched_cases[] = {
    KTEST_CASE(t_completion_ping_pong), KTEST_CASE(t_completion_counts),     KTEST_CASE(t_completion_wakes_one),
    KTEST_CASE(t_exclusive_wake_counts), KTEST_CASE(t_wake_walk_results),   KTEST_CASE(t_wake_many_in_passes),
    KTEST_CASE(t_prepare_to_wait_event_signal), KTEST_CASE(t_bit_waiter),   KTEST_CASE(t_wake_up_process_rules),
    KTEST_CASE(t_need_resched_switch),   KTEST_CASE(t_wake_before_switch),  KTEST_CASE(t_class_order),
    KTEST_CASE(t_uninterruptible_count), KTEST_CASE(t_completion_signal_ends_wait), KTEST_CASE(t_completion_fifo),
    KTEST_CASE(t_completion_timeouts), KTEST_CASE(t_bit_wait_timeouts), KTEST_CASE(t_schedule_timeout),
    KTEST_CASE(t_signal_pending_sleep_returns), KTEST_CASE(t_scheduling_while_atomic), KTEST_CASE(t_first_run_recomputes_signal_bit),
    KTEST_CASE(t_corrupted_preempt_count),
    KTEST_CASE(t_yield_to_rules),
    KTEST_CASE(t_kernel_thread_borrows_space), KTEST_CASE(t_wake_queue), KTEST_CASE(t_load_weights),
    KTEST_CASE(t_task_call_locked_down), KTEST_CASE(t_iowait_sections), KTEST_CASE(t_bookmark_passes),
    KTEST_CASE(t_pollfree_detaches), KTEST_CASE(t_wait_woken), KTEST_CASE(t_wait_on_bit_lock_action),
    KTEST_CASE(t_state_letters), KTEST_CASE(t_sched_show_task),
    KTEST_CASE(t_realtime_tasks_demote_all), KTEST_CASE(t_scheduler_text),
};

// Booted with "panic_on_warn=1 ktest=sched_atomic_probe" by a boot test,
// which checks the panic that follows.
void t_scheduling_while_atomic_panics(struct ktest *t) {
  if (!panic_on_warn) {
    ktest_note("panic_on_warn is not armed: nothing to provoke");
    return;
  }
  __preempt_count += 1;
  schedule();
  KT_FAIL(t, "scheduling while atomic did not panic");
}

const struct ktest_case sched_atomic_probe_cases[] = {
    KTEST_CASE(t_scheduling_while_atomic_panics),
};

}  // namespace

KTEST_SUITE(sched, sched_cases);
KTEST_SUITE_CONFIGURED(sched_atomic_probe, sched_atomic_probe_cases);
