// Worker-pool tests: the workers' names and priorities, concurrency
// management (a sleeping item lets a second worker start, a computing one
// keeps later items on its worker), an item queued again while it runs on
// another pool's worker, the attribute files, idle trimming and a rescuer
// running items when no worker can be made.
#include "nolvo/kernel.h"
#include "nolvo/completion.h"
#include "nolvo/jiffies.h"
#include "nolvo/kthread.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"
#include "nolvo/sched/task.h"
#include "nolvo/x86/processor.h"
#include "../workqueue_internal.h"
#include "../../tasks/tests/task_test_util.h"

namespace {

using task_test::run_until;

struct probe_item {
  struct work_item work;
  struct completion *go;  // waited for when set
  unsigned int spin_ticks;
  struct task_struct *task;
  int runs;
  int concurrent;   // runs in progress
  int overlapped;   // a run started while another was in progress
};

void probe_fn(struct work_item *work) {
  auto *p = container_of(work, struct probe_item, work);
  if (p->concurrent++) p->overlapped++;
  p->task = current_task;
  if (p->go) wait_for_completion(p->go);
  for (unsigned long j = jiffies; jiffies - j < p->spin_ticks;) cpu_relax();
  p->runs++;
  p->concurrent--;
}

void probe_init(struct probe_item *p, struct completion *go = nullptr) {
  INIT_WORK(&p->work, probe_fn);
  p->go = go;
  p->spin_ticks = 0;
  p->task = nullptr;
  p->runs = p->concurrent = p->overlapped = 0;
}

bool sleeping_in(struct probe_item *p) {
  return p->task && p->concurrent && READ_ONCE(p->task->state) == TASK_UNINTERRUPTIBLE;
}

// The worker of the pool with this id, or null.
struct wq_worker *pool_worker(struct wq_pool *pool, int id) {
  struct wq_worker *worker, *found = nullptr;
  mutex_lock(&worker_attach_mutex);
  list_for_each_entry(worker, &pool->workers, pool_link) {
    if (worker->id == id) found = worker;
  }
  mutex_unlock(&worker_attach_mutex);
  return found;
}

// One item through the workqueue, so that its pool has its spare worker.
void run_one(struct workqueue *wq) {
  static struct probe_item p;
  probe_init(&p);
  queue_work(wq, &p.work);
  flush_work(&p.work);
}

} // namespace

// Workers are named by pool and id: "kworker/0:0" and "kworker/0:1H" for
// the per-CPU pools (the high-priority one at nice -20), "kworker/u2:0" for
// the first unbound pool; the first worker of each ran from start-up on.
static void t_worker_names(struct ktest *t) {
  run_one(system_wq);
  run_one(system_highpri_wq);
  run_one(system_unbound_wq);
  static const struct {
    struct wq_pool *pool;
    int id;
    const char *name;
    int nice;
  } cases[] = {
      {&cpu_pools[0], 0, "kworker/0:0", 0},   {&cpu_pools[0], 1, "kworker/0:1", 0},
      {&cpu_pools[1], 0, "kworker/0:0H", -20}, {&cpu_pools[1], 1, "kworker/0:1H", -20},
  };
  for (const auto &c : cases) {
    struct wq_worker *worker = pool_worker(c.pool, c.id);
    if (!worker) {
      KT_FAIL(t, "%s missing", c.name);
      continue;
    }
    KT_EXPECT_STREQ(t, worker->task->comm, c.name);
    KT_EXPECT_EQ(t, worker->task->nice_prio, 120 + c.nice);
    // A spare made just now marks itself a worker when it first runs.
    for (int i = 0; i < 100 && !(worker->task->flags & PF_WQ_WORKER); i++) schedule_timeout_uninterruptible(1);
    KT_EXPECT_TRUE(t, worker->task->flags & PF_WQ_WORKER);
    KT_EXPECT_TRUE(t, worker->task->flags & PF_NO_SETAFFINITY);
  }
  struct wq_pool *unbound = system_unbound_wq->node_pool_wq->pool;
  KT_EXPECT_EQ(t, unbound->id, 2);
  struct wq_worker *first = pool_worker(unbound, 0);
  KT_ASSERT_TRUE(t, first != nullptr);
  KT_EXPECT_STREQ(t, first->task->comm, "kworker/u2:0");
  // "kworker/0:0" has run and sleeps idle again.
  struct wq_worker *w0 = pool_worker(&cpu_pools[0], 0);
  KT_ASSERT_TRUE(t, w0 != nullptr);
  KT_EXPECT_GT(t, w0->task->voluntary_switches, 0ul);
  KT_EXPECT_TRUE(t, run_until([w0] { return READ_ONCE(w0->task->state) == TASK_IDLE; }));
}

