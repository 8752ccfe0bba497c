// The deadline class: tasks with a reservation of `budget` ns of CPU time
// in every period, to be used before a relative deadline, run earliest
// deadline first.  A task that used up its budget is throttled until its
// next period, when its replenishment timer refills it (a constant
// bandwidth server).  Admission keeps the admitted reservations within the
// global real-time limit; a reclaiming task consumes its budget more
// slowly while other reservations are idle.
#include "nolvo/kernel.h"
#include "nolvo/hrtimer.h"
#include "nolvo/math64.h"
#include "nolvo/printk.h"
#include "nolvo/rbtree.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "sched_internal.h"

// Schedules reservations by absolute deadline and keeps the books on their bandwidth. dl_admission
// books a reservation's share, dl_enqueue_task puts the entity into a tree ordered by deadline,
// and dl_pick_next_task runs the leftmost one. dl_update_curr charges run time to budget_left; at
// zero the entity leaves the tree until replenish_timer refills it, or is refilled at once. Three
// sums follow a reservation: admitted, assigned_bw and active_bw, and zero_lag_timer delays the
// removal of a sleeper's or leaver's share. Each armed timer holds a task reference, dropped by
// its callback or by whoever cancels it in time.
int sched_deadline_period_max_us = 1 << 22;
// Both limits are in microseconds, here 100 us and about 4.2 s; dl_params_valid holds the period
// against them.
int sched_deadline_period_min_us = 100;

// The default deadline bandwidth: the real-time settings' period and runtime.
static struct {
  u64 period, runtime;
} default_dl_limit;

static inline struct task_struct *dl_task_of(struct dl_entity *dl) {
  return container_of(dl, struct task_struct, dl);
}
// The signed difference keeps the order right when the clock wraps, as long as the two times are
// less than 2^63 ns apart.
static inline bool dl_time_before(u64 a, u64 b) { return (s64)(a - b) < 0; }
// Normally param_source points to the entity itself. While boosted it points to another entity,
// whose budget, deadline and period are then used for refills.
static inline bool dl_boosted(const struct dl_entity *dl) { return dl->param_source != dl; }
static inline bool dl_in_tree(const struct dl_entity *dl) { return !RB_EMPTY_NODE(&dl->tree_node); }
// The start of the entity's next period on the run-queue clock.
static inline u64 dl_next_period(const struct dl_entity *dl) {
  // The deadline less its relative part is the start of the current period: deadline 130, relative
  // deadline 30 and period 100 give a start of 100 and a next period at 200.
  return dl->abs_deadline - dl->rel_deadline + dl->period_len;
}

static bool dl_printed_lag, dl_printed_deboost;

// ---- bandwidth bookkeeping ------------------------------------------------------------

static inline void bw_add(u64 *sum, u64 bw) { *sum += bw; }
// Stops at zero, since a wrapped sum would look like an enormous load.
static inline void bw_sub(u64 *sum, u64 bw) { *sum = *sum > bw ? *sum - bw : 0; }
// The running bandwidth changes the load the frequency governor sees.
static inline void active_add(struct dl_queue *q, u64 bw) {
  bw_add(&q->active_bw, bw);
  cpufreq_update_util(container_of(q, struct run_queue, dl_queue), 0);
}
static inline void active_sub(struct dl_queue *q, u64 bw) {
  bw_sub(&q->active_bw, bw);
  cpufreq_update_util(container_of(q, struct run_queue, dl_queue), 0);
}
static inline void assigned_add(struct dl_queue *q, u64 bw) { bw_add(&q->assigned_bw, bw); }
static inline void assigned_sub(struct dl_queue *q, u64 bw) { bw_sub(&q->assigned_bw, bw); }

// An admitted reservation given back.
static void admitted_release(struct dl_queue *q, u64 bw) {
  // The two sums move in opposite directions and are not clamped, so a share must be given back
  // just once. Callers follow this with dl_params_clear or book a new share, so the old
  // utilisation is not released again.
  q->admission.admitted -= bw;
  q->spare_bw += bw;
}

static u64 dl_global_limit(void) {
  if (sched_rt_runtime_us < 0) return DL_NO_LIMIT;
  // The limit is a fixed-point fraction of BW_UNIT: a runtime of 950000 us in a period of 1000000
  // us gives 0.95.
  return bandwidth_to_ratio((u64)sched_rt_period_us * NSEC_PER_USEC, (u64)sched_rt_runtime_us * NSEC_PER_USEC);
}

