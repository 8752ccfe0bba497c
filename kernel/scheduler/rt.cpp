// The real-time class: FIFO and round-robin tasks, and tasks boosted into
// the real-time range by priority inheritance.  The most important queued
// priority (0 highest, 99 lowest) runs, first come first served within a
// priority; round-robin tasks also rotate after a slice.  Real-time run
// time is limited per period (950 ms of every second by default): a queue
// that used up its time is throttled until the period timer refills it.
// Each task group has its own queue, queued in its parent's through the
// group's entity, and its own run time within its parent's and the
// global limit.
#include "nolvo/kernel.h"
#include "nolvo/hrtimer.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/math64.h"
#include "nolvo/mutex.h"
#include "nolvo/posix-timers.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/sysctl.h"
#include "nolvo/timekeeping.h"
#include "sched_internal.h"

int sched_rt_period_us = 1000000;
int sched_rt_runtime_us = 950000;
int sched_rr_timeslice_ms = 100;
unsigned int rr_timeslice_ticks = 10;
struct rt_limit default_rt_limit;
struct rt_limit root_rt_limit;

static inline struct task_struct *rt_task_of(struct rt_entity *rt) {
  return container_of(rt, struct task_struct, rt);
}
#define for_each_rt_entity(e) for (; e; e = e->parent)

static inline bool rt_limits_on(void) { return READ_ONCE(sched_rt_runtime_us) >= 0; }

u64 bandwidth_to_ratio(u64 period, u64 runtime) {
  if (runtime == RT_RUNTIME_UNLIMITED) return BW_UNIT;
  if (!period) return 0;
  return div64_u64(runtime << BW_SHIFT, period);
}

u64 rt_global_ratio(void) {
  if (sched_rt_runtime_us < 0) return BW_UNIT;
  return bandwidth_to_ratio((u64)sched_rt_period_us * NSEC_PER_USEC, (u64)sched_rt_runtime_us * NSEC_PER_USEC);
}

// ---- entities -------------------------------------------------------------------------

static int entity_prio(struct rt_entity *e) {
  return e->own_queue ? e->own_queue->top_prio : rt_task_of(e)->active_prio;
}
static u32 entity_task_count(struct rt_entity *e) { return e->own_queue ? e->own_queue->task_count : 1; }
static u32 entity_rr_count(struct rt_entity *e) {
  if (e->own_queue) return e->own_queue->rr_task_count;
  return rt_task_of(e)->policy == SCHED_RR;
}
// Queued through priority inheritance: a task running above its own
// priority, or a group with such members.
static bool entity_boosted(struct rt_entity *e) {
  if (e->own_queue) return e->own_queue->boosted_count != 0;
  struct task_struct *p = rt_task_of(e);
  return p->active_prio != p->base_prio;
}

void rt_entity_clear(struct rt_entity *rt) {
  INIT_LIST_HEAD(&rt->run_link);
  rt->rt_ticks = 0;
  rt->rt_ticks_stamp = 0;
  rt->rr_slice = rr_timeslice_ticks;
  rt->queued = rt->listed = 0;
  rt->unwind = nullptr;
  rt->parent = nullptr;
  rt->queue = &runqueue.rt_queue;
  rt->own_queue = nullptr;
}

// ---- the root queue's place in the run queue -------------------------------------------

static inline bool queue_held_back(const struct rt_queue *q) { return q->throttled && !q->boosted_count; }

static void root_off_top(struct run_queue *rq) {
  struct rt_queue *q = &rq->rt_queue;
  if (!q->on_top) return;
  rq->runnable_count -= q->task_count;
  q->on_top = 0;
}

// The frequency governor hears of it whenever the queue may run.
static void root_on_top(struct run_queue *rq) {
  struct rt_queue *q = &rq->rt_queue;
  if (q->on_top || queue_held_back(q)) return;
  if (q->task_count) {
    rq->runnable_count += q->task_count;
    q->on_top = 1;
  }
  cpufreq_update_util(rq, 0);
}

// ---- the period timer -------------------------------------------------------------------