// Concurrency management: while an item sleeps its pool's running count is
// zero and another worker starts the next item; an item that only computes
// keeps the next one on its own worker.
static void t_concurrency(struct ktest *t) {
  struct workqueue *wq = alloc_workqueue("ktest_cmwq", 0, 0);
  KT_ASSERT_TRUE(t, wq != nullptr);
  static struct completion go;
  static struct probe_item a, b, c, d;
  init_completion(&go);
  probe_init(&a, &go);
  probe_init(&b);
  queue_work(wq, &a.work);
  queue_work(wq, &b.work);
  KT_EXPECT_TRUE(t, run_until([] { return b.runs == 1; }));
  KT_EXPECT_TRUE(t, sleeping_in(&a));
  KT_EXPECT_TRUE(t, b.task && b.task != a.task);
  complete(&go);
  flush_workqueue(wq);
  KT_EXPECT_EQ(t, a.runs, 1);

  probe_init(&c);
  c.spin_ticks = 2;
  probe_init(&d);
  queue_work(wq, &c.work);
  queue_work(wq, &d.work);
  flush_workqueue(wq);
  KT_EXPECT_EQ(t, c.runs + d.runs, 2);
  KT_EXPECT_TRUE(t, c.task == d.task);
  destroy_workqueue(wq);
}

// An item queued while it runs on another pool's worker for the same
// workqueue (here: its attributes changed meanwhile) runs again afterwards
// on that worker's pool, never twice at once.
static void t_non_reentrant(struct ktest *t) {
  struct workqueue *wq = alloc_workqueue("ktest_reent", WQ_UNBOUND_POOLS, 0);
  KT_ASSERT_TRUE(t, wq != nullptr);
  static struct completion go;
  static struct probe_item p;
  init_completion(&go);
  probe_init(&p, &go);
  queue_work(wq, &p.work);
  KT_ASSERT_TRUE(t, run_until([] { return sleeping_in(&p); }));
  struct wq_pool *first_pool = wq->node_pool_wq->pool;
  KT_EXPECT_EQ(t, workqueue_nice_store(wq, "3", 1), 1L);
  KT_EXPECT_TRUE(t, wq->node_pool_wq->pool != first_pool);
  KT_EXPECT_TRUE(t, queue_work(wq, &p.work));
  KT_EXPECT_TRUE(t, work_pool_wq(&p.work)->pool == first_pool);
  task_test::run_others();
  complete_all(&go);
  flush_workqueue(wq);
  KT_EXPECT_EQ(t, p.runs, 2);
  KT_EXPECT_EQ(t, p.overlapped, 0);
  destroy_workqueue(wq);
}

