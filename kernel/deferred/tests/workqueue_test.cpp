// Workqueue tests: queueing twice, the active limit with the inactive list,
// the limit's clamping, flushing an idle workqueue and sixteen flushers
// over fifteen colours, cancelling a running item (and two cancellers),
// delayed and RCU work, draining with chained work, an item leaking an
// atomic section, the worker's description, the busy-state report, the
// creation flags and calls in process context.
#include "nolvo/kernel.h"
#include "nolvo/completion.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"
#include "nolvo/sched/task.h"
#include "../workqueue_internal.h"
#include "../../tasks/tests/task_test_util.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/mount.h"
#include "nolvo/sysfs.h"
#include "../../../fs/kernfs/tests/kernfs_fixture.h"

namespace {

using task_test::run_until;
using task_test::wait_asleep;

// An item that notes its runs in a shared log ("s<id>" at the start, "e<id>"
// at the end) and may wait on a completion or sleep.
struct logged_item {
  struct work_item work;
  int id;
  int runs;
  struct completion *go;     // waited for when set
  unsigned int sleep_ms;     // slept when set
  struct task_struct *task;  // the worker of the last run
};

char run_log[64];
void log_add(char what, int id) {
  size_t n = strlen(run_log);
  if (n + 2 < sizeof(run_log)) {
    run_log[n] = what;
    run_log[n + 1] = (char)('0' + id);
    run_log[n + 2] = 0;
  }
}

void logged_fn(struct work_item *work) {
  auto *item = container_of(work, struct logged_item, work);
  item->task = current_task;
  log_add('s', item->id);
  if (item->go) wait_for_completion(item->go);
  if (item->sleep_ms) msleep(item->sleep_ms);
  item->runs++;
  log_add('e', item->id);
}

void item_init(struct logged_item *item, int id, struct completion *go = nullptr) {
  INIT_WORK(&item->work, logged_fn);
  item->id = id;
  item->runs = 0;
  item->go = go;
  item->sleep_ms = 0;
  item->task = nullptr;
}

bool item_running(struct logged_item *item) { return work_busy(&item->work) & WORK_BUSY_RUNNING; }

ktest_capture_buffer<4096> cap;

} // namespace

// Queued twice before it runs: true, then false, and one run.  An item
// never queued has nothing to flush.
static void t_queue_twice(struct ktest *t) {
  struct workqueue *wq = alloc_workqueue("ktest_twice", 0, 0);
  KT_ASSERT_TRUE(t, wq != nullptr);
  static struct logged_item item, never;
  item_init(&item, 0);
  item_init(&never, 1);
  KT_EXPECT_FALSE(t, flush_work(&never.work));
  KT_EXPECT_TRUE(t, queue_work(wq, &item.work));
  KT_EXPECT_FALSE(t, queue_work(wq, &item.work));
  KT_EXPECT_EQ(t, work_busy(&item.work), WORK_BUSY_PENDING);
  KT_EXPECT_TRUE(t, flush_work(&item.work));
  KT_EXPECT_EQ(t, item.runs, 1);
  KT_EXPECT_FALSE(t, work_pending(&item.work));
  KT_EXPECT_TRUE(t, item.task->flags & PF_WQ_WORKER);
  // Off queue the data word names the pool it last ran on.
  KT_EXPECT_EQ(t, item.work.data, (unsigned long)cpu_pools[0].id << WORK_POOL_SHIFT);
  KT_EXPECT_FALSE(t, flush_work(&item.work));
  destroy_workqueue(wq);
}

