// Task groups and the "cpu" controller: one group per control group with
// the controller enabled, each with its own fair and real-time queues and
// the entities that stand for it in the parent's queues, its weight, its
// fair bandwidth and its real-time run time.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernfs.h"
#include "nolvo/kstrtox.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sscanf.h"
#include "nolvo/string.h"
#include "nolvo/time.h"
#include "sched_internal.h"

// Keeps the tree of task groups behind the "cpu" controller and turns reads and writes of its
// control files into group settings. The controller callbacks allocate a group, link it under its
// parent, unlink it and free it, while the root group is static and skips the last three steps.
// Weight writes end in cpu_group_set_weight, and fair bandwidth writes end in
// fair_group_set_bandwidth, which checks the whole tree before it stores anything. Tasks pick up
// their group from their control group state, at fork or when they are moved. Each of the two
// setters holds its own mutex, and run queue state is changed with interrupts disabled or under
// the run queue lock.
struct task_group root_group;
// Holds the root group from task_group_root_init on, and every other group from task_group_online
// to task_group_offline.
static LIST_HEAD(task_group_list);
static DEFINE_MUTEX(group_weight_mutex);
// Makes the tree check and the store that follows it one step. Otherwise a parent could be lowered
// while its child is raised, each passing against the other's old value.
static DEFINE_MUTEX(bandwidth_constraints_mutex);
static struct kmem_cache *task_group_cache;

// Limits in the internal scale, where 1024 is the default weight. The largest cpu.weight, 10000,
// becomes 102400 and so stays below the upper limit.
constexpr unsigned long min_group_weight = 2;
constexpr unsigned long max_group_weight = 262144;
constexpr u64 min_bandwidth_period = NSEC_PER_MSEC;
constexpr u64 max_bandwidth_period = NSEC_PER_SEC;
// Equals 2^44 - 1 microseconds, stored in nanoseconds. The product still fits in a u64, so a quota
// checked against this limit can be multiplied without overflow.
constexpr u64 max_bandwidth_quota = ((1ULL << 44) - 1) * NSEC_PER_USEC;
constexpr s64 ratio_unlimited = -1;

static inline struct task_group *css_tg(struct cgroup_css *css) {
  // The null check comes first because container_of only subtracts an offset and would turn null
  // into a pointer that looks valid.
  return css ? container_of(css, struct task_group, controller_state) : nullptr;
}

void __init task_group_root_init(struct run_queue *rq) {
  struct task_group *tg = &root_group;
  tg->weight = 1024;
  // The root group has no queues of its own: it uses the ones embedded in the run queue. It has no
  // entities either, as there is no parent queue to stand in, and cpu_group_set_weight recognizes
  // the root by that null pointer.
  tg->fair_queues = &rq->fair_queue;
  tg->fair_entities = nullptr;
  tg->rt_queues = &rq->rt_queue;
  tg->rt_entities = nullptr;
  INIT_LIST_HEAD(&tg->child_list);
  INIT_LIST_HEAD(&tg->sibling_link);
  fair_bandwidth_init(&tg->bandwidth);
  list_add(&tg->list_link, &task_group_list);
}

// For callers of the tree walk that need only one direction. It has to return 0, since any other
// value ends the walk.
int task_group_walk_nop(struct task_group *tg, void *data) { return 0; }

// Depth first: `down` before a group's children, `up` after them.
int task_group_tree_walk(struct task_group *from, int (*down)(struct task_group *, void *),
                         int (*up)(struct task_group *, void *), void *data) {
  // Walks without recursion, so stack use doesn't grow with the depth of the tree. For a root with
  // children A and B, where A has child C, the order is down root, A, C, up C, A, down B, up B,
  // root. A non-zero result from either callback stops the walk at once and is returned, with no
  // `up` calls for the groups still open.
  struct task_group *tg = from;
  int ret = 0;
  rcu_read_lock();
  for (;;) {
    ret = down(tg, data);
    if (ret) goto out;
    if (!list_empty(&tg->child_list)) {
      tg = list_first_entry(&tg->child_list, struct task_group, sibling_link);
      continue;
    }
    for (;;) {
      ret = up(tg, data);
      // The test for `from` comes before the siblings are looked at, so a walk that starts below
      // the root never leaves its subtree and never follows the root's null parent.
      if (ret || tg == from) goto out;
      // A next link that points back at the parent's list head means this was the last child, so
      // the walk climbs and calls `up` for the parent.
      if (tg->sibling_link.next != &tg->parent->child_list) {
        tg = list_entry(tg->sibling_link.next, struct task_group, sibling_link);
        break;
      }
      tg = tg->parent;
    }
  }
out:
  rcu_read_unlock();
  return ret;
}