// The attribute files: values out of range are refused with -EINVAL; a new
// nice value moves the workqueue to a pool of its own, with its own workers.
static void t_attribute_files(struct ktest *t) {
  struct workqueue *wq = alloc_workqueue("ktest_attrs", WQ_UNBOUND_POOLS, 0);
  struct workqueue *bound = alloc_workqueue("ktest_bound", 0, 0);
  KT_ASSERT_TRUE(t, wq && bound);
  static char buf[4096];
  static const struct {
    long (*store)(struct workqueue *, const char *, size_t);
    const char *text;
    long result;
  } writes[] = {
      {workqueue_nice_store, "25", -EINVAL},   {workqueue_nice_store, "-21", -EINVAL},
      {workqueue_nice_store, "x", -EINVAL},    {workqueue_max_active_store, "0", -EINVAL},
      {workqueue_max_active_store, "7\n", 2},  {workqueue_numa_store, "0", 1},
      {workqueue_cpumask_store, "1", 1},       {workqueue_nice_store, "-5", 2},
  };
  for (const auto &w : writes) {
    long got = w.store(wq, w.text, strlen(w.text));
    if (got != w.result) KT_FAIL(t, "writing \"%s\": %ld, not %ld", w.text, got, w.result);
  }
  static const struct {
    long (*show)(struct workqueue *, char *);
    bool bound;
    const char *text;
  } reads[] = {
      {workqueue_per_cpu_show, false, "0\n"}, {workqueue_per_cpu_show, true, "1\n"},
      {workqueue_max_active_show, false, "7\n"}, {workqueue_nice_show, false, "-5\n"},
      {workqueue_numa_show, false, "0\n"},    {workqueue_cpumask_show, false, "1\n"},
  };
  for (const auto &r : reads) {
    long n = r.show(r.bound ? bound : wq, buf);
    KT_EXPECT_EQ(t, n, (long)strlen(buf));
    KT_EXPECT_STREQ(t, buf, r.text);
  }
  struct wq_pool *pool = wq->node_pool_wq->pool;
  KT_EXPECT_EQ(t, pool->attrs->nice, -5);
  KT_EXPECT_TRUE(t, pool != system_unbound_wq->node_pool_wq->pool);
  char expect[32];
  snprintf(expect, sizeof(expect), "0:%d\n", pool->id);
  workqueue_pool_ids_show(wq, buf);
  KT_EXPECT_STREQ(t, buf, expect);
  static struct probe_item p;
  probe_init(&p);
  queue_work(wq, &p.work);
  flush_work(&p.work);
  snprintf(expect, sizeof(expect), "kworker/u%d:", pool->id);
  KT_EXPECT_TRUE(t, p.task && !strncmp(p.task->comm, expect, strlen(expect)));
  KT_EXPECT_EQ(t, p.task->nice_prio, 115);

  // The bus's mask: the one CPU, and no CPU is refused.
  workqueue_bus_cpumask_show(buf);
  KT_EXPECT_STREQ(t, buf, "1\n");
  KT_EXPECT_EQ(t, workqueue_bus_cpumask_store("0", 1), (long)-EINVAL);
  KT_EXPECT_EQ(t, workqueue_bus_cpumask_store("1", 1), 1L);
  destroy_workqueue(bound);
  destroy_workqueue(wq);
}

// Idle trimming: a pool with three idle workers and none busy has too many;
// the trim timer firing early only re-arms itself for 300 s after the
// longest-idle worker became idle; once that has passed, the worker is
// ended ("kworker/dying") and two stay.
static void t_idle_trimming(struct ktest *t) {
  struct workqueue *wq = alloc_workqueue("ktest_trim", WQ_UNBOUND_POOLS, 0);
  KT_ASSERT_TRUE(t, wq != nullptr);
  KT_ASSERT_EQ(t, workqueue_nice_store(wq, "7", 1), 1L);
  struct wq_pool *pool = wq->node_pool_wq->pool;
  // Two sleeping items leave three workers: two that ran them and a spare.
  static struct completion go;
  static struct probe_item a, b;
  init_completion(&go);
  probe_init(&a, &go);
  probe_init(&b, &go);
  queue_work(wq, &a.work);
  queue_work(wq, &b.work);
  KT_ASSERT_TRUE(t, run_until([] { return sleeping_in(&a) && sleeping_in(&b); }));
  complete_all(&go);
  flush_workqueue(wq);
  KT_ASSERT_TRUE(t, run_until([pool] { return READ_ONCE(pool->idle_count) == 3; }));

  local_irq_disable();
  KT_EXPECT_EQ(t, pool->worker_count, 3);
  KT_EXPECT_TRUE(t, pool_too_many_idle(pool));
  KT_EXPECT_TRUE(t, timer_pending(&pool->trim_timer));
  struct wq_worker *oldest = list_last_entry(&pool->idle_workers, struct wq_worker, link);
  struct task_struct *oldest_task = oldest->task;
  task_ref_get(oldest_task);
  pool_idle_timeout(&pool->trim_timer);  // early
  KT_EXPECT_EQ(t, pool->worker_count, 3);
  KT_EXPECT_TRUE(t, timer_pending(&pool->trim_timer));
  KT_EXPECT_EQ(t, pool->trim_timer.expires, oldest->idle_since + POOL_IDLE_TIMEOUT);
  oldest->idle_since -= POOL_IDLE_TIMEOUT + 1;
  pool_idle_timeout(&pool->trim_timer);  // due
  KT_EXPECT_EQ(t, pool->worker_count, 2);
  KT_EXPECT_EQ(t, pool->idle_count, 2);
  KT_EXPECT_FALSE(t, pool_too_many_idle(pool));
  local_irq_enable();
  task_test::wait_dead(oldest_task);
  KT_EXPECT_STREQ(t, oldest_task->comm, "kworker/dying");
  task_ref_put(oldest_task);
  destroy_workqueue(wq);
}