// With max_active 1 the second and third items wait on the inactive list
// and run one after the other in queueing order, even while the first
// sleeps.
static void t_max_active_one(struct ktest *t) {
  struct workqueue *wq = alloc_workqueue("ktest_one", 0, 1);
  KT_ASSERT_TRUE(t, wq != nullptr);
  static struct logged_item items[3];
  run_log[0] = 0;
  for (int i = 0; i < 3; i++) {
    item_init(&items[i], i);
    items[i].sleep_ms = 20;
    KT_EXPECT_TRUE(t, queue_work(wq, &items[i].work));
  }
  KT_EXPECT_FALSE(t, items[0].work.data & WORK_INACTIVE);
  KT_EXPECT_TRUE(t, items[1].work.data & WORK_INACTIVE);
  KT_EXPECT_TRUE(t, items[2].work.data & WORK_INACTIVE);
  KT_EXPECT_TRUE(t, workqueue_congested(0, wq));
  KT_EXPECT_EQ(t, wq->per_cpu_pool_wq->active, 1);
  flush_workqueue(wq);
  KT_EXPECT_STREQ(t, run_log, "s0e0s1e1s2e2");
  KT_EXPECT_FALSE(t, workqueue_congested(0, wq));
  KT_EXPECT_EQ(t, wq->per_cpu_pool_wq->active, 0);
  destroy_workqueue(wq);
}

// The limit asked for at creation: 0 is the default, values outside
// 1..512 are clamped with a warning; an unbound workqueue of one is ordered.
static void t_max_active_limits(struct ktest *t) {
  static const struct {
    int requested;
    unsigned int flags;
    int limit;
    bool warned, ordered;
  } cases[] = {
      {600, 0, 512, true, false}, {0, 0, 256, false, false},  {-3, 0, 1, true, false},
      {512, 0, 512, false, false}, {1, WQ_UNBOUND_POOLS, 1, false, true}, {0, WQ_UNBOUND_POOLS, 256, false, false},
  };
  for (const auto &c : cases) {
    cap.start();
    struct workqueue *wq = alloc_workqueue("ktest_clamp", c.flags, c.requested);
    cap.stop();
    if (!wq) {
      KT_FAIL(t, "%d: no workqueue", c.requested);
      continue;
    }
    char msg[128];
    snprintf(msg, sizeof(msg),
             "workqueue: max_active %d requested for ktest_clamp is out of range, clamping between 1 and 512\n",
             c.requested);
    KT_EXPECT_EQ(t, cap.has(msg), c.warned);
    KT_EXPECT_EQ(t, wq->requested_max_active, c.limit);
    struct pool_workqueue *pwq = (c.flags & WQ_UNBOUND_POOLS) ? wq->node_pool_wq : wq->per_cpu_pool_wq;
    KT_EXPECT_EQ(t, pwq->active_limit, c.limit);
    KT_EXPECT_EQ(t, !!(wq->flags & WQ_STATE_ORDERED), c.ordered);
    destroy_workqueue(wq);
  }
  // Changing the limit later clamps the same way and ends the ordering.
  struct workqueue *wq = alloc_workqueue("ktest_clamp", WQ_UNBOUND_POOLS, 1);
  KT_ASSERT_TRUE(t, wq != nullptr);
  cap.start();
  workqueue_set_max_active(wq, 1000);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("max_active 1000 requested for ktest_clamp"));
  KT_EXPECT_EQ(t, wq->node_pool_wq->active_limit, 512);
  KT_EXPECT_FALSE(t, wq->flags & WQ_STATE_ORDERED);
  destroy_workqueue(wq);
}

// Flushing an idle workqueue takes a colour and gives it back at once,
// without sleeping.
static void t_idle_flush(struct ktest *t) {
  struct workqueue *wq = alloc_workqueue("ktest_idle", 0, 0);
  KT_ASSERT_TRUE(t, wq != nullptr);
  struct task_struct *cur = current_task;
  for (int i = 0; i < 20; i++) {  // more flushes than colours
    int color = wq->queue_color;
    unsigned long switches = cur->voluntary_switches;
    flush_workqueue(wq);
    KT_EXPECT_EQ(t, cur->voluntary_switches, switches);
    KT_EXPECT_EQ(t, wq->queue_color, (color + 1) % WORK_NR_COLORS);
    KT_EXPECT_EQ(t, wq->flushing_color, wq->queue_color);
    KT_EXPECT_TRUE(t, wq->lead_flusher == nullptr);
  }
  destroy_workqueue(wq);
}

