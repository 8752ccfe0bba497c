// Kthread workers: a kernel thread serving a FIFO of work items, with
// delayed items, flushing and cancelling.  Lists and the item in progress change with
// interrupts disabled, so items may be queued from interrupt handlers.
#include "nolvo/kthread.h"
#include "nolvo/kernel.h"
#include "nolvo/jiffies.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"

void __kthread_init_worker(struct kthread_worker *worker, const char *name, void *key) {
  *worker = {};
  INIT_LIST_HEAD(&worker->work_list);
  INIT_LIST_HEAD(&worker->delayed_list);
}

int kthread_worker_fn(void *arg) {
  struct kthread_worker *worker = (struct kthread_worker *)arg;
  WARN_ON(worker->task && worker->task != current_task);
  worker->task = current_task;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) {
      __set_current_state(TASK_RUNNING);
      local_irq_disable();
      worker->task = nullptr;
      local_irq_enable();
      return 0;
    }
    local_irq_disable();
    struct kthread_work *work = list_first_entry_or_null(&worker->work_list, struct kthread_work, node);
    if (work) list_del_init(&work->node);
    worker->item_in_progress = work;
    local_irq_enable();
    if (work) {
      __set_current_state(TASK_RUNNING);
      work->function(work);
    } else {
      schedule();
    }
    _cond_resched();
  }
}

// Interrupts off.  Inserts the item before `pos` and wakes an idle worker.
static void kthread_work_insert(struct kthread_worker *worker, struct kthread_work *work, struct list_head *pos) {
  WARN_ON_ONCE(!list_empty(&work->node));
  WARN_ON_ONCE(work->worker && work->worker != worker);
  list_add_tail(&work->node, pos);
  work->worker = worker;
  if (!worker->item_in_progress && worker->task) wake_up_process(worker->task);
}

bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work) {
  unsigned long flags;
  local_irq_save(flags);
  bool queue = list_empty(&work->node) && !work->cancelling;
  if (queue) kthread_work_insert(worker, work, &worker->work_list);
  local_irq_restore(flags);
  return queue;
}

namespace {
struct kthread_flush_item {
  struct kthread_work work;
  struct completion done;
};

void kthread_flush_done_fn(struct kthread_work *work) {
  complete(&container_of(work, struct kthread_flush_item, work)->done);
}

void flush_item_init(struct kthread_flush_item *f) {
  kthread_init_work(&f->work, kthread_flush_done_fn);
  init_completion(&f->done);
}
} // namespace

void kthread_flush_work(struct kthread_work *work) {
  struct kthread_worker *worker = READ_ONCE(work->worker);
  if (!worker) return;
  struct kthread_flush_item flush;
  flush_item_init(&flush);
  bool wait = true;
  local_irq_disable();
  WARN_ON_ONCE(work->worker != worker);
  if (!list_empty(&work->node))
    kthread_work_insert(worker, &flush.work, work->node.next);  // right behind the item
  else if (worker->item_in_progress == work)
    kthread_work_insert(worker, &flush.work, worker->work_list.next);  // next to run
  else
    wait = false;
  local_irq_enable();
  if (wait) wait_for_completion(&flush.done);
}

void kthread_flush_worker(struct kthread_worker *worker) {
  struct kthread_flush_item flush;
  flush_item_init(&flush);
  kthread_queue_work(worker, &flush.work);
  wait_for_completion(&flush.done);
}

// ---- delayed items -------------------------------------------------------------------
//
// A flush of a delayed item puts its flush item right behind it on the
// delayed list.  Nothing but the item's own timer would ever move it from
// there, so whenever the item leaves the delayed list (its timer fires, or
// it is cancelled) the flush items behind it go to the work list with it.

// Interrupts off.  Moves the flush items that waited on the delayed list
// from `next` on (they followed an item that just left it) to the work list.
static void flush_followers_move(struct kthread_worker *worker, struct list_head *next) {
  while (next != &worker->delayed_list) {
    struct kthread_work *follower = container_of(next, struct kthread_work, node);
    if (follower->function != kthread_flush_done_fn) break;
    next = next->next;
    list_del_init(&follower->node);
    kthread_work_insert(worker, follower, &worker->work_list);
  }
}

