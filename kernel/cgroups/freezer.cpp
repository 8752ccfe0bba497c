// Freezing default-hierarchy groups: a freeze request on a subtree arms a
// trap in each task, which stops in the signal path and is counted as
// frozen; a group whose tasks and descendants are all frozen is frozen.
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "cgroup_internal.h"

// Each group keeps a wanted state, CGRP_FREEZE, apart from a reached state, CGRP_FROZEN.
// cgroup_freeze_set turns a request into per-group counts, and cgroup_do_freeze sets the wanted
// flag and arms the tasks. Tasks then stop by themselves in cgroup_freezer_trap, so a group
// reaches the frozen state later, when the last one reports through task_frozen_enter. Each such
// report leads to cgroup_frozen_recount, which compares counts and passes a change up the tree.
// The counters of frozen tasks and descendants and both flags change under state_set_lock.
int cgroup_task_count(struct cgroup *cgrp) {
  int count = 0;
  struct cgroup_set_link *link;
  list_for_each_entry(link, &cgrp->set_links, group_side) count += link->set->task_count;
  return count;
}

// Propagates a group's change of its frozen flag to the ancestors
// (state_set_lock held).
static void cgroup_propagate_frozen(struct cgroup *cgrp, bool frozen) {
  // desc is how many groups changed state so far on the way up. If a leaf freezes and its parent
  // freezes with it, the parent gains 1 and the grandparent gains 2.
  int desc = 1;
  while ((cgrp = cgroup_parent(cgrp))) {
    if (frozen) {
      cgrp->freeze_state.frozen_descendants += desc;
      if (!(cgrp->flags & CGRP_FROZEN) && (cgrp->flags & CGRP_FREEZE) &&
          cgrp->freeze_state.frozen_descendants == cgrp->descendant_count) {
        cgrp->flags |= CGRP_FROZEN;
        cgroup_file_changed_notify(&cgrp->events_file_slot);
        desc++;
      }
    } else {
      cgrp->freeze_state.frozen_descendants -= desc;
      if (cgrp->flags & CGRP_FROZEN) {
        cgrp->flags &= ~CGRP_FROZEN;
        cgroup_file_changed_notify(&cgrp->events_file_slot);
        desc++;
      }
    }
  }
}

// Expects state_set_lock held. An empty group that is asked to freeze counts as frozen at once,
// since 0 equals 0.
void cgroup_frozen_recount(struct cgroup *cgrp) {
  bool frozen = (cgrp->flags & CGRP_FREEZE) && cgrp->freeze_state.frozen_tasks == cgroup_task_count(cgrp);
  // The double negation turns the masked bit into 0 or 1 for the comparison. Returning when
  // nothing changed keeps ancestors from counting this group twice.
  if (frozen == !!(cgrp->flags & CGRP_FROZEN)) return;
  if (frozen)
    cgrp->flags |= CGRP_FROZEN;
  else
    cgrp->flags &= ~CGRP_FROZEN;
  cgroup_file_changed_notify(&cgrp->events_file_slot);
  cgroup_propagate_frozen(cgrp, frozen);
}

void task_frozen_enter(void) {
  struct task_struct *task = current_task;
  // A task woken and trapped again while still marked frozen must not be counted a second time.
  if (task->frozen) return;
  unsigned long flags;
  spin_lock_irqsave(&state_set_lock, flags);
  task->frozen = true;
  struct cgroup *cgrp = task_dfl_cgroup(task);
  cgrp->freeze_state.frozen_tasks++;
  cgroup_frozen_recount(cgrp);
  spin_unlock_irqrestore(&state_set_lock, flags);
}

// Runs on the current task. Without always_leave, a task whose group should still be frozen keeps
// its frozen mark and gets the trap armed again instead.
void task_frozen_leave(bool always_leave) {
  struct task_struct *task = current_task;
  unsigned long flags;
  spin_lock_irqsave(&state_set_lock, flags);
  struct cgroup *cgrp = task_dfl_cgroup(task);
  if (always_leave || !(cgrp->flags & CGRP_FREEZE)) {
    if (task->frozen) {
      cgrp->freeze_state.frozen_tasks--;
      WARN_ON_ONCE(cgrp->freeze_state.frozen_tasks < 0);
      cgroup_frozen_recount(cgrp);
    }
    task->frozen = false;
  } else if (!(task->job_control & JOB_TRAP_FREEZE)) {
    // siglock nests inside state_set_lock here; taking them the other way round elsewhere could
    // deadlock.
    spin_lock(&task->sighand->siglock);
    task->job_control |= JOB_TRAP_FREEZE;
    set_task_thread_flag(task, TIF_SIGPENDING);
    spin_unlock(&task->sighand->siglock);
  }
  spin_unlock_irqrestore(&state_set_lock, flags);
}