// Sixteen flushers of a busy workqueue: the first leads the flush of colour
// 0, the next thirteen wait for colours 1 to 13, colour 14 is the one new
// items get, so all fifteen are in use and the last two flushers overflow.
// They get a colour once the busy item ends, and every flusher returns.
static void t_sixteen_flushers(struct ktest *t) {
  struct workqueue *wq = alloc_workqueue("ktest_flush", 0, 0);
  KT_ASSERT_TRUE(t, wq != nullptr);
  static struct completion go;
  static struct logged_item busy;
  init_completion(&go);
  item_init(&busy, 0, &go);
  queue_work(wq, &busy.work);
  KT_ASSERT_TRUE(t, run_until([] { return item_running(&busy); }));

  constexpr int n = 16;
  static struct task_test::one_call fl[n];
  struct task_struct *tasks[n];
  for (int i = 0; i < n; i++) {
    fl[i] = {[](void *target) -> long {
               flush_workqueue((struct workqueue *)target);
               return 0;
             },
             wq, 0, false};
    tasks[i] = task_test::start_call(&fl[i]);
    if (IS_ERR(tasks[i])) {
      KT_FAIL(t, "flusher %d: %ld", i, PTR_ERR(tasks[i]));
      tasks[i] = nullptr;
      continue;
    }
    // One at a time, so the colours go in order.
    KT_EXPECT_TRUE(t, wait_asleep(tasks[i], TASK_UNINTERRUPTIBLE));
  }
  mutex_lock(&wq->mutex);
  KT_EXPECT_EQ(t, wq->flushing_color, 0);
  KT_EXPECT_EQ(t, wq->queue_color, 14);
  KT_EXPECT_TRUE(t, wq->lead_flusher && wq->lead_flusher->flushing_color == 0);
  int waiting = 0, overflowed = 0, expect_color = 1;
  struct flush_waiter *w;
  list_for_each_entry(w, &wq->flush_wait_list, link) {
    KT_EXPECT_EQ(t, w->flushing_color, expect_color);
    expect_color++;
    waiting++;
  }
  list_for_each_entry(w, &wq->flush_overflow_list, link) overflowed++;
  mutex_unlock(&wq->mutex);
  KT_EXPECT_EQ(t, waiting, 13);
  KT_EXPECT_EQ(t, overflowed, 2);
  for (const auto &f : fl) KT_EXPECT_FALSE(t, f.done);

  complete(&go);
  for (auto *task : tasks)
    if (task) task_test::reap(task);
  for (const auto &f : fl) KT_EXPECT_TRUE(t, f.done);
  KT_EXPECT_EQ(t, wq->flushing_color, wq->queue_color);
  KT_EXPECT_TRUE(t, list_empty(&wq->flush_wait_list) && list_empty(&wq->flush_overflow_list));
  KT_EXPECT_EQ(t, busy.runs, 1);
  destroy_workqueue(wq);
}

// cancel_work_sync: an idle item is false at once; a running item is
// waited for.  Queued again while it runs, the first canceller takes the
// queued instance away (true) and waits for the run; a second one waits
// for the first and finds the item idle (false).  The item runs once.
static void t_cancel_sync(struct ktest *t) {
  static struct completion go;
  static struct logged_item item;
  init_completion(&go);
  item_init(&item, 0, &go);
  unsigned long switches = current_task->voluntary_switches;
  KT_EXPECT_FALSE(t, cancel_work_sync(&item.work));
  KT_EXPECT_EQ(t, current_task->voluntary_switches, switches);

  schedule_work(&item.work);
  KT_ASSERT_TRUE(t, run_until([] { return item_running(&item); }));
  KT_EXPECT_TRUE(t, schedule_work(&item.work));
  auto cancel = [](void *work) -> long { return cancel_work_sync((struct work_item *)work); };
  static struct task_test::one_call first, second;
  first = {cancel, &item.work, -1, false};
  second = {cancel, &item.work, -1, false};
  struct task_struct *a = task_test::start_call(&first);
  KT_ASSERT_TRUE(t, !IS_ERR(a));
  KT_EXPECT_TRUE(t, wait_asleep(a, TASK_UNINTERRUPTIBLE));
  struct task_struct *b = task_test::start_call(&second);
  KT_ASSERT_TRUE(t, !IS_ERR(b));
  KT_EXPECT_TRUE(t, wait_asleep(b, TASK_UNINTERRUPTIBLE));
  KT_EXPECT_FALSE(t, first.done || second.done);
  KT_EXPECT_EQ(t, item.work.data & (WORK_CANCELLING | WORK_PENDING | WORK_ON_PWQ), WORK_CANCELLING | WORK_PENDING);

  complete_all(&go);
  task_test::reap(a);
  task_test::reap(b);
  KT_EXPECT_TRUE(t, first.done && second.done);
  KT_EXPECT_EQ(t, first.result, 1L);
  KT_EXPECT_EQ(t, second.result, 0L);
  KT_EXPECT_EQ(t, item.runs, 1);
  KT_EXPECT_EQ(t, item.work.data, WORK_DATA_IDLE);
  KT_EXPECT_EQ(t, work_busy(&item.work), 0u);
}

