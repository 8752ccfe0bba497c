// The process-number controller: every task counts once in its group and
// in each ancestor below the root, and a fork that takes any of them over
// its "pids.max" fails with -EAGAIN.
#include "nolvo/kernel.h"
#include "nolvo/atomic64.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernfs.h"
#include "nolvo/kstrtox.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "cgroup_internal.h"

// The largest process-id count plus one: "max".
#define PIDS_MAX 32769LL
#define PIDS_MAX_STR "max"

// Charges are kept per group in charged and compared with task_limit only on fork. refusals counts
// failed forks and is kept in the group where the fork was tried, even when an ancestor's limit
// refused it.
struct pids_group {
  struct cgroup_css css;
  atomic64_t charged;
  atomic64_t task_limit;
  struct cgroup_file_slot events_handle;
  atomic64_t refusals;
};

// Passing null through lets parent_pids return null for the root, which is what ends the charge
// loops.
static struct pids_group *css_pids(struct cgroup_css *css) {
  return css ? container_of(css, struct pids_group, css) : nullptr;
}
static struct pids_group *parent_pids(struct pids_group *pids) { return css_pids(pids->css.parent); }

static struct cgroup_css *pids_css_alloc(struct cgroup_css *parent) {
  struct pids_group *pids = (struct pids_group *)kzalloc(sizeof(*pids), GFP_KERNEL);
  if (!pids) return (struct cgroup_css *)ERR_PTR(-ENOMEM);
  atomic64_set(&pids->task_limit, PIDS_MAX);
  atomic64_set(&pids->charged, 0);
  atomic64_set(&pids->refusals, 0);
  return &pids->css;
}

static void pids_css_free(struct cgroup_css *css) { kfree(css_pids(css)); }

static void pids_uncharge(struct pids_group *pids, int num) {
  // The loop stops at the group without a parent, so the root is never charged. Charge and
  // uncharge must walk the same path, or a count drifts and the warning below fires.
  for (struct pids_group *p = pids; parent_pids(p); p = parent_pids(p)) {
    s64 left = atomic64_sub_return(num, &p->charged);
    WARN_ON_ONCE(left < 0);
  }
}

static void pids_charge(struct pids_group *pids, int num) {
  for (struct pids_group *p = pids; parent_pids(p); p = parent_pids(p)) atomic64_add(num, &p->charged);
}

// Adds first and compares afterwards, so two forks racing for the last place cannot both pass on a
// stale count. The limit itself is allowed: with a limit of 10, the tenth task fits and the
// eleventh fails.
static int pids_try_charge(struct pids_group *pids, int num) {
  struct pids_group *p, *q;
  for (p = pids; parent_pids(p); p = parent_pids(p)) {
    s64 fresh = atomic64_add_return(num, &p->charged);
    if (fresh > atomic64_read(&p->task_limit)) goto revert;
  }
  return 0;
revert:
  // Undoes the groups below p, then p itself, which was charged before its check failed. With a
  // child at 4 and a full parent at 10 of 10, the counts go to 5 and 11 and return to 4 and 10.
  for (q = pids; q != p; q = parent_pids(q)) atomic64_sub(num, &q->charged);
  atomic64_sub(num, &p->charged);
  return -EAGAIN;
}

// Moves charge with the tasks; limits are not checked here, so a move can
// leave a group above its limit.
static int pids_can_attach(struct cgroup_move_set *tset) {
  struct cgroup_css *dst_css;
  for (struct task_struct *task = cgroup_migration_first_task(tset, &dst_css); task;
       task = cgroup_migration_next_task(tset, &dst_css)) {
    struct pids_group *pids = css_pids(dst_css);
    struct cgroup_css *old_css = task_css(task, pids_cgrp_id);
    // task_css still names the source group at this point. Charging the target before uncharging
    // the source means shared ancestors go up and then down, without dipping below their true
    // count.
    pids_charge(pids, 1);
    pids_uncharge(css_pids(old_css), 1);
  }
  return 0;
}

