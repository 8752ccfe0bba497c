// Workqueues: the work item's data word, queueing (at once, after a delay,
// after an RCU grace period), the active limit and the inactive list,
// flushing by colour, cancelling, draining, creation and destruction, the
// system workqueues and the reports on workers and busy workqueues.  The
// pools and their workers are worker_pool.cpp's.
//
// One CPU: a pool's lists and counts change with interrupts disabled; the
// pending bit is set with an atomic test-and-set so that interrupt
// handlers may queue.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/dump_stack.h"
#include "nolvo/jiffies.h"
#include "nolvo/kthread.h"
#include "nolvo/mm.h"
#include "nolvo/x86/processor.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sched/task.h"
#include "workqueue_internal.h"

#undef MODULE_PARAM_PREFIX
// Parameters below get this prefix, so the second one is set at boot as
// workqueue.power_efficient=1.
#define MODULE_PARAM_PREFIX "workqueue."
#include "nolvo/moduleparam.h"

struct workqueue *system_wq;
struct workqueue *system_highpri_wq;
struct workqueue *system_long_wq;
struct workqueue *system_unbound_wq;
struct workqueue *system_freezable_wq;
struct workqueue *system_power_efficient_wq;
struct workqueue *system_freezable_power_efficient_wq;

// Changed under workqueue_pools_mutex. workqueue_busy_state_print walks it under the RCU read lock
// instead, which is why destroy_workqueue leaves the freeing of a per-CPU workqueue to call_rcu.
LIST_HEAD(all_workqueues);
// While this is false, flushes are refused with a warning, cancelling skips its flush, and
// alloc_workqueue creates no rescuer.
bool workqueue_online;
// Read in alloc_workqueue, so it decides the kind of a WQ_POWER_SAVING workqueue once, at
// creation. Mode 0444 makes it read-only at run time.
bool wq_power_efficient;
bool wq_debug_force_rr_cpu;
static bool wq_disable_numa;

module_param_named(debug_force_rr_cpu, wq_debug_force_rr_cpu, bool, 0644);
module_param_named(power_efficient, wq_power_efficient, bool, 0444);
module_param_named(disable_numa, wq_disable_numa, bool, 0444);

// One queue shared by the cancellers of all items. The item's address travels as the wake-up key,
// and cancel_waiter_wake uses it to pick the right sleeper.
static DECLARE_WAIT_QUEUE_HEAD(cancel_wait_queue);

// ---- the data word -------------------------------------------------------------------

namespace {

inline unsigned long work_data(const struct work_item *work) { return READ_ONCE(work->data); }

// Returns the old value of bit 0. Whoever sees false owns the item and must queue it, arm its
// timer or give the bit back; whoever sees true must leave it alone.
inline bool work_test_and_set_pending(struct work_item *work) {
  return test_and_set_bit(0, &work->data);
}

// On a queue: the pool workqueue's address with the flags; pending must be set.
void work_set_pool_wq(struct work_item *work, struct pool_workqueue *pwq, unsigned long flags) {
  // The address and the flags share one word, so the low bits of a pool workqueue's address must
  // be clear for the OR to be reversible.
  WARN_ON_ONCE(!(work_data(work) & WORK_PENDING));
  WRITE_ONCE(work->data, (unsigned long)pwq | flags | WORK_PENDING | WORK_ON_PWQ);
}

// Used once an item is off its list but still owned by the caller. Without WORK_ON_PWQ the upper
// bits are read as a pool id, so pool 3 is stored as 3 << WORK_POOL_SHIFT with the pending bit
// added.
inline void work_set_pool_keep_pending(struct work_item *work, int pool_id) {
  WRITE_ONCE(work->data, ((unsigned long)pool_id << WORK_POOL_SHIFT) | WORK_PENDING);
}

// A single store both records the pool and gives up ownership. Keeping the id lets a later
// queueing find a run of the item that is still under way on that pool.
inline void work_set_pool_clear_pending(struct work_item *work, int pool_id) {
  WRITE_ONCE(work->data, (unsigned long)pool_id << WORK_POOL_SHIFT);
}

// Pending stays set, so new attempts to queue fail, while the extra flag tells other cancellers to
// sleep rather than spin. The item must be off its list, because the pool workqueue's address is
// overwritten.
inline void work_mark_cancelling(struct work_item *work) {
  WRITE_ONCE(work->data, ((unsigned long)work_pool_id(work) << WORK_POOL_SHIFT) | WORK_CANCELLING | WORK_PENDING);
}

// The WORK_ON_PWQ test comes first because the cancelling flag has its meaning only while the word
// holds a pool id.
inline bool work_is_cancelling(const struct work_item *work) {
  unsigned long data = work_data(work);
  return !(data & WORK_ON_PWQ) && (data & WORK_CANCELLING);
}

// Colours form a ring: WORK_NR_COLORS - 1 is followed by 0.
inline int next_color(int color) { return (color + 1) % WORK_NR_COLORS; }

inline bool wq_is_unbound(const struct workqueue *wq) { return wq->flags & WQ_UNBOUND_POOLS; }

} // namespace

// Null when the item has no recorded pool or when the id is no longer in the map. Callers here
// keep interrupts off so that the pool and the item's state stay in step while they use the
// result.
struct wq_pool *work_pool(const struct work_item *work) {
  unsigned long data = work_data(work);
  if (data & WORK_ON_PWQ) return work_pool_wq(work)->pool;
  unsigned int id = (unsigned int)(data >> WORK_POOL_SHIFT);
  if (id == WORK_NO_POOL) return nullptr;
  return (struct wq_pool *)idr_find(&pool_id_map, id);
}

// For an item not on a queue this is the id as stored, which may be WORK_NO_POOL, and it does not
// show that the pool still exists.
int work_pool_id(const struct work_item *work) {
  unsigned long data = work_data(work);
  if (data & WORK_ON_PWQ) return work_pool_wq(work)->pool->id;
  return (int)(data >> WORK_POOL_SHIFT);
}

// ---- queueing ------------------------------------------------------------------------