static void rt_period_timer_start(struct rt_limit *limit) {
  if (!rt_limits_on() || limit->runtime == RT_RUNTIME_UNLIMITED || limit->refill_active) return;
  limit->refill_active = 1;
  // Due at once, then every period.
  struct hrtimer *timer = &limit->refill_timer;
  hrtimer_forward(timer, timer->hrt_base->get_time(), 0);
  hrtimer_start(timer, hrtimer_get_expires(timer), HRT_ABS | HRT_PINNED | HRT_HARD);
}

static void path_off(struct run_queue *rq, struct rt_entity *e, int flags);
static void entity_enqueue(struct rt_entity *e, int flags);

// A group entity's whole path put back after its queue was throttled or
// refilled: the entity itself stays off while its queue is held back,
// the groups above stay queued while they hold tasks.
static void rt_group_path_requeue(struct run_queue *rq, struct rt_entity *ge) {
  path_off(rq, ge, 0);
  for (struct rt_entity *e = ge; e; e = e->parent) entity_enqueue(e, 0);
  root_on_top(rq);
}

static struct rt_entity *rt_queue_entity(struct rt_queue *q) {
  return q->owner_group ? q->owner_group->rt_entities : nullptr;
}

// A queue that may run again: back on top (or into its parent's queue),
// preempting a less important task.
static void rt_queue_requeue(struct run_queue *rq, struct rt_queue *q) {
  if (!q->task_count) return;
  struct rt_entity *ge = rt_queue_entity(q);
  if (ge)
    rt_group_path_requeue(rq, ge);
  else
    root_on_top(rq);
  if (rq->running && q->top_prio < rq->running->active_prio) resched_current(rq);
}

// The queue a bandwidth belongs to: the root queue's, or its group's.
static struct rt_queue *rt_limit_queue(struct rt_limit *limit) {
  if (limit == &root_rt_limit) return &runqueue.rt_queue;
  return container_of(limit, struct task_group, rt_limit)->rt_queues;
}

// One refill of the queue the bandwidth owns, `overrun` periods on: true
// when the period was idle (the timer may stop).
static bool rt_period_refill(struct rt_limit *limit, u64 overrun) {
  struct run_queue *rq = &runqueue;
  struct rt_queue *q = rt_limit_queue(limit);
  bool idle = true, throttled = false;
  if (q->owner_limit == limit) {
    if (q->allowed_time != RT_RUNTIME_UNLIMITED) q->allowed_time = limit->runtime;
    if (q->used_time || q->task_count) {
      bool requeue = false;
      runqueue_clock_update(rq);
      if (q->used_time) {
        u64 runtime = q->allowed_time;
        q->used_time -= min(q->used_time, overrun * runtime);
        if (q->throttled && q->used_time < runtime) {
          q->throttled = 0;
          requeue = true;
          // The idle task's coming switch must read the clock afresh.
          if (q->task_count && rq->running == rq->idle_task_ref) rq->clock_flags &= ~1u;
        }
        if (q->used_time || q->task_count) idle = false;
      } else {
        idle = false;
        if (!q->throttled) requeue = true;
      }
      if (q->throttled) throttled = true;
      if (requeue) rt_queue_requeue(rq, q);
    }
  }
  if (!throttled && (!rt_limits_on() || limit->runtime == RT_RUNTIME_UNLIMITED)) return true;
  return idle;
}

static enum hrtimer_restart rt_period_timer_expired(struct hrtimer *timer) {
  struct rt_limit *limit = container_of(timer, struct rt_limit, refill_timer);
  bool idle = false;
  for (;;) {
    u64 overrun = hrtimer_forward(timer, timer->hrt_base->get_time(), (s64)limit->period);
    if (!overrun) break;
    idle = rt_period_refill(limit, overrun);
  }
  if (idle) limit->refill_active = 0;
  return idle ? HRT_NORESTART : HRT_RESTART;
}