static void task_group_free(struct task_group *tg) {
  // Both timers are embedded in the group, so they must be stopped before its memory is released,
  // or a late expiry would touch freed memory.
  hrtimer_cancel(&tg->bandwidth.refill_timer);
  hrtimer_cancel(&tg->bandwidth.slack_return_timer);
  rt_group_free(tg);
  kmem_cache_free(task_group_cache, tg);
}

static struct task_group *task_group_create(struct task_group *parent) {
  // The cache is made when the first group below the root is created; the static root doesn't need
  // it.
  if (!task_group_cache) {
    task_group_cache = kmem_cache_create("task_group", sizeof(struct task_group), 0, 0, nullptr);
    if (!task_group_cache) return (struct task_group *)ERR_PTR(-ENOMEM);
  }
  struct task_group *tg = (struct task_group *)kmem_cache_alloc(task_group_cache, GFP_KERNEL);
  if (!tg) return (struct task_group *)ERR_PTR(-ENOMEM);
  // Memory from the cache isn't zeroed, and fields not set below, such as the parent pointer, must
  // start as null or zero. The group stays out of the tree until task_group_online.
  memset(tg, 0, sizeof(*tg));
  tg->weight = 1024;
  INIT_LIST_HEAD(&tg->child_list);
  INIT_LIST_HEAD(&tg->sibling_link);
  INIT_LIST_HEAD(&tg->list_link);
  fair_bandwidth_init(&tg->bandwidth);
  fair_group_init(tg, parent);
  rt_group_alloc(tg, parent);
  return tg;
}

static void task_group_online(struct task_group *tg, struct task_group *parent) {
  unsigned long flags;
  local_irq_save(flags);
  list_add(&tg->list_link, &task_group_list);
  // The parent is set before the group becomes reachable through the child list, because the tree
  // walk climbs through this pointer and ratio_down reads the parent's ratio from it.
  tg->parent = parent;
  INIT_LIST_HEAD(&tg->child_list);
  list_add(&tg->sibling_link, &parent->child_list);
  fair_group_online(tg);
  local_irq_restore(flags);
}

static void task_group_offline(struct task_group *tg) {
  unsigned long flags;
  local_irq_save(flags);
  struct fair_queue *q = tg->fair_queues;
  // A throttled queue sits on a list through a link inside itself; it is taken off so that the
  // list doesn't keep pointing at a group that is about to be freed.
  if (q->throttled) list_del_init(&q->throttled_link);
  q->bandwidth_enabled = 0;
  list_del(&tg->list_link);
  list_del(&tg->sibling_link);
  local_irq_restore(flags);
}

int cpu_group_set_weight(struct task_group *tg, unsigned long weight) {
  // True for the root group, whose weight can't be changed because no entity carries it in a
  // parent queue.
  if (!tg->fair_entities) return -EINVAL;
  // Out-of-range weights are adjusted, not refused: 0 becomes 2 and 300000 becomes 262144.
  // Clamping before the comparison also means that repeating such a write changes nothing.
  weight = clamp(weight, min_group_weight, max_group_weight);
  mutex_lock(&group_weight_mutex);
  if (tg->weight != weight) {
    unsigned long flags;
    tg->weight = weight;
    local_irq_save(flags);
    runqueue_clock_update(&runqueue);
    fair_group_reweight(tg);
    local_irq_restore(flags);
  }
  mutex_unlock(&group_weight_mutex);
  return 0;
}

// ---- bandwidth settings -----------------------------------------------------------------

struct ratio_walk {
  // The group whose new settings are being tried out. Its stored bandwidth is still the old one
  // during the walk, so ratio_down takes the values from here instead.
  struct task_group *changed;
  u64 period, quota;   // µs, for the group being changed
  // Set when the group is in a control group hierarchy other than the default one; only then are
  // children held to their parent's ratio.
  bool v1;
};