namespace {

// The caller is a worker running an item of this workqueue.
bool running_own_item(struct workqueue *wq) {
  struct wq_worker *worker = current_wq_worker();
  return worker && worker->current_pool_wq && worker->current_pool_wq->wq == wq;
}

// Puts the item before `pos` with the pool workqueue in its data word; the
// item holds a reference on the pool workqueue until it finishes.
void work_insert(struct pool_workqueue *pwq, struct work_item *work, struct list_head *pos, unsigned long flags) {
  work_set_pool_wq(work, pwq, flags);
  list_add_tail(&work->link, pos);
  pool_workqueue_get(pwq);
  if (pwq->pool->running_count == 0) pool_wake_first_idle(pwq->pool);
}

// Moves an inactive item (with its linked followers) to its pool's list.
void work_activate_inactive(struct work_item *work) {
  struct pool_workqueue *pwq = work_pool_wq(work);
  struct wq_pool *pool = pwq->pool;
  // The stamp is renewed when the list goes from empty to filled, so that time spent without work
  // does not count towards the "hung" seconds in busy_pool_print.
  if (list_empty(&pool->pending_list)) pool->last_progress = jiffies;
  // Barriers chained behind the item must move with it; left on the inactive list, they would be
  // separated from the item they wait for.
  work_move_linked(work, &pool->pending_list, nullptr);
  WRITE_ONCE(work->data, work_data(work) & ~WORK_INACTIVE);
  pwq->active++;
}

// Takes the head of the list, so held-back items start in the order they were queued. The inactive
// list must not be empty.
inline void activate_first_inactive(struct pool_workqueue *pwq) {
  work_activate_inactive(list_first_entry(&pwq->inactive_list, struct work_item, link));
}

// Interrupts off; the caller holds the pending bit.  False when the item
// was not queued.
bool queue_work_core(int cpu, struct workqueue *wq, struct work_item *work) {
  // While draining, items may still be queued from a running item of the same workqueue, because a
  // chain of work must be able to finish. Other callers get a warning and a refusal.
  if (unlikely(wq->flags & WQ_STATE_DRAINING) && WARN_ON_ONCE(!running_own_item(wq))) {
    // Refused: the item goes back to idle, so that it can be queued or
    // cancelled later instead of staying pending for ever.
    clear_bit(0, &work->data);
    return false;
  }

  struct pool_workqueue *pwq;
  bool retried = false;
retry:
  if (wq_is_unbound(wq)) {
    if (unlikely(wq_debug_force_rr_cpu)) {
      static bool warned;
      if (!warned) {
        warned = true;
        pr_warn("workqueue: round-robin CPU selection forced, expect performance impact\n");
      }
    }
    pwq = wq->node_pool_wq;
  } else {
    pwq = wq->per_cpu_pool_wq;
  }

  // An item still running on another pool's worker for this workqueue
  // queues behind that run, so it never runs twice at once.  An item last
  // on the chosen pool (its id in the data word) needs no look-up by id.
  struct wq_pool *last_pool = work_pool_id(work) == pwq->pool->id ? pwq->pool : work_pool(work);
  if (last_pool && last_pool != pwq->pool) {
    struct wq_worker *worker = pool_running_worker(last_pool, work);
    // Following the running worker replaces the pool workqueue chosen above, so the colour, the
    // counts and the limit used below are those of the one the item really joins.
    if (worker && worker->current_pool_wq->wq == wq) pwq = worker->current_pool_wq;
  }

  if (unlikely(!pwq->refs)) {
    // Unbound: the pool workqueue is on its way out and its workqueue has
    // installed another; choose again.  With interrupts off on one CPU
    // nothing else can change it, so one more look is all there is.
    if (wq_is_unbound(wq) && !retried) {
      retried = true;
      goto retry;
    }
    WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu == WORK_CPU_UNBOUND ? 0 : cpu);
  }

  if (WARN_ON_ONCE(!list_empty(&work->link))) return false;

  // Counted before the active limit is looked at, so a flush of this colour waits for inactive
  // items as well as active ones.
  pwq->in_flight[pwq->queue_color]++;
  unsigned long flags = (unsigned long)pwq->queue_color << WORK_COLOR_SHIFT;
  struct list_head *target;
  // With a limit of 2 and one item active, this item makes it two and goes to the pool. The next
  // one finds 2 < 2 false and is parked on the inactive list with WORK_INACTIVE, leaving the
  // active count alone.
  if (pwq->active < pwq->active_limit) {
    pwq->active++;
    target = &pwq->pool->pending_list;
    if (list_empty(target)) pwq->pool->last_progress = jiffies;
  } else {
    flags |= WORK_INACTIVE;
    target = &pwq->inactive_list;
  }
  work_insert(pwq, work, target, flags);
  return true;
}

// False when an item due at once was not queued.
bool queue_delayed_work_core(int cpu, struct workqueue *wq, struct delayed_work_item *dwork, unsigned long delay) {
  struct wheel_timer *timer = &dwork->timer;
  struct work_item *work = &dwork->work;
  WARN_ON_ONCE(!wq);
  WARN_ON_ONCE(timer->callback != delayed_work_timer_fn);
  WARN_ON_ONCE(timer_pending(timer));
  WARN_ON_ONCE(!list_empty(&work->link));
  if (!delay) return queue_work_core(cpu, wq, work);
  dwork->wq = wq;
  dwork->cpu = cpu;
  // At jiffies 1000 a delay of 250 expires at 1250.
  timer->expires = jiffies + delay;
  if (cpu == WORK_CPU_UNBOUND)
    add_timer(timer);
  else
    add_timer_on(timer, cpu);
  return true;
}

// Runs after the grace period. The pending bit was taken in queue_rcu_work, so the item goes
// straight to queue_work_core with no second test.
void rcu_work_queue_now(struct rcu_entry *rcu) {
  struct rcu_work_item *rwork = container_of(rcu, struct rcu_work_item, rcu);
  unsigned long flags;
  local_irq_save(flags);
  queue_work_core(WORK_CPU_UNBOUND, rwork->wq, &rwork->work);
  local_irq_restore(flags);
}

} // namespace

// False means that the item was already pending or was refused. With interrupts off, no handler on
// this CPU can see the item pending yet on no list, a state in which work_grab_pending would keep
// retrying.
bool queue_work_on(int cpu, struct workqueue *wq, struct work_item *work) {
  unsigned long flags;
  local_irq_save(flags);
  bool queued = !work_test_and_set_pending(work) && queue_work_core(cpu, wq, work);
  local_irq_restore(flags);
  return queued;
}

bool queue_work_node(int node, struct workqueue *wq, struct work_item *work) {
  WARN_ON_ONCE(!wq_is_unbound(wq));
  return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}

// The timer's expiry passes on the ownership gained in queue_delayed_work_on; testing the pending
// bit again here would find it set and lose the item.
void delayed_work_timer_fn(struct wheel_timer *timer) {
  struct delayed_work_item *dwork = container_of(timer, struct delayed_work_item, timer);
  unsigned long flags;
  local_irq_save(flags);
  queue_work_core(dwork->cpu, dwork->wq, &dwork->work);
  local_irq_restore(flags);
}

// True means that the item was queued or its timer armed. An item already pending keeps its old
// expiry; mod_delayed_work_on is the call that changes it.
bool queue_delayed_work_on(int cpu, struct workqueue *wq, struct delayed_work_item *dwork, unsigned long delay) {
  unsigned long flags;
  local_irq_save(flags);
  bool queued = !work_test_and_set_pending(&dwork->work) && queue_delayed_work_core(cpu, wq, dwork, delay);
  local_irq_restore(flags);
  return queued;
}