void rt_bandwidth_init(struct rt_limit *limit, u64 period, u64 runtime) {
  limit->period = period;
  limit->runtime = runtime;
  hrtimer_init(&limit->refill_timer, CLOCK_MONOTONIC, HRT_REL | HRT_HARD);
  limit->refill_timer.callback = rt_period_timer_expired;
  limit->refill_active = 0;
}

bool rt_bandwidth_accountable(struct rt_queue *q) {
  struct rt_limit *limit = q->owner_limit;
  return limit->refill_active || q->used_time < limit->runtime;
}

void rt_queue_init(struct rt_queue *q, struct run_queue *rq, struct rt_limit *limit) {
  for (auto &list : q->prio_lists) INIT_LIST_HEAD(&list);
  for (auto &word : q->prio_bitmap) word = 0;
  __set_bit(RT_PRIO_LISTS, q->prio_bitmap);
  q->task_count = q->rr_task_count = 0;
  q->top_prio = RT_PRIO_LISTS;
  q->on_top = 0;
  q->throttled = 0;
  q->used_time = 0;
  q->allowed_time = limit->runtime;
  q->boosted_count = 0;
  q->owner_rq = rq;
  q->owner_group = nullptr;
  q->owner_limit = limit;
}

// ---- enqueue and dequeue ------------------------------------------------------------------

// A requeue that must keep its place in its list: save (restore) without move.
static inline bool keeps_position(int flags) { return (flags & (DEQUEUE_SAVE | ENQUEUE_MOVE)) == DEQUEUE_SAVE; }

static void entity_unlink(struct rt_entity *e, int prio) {
  struct rt_queue *q = e->queue;
  list_del_init(&e->run_link);
  if (prio < RT_PRIO_LISTS && list_empty(&q->prio_lists[prio])) __clear_bit((unsigned int)prio, q->prio_bitmap);
  e->listed = 0;
}

static void entity_enqueue(struct rt_entity *e, int flags) {
  struct rt_queue *q = e->queue, *own = e->own_queue;
  int prio = entity_prio(e);
  // A group whose queue may not run, or has nothing, stays off.
  if (own && (queue_held_back(own) || !own->task_count)) {
    if (e->listed) entity_unlink(e, prio);
    return;
  }
  if (WARN_ON_ONCE(prio < 0 || prio >= RT_PRIO_LISTS)) prio = RT_PRIO_LISTS - 1;
  if (!keeps_position(flags)) {
    if (flags & ENQUEUE_HEAD)
      list_add(&e->run_link, &q->prio_lists[prio]);
    else
      list_add_tail(&e->run_link, &q->prio_lists[prio]);
    __set_bit((unsigned int)prio, q->prio_bitmap);
    e->listed = 1;
  }
  e->queued = 1;
  q->task_count += entity_task_count(e);
  q->rr_task_count += entity_rr_count(e);
  if (prio < q->top_prio) q->top_prio = prio;
  if (entity_boosted(e)) q->boosted_count++;
  rt_period_timer_start(q->owner_limit);
}

static void entity_dequeue(struct rt_entity *e, int flags) {
  struct rt_queue *q = e->queue;
  int prio = entity_prio(e);
  if (!keeps_position(flags) && e->listed) entity_unlink(e, prio);
  e->queued = 0;
  q->task_count -= entity_task_count(e);
  q->rr_task_count -= entity_rr_count(e);
  if (!q->task_count)
    q->top_prio = RT_PRIO_LISTS;
  else if (prio == q->top_prio)
    q->top_prio = (int)find_first_bit(q->prio_bitmap, RT_PRIO_LISTS + 1);
  if (entity_boosted(e)) q->boosted_count--;
}

// Takes the task's whole path off, from the top down.
static void path_off(struct run_queue *rq, struct rt_entity *e, int flags) {
  struct rt_entity *top = nullptr;
  for_each_rt_entity(e) {
    e->unwind = top;
    top = e;
  }
  root_off_top(rq);
  for (e = top; e; e = e->unwind)
    if (e->queued) entity_dequeue(e, flags);
}

