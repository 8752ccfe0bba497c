// Worker pools and their workers: the two per-CPU pools and the unbound
// pools keyed by attributes, the "kworker/%s" threads, concurrency
// management through the scheduler's sleep and run notes, growing by a
// managing worker, idle trimming, rescuers for memory-reclaim workqueues,
// pool workqueue references and releases, attribute application and the
// workqueue start-up.
//
// A pool keeps just enough workers running: running_count counts its
// workers that run and are not excluded; when it drops to zero while work
// waits, the most recently idle worker is woken.  A worker that starts
// work while no idle worker is left first makes another one, so one is
// always ready to take over from a worker that sleeps.
#include "nolvo/kernel.h"
#include "nolvo/jhash.h"
#include "nolvo/utility.h"
#include "nolvo/jiffies.h"
#include "nolvo/kthread.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sched/task.h"
#include "nolvo/dump_stack.h"
#include "workqueue_internal.h"
#include "../../startup/boot_services.h"

struct wq_pool cpu_pools[2];
struct idr pool_id_map;
DEFINE_MUTEX(workqueue_pools_mutex);
DEFINE_MUTEX(worker_attach_mutex);
unsigned long unbound_cpumask;
struct kmem_cache *pool_workqueue_cache;
struct wq_pool_attrs *unbound_std_attrs[2];
struct wq_pool_attrs *ordered_wq_attrs[2];

namespace {
// Unbound pools by attributes.
struct hlist_head unbound_pool_table[1u << UNBOUND_POOL_HASH_BITS];
DECLARE_WAIT_QUEUE_HEAD(pool_manager_wait);
// One CPU: every mask is bit 0.
constexpr unsigned long possible_cpus = 1;

inline unsigned int hash_top_bits(u32 value, unsigned int bits) { return (value * 1640531527u) >> (32 - bits); }

inline struct hlist_head *running_bucket(struct wq_pool *pool, struct work_item *work) {
  return &pool->running_hash[hash_top_bits((u32)(unsigned long)work, RUNNING_HASH_BITS)];
}

// Flags that take a worker out of (or back into) its pool's running count.
void worker_set_flags(struct wq_worker *worker, unsigned int flags) {
  if ((flags & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING)) worker->pool->running_count--;
  worker->flags |= flags;
}

void worker_clear_flags(struct wq_worker *worker, unsigned int flags) {
  unsigned int old = worker->flags;
  worker->flags &= ~flags;
  if ((flags & WORKER_NOT_RUNNING) && (old & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING))
    worker->pool->running_count++;
}

inline struct wq_worker *first_idle_worker(struct wq_pool *pool) {
  return list_first_entry_or_null(&pool->idle_workers, struct wq_worker, link);
}

} // namespace

// ---- finding workers -----------------------------------------------------------------

struct wq_worker *pool_running_worker(struct wq_pool *pool, struct work_item *work) {
  struct wq_worker *worker;
  hlist_for_each_entry(worker, running_bucket(pool, work), hash_link) {
    if (worker->current_item == work && worker->current_function == work->function) return worker;
  }
  return nullptr;
}

void pool_wake_first_idle(struct wq_pool *pool) {
  struct wq_worker *worker = first_idle_worker(pool);
  if (worker) wake_up_process(worker->task);
}

bool pool_too_many_idle(const struct wq_pool *pool) {
  int idle = pool->idle_count + ((pool->flags & POOL_MANAGER_ACTIVE) ? 1 : 0);
  int busy = pool->worker_count - idle;
  return idle > 2 && (idle - 2) * 4 >= busy;
}

struct wq_worker *current_wq_worker(void) {
  struct task_struct *cur = current_task;
  if (in_interrupt() || !(cur->flags & PF_WQ_WORKER)) return nullptr;
  return (struct wq_worker *)kthread_data(cur);
}

void work_move_linked(struct work_item *work, struct list_head *head, struct work_item **nextp) {
  for (;;) {
    struct work_item *n = list_next_entry(work, link);
    list_move_tail(&work->link, head);
    if (!(READ_ONCE(work->data) & WORK_LINKED)) {
      if (nextp) *nextp = n;
      return;
    }
    work = n;
  }
}

// ---- the scheduler's notes -----------------------------------------------------------