bool queue_rcu_work(struct workqueue *wq, struct rcu_work_item *rwork) {
  if (work_test_and_set_pending(&rwork->work)) return false;
  // Written only after the pending bit is won, so a losing caller cannot redirect an item that is
  // already waiting for its grace period.
  rwork->wq = wq;
  call_rcu(&rwork->rcu, rcu_work_queue_now);
  return true;
}

// Returns 0 if the function has already run and 1 if it was queued. In the second case the
// caller's record must stay allocated until the item runs, and must not be passed in again while
// queued, since INIT_WORK rewrites it.
int execute_in_process_context(work_func_t fn, struct execute_work *ew) {
  if (!in_interrupt()) {
    fn(&ew->work);
    return 0;
  }
  INIT_WORK(&ew->work, fn);
  schedule_work(&ew->work);
  return 1;
}

int workqueue_run_on_every_cpu(work_func_t fn) {
  // One work item per online CPU: the one CPU here.
  struct work_item *works = (struct work_item *)kcalloc(1, sizeof(*works), GFP_KERNEL);
  if (!works) return -ENOMEM;
  INIT_WORK(&works[0], fn);
  queue_work_on(0, system_wq, &works[0]);
  // The array may be freed only after this wait, because the item lives inside it. The wait also
  // means the caller must be able to sleep.
  flush_work(&works[0]);
  kfree(works);
  return 0;
}

// ---- finishing items and the active limit ---------------------------------------------

void pool_workqueue_work_done(struct pool_workqueue *pwq, int color) {
  if (color != WORK_NO_COLOR) {
    pwq->in_flight[color]--;
    pwq->active--;
    // The freed place goes straight to the oldest inactive item. With a limit of 2 and two active,
    // finishing one leaves 1, and the activation brings it back to 2.
    if (!list_empty(&pwq->inactive_list) && pwq->active < pwq->active_limit) activate_first_inactive(pwq);
    // The last item of the colour being flushed disarms this pool workqueue. The lead flusher
    // wakes when the last armed pool workqueue has done the same.
    if (pwq->flushing_color == color && !pwq->in_flight[color]) {
      struct workqueue *wq = pwq->wq;
      pwq->flushing_color = -1;
      if (!--wq->flush_pending_count) complete(&wq->lead_flusher->done);
    }
  }
  // Comes last, since dropping the final reference may release the pool workqueue used above.
  pool_workqueue_put(pwq);
}

void pool_workqueue_apply_max_active(struct pool_workqueue *pwq) {
  struct workqueue *wq = pwq->wq;
  // A freezable workqueue goes through the update even when the limit is unchanged; others stop
  // here if there is nothing to do.
  if (!(wq->flags & WQ_FREEZE) && pwq->active_limit == wq->requested_max_active) return;
  unsigned long flags;
  local_irq_save(flags);
  pwq->active_limit = wq->requested_max_active;
  bool activated = false;
  // Raising the limit from 1 to 3 with one active and four inactive items activates two and leaves
  // two waiting. Lowering it stops nothing: active items run on and no others start until the
  // count falls below the limit.
  while (!list_empty(&pwq->inactive_list) && pwq->active < pwq->active_limit) {
    activate_first_inactive(pwq);
    activated = true;
  }
  // Activation moves items between lists without going through work_insert, so the wake-up that
  // function gives must be made here.
  if (activated) pool_wake_first_idle(pwq->pool);
  local_irq_restore(flags);
}

void pool_workqueue_link(struct pool_workqueue *pwq) {
  // An entry already on the list is left as it is, so linking twice does no harm.
  if (!list_empty(&pwq->wq_link)) return;
  // A newcomer takes the workqueue's present colour; otherwise the next flush would find it more
  // than one step behind, which flush_prepare_pool_workqueues warns about.
  pwq->queue_color = pwq->wq->queue_color;
  pool_workqueue_apply_max_active(pwq);
  list_add(&pwq->wq_link, &pwq->wq->pool_wq_list);
}

namespace {

// Out-of-range values are adjusted with a warning, not rejected: 0 becomes 1, and a value above
// WQ_MAX_ACTIVE becomes WQ_MAX_ACTIVE.
int clamp_max_active(int max_active, const char *name) {
  if (max_active < 1 || max_active > WQ_MAX_ACTIVE)
    pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n", max_active,
            name, 1, WQ_MAX_ACTIVE);
  return clamp(max_active, 1, WQ_MAX_ACTIVE);
}

// Every pool workqueue takes the requested limit; under the workqueue mutex.
void apply_max_active_all(struct workqueue *wq) {
  struct pool_workqueue *pwq;
  list_for_each_entry(pwq, &wq->pool_wq_list, wq_link) pool_workqueue_apply_max_active(pwq);
}

} // namespace

void workqueue_set_max_active(struct workqueue *wq, int max_active) {
  // A workqueue created with explicit ordering keeps its limit. One that is ordered merely because
  // it is unbound with a limit of 1 may be changed, and loses its ordered state below.
  if (WARN_ON(wq->flags & WQ_EXPLICIT_ORDER)) return;
  max_active = clamp_max_active(max_active, wq->name);
  mutex_lock(&wq->mutex);
  wq->flags &= ~WQ_STATE_ORDERED;
  wq->requested_max_active = max_active;
  apply_max_active_all(wq);
  mutex_unlock(&wq->mutex);
}

// ---- taking the pending state away ---------------------------------------------------

namespace {

// 1: the item was pending and is now the caller's; 0: it was idle and is
// now the caller's; both return with interrupts disabled (saved in
// *flags).  -EAGAIN: it is between states, try again; -ENOENT: another
// task is cancelling it.
int work_grab_pending(struct work_item *work, bool is_delayed, unsigned long *flags) {
  local_irq_save(*flags);
  // An armed timer means that the item is pending but on no list. Deleting the timer hands its
  // pending bit to the caller, so this is tried before the test-and-set, which would report the
  // item as already taken.
  if (is_delayed && del_timer(&to_delayed_work(work)->timer)) return 1;
  if (!work_test_and_set_pending(work)) return 0;

  struct wq_pool *pool = work_pool(work);
  if (pool) {
    struct pool_workqueue *pwq = work_pool_wq(work);
    if (pwq && pwq->pool == pool) {
      // pool_workqueue_work_done lowers the active count for a coloured item, so an inactive one
      // must be counted first. With one active at a limit of 1, the count goes to 2 and back to 1,
      // and no other item is let in by mistake.
      if (work_data(work) & WORK_INACTIVE) work_activate_inactive(work);
      list_del_init(&work->link);
      pool_workqueue_work_done(pwq, work_color(work_data(work)));
      // Done after the finishing step because that step needs the colour from the old data word,
      // which this store erases.
      work_set_pool_keep_pending(work, pool->id);
      return 1;
    }
  }
  local_irq_restore(*flags);
  if (work_is_cancelling(work)) return -ENOENT;
  cpu_relax();
  return -EAGAIN;
}

} // namespace