void rt_enqueue_task(struct run_queue *rq, struct task_struct *p, int flags) {
  struct rt_entity *e = &p->rt;
  if (flags & ENQUEUE_WAKEUP) e->rt_ticks = 0;
  path_off(rq, e, flags);
  for_each_rt_entity(e) entity_enqueue(e, flags);
  root_on_top(rq);
}

void rt_dequeue_task(struct run_queue *rq, struct task_struct *p, int flags) {
  rt_update_curr(rq);
  path_off(rq, &p->rt, flags);
  // The groups above keep their place while they still hold tasks.
  for (struct rt_entity *e = p->rt.parent; e; e = e->parent)
    if (e->own_queue->task_count) entity_enqueue(e, flags);
  root_on_top(rq);
}

// ---- picking --------------------------------------------------------------------------------

void rt_set_next_task(struct run_queue *rq, struct task_struct *p, bool first) { p->fair.run_start = rq->task_clock; }

struct task_struct *rt_pick_next_task(struct run_queue *rq) {
  struct rt_queue *q = &rq->rt_queue;
  if (!q->on_top) return nullptr;
  struct rt_entity *e;
  do {
    unsigned int idx = (unsigned int)find_first_bit(q->prio_bitmap, RT_PRIO_LISTS + 1);
    BUG_ON(idx >= RT_PRIO_LISTS);
    e = list_first_entry(&q->prio_lists[idx], struct rt_entity, run_link);
    q = e->own_queue;
  } while (q);
  struct task_struct *p = rt_task_of(e);
  rt_set_next_task(rq, p, true);
  return p;
}

void rt_put_prev_task(struct run_queue *rq, struct task_struct *p) { rt_update_curr(rq); }

// The path's entities go to the tail of their lists (or the head).
static void rt_requeue_path(struct rt_entity *e, bool head) {
  for_each_rt_entity(e) {
    if (!e->listed) continue;
    struct list_head *list = &e->queue->prio_lists[entity_prio(e)];
    if (head)
      list_move(&e->run_link, list);
    else
      list_move_tail(&e->run_link, list);
  }
}

void rt_yield_task(struct run_queue *rq) { rt_requeue_path(&rq->running->rt, false); }

// ---- preemption -----------------------------------------------------------------------------

// Only a more important priority preempts; equal ones wait their turn.
void rt_check_preempt(struct run_queue *rq, struct task_struct *p, int wake_flags) {
  if (p->active_prio < rq->running->active_prio) resched_current(rq);
}

void rt_switched_to(struct run_queue *rq, struct task_struct *p) {
  if (p->queued_state != 1 || rq->running == p) return;
  if (p->active_prio < rq->running->active_prio) resched_current(rq);
}

void rt_prio_changed(struct run_queue *rq, struct task_struct *p, int old_prio) {
  if (p->queued_state != 1) return;
  if (rq->running == p) {
    if (old_prio < p->active_prio) resched_current(rq);
  } else if (p->active_prio < rq->running->active_prio) {
    resched_current(rq);
  }
}

// ---- accounting -----------------------------------------------------------------------------

static bool printed_throttling;

// True when the queue ran over its limit (it is then throttled and off).
static bool rt_over_limit(struct run_queue *rq, struct rt_queue *q) {
  struct rt_limit *limit = q->owner_limit;
  if (q->throttled) return !q->boosted_count;
  if (q->allowed_time >= limit->period) return false;
  if (q->used_time <= q->allowed_time) return false;
  if (limit->runtime) {
    q->throttled = 1;
    if (!printed_throttling) {
      printed_throttling = true;
      printk_deferred_output("sched: RT throttling activated\n");
    }
  } else {
    // The queue only ran through boosting.
    q->used_time = 0;
  }
  if (!queue_held_back(q)) return false;
  struct rt_entity *ge = rt_queue_entity(q);
  if (ge) {
    rt_group_path_requeue(rq, ge);
  } else {
    root_off_top(rq);
    cpufreq_update_util(rq, 0);
  }
  return true;
}

