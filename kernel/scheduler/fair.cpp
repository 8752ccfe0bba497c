// The fair class: normal, batch and idle-policy tasks share the processor
// in proportion to their load weights.  Each entity accumulates virtual run
// time (real run time scaled by 1024 / weight) and the one with the least
// runs next; a task runs at most its slice of the latency period before
// the tick takes the processor from it.
//
// Task groups nest: a group's entity sits in its parent's queue and owns
// the group's queue, so a task's entity path leads up to the root queue.
// A group out of bandwidth is throttled: its entity leaves the tree.
#include "nolvo/kernel.h"
#include "nolvo/cgroup.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernfs.h"
#include "nolvo/math64.h"
#include "nolvo/rbtree.h"
#include "nolvo/string.h"
#include "nolvo/time.h"
#include "nolvo/sched.h"
#include "nolvo/sched/cpufreq.h"
#include "sched_internal.h"

u64 fair_latency_target = 6000000;
u64 fair_min_granularity = 750000;
u64 fair_wakeup_granularity = 1000000;
constexpr unsigned int latency_entity_count = 8;
// Written as a sysctl ("kernel.sched_child_runs_first").
unsigned int sched_child_runs_first;

// The defaults times a CPU-count factor of 1.
void __init fair_granularity_init(void) {
  fair_latency_target = 6000000;
  fair_min_granularity = 750000;
  fair_wakeup_granularity = 1000000;
}

static inline struct task_struct *task_of(struct fair_entity *se) {
  return container_of(se, struct task_struct, fair);
}
static inline bool entity_is_task(const struct fair_entity *se) { return !se->own_queue; }
static inline struct run_queue *rq_of(struct fair_queue *q) { return q->owner_rq; }

#define for_each_entity(se) for (; se; se = se->parent)

// ---- virtual-time arithmetic ---------------------------------------------------------

static inline bool vr_before(u64 a, u64 b) { return (s64)(a - b) < 0; }
static inline u64 vr_max(u64 a, u64 b) { return (s64)(a - b) > 0 ? a : b; }
static inline u64 vr_min(u64 a, u64 b) { return (s64)(a - b) < 0 ? a : b; }

static inline void weight_add(struct weight_pair *lw, u32 w) {
  lw->weight += w;
  lw->inv_weight = 0;
}
static inline void weight_sub(struct weight_pair *lw, u32 w) {
  lw->weight -= w;
  lw->inv_weight = 0;
}

u64 fair_calc_delta(u64 delta, u32 weight, struct weight_pair *lw) {
  if (!lw->inv_weight) lw->inv_weight = lw->weight ? 0xffffffffu / lw->weight : 0xffffffffu;
  u64 fact = (u64)weight * lw->inv_weight;
  int shift = 32;
  while (fact >> 32) {
    fact >>= 1;
    shift--;
  }
  return mul_u64_u32_shr(delta, (u32)fact, shift);
}

// Real time into the entity's virtual time.
static inline u64 calc_delta_fair(u64 delta, struct fair_entity *se) {
  if (se->weight.weight != 1024) delta = fair_calc_delta(delta, 1024, &se->weight);
  return delta;
}

static u64 fair_period(unsigned int n) {
  if (n > latency_entity_count) return n * fair_min_granularity;
  return fair_latency_target;
}

u64 fair_slice(struct fair_queue *q, struct fair_entity *se) {
  u64 slice = fair_period(q->entity_count + !se->queued);
  for_each_entity(se) {
    struct fair_queue *sq = se->queue;
    struct weight_pair *load = &sq->load, lw;
    if (!se->queued) {
      lw = sq->load;
      weight_add(&lw, se->weight.weight);
      load = &lw;
    }
    slice = fair_calc_delta(slice, se->weight.weight, load);
  }
  return slice > fair_min_granularity ? slice : fair_min_granularity;
}