// Delayed items: mod_delayed_work restarts a pending timer with the new
// delay (true) and queues an idle item (false); flushing a pending one
// runs it at once; cancelling takes it off its timer.
static void t_delayed_work(struct ktest *t) {
  struct workqueue *wq = alloc_workqueue("ktest_delayed", 0, 0);
  KT_ASSERT_TRUE(t, wq != nullptr);
  static struct delayed_work_item dw;
  static int runs;
  runs = 0;
  INIT_DELAYED_WORK(&dw, [](struct work_item *) { runs++; });

  unsigned long j = jiffies;
  KT_EXPECT_TRUE(t, queue_delayed_work(wq, &dw, 1000));
  KT_EXPECT_FALSE(t, queue_delayed_work(wq, &dw, 10));
  KT_EXPECT_TRUE(t, timer_pending(&dw.timer));
  KT_EXPECT_GE(t, (long)(dw.timer.expires - j), 1000L);
  j = jiffies;
  KT_EXPECT_TRUE(t, mod_delayed_work(wq, &dw, 3000));
  KT_EXPECT_TRUE(t, timer_pending(&dw.timer));
  KT_EXPECT_GE(t, (long)(dw.timer.expires - j), 3000L);
  KT_EXPECT_TRUE(t, delayed_work_pending(&dw));
  KT_EXPECT_TRUE(t, flush_delayed_work(&dw));
  KT_EXPECT_EQ(t, runs, 1);
  KT_EXPECT_FALSE(t, timer_pending(&dw.timer));

  KT_EXPECT_FALSE(t, mod_delayed_work(wq, &dw, 2000));
  KT_EXPECT_TRUE(t, timer_pending(&dw.timer));
  KT_EXPECT_TRUE(t, cancel_delayed_work(&dw));
  KT_EXPECT_FALSE(t, timer_pending(&dw.timer) || delayed_work_pending(&dw));
  KT_EXPECT_FALSE(t, cancel_delayed_work_sync(&dw));

  // A short delay runs by itself.
  KT_EXPECT_TRUE(t, queue_delayed_work(wq, &dw, 2));
  KT_EXPECT_TRUE(t, run_until([] { return runs == 2; }));
  KT_EXPECT_EQ(t, runs, 2);
  KT_EXPECT_TRUE(t, mod_delayed_work(wq, &dw, 0) == false);
  flush_workqueue(wq);
  KT_EXPECT_EQ(t, runs, 3);
  destroy_workqueue(wq);
}