void rt_update_curr(struct run_queue *rq) {
  struct task_struct *curr = rq->running;
  if (!curr || curr->class_ops != &realtime_class) return;
  u64 now = rq->task_clock;
  s64 delta = (s64)(now - curr->fair.run_start);
  if (delta <= 0) return;
  curr->fair.total_runtime += (u64)delta;
  cputime_runtime_charge(curr, (u64)delta);
  curr->fair.run_start = now;
  if (!rt_limits_on()) return;
  for (struct rt_entity *e = &curr->rt; e; e = e->parent) {
    struct rt_queue *q = e->queue;
    if (q->allowed_time == RT_RUNTIME_UNLIMITED) continue;
    q->used_time += (u64)delta;
    if (rt_over_limit(rq, q)) resched_current(rq);
  }
}

// ---- the tick -------------------------------------------------------------------------------

// The run-time limit: once the task has run its limit's worth of ticks
// since it last slept, the CPU-timer code checks its limits at once.
static void rt_runtime_watchdog(struct task_struct *p) {
  struct signal_group *sig = p->signal_group_ref;
  if (!sig) return;
  unsigned long soft = READ_ONCE(sig->rlimits[RLIMIT_RTTIME].rlim_cur);
  if (soft == RLIM_INFINITY) return;
  if (p->rt.rt_ticks_stamp != jiffies) {
    p->rt.rt_ticks++;
    p->rt.rt_ticks_stamp = jiffies;
  }
  unsigned long hard = READ_ONCE(sig->rlimits[RLIMIT_RTTIME].rlim_max);
  unsigned long limit = min(soft, hard);
  if (p->rt.rt_ticks > DIV_ROUND_UP(limit, USEC_PER_SEC / HZ)) cpu_timers_check_now(p);
}

void rt_task_tick(struct run_queue *rq, struct task_struct *p, int queued) {
  rt_update_curr(rq);
  rt_runtime_watchdog(p);
  if (p->policy != SCHED_RR) return;
  if (--p->rt.rr_slice) return;
  p->rt.rr_slice = rr_timeslice_ticks;
  // Rotated only when another entity shares a list on the path.
  for (struct rt_entity *e = &p->rt; e; e = e->parent) {
    if (e->run_link.prev != e->run_link.next) {
      rt_requeue_path(&p->rt, false);
      resched_current(rq);
      return;
    }
  }
}

unsigned int rt_rr_interval(struct run_queue *rq, struct task_struct *p) {
  return p->policy == SCHED_RR ? rr_timeslice_ticks : 0;
}

// ---- settings -------------------------------------------------------------------------------

#define RT_MAX_RUNTIME_NS (1ULL << 44)

static DEFINE_MUTEX(rt_settings_mutex);
static DEFINE_MUTEX(rr_settings_mutex);

// The settings themselves: a positive period and a runtime (or -1) within
// it.  Only -1 means unlimited: any other negative runtime is refused, as
// its nanosecond value is past every limit.
static int rt_global_check(void) {
  if (sched_rt_period_us <= 0) return -EINVAL;
  if (sched_rt_runtime_us != -1 && (sched_rt_runtime_us > sched_rt_period_us ||
                                    (u64)(s64)sched_rt_runtime_us * NSEC_PER_USEC >= RT_MAX_RUNTIME_NS))
    return -EINVAL;
  return 0;
}

// ---- task groups ----------------------------------------------------------------------------

static DEFINE_MUTEX(rt_constraints_mutex);

struct rt_limit *rt_group_limit(struct task_group *tg) { return tg == &root_group ? &root_rt_limit : &tg->rt_limit; }

void rt_group_alloc(struct task_group *tg, struct task_group *parent) {
  struct rt_queue *q = &tg->rt_queue_slot;
  struct rt_entity *e = &tg->rt_entity_slot;
  rt_bandwidth_init(&tg->rt_limit, default_rt_limit.period, 0);
  rt_queue_init(q, &runqueue, &tg->rt_limit);
  q->owner_group = tg;
  rt_entity_clear(e);
  e->queue = parent->rt_queues;
  e->own_queue = q;
  e->parent = parent->rt_entities;
  tg->rt_queues = q;
  tg->rt_entities = e;
}