// True if the item was pending, or if another task is cancelling it, in which case nothing is
// queued. False means that it was idle and has now been queued. Interrupts stay off from the grab
// to the queueing, so no handler meets the item in between.
bool mod_delayed_work_on(int cpu, struct workqueue *wq, struct delayed_work_item *dwork, unsigned long delay) {
  unsigned long flags;
  int ret;
  do {
    ret = work_grab_pending(&dwork->work, true, &flags);
  } while (ret == -EAGAIN);
  if (ret >= 0) {
    queue_delayed_work_core(cpu, wq, dwork, delay);
    local_irq_restore(flags);
  }
  return ret != 0;
}

// Does not wait for a run already under way. True only if a pending item was taken back; an idle
// item has its pending bit set by the grab, so that bit must be cleared here too.
bool cancel_delayed_work(struct delayed_work_item *dwork) {
  unsigned long flags;
  int ret;
  do {
    ret = work_grab_pending(&dwork->work, true, &flags);
  } while (ret == -EAGAIN);
  if (ret < 0) return false;
  work_set_pool_clear_pending(&dwork->work, work_pool_id(&dwork->work));
  local_irq_restore(flags);
  return ret;
}

// ---- flushing an item ----------------------------------------------------------------

void flush_barrier_function(struct work_item *work) {
  // The barrier lives on the waiter's stack and may be gone as soon as the completion is
  // signalled, so nothing may touch it afterwards.
  complete(&container_of(work, struct flush_barrier, work)->done);
}

namespace {

// Warns where a task or workqueue that memory reclaim depends on would wait for a workqueue
// without WQ_MEM_RECLAIM, whose progress may itself need memory. A target with that flag needs no
// check, and workqueues marked WQ_LEGACY_QUEUE are exempt as the waiting side.
void flush_dependency_check(struct workqueue *target, struct work_item *work) {
  if (target->flags & WQ_MEM_RECLAIM) return;
  work_func_t fn = work ? work->function : nullptr;
  struct task_struct *cur = current_task;
  WARN_ONCE(cur->flags & PF_MEMALLOC, "workqueue: PF_MEMALLOC task %d(%s) is flushing !WQ_MEM_RECLAIM %s:%ps",
            cur->pid, cur->comm, target->name, (void *)fn);
  struct wq_worker *worker = current_wq_worker();
  if (!worker || !worker->current_pool_wq) return;
  struct workqueue *own = worker->current_pool_wq->wq;
  WARN_ONCE((own->flags & (WQ_MEM_RECLAIM | WQ_LEGACY_QUEUE)) == WQ_MEM_RECLAIM,
            "workqueue: WQ_MEM_RECLAIM %s:%ps is flushing !WQ_MEM_RECLAIM %s:%ps", own->name,
            (void *)worker->current_function, target->name, (void *)fn);
}

// Queues a barrier behind the item: at the head of the next items of the
// worker running it, or right after it on its list.  Interrupts off.
void flush_barrier_insert(struct pool_workqueue *pwq, struct flush_barrier *barr, struct work_item *target,
                          struct wq_worker *worker) {
  INIT_WORK(&barr->work, flush_barrier_function);
  // The barrier bypasses queue_work_core, so its pending bit is set by hand for work_set_pool_wq,
  // which warns without it.
  barr->work.data |= WORK_PENDING;
  init_completion(&barr->done);
  barr->task = current_task;

  // The special colour keeps the barrier out of the flush and active counts, so it can be neither
  // held back by the limit nor waited for by a workqueue flush.
  unsigned long flags = (unsigned long)WORK_NO_COLOR << WORK_COLOR_SHIFT;
  struct list_head *pos;
  if (worker) {
    pos = worker->next_items.next;
  } else {
    pos = target->link.next;
    // If A is already linked to barrier B, a new barrier N goes between them and takes over the
    // link: A, N, B, with A and N both marked. Without this, B would drop out of the chain when A
    // is moved.
    if (work_data(target) & WORK_LINKED) flags |= WORK_LINKED;
    WRITE_ONCE(target->data, work_data(target) | WORK_LINKED);
  }
  work_insert(pwq, &barr->work, pos, flags);
}

bool work_flush_core(struct work_item *work) {
  if (WARN_ON(!workqueue_online)) return false;
  if (WARN_ON(!work->function)) return false;

  // On the stack, which is sound because the function does not return before the barrier has run.
  struct flush_barrier barr;
  local_irq_disable();
  struct wq_pool *pool = work_pool(work);
  if (!pool) {
    local_irq_enable();
    return false;
  }
  struct wq_worker *worker = nullptr;
  // Two cases: a queued item has a pool workqueue in its data word and gets the barrier behind it
  // on the list; otherwise a worker may be running it, and the barrier goes to that worker. If
  // neither holds, there is nothing to wait for.
  struct pool_workqueue *pwq = work_pool_wq(work);
  if (pwq) {
    if (pwq->pool != pool) goto gone;
  } else {
    worker = pool_running_worker(pool, work);
    if (!worker) goto gone;
    pwq = worker->current_pool_wq;
  }
  flush_dependency_check(pwq->wq, work);
  flush_barrier_insert(pwq, &barr, work, worker);
  local_irq_enable();
  wait_for_completion(&barr.done);
  return true;
gone:
  local_irq_enable();
  return false;
}

} // namespace

bool flush_work(struct work_item *work) { return work_flush_core(work); }

bool flush_delayed_work(struct delayed_work_item *dwork) {
  local_irq_disable();
  // A timer still running is cut short and the item queued now, so the flush does not sit out the
  // remaining delay. Interrupts are enabled unconditionally afterwards, so the caller must have
  // them on.
  if (del_timer(&dwork->timer)) queue_work_core(dwork->cpu, dwork->wq, &dwork->work);
  local_irq_enable();
  return flush_work(&dwork->work);
}

// True when the item was pending; a run already under way is waited for
// all the same.
bool flush_rcu_work(struct rcu_work_item *rwork) {
  bool pending = work_pending(&rwork->work);
  // Until the grace period ends the item is on no list and flush_work would not find it. Waiting
  // for the outstanding RCU callbacks ensures that rcu_work_queue_now has run first.
  if (pending) rcu_barrier();
  flush_work(&rwork->work);
  return pending;
}

// ---- cancelling ----------------------------------------------------------------------