void worker_note_sleeping(struct task_struct *task) {
  auto *worker = (struct wq_worker *)kthread_data(task);
  if ((worker->flags & WORKER_NOT_RUNNING) || worker->asleep) return;
  worker->asleep = true;
  unsigned long flags;
  local_irq_save(flags);
  struct wq_pool *pool = worker->pool;
  if (!--pool->running_count && !list_empty(&pool->pending_list)) pool_wake_first_idle(pool);
  local_irq_restore(flags);
}

void worker_note_running(struct task_struct *task) {
  auto *worker = (struct wq_worker *)kthread_data(task);
  if (!worker->asleep) return;
  unsigned long flags;
  local_irq_save(flags);
  if (!(worker->flags & WORKER_NOT_RUNNING)) worker->pool->running_count++;
  worker->asleep = false;
  local_irq_restore(flags);
}

work_func_t worker_last_function(struct task_struct *task) {
  return ((struct wq_worker *)kthread_data(task))->last_function;
}

// ---- attaching, idling, destroying ---------------------------------------------------

namespace {

struct wq_worker *worker_alloc(void) {
  auto *worker = (struct wq_worker *)kzalloc(sizeof(struct wq_worker), GFP_KERNEL);
  if (!worker) return nullptr;
  INIT_LIST_HEAD(&worker->link);
  INIT_HLIST_NODE(&worker->hash_link);
  INIT_LIST_HEAD(&worker->next_items);
  INIT_LIST_HEAD(&worker->pool_link);
  worker->flags = WORKER_PREP;
  return worker;
}

void worker_attach(struct wq_worker *worker, struct wq_pool *pool) {
  mutex_lock(&worker_attach_mutex);
  if (pool->flags & POOL_DISASSOCIATED) worker->flags |= WORKER_UNBOUND;
  list_add_tail(&worker->pool_link, &pool->workers);
  worker->pool = pool;
  mutex_unlock(&worker_attach_mutex);
}

void worker_detach(struct wq_worker *worker) {
  struct completion *done = nullptr;
  mutex_lock(&worker_attach_mutex);
  struct wq_pool *pool = worker->pool;
  list_del_init(&worker->pool_link);
  worker->pool = nullptr;
  if (list_empty(&pool->workers)) done = pool->detach_done;
  mutex_unlock(&worker_attach_mutex);
  worker->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);
  if (done) complete(done);
}

// Interrupts off.
void worker_become_idle(struct wq_worker *worker) {
  struct wq_pool *pool = worker->pool;
  if (WARN_ON_ONCE(worker->flags & WORKER_IDLE) ||
      WARN_ON_ONCE(!list_empty(&worker->link) || !hlist_unhashed(&worker->hash_link)))
    return;
  worker->flags |= WORKER_IDLE;
  pool->idle_count++;
  worker->idle_since = jiffies;
  list_add(&worker->link, &pool->idle_workers);
  if (pool_too_many_idle(pool) && !timer_pending(&pool->trim_timer))
    mod_timer(&pool->trim_timer, jiffies + POOL_IDLE_TIMEOUT);
  WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->worker_count == pool->idle_count &&
               pool->running_count);
}

// Interrupts off.
void worker_leave_idle(struct wq_worker *worker) {
  if (WARN_ON_ONCE(!(worker->flags & WORKER_IDLE))) return;
  worker->flags &= ~WORKER_IDLE;
  worker->pool->idle_count--;
  list_del_init(&worker->link);
}

// Interrupts off: the worker ends itself once woken.
void worker_destroy(struct wq_worker *worker) {
  struct wq_pool *pool = worker->pool;
  if (WARN_ON(worker->current_item) || WARN_ON(!list_empty(&worker->next_items)) ||
      WARN_ON(!(worker->flags & WORKER_IDLE)))
    return;
  pool->worker_count--;
  pool->idle_count--;
  list_del_init(&worker->link);
  worker->flags |= WORKER_DIE;
  wake_up_process(worker->task);
}

} // namespace

// ---- creating workers ----------------------------------------------------------------

int worker_thread_main(void *arg);
int rescuer_thread_main(void *arg);

struct wq_worker *workqueue_create_worker_thread(struct wq_pool *pool) {
  int id = ida_alloc_range(&pool->worker_ids, 0, ~0u, GFP_KERNEL);
  if (id < 0) return nullptr;
  struct wq_worker *worker = worker_alloc();
  if (!worker) {
    ida_free(&pool->worker_ids, (unsigned int)id);
    return nullptr;
  }
  worker->id = id;
  char id_buf[16];
  if (pool->cpu >= 0)
    snprintf(id_buf, sizeof(id_buf), "%d:%d%s", pool->cpu, id, pool->attrs->nice < 0 ? "H" : "");
  else
    snprintf(id_buf, sizeof(id_buf), "u%d:%d", pool->id, id);
  struct task_struct *task = kthread_create_on_node(worker_thread_main, worker, pool->node, "kworker/%s", id_buf);
  if (IS_ERR(task)) {
    ida_free(&pool->worker_ids, (unsigned int)id);
    kfree(worker);
    return nullptr;
  }
  worker->task = task;
  set_user_nice(task, pool->attrs->nice);
  kthread_mark_affinity_fixed(task, &pool->attrs->cpumask);
  worker_attach(worker, pool);