void rt_group_free(struct task_group *tg) { hrtimer_cancel(&tg->rt_limit.refill_timer); }

// A task's real-time entity follows its group (called with interrupts off).
void rt_task_change_group(struct task_struct *p) {
  struct task_group *tg = task_group_of(p);
  p->rt.queue = tg->rt_queues;
  p->rt.parent = tg->rt_entities;
}

bool rt_group_can_attach(struct task_group *tg, struct task_struct *p) {
  return !(p->active_prio < RT_PRIO_LISTS && rt_group_limit(tg)->runtime == 0);
}

// Whether any thread of the group has a real-time policy (a settings
// write, not a hot path: every thread is looked at).
static bool rt_group_has_rt_tasks(struct task_group *tg) {
  if (tg == &root_group) return false;
  bool found = false;
  rcu_read_lock();
  struct task_struct *g;
  list_for_each_entry(g, &init_task.all_tasks_link, all_tasks_link) {
    if (!g->signal_group_ref) continue;
    struct task_struct *p;
    list_for_each_entry(p, &g->signal_group_ref->threads, signal_thread_link) {
      if (task_group_of(p) == tg && (p->policy == SCHED_FIFO || p->policy == SCHED_RR)) found = true;
    }
  }
  rcu_read_unlock();
  return found;
}

// The group tree with one group's values replaced (none when `changed`
// is null): every group within its period and the global ratio, and its
// children's ratios within its own.
struct rt_schedulable_walk {
  struct task_group *changed;
  u64 period, runtime;
};

static void rt_walk_values(struct rt_schedulable_walk *w, struct task_group *tg, u64 *period, u64 *runtime) {
  struct rt_limit *limit = rt_group_limit(tg);
  *period = tg == w->changed ? w->period : limit->period;
  *runtime = tg == w->changed ? w->runtime : limit->runtime;
}

static int rt_group_schedulable(struct task_group *tg, void *data) {
  struct rt_schedulable_walk *w = (struct rt_schedulable_walk *)data;
  u64 period, runtime;
  rt_walk_values(w, tg, &period, &runtime);
  if (runtime != RT_RUNTIME_UNLIMITED && runtime > period) return -EINVAL;
  if (rt_limits_on() && !runtime && rt_group_limit(tg)->runtime && rt_group_has_rt_tasks(tg)) return -EBUSY;
  u64 total = bandwidth_to_ratio(period, runtime);
  if (total > rt_global_ratio()) return -EINVAL;
  u64 sum = 0;
  struct task_group *child;
  list_for_each_entry(child, &tg->child_list, sibling_link) {
    rt_walk_values(w, child, &period, &runtime);
    sum += bandwidth_to_ratio(period, runtime);
  }
  return sum > total ? -EINVAL : 0;
}

static int rt_groups_check_with(struct task_group *changed, u64 period, u64 runtime) {
  struct rt_schedulable_walk w = {changed, period, runtime};
  return task_group_tree_walk(&root_group, rt_group_schedulable, task_group_walk_nop, &w);
}

// The group tree under the new global limit.
static int rt_groups_check(void) {
  mutex_lock(&rt_constraints_mutex);
  int ret = rt_groups_check_with(nullptr, 0, 0);
  mutex_unlock(&rt_constraints_mutex);
  return ret;
}

static int rt_group_set_bandwidth(struct task_group *tg, u64 period, u64 runtime) {
  if (tg == &root_group && runtime == 0) return -EINVAL;
  if (!period) return -EINVAL;
  if (runtime != RT_RUNTIME_UNLIMITED && runtime >= RT_MAX_RUNTIME_NS) return -EINVAL;
  mutex_lock(&rt_constraints_mutex);
  int ret = rt_groups_check_with(tg, period, runtime);
  if (!ret) {
    struct rt_limit *limit = rt_group_limit(tg);
    unsigned long flags;
    local_irq_save(flags);
    limit->period = period;
    limit->runtime = runtime;
    tg->rt_queues->allowed_time = runtime;
    local_irq_restore(flags);
  }
  mutex_unlock(&rt_constraints_mutex);
  return ret;
}

