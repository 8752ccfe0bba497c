// Kernel-thread tests: creation through kthreadd (name, parent, shared
// parts, sleeping until woken, kept out of control-group moves until it
// starts its function), stopping with the function's result or
// -EINTR, a killed creator, parking, CPU binding, borrowed address spaces
// and kthread workers with delayed items, flushing and cancelling.
#include "nolvo/kernel.h"
#include "nolvo/jiffies.h"
#include "nolvo/kthread.h"
#include "nolvo/bottom_half.h"
#include "nolvo/ktest.h"
#include "nolvo/mm.h"
#include "nolvo/signal.h"
#include "nolvo/string.h"
#include "nolvo/sched/task.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/tlbflush.h"
#include "../../tasks/tests/task_test_util.h"
#include "../../cgroups/cgroup_internal.h"

namespace {

struct thread_state {
  int runs;     // times the function started
  int result;   // what it returns
  int parks;    // times it parked itself
};

int stop_waiter(void *arg) {
  auto *s = (struct thread_state *)arg;
  s->runs++;
  while (!kthread_should_stop()) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) break;
    if (kthread_should_park()) {
      __set_current_state(TASK_RUNNING);
      s->parks++;
      kthread_parkme();
      continue;
    }
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  return s->result;
}

unsigned int child_count(struct task_struct *parent) {
  unsigned int n = 0;
  for (struct list_head *p = parent->child_list.next; p != &parent->child_list; p = p->next) n++;
  return n;
}

// What a write of the task's id to "cgroup.procs" gets when it looks the
// task up: 0 when it may be moved, else the error.
int move_target_error(struct task_struct *task) {
  char buf[16];
  snprintf(buf, sizeof(buf), "%d", task->pid);
  bool locked = false;
  struct task_struct *found = cgroup_move_target_get(buf, true, &locked);
  if (IS_ERR(found)) return (int)PTR_ERR(found);
  cgroup_move_target_put(found, locked);
  return 0;
}

void t_kthread_create(struct ktest *t) {
  struct task_struct *d = kthread_daemon_task;
  KT_ASSERT_TRUE(t, d != nullptr);
  static struct thread_state s;
  s = {0, 42, 0};
  struct task_struct *k = kthread_create(stop_waiter, &s, "ktest/%d", 7);
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  // The daemon has run by now and set itself up.
  KT_EXPECT_STREQ(t, d->comm, "kthreadd");
  KT_EXPECT_TRUE(t, d->sighand->action[SIGKILL - 1].handler == SIG_IGN);
  KT_EXPECT_TRUE(t, d->flags & PF_NOFREEZE);
  KT_EXPECT_STREQ(t, k->comm, "ktest/7");
  KT_EXPECT_TRUE(t, k->natural_parent == d);
  KT_EXPECT_TRUE(t, k->fs == d->fs);
  KT_EXPECT_TRUE(t, k->files == d->files);
  KT_EXPECT_EQ(t, k->exit_notify_signal, 17);
  KT_EXPECT_TRUE(t, k->flags & PF_KTHREAD);
  KT_EXPECT_TRUE(t, kthread_data(k) == &s);
  KT_EXPECT_TRUE(t, kthread_data_probe(k) == &s);
  KT_EXPECT_TRUE(t, kthread_func(k) == stop_waiter);
  KT_EXPECT_TRUE(t, kthread_data_probe(current_task) == nullptr);  // made without kthreadd
  KT_EXPECT_EQ(t, kthread_fork_node(k), -1);
  // Created asleep: the function runs only once the creator wakes it.
  task_test::run_others();
  KT_EXPECT_EQ(t, k->state, TASK_UNINTERRUPTIBLE);
  KT_EXPECT_EQ(t, s.runs, 0);
  // The daemon, and a thread it made that has not started its function,
  // cannot be moved to another control group.
  KT_EXPECT_EQ(t, move_target_error(d), -EINVAL);
  KT_EXPECT_EQ(t, move_target_error(k), -EINVAL);
  wake_up_process(k);
  task_test::run_others();
  KT_EXPECT_EQ(t, s.runs, 1);
  KT_EXPECT_EQ(t, move_target_error(k), 0);
  KT_EXPECT_EQ(t, kthread_stop(k), 42);
}