  local_irq_disable();
  pool->worker_count++;
  worker_become_idle(worker);
  wake_up_process(task);
  local_irq_enable();
  return worker;
}

namespace {

// The manager makes workers while the pool needs one, asking the rescuers
// for help meanwhile.  Entered and left with interrupts off.
void pool_create_needed_workers(struct wq_pool *pool) {
  do {
    local_irq_enable();
    mod_timer(&pool->rescue_timer, jiffies + POOL_RESCUE_FIRST);
    while (!workqueue_create_worker_thread(pool) && pool_needs_new_worker(pool)) {
      schedule_timeout_interruptible(POOL_CREATE_RETRY);
      if (!pool_needs_new_worker(pool)) break;
    }
    del_timer(&pool->rescue_timer);
    local_irq_disable();
  } while (pool_needs_new_worker(pool));
}

// True when this worker managed (the pool may have changed meanwhile).
bool worker_manage(struct wq_worker *worker) {
  struct wq_pool *pool = worker->pool;
  if (pool->flags & POOL_MANAGER_ACTIVE) return false;
  pool->flags |= POOL_MANAGER_ACTIVE;
  pool->managing_worker = worker;
  pool_create_needed_workers(pool);
  pool->managing_worker = nullptr;
  pool->flags &= ~POOL_MANAGER_ACTIVE;
  wake_up_all(&pool_manager_wait);
  return true;
}

// Runs one item, interrupts off on entry and exit.
void worker_process_one(struct wq_worker *worker, struct work_item *work) {
  struct pool_workqueue *pwq = work_pool_wq(work);
  struct wq_pool *pool = worker->pool;
  bool heavy = pwq->wq->flags & WQ_CPU_HEAVY;
  WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->cpu != 0);

  // Running elsewhere in the pool already: it runs there again afterwards.
  struct wq_worker *collision = pool_running_worker(pool, work);
  if (unlikely(collision)) {
    work_move_linked(work, &collision->next_items, nullptr);
    return;
  }

  hlist_add_head(&worker->hash_link, running_bucket(pool, work));
  worker->current_item = work;
  worker->current_function = work->function;
  worker->current_pool_wq = pwq;
  unsigned long data = READ_ONCE(work->data);
  int color = work_color(data);
  strscpy(worker->description, pwq->wq->name, sizeof(worker->description));
  list_del_init(&work->link);
  if (heavy) worker_set_flags(worker, WORKER_CPU_HEAVY);
  if (pool_needs_more_worker(pool)) pool_wake_first_idle(pool);

  WARN_ON_ONCE(!(data & WORK_PENDING));
  WRITE_ONCE(work->data, (unsigned long)pool->id << WORK_POOL_SHIFT);
  local_irq_enable();

  worker->current_function(work);

  if (unlikely(preempt_count_nesting())) {
    struct task_struct *cur = current_task;
    pr_err("BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n     last function: %ps\n", cur->comm,
           preempt_count_nesting(), cur->pid, (void *)worker->current_function);
    dump_stack();
  }
  _cond_resched();

  local_irq_disable();
  if (heavy) worker_clear_flags(worker, WORKER_CPU_HEAVY);
  worker->last_function = worker->current_function;
  hlist_del_init(&worker->hash_link);
  worker->current_item = nullptr;
  worker->current_function = nullptr;
  worker->current_pool_wq = nullptr;
  pool_workqueue_work_done(pwq, color);
}

void worker_run_next_items(struct wq_worker *worker) {
  while (!list_empty(&worker->next_items))
    worker_process_one(worker, list_first_entry(&worker->next_items, struct work_item, link));
}

// Keep going while work waits and this worker is the only one running.
inline bool pool_keeps_working(const struct wq_pool *pool) {
  return !list_empty(&pool->pending_list) && pool->running_count <= 1;
}

} // namespace