// Exact reverse of pids_can_attach; it relies on task_css still giving the group the tasks were to
// leave.
static void pids_cancel_attach(struct cgroup_move_set *tset) {
  struct cgroup_css *dst_css;
  for (struct task_struct *task = cgroup_migration_first_task(tset, &dst_css); task;
       task = cgroup_migration_next_task(tset, &dst_css)) {
    struct pids_group *pids = css_pids(dst_css);
    struct cgroup_css *old_css = task_css(task, pids_cgrp_id);
    pids_charge(css_pids(old_css), 1);
    pids_uncharge(pids, 1);
  }
}

// Charges one place before the new task runs. The group comes from the given set, or from the
// forking task when there is none.
static int pids_can_fork(struct task_struct *task, struct cgroup_state_set *set) {
  struct cgroup_css *css = set ? set->states[pids_cgrp_id] : task_css(current_task, pids_cgrp_id);
  struct pids_group *pids = css_pids(css);
  int err = pids_try_charge(pids, 1);
  if (err) {
    // Only the first refusal in a group is logged, so a fork loop cannot flood the log; later ones
    // still count and notify the events file.
    if (atomic64_inc_return(&pids->refusals) == 1) {
      pr_info("cgroup: fork rejected by pids controller in ");
      pr_cont_cgroup_path(css->group);
      pr_cont("\n");
    }
    cgroup_file_changed_notify(&pids->events_handle);
  }
  return err;
}

// Must choose the group by the same rule as pids_can_fork, so that the charge is returned where it
// was taken.
static void pids_cancel_fork(struct task_struct *task, struct cgroup_state_set *set) {
  struct cgroup_css *css = set ? set->states[pids_cgrp_id] : task_css(current_task, pids_cgrp_id);
  pids_uncharge(css_pids(css), 1);
}

static void pids_release(struct task_struct *task) { pids_uncharge(css_pids(task_css(task, pids_cgrp_id)), 1); }

static ssize_t pids_max_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t off) {
  struct pids_group *pids = css_pids(of_css(of));
  long long limit;
  buf = strim(buf);
  if (!strcmp(buf, PIDS_MAX_STR)) {
    limit = PIDS_MAX;
  } else {
    int err = kstrtoll(buf, 0, &limit);
    if (err) return err;
    // Accepts 0 to 32768; 32769 is refused as a number because it is the stored form of "max".
    if (limit < 0 || limit >= PIDS_MAX) return -EINVAL;
  }
  // Existing tasks are left alone. Lowering the limit to 5 with 20 charged makes forks fail until
  // the count falls to 4.
  atomic64_set(&pids->task_limit, limit);
  return (ssize_t)nbytes;
}

static int pids_max_show(struct seq_file *sf, void *v) {
  s64 limit = atomic64_read(&css_pids(seq_css(sf))->task_limit);
  if (limit >= PIDS_MAX)
    seq_printf(sf, "%s\n", PIDS_MAX_STR);
  else
    seq_printf(sf, "%lld\n", (long long)limit);
  return 0;
}

static s64 pids_current_read(struct cgroup_css *css, struct cgroup_file_type *cft) {
  return atomic64_read(&css_pids(css)->charged);
}

static int pids_events_show(struct seq_file *sf, void *v) {
  seq_printf(sf, "max %lld\n", (long long)atomic64_read(&css_pids(seq_css(sf))->refusals));
  return 0;
}

static struct cgroup_file_type pids_files[] = {
    {.name = "max", .flags = CFTYPE_NOT_ON_ROOT, .show = pids_max_show, .write = pids_max_write},
    {.name = "current", .flags = CFTYPE_NOT_ON_ROOT, .read_signed = pids_current_read},
    {.name = "events", .flags = CFTYPE_NOT_ON_ROOT,
     .slot_offset = __builtin_offsetof(struct pids_group, events_handle), .show = pids_events_show},
    {},
};

// The check hooks take charges, and the cancel hooks give them back if a later step fails. After a
// successful fork, the charge stays until task_release drops it.
struct cgroup_subsys pids_cgrp_subsys = {
    .css_alloc = pids_css_alloc,
    .css_free = pids_css_free,
    .attach_check = pids_can_attach,
    .attach_cancel = pids_cancel_attach,
    .fork_check = pids_can_fork,
    .fork_cancel = pids_cancel_fork,
    .task_release = pids_release,
    .flags = CGROUP_SUBSYS_THREADED_OK,
    .v2_files = pids_files,
    .v1_files = pids_files,
};