// A rescuer: with the pool's manager busy (no worker can be made), its
// running worker asleep and no idle worker left, the rescue timer hands
// the memory-reclaim workqueue's pending item to the rescuer thread.
static void t_rescuer(struct ktest *t) {
  struct workqueue *wq = alloc_workqueue("ktest_rescue", WQ_UNBOUND_POOLS | WQ_MEM_RECLAIM, 0);
  KT_ASSERT_TRUE(t, wq && wq->rescuer);
  KT_EXPECT_STREQ(t, wq->rescuer->task->comm, "ktest_rescue");
  KT_ASSERT_EQ(t, workqueue_nice_store(wq, "9", 1), 1L);
  struct wq_pool *pool = wq->node_pool_wq->pool;
  KT_ASSERT_TRUE(t, run_until([pool] { return READ_ONCE(pool->idle_count) == 1; }));

  // The idle worker takes the item; with the manager taken it makes no spare.
  static struct completion go;
  static struct probe_item blocker, rescued;
  static bool by_rescuer;
  init_completion(&go);
  probe_init(&blocker, &go);
  local_irq_disable();
  pool->flags |= POOL_MANAGER_ACTIVE;
  local_irq_enable();
  queue_work(wq, &blocker.work);
  KT_ASSERT_TRUE(t, run_until([] { return sleeping_in(&blocker); }));
  KT_EXPECT_EQ(t, pool->idle_count, 0);
  KT_EXPECT_EQ(t, pool->running_count, 0);

  INIT_WORK(&rescued.work, [](struct work_item *work) {
    container_of(work, struct probe_item, work)->task = current_task;
    by_rescuer = current_worker_is_rescuer();
  });
  rescued.task = nullptr;
  queue_work(wq, &rescued.work);
  local_irq_disable();
  KT_EXPECT_TRUE(t, pool_needs_new_worker(pool));
  pool_rescue_timeout(&pool->rescue_timer);
  del_timer(&pool->rescue_timer);
  KT_EXPECT_FALSE(t, list_empty(&wq->rescue_requests));
  local_irq_enable();
  KT_EXPECT_TRUE(t, run_until([] { return rescued.task != nullptr; }));
  KT_EXPECT_TRUE(t, rescued.task == wq->rescuer->task);
  KT_EXPECT_TRUE(t, by_rescuer);
  KT_EXPECT_TRUE(t, list_empty(&wq->rescue_requests));

  local_irq_disable();
  pool->flags &= ~POOL_MANAGER_ACTIVE;
  local_irq_enable();
  complete_all(&go);
  flush_workqueue(wq);
  KT_EXPECT_EQ(t, blocker.runs, 1);
  destroy_workqueue(wq);
}

static const struct ktest_case worker_pool_cases[] = {
    KTEST_CASE(t_worker_names),    KTEST_CASE(t_concurrency),   KTEST_CASE(t_non_reentrant),
    KTEST_CASE(t_attribute_files), KTEST_CASE(t_idle_trimming), KTEST_CASE(t_rescuer),
};
KTEST_SUITE(worker_pool, worker_pool_cases);