static s64 quota_ratio(u64 period_us, u64 quota_us) {
  // Has to come first, as the unlimited marker is not an amount and must not reach the shift and
  // division.
  if (quota_us == FAIR_QUOTA_UNLIMITED) return ratio_unlimited;
  if (!period_us) return 0;
  // Fixed-point share of one CPU: 50000 µs in a period of 100000 µs gives half of 1 << BW_SHIFT.
  // This makes groups with different periods comparable.
  return (s64)((quota_us << BW_SHIFT) / period_us);
}

static int ratio_down(struct task_group *tg, void *data) {
  struct ratio_walk *w = (struct ratio_walk *)data;
  struct fair_bandwidth *bw = &tg->bandwidth;
  if (tg == &root_group) {
    bw->hier_quota_ratio = ratio_unlimited;
    return 0;
  }
  u64 period, quota;
  if (tg == w->changed) {
    period = w->period;
    quota = w->quota;
  } else {
    period = bw->period / NSEC_PER_USEC;
    // The unlimited marker is passed on undivided; after a division quota_ratio would no longer
    // recognize it.
    quota = bw->quota == FAIR_QUOTA_UNLIMITED ? FAIR_QUOTA_UNLIMITED : bw->quota / NSEC_PER_USEC;
  }
  s64 ratio = quota_ratio(period, quota);
  // Already computed in this same walk, because `down` visits a parent before its children.
  s64 parent_ratio = tg->parent ? tg->parent->bandwidth.hier_quota_ratio : ratio_unlimited;
  if (w->v1) {
    // An unlimited group takes over its parent's ratio, so a limit reaches through it to deeper
    // groups. With a parent at 50000/100000, an unlimited child counts as one half, and a
    // grandchild asking for 80000/100000 is refused. Without v1 the group's own ratio is stored
    // and nothing is refused.
    if (ratio == ratio_unlimited)
      ratio = parent_ratio;
    else if (parent_ratio != ratio_unlimited && ratio > parent_ratio)
      return -EINVAL;
  }
  bw->hier_quota_ratio = ratio;
  return 0;
}

int fair_group_set_bandwidth(struct task_group *tg, u64 period, u64 quota) {
  if (tg == &root_group) return -EINVAL;
  if (period < min_bandwidth_period || period > max_bandwidth_period) return -EINVAL;
  // The quota has the same lower limit as the period, 1 ms, so a quota of 0 is refused and doesn't
  // mean "no limit".
  if (quota != FAIR_QUOTA_UNLIMITED && (quota < min_bandwidth_period || quota > max_bandwidth_quota)) return -EINVAL;
  mutex_lock(&bandwidth_constraints_mutex);
  struct cgroup *cgrp = tg->controller_state.group;
  struct ratio_walk w = {tg, period / NSEC_PER_USEC,
                         quota == FAIR_QUOTA_UNLIMITED ? FAIR_QUOTA_UNLIMITED : quota / NSEC_PER_USEC,
                         cgrp && !cgroup_on_dfl(cgrp)};
  // Starts at the root because a change can conflict in both directions: the group may exceed its
  // parent, or a child may now exceed the group. On failure the stored period and quota stay as
  // they were.
  int ret = task_group_tree_walk(&root_group, ratio_down, task_group_walk_nop, &w);
  if (!ret) {
    struct fair_bandwidth *bw = &tg->bandwidth;
    struct fair_queue *q = tg->fair_queues;
    unsigned long flags;
    local_irq_save(flags);
    bw->period = period;
    bw->quota = quota;
    fair_bandwidth_refill(bw);
    if (quota != FAIR_QUOTA_UNLIMITED) fair_bandwidth_start(bw);
    runqueue_clock_update(q->owner_rq);
    q->bandwidth_enabled = quota != FAIR_QUOTA_UNLIMITED;
    // Run time handed out under the old settings is dropped, and a queue throttled under them is
    // released, so the group continues under the new quota alone.
    q->runtime_left = 0;
    if (q->throttled) fair_unthrottle_queue(q);
    local_irq_restore(flags);
  }
  mutex_unlock(&bandwidth_constraints_mutex);
  return ret;
}

// ---- moving tasks -------------------------------------------------------------------------

static struct task_group *task_css_group(struct task_struct *p) {
  // A task without state for this controller counts as a member of the root group.
  struct task_group *tg = css_tg(task_css(p, cpu_cgrp_id));
  return tg ? tg : &root_group;
}

