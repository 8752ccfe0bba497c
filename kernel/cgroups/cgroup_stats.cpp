// CPU-time totals of default-hierarchy groups: charged per CPU, linked
// into the CPU's tree of changed groups on the first change after a fold,
// and folded up the tree only when somebody reads them.
#include "nolvo/kernel.h"
#include "nolvo/cputime.h"
#include "nolvo/errno.h"
#include "nolvo/math64.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "cgroup_internal.h"

// Keeps CPU time per group cheaply on the charging side and sums it when read. A charge adds to
// the group's per-CPU record, and cgroup_stats_mark_updated links the group and its unlinked
// ancestors into a tree of changed groups. A flush takes cgroup_stats_lock, then walks that tree
// with cgroup_stats_next_changed, children first, unlinking each group and passing its growth to
// its parent through cgroup_base_stat_flush. Unchanged subtrees are never visited.
// cgroup_cputime_show reads the totals between cgroup_stats_flush_hold and
// cgroup_stats_flush_release, so they come from one state.
static DEFINE_SPINLOCK(cgroup_stats_lock);
// Guards the changed_children and changed_next links. It nests inside cgroup_stats_lock, and
// charging takes it alone.
static DEFINE_SPINLOCK(cgroup_stats_cpu_lock);

// One CPU: the per-CPU record is the group's only one.
static struct cgroup_stats_cpu *cgroup_stats_cpu_of(struct cgroup *cgrp, int cpu) { return cgrp->stats_percpu; }

int cgroup_stats_init(struct cgroup *cgrp) {
  if (!cgrp->stats_percpu) {
    cgrp->stats_percpu = (struct cgroup_stats_cpu *)kzalloc(sizeof(struct cgroup_stats_cpu), GFP_KERNEL);
    if (!cgrp->stats_percpu) return -ENOMEM;
  }
  // An empty list of changed children points at the group itself, not at null. The last child's
  // changed_next therefore ends up pointing at the parent, and a null changed_next can mean "not
  // linked".
  cgroup_stats_cpu_of(cgrp, 0)->changed_children = cgrp;
  return 0;
}

void cgroup_stats_exit(struct cgroup *cgrp) {
  // Folding first hands the remaining time to the parent and unlinks the group, which the checks
  // below rely on. If a link is left after all, the record is kept, since other groups may still
  // point to it.
  cgroup_stats_flush(cgrp);
  struct cgroup_stats_cpu *rstatc = cgroup_stats_cpu_of(cgrp, 0);
  if (!rstatc) return;
  if (WARN_ON_ONCE(rstatc->changed_children != cgrp) || WARN_ON_ONCE(rstatc->changed_next)) return;
  kfree(cgrp->stats_percpu);
  cgrp->stats_percpu = nullptr;
}

void cgroup_stats_mark_updated(struct cgroup *cgrp, int cpu) {
  if (!cgroup_parent(cgrp)) return;
  // A cheap test without the lock for the common case of a group charged again before the next
  // fold; the loop repeats it under the lock.
  if (READ_ONCE(cgroup_stats_cpu_of(cgrp, cpu)->changed_next)) return;
  unsigned long flags;
  spin_lock_irqsave(&cgroup_stats_cpu_lock, flags);
  for (;;) {
    struct cgroup_stats_cpu *rstatc = cgroup_stats_cpu_of(cgrp, cpu);
    struct cgroup *parent = cgroup_parent(cgrp);
    // A linked group has linked ancestors, so the climb can stop at the first one found. The
    // topmost group has no parent list to be on and is never linked.
    if (!parent || rstatc->changed_next) break;
    struct cgroup_stats_cpu *prstatc = cgroup_stats_cpu_of(parent, cpu);
    // Pushes the group at the head. With A then B charged under R, A's next is R, B's next is A,
    // and R's changed_children is B.
    rstatc->changed_next = prstatc->changed_children;
    prstatc->changed_children = cgrp;
    cgrp = parent;
  }
  spin_unlock_irqrestore(&cgroup_stats_cpu_lock, flags);
}