static u64 fair_vslice(struct fair_queue *q, struct fair_entity *se) { return calc_delta_fair(fair_slice(q, se), se); }

// ---- the timeline -----------------------------------------------------------------------

static inline struct fair_entity *timeline_first(struct fair_queue *q) {
  return q->timeline.leftmost ? rb_entry(q->timeline.leftmost, struct fair_entity, timeline_node) : nullptr;
}

static inline struct fair_entity *timeline_next(struct fair_entity *se) {
  struct rb_tree_node *n = rb_next(&se->timeline_node);
  return n ? rb_entry(n, struct fair_entity, timeline_node) : nullptr;
}

// Equal virtual times go right: they keep their insertion order.
static void timeline_insert(struct fair_queue *q, struct fair_entity *se) {
  struct rb_tree_node **link = &q->timeline.root.node, *parent = nullptr;
  bool leftmost = true;
  while (*link) {
    parent = *link;
    struct fair_entity *e = rb_entry(parent, struct fair_entity, timeline_node);
    if (vr_before(se->virtual_runtime, e->virtual_runtime)) {
      link = &parent->left;
    } else {
      link = &parent->right;
      leftmost = false;
    }
  }
  rb_link_node(&se->timeline_node, parent, link);
  rb_insert_color(&se->timeline_node, &q->timeline.root);
  if (leftmost) q->timeline.leftmost = &se->timeline_node;
}

static void timeline_erase(struct fair_queue *q, struct fair_entity *se) {
  if (q->timeline.leftmost == &se->timeline_node) q->timeline.leftmost = rb_next(&se->timeline_node);
  rb_erase(&se->timeline_node, &q->timeline.root);
  RB_CLEAR_NODE(&se->timeline_node);
}

static void update_min_vruntime(struct fair_queue *q) {
  struct fair_entity *curr = q->current_entity, *left = timeline_first(q);
  u64 vr = q->min_virtual_runtime;
  bool have = false;
  if (curr && curr->queued) {
    vr = curr->virtual_runtime;
    have = true;
  }
  if (left) {
    vr = have ? vr_min(vr, left->virtual_runtime) : left->virtual_runtime;
    have = true;
  }
  if (have) q->min_virtual_runtime = vr_max(q->min_virtual_runtime, vr);
}

// ---- accounting -----------------------------------------------------------------------------

void fair_update_curr(struct fair_queue *q) {
  struct fair_entity *curr = q->current_entity;
  if (!curr) return;
  u64 now = rq_of(q)->task_clock;
  s64 delta = (s64)(now - curr->run_start);
  if (delta <= 0) return;
  curr->run_start = now;
  curr->total_runtime += (u64)delta;
  curr->virtual_runtime += calc_delta_fair((u64)delta, curr);
  update_min_vruntime(q);
  // The process totals of armed CPU timers follow the run time.
  if (entity_is_task(curr)) cputime_runtime_charge(task_of(curr), (u64)delta);
  fair_runtime_charge(q, (u64)delta);
}

void fair_update_curr_task(struct run_queue *rq) { fair_update_curr(&rq->fair_queue); }

// ---- buddies --------------------------------------------------------------------------------

static inline bool entity_idle_policy(struct fair_entity *se) {
  return entity_is_task(se) && task_of(se)->policy == SCHED_IDLE;
}

static void set_next_buddy(struct fair_entity *se) {
  if (entity_idle_policy(se)) return;
  for_each_entity(se) se->queue->next_buddy = se;
}

static void set_last_buddy(struct fair_entity *se) {
  if (entity_idle_policy(se)) return;
  for_each_entity(se) se->queue->last_buddy = se;
}

static void set_skip_buddy(struct fair_entity *se) {
  for_each_entity(se) se->queue->skip_buddy = se;
}