// An item queued after an RCU grace period; flushing it waits for both.
static void t_rcu_work(struct ktest *t) {
  static struct rcu_work_item rw;
  static int runs;
  runs = 0;
  INIT_RCU_WORK(&rw, [](struct work_item *) { runs++; });
  KT_EXPECT_TRUE(t, queue_rcu_work(system_wq, &rw));
  KT_EXPECT_FALSE(t, queue_rcu_work(system_wq, &rw));
  KT_EXPECT_TRUE(t, flush_rcu_work(&rw));
  KT_EXPECT_EQ(t, runs, 1);
  KT_EXPECT_FALSE(t, flush_rcu_work(&rw));

  // Already running, no longer pending: the flush waits for the run and
  // reports that nothing was pending.
  static struct completion started, go;
  static struct rcu_work_item running;
  init_completion(&started);
  init_completion(&go);
  INIT_RCU_WORK(&running, [](struct work_item *) {
    complete(&started);
    wait_for_completion(&go);
  });
  KT_EXPECT_TRUE(t, queue_rcu_work(system_wq, &running));
  wait_for_completion(&started);
  static struct task_test::one_call fl;
  fl = {[](void *w) -> long { return flush_rcu_work((struct rcu_work_item *)w); }, &running, -1, false};
  struct task_struct *f = task_test::start_call(&fl);
  if (IS_ERR(f)) complete(&go);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  KT_EXPECT_TRUE(t, wait_asleep(f, TASK_UNINTERRUPTIBLE));
  KT_EXPECT_FALSE(t, fl.done);
  complete(&go);
  task_test::reap(f);
  KT_EXPECT_TRUE(t, fl.done);
  KT_EXPECT_EQ(t, fl.result, 0L);
}

namespace {
struct chained {
  struct work_item work;
  struct workqueue *wq;
  int left;
  int runs;
};
void chained_fn(struct work_item *work) {
  auto *c = container_of(work, struct chained, work);
  c->runs++;
  if (--c->left > 0) queue_work(c->wq, &c->work);
}
} // namespace

// Draining waits through chained work (an item of the workqueue queueing
// itself again) until nothing is left; queueing from outside meanwhile is
// refused with a warning.
static void t_drain(struct ktest *t) {
  struct workqueue *wq = alloc_workqueue("ktest_drain", 0, 0);
  KT_ASSERT_TRUE(t, wq != nullptr);
  static struct chained c;
  INIT_WORK(&c.work, chained_fn);
  c.wq = wq;
  c.left = 5;
  c.runs = 0;
  queue_work(wq, &c.work);
  drain_workqueue(wq);
  KT_EXPECT_EQ(t, c.runs, 5);
  KT_EXPECT_FALSE(t, wq->flags & WQ_STATE_DRAINING);

  static struct logged_item outsider;
  item_init(&outsider, 0);
  wq->flags |= WQ_STATE_DRAINING;
  cap.start();
  KT_EXPECT_FALSE(t, queue_work(wq, &outsider.work));
  cap.stop();
  wq->flags &= ~WQ_STATE_DRAINING;
  KT_EXPECT_TRUE(t, cap.has("WARNING: "));
  KT_EXPECT_TRUE(t, list_empty(&outsider.work.link));
  // The refused item is idle again: it queues and runs once the drain is over.
  KT_EXPECT_FALSE(t, work_pending(&outsider.work));
  if (!work_pending(&outsider.work)) {
    KT_EXPECT_TRUE(t, queue_work(wq, &outsider.work));
    flush_workqueue(wq);
    KT_EXPECT_EQ(t, outsider.runs, 1);
  }
  destroy_workqueue(wq);
}

namespace {
int leak_depth;
void leaking_fn(struct work_item *) {
  __preempt_count += 1;
  leak_depth = (int)preempt_count_nesting();
}
void repairing_fn(struct work_item *) { __preempt_count -= 1; }
} // namespace

// An item that returns inside an atomic section is reported with the
// worker and the function; the worker goes on (the next item puts the
// count back).
static void t_leaked_atomic(struct ktest *t) {
  struct workqueue *wq = alloc_workqueue("ktest_leak", 0, 1);
  KT_ASSERT_TRUE(t, wq != nullptr);
  static DECLARE_WORK(leak, leaking_fn);
  static DECLARE_WORK(repair, repairing_fn);
  cap.start();
  queue_work(wq, &leak);
  queue_work(wq, &repair);
  flush_workqueue(wq);
  cap.stop();
  KT_EXPECT_EQ(t, leak_depth, 1);
  KT_EXPECT_TRUE(t, cap.has("BUG: workqueue leaked lock or atomic: kworker/0:"));
  KT_EXPECT_TRUE(t, cap.has("/0x00000001/"));
  char line[64];
  snprintf(line, sizeof(line), "\n     last function: 0x%08lx\n", (unsigned long)leaking_fn);
  KT_EXPECT_TRUE(t, cap.has(line));
  KT_EXPECT_FALSE(t, cap.has("scheduling while atomic"));
  destroy_workqueue(wq);
}