// Stopped before it was ever woken: the function never runs, -EINTR.
void t_kthread_stop_unstarted(struct ktest *t) {
  static struct thread_state s;
  s = {0, 5, 0};
  unsigned int before = child_count(kthread_daemon_task);
  struct task_struct *k = kthread_create(stop_waiter, &s, "ktest");
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  KT_EXPECT_EQ(t, kthread_stop(k), -EINTR);
  KT_EXPECT_EQ(t, s.runs, 0);
  task_test::run_until([&] { return child_count(kthread_daemon_task) == before; });
  KT_EXPECT_EQ(t, child_count(kthread_daemon_task), before);
}

// A creator killed while it waits gets -EINTR; the thread made for it
// frees the request and ends without running the function.
struct killed_creator {
  struct thread_state s;
  struct task_struct *result;
};

int creator_body(void *arg) {
  auto *kc = (struct killed_creator *)arg;
  kc->result = kthread_create(stop_waiter, &kc->s, "ktest-orphan");
  do_exit(0);
}

void t_kthread_killed_creator(struct ktest *t) {
  static struct killed_creator kc;
  kc = {{0, 0, 0}, nullptr};
  unsigned int before = child_count(kthread_daemon_task);
  struct task_struct *c = task_test::build(0, creator_body, &kc);
  KT_ASSERT_TRUE(t, !IS_ERR(c));
  send_sig(SIGKILL, c, 1);
  task_ref_get(c);
  sched_start_new_task(c);
  task_test::reap(c);
  KT_EXPECT_EQ(t, PTR_ERR(kc.result), (long)-EINTR);
  // kthreadd forks the thread anyway; it finds the creator gone and ends.
  task_test::run_until([&] { return child_count(kthread_daemon_task) == before; });
  KT_EXPECT_EQ(t, child_count(kthread_daemon_task), before);
  KT_EXPECT_EQ(t, kc.s.runs, 0);
}

// Parking before the first wake-up parks the thread before its function
// runs; a second park without an unpark is refused; unparking resumes it.
void t_kthread_park(struct ktest *t) {
  static struct thread_state s;
  s = {0, 3, 0};
  struct task_struct *k = kthread_create(stop_waiter, &s, "ktest-park");
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  KT_EXPECT_EQ(t, kthread_park(k), 0);
  KT_EXPECT_EQ(t, k->state, TASK_PARKED);
  KT_EXPECT_TRUE(t, __kthread_should_park(k));
  KT_EXPECT_EQ(t, s.runs, 0);
  KT_EXPECT_EQ(t, kthread_park(k), -EBUSY);
  wake_up_process(k);  // an ordinary wake-up does not end parking
  KT_EXPECT_EQ(t, k->state, TASK_PARKED);
  kthread_unpark(k);
  task_test::run_others();
  KT_EXPECT_EQ(t, s.runs, 1);
  KT_EXPECT_EQ(t, k->state, TASK_INTERRUPTIBLE);
  // Parked again by its own check, then resumed.
  KT_EXPECT_EQ(t, kthread_park(k), 0);
  KT_EXPECT_EQ(t, s.parks, 1);
  KT_EXPECT_EQ(t, k->state, TASK_PARKED);
  kthread_unpark(k);
  task_test::run_others();
  KT_EXPECT_EQ(t, k->state, TASK_INTERRUPTIBLE);
  // Stopping a parked thread unparks it first.
  KT_EXPECT_EQ(t, kthread_park(k), 0);
  KT_EXPECT_EQ(t, kthread_stop(k), 3);
}

void t_kthread_cpu_binding(struct ktest *t) {
  static struct thread_state s;
  s = {0, 0, 0};
  struct task_struct *k = kthread_create_for_cpu(stop_waiter, &s, 0, "ktest/%u");
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  KT_EXPECT_STREQ(t, k->comm, "ktest/0");
  KT_EXPECT_TRUE(t, k->flags & PF_NO_SETAFFINITY);
  KT_EXPECT_FALSE(t, kthread_is_cpu_bound(k));
  kthread_set_cpu_binding(k, 0);
  KT_EXPECT_TRUE(t, kthread_is_cpu_bound(k));
  kthread_set_cpu_binding(k, -1);
  KT_EXPECT_FALSE(t, kthread_is_cpu_bound(k));
  KT_EXPECT_EQ(t, kthread_stop(k), -EINTR);
}

// A kernel thread borrows an address space and gives it back; the space
// stays loaded (lazily) until the next switch to another.
struct borrow {
  struct mm_struct *mm;
  bool own, active, loaded, gone, still_active;
};