static void clear_buddies(struct fair_queue *q, struct fair_entity *se) {
  (void)q;
  for (struct fair_entity *e = se; e; e = e->parent) {
    struct fair_queue *eq = e->queue;
    if (eq->last_buddy == e) eq->last_buddy = nullptr;
    if (eq->next_buddy == e) eq->next_buddy = nullptr;
    if (eq->skip_buddy == e) eq->skip_buddy = nullptr;
  }
}

// ---- placement ---------------------------------------------------------------------------------

// A waking entity starts at most half a latency period behind the queue.
static void place_waking(struct fair_queue *q, struct fair_entity *se) {
  u64 candidate = q->min_virtual_runtime - (fair_latency_target >> 1);
  se->virtual_runtime = vr_max(se->virtual_runtime, candidate);
}

// ---- enqueue and dequeue ---------------------------------------------------------------------

void fair_enqueue_entity(struct fair_queue *q, struct fair_entity *se, int flags) {
  bool renorm = !(flags & ENQUEUE_WAKEUP);
  bool curr = q->current_entity == se;
  // The current entity is placed before the accounting moves the minimum;
  // any other is placed at the present moment.
  if (renorm && curr) se->virtual_runtime += q->min_virtual_runtime;
  fair_update_curr(q);
  if (renorm && !curr) se->virtual_runtime += q->min_virtual_runtime;
  weight_add(&q->load, se->weight.weight);
  q->entity_count++;
  if (flags & ENQUEUE_WAKEUP) place_waking(q, se);
  if (!curr) timeline_insert(q, se);
  se->queued = 1;
  // A first entity of a limited queue needs a grant, or the queue is throttled.
  if (q->entity_count == 1 && q->bandwidth_enabled && !q->current_entity && !q->throttle_depth) {
    fair_runtime_charge(q, 0);
    if (q->runtime_left <= 0) fair_throttle_queue(q);
  }
}

void fair_dequeue_entity(struct fair_queue *q, struct fair_entity *se, int flags) {
  fair_update_curr(q);
  clear_buddies(q, se);
  if (se != q->current_entity) timeline_erase(q, se);
  se->queued = 0;
  weight_sub(&q->load, se->weight.weight);
  q->entity_count--;
  if (!(flags & DEQUEUE_SLEEP)) se->virtual_runtime -= q->min_virtual_runtime;
  // A requeue that must keep its position leaves the minimum alone.
  if ((flags & (DEQUEUE_SAVE | ENQUEUE_MOVE)) != DEQUEUE_SAVE) update_min_vruntime(q);
  if (!q->entity_count && q->bandwidth_enabled) fair_return_runtime(q);
}

static inline void count_task(struct fair_queue *q, struct task_struct *p, int dir) {
  q->group_runnable_count += dir;
  if (p->policy == SCHED_IDLE) q->idle_policy_count += dir;
}

// A task in a throttled queue counts up to that queue only.
void fair_enqueue_task(struct run_queue *rq, struct task_struct *p, int flags) {
  struct fair_entity *se = &p->fair;
  // A task back from waiting on I/O may want a higher frequency at once.
  if (p->io_waiting) cpufreq_update_util(rq, SCHED_CPUFREQ_IOWAIT);
  for_each_entity(se) {
    if (se->queued) break;
    fair_enqueue_entity(se->queue, se, flags);
    count_task(se->queue, p, 1);
    if (se->queue->throttled) return;
    flags = ENQUEUE_WAKEUP;
  }
  for_each_entity(se) {
    count_task(se->queue, p, 1);
    if (se->queue->throttled) return;
  }
  rq->runnable_count++;
  cpufreq_update_util(rq, 0);
}