namespace {
struct described {
  struct work_item work;
  struct completion go;
  struct task_struct *task;
  struct work_item *seen;
};
void described_fn(struct work_item *work) {
  auto *d = container_of(work, struct described, work);
  d->seen = current_work();
  d->task = current_task;
  set_worker_desc("ktest-%d", 5);
  wait_for_completion(&d->go);
}
} // namespace

// A worker's description: the workqueue's name of the item it runs, or what
// the item set; task dumps print it, and the command name carries it ("+"
// while running, "-" when idle).
static void t_worker_description(struct ktest *t) {
  // A pool of its own, so no other item changes the worker's description.
  struct workqueue *wq = alloc_workqueue("ktest_desc", WQ_UNBOUND_POOLS, 0);
  KT_ASSERT_TRUE(t, wq != nullptr);
  KT_ASSERT_EQ(t, workqueue_nice_store(wq, "11", 2), 2L);
  static struct described d;
  INIT_WORK(&d.work, described_fn);
  init_completion(&d.go);
  d.task = nullptr;
  queue_work(wq, &d.work);
  KT_ASSERT_TRUE(t, run_until([] { return d.task && READ_ONCE(d.task->state) == TASK_UNINTERRUPTIBLE; }));
  KT_EXPECT_TRUE(t, d.seen == &d.work);
  KT_EXPECT_TRUE(t, current_work() == nullptr);
  KT_EXPECT_FALSE(t, current_worker_is_rescuer());

  cap.start();
  worker_info_print(KERN_INFO, d.task);
  cap.stop();
  char expect[96];
  snprintf(expect, sizeof(expect), "Workqueue: ktest_desc 0x%08lx (ktest-5)\n", (unsigned long)described_fn);
  KT_EXPECT_TRUE(t, cap.has(expect));
  char comm[48];
  int n = task_comm_with_worker_desc(comm, sizeof(comm), d.task);
  KT_EXPECT_EQ(t, n, (int)strlen(comm));
  KT_EXPECT_TRUE(t, !strncmp(comm, "kworker/u", 9) && strstr(comm, "+ktest-5"));
  cap.start();
  worker_info_print(KERN_INFO, current_task);  // not a worker: nothing
  cap.stop();
  KT_EXPECT_FALSE(t, cap.has("Workqueue:"));

  // The flush's barrier ran last on that worker, under the workqueue's name.
  complete(&d.go);
  flush_work(&d.work);
  KT_EXPECT_TRUE(t, run_until([] { return READ_ONCE(d.task->state) == TASK_IDLE; }));
  task_comm_with_worker_desc(comm, sizeof(comm), d.task);
  KT_EXPECT_TRUE(t, strstr(comm, "-ktest_desc") != nullptr);
  destroy_workqueue(wq);
}