namespace {

// Lives on the sleeping canceller's stack and ties its wait entry to the item it waits for.
struct cancel_waiter {
  struct wait_entry entry;
  struct work_item *work;
};

// Only the wake-up for this item ends the wait.
int cancel_waiter_wake(struct wait_entry *entry, unsigned int mode, int sync, void *key) {
  struct cancel_waiter *w = container_of(entry, struct cancel_waiter, entry);
  // Returning 0 leaves the entry asleep and does not use up the single exclusive wake-up, so the
  // search goes on to a canceller of the right item.
  if (w->work != key) return 0;
  return autoremove_wake_function(entry, mode, sync, key);
}

// Grabs the item, marks it, waits out a run in progress, then makes it idle. Because pending is
// held throughout, an item that requeues itself fails to do so. Returns whether the item was
// pending at the grab; it may sleep.
bool work_cancel_sync_core(struct work_item *work, bool is_delayed) {
  unsigned long flags;
  int ret;
  do {
    ret = work_grab_pending(work, is_delayed, &flags);
    if (unlikely(ret == -ENOENT)) {
      // Another task cancels it: wait until that one is done.
      struct cancel_waiter w;
      init_wait_entry(&w.entry, 0);
      w.entry.wake_fn = cancel_waiter_wake;
      w.work = work;
      prepare_to_wait_exclusive(&cancel_wait_queue, &w.entry, TASK_UNINTERRUPTIBLE);
      // Checked again after joining the wait queue: if the other canceller finished in between,
      // its wake-up has already passed and sleeping would miss it.
      if (work_is_cancelling(work)) schedule();
      finish_wait(&cancel_wait_queue, &w.entry);
    }
  } while (ret < 0);

  work_mark_cancelling(work);
  local_irq_restore(flags);
  if (workqueue_online) work_flush_core(work);

  WARN_ON_ONCE(!(work_data(work) & WORK_PENDING));
  // Clears pending, cancelling and the pool id in one store. This comes before the wake-up, so the
  // woken canceller finds an item that it can take.
  WRITE_ONCE(work->data, WORK_DATA_IDLE);
  if (waitqueue_active(&cancel_wait_queue)) __wake_up(&cancel_wait_queue, TASK_NORMAL, 1, work);
  return ret;
}

} // namespace

bool cancel_work_sync(struct work_item *work) { return work_cancel_sync_core(work, false); }

bool cancel_delayed_work_sync(struct delayed_work_item *dwork) { return work_cancel_sync_core(&dwork->work, true); }

// ---- flushing a workqueue ------------------------------------------------------------

namespace {

// Arms the pool workqueues for a flush of `flush_color` and/or moves them
// to `queue_color` (-1: not that part).  True when some pool workqueue has
// items of the flush colour to wait for.  Under the workqueue mutex.
bool flush_prepare_pool_workqueues(struct workqueue *wq, int flush_color, int queue_color) {
  bool wait = false;
  if (flush_color >= 0) {
    WARN_ON_ONCE(wq->flush_pending_count);
    // The extra count held by this function keeps the total above zero while pool workqueues are
    // being armed. If the first one finishes its items before the second is armed, the count falls
    // from 2 to 1 and the lead is not woken early.
    wq->flush_pending_count = 1;
  }
  struct pool_workqueue *pwq;
  list_for_each_entry(pwq, &wq->pool_wq_list, wq_link) {
    local_irq_disable();
    if (flush_color >= 0) {
      WARN_ON_ONCE(pwq->flushing_color != -1);
      if (pwq->in_flight[flush_color]) {
        pwq->flushing_color = flush_color;
        wq->flush_pending_count++;
        wait = true;
      }
    }
    if (queue_color >= 0) {
      WARN_ON_ONCE(queue_color != next_color(pwq->queue_color));
      pwq->queue_color = queue_color;
    }
    local_irq_enable();
  }
  if (flush_color >= 0) {
    local_irq_disable();
    // Drops that extra count. If nothing was armed it goes from 1 to 0 and completes the lead
    // flusher here, so lead_flusher must be set before a call that passes a flush colour.
    if (!--wq->flush_pending_count) complete(&wq->lead_flusher->done);
    local_irq_enable();
  }
  return wait;
}

} // namespace

// Waits for items queued before the call by giving later ones a new colour. From flushing and
// queue colours 0, the first caller leads colour 0 and new items get 1; a second caller waits for
// 1 and new items get 2. Callers that find the ring full overflow and share the next free colour.
void flush_workqueue(struct workqueue *wq) {
  if (WARN_ON(!workqueue_online)) return;
  struct flush_waiter self;
  INIT_LIST_HEAD(&self.link);
  self.flushing_color = -1;
  init_completion(&self.done);

  mutex_lock(&wq->mutex);
  int next = next_color(wq->queue_color);
  // The colour after the current one is still being flushed when the ring is full; reusing it
  // would mix new items with those being waited for.
  if (next != wq->flushing_color) {
    // A colour is free: ours is the current one, new items get the next.
    WARN_ON_ONCE(!list_empty(&wq->flush_overflow_list));
    self.flushing_color = wq->queue_color;
    wq->queue_color = next;
    if (!wq->lead_flusher) {
      WARN_ON_ONCE(wq->flushing_color != self.flushing_color);
      wq->lead_flusher = &self;
      if (!flush_prepare_pool_workqueues(wq, wq->flushing_color, wq->queue_color)) {
        // Nothing of our colour in flight.
        wq->flushing_color = next;
        wq->lead_flusher = nullptr;
        mutex_unlock(&wq->mutex);
        return;
      }
    } else {
      WARN_ON_ONCE(wq->flushing_color == self.flushing_color);
      list_add_tail(&self.link, &wq->flush_wait_list);
      flush_prepare_pool_workqueues(wq, -1, wq->queue_color);
    }
  } else {
    // Every colour is in use: wait for one to come free.
    list_add_tail(&self.link, &wq->flush_overflow_list);
  }
  // Checked before the sleep, while the mutex is still held. There is no single item here, so the
  // function name in a warning is null.
  flush_dependency_check(wq, nullptr);
  mutex_unlock(&wq->mutex);

  wait_for_completion(&self.done);

  // The lead flusher hands the flush on to the waiters of later colours.
  if (READ_ONCE(wq->lead_flusher) != &self) return;
  mutex_lock(&wq->mutex);
  if (wq->lead_flusher != &self) goto out;
  WRITE_ONCE(wq->lead_flusher, nullptr);
  WARN_ON_ONCE(!list_empty(&self.link));
  WARN_ON_ONCE(wq->flushing_color != self.flushing_color);
  for (;;) {
    struct flush_waiter *waiter, *tmp;
    // Waiters are queued in colour order, so the walk can stop at the first different colour. The
    // safe variant is needed because a completed waiter may return and its stack record disappear.
    list_for_each_entry_safe(waiter, tmp, &wq->flush_wait_list, link) {
      if (waiter->flushing_color != wq->flushing_color) break;
      list_del_init(&waiter->link);
      complete(&waiter->done);
    }
    WARN_ON_ONCE(!list_empty(&wq->flush_overflow_list) && wq->flushing_color != next_color(wq->queue_color));
    wq->flushing_color = next_color(wq->flushing_color);

    if (!list_empty(&wq->flush_overflow_list)) {
      // A colour came free for the overflowed waiters.
      list_for_each_entry(tmp, &wq->flush_overflow_list, link) tmp->flushing_color = wq->queue_color;
      wq->queue_color = next_color(wq->queue_color);
      list_splice_tail_init(&wq->flush_overflow_list, &wq->flush_wait_list);
      flush_prepare_pool_workqueues(wq, -1, wq->queue_color);
    }
    if (list_empty(&wq->flush_wait_list)) {
      WARN_ON_ONCE(wq->flushing_color != wq->queue_color);
      break;
    }
    waiter = list_first_entry(&wq->flush_wait_list, struct flush_waiter, link);
    WARN_ON_ONCE(wq->flushing_color == wq->queue_color);
    WARN_ON_ONCE(wq->flushing_color != waiter->flushing_color);
    list_del_init(&waiter->link);
    wq->lead_flusher = waiter;
    // The next lead continues the cascade when its colour is done.
    if (flush_prepare_pool_workqueues(wq, wq->flushing_color, -1)) break;
    wq->lead_flusher = nullptr;
  }
out:
  mutex_unlock(&wq->mutex);
}