void task_move_group(struct task_struct *p) {
  unsigned long flags;
  struct run_queue *rq = task_runqueue_lock(p, &flags);
  runqueue_clock_update(rq);
  // The same flags go to both the removal and the return, marking them as a pair. The clock was
  // updated just above, which ENQUEUE_CLOCK_DONE tells both calls.
  const int queue_flags = DEQUEUE_SAVE | ENQUEUE_MOVE | ENQUEUE_CLOCK_DONE;
  // Sampled before anything is changed, since deactivating the task alters what is tested here.
  // The two are independent: a running task can be queued as well, and then needs both halves
  // below.
  bool queued = p->queued_state == 1, running = rq->running == p;
  // The task has to leave the queues while it still refers to the old group, and return only after
  // the reference has changed; otherwise it would be removed from queues it was never on.
  if (queued) runqueue_deactivate_task(rq, p, queue_flags);
  if (running && p->class_ops->put_prev) p->class_ops->put_prev(rq, p);
  struct task_group *tg = task_css_group(p);
  // A null reference stands for the root group; cpu_group_fork follows the same convention.
  p->task_group_ref = tg == &root_group ? nullptr : tg;
  fair_task_change_group(p, 1);
  rt_task_change_group(p);
  if (queued) runqueue_activate_task(rq, p, queue_flags);
  if (running) {
    if (p->class_ops->set_next) p->class_ops->set_next(rq, p, false);
    // The new group may be throttled.
    resched_current(rq);
  }
  task_runqueue_unlock(rq, p, &flags);
}

// ---- controller callbacks ---------------------------------------------------------------

static struct cgroup_css *cpu_group_css_alloc(struct cgroup_css *parent) {
  // No parent means the root, which is static. The other life-cycle callbacks test css->parent for
  // this reason, so the root is never linked, unlinked or freed by them.
  if (!parent) return &root_group.controller_state;
  struct task_group *tg = task_group_create(css_tg(parent));
  if (IS_ERR(tg)) return (struct cgroup_css *)ERR_PTR(-ENOMEM);
  return &tg->controller_state;
}

static int cpu_group_online(struct cgroup_css *css) {
  if (css->parent) task_group_online(css_tg(css), css_tg(css->parent));
  return 0;
}

static void cpu_group_released(struct cgroup_css *css) {
  if (css->parent) task_group_offline(css_tg(css));
}

static void cpu_group_css_free(struct cgroup_css *css) {
  if (css->parent) task_group_free(css_tg(css));
}

static void cpu_group_fork(struct task_struct *p) {
  unsigned long flags;
  struct run_queue *rq = task_runqueue_lock(p, &flags);
  runqueue_clock_update(rq);
  // Unlike task_move_group, nothing is taken off or put back on a queue; only the group reference
  // and what the two classes derive from it are set.
  struct task_group *tg = task_css_group(p);
  p->task_group_ref = tg == &root_group ? nullptr : tg;
  fair_task_change_group(p, 0);
  rt_task_change_group(p);
  task_runqueue_unlock(rq, p, &flags);
}

static int cpu_group_can_attach(struct cgroup_move_set *tset) {
  struct cgroup_css *dst;
  for (struct task_struct *p = cgroup_migration_first_task(tset, &dst); p;
       p = cgroup_migration_next_task(tset, &dst)) {
    unsigned long flags;
    local_irq_save(flags);
    bool fresh = READ_ONCE(p->state) == TASK_NEW;
    local_irq_restore(flags);
    // A task still in TASK_NEW hasn't been started, and cpu_group_fork has yet to place it. One
    // refused task refuses the whole set, before cpu_group_attach moves any.
    if (fresh) return -EINVAL;
    if (!rt_group_can_attach(css_tg(dst), p)) return -EINVAL;
  }
  return 0;
}

static void cpu_group_attach(struct cgroup_move_set *tset) {
  struct cgroup_css *dst;
  for (struct task_struct *p = cgroup_migration_first_task(tset, &dst); p;
       p = cgroup_migration_next_task(tset, &dst))
    task_move_group(p);
}

static int cpu_group_extra_stats_show(struct seq_file *sf, struct cgroup_css *css) {
  struct fair_bandwidth *bw = &css_tg(css)->bandwidth;
  // Time is kept in nanoseconds and shown here in microseconds, whereas cpu_v1_stat_show prints
  // the nanoseconds as they are.
  seq_printf(sf, "nr_periods %d\nnr_throttled %d\nthrottled_usec %llu\n", bw->period_count, bw->throttled_count,
             (unsigned long long)(bw->throttled_time / NSEC_PER_USEC));
  return 0;
}