void fair_dequeue_task(struct run_queue *rq, struct task_struct *p, int flags) {
  struct fair_entity *se = &p->fair;
  bool sleep = flags & DEQUEUE_SLEEP;
  for_each_entity(se) {
    struct fair_queue *q = se->queue;
    fair_dequeue_entity(q, se, flags);
    count_task(q, p, -1);
    if (q->throttled) return;
    if (q->load.weight) {
      // The sleeper's group keeps the processor a little longer.
      if (sleep && se->parent && !q->throttle_depth) set_next_buddy(se->parent);
      se = se->parent;
      break;
    }
    flags |= DEQUEUE_SLEEP;
  }
  for_each_entity(se) {
    count_task(se->queue, p, -1);
    if (se->queue->throttled) return;
  }
  rq->runnable_count--;
  cpufreq_update_util(rq, 0);
}

// ---- picking --------------------------------------------------------------------------------

int fair_wakeup_preempt(struct fair_entity *curr, struct fair_entity *se) {
  s64 vdiff = (s64)(curr->virtual_runtime - se->virtual_runtime);
  if (vdiff <= 0) return -1;
  if (vdiff > (s64)calc_delta_fair(fair_wakeup_granularity, se)) return 1;
  return 0;
}

static struct fair_entity *pick_entity(struct fair_queue *q, struct fair_entity *curr) {
  struct fair_entity *left = timeline_first(q);
  if (!left || (curr && vr_before(curr->virtual_runtime, left->virtual_runtime))) left = curr;
  struct fair_entity *se = left;

  if (q->skip_buddy == se) {
    struct fair_entity *second;
    if (se == curr) {
      second = timeline_first(q);
    } else {
      second = timeline_next(se);
      if (!second || (curr && vr_before(curr->virtual_runtime, second->virtual_runtime))) second = curr;
    }
    if (second && fair_wakeup_preempt(second, left) < 1) se = second;
  }
  if (q->next_buddy && fair_wakeup_preempt(q->next_buddy, left) < 1)
    se = q->next_buddy;
  else if (q->last_buddy && fair_wakeup_preempt(q->last_buddy, left) < 1)
    se = q->last_buddy;
  clear_buddies(q, se);
  return se;
}

static void set_next_entity(struct fair_queue *q, struct fair_entity *se) {
  if (se->queued) timeline_erase(q, se);
  se->run_start = rq_of(q)->task_clock;
  q->current_entity = se;
  se->slice_start_runtime = se->total_runtime;
}

static void put_prev_entity(struct fair_queue *q, struct fair_entity *se) {
  if (se->queued) fair_update_curr(q);
  fair_check_runtime(q);
  if (se->queued) timeline_insert(q, se);
  q->current_entity = nullptr;
}

void fair_set_next_task(struct run_queue *rq, struct task_struct *p, bool first) {
  struct fair_entity *se = &p->fair;
  for_each_entity(se) {
    set_next_entity(se->queue, se);
    // A limited queue takes its grant as it starts to run.
    fair_runtime_charge(se->queue, 0);
  }
}

void fair_put_prev_task(struct run_queue *rq, struct task_struct *p) {
  struct fair_entity *se = &p->fair;
  for_each_entity(se) put_prev_entity(se->queue, se);
}

// From the root down, each queue's pick becomes current.
static struct task_struct *pick_from_root(struct run_queue *rq) {
  struct fair_queue *q = &rq->fair_queue;
  struct fair_entity *se;
  do {
    se = pick_entity(q, nullptr);
    set_next_entity(q, se);
    q = se->own_queue;
  } while (q);
  return task_of(se);
}

struct task_struct *fair_pick_next_task_simple(struct run_queue *rq) {
  if (!rq->fair_queue.entity_count) return nullptr;
  return pick_from_root(rq);
}

struct task_struct *fair_pick_next_task(struct run_queue *rq, struct task_struct *prev) {
  struct fair_queue *q = &rq->fair_queue;
  if (!q->entity_count) return nullptr;
  if (prev->class_ops != &fair_class) goto simple;

