// Tests of tasks-trace RCU: a reader that sleeps holds a grace period up
// until its outermost unlock and is reported once the stall timeout
// passes, and callbacks run in order after a full grace period with
// bottom halves disabled, from the flavour's thread.
#include "nolvo/bottom_half.h"
#include "nolvo/completion.h"
#include "nolvo/err.h"
#include "nolvo/kthread.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/rcupdate_trace.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/string.h"

namespace {

struct sleeping_reader {
  struct completion entered, release, inner_left;
  volatile bool left;
};

int reader_fn(void *arg) {
  struct sleeping_reader *r = (struct sleeping_reader *)arg;
  rcu_read_lock_trace();
  rcu_read_lock_trace();
  complete(&r->entered);
  wait_for_completion(&r->release);
  // The inner unlock keeps the section open.
  rcu_read_unlock_trace();
  complete(&r->inner_left);
  schedule_timeout_uninterruptible(20);
  r->left = true;
  rcu_read_unlock_trace();
  return 0;
}

struct cb_record {
  struct rcu_entry head;
  int *order;
  int *count;
  int index;
  bool bh_disabled;
  struct task_struct *runner;
  bool reader_left_before;
  struct sleeping_reader *reader;
};

void record_cb(struct rcu_entry *head) {
  struct cb_record *c = container_of(head, struct cb_record, head);
  c->order[(*c->count)++] = c->index;
  c->bh_disabled = (__preempt_count & 0xff00) != 0;
  c->runner = current_task;
  if (c->reader) c->reader_left_before = c->reader->left;
}

void t_sleeping_reader_holds_grace_period(struct ktest *t) {
  static struct sleeping_reader r;
  init_completion(&r.entered);
  init_completion(&r.release);
  init_completion(&r.inner_left);
  r.left = false;
  struct task_struct *p = kthread_run(reader_fn, &r, "kt_trace_reader");
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  task_ref_get(p);
  wait_for_completion(&r.entered);
  int order[1], count = 0;
  static struct cb_record c;
  c = {};
  c.order = order;
  c.count = &count;
  c.reader = &r;
  call_rcu_tasks_trace(&c.head, record_cb);
  // Several polling rounds pass; the reader still sleeps in its section.
  schedule_timeout_uninterruptible(30);
  KT_EXPECT_EQ(t, count, 0);
  KT_EXPECT_EQ(t, READ_ONCE(p->trace_nesting), 2);
  KT_EXPECT_TRUE(t, READ_ONCE(p->trace_need_qs));
  complete(&r.release);
  wait_for_completion(&r.inner_left);
  KT_EXPECT_EQ(t, count, 0);
  rcu_barrier_tasks_trace();
  KT_EXPECT_EQ(t, count, 1);
  KT_EXPECT_TRUE(t, c.reader_left_before);
  KT_EXPECT_FALSE(t, READ_ONCE(p->trace_need_qs));
  task_ref_put(p);
}

void t_callbacks_in_order_from_the_thread(struct ktest *t) {
  static struct cb_record cbs[3];
  int order[3] = {-1, -1, -1}, count = 0;
  for (int i = 0; i < 3; i++) {
    cbs[i] = {};
    cbs[i].order = order;
    cbs[i].count = &count;
    cbs[i].index = i;
    call_rcu_tasks_trace(&cbs[i].head, record_cb);
  }
  synchronize_rcu_tasks_trace();
  rcu_barrier_tasks_trace();
  KT_ASSERT_EQ(t, count, 3);
  for (int i = 0; i < 3; i++) {
    KT_EXPECT_EQ(t, order[i], i);
    KT_EXPECT_TRUE(t, cbs[i].bh_disabled);
  }
  KT_ASSERT_TRUE(t, cbs[0].runner);
  // "rcu_tasks_trace_kthread", cut to the name field's length.
  KT_EXPECT_EQ(t, strncmp(cbs[0].runner->comm, "rcu_tasks_trace_kthread", TASK_COMM_LEN - 1), 0);
  KT_EXPECT_EQ(t, cbs[1].runner, cbs[0].runner);
  // The waiting task was itself outside readers, and is marked so.
  KT_EXPECT_EQ(t, current_task->trace_nesting, 0);
  KT_EXPECT_FALSE(t, current_task->trace_need_qs);
}

struct long_reader {
  struct completion entered;
  long ticks;
};

int long_reader_fn(void *arg) {
  struct long_reader *r = (struct long_reader *)arg;
  rcu_read_lock_trace();
  complete(&r->entered);
  schedule_timeout_uninterruptible(r->ticks);
  rcu_read_unlock_trace();
  return 0;
}

// With a 5-tick stall timeout, a reader asleep for 40 ticks is reported
// (marked to report, nesting 1) while the grace period waits for it.
void t_stalled_reader_reported(struct ktest *t) {
  static struct long_reader r;
  init_completion(&r.entered);
  r.ticks = 40;
  struct task_struct *p = kthread_run(long_reader_fn, &r, "kt_trace_stall");
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  wait_for_completion(&r.entered);
  int saved = rcu_task_stall_timeout;
  rcu_task_stall_timeout = 5;
  static char log[8192];
  static struct ktest_capture cap;
  ktest_capture_begin(&cap, log, sizeof(log));
  synchronize_rcu_tasks_trace();
  ktest_capture_end(&cap);
  rcu_task_stall_timeout = saved;
  KT_EXPECT_TRUE(t, strstr(log, "INFO: rcu_tasks_trace detected stalls on tasks:") != nullptr);
  KT_EXPECT_TRUE(t, strstr(log, "nesting: 1N cpu: 0") != nullptr);
  KT_EXPECT_TRUE(t, strstr(log, "\t1 holdouts") != nullptr);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_sleeping_reader_holds_grace_period),
    KTEST_CASE(t_callbacks_in_order_from_the_thread),
    KTEST_CASE(t_stalled_reader_reported),
};

}  // namespace

KTEST_SUITE(tasks_trace_rcu, cases);