// ---- control files --------------------------------------------------------------------------

static u64 cpu_weight_read(struct cgroup_css *css, struct cgroup_file_type *cft) {
  // Converts from the scale where 1024 is the default to the one where 100 is, rounding to
  // nearest: 1024 reads as 100. A written 1 is stored as 10 and reads back as 1.
  return (css_tg(css)->weight * 100 + 512) / 1024;
}

static int cpu_weight_write(struct cgroup_css *css, struct cgroup_file_type *cft, u64 value) {
  if (value < 1 || value > 10000) return -ERANGE;
  return cpu_group_set_weight(css_tg(css), (unsigned long)((value * 1024 + 50) / 100));
}

static s64 cpu_weight_nice_read(struct cgroup_css *css, struct cgroup_file_type *cft) {
  unsigned long weight = css_tg(css)->weight;
  unsigned long best = ~0UL;
  int i = 0;
  for (; i < 40; i++) {
    unsigned long w = sched_nice_weights[i];
    unsigned long dist = w > weight ? w - weight : weight - w;
    // The table is ordered by weight, so the distance shrinks up to the closest entry and then
    // grows. The loop stops one past the best entry, hence the extra -1 below: if entry 20 is
    // closest, it stops at 21 and returns 0. Running to the end gives 19.
    if (dist >= best) break;
    best = dist;
  }
  return i - 1 - 20;
}

static int cpu_weight_nice_write(struct cgroup_css *css, struct cgroup_file_type *cft, s64 nice) {
  if (nice < -20 || nice > 19) return -ERANGE;
  return cpu_group_set_weight(css_tg(css), sched_nice_weights[nice + 20]);
}

static int cpu_max_show(struct seq_file *sf, void *v) {
  struct fair_bandwidth *bw = &css_tg(seq_css(sf))->bandwidth;
  if (bw->quota == FAIR_QUOTA_UNLIMITED)
    seq_puts(sf, "max");
  else
    seq_printf(sf, "%llu", (unsigned long long)(bw->quota / NSEC_PER_USEC));
  seq_printf(sf, " %ld\n", (long)(bw->period / NSEC_PER_USEC));
  return 0;
}

static ssize_t cpu_max_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t off) {
  struct task_group *tg = css_tg(of_css(of));
  char token[21];
  // Preset with the current period, so writing only a quota, such as "max", keeps it.
  unsigned long long period_us = tg->bandwidth.period / NSEC_PER_USEC, quota_us;
  u64 quota;
  if (sscanf(buf, "%20s %llu", token, &period_us) < 1) return -EINVAL;
  if (!strcmp(token, "max")) {
    quota = FAIR_QUOTA_UNLIMITED;
  } else {
    char *end;
    // Keeps signs and other text away from the number parser; the check of *end then refuses
    // trailing characters, as in "500x".
    if (token[0] < '0' || token[0] > '9') return -EINVAL;
    quota_us = simple_strtoull(token, &end, 10);
    if (*end || quota_us > max_bandwidth_quota / NSEC_PER_USEC) return -EINVAL;
    quota = quota_us * NSEC_PER_USEC;
  }
  // Checked before the multiplication below, which a huge value would overflow. Periods that are
  // too short are refused by fair_group_set_bandwidth.
  if (period_us > max_bandwidth_period / NSEC_PER_USEC) return -EINVAL;
  int ret = fair_group_set_bandwidth(tg, period_us * NSEC_PER_USEC, quota);
  return ret ? ret : (ssize_t)nbytes;
}

static u64 cpu_shares_read(struct cgroup_css *css, struct cgroup_file_type *cft) { return css_tg(css)->weight; }

static int cpu_shares_write(struct cgroup_css *css, struct cgroup_file_type *cft, u64 value) {
  if (value >= (1ULL << 32)) value = max_group_weight;
  return cpu_group_set_weight(css_tg(css), (unsigned long)value);
}

static s64 cpu_quota_read(struct cgroup_css *css, struct cgroup_file_type *cft) {
  struct fair_bandwidth *bw = &css_tg(css)->bandwidth;
  return bw->quota == FAIR_QUOTA_UNLIMITED ? -1 : (s64)(bw->quota / NSEC_PER_USEC);
}