// The inverse of the global limit and the unadmitted share.
static void dl_limit_derived(struct dl_queue *q) {
  if (sched_rt_runtime_us < 0) {
    q->inverse_limit = 1 << 8;
    q->spare_bw = BW_UNIT;
    return;
  }
  u64 period = (u64)sched_rt_period_us * NSEC_PER_USEC, runtime = (u64)sched_rt_runtime_us * NSEC_PER_USEC;
  // The swapped arguments give period / runtime, and the shift leaves 8 fraction bits, the scale
  // on which 1 << 8 is one. With 950000 of 1000000 us the result is 269, about 1.05.
  // dl_reclaimed_delta shifts the 8 bits out again.
  q->inverse_limit = bandwidth_to_ratio(runtime, period) >> 12;
  q->spare_bw = bandwidth_to_ratio(period, runtime);
}

void dl_queue_init(struct dl_queue *q) {
  q->tree = RB_ROOT_CACHED;
  q->dl_task_count = 0;
  q->admission.limit = dl_global_limit();
  q->admission.admitted = 0;
  q->active_bw = q->assigned_bw = 0;
  dl_limit_derived(q);
  default_dl_limit.period = (u64)sched_rt_period_us * NSEC_PER_USEC;
  default_dl_limit.runtime = sched_rt_runtime_us < 0 ? RT_RUNTIME_UNLIMITED : (u64)sched_rt_runtime_us * NSEC_PER_USEC;
}

int dl_global_validate(void) {
  u64 limit = dl_global_limit();
  // The limit may not drop below what is already admitted. The new settings must be in the
  // sched_rt variables before this call, because dl_global_limit reads them from there.
  if (limit != DL_NO_LIMIT && limit < runqueue.dl_queue.admission.admitted) return -EBUSY;
  return 0;
}

void dl_global_apply(void) {
  struct dl_queue *q = &runqueue.dl_queue;
  unsigned long flags;
  local_irq_save(flags);
  default_dl_limit.period = (u64)sched_rt_period_us * NSEC_PER_USEC;
  default_dl_limit.runtime = sched_rt_runtime_us < 0 ? RT_RUNTIME_UNLIMITED : (u64)sched_rt_runtime_us * NSEC_PER_USEC;
  q->admission.limit = dl_global_limit();
  dl_limit_derived(q);
  local_irq_restore(flags);
}

// ---- parameters -----------------------------------------------------------------------

#define DL_PARAM_FLAGS (SCHED_FLAG_RECLAIM | SCHED_FLAG_DL_OVERRUN | SCHED_FLAG_GOVERNOR)

static inline u64 attr_period(const struct sched_attributes *attr) {
  // A period of zero means that it equals the deadline.
  return attr->period ? attr->period : attr->deadline;
}

bool dl_params_valid(const struct sched_attributes *attr) {
  // Such a task skips the range checks here and the booking in dl_admission, and dl_update_curr
  // takes no budget from it.
  if (attr->flags & SCHED_FLAG_GOVERNOR) return true;
  if (!attr->deadline) return false;
  // dl_overflows drops the low 10 bits of the budget, so anything below 1024 ns would count as
  // zero there.
  if (attr->runtime < 1024) return false;
  // The top bit must stay clear because times are compared as signed differences.
  if ((attr->deadline | attr->period) & (1ULL << 63)) return false;
  u64 period = attr_period(attr);
  // The order runtime <= deadline <= period must hold; a period of zero was replaced by the
  // deadline above.
  if (attr->runtime > attr->deadline || attr->deadline > period) return false;
  u64 min = (u64)(u32)READ_ONCE(sched_deadline_period_min_us) * NSEC_PER_USEC;
  u64 max = (u64)(u32)READ_ONCE(sched_deadline_period_max_us) * NSEC_PER_USEC;
  return period >= min && period <= max;
}