  {
    struct fair_entity *se;
    do {
      struct fair_entity *curr = q->current_entity;
      if (curr && curr->queued)
        fair_update_curr(q);
      else
        curr = nullptr;
      // A group that ran out of its grant leaves the tree: pick afresh.
      if (fair_check_runtime(q)) goto simple;
      se = pick_entity(q, curr);
      q = se->own_queue;
    } while (q);
    struct task_struct *p = task_of(se);
    if (p != prev) {
      struct fair_entity *pse = &prev->fair;
      // Up to the queue both paths share, the previous path goes back and
      // the new one becomes current.
      while (se->queue != pse->queue) {
        u32 sd = se->depth, pd = pse->depth;
        if (sd >= pd) {
          set_next_entity(se->queue, se);
          se = se->parent;
        }
        if (pd >= sd) {
          put_prev_entity(pse->queue, pse);
          pse = pse->parent;
        }
      }
      put_prev_entity(pse->queue, pse);
      set_next_entity(se->queue, se);
    }
    return p;
  }

simple:
  // With nothing left to run the caller puts the previous task back.
  if (!rq->fair_queue.entity_count) return nullptr;
  if (prev->class_ops->put_prev) prev->class_ops->put_prev(rq, prev);
  // Putting it back may have throttled the last group that could run.
  if (!rq->fair_queue.entity_count) return idle_class.pick_next(rq);
  return pick_from_root(rq);
}

// ---- yielding -------------------------------------------------------------------------------

void fair_yield_task(struct run_queue *rq) {
  struct task_struct *curr = rq->running;
  struct fair_entity *se = &curr->fair;
  if (rq->runnable_count == 1) return;
  clear_buddies(se->queue, se);
  if (curr->policy != SCHED_BATCH) {
    runqueue_clock_update(rq);
    fair_update_curr(se->queue);
    rq->clock_flags |= 1;
  }
  set_skip_buddy(se);
}

bool fair_yield_to_task(struct run_queue *rq, struct task_struct *p) {
  if (!p->fair.queued || p->fair.queue->throttle_depth) return false;
  set_next_buddy(&p->fair);
  fair_yield_task(rq);
  return true;
}

// ---- wake-up preemption and the tick -------------------------------------------------------

void fair_check_preempt_wakeup(struct run_queue *rq, struct task_struct *p, int wake_flags) {
  struct task_struct *curr = rq->running;
  struct fair_entity *se = &curr->fair, *pse = &p->fair;
  if (se == pse) return;
  // A task of a throttled group cannot run yet: its group entity is off
  // the tree and must not become a buddy.
  if (pse->queue->throttle_depth) return;
  if (test_task_thread_flag(curr, TIF_NEED_RESCHED)) return;
  if (curr->policy == SCHED_IDLE && p->policy != SCHED_IDLE) goto preempt;
  // Batch and idle-policy tasks never preempt at wake-up.
  if (p->policy != SCHED_NORMAL) return;
  // Compare the two paths where they share a queue.
  while (se->depth > pse->depth) se = se->parent;
  while (pse->depth > se->depth) pse = pse->parent;
  while (se->queue != pse->queue) {
    se = se->parent;
    pse = pse->parent;
  }
  fair_update_curr(se->queue);
  if (fair_wakeup_preempt(se, pse) == 1) {
    set_next_buddy(pse);
    goto preempt;
  }
  return;

preempt:
  resched_current(rq);
  // A busy queue gives the preempted task the processor back soon.
  if (!se->queued || curr == rq->idle_task_ref) return;
  if (entity_is_task(se) && se->queue->entity_count >= latency_entity_count) set_last_buddy(se);
}

static void check_preempt_tick(struct fair_queue *q, struct fair_entity *curr) {
  u32 ideal = (u32)fair_slice(q, curr);
  u32 ran = (u32)(curr->total_runtime - curr->slice_start_runtime);
  if (ran > ideal) {
    resched_current(rq_of(q));
    clear_buddies(q, curr);
    return;
  }
  if (ran < fair_min_granularity) return;
  struct fair_entity *left = timeline_first(q);
  if (!left) return;
  s64 delta = (s64)(curr->virtual_runtime - left->virtual_runtime);
  if (delta < 0) return;
  if (delta > (s64)ideal) resched_current(rq_of(q));
}