static int cpu_quota_write(struct cgroup_css *css, struct cgroup_file_type *cft, s64 value) {
  struct task_group *tg = css_tg(css);
  s32 quota_us = (s32)value;
  // Any negative value lifts the limit, and cpu_quota_read reports that as -1. The period is
  // passed on unchanged, since this interface sets the two halves through separate files.
  u64 quota = quota_us < 0 ? FAIR_QUOTA_UNLIMITED : (u64)quota_us * NSEC_PER_USEC;
  return fair_group_set_bandwidth(tg, tg->bandwidth.period, quota);
}

static u64 cpu_period_read(struct cgroup_css *css, struct cgroup_file_type *cft) {
  return css_tg(css)->bandwidth.period / NSEC_PER_USEC;
}

static int cpu_period_write(struct cgroup_css *css, struct cgroup_file_type *cft, u64 value) {
  struct task_group *tg = css_tg(css);
  s32 period_us = (s32)value;
  if (period_us < 0) return -EINVAL;
  return fair_group_set_bandwidth(tg, (u64)period_us * NSEC_PER_USEC, tg->bandwidth.quota);
}

static s64 cpu_rt_runtime_read(struct cgroup_css *css, struct cgroup_file_type *cft) {
  return rt_group_runtime(css_tg(css));
}
static int cpu_rt_runtime_write(struct cgroup_css *css, struct cgroup_file_type *cft, s64 value) {
  return rt_group_set_runtime(css_tg(css), value);
}
static u64 cpu_rt_period_read(struct cgroup_css *css, struct cgroup_file_type *cft) {
  return rt_group_period(css_tg(css));
}
static int cpu_rt_period_write(struct cgroup_css *css, struct cgroup_file_type *cft, u64 value) {
  return rt_group_set_period(css_tg(css), value);
}

static int cpu_v1_stat_show(struct seq_file *sf, void *v) {
  struct fair_bandwidth *bw = &css_tg(seq_css(sf))->bandwidth;
  seq_printf(sf, "nr_periods %d\n", bw->period_count);
  seq_printf(sf, "nr_throttled %d\n", bw->throttled_count);
  seq_printf(sf, "throttled_time %llu\n", (unsigned long long)bw->throttled_time);
  return 0;
}

// None of these files exists on the root group. The v1 files lack that flag, so there the setters
// themselves have to refuse the root.
static struct cgroup_file_type cpu_v2_files[] = {
    {.name = "weight", .flags = CFTYPE_NOT_ON_ROOT, .read_unsigned = cpu_weight_read,
     .write_unsigned = cpu_weight_write},
    {.name = "weight.nice", .flags = CFTYPE_NOT_ON_ROOT, .read_signed = cpu_weight_nice_read,
     .write_signed = cpu_weight_nice_write},
    {.name = "max", .flags = CFTYPE_NOT_ON_ROOT, .show = cpu_max_show, .write = cpu_max_write},
    {},
};

static struct cgroup_file_type cpu_v1_files[] = {
    {.name = "shares", .read_unsigned = cpu_shares_read, .write_unsigned = cpu_shares_write},
    {.name = "cfs_quota_us", .read_signed = cpu_quota_read, .write_signed = cpu_quota_write},
    {.name = "cfs_period_us", .read_unsigned = cpu_period_read, .write_unsigned = cpu_period_write},
    {.name = "stat", .show = cpu_v1_stat_show},
    {.name = "rt_runtime_us", .read_signed = cpu_rt_runtime_read, .write_signed = cpu_rt_runtime_write},
    {.name = "rt_period_us", .read_unsigned = cpu_rt_period_read, .write_unsigned = cpu_rt_period_write},
    {},
};

struct cgroup_subsys cpu_cgrp_subsys = {
    .css_alloc = cpu_group_css_alloc,
    .state_online = cpu_group_online,
    .state_released = cpu_group_released,
    .css_free = cpu_group_css_free,
    .state_extra_stats_show = cpu_group_extra_stats_show,
    .attach_check = cpu_group_can_attach,
    .attach_commit = cpu_group_attach,
    .fork_commit = cpu_group_fork,
    .flags = CGROUP_SUBSYS_EARLY_SETUP | CGROUP_SUBSYS_THREADED_OK,
    .v2_files = cpu_v2_files,
    .v1_files = cpu_v1_files,
};