void dl_params_set(struct task_struct *p, const struct sched_attributes *attr) {
  struct dl_entity *dl = &p->dl;
  dl->budget = attr->runtime;
  dl->rel_deadline = attr->deadline;
  dl->period_len = attr_period(attr);
  dl->param_flags = (u32)attr->flags & DL_PARAM_FLAGS;
  // Utilisation is the share of the period and feeds the bandwidth sums; density is the share of
  // the time up to the deadline. A budget of 10 ms, deadline 30 ms and period 100 ms give 0.1 and
  // 0.33. The current budget_left and abs_deadline stay as they are, so the new values count from
  // the next refill.
  dl->utilisation = bandwidth_to_ratio(dl->period_len, dl->budget);
  dl->density = bandwidth_to_ratio(dl->rel_deadline, dl->budget);
}

void dl_params_get(struct task_struct *p, struct sched_attributes *attr) {
  struct dl_entity *dl = &p->dl;
  attr->priority = (u32)p->rt_user_prio;
  attr->runtime = dl->budget;
  attr->deadline = dl->rel_deadline;
  attr->period = dl->period_len;
  attr->flags |= dl->param_flags;
}

bool dl_params_changed(struct task_struct *p, const struct sched_attributes *attr) {
  struct dl_entity *dl = &p->dl;
  return dl->budget != attr->runtime || dl->rel_deadline != attr->deadline || dl->period_len != attr_period(attr) ||
         dl->param_flags != ((u32)attr->flags & DL_PARAM_FLAGS);
}

void dl_params_clear(struct task_struct *p) {
  struct dl_entity *dl = &p->dl;
  // A budget of zero marks an entity without a reservation: dl_contending and dl_non_contending
  // return early on it.
  dl->budget = dl->rel_deadline = dl->period_len = 0;
  dl->utilisation = dl->density = 0;
  dl->param_flags = 0;
  dl->budget_exhausted = dl->yielded = dl->non_contending = dl->overrun_seen = 0;
  dl->param_source = dl;
}

static enum hrtimer_restart dl_replenish_timer_expired(struct hrtimer *timer);
static enum hrtimer_restart dl_inactive_timer_expired(struct hrtimer *timer);

void dl_entity_init(struct task_struct *p) {
  struct dl_entity *dl = &p->dl;
  RB_CLEAR_NODE(&dl->tree_node);
  hrtimer_init(&dl->replenish_timer, CLOCK_MONOTONIC, HRT_REL | HRT_HARD);
  dl->replenish_timer.callback = dl_replenish_timer_expired;
  hrtimer_init(&dl->zero_lag_timer, CLOCK_MONOTONIC, HRT_REL | HRT_HARD);
  dl->zero_lag_timer.callback = dl_inactive_timer_expired;
  dl->budget_left = 0;
  dl->abs_deadline = 0;
  dl_params_clear(p);
}

// ---- admission --------------------------------------------------------------------------

// Whether the admitted total, less `old` and plus `add`, stays within the limit.
static bool admission_fits(const struct dl_admission *a, u64 old, u64 add) {
  // `old` must already be part of the admitted total. With a limit of 0.95 and 0.6 admitted,
  // replacing 0.2 by 0.5 gives 0.9 and fits.
  return a->limit == DL_NO_LIMIT || a->limit >= a->admitted - old + add;
}

// Returns 0 when the change is accepted and -1 when it is not. An accepted share is booked right
// here, before the task's parameters change, so p->dl.utilisation still holds the old value.
int dl_admission(struct task_struct *p, int policy, const struct sched_attributes *attr) {
  if (attr->flags & SCHED_FLAG_GOVERNOR) return 0;
  struct dl_queue *q = &runqueue.dl_queue;
  struct dl_admission *a = &q->admission;
  u64 new_bw = policy == SCHED_DEADLINE ? bandwidth_to_ratio(attr_period(attr), attr->runtime) : 0;
  u64 old_bw = p->dl.utilisation;
  bool was_dl = p->policy == SCHED_DEADLINE;
  if (was_dl && new_bw == old_bw) return 0;
  if (policy == SCHED_DEADLINE && !was_dl) {
    if (!admission_fits(a, 0, new_bw)) return -1;
    // Bandwidth still held until the zero-lag time of an earlier reservation.
    if (hrtimer_active(&p->dl.zero_lag_timer)) admitted_release(q, old_bw);
    a->admitted += new_bw;
    q->spare_bw -= new_bw;
    return 0;
  }
  if (policy == SCHED_DEADLINE && was_dl) {
    if (!admission_fits(a, old_bw, new_bw)) return -1;
    a->admitted = a->admitted - old_bw + new_bw;
    q->spare_bw = q->spare_bw + old_bw - new_bw;
    // A queued task's shares are exchanged by a dequeue with DEQUEUE_SAVE and an enqueue with
    // ENQUEUE_RESTORE. A sleeping one takes neither path, so its shares are exchanged here.
    if (p->queued_state == 0) {
      if (p->dl.non_contending) {
        active_sub(q, old_bw);
        p->dl.non_contending = 0;
        // A result of 1 means the timer was still pending, so its callback will not run and its
        // task reference must be dropped here. Otherwise the callback drops it.
        if (hrtimer_try_to_cancel(&p->dl.zero_lag_timer) == 1) task_ref_put(p);
      }
      assigned_sub(q, old_bw);
      assigned_add(q, new_bw);
    }
    return 0;
  }
  // Leaving the deadline policy: the bandwidth goes at the zero-lag time.
  if (was_dl) return 0;
  return -1;
}