int borrower(void *arg) {
  auto *b = (struct borrow *)arg;
  kthread_use_mm(b->mm);
  b->own = current_task->mm == b->mm;
  b->active = current_task->active_space == b->mm;
  b->loaded = read_cr3() == __pa(b->mm->pgd);
  kthread_unuse_mm(b->mm);
  b->gone = current_task->mm == nullptr;
  b->still_active = current_task->active_space == b->mm && read_cr3() == __pa(b->mm->pgd);
  while (!kthread_should_stop()) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (!kthread_should_stop()) schedule();
  }
  __set_current_state(TASK_RUNNING);
  return 0;
}

void t_kthread_use_mm(struct ktest *t) {
  struct mm_struct *mm = mm_struct_alloc_for_current();
  KT_ASSERT_TRUE(t, mm != nullptr);
  static struct borrow b;
  b = {mm, false, false, false, false, false};
  struct task_struct *k = kthread_run(borrower, &b, "ktest-mm");
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  task_test::run_others();
  KT_EXPECT_TRUE(t, b.own);
  KT_EXPECT_TRUE(t, b.active);
  KT_EXPECT_TRUE(t, b.loaded);
  KT_EXPECT_TRUE(t, b.gone);
  KT_EXPECT_TRUE(t, b.still_active);
  // The thread's lazy hold counts on the record, beside the users' reference.
  KT_EXPECT_GE(t, atomic_read(&mm->ref_count), 2);
  KT_EXPECT_EQ(t, kthread_stop(k), 0);
  // The record lives on while some task still runs on it lazily.
  mmput(mm);
}

// ---- kthread workers -----------------------------------------------------------------

struct recorded_work {
  struct kthread_work work;
  int id;
};
int work_log[8];
int work_logged;

void record_fn(struct kthread_work *work) {
  work_log[work_logged++] = container_of(work, struct recorded_work, work)->id;
}

// An item that waits for a gate and then tries to queue itself again.
struct gated_work {
  struct kthread_work work;
  struct kthread_worker *worker;
  struct completion gate;
  bool started;
  int requeued;  // kthread_queue_work's result from inside the item
};

void gated_fn(struct kthread_work *work) {
  auto *g = container_of(work, struct gated_work, work);
  g->started = true;
  wait_for_completion(&g->gate);
  g->requeued = kthread_queue_work(g->worker, &g->work);
}

// Opens a gate once the watched task sleeps uninterruptibly.
struct gate_opener {
  struct task_struct *watched;
  struct completion *gate;
};

int gate_opener_body(void *arg) {
  auto *o = (struct gate_opener *)arg;
  task_test::run_until([&] { return READ_ONCE(o->watched->state) == TASK_UNINTERRUPTIBLE; });
  complete(o->gate);
  do_exit(0);
}

void t_kthread_worker(struct ktest *t) {
  struct kthread_worker *w = kthread_create_worker(0, "ktest-worker/%d", 1);
  KT_ASSERT_TRUE(t, !IS_ERR(w));
  KT_EXPECT_STREQ(t, w->task->comm, "ktest-worker/1");
  static struct recorded_work items[3];
  work_logged = 0;
  for (int i = 0; i < 3; i++) {
    kthread_init_work(&items[i].work, record_fn);
    items[i].id = i;
    KT_EXPECT_TRUE(t, kthread_queue_work(w, &items[i].work));
  }
  KT_EXPECT_FALSE(t, kthread_queue_work(w, &items[1].work));  // already queued
  kthread_flush_worker(w);
  KT_EXPECT_EQ(t, work_logged, 3);
  for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, work_log[i], i);
  kthread_flush_work(&items[0].work);  // idle: returns at once
  struct recorded_work never;
  kthread_init_work(&never.work, record_fn);
  kthread_flush_work(&never.work);  // never queued: no worker

  // A queued item behind a running one is cancelled before it runs.
  static struct gated_work g;
  kthread_init_work(&g.work, gated_fn);
  g.worker = w;
  init_completion(&g.gate);
  g.started = false;
  g.requeued = -1;
  work_logged = 0;
  KT_EXPECT_TRUE(t, kthread_queue_work(w, &g.work));
  KT_EXPECT_TRUE(t, kthread_queue_work(w, &items[0].work));
  task_test::run_until([&] { return g.started; });
  KT_ASSERT_TRUE(t, g.started);
  KT_EXPECT_TRUE(t, kthread_cancel_work_sync(&items[0].work));
  KT_EXPECT_FALSE(t, kthread_cancel_work_sync(&items[0].work));

  // Cancelling the running item waits for it and refuses its requeue meanwhile.
  static struct gate_opener o;
  o = {current_task, &g.gate};
  struct task_struct *opener = task_test::start(gate_opener_body, &o);
  KT_ASSERT_TRUE(t, !IS_ERR(opener));
  KT_EXPECT_FALSE(t, kthread_cancel_work_sync(&g.work));
  KT_EXPECT_EQ(t, g.requeued, 0);
  task_test::reap(opener);
  kthread_flush_worker(w);
  KT_EXPECT_EQ(t, work_logged, 0);
  kthread_destroy_worker(w);
}