int worker_thread_main(void *arg) {
  auto *worker = (struct wq_worker *)arg;
  struct task_struct *cur = current_task;
  mutex_lock(&worker_attach_mutex);
  cur->flags |= PF_WQ_WORKER;
  mutex_unlock(&worker_attach_mutex);
  local_irq_disable();
  for (;;) {
    struct wq_pool *pool = worker->pool;
    if (unlikely(worker->flags & WORKER_DIE)) {
      local_irq_enable();
      WARN_ON_ONCE(!list_empty(&worker->link));
      mutex_lock(&worker_attach_mutex);
      cur->flags &= ~PF_WQ_WORKER;
      mutex_unlock(&worker_attach_mutex);
      task_set_command_name(cur, "kworker/dying", false);
      ida_free(&pool->worker_ids, (unsigned int)worker->id);
      worker_detach(worker);
      kfree(worker);
      return 0;
    }
    worker_leave_idle(worker);

    for (;;) {
      if (!pool_needs_more_worker(pool)) goto sleep;
      // No worker would be left to take over: make one first.
      if (pool->idle_count || !worker_manage(worker)) break;
    }

    WARN_ON_ONCE(!list_empty(&worker->next_items));
    worker_clear_flags(worker, WORKER_PREP | WORKER_REBOUND);
    do {
      struct work_item *work = list_first_entry(&pool->pending_list, struct work_item, link);
      pool->last_progress = jiffies;
      if (!(READ_ONCE(work->data) & WORK_LINKED)) {
        worker_process_one(worker, work);
        if (unlikely(!list_empty(&worker->next_items))) worker_run_next_items(worker);
      } else {
        work_move_linked(work, &worker->next_items, nullptr);
        worker_run_next_items(worker);
      }
    } while (pool_keeps_working(pool));
    worker_set_flags(worker, WORKER_PREP);
  sleep:
    worker_become_idle(worker);
    __set_current_state(TASK_IDLE);
    local_irq_enable();
    schedule();
    local_irq_disable();
  }
}

// ---- trimming and rescuing -----------------------------------------------------------

void pool_idle_timeout(struct wheel_timer *timer) {
  struct wq_pool *pool = container_of(timer, struct wq_pool, trim_timer);
  unsigned long flags;
  local_irq_save(flags);
  while (pool_too_many_idle(pool)) {
    struct wq_worker *worker = list_last_entry(&pool->idle_workers, struct wq_worker, link);
    unsigned long expires = worker->idle_since + POOL_IDLE_TIMEOUT;
    if (time_before(jiffies, expires)) {
      mod_timer(&pool->trim_timer, expires);
      break;
    }
    worker_destroy(worker);
  }
  local_irq_restore(flags);
}

void pool_rescue_timeout(struct wheel_timer *timer) {
  struct wq_pool *pool = container_of(timer, struct wq_pool, rescue_timer);
  unsigned long flags;
  local_irq_save(flags);
  if (pool_needs_new_worker(pool)) {
    struct work_item *work;
    list_for_each_entry(work, &pool->pending_list, link) {
      struct pool_workqueue *pwq = work_pool_wq(work);
      struct workqueue *wq = pwq->wq;
      if (!wq->rescuer || !list_empty(&pwq->rescue_link)) continue;
      pool_workqueue_get(pwq);
      list_add_tail(&pwq->rescue_link, &wq->rescue_requests);
      wake_up_process(wq->rescuer->task);
    }
  }
  mod_timer(&pool->rescue_timer, jiffies + POOL_RESCUE_AGAIN);
  local_irq_restore(flags);
}