// ---- the tree -----------------------------------------------------------------------------

static void dl_tree_insert(struct run_queue *rq, struct dl_entity *dl) {
  struct dl_queue *q = &rq->dl_queue;
  struct rb_tree_node **link = &q->tree.root.node, *parent = nullptr;
  bool leftmost = true;
  while (*link) {
    parent = *link;
    struct dl_entity *e = rb_entry(parent, struct dl_entity, tree_node);
    // Equal deadlines go right and so run in the order of insertion. One turn to the right is
    // enough to rule the entity out as leftmost.
    if (dl_time_before(dl->abs_deadline, e->abs_deadline)) {
      link = &parent->left;
    } else {
      link = &parent->right;
      leftmost = false;
    }
  }
  rb_link_node(&dl->tree_node, parent, link);
  rb_insert_color(&dl->tree_node, &q->tree.root);
  if (leftmost) q->tree.leftmost = &dl->tree_node;
  q->dl_task_count++;
  rq->runnable_count++;
}

static void dl_tree_remove(struct run_queue *rq, struct dl_entity *dl) {
  // dl_update_curr may already have taken the entity out while dl_dequeue_task was charging it; a
  // second removal would spoil the counts.
  if (!dl_in_tree(dl)) return;
  struct dl_queue *q = &rq->dl_queue;
  // The successor must be found while the node is still linked.
  if (q->tree.leftmost == &dl->tree_node) q->tree.leftmost = rb_next(&dl->tree_node);
  rb_erase(&dl->tree_node, &q->tree.root);
  RB_CLEAR_NODE(&dl->tree_node);
  q->dl_task_count--;
  rq->runnable_count--;
}

static inline bool dl_is_leftmost(struct run_queue *rq, struct dl_entity *dl) {
  return rq->dl_queue.tree.leftmost == &dl->tree_node;
}

// ---- instances, replenishment and the timers ------------------------------------------------

static void dl_new_instance(struct run_queue *rq, struct dl_entity *dl) {
  struct dl_entity *src = dl->param_source;
  dl->abs_deadline = rq->clock + src->rel_deadline;
  dl->budget_left = (s64)src->budget;
}

static void dl_replenish(struct run_queue *rq, struct dl_entity *dl) {
  struct dl_entity *src = dl->param_source;
  // With a zero budget the loop below would never end.
  BUG_ON(!src->budget);
  // A boosted task without a reservation of its own runs on the donor's.
  if (!dl->rel_deadline) dl_new_instance(rq, dl);
  // A yield gives up what is left of the budget, so the loop moves the deadline by at least one
  // period.
  if (dl->yielded && dl->budget_left > 0) dl->budget_left = 0;
  // An overrun is paid for with later deadlines. With budget 10, period 100, deadline 130 and -25
  // left, three rounds give -15, -5 and 5, and the deadline becomes 430.
  while (dl->budget_left <= 0) {
    dl->abs_deadline += src->period_len;
    dl->budget_left += (s64)src->budget;
  }
  // If even the moved deadline has passed, the old time line is given up and a full instance
  // starts from the present.
  if (dl_time_before(dl->abs_deadline, rq->clock)) {
    if (!dl_printed_lag) {
      dl_printed_lag = true;
      printk_deferred_output("sched: DL replenish lagged too much\n");
    }
    dl_new_instance(rq, dl);
  }
  dl->yielded = 0;
  dl->budget_exhausted = 0;
}