// The busy-state report: the workqueue with its running, pending and
// waiting items, and the pool with its workers.
static void t_busy_state_report(struct ktest *t) {
  struct workqueue *wq = alloc_workqueue("ktest_busy", 0, 2);
  KT_ASSERT_TRUE(t, wq != nullptr);
  static struct completion go;
  static struct logged_item items[3];
  init_completion(&go);
  for (int i = 0; i < 3; i++) item_init(&items[i], i, &go);
  queue_work(wq, &items[0].work);
  KT_ASSERT_TRUE(t, run_until([] { return item_running(&items[0]) && items[0].task &&
                                          READ_ONCE(items[0].task->state) == TASK_UNINTERRUPTIBLE; }));
  // The second item starts on another worker once the first sleeps; the third waits.
  queue_work(wq, &items[1].work);
  KT_ASSERT_TRUE(t, run_until([] { return items[1].task && READ_ONCE(items[1].task->state) == TASK_UNINTERRUPTIBLE; }));
  queue_work(wq, &items[2].work);
  // A worker may still be making the pool's spare: let it finish.
  KT_EXPECT_TRUE(t, run_until([] { return !(READ_ONCE(cpu_pools[0].flags) & POOL_MANAGER_ACTIVE); }));

  cap.start();
  workqueue_busy_state_print();
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Showing busy workqueues and worker pools:\n"));
  KT_EXPECT_TRUE(t, cap.has("workqueue ktest_busy: flags=0x0\n"));
  KT_EXPECT_TRUE(t, cap.has("  pwq 0: cpus=0 node=0 flags=0x0 nice=0 active=2/2 refcnt=4\n"));
  char line[96];
  snprintf(line, sizeof(line), "    delayed: 0x%08lx\n", (unsigned long)logged_fn);
  KT_EXPECT_TRUE(t, cap.has(line));
  snprintf(line, sizeof(line), " %d:0x%08lx", items[0].task->pid, (unsigned long)logged_fn);
  KT_EXPECT_TRUE(t, cap.has("    in-flight:") && cap.has(line));
  KT_EXPECT_TRUE(t, cap.has("pool 0: cpus=0 node=0 flags=0x0 nice=0 hung="));

  complete_all(&go);
  flush_workqueue(wq);
  for (const auto &item : items) KT_EXPECT_EQ(t, item.runs, 1);
  destroy_workqueue(wq);
}

namespace {
int process_calls;
void process_fn(struct work_item *) { process_calls++; }
} // namespace

// Creation flags: high priority takes the second per-CPU pool, power saving
// becomes unbound under "workqueue.power_efficient", an explicitly ordered
// workqueue keeps its limit and may not be published.  Calls in process
// context: at once outside interrupts, queued from them; on every CPU.
static void t_creation_and_process_context(struct ktest *t) {
  struct workqueue *high = alloc_workqueue("ktest_high", WQ_HIGH_PRIORITY, 0);
  KT_ASSERT_TRUE(t, high != nullptr);
  KT_EXPECT_TRUE(t, high->per_cpu_pool_wq->pool == &cpu_pools[1]);
  destroy_workqueue(high);
  bool saved = wq_power_efficient;
  wq_power_efficient = true;
  struct workqueue *saving = alloc_workqueue("ktest_saving", WQ_POWER_SAVING, 0);
  wq_power_efficient = saved;
  KT_ASSERT_TRUE(t, saving != nullptr);
  KT_EXPECT_TRUE(t, saving->flags & WQ_UNBOUND_POOLS);
  destroy_workqueue(saving);

  struct workqueue *ordered = alloc_ordered_workqueue("ktest_ordered", 0);
  KT_ASSERT_TRUE(t, ordered != nullptr);
  KT_EXPECT_TRUE(t, ordered->flags & WQ_STATE_ORDERED);
  cap.start();
  workqueue_set_max_active(ordered, 4);
  struct workqueue *published = alloc_ordered_workqueue("ktest_published", WQ_IN_SYSFS);
  cap.stop();
  KT_EXPECT_EQ(t, ordered->requested_max_active, 1);
  KT_EXPECT_TRUE(t, published == nullptr);
  KT_EXPECT_TRUE(t, cap.has("WARNING: "));
  destroy_workqueue(ordered);

  static struct execute_work ew;
  process_calls = 0;
  KT_EXPECT_EQ(t, execute_in_process_context(process_fn, &ew), 0);
  KT_EXPECT_EQ(t, process_calls, 1);
  __preempt_count += HARDIRQ_OFFSET;
  int queued = execute_in_process_context(process_fn, &ew);
  __preempt_count -= HARDIRQ_OFFSET;
  KT_EXPECT_EQ(t, queued, 1);
  KT_EXPECT_EQ(t, process_calls, 1);
  flush_work(&ew.work);
  KT_EXPECT_EQ(t, process_calls, 2);
  KT_EXPECT_EQ(t, workqueue_run_on_every_cpu(process_fn), 0);
  KT_EXPECT_EQ(t, process_calls, 3);
}