void fair_task_tick(struct run_queue *rq, struct task_struct *p, int queued) {
  struct fair_entity *se = &p->fair;
  for_each_entity(se) {
    struct fair_queue *q = se->queue;
    fair_update_curr(q);
    if (queued)
      resched_current(rq);
    else if (q->entity_count > 1)
      check_preempt_tick(q, se);
  }
  // The running task's load changes with every tick.
  cpufreq_update_util(rq, 0);
}

// ---- fork, class and priority changes --------------------------------------------------------

void fair_task_change_group(struct task_struct *p, int kind) {
  struct fair_entity *se = &p->fair;
  struct task_group *tg = task_group_of(p);
  // A sleeping task moved between queues keeps its lag behind the minimum.
  bool detach = kind == 1 && !p->queued_state && se->queue && p->class_ops == &fair_class;
  if (detach) se->virtual_runtime -= se->queue->min_virtual_runtime;
  se->queue = tg->fair_queues;
  se->parent = tg->fair_entities;
  se->depth = se->parent ? se->parent->depth + 1 : 0;
  if (detach) se->virtual_runtime += se->queue->min_virtual_runtime;
}

// ---- group entities ---------------------------------------------------------------------

void fair_group_init(struct task_group *tg, struct task_group *parent) {
  struct fair_queue *q = &tg->queue_slot;
  struct fair_entity *se = &tg->entity_slot;
  fair_queue_init(q, &runqueue);
  q->owner_group = tg;
  tg->fair_queues = q;
  tg->fair_entities = se;
  *se = {};
  RB_CLEAR_NODE(&se->timeline_node);
  se->weight.weight = (u32)tg->weight;
  se->own_queue = q;
  se->queue = parent->fair_queues;
  se->parent = parent->fair_entities;
  se->depth = se->parent ? se->parent->depth + 1 : 0;
}

// A group linked below a throttled one is in a throttled hierarchy from
// the start: the unthrottling walk over the subtree counts it back down.
void fair_group_online(struct task_group *tg) {
  struct fair_queue *q = tg->fair_queues, *pq = tg->parent->fair_queues;
  q->throttle_depth = pq->throttle_depth;
  if (q->throttle_depth) q->throttled_task_clock = q->owner_rq->task_clock;
}

// A group's entity takes its new weight where it is queued.
void fair_group_reweight(struct task_group *tg) {
  struct fair_entity *se = tg->fair_entities;
  struct weight_pair w = {(u32)tg->weight, 0};
  struct fair_queue *q = se->queue;
  if (se->queued) {
    if (q->current_entity == se) fair_update_curr(q);
    weight_sub(&q->load, se->weight.weight);
  }
  se->weight = w;
  if (se->queued) weight_add(&q->load, se->weight.weight);
}

void fair_task_fork(struct task_struct *p) {
  struct run_queue *rq = &runqueue;
  struct fair_entity *se = &p->fair;
  fair_task_change_group(p, 0);
  struct fair_queue *q = se->queue;
  runqueue_clock_update(rq);
  struct fair_entity *curr = q->current_entity;
  if (curr) {
    fair_update_curr(q);
    se->virtual_runtime = curr->virtual_runtime;
  }
  // One virtual slice after the queue's minimum.
  se->virtual_runtime = vr_max(se->virtual_runtime, q->min_virtual_runtime + fair_vslice(q, se));
  if (sched_child_runs_first && curr && vr_before(curr->virtual_runtime, se->virtual_runtime)) {
    u64 t = curr->virtual_runtime;
    curr->virtual_runtime = se->virtual_runtime;
    se->virtual_runtime = t;
    resched_current(rq);
  }
  se->virtual_runtime -= q->min_virtual_runtime;
}