// The next group to fold below root on this CPU, children before parents;
// null when root itself is next.
static struct cgroup *cgroup_stats_next_changed(struct cgroup *pos, struct cgroup *root, int cpu) {
  // The root was folded last, so the walk is over.
  if (pos == root) return nullptr;
  if (!pos) pos = root;
  else pos = cgroup_parent(pos);
  // Descends to a group with no changed children left. With B and A linked under R as children,
  // successive calls return B, A, R and then null.
  for (;;) {
    struct cgroup_stats_cpu *rstatc = cgroup_stats_cpu_of(pos, cpu);
    if (rstatc->changed_children == pos) break;
    pos = rstatc->changed_children;
  }
  // Unlink it from its parent's list when it is on one (the group being
  // folded may not be).
  struct cgroup *parent = cgroup_parent(pos);
  struct cgroup_stats_cpu *rstatc = cgroup_stats_cpu_of(pos, cpu);
  if (parent && rstatc->changed_next) {
    struct cgroup_stats_cpu *prstatc = cgroup_stats_cpu_of(parent, cpu);
    struct cgroup **nextp = &prstatc->changed_children;
    while (*nextp != pos) {
      // The list ends at the parent, so reaching it means the group was not on the list its
      // changed_next claimed.
      if (*nextp == parent) {
        WARN_ON_ONCE(1);
        return pos;
      }
      nextp = &cgroup_stats_cpu_of(*nextp, cpu)->changed_next;
    }
    *nextp = rstatc->changed_next;
    rstatc->changed_next = nullptr;
  }
  return pos;
}

static void cputime_add(struct cgroup_cputime *dst, const struct cgroup_cputime *src) {
  dst->system_time += src->system_time;
  dst->user_time += src->user_time;
  dst->run_time += src->run_time;
}
static void cputime_sub(struct cgroup_cputime *dst, const struct cgroup_cputime *src) {
  dst->system_time -= src->system_time;
  dst->user_time -= src->user_time;
  dst->run_time -= src->run_time;
}

static void cgroup_base_stat_flush(struct cgroup *cgrp, int cpu) {
  struct cgroup_stats_cpu *rstatc = cgroup_stats_cpu_of(cgrp, cpu);
  // Only the growth since the last fold moves on. With a record at 500 and stats_last at 300, 200
  // is added to the group's total and stats_last becomes 500.
  struct cgroup_cputime delta = rstatc->stats;
  cputime_sub(&delta, &rstatc->stats_last);
  cputime_add(&rstatc->stats_last, &delta);
  cputime_add(&cgrp->stats, &delta);
  struct cgroup *parent = cgroup_parent(cgrp);
  if (parent) {
    // This second difference also covers what children added to cgrp->stats earlier in the walk,
    // which is why children must be folded before parents.
    delta = cgrp->stats;
    cputime_sub(&delta, &cgrp->stats_last);
    cputime_add(&parent->stats, &delta);
    cputime_add(&cgrp->stats_last, &delta);
  }
}

static void cgroup_stats_flush_locked(struct cgroup *cgrp, bool may_sleep) {
  int cpu = 0;
  unsigned long flags;
  spin_lock_irqsave(&cgroup_stats_cpu_lock, flags);
  struct cgroup *pos = nullptr;
  while ((pos = cgroup_stats_next_changed(pos, cgrp, cpu))) {
    cgroup_base_stat_flush(pos, cpu);
    // The read-side section covers the walk of the controllers' states. Their flush callbacks run
    // here under a spinlock with interrupts off, so they must not sleep.
    rcu_read_lock();
    struct cgroup_css *css;
    list_for_each_entry(css, &pos->stats_flush_list, stats_link) css->controller->state_stats_flush(css, cpu);
    rcu_read_unlock();
  }
  spin_unlock_irqrestore(&cgroup_stats_cpu_lock, flags);
  if (may_sleep && test_task_thread_flag(current_task, TIF_NEED_RESCHED)) {
    // Dropping the outer lock lets other flushers in, so totals read afterwards may be newer than
    // this fold.
    spin_unlock_irq(&cgroup_stats_lock);
    _cond_resched();
    spin_lock_irq(&cgroup_stats_lock);
  }
}