int rt_group_set_runtime(struct task_group *tg, s64 runtime_us) {
  s32 us = (s32)runtime_us;
  u64 runtime = us < 0 ? RT_RUNTIME_UNLIMITED : (u64)us * NSEC_PER_USEC;
  return rt_group_set_bandwidth(tg, rt_group_limit(tg)->period, runtime);
}

int rt_group_set_period(struct task_group *tg, u64 period_us) {
  if (period_us > ~0ULL / NSEC_PER_USEC) return -EINVAL;
  return rt_group_set_bandwidth(tg, period_us * NSEC_PER_USEC, rt_group_limit(tg)->runtime);
}

s64 rt_group_runtime(struct task_group *tg) {
  u64 runtime = rt_group_limit(tg)->runtime;
  return runtime == RT_RUNTIME_UNLIMITED ? -1 : (s64)(runtime / NSEC_PER_USEC);
}

u64 rt_group_period(struct task_group *tg) { return rt_group_limit(tg)->period / NSEC_PER_USEC; }

static int rt_sysctl_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  mutex_lock(&rt_settings_mutex);
  int old_period = sched_rt_period_us, old_runtime = sched_rt_runtime_us;
  int ret = proc_dointvec(entry, write, buffer, lenp, ppos);
  if (!ret && write) {
    ret = rt_global_check();
    if (!ret) ret = dl_global_validate();
    if (!ret) ret = rt_groups_check();
    if (!ret) {
      unsigned long flags;
      local_irq_save(flags);
      default_rt_limit.period = (u64)sched_rt_period_us * NSEC_PER_USEC;
      default_rt_limit.runtime =
          sched_rt_runtime_us < 0 ? RT_RUNTIME_UNLIMITED : (u64)sched_rt_runtime_us * NSEC_PER_USEC;
      local_irq_restore(flags);
      dl_global_apply();
    }
  }
  if (ret) {
    sched_rt_period_us = old_period;
    sched_rt_runtime_us = old_runtime;
  }
  mutex_unlock(&rt_settings_mutex);
  return ret;
}

static int rr_sysctl_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  mutex_lock(&rr_settings_mutex);
  int ret = proc_dointvec(entry, write, buffer, lenp, ppos);
  if (!ret && write)
    rr_timeslice_ticks =
        sched_rr_timeslice_ms <= 0 ? 10 : (unsigned int)__msecs_to_jiffies((unsigned int)sched_rr_timeslice_ms);
  mutex_unlock(&rr_settings_mutex);
  return ret;
}

struct sysctl_table sched_rt_sysctls[] = {
    {.name = "sched_rt_period_us", .data = &sched_rt_period_us, .maxlen = sizeof(int), .mode = 0644,
     .handler = rt_sysctl_handler},
    {.name = "sched_rt_runtime_us", .data = &sched_rt_runtime_us, .maxlen = sizeof(int), .mode = 0644,
     .handler = rt_sysctl_handler},
    {.name = "sched_rr_timeslice_ms", .data = &sched_rr_timeslice_ms, .maxlen = sizeof(int), .mode = 0644,
     .handler = rr_sysctl_handler},
    {.name = "sched_cfs_bandwidth_slice_us", .data = &sched_cfs_bandwidth_slice_us, .maxlen = sizeof(int),
     .mode = 0644, .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ONE},
    {.name = "sched_deadline_period_max_us", .data = &sched_deadline_period_max_us, .maxlen = sizeof(int),
     .mode = 0644, .handler = proc_dointvec},
    {.name = "sched_deadline_period_min_us", .data = &sched_deadline_period_min_us, .maxlen = sizeof(int),
     .mode = 0644, .handler = proc_dointvec},
    {},
};

static int __init sched_sysctls_register(void) {
  return register_sysctl("kernel", sched_rt_sysctls) ? 0 : -ENOMEM;
}
late_initcall(sched_sysctls_register);