int rescuer_thread_main(void *arg) {
  auto *rescuer = (struct wq_worker *)arg;
  struct workqueue *wq = rescuer->rescued_wq;
  struct task_struct *cur = current_task;
  set_user_nice(cur, -20);
  mutex_lock(&worker_attach_mutex);
  cur->flags |= PF_WQ_WORKER;
  mutex_unlock(&worker_attach_mutex);
  for (;;) {
    set_current_state(TASK_IDLE);
    bool stop = kthread_should_stop();
    local_irq_disable();
    while (!list_empty(&wq->rescue_requests)) {
      struct pool_workqueue *pwq = list_first_entry(&wq->rescue_requests, struct pool_workqueue, rescue_link);
      struct wq_pool *pool = pwq->pool;
      __set_current_state(TASK_RUNNING);
      list_del_init(&pwq->rescue_link);
      local_irq_enable();
      worker_attach(rescuer, pool);
      local_irq_disable();

      // Take this pool workqueue's pending items over.
      bool first = true;
      struct work_item *work, *n;
      list_for_each_entry_safe(work, n, &pool->pending_list, link) {
        if (work_pool_wq(work) != pwq) continue;
        if (first) pool->last_progress = jiffies;
        first = false;
        work_move_linked(work, &rescuer->next_items, &n);
      }
      if (!list_empty(&rescuer->next_items)) {
        worker_run_next_items(rescuer);
        // Still stuck: ask again.
        if (pwq->active && pool_needs_new_worker(pool) && list_empty(&pwq->rescue_link)) {
          pool_workqueue_get(pwq);
          list_add_tail(&pwq->rescue_link, &wq->rescue_requests);
        }
      }
      pool_workqueue_put(pwq);
      if (pool_needs_more_worker(pool)) pool_wake_first_idle(pool);
      local_irq_enable();
      worker_detach(rescuer);
      local_irq_disable();
    }
    local_irq_enable();
    if (stop) {
      __set_current_state(TASK_RUNNING);
      mutex_lock(&worker_attach_mutex);
      cur->flags &= ~PF_WQ_WORKER;
      mutex_unlock(&worker_attach_mutex);
      return 0;
    }
    WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
    schedule();
  }
}

int rescuer_init(struct workqueue *wq) {
  if (!(wq->flags & WQ_MEM_RECLAIM)) return 0;
  struct wq_worker *rescuer = worker_alloc();
  if (!rescuer) return -ENOMEM;
  rescuer->rescued_wq = wq;
  struct task_struct *task = kthread_create_on_node(rescuer_thread_main, rescuer, -1, "%s", wq->name);
  if (IS_ERR(task)) {
    kfree(rescuer);
    return (int)PTR_ERR(task);
  }
  rescuer->task = task;
  wq->rescuer = rescuer;
  kthread_mark_affinity_fixed(task, &possible_cpus);
  wake_up_process(task);
  return 0;
}

// ---- pool workqueues -----------------------------------------------------------------

namespace {

void pool_workqueue_free_rcu(struct rcu_entry *rcu) {
  kmem_cache_free(pool_workqueue_cache, container_of(rcu, struct pool_workqueue, rcu));
}

// The last reference of an unbound pool workqueue is gone: unlink it, put
// its pool and free it; the last one of its workqueue frees the workqueue.
void pool_workqueue_release_work(struct work_item *work) {
  struct pool_workqueue *pwq = container_of(work, struct pool_workqueue, release_work);
  struct workqueue *wq = pwq->wq;
  bool last = false;
  // An unlinked pool workqueue never held its workqueue.
  if (!list_empty(&pwq->wq_link)) {
    if (WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND_POOLS))) return;
    mutex_lock(&wq->mutex);
    list_del_init(&pwq->wq_link);
    last = list_empty(&wq->pool_wq_list);
    mutex_unlock(&wq->mutex);
  }
  mutex_lock(&workqueue_pools_mutex);
  unbound_pool_put(pwq->pool);
  mutex_unlock(&workqueue_pools_mutex);
  call_rcu(&pwq->rcu, pool_workqueue_free_rcu);
  if (last) call_rcu(&wq->rcu, workqueue_free_rcu);
}

} // namespace

void pool_workqueue_init(struct pool_workqueue *pwq, struct workqueue *wq, struct wq_pool *pool) {
  BUG_ON((unsigned long)pwq & ((1ul << WORK_PWQ_SHIFT) - 1));
  memset(pwq, 0, sizeof(*pwq));
  pwq->pool = pool;
  pwq->wq = wq;
  pwq->flushing_color = -1;
  pwq->refs = 1;
  INIT_LIST_HEAD(&pwq->inactive_list);
  INIT_LIST_HEAD(&pwq->wq_link);
  INIT_LIST_HEAD(&pwq->rescue_link);
  INIT_WORK(&pwq->release_work, pool_workqueue_release_work);
}

void pool_workqueue_get(struct pool_workqueue *pwq) {
  WARN_ON_ONCE(pwq->refs <= 0);
  pwq->refs++;
}

void pool_workqueue_put(struct pool_workqueue *pwq) {
  if (--pwq->refs) return;
  // Only unbound pool workqueues are ever released.
  if (WARN_ON_ONCE(!(pwq->wq->flags & WQ_UNBOUND_POOLS))) return;
  queue_work_on(0, system_wq, &pwq->release_work);
}

// ---- pools ---------------------------------------------------------------------------