// Published workqueues are devices of the "workqueue" bus: every one has
// "per_cpu" and "max_active", unbound ones also their pool's files; the
// bus root has the unbound CPU mask.  Destroying the workqueue removes it.
static ssize_t sys_write(struct mount *mnt, const char *path, const char *text) {
  struct file *f = kernfs_fixture::open(mnt, path, O_WRONLY);
  if (IS_ERR(f)) return PTR_ERR(f);
  ssize_t r = kernfs_fixture::write_at(f, text, strlen(text), 0);
  kernfs_fixture::close(f);
  return r;
}

static void t_published_on_the_bus(struct ktest *t) {
  struct workqueue *unbound = alloc_workqueue("ktest_pub_u", WQ_UNBOUND_POOLS | WQ_IN_SYSFS, 0);
  struct workqueue *bound = alloc_workqueue("ktest_pub_b", WQ_IN_SYSFS, 0);
  KT_ASSERT_TRUE(t, unbound && bound);
  struct mount *sys = kern_mount(&sysfs_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(sys));
  static const struct {
    const char *path, *write;
    ssize_t written;
    const char *reads;
  } cases[] = {
      {"bus/workqueue/devices/ktest_pub_u/per_cpu", nullptr, 0, "0\n"},
      {"bus/workqueue/devices/ktest_pub_b/per_cpu", nullptr, 0, "1\n"},
      {"bus/workqueue/devices/ktest_pub_u/max_active", "3\n", 2, "3\n"},
      {"bus/workqueue/devices/ktest_pub_u/max_active", "0", -EINVAL, "3\n"},
      {"bus/workqueue/devices/ktest_pub_u/nice", "-5", 2, "-5\n"},
      {"bus/workqueue/devices/ktest_pub_u/nice", "20", -EINVAL, "-5\n"},
      {"bus/workqueue/devices/ktest_pub_u/numa", nullptr, 0, "1\n"},
      {"bus/workqueue/devices/ktest_pub_u/cpumask", nullptr, 0, "1\n"},
      {"devices/virtual/workqueue/cpumask", nullptr, 0, "1\n"},
  };
  char text[32];
  for (const auto &c : cases) {
    if (c.write && !KT_EXPECT_EQ(t, sys_write(sys, c.path, c.write), c.written)) KT_FAIL(t, "writing %s", c.path);
    memset(text, 0, sizeof(text));
    KT_EXPECT_GT(t, kernfs_fixture::read_text(sys, c.path, text, sizeof(text)), 0);
    if (!KT_EXPECT_STREQ(t, text, c.reads)) KT_FAIL(t, "file %s", c.path);
  }
  KT_EXPECT_EQ(t, unbound->requested_max_active, 3);
  KT_EXPECT_EQ(t, unbound->requested_attrs->nice, -5);
  KT_EXPECT_LT(t, kernfs_fixture::read_text(sys, "bus/workqueue/devices/ktest_pub_b/nice", text, sizeof(text)), 0);
  destroy_workqueue(unbound);
  destroy_workqueue(bound);
  KT_EXPECT_LT(t, kernfs_fixture::read_text(sys, "bus/workqueue/devices/ktest_pub_u/per_cpu", text, sizeof(text)), 0);
  kernfs_fixture::unmount(sys);
}

static const struct ktest_case workqueue_cases[] = {
    KTEST_CASE(t_queue_twice),       KTEST_CASE(t_max_active_one),     KTEST_CASE(t_max_active_limits),
    KTEST_CASE(t_idle_flush),        KTEST_CASE(t_sixteen_flushers),   KTEST_CASE(t_cancel_sync),
    KTEST_CASE(t_delayed_work),      KTEST_CASE(t_rcu_work),           KTEST_CASE(t_drain),
    KTEST_CASE(t_leaked_atomic),     KTEST_CASE(t_worker_description), KTEST_CASE(t_busy_state_report),
    KTEST_CASE(t_creation_and_process_context), KTEST_CASE(t_published_on_the_bus),
};
KTEST_SUITE(workqueue, workqueue_cases);