// A queued entity's value is relative already (the class change dequeued it
// with a save), and so is that of one that never ran.
static bool vruntime_relative(struct task_struct *p) {
  return p->queued_state || !p->fair.total_runtime;
}

void fair_switched_from(struct run_queue *rq, struct task_struct *p) {
  struct fair_entity *se = &p->fair;
  if (vruntime_relative(p)) return;
  place_waking(se->queue, se);
  se->virtual_runtime -= se->queue->min_virtual_runtime;
}

void fair_switched_to(struct run_queue *rq, struct task_struct *p) {
  struct fair_entity *se = &p->fair;
  se->depth = se->parent ? se->parent->depth + 1 : 0;
  if (!vruntime_relative(p)) se->virtual_runtime += se->queue->min_virtual_runtime;
  if (p->queued_state != 1) return;
  if (rq->running == p)
    resched_current(rq);
  else
    preempt_check(rq, p, 0);
}

void fair_prio_changed(struct run_queue *rq, struct task_struct *p, int old_prio) {
  if (p->queued_state != 1 || rq->fair_queue.entity_count <= 1) return;
  if (rq->running == p) {
    if (p->active_prio > old_prio) resched_current(rq);
  } else {
    preempt_check(rq, p, 0);
  }
}

unsigned int fair_rr_interval(struct run_queue *rq, struct task_struct *p) {
  if (!rq->fair_queue.load.weight) return 0;
  return (unsigned int)div_u64(fair_slice(p->fair.queue, &p->fair), NSEC_PER_SEC / HZ);
}

void fair_reweight_task(struct task_struct *p, const struct weight_pair *w) {
  struct fair_entity *se = &p->fair;
  struct fair_queue *q = se->queue;
  if (se->queued && q) {
    if (q->current_entity == se) fair_update_curr(q);
    weight_sub(&q->load, se->weight.weight);
  }
  se->weight = *w;
  if (se->queued && q) weight_add(&q->load, se->weight.weight);
}

void fair_queue_init(struct fair_queue *q, struct run_queue *rq) {
  *q = {};
  // Virtual run times wrap early, so wrap-safe comparison is exercised from boot.
  q->min_virtual_runtime = (u64)(-(1ll << 20));
  q->owner_rq = rq;
  q->owner_group = &root_group;
  INIT_LIST_HEAD(&q->throttled_link);
}

// ---- tracing helpers ----------------------------------------------------------------------

// No load, utilisation or capacity averages are kept.
const void *sched_trace_cfs_rq_avg(struct fair_queue *q) { return nullptr; }
const void *sched_trace_rd_span(void *rd) { return nullptr; }
const void *sched_trace_rq_avg_rt(struct run_queue *rq) { return nullptr; }
const void *sched_trace_rq_avg_dl(struct run_queue *rq) { return nullptr; }
const void *sched_trace_rq_avg_irq(struct run_queue *rq) { return nullptr; }
int sched_trace_cfs_rq_cpu(struct fair_queue *q) { return q ? 0 : -1; }
int sched_trace_rq_cpu(struct run_queue *rq) { return rq ? 0 : -1; }
int sched_trace_rq_cpu_capacity(struct run_queue *rq) { return rq ? 1024 : -1; }
int sched_trace_rq_nr_running(struct run_queue *rq) { return rq ? (int)rq->runnable_count : -1; }

// The control-group path of the queue's group; "(null)" without a queue
// or a control group.
char *sched_trace_cfs_rq_path(struct fair_queue *q, char *buf, int len) {
  struct cgroup *cgrp = q ? q->owner_group->controller_state.group : nullptr;
  if (!buf || len <= 0) return buf;
  if (cgrp && cgrp->dir_node)
    kernfs_path(cgrp->dir_node, buf, (size_t)len);
  else
    strscpy(buf, "(null)", (size_t)len);
  return buf;
}