void drain_workqueue(struct workqueue *wq) {
  unsigned int tries = 0;
  mutex_lock(&wq->mutex);
  // Drains may nest: the first sets the flag and the last to finish clears it. In between,
  // queue_work_core refuses items that do not come from this workqueue's own.
  if (!wq->drain_depth++) wq->flags |= WQ_STATE_DRAINING;
  mutex_unlock(&wq->mutex);
reflush:
  // One flush is not enough, because running items may queue others with a later colour. The flush
  // is repeated until every pool workqueue is found with nothing active or inactive.
  flush_workqueue(wq);
  mutex_lock(&wq->mutex);
  struct pool_workqueue *pwq;
  list_for_each_entry(pwq, &wq->pool_wq_list, wq_link) {
    local_irq_disable();
    bool drained = !pwq->active && list_empty(&pwq->inactive_list);
    local_irq_enable();
    if (drained) continue;
    // Warns at try 10 and then at 100, 200 and so on up to 1000, after which it goes on trying
    // silently.
    if (++tries == 10 || (tries % 100 == 0 && tries <= 1000))
      pr_warn("workqueue %s: drain_workqueue() isn't complete after %u tries\n", wq->name, tries);
    mutex_unlock(&wq->mutex);
    goto reflush;
  }
  if (!--wq->drain_depth) wq->flags &= ~WQ_STATE_DRAINING;
  mutex_unlock(&wq->mutex);
}

// ---- creation and destruction --------------------------------------------------------

void workqueue_free_rcu(struct rcu_entry *rcu) {
  struct workqueue *wq = container_of(rcu, struct workqueue, rcu);
  // A per-CPU pool workqueue is freed together with its workqueue. Unbound ones are
  // reference-counted and are already released when this runs.
  if (!wq_is_unbound(wq) && wq->per_cpu_pool_wq) kmem_cache_free(pool_workqueue_cache, wq->per_cpu_pool_wq);
  workqueue_attrs_free(wq->requested_attrs);
  kfree(wq);
}

namespace {

// Makes the workqueue's pool workqueues; 0 or a negative error.
int pool_workqueues_alloc(struct workqueue *wq) {
  int highpri = (wq->flags & WQ_HIGH_PRIORITY) ? 1 : 0;
  if (!wq_is_unbound(wq)) {
    struct pool_workqueue *pwq = (struct pool_workqueue *)kmem_cache_zalloc(pool_workqueue_cache, GFP_KERNEL);
    if (!pwq) return -ENOMEM;
    wq->per_cpu_pool_wq = pwq;
    // Index 0 is the normal pool and 1 the high-priority one. The record is fully set up before it
    // is linked, because code walking the list reads its fields.
    pool_workqueue_init(pwq, wq, &cpu_pools[highpri]);
    mutex_lock(&wq->mutex);
    pool_workqueue_link(pwq);
    mutex_unlock(&wq->mutex);
    return 0;
  }
  if (wq->flags & WQ_STATE_ORDERED) {
    int ret = workqueue_attrs_apply(wq, ordered_wq_attrs[highpri]);
    // Ordering holds only with a single pool workqueue.
    WARN(!ret && (wq->pool_wq_list.next != &wq->default_pool_wq->wq_link ||
                  wq->pool_wq_list.prev != &wq->default_pool_wq->wq_link),
         "ordering guarantee broken for workqueue %s\n", wq->name);
    return ret;
  }
  return workqueue_attrs_apply(wq, unbound_std_attrs[highpri]);
}

// Drops the unbound workqueue's references on its pool workqueues.
void pool_workqueues_release(struct workqueue *wq) {
  unsigned long flags;
  local_irq_save(flags);
  // Both pointers are copied and cleared before the references are dropped, because the last drop
  // may free the workqueue itself. The two may name the same pool workqueue, which then holds one
  // reference for each.
  struct pool_workqueue *node = wq->node_pool_wq, *dfl = wq->default_pool_wq;
  wq->node_pool_wq = nullptr;
  wq->default_pool_wq = nullptr;
  pool_workqueue_put(node);
  pool_workqueue_put(dfl);
  local_irq_restore(flags);
}

// Undoes a half-built workqueue: its pool workqueues and the record.
void workqueue_unbuild(struct workqueue *wq) {
  if (wq->rescuer) {
    kthread_stop(wq->rescuer->task);
    kfree(wq->rescuer);
    wq->rescuer = nullptr;
  }
  // An unbound workqueue without a default pool workqueue has no release that would free it later,
  // so the record is freed here. It never reached all_workqueues, so no grace period is needed.
  if (!wq_is_unbound(wq) || !wq->default_pool_wq) {
    workqueue_free_rcu(&wq->rcu);
    return;
  }
  // The releases of the last pool workqueue free the record.
  pool_workqueues_release(wq);
}

} // namespace

struct workqueue *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...) {
  // Tested before the power-saving line below, so a workqueue that becomes unbound only through
  // wq_power_efficient is not made ordered, even with a limit of 1.
  if ((flags & WQ_UNBOUND_POOLS) && max_active == 1) flags |= WQ_STATE_ORDERED;
  if ((flags & WQ_POWER_SAVING) && wq_power_efficient) flags |= WQ_UNBOUND_POOLS;