struct wq_pool_attrs *workqueue_attrs_alloc(void) {
  auto *attrs = (struct wq_pool_attrs *)kzalloc(sizeof(struct wq_pool_attrs), GFP_KERNEL);
  if (attrs) attrs->cpumask = possible_cpus;
  return attrs;
}

void workqueue_attrs_free(struct wq_pool_attrs *attrs) { kfree(attrs); }

void workqueue_attrs_copy(struct wq_pool_attrs *to, const struct wq_pool_attrs *from) { *to = *from; }

namespace {

inline bool attrs_equal(const struct wq_pool_attrs *a, const struct wq_pool_attrs *b) {
  return a->nice == b->nice && a->cpumask == b->cpumask;
}

inline unsigned int attrs_bucket(const struct wq_pool_attrs *attrs) {
  u32 hash = jhash(&attrs->nice, sizeof(attrs->nice), 0);
  hash = jhash(&attrs->cpumask, sizeof(attrs->cpumask), hash);
  return hash_top_bits(hash, UNBOUND_POOL_HASH_BITS);
}

int worker_pool_init(struct wq_pool *pool) {
  pool->flags = POOL_DISASSOCIATED;
  pool->id = -1;
  pool->cpu = -1;
  pool->node = -1;
  pool->last_progress = jiffies;
  INIT_LIST_HEAD(&pool->pending_list);
  INIT_LIST_HEAD(&pool->idle_workers);
  for (auto &bucket : pool->running_hash) INIT_HLIST_HEAD(&bucket);
  init_timer_key(&pool->trim_timer, pool_idle_timeout, WT_DEFERRABLE, "pool_idle_timeout", nullptr);
  init_timer_key(&pool->rescue_timer, pool_rescue_timeout, 0, "pool_rescue_timeout", nullptr);
  INIT_LIST_HEAD(&pool->workers);
  ida_init(&pool->worker_ids);
  INIT_HLIST_NODE(&pool->hash_link);
  pool->refs = 1;
  pool->attrs = workqueue_attrs_alloc();
  return pool->attrs ? 0 : -ENOMEM;
}

void pool_free_rcu(struct rcu_entry *rcu) {
  struct wq_pool *pool = container_of(rcu, struct wq_pool, rcu);
  ida_destroy(&pool->worker_ids);
  workqueue_attrs_free(pool->attrs);
  kfree(pool);
}

} // namespace

struct wq_pool *unbound_pool_get(const struct wq_pool_attrs *attrs) {
  unsigned int bucket = attrs_bucket(attrs);
  struct wq_pool *pool;
  hlist_for_each_entry(pool, &unbound_pool_table[bucket], hash_link) {
    if (attrs_equal(pool->attrs, attrs)) {
      pool->refs++;
      return pool;
    }
  }
  pool = (struct wq_pool *)kzalloc(sizeof(*pool), GFP_KERNEL);
  if (!pool) return nullptr;
  if (worker_pool_init(pool)) goto fail;
  workqueue_attrs_copy(pool->attrs, attrs);
  pool->node = -1;
  pool->attrs->numa_off = false;
  pool->id = idr_alloc(&pool_id_map, pool, 0, POOL_ID_LIMIT, GFP_KERNEL);
  if (pool->id < 0) goto fail;
  if (workqueue_online && !workqueue_create_worker_thread(pool)) goto fail;
  hlist_add_head(&pool->hash_link, &unbound_pool_table[bucket]);
  return pool;
fail:
  unbound_pool_put(pool);
  return nullptr;
}

void unbound_pool_put(struct wq_pool *pool) {
  if (--pool->refs) return;
  if (WARN_ON(pool->cpu >= 0) || WARN_ON(!list_empty(&pool->pending_list))) return;
  if (pool->id >= 0) idr_remove(&pool_id_map, (u32)pool->id);
  if (!hlist_unhashed(&pool->hash_link)) hlist_del_init(&pool->hash_link);

  // Become the manager, so no worker is made meanwhile, and end the idle
  // ones.  A pool made at early start-up has neither managers nor workers.
  unsigned long flags;
  local_irq_save(flags);
  while (pool->flags & POOL_MANAGER_ACTIVE) {
    local_irq_restore(flags);
    wait_event(pool_manager_wait, !(READ_ONCE(pool->flags) & POOL_MANAGER_ACTIVE));
    local_irq_save(flags);
  }
  pool->flags |= POOL_MANAGER_ACTIVE;
  while (struct wq_worker *worker = first_idle_worker(pool)) worker_destroy(worker);
  WARN_ON(pool->worker_count || pool->idle_count);
  local_irq_restore(flags);

  DECLARE_COMPLETION(detached);
  mutex_lock(&worker_attach_mutex);
  if (!list_empty(&pool->workers)) pool->detach_done = &detached;
  mutex_unlock(&worker_attach_mutex);
  if (pool->detach_done) wait_for_completion(pool->detach_done);

  del_timer(&pool->trim_timer);
  del_timer(&pool->rescue_timer);
  call_rcu(&pool->rcu, pool_free_rcu);
}