void kthread_delayed_work_timer_fn(struct wheel_timer *timer) {
  struct kthread_delayed_work *dwork = container_of(timer, struct kthread_delayed_work, timer);
  struct kthread_work *work = &dwork->work;
  struct kthread_worker *worker = work->worker;
  if (WARN_ON_ONCE(!worker)) return;
  unsigned long flags;
  local_irq_save(flags);
  WARN_ON_ONCE(work->worker != worker);
  WARN_ON_ONCE(list_empty(&work->node));
  struct list_head *next = work->node.next;
  list_del_init(&work->node);
  if (!work->cancelling) kthread_work_insert(worker, work, &worker->work_list);
  flush_followers_move(worker, next);
  local_irq_restore(flags);
}

// Interrupts off; the item is not on a list.
static void kthread_queue_delayed_core(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
                                       unsigned long delay) {
  struct kthread_work *work = &dwork->work;
  WARN_ON_ONCE(dwork->timer.callback != kthread_delayed_work_timer_fn);
  if (!delay) {
    kthread_work_insert(worker, work, &worker->work_list);
    return;
  }
  WARN_ON_ONCE(!list_empty(&work->node));
  WARN_ON_ONCE(work->worker && work->worker != worker);
  list_add(&work->node, &worker->delayed_list);
  work->worker = worker;
  dwork->timer.expires = jiffies + delay;
  add_timer(&dwork->timer);
}

bool kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
                                unsigned long delay) {
  struct kthread_work *work = &dwork->work;
  unsigned long flags;
  local_irq_save(flags);
  bool queue = list_empty(&work->node) && !work->cancelling;
  if (queue) kthread_queue_delayed_core(worker, dwork, delay);
  local_irq_restore(flags);
  return queue;
}

static bool kthread_cancel_core(struct kthread_work *work, struct kthread_delayed_work *dwork) {
  struct kthread_worker *worker = READ_ONCE(work->worker);
  if (!worker) return false;
  local_irq_disable();
  WARN_ON_ONCE(work->worker != worker);
  bool on_delayed_list = false;
  if (dwork) {
    // Its timer must not queue it meanwhile.
    work->cancelling++;
    local_irq_enable();
    on_delayed_list = del_timer(&dwork->timer);
    local_irq_disable();
    work->cancelling--;
  }
  bool was_queued = !list_empty(&work->node);
  if (was_queued) {
    struct list_head *next = work->node.next;
    list_del_init(&work->node);
    if (on_delayed_list) flush_followers_move(worker, next);
  }
  if (worker->item_in_progress == work) {
    // Running: wait for it, refusing requeues meanwhile.
    work->cancelling++;
    local_irq_enable();
    kthread_flush_work(work);
    local_irq_disable();
    work->cancelling--;
  }
  local_irq_enable();
  return was_queued;
}

bool kthread_cancel_work_sync(struct kthread_work *work) { return kthread_cancel_core(work, nullptr); }

bool kthread_cancel_delayed_work_sync(struct kthread_delayed_work *dwork) {
  return kthread_cancel_core(&dwork->work, dwork);
}

static struct kthread_worker *kthread_worker_create_core(int cpu, unsigned int flags, const char *namefmt,
                                                         va_list args) {
  struct kthread_worker *worker = (struct kthread_worker *)kzalloc(sizeof(*worker), GFP_KERNEL);
  if (!worker) return (struct kthread_worker *)ERR_PTR(-ENOMEM);
  kthread_init_worker(worker);
  struct task_struct *task = kthread_create_core(kthread_worker_fn, worker, cpu >= 0 ? 0 : -1, namefmt, args);
  if (IS_ERR(task)) {
    kfree(worker);
    return ERR_CAST<struct kthread_worker>(task);
  }
  if (cpu >= 0) kthread_bind(task, (unsigned int)cpu);
  worker->flags = flags;
  worker->task = task;
  wake_up_process(task);
  return worker;
}

struct kthread_worker *kthread_create_worker(unsigned int flags, const char *namefmt, ...) {
  va_list args;
  va_start(args, namefmt);
  struct kthread_worker *worker = kthread_worker_create_core(-1, flags, namefmt, args);
  va_end(args);
  return worker;
}

struct kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char *namefmt, ...) {
  va_list args;
  va_start(args, namefmt);
  struct kthread_worker *worker = kthread_worker_create_core(cpu, flags, namefmt, args);
  va_end(args);
  return worker;
}

void kthread_destroy_worker(struct kthread_worker *worker) {
  struct task_struct *task = worker->task;
  if (WARN_ON(!task)) return;
  kthread_flush_worker(worker);
  kthread_stop(task);
  WARN_ON(!list_empty(&worker->work_list));
  kfree(worker);
}
