// Counting semaphore tests: try-locking, the direct hand-over of a unit to
// the oldest waiter, time-outs and signals ending waits.
#include "nolvo/kernel.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/semaphore.h"
#include "nolvo/signal.h"
#include "nolvo/sched/task.h"
#include "../../tasks/tests/task_test_util.h"

namespace {

using task_test::build;
using task_test::reap;
using task_test::start;
using task_test::wait_asleep;

enum class down_form { plain, interruptible, killable, timeout };

struct downer {
  struct semaphore *sem;
  down_form form;
  long ticks;
  int result;  // 1 until down returned
};

int downer_body(void *arg) {
  auto *d = (struct downer *)arg;
  int r = 0;
  switch (d->form) {
  case down_form::plain: down(d->sem); break;
  case down_form::interruptible: r = down_interruptible(d->sem); break;
  case down_form::killable: r = down_killable(d->sem); break;
  case down_form::timeout: r = down_timeout(d->sem, d->ticks); break;
  }
  d->result = r;
  do_exit(0);
}

void t_sem_trylock(struct ktest *t) {
  struct semaphore sem;
  sema_init(&sem, 0);
  KT_EXPECT_EQ(t, down_trylock(&sem), 1);
  KT_EXPECT_EQ(t, sem.count, 0u);
  up(&sem);
  KT_EXPECT_EQ(t, sem.count, 1u);
  KT_EXPECT_EQ(t, down_trylock(&sem), 0);
  KT_EXPECT_EQ(t, sem.count, 0u);
  sema_init(&sem, 2);
  down(&sem);
  KT_EXPECT_EQ(t, down_timeout(&sem, 0), 0);  // a free unit is taken even with no time
  KT_EXPECT_EQ(t, sem.count, 0u);
}

// The tasks waiting on a semaphore, oldest first; -1 past `max`.
int waiting_tasks(struct semaphore *sem, struct task_struct **out, int max) {
  int n = 0;
  struct semaphore_wait_entry *w;
  list_for_each_entry(w, &sem->waiters, link) {
    if (n == max) return -1;
    out[n++] = w->task;
  }
  return n;
}

// up() with waiters leaves the count at 0 and hands the unit to the oldest.
// The order is read from the waiters' queue: once both hold a unit, which
// of them runs first is the scheduler's choice.
void t_sem_up_hands_over(struct ktest *t) {
  static struct semaphore sem;
  static struct downer d[2];
  sema_init(&sem, 0);
  struct task_struct *p[2];
  for (int i = 0; i < 2; i++) {
    d[i] = {&sem, down_form::plain, 0, 1};
    p[i] = start(downer_body, &d[i]);
    KT_ASSERT_TRUE(t, !IS_ERR(p[i]));
    KT_ASSERT_TRUE(t, wait_asleep(p[i], TASK_UNINTERRUPTIBLE));
  }
  struct task_struct *waiting[3];
  KT_EXPECT_EQ(t, waiting_tasks(&sem, waiting, 3), 2);
  KT_EXPECT_TRUE(t, waiting[0] == p[0] && waiting[1] == p[1]);
  up(&sem);
  KT_EXPECT_EQ(t, sem.count, 0u);
  KT_EXPECT_EQ(t, p[0]->state, TASK_RUNNING);
  KT_EXPECT_EQ(t, p[1]->state, TASK_UNINTERRUPTIBLE);
  KT_EXPECT_EQ(t, waiting_tasks(&sem, waiting, 3), 1);
  KT_EXPECT_TRUE(t, waiting[0] == p[1]);
  // A newcomer cannot take the unit handed over.
  KT_EXPECT_EQ(t, down_trylock(&sem), 1);
  up(&sem);
  KT_EXPECT_EQ(t, p[1]->state, TASK_RUNNING);
  KT_EXPECT_TRUE(t, list_empty(&sem.waiters));
  for (auto q : p) reap(q);
  KT_EXPECT_EQ(t, d[0].result, 0);
  KT_EXPECT_EQ(t, d[1].result, 0);
  KT_EXPECT_EQ(t, sem.count, 0u);
  KT_EXPECT_TRUE(t, list_empty(&sem.waiters));
}

void t_sem_timeout(struct ktest *t) {
  static struct semaphore sem;
  sema_init(&sem, 0);
  unsigned long switches = current_task->voluntary_switches + current_task->involuntary_switches;
  KT_EXPECT_EQ(t, down_timeout(&sem, 0), -ETIME);
  KT_EXPECT_EQ(t, current_task->voluntary_switches + current_task->involuntary_switches, switches);
  unsigned long start_tick = jiffies;
  KT_EXPECT_EQ(t, down_timeout(&sem, 3), -ETIME);
  KT_EXPECT_GE(t, (long)(jiffies - start_tick), 3L);
  KT_EXPECT_TRUE(t, list_empty(&sem.waiters));
  KT_EXPECT_EQ(t, sem.count, 0u);
}

// Signals end interruptible and killable waits, even one pending before the
// call; a free unit is taken whatever is pending.
void t_sem_signals(struct ktest *t) {
  static const struct {
    down_form form;
    int sig;
    bool before;
    unsigned int units;
    int result;  // 1: the signal does not end the wait
  } cases[] = {
      {down_form::interruptible, 10, false, 0, -EINTR},
      {down_form::interruptible, 10, true, 0, -EINTR},
      {down_form::killable, 10, false, 0, 1},
      {down_form::killable, SIGKILL, false, 0, -EINTR},
      {down_form::killable, SIGKILL, true, 0, -EINTR},
      {down_form::plain, SIGKILL, false, 0, 1},
      {down_form::interruptible, 10, true, 1, 0},
      {down_form::killable, SIGKILL, true, 1, 0},
  };
  static struct semaphore sem;
  static struct downer d;
  for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
    const auto &c = cases[i];
    sema_init(&sem, c.units);
    d = {&sem, c.form, 0, 1};
    struct task_struct *p = build(0, downer_body, &d);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    if (c.before) send_sig(c.sig, p, 1);
    task_ref_get(p);
    sched_start_new_task(p);
    task_test::run_others();
    if (!c.before) send_sig(c.sig, p, 1);
    task_test::run_others();
    if (d.result != c.result) KT_FAIL(t, "case %u: result %d, expected %d", i, d.result, c.result);
    if (c.result == 1) up(&sem);
    reap(p);
    if (c.result == 1 && d.result != 0) KT_FAIL(t, "case %u: result %d after up", i, d.result);
    KT_EXPECT_TRUE(t, list_empty(&sem.waiters));
    KT_EXPECT_EQ(t, sem.count, 0u);
  }
}

const struct ktest_case semaphore_cases[] = {
    KTEST_CASE(t_sem_trylock),
    KTEST_CASE(t_sem_up_hands_over),
    KTEST_CASE(t_sem_timeout),
    KTEST_CASE(t_sem_signals),
};

} // namespace

KTEST_SUITE(semaphore, semaphore_cases);