// ---- attributes ----------------------------------------------------------------------

namespace {

// What an attribute change installs, and what it replaces.
struct attrs_context {
  struct workqueue *wq;
  struct wq_pool_attrs *attrs;            // the requested ones to keep
  struct pool_workqueue *default_pool_wq; // new, then the replaced one
  struct pool_workqueue *node_pool_wq;    // new, then the replaced one
  struct list_head link;                  // on a list of prepared changes
};

struct pool_workqueue *unbound_pool_workqueue_alloc(struct workqueue *wq, const struct wq_pool_attrs *attrs) {
  struct wq_pool *pool = unbound_pool_get(attrs);
  if (!pool) return nullptr;
  auto *pwq = (struct pool_workqueue *)kmem_cache_zalloc(pool_workqueue_cache, GFP_KERNEL);
  if (!pwq) {
    unbound_pool_put(pool);
    return nullptr;
  }
  pool_workqueue_init(pwq, wq, pool);
  return pwq;
}

void attrs_context_free(struct attrs_context *ctx) {
  if (!ctx) return;
  unsigned long flags;
  local_irq_save(flags);
  if (ctx->node_pool_wq) pool_workqueue_put(ctx->node_pool_wq);
  if (ctx->default_pool_wq) pool_workqueue_put(ctx->default_pool_wq);
  local_irq_restore(flags);
  workqueue_attrs_free(ctx->attrs);
  kfree(ctx);
}

// Under workqueue_pools_mutex.
struct attrs_context *attrs_prepare(struct workqueue *wq, const struct wq_pool_attrs *attrs) {
  auto *ctx = (struct attrs_context *)kzalloc(sizeof(struct attrs_context), GFP_KERNEL);
  struct wq_pool_attrs *new_attrs = workqueue_attrs_alloc();
  if (!ctx || !new_attrs) goto fail;
  workqueue_attrs_copy(new_attrs, attrs);
  new_attrs->cpumask &= unbound_cpumask;
  if (!new_attrs->cpumask) new_attrs->cpumask = unbound_cpumask;
  ctx->default_pool_wq = unbound_pool_workqueue_alloc(wq, new_attrs);
  if (!ctx->default_pool_wq) goto fail;
  // One node: its entry shares the default pool workqueue.
  ctx->node_pool_wq = ctx->default_pool_wq;
  ctx->default_pool_wq->refs++;
  workqueue_attrs_copy(new_attrs, attrs);
  new_attrs->cpumask &= possible_cpus;
  ctx->attrs = new_attrs;
  ctx->wq = wq;
  INIT_LIST_HEAD(&ctx->link);
  return ctx;
fail:
  workqueue_attrs_free(new_attrs);
  attrs_context_free(ctx);
  return nullptr;
}

void attrs_commit(struct attrs_context *ctx) {
  struct workqueue *wq = ctx->wq;
  mutex_lock(&wq->mutex);
  workqueue_attrs_copy(wq->requested_attrs, ctx->attrs);
  pool_workqueue_link(ctx->node_pool_wq);
  unsigned long flags;
  local_irq_save(flags);
  nv::swap(wq->node_pool_wq, ctx->node_pool_wq);
  local_irq_restore(flags);
  pool_workqueue_link(ctx->default_pool_wq);
  nv::swap(wq->default_pool_wq, ctx->default_pool_wq);
  mutex_unlock(&wq->mutex);
}

} // namespace

int workqueue_attrs_apply_locked(struct workqueue *wq, const struct wq_pool_attrs *attrs) {
  if (WARN_ON(!(wq->flags & WQ_UNBOUND_POOLS))) return -EINVAL;
  if (!list_empty(&wq->pool_wq_list)) {
    if (WARN_ON(wq->flags & WQ_EXPLICIT_ORDER)) return -EINVAL;
    wq->flags &= ~WQ_STATE_ORDERED;
  }
  struct attrs_context *ctx = attrs_prepare(wq, attrs);
  if (!ctx) return -ENOMEM;
  attrs_commit(ctx);
  attrs_context_free(ctx);
  return 0;
}