// Delayed items run after their delay; a flush waits for a pending one to
// have run, and is let go when the item is cancelled instead.
struct delayed_flusher {
  struct kthread_work *work;
  bool done;
};

// The delayed item logs 0.
void record_delayed_fn(struct kthread_work *work) { work_log[work_logged++] = 0; }

int delayed_flusher_body(void *arg) {
  auto *f = (struct delayed_flusher *)arg;
  kthread_flush_work(f->work);
  f->done = true;
  do_exit(0);
}

void t_kthread_delayed_work(struct ktest *t) {
  struct kthread_worker *w = kthread_create_worker(0, "ktest-delayed");
  KT_ASSERT_TRUE(t, !IS_ERR(w));
  static struct kthread_delayed_work d;
  static struct recorded_work marker;
  kthread_init_delayed_work(&d, record_delayed_fn);
  kthread_init_work(&marker.work, record_fn);
  marker.id = 1;
  work_logged = 0;
  unsigned long queued_at = jiffies;
  // Timers held off while both are queued: a slow host's ticks could
  // otherwise pass the delay before the plain item is queued.
  local_bh_disable();
  KT_EXPECT_TRUE(t, kthread_queue_delayed_work(w, &d, 3));
  KT_EXPECT_FALSE(t, kthread_queue_delayed_work(w, &d, 3));
  KT_EXPECT_TRUE(t, kthread_queue_work(w, &marker.work));
  local_bh_enable();
  kthread_flush_work(&d.work);
  KT_EXPECT_GE(t, (long)(jiffies - queued_at), 3L);
  KT_EXPECT_EQ(t, work_logged, 2);
  KT_EXPECT_EQ(t, work_log[0], 1);  // the plain item did not wait for the delayed one
  KT_EXPECT_EQ(t, work_log[1], 0);

  // Cancelled while pending: it never runs, and a flush waiting on it ends.
  work_logged = 0;
  KT_EXPECT_TRUE(t, kthread_queue_delayed_work(w, &d, 1000));
  static struct delayed_flusher f;
  f = {&d.work, false};
  struct task_struct *p = task_test::start(delayed_flusher_body, &f);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_ASSERT_TRUE(t, task_test::wait_asleep(p, TASK_UNINTERRUPTIBLE));
  KT_EXPECT_TRUE(t, kthread_cancel_delayed_work_sync(&d));
  task_test::reap(p);
  KT_EXPECT_TRUE(t, f.done);
  KT_EXPECT_FALSE(t, timer_pending(&d.timer));
  KT_EXPECT_FALSE(t, kthread_cancel_delayed_work_sync(&d));
  kthread_flush_worker(w);
  KT_EXPECT_EQ(t, work_logged, 0);
  // A delay of 0 queues at once.
  KT_EXPECT_TRUE(t, kthread_queue_delayed_work(w, &d, 0));
  kthread_flush_worker(w);
  KT_EXPECT_EQ(t, work_logged, 1);
  kthread_destroy_worker(w);
}

const struct ktest_case kthread_cases[] = {
    KTEST_CASE(t_kthread_create),
    KTEST_CASE(t_kthread_stop_unstarted),
    KTEST_CASE(t_kthread_killed_creator),
    KTEST_CASE(t_kthread_park),
    KTEST_CASE(t_kthread_cpu_binding),
    KTEST_CASE(t_kthread_use_mm),
    KTEST_CASE(t_kthread_worker),
    KTEST_CASE(t_kthread_delayed_work),
};

} // namespace

KTEST_SUITE(kthread, kthread_cases);