// The remaining budget cannot be used before the deadline without
// running above the reservation's density.
static bool dl_overflows(struct dl_entity *dl, u64 now) {
  struct dl_entity *src = dl->param_source;
  // Compares budget_left / time to the deadline with budget / relative deadline, multiplied
  // crosswise to avoid a division. For 10 ms in 30 ms, having 5 ms left with 12 ms to go gives 150
  // against 120, so it overflows. The shifts keep the products small. The deadline must not have
  // passed, which the caller tests first.
  u64 left = (src->rel_deadline >> 10) * (u64)(dl->budget_left >> 10);
  u64 right = ((dl->abs_deadline - now) >> 10) * (src->budget >> 10);
  return dl_time_before(right, left);
}

static void dl_refresh_on_wakeup(struct run_queue *rq, struct dl_entity *dl) {
  u64 now = rq->clock;
  // A deadline still ahead with a budget that fits before it is kept, so a short sleep earns no
  // fresh budget.
  if (!dl_time_before(dl->abs_deadline, now) && !dl_overflows(dl, now)) return;
  // With 10 ms per 30 ms and 12 ms to go, the budget is cut to about 4 ms and the deadline stays.
  if (dl->rel_deadline != dl->period_len && !dl_time_before(dl->abs_deadline, now) && !dl_boosted(dl)) {
    // A constrained deadline still ahead: what fits before it at the density.
    dl->budget_left = (s64)((dl->density * (dl->abs_deadline - now)) >> BW_SHIFT);
    return;
  }
  dl_new_instance(rq, dl);
}

// Arms the replenishment timer for the next period: false when that lies
// in the past already.
static bool dl_replenish_timer_start(struct run_queue *rq, struct task_struct *p) {
  struct dl_entity *dl = &p->dl;
  struct hrtimer *timer = &dl->replenish_timer;
  s64 now = timer->hrt_base->get_time();
  // The next period is on the run-queue clock, the timer on its own; the difference of the two is
  // added. With clocks at 1000 and 1500, a period starting at 1200 becomes an expiry of 1700.
  s64 expiry = (s64)dl_next_period(dl) + (now - (s64)rq->clock);
  if ((expiry - now) / NSEC_PER_USEC < 0) return false;
  // A timer already queued keeps its expiry and the one reference taken for it; a second reference
  // would not be dropped.
  if (!hrtimer_is_queued(timer)) {
    task_ref_get(p);
    hrtimer_start(timer, expiry, HRT_ABS | HRT_HARD);
  }
  return true;
}

// A waking task's bandwidth counts again.
static void dl_contending(struct dl_queue *q, struct task_struct *p) {
  struct dl_entity *dl = &p->dl;
  if (!dl->budget) return;
  // Before its zero-lag time the share is still in active_bw, so only the timer has to go. Adding
  // the share again would count it twice.
  if (dl->non_contending) {
    dl->non_contending = 0;
    if (hrtimer_try_to_cancel(&dl->zero_lag_timer) == 1) task_ref_put(p);
  } else {
    active_add(q, dl->utilisation);
  }
}

// A sleeping (or departing) task's bandwidth counts until its zero-lag time.
static void dl_non_contending(struct run_queue *rq, struct task_struct *p) {
  struct dl_entity *dl = &p->dl;
  struct dl_queue *q = &rq->dl_queue;
  if (!dl->budget) return;
  // The lag is the time the remaining budget is worth at the reserved rate. With 4 of a budget of
  // 10 left and a period of 100 it is 40, so the zero-lag time is 40 before the deadline. The
  // division is unsigned, hence the sign is put back afterwards; an overrun moves the time past
  // the deadline.
  s64 lag = (s64)mul_u64_u64_div_u64(dl->budget_left < 0 ? (u64)-dl->budget_left : (u64)dl->budget_left,
                                     dl->period_len, dl->budget);
  if (dl->budget_left < 0) lag = -lag;
  s64 zero_lag = (s64)(dl->abs_deadline - (u64)lag - rq->clock);
  // With the zero-lag time gone by there is nothing to wait for, and the share is taken off now.
  if (zero_lag < 0 || hrtimer_active(&dl->zero_lag_timer)) {
    if (task_is_deadline(p)) active_sub(q, dl->utilisation);
    // A live task still in the class keeps its admitted and assigned shares while it sleeps. One
    // that left or died gives up its admission.
    if (!task_is_deadline(p) || p->state == TASK_DEAD) {
      if (p->state == TASK_DEAD) assigned_sub(q, dl->utilisation);
      admitted_release(q, dl->utilisation);
      dl_params_clear(p);
    }
    return;
  }
  dl->non_contending = 1;
  task_ref_get(p);
  hrtimer_start(&dl->zero_lag_timer, zero_lag, HRT_REL | HRT_HARD);
}