int workqueue_attrs_apply(struct workqueue *wq, const struct wq_pool_attrs *attrs) {
  mutex_lock(&workqueue_pools_mutex);
  int ret = workqueue_attrs_apply_locked(wq, attrs);
  mutex_unlock(&workqueue_pools_mutex);
  return ret;
}

int workqueue_unbound_cpumask_set(unsigned long mask) {
  mask &= possible_cpus;
  if (!mask) return -EINVAL;
  int ret = 0;
  mutex_lock(&workqueue_pools_mutex);
  if (mask != unbound_cpumask) {
    unsigned long saved = unbound_cpumask;
    unbound_cpumask = mask;
    // Prepare every change first; commit them all or none.
    LIST_HEAD(prepared);
    struct workqueue *wq;
    list_for_each_entry(wq, &all_workqueues, all_link) {
      if (!(wq->flags & WQ_UNBOUND_POOLS) || (wq->flags & WQ_STATE_ORDERED)) continue;
      struct attrs_context *ctx = attrs_prepare(wq, wq->requested_attrs);
      if (!ctx) {
        ret = -ENOMEM;
        break;
      }
      list_add_tail(&ctx->link, &prepared);
    }
    struct attrs_context *ctx, *tmp;
    list_for_each_entry_safe(ctx, tmp, &prepared, link) {
      if (!ret) attrs_commit(ctx);
      attrs_context_free(ctx);
    }
    if (ret) unbound_cpumask = saved;
  }
  mutex_unlock(&workqueue_pools_mutex);
  return ret;
}

// ---- start-up ------------------------------------------------------------------------

void __init workqueue_setup_early(void) {
  unbound_cpumask = possible_cpus;
  idr_init(&pool_id_map);
  pool_workqueue_cache = kmem_cache_create("pool_workqueue", sizeof(struct pool_workqueue),
                                           alignof(struct pool_workqueue), SLAB_PANIC, nullptr);
  for (int i = 0; i < 2; i++) {
    struct wq_pool *pool = &cpu_pools[i];
    BUG_ON(worker_pool_init(pool));
    pool->cpu = 0;
    pool->attrs->cpumask = 1;
    pool->attrs->nice = i ? -20 : 0;
    pool->node = 0;
    pool->id = idr_alloc(&pool_id_map, pool, 0, POOL_ID_LIMIT, GFP_KERNEL);
    BUG_ON(pool->id < 0);
  }
  for (int i = 0; i < 2; i++) {
    unbound_std_attrs[i] = workqueue_attrs_alloc();
    ordered_wq_attrs[i] = workqueue_attrs_alloc();
    BUG_ON(!unbound_std_attrs[i] || !ordered_wq_attrs[i]);
    unbound_std_attrs[i]->nice = ordered_wq_attrs[i]->nice = i ? -20 : 0;
    ordered_wq_attrs[i]->numa_off = true;
  }

  system_wq = alloc_workqueue("events", 0, 0);
  system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGH_PRIORITY, 0);
  system_long_wq = alloc_workqueue("events_long", 0, 0);
  system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND_POOLS, WQ_MAX_ACTIVE);
  system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZE, 0);
  system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_SAVING, 0);
  system_freezable_power_efficient_wq =
      alloc_workqueue("events_freezable_power_efficient", WQ_FREEZE | WQ_POWER_SAVING, 0);
  BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq || !system_freezable_wq ||
         !system_power_efficient_wq || !system_freezable_power_efficient_wq);
}

void __init workqueue_setup_late(void) {
  mutex_lock(&workqueue_pools_mutex);
  for (auto &pool : cpu_pools) pool.node = 0;
  struct workqueue *wq;
  list_for_each_entry(wq, &all_workqueues, all_link)
      WARN(rescuer_init(wq), "workqueue: failed to create early rescuer for %s", wq->name);
  mutex_unlock(&workqueue_pools_mutex);

  for (auto &pool : cpu_pools) {
    pool.flags &= ~POOL_DISASSOCIATED;
    BUG_ON(!workqueue_create_worker_thread(&pool));
  }
  for (auto &bucket : unbound_pool_table) {
    struct wq_pool *pool;
    hlist_for_each_entry(pool, &bucket, hash_link) BUG_ON(!workqueue_create_worker_thread(pool));
  }
  workqueue_online = true;
}