  // Zeroed memory matters for flushing: both colours start at 0 and there is no lead flusher,
  // which is the resting state that flush_workqueue checks for.
  struct workqueue *wq = (struct workqueue *)kzalloc(sizeof(*wq), GFP_KERNEL);
  if (!wq) return nullptr;
  if (flags & WQ_UNBOUND_POOLS) {
    wq->requested_attrs = workqueue_attrs_alloc();
    if (!wq->requested_attrs) {
      kfree(wq);
      return nullptr;
    }
  }
  va_list args;
  va_start(args, max_active);
  vsnprintf(wq->name, sizeof(wq->name), fmt, args);
  va_end(args);

  // Zero asks for the default here, before the clamp would turn it into 1. The name is formatted
  // first because the clamp's warning prints it.
  max_active = max_active ? max_active : WQ_DFL_ACTIVE;
  max_active = clamp_max_active(max_active, wq->name);

  __mutex_init(&wq->mutex, "&wq->mutex", nullptr);
  INIT_LIST_HEAD(&wq->pool_wq_list);
  INIT_LIST_HEAD(&wq->all_link);
  INIT_LIST_HEAD(&wq->flush_wait_list);
  INIT_LIST_HEAD(&wq->flush_overflow_list);
  INIT_LIST_HEAD(&wq->rescue_requests);
  wq->flags = flags;
  wq->requested_max_active = max_active;

  if (pool_workqueues_alloc(wq)) goto fail;
  if (workqueue_online && rescuer_init(wq)) goto fail;
  if ((wq->flags & WQ_IN_SYSFS) && workqueue_device_add(wq)) goto fail;

  // Lock order is workqueue_pools_mutex, then the workqueue's own mutex, as in destroy_workqueue.
  mutex_lock(&workqueue_pools_mutex);
  mutex_lock(&wq->mutex);
  apply_max_active_all(wq);
  mutex_unlock(&wq->mutex);
  list_add_tail(&wq->all_link, &all_workqueues);
  mutex_unlock(&workqueue_pools_mutex);
  return wq;
fail:
  workqueue_unbuild(wq);
  return nullptr;
}

namespace {

// Expects an already drained workqueue. The default pool workqueue may hold more than one
// reference when idle, since node_pool_wq can point to it as well, so the reference test leaves it
// out.
bool pool_workqueue_busy(struct pool_workqueue *pwq) {
  for (int i = 0; i < WORK_NR_COLORS; i++)
    if (pwq->in_flight[i]) return true;
  if (pwq != pwq->wq->default_pool_wq && pwq->refs > 1) return true;
  return pwq->active || !list_empty(&pwq->inactive_list);
}

void pool_info_print(struct wq_pool *pool);
void pool_workqueue_state_print(struct pool_workqueue *pwq);

} // namespace

// Drains first, then stops the rescuer, then checks that nothing is left. If a pool workqueue is
// still busy, the workqueue is reported and stays allocated and listed, because freeing it would
// pull memory from under its items.
void destroy_workqueue(struct workqueue *wq) {
  workqueue_device_remove(wq);
  drain_workqueue(wq);

  if (wq->rescuer) {
    struct wq_worker *rescuer = wq->rescuer;
    local_irq_disable();
    // The pointer is cleared before the thread is stopped and its record freed, so a later look
    // finds null and not freed memory.
    wq->rescuer = nullptr;
    local_irq_enable();
    kthread_stop(rescuer->task);
    kfree(rescuer);
  }

  mutex_lock(&workqueue_pools_mutex);
  mutex_lock(&wq->mutex);
  struct pool_workqueue *pwq;
  list_for_each_entry(pwq, &wq->pool_wq_list, wq_link) {
    local_irq_disable();
    bool busy = pool_workqueue_busy(pwq);
    if (busy) {
      WARN_ON(true);
      pr_warn("%s: %s has the following busy pwq\n", "destroy_workqueue", wq->name);
      pool_workqueue_state_print(pwq);
    }
    local_irq_enable();
    if (busy) {
      mutex_unlock(&wq->mutex);
      mutex_unlock(&workqueue_pools_mutex);
      workqueue_busy_state_print();
      return;
    }
  }
  mutex_unlock(&wq->mutex);
  list_del_init(&wq->all_link);
  mutex_unlock(&workqueue_pools_mutex);

  if (!wq_is_unbound(wq)) {
    call_rcu(&wq->rcu, workqueue_free_rcu);
    return;
  }
  // The release of the last pool workqueue frees the workqueue.
  pool_workqueues_release(wq);
}

// ---- queries -------------------------------------------------------------------------

unsigned int work_busy(struct work_item *work) {
  unsigned int ret = 0;
  if (work_pending(work)) ret |= WORK_BUSY_PENDING;
  unsigned long flags;
  local_irq_save(flags);
  struct wq_pool *pool = work_pool(work);
  if (pool && pool_running_worker(pool, work)) ret |= WORK_BUSY_RUNNING;
  local_irq_restore(flags);
  return ret;
}

bool workqueue_congested(int cpu, struct workqueue *wq) {
  struct pool_workqueue *pwq = wq_is_unbound(wq) ? wq->node_pool_wq : wq->per_cpu_pool_wq;
  // Inactive items mean that the active limit has been reached. Read with no lock, so treat it as
  // a hint.
  return !list_empty(&pwq->inactive_list);
}

struct work_item *current_work(void) {
  struct wq_worker *worker = current_wq_worker();
  return worker ? worker->current_item : nullptr;
}

// Does nothing outside a worker. Text too long for the description field is cut off.
void set_worker_desc(const char *fmt, ...) {
  struct wq_worker *worker = current_wq_worker();
  if (!worker) return;
  va_list args;
  va_start(args, fmt);
  vsnprintf(worker->description, sizeof(worker->description), fmt, args);
  va_end(args);
}

bool current_worker_is_rescuer(void) {
  struct wq_worker *worker = current_wq_worker();
  return worker && worker->rescued_wq;
}

// ---- reports -------------------------------------------------------------------------

void worker_info_print(const char *log_lvl, struct task_struct *task) {
  if (!(task->flags & PF_WQ_WORKER)) return;
  // The task may be anything by now: read through fault-tolerant copies.
  auto *worker = (struct wq_worker *)kthread_data_probe(task);
  if (!worker) return;
  work_func_t fn = nullptr;
  struct pool_workqueue *pwq = nullptr;
  struct workqueue *wq = nullptr;
  char name[24] = {}, desc[24] = {};
  copy_from_kernel_nofault(&fn, &worker->current_function, sizeof(fn));
  copy_from_kernel_nofault(&pwq, &worker->current_pool_wq, sizeof(pwq));
  if (pwq) copy_from_kernel_nofault(&wq, &pwq->wq, sizeof(wq));
  // Copying one byte less than the zeroed buffer's size keeps the string terminated even if the
  // source is not.
  if (wq) copy_from_kernel_nofault(name, wq->name, sizeof(name) - 1);
  copy_from_kernel_nofault(desc, worker->description, sizeof(desc) - 1);
  if (!fn && !name[0] && !desc[0]) return;
  printk("%sWorkqueue: %s %ps", log_lvl, name, (void *)fn);
  // The description is left out when it merely repeats the workqueue's name.
  if (strcmp(name, desc)) pr_cont(" (%s)", desc);
  pr_cont("\n");
}