static enum hrtimer_restart dl_inactive_timer_expired(struct hrtimer *timer) {
  struct dl_entity *dl = container_of(timer, struct dl_entity, zero_lag_timer);
  struct task_struct *p = dl_task_of(dl);
  struct run_queue *rq = &runqueue;
  struct dl_queue *q = &rq->dl_queue;
  // active_sub passes the run-queue clock on to the frequency hook, so the clock is brought up to
  // date first.
  runqueue_clock_update(rq);
  if (!task_is_deadline(p) || p->state == TASK_DEAD) {
    if (p->state == TASK_DEAD && dl->non_contending) {
      active_sub(q, dl->utilisation);
      assigned_sub(q, dl->utilisation);
      dl->non_contending = 0;
    }
    admitted_release(q, dl->utilisation);
    dl_params_clear(p);
  } else if (dl->non_contending) {
    active_sub(q, dl->utilisation);
    dl->non_contending = 0;
  }
  // This reference may be the last one, so the task is not touched after it.
  task_ref_put(p);
  return HRT_NORESTART;
}

static enum hrtimer_restart dl_replenish_timer_expired(struct hrtimer *timer) {
  struct dl_entity *dl = container_of(timer, struct dl_entity, replenish_timer);
  struct task_struct *p = dl_task_of(dl);
  struct run_queue *rq = &runqueue;
  // The task may have changed class, been boosted or lost its throttle since the timer was armed;
  // then only the reference remains to be dropped.
  if (task_is_deadline(p) && !dl_boosted(dl) && dl->budget_exhausted) {
    runqueue_clock_update(rq);
    if (p->queued_state != 1) {
      // Throttled on its way to sleep: it starts afresh when it wakes.
      dl_replenish(rq, dl);
    } else {
      // ENQUEUE_REPLENISH gets the task past the throttle test in dl_enqueue_task and makes it
      // refill the budget before the insertion.
      dl_enqueue_task(rq, p, ENQUEUE_REPLENISH);
      if (rq->running->class_ops == &deadline_class)
        dl_check_preempt(rq, p, 0);
      else
        resched_current(rq);
    }
  }
  task_ref_put(p);
  return HRT_NORESTART;
}

// ---- enqueue and dequeue ----------------------------------------------------------------------

void dl_enqueue_task(struct run_queue *rq, struct task_struct *p, int flags) {
  struct dl_entity *dl = &p->dl;
  struct dl_queue *q = &rq->dl_queue;
  if (dl_boosted(dl)) {
    // The boost overrides a throttle.
    if (dl->budget_exhausted) {
      if (hrtimer_try_to_cancel(&dl->replenish_timer) == 1) task_ref_put(p);
      dl->budget_exhausted = 0;
    }
  } else if (p->base_prio >= 0) {
    // Losing a boost: the task goes back to its own class.
    dl->budget_exhausted = 0;
    if (!(flags & ENQUEUE_REPLENISH) && !dl_printed_deboost) {
      dl_printed_deboost = true;
      printk_deferred_output("sched: DL de-boosted task PID %d: REPLENISH flag missing\n", p->pid);
    }
    return;
  }
  // A constrained deadline that passed before the next period begins waits for that period.
  if (!dl->budget_exhausted && dl->rel_deadline != dl->period_len) {
    u64 now = rq->clock;
    // With a period from 100 to 200 and a deadline at 130, a task arriving at 150 waits until 200.
    // A new instance at once would give it a second budget within the same period.
    if (dl_time_before(dl->abs_deadline, now) && dl_time_before(now, dl_next_period(dl)) && !dl_boosted(dl) &&
        dl_replenish_timer_start(rq, p)) {
      dl->budget_exhausted = 1;
      if (dl->budget_left > 0) dl->budget_left = 0;
    }
  }
  // Mirrors the test in dl_dequeue_task; the two must stay alike or the sums drift.
  if (p->queued_state == 2 || (flags & ENQUEUE_RESTORE)) {
    assigned_add(q, dl->utilisation);
    active_add(q, dl->utilisation);
  }
  // A throttled task stays out of the tree until its timer refills it, but on waking its bandwidth
  // counts as active again.
  if (dl->budget_exhausted && !(flags & ENQUEUE_REPLENISH)) {
    if (flags & ENQUEUE_WAKEUP) dl_contending(q, p);
    return;
  }
  if (flags & ENQUEUE_WAKEUP) {
    dl_contending(q, p);
    dl_refresh_on_wakeup(rq, dl);
  } else if (flags & ENQUEUE_REPLENISH) {
    dl_replenish(rq, dl);
  } else if ((flags & ENQUEUE_RESTORE) && dl_time_before(dl->abs_deadline, rq->clock) && !dl->budget_exhausted) {
    dl_new_instance(rq, dl);
  }
  if (WARN_ON_ONCE(dl_in_tree(dl))) return;
  dl_tree_insert(rq, dl);
}