void cgroup_freeze_task(struct task_struct *task, bool freeze) {
  unsigned long flags;
  rcu_read_lock();
  struct sighand *sighand = READ_ONCE(task->sighand);
  if (!sighand) {
    rcu_read_unlock();
    return;
  }
  spin_lock_irqsave(&sighand->siglock, flags);
  if (freeze) {
    task->job_control |= JOB_TRAP_FREEZE;
    // The wake brings the task to the signal path, where it meets the trap. A task with no sighand
    // was already skipped above.
    task_signal_wake(task, false);
  } else {
    task->job_control &= ~JOB_TRAP_FREEZE;
    wake_up_process(task);
  }
  spin_unlock_irqrestore(&sighand->siglock, flags);
  rcu_read_unlock();
}

void cgroup_freezer_task_moved(struct task_struct *task, struct cgroup *src, struct cgroup *dst) {
  if (task->flags & PF_KTHREAD) return;
  if (!(src->flags & CGRP_FREEZE) && !(dst->flags & CGRP_FREEZE) && !task->frozen) return;
  // The frozen count travels with the task, so a later task_frozen_leave decrements the group that
  // now holds it.
  if (task->frozen) {
    dst->freeze_state.frozen_tasks++;
    src->freeze_state.frozen_tasks--;
    WARN_ON_ONCE(src->freeze_state.frozen_tasks < 0);
  }
  // Both groups are recounted even for a running task: its arrival can end the frozen state of
  // dst, and its departure can complete that of src.
  cgroup_frozen_recount(dst);
  cgroup_frozen_recount(src);
  cgroup_freeze_task(task, dst->flags & CGRP_FREEZE);
}

// Freezes or thaws the tasks of one group whose effective state changed.
static void cgroup_do_freeze(struct cgroup *cgrp, bool freeze) {
  unsigned long flags;
  spin_lock_irqsave(&state_set_lock, flags);
  if (freeze)
    cgrp->flags |= CGRP_FREEZE;
  else
    cgrp->flags &= ~CGRP_FREEZE;
  spin_unlock_irqrestore(&state_set_lock, flags);

  struct css_task_walk it;
  css_task_walk_start(&cgrp->own_state, 0, &it);
  struct task_struct *task;
  while ((task = css_task_walk_next(&it))) {
    if (task->flags & PF_KTHREAD) continue;
    cgroup_freeze_task(task, freeze);
  }
  css_task_walk_end(&it);

  spin_lock_irqsave(&state_set_lock, flags);
  // An empty group has no task to trigger a recount, so it is done here. If some descendants still
  // differ, their own later change reaches this group through cgroup_propagate_frozen.
  if (cgrp->descendant_count == cgrp->freeze_state.frozen_descendants) cgroup_frozen_recount(cgrp);
  spin_unlock_irqrestore(&state_set_lock, flags);
}

void cgroup_freeze_set(struct cgroup *cgrp, bool freeze) {
  if (cgrp->freeze_state.freeze_requested == freeze) return;
  cgrp->freeze_state.freeze_requested = freeze;
  bool applied = false;
  struct cgroup_css *css;
  for (css = css_next_descendant_pre(nullptr, &cgrp->own_state); css;
       css = css_next_descendant_pre(css, &cgrp->own_state)) {
    struct cgroup *dsct = css->group;
    if (cgroup_is_dead(dsct)) continue;
    if (freeze) {
      // freeze_effective counts the requests on the group and its ancestors. With both parent and
      // child requested the child holds 2; thawing the parent leaves 1, so the child stays frozen.
      if (dsct->freeze_state.freeze_effective++ > 0) continue;
    } else {
      dsct->freeze_state.freeze_effective--;
      WARN_ON_ONCE(dsct->freeze_state.freeze_effective < 0);
      if (dsct->freeze_state.freeze_effective > 0) continue;
    }
    applied = true;
    cgroup_do_freeze(dsct, freeze);
  }
  // An ancestor holds the state: nothing to wait for.
  if (!applied) cgroup_file_changed_notify(&cgrp->events_file_slot);
}

// The signal path's freeze trap: with the handler table locked, sleeps
// while only the freeze trap is pending; returns with the lock released.
void cgroup_freezer_trap(void) {
  struct task_struct *cur = current_task;
  if ((cur->job_control & (JOB_PENDING_MASK | JOB_TRAP_FREEZE)) != JOB_TRAP_FREEZE) {
    spin_unlock_irq(&cur->sighand->siglock);
    return;
  }
  // The state is set before siglock is dropped, so a thaw that takes the lock afterwards makes the
  // task runnable again and schedule() does not sleep through it.
  __set_current_state(TASK_INTERRUPTIBLE);
  // A signal flag left set would make an interruptible sleep return at once.
  clear_task_thread_flag(cur, TIF_SIGPENDING);
  spin_unlock_irq(&cur->sighand->siglock);
  task_frozen_enter();
  schedule();
}