int task_comm_with_worker_desc(char *buf, size_t size, struct task_struct *task) {
  ssize_t off = strscpy(buf, task->comm, size);
  // The task's name did not fit: the buffer holds a cut-off copy and the negative error is
  // returned in place of a length.
  if (off < 0) return (int)off;
  mutex_lock(&worker_attach_mutex);
  if (task->flags & PF_WQ_WORKER) {
    auto *worker = (struct wq_worker *)kthread_data(task);
    if (worker && worker->pool) {
      local_irq_disable();
      if (worker->description[0])
        off += scnprintf(buf + off, size - (size_t)off, worker->current_item ? "+%s" : "-%s", worker->description);
      local_irq_enable();
    }
  }
  mutex_unlock(&worker_attach_mutex);
  return (int)off;
}

namespace {

void pool_info_print(struct wq_pool *pool) {
  pr_cont(" cpus=%*pbl", 1, &pool->attrs->cpumask);
  if (pool->node >= 0) pr_cont(" node=%d", pool->node);
  pr_cont(" flags=0x%x nice=%d", pool->flags, pool->attrs->nice);
}

void work_item_print(bool comma, struct work_item *work) {
  // A barrier would show the same function name whatever it waits for, so the pid of the waiting
  // task is printed. The record is still valid, because its owner sleeps until the barrier has
  // run.
  if (work->function == flush_barrier_function) {
    struct flush_barrier *barr = container_of(work, struct flush_barrier, work);
    pr_cont("%s BAR(%d)", comma ? "," : "", barr->task->pid);
  } else {
    pr_cont("%s %ps", comma ? "," : "", (void *)work->function);
  }
}

// Interrupts off.
void pool_workqueue_state_print(struct pool_workqueue *pwq) {
  struct wq_pool *pool = pwq->pool;
  printk(KERN_INFO "  pwq %d:", pool->id);
  pool_info_print(pool);
  pr_cont(" active=%d/%d refcnt=%d%s\n", pwq->active, pwq->active_limit, pwq->refs,
          !list_empty(&pwq->rescue_link) ? " MAYDAY" : "");

  bool in_flight = false, pending = false;
  struct wq_worker *worker;
  // A first pass finds out whether there is anything to list, so no empty heading is printed. The
  // pool is shared between workqueues, hence the comparison with pwq.
  for (auto &bucket : pool->running_hash)
    hlist_for_each_entry(worker, &bucket, hash_link) in_flight |= worker->current_pool_wq == pwq;
  if (in_flight) {
    bool comma = false;
    printk(KERN_INFO "    in-flight:");
    for (auto &bucket : pool->running_hash) {
      hlist_for_each_entry(worker, &bucket, hash_link) {
        if (worker->current_pool_wq != pwq) continue;
        pr_cont("%s %d%s:%ps", comma ? "," : "", worker->task->pid, worker->rescued_wq ? "(RESCUER)" : "",
                (void *)worker->current_function);
        struct work_item *work;
        list_for_each_entry(work, &worker->next_items, link) work_item_print(false, work);
        comma = true;
      }
    }
    pr_cont("\n");
  }
  struct work_item *work;
  list_for_each_entry(work, &pool->pending_list, link) pending |= work_pool_wq(work) == pwq;
  if (pending) {
    bool comma = false;
    printk(KERN_INFO "    pending:");
    list_for_each_entry(work, &pool->pending_list, link) {
      if (work_pool_wq(work) != pwq) continue;
      work_item_print(comma, work);
      // No comma follows a linked item, so a barrier reads as part of the item before it: A linked
      // to a barrier of task 12, then B, prints as "A BAR(12), B".
      comma = !(work_data(work) & WORK_LINKED);
    }
    pr_cont("\n");
  }
  if (!list_empty(&pwq->inactive_list)) {
    bool comma = false;
    // These are items held back by the active limit, not items waiting for a timer.
    printk(KERN_INFO "    delayed:");
    list_for_each_entry(work, &pwq->inactive_list, link) {
      work_item_print(comma, work);
      comma = !(work_data(work) & WORK_LINKED);
    }
    pr_cont("\n");
  }
}

void busy_pool_print(struct wq_pool *pool) {
  unsigned long flags;
  local_irq_save(flags);
  // The counts differ when at least one worker is not idle; a pool whose workers are all idle is
  // passed over.
  if (pool->worker_count != pool->idle_count) {
    printk(KERN_INFO "pool %d:", pool->id);
    pool_info_print(pool);
    // Whole seconds since the pool last made progress: 5400 ms prints as 5.
    pr_cont(" hung=%us workers=%d", jiffies_to_msecs(jiffies - pool->last_progress) / 1000, pool->worker_count);
    if (pool->managing_worker) pr_cont(" manager: %d", pool->managing_worker->task->pid);
    bool first = true;
    struct wq_worker *worker;
    list_for_each_entry(worker, &pool->idle_workers, link) {
      pr_cont(" %s%d", first ? "idle: " : "", worker->task->pid);
      first = false;
    }
    pr_cont("\n");
  }
  local_irq_restore(flags);
}

// Returning 0 tells idr_for_each to carry on with the next pool.
int busy_pool_print_one(int id, void *p, void *) {
  busy_pool_print((struct wq_pool *)p);
  return 0;
}

} // namespace

void workqueue_busy_state_print(void) {
  pr_info("Showing busy workqueues and worker pools:\n");
  rcu_read_lock();
  struct workqueue *wq;
  list_for_each_entry(wq, &all_workqueues, all_link) {
    struct pool_workqueue *pwq;
    bool idle = true;
    list_for_each_entry(pwq, &wq->pool_wq_list, wq_link) {
      if (pwq->active || !list_empty(&pwq->inactive_list)) idle = false;
    }
    if (idle) continue;
    pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
    list_for_each_entry(pwq, &wq->pool_wq_list, wq_link) {
      unsigned long flags;
      local_irq_save(flags);
      // Tested again with interrupts off, because the pool workqueue may have become idle since
      // the first look.
      if (pwq->active || !list_empty(&pwq->inactive_list)) pool_workqueue_state_print(pwq);
      local_irq_restore(flags);
    }
  }
  idr_for_each(&pool_id_map, busy_pool_print_one, nullptr);
  rcu_read_unlock();
}