void dl_dequeue_task(struct run_queue *rq, struct task_struct *p, int flags) {
  struct dl_queue *q = &rq->dl_queue;
  // Time run so far is charged first, since dl_non_contending computes the zero-lag time from
  // budget_left. The charge can also throttle the task.
  dl_update_curr(rq);
  dl_tree_remove(rq, &p->dl);
  if (p->queued_state == 2 || (flags & DEQUEUE_SAVE)) {
    active_sub(q, p->dl.utilisation);
    assigned_sub(q, p->dl.utilisation);
  }
  if (flags & DEQUEUE_SLEEP) dl_non_contending(rq, p);
}

// ---- accounting ---------------------------------------------------------------------------------

// The budget a reclaiming task consumes for `delta`: scaled down by the
// bandwidth no other reservation is using.
static u64 dl_reclaimed_delta(struct dl_queue *q, struct dl_entity *dl, u64 delta) {
  u64 inactive = q->assigned_bw > q->active_bw ? q->assigned_bw - q->active_bw : 0;
  u64 u_min = (dl->utilisation * q->inverse_limit) >> 8;
  u64 floor = u_min < BW_UNIT ? BW_UNIT - u_min : 0;
  // The rate is the larger of u_min and the share left after inactive and unadmitted bandwidth.
  // With u_min 0.2, inactive 0.1 and spare 0.3 it is 0.6, so 10 ms of running cost 6 ms of budget;
  // u_min keeps the charge from shrinking to nothing.
  u64 u = inactive + q->spare_bw > floor ? u_min : BW_UNIT - inactive - q->spare_bw;
  return mul_u64_u32_shr(delta, (u32)u, BW_SHIFT);
}

void dl_update_curr(struct run_queue *rq) {
  struct task_struct *curr = rq->running;
  if (!curr || curr->class_ops != &deadline_class) return;
  struct dl_entity *dl = &curr->dl;
  if (!dl_in_tree(dl)) return;
  u64 now = rq->task_clock;
  // The class shares run_start and total_runtime with the fair entity, so the task has one
  // run-time total across classes.
  s64 delta = (s64)(now - curr->fair.run_start);
  if (delta <= 0) {
    // A yield must throttle the task even when no time has passed since the last charge.
    if (!dl->yielded) return;
  } else {
    curr->fair.total_runtime += (u64)delta;
    cputime_runtime_charge(curr, (u64)delta);
    curr->fair.run_start = now;
    if (dl->param_flags & SCHED_FLAG_GOVERNOR) return;
    u64 consumed = (dl->param_flags & SCHED_FLAG_RECLAIM) ? dl_reclaimed_delta(&rq->dl_queue, dl, (u64)delta)
                                                          : (u64)delta;
    dl->budget_left -= (s64)consumed;
  }
  if (dl->budget_left <= 0 || dl->yielded) {
    dl->budget_exhausted = 1;
    if (dl->budget_left <= 0 && (dl->param_flags & SCHED_FLAG_DL_OVERRUN)) dl->overrun_seen = 1;
    dl_tree_remove(rq, dl);
    // A boosted task is refilled at once with a later deadline instead of waiting, and so is one
    // whose next period has already begun.
    if (dl_boosted(dl) || !dl_replenish_timer_start(rq, curr)) dl_enqueue_task(rq, curr, ENQUEUE_REPLENISH);
    // Throttled, or put back behind an earlier deadline, the task is no longer leftmost and must
    // give up the processor.
    if (!dl_is_leftmost(rq, dl)) resched_current(rq);
  }
  // Deadline run time counts against the real-time limit too.
  if (delta > 0 && sched_rt_runtime_us >= 0) {
    struct rt_queue *rtq = &rq->rt_queue;
    if (rt_bandwidth_accountable(rtq)) rtq->used_time += (u64)delta;
  }
}