// The plain unlock turns interrupts on, so callers must have them enabled;
// cgroup_stats_flush_irqsafe restores the caller's state instead.
void cgroup_stats_flush(struct cgroup *cgrp) {
  if (!cgrp->stats_percpu) return;
  spin_lock_irq(&cgroup_stats_lock);
  cgroup_stats_flush_locked(cgrp, true);
  spin_unlock_irq(&cgroup_stats_lock);
}

void cgroup_stats_flush_irqsafe(struct cgroup *cgrp) {
  if (!cgrp->stats_percpu) return;
  unsigned long flags;
  spin_lock_irqsave(&cgroup_stats_lock, flags);
  cgroup_stats_flush_locked(cgrp, false);
  spin_unlock_irqrestore(&cgroup_stats_lock, flags);
}

// Returns with cgroup_stats_lock held even when the group has no record, so each call must be
// paired with cgroup_stats_flush_release.
void cgroup_stats_flush_hold(struct cgroup *cgrp) {
  spin_lock_irq(&cgroup_stats_lock);
  if (cgrp->stats_percpu) cgroup_stats_flush_locked(cgrp, true);
}

void cgroup_stats_flush_release(void) { spin_unlock_irq(&cgroup_stats_lock); }

void cgroup_group_account_cputime(struct cgroup *cgrp, u64 delta_ns) {
  struct cgroup_stats_cpu *rstatc = cgroup_stats_cpu_of(cgrp, 0);
  if (!rstatc) return;
  rstatc->stats.run_time += delta_ns;
  cgroup_stats_mark_updated(cgrp, 0);
}

void cgroup_group_account_cputime_field(struct cgroup *cgrp, int kind, u64 delta_ns) {
  struct cgroup_stats_cpu *rstatc = cgroup_stats_cpu_of(cgrp, 0);
  if (!rstatc) return;
  switch (kind) {
  case CPUTIME_USER:
  case CPUTIME_NICE:
    rstatc->stats.user_time += delta_ns;
    break;
  case CPUTIME_SYSTEM:
  case CPUTIME_SOFTIRQ:
  case CPUTIME_IRQ:
    rstatc->stats.system_time += delta_ns;
    break;
  // Other kinds, such as idle time, are not charged to groups, and the group is not linked for
  // them.
  default:
    return;
  }
  cgroup_stats_mark_updated(cgrp, 0);
}

// The scheduler charges the task's default-hierarchy group.
void cgroup_account_cputime(struct task_struct *task, u64 delta_ns) {
  struct cgroup_state_set *set = task_state_set(task);
  if (!set || !set->v2_group) return;
  cgroup_group_account_cputime(set->v2_group, delta_ns);
}

void cgroup_account_cputime_field(struct task_struct *task, int kind, u64 delta_ns) {
  struct cgroup_state_set *set = task_state_set(task);
  if (!set || !set->v2_group) return;
  cgroup_group_account_cputime_field(set->v2_group, kind, delta_ns);
}

void cgroup_cputime_show(struct seq_file *sf) {
  struct cgroup *cgrp = seq_css(sf)->group;
  u64 usage, utime, stime;
  if (cgroup_parent(cgrp)) {
    cgroup_stats_flush_hold(cgrp);
    usage = cgrp->stats.run_time;
    struct task_cputime sampled = {cgrp->stats.user_time, cgrp->stats.system_time, usage};
    cputime_scale(&sampled, &cgrp->cputime_history, &utime, &stime);
    cgroup_stats_flush_release();
  } else {
    // The topmost group reports the system-wide counters instead of folded totals; stolen time
    // counts as usage but as neither user nor system time.
    const u64 *cpustat = kernel_cpustat.cpustat;
    utime = cpustat[CPUTIME_USER] + cpustat[CPUTIME_NICE];
    stime = cpustat[CPUTIME_SYSTEM] + cpustat[CPUTIME_SOFTIRQ] + cpustat[CPUTIME_IRQ];
    usage = utime + stime + cpustat[CPUTIME_STEAL];
  }
  // Nanoseconds become whole microseconds, rounded down: 1234567 prints as 1234.
  seq_printf(sf, "usage_usec %llu\nuser_usec %llu\nsystem_usec %llu\n", (unsigned long long)div_u64(usage, 1000),
             (unsigned long long)div_u64(utime, 1000), (unsigned long long)div_u64(stime, 1000));
}