// ---- picking, preemption and the other slots -------------------------------------------------------

void dl_set_next_task(struct run_queue *rq, struct task_struct *p, bool first) { p->fair.run_start = rq->task_clock; }

struct task_struct *dl_pick_next_task(struct run_queue *rq) {
  if (!rq->dl_queue.dl_task_count) return nullptr;
  // The picked entity stays in the tree while it runs, so dl_put_prev_task only has to charge it
  // and inserts nothing.
  struct dl_entity *dl = rb_entry(rq->dl_queue.tree.leftmost, struct dl_entity, tree_node);
  struct task_struct *p = dl_task_of(dl);
  dl_set_next_task(rq, p, true);
  return p;
}

void dl_put_prev_task(struct run_queue *rq, struct task_struct *p) { dl_update_curr(rq); }
void dl_task_tick(struct run_queue *rq, struct task_struct *p, int queued) { dl_update_curr(rq); }
// Deadline tasks cannot fork (a reset-on-fork child is a normal task).
void dl_task_fork(struct task_struct *p) {}

void dl_check_preempt(struct run_queue *rq, struct task_struct *p, int wake_flags) {
  // The running task must be of this class, as callers check, for its deadline to mean anything.
  // An equal deadline does not preempt.
  if (dl_time_before(p->dl.abs_deadline, rq->running->dl.abs_deadline)) resched_current(rq);
}

void dl_prio_changed(struct run_queue *rq, struct task_struct *p, int old_prio) {
  if (p->queued_state == 1 || rq->running == p) resched_current(rq);
}

void dl_switched_to(struct run_queue *rq, struct task_struct *p) {
  if (hrtimer_try_to_cancel(&p->dl.zero_lag_timer) == 1) task_ref_put(p);
  // A sleeping task only gets its assigned share here; the active one follows when it wakes. A
  // queued task received both through ENQUEUE_RESTORE.
  if (p->queued_state != 1) {
    assigned_add(&rq->dl_queue, p->dl.utilisation);
    return;
  }
  if (rq->running == p) return;
  if (rq->running->class_ops == &deadline_class)
    dl_check_preempt(rq, p, 0);
  else
    resched_current(rq);
}

void dl_switched_from(struct run_queue *rq, struct task_struct *p) {
  struct dl_queue *q = &rq->dl_queue;
  // A throttle ends with the class: no replenishment would ever end it
  // for a task that comes back after its timer passed.
  if (p->dl.budget_exhausted) {
    if (hrtimer_try_to_cancel(&p->dl.replenish_timer) == 1) task_ref_put(p);
    p->dl.budget_exhausted = 0;
  }
  // The dequeue with DEQUEUE_SAVE has already removed a queued task's active and assigned shares;
  // what remains is the admitted one, held until the zero-lag time.
  if (p->queued_state == 1 && p->dl.budget) dl_non_contending(rq, p);
  if (p->queued_state != 1) {
    if (p->dl.non_contending) active_sub(q, p->dl.utilisation);
    assigned_sub(q, p->dl.utilisation);
    // Asleep past its zero-lag time (or never run): no timer is left to
    // give the admitted bandwidth back, so it goes now.
    if (!hrtimer_active(&p->dl.zero_lag_timer)) {
      admitted_release(q, p->dl.utilisation);
      dl_params_clear(p);
    }
  }
  // The active share is gone by now; a flag left set would let the timer callback subtract it
  // again if the task dies first.
  p->dl.non_contending = 0;
}

// A yield throttles the task until its next period.
void dl_yield_task(struct run_queue *rq) {
  // The flag has to be set before dl_update_curr, which acts on it and throttles the task even
  // with budget left.
  rq->running->dl.yielded = 1;
  runqueue_clock_update(rq);
  dl_update_curr(rq);
  rq->clock_flags |= 1;
}
