// Moving tasks between groups (writes to "cgroup.procs" and
// "cgroup.threads", and controller changes on a subtree), the fork and
// exit hooks that give new tasks their set and take exiting ones out, and
// the walkers over the tasks of a group.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_perm.h"
#include "nolvo/kernfs.h"
#include "nolvo/kstrtox.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "../tasks/task_internal.h"
#include "cgroup_internal.h"

// Moves tasks between state sets in stages: pin the source sets, find a destination for each,
// gather the tasks, ask the controllers, relink, then tell the controllers. cgroup_task_attach and
// cgroup_update_v2_sets drive these stages over one cgroup_migration on the stack, and
// cgroup_migration_finish ends both success and failure. The fork hooks keep their set and locks
// in the clone request from cgroup_fork_check to commit or cancel. A task walk pins its current
// set and registers with it, so it survives tasks leaving between calls. Task lists and set
// membership change under state_set_lock.
struct cgroup_css *css_get_from_cgroup_dir(struct dentry *dentry, struct cgroup_subsys *ss);

// What one migration collects.
struct cgroup_migration {
  // Sets that may lose tasks, each pinned by one reference. A set can be source and destination at
  // once, so the two lists use separate link fields.
  struct list_head src_preload;
  struct list_head dst_preload;
  struct cgroup_move_set move_set;
  // Union over all source sets of the controllers whose state differs; only these get their attach
  // hooks called.
  u16 changed_mask;
};

static void cgroup_migration_init(struct cgroup_migration *mgctx) {
  INIT_LIST_HEAD(&mgctx->src_preload);
  INIT_LIST_HEAD(&mgctx->dst_preload);
  INIT_LIST_HEAD(&mgctx->move_set.src_sets);
  INIT_LIST_HEAD(&mgctx->move_set.dst_sets);
  mgctx->move_set.task_count = 0;
  mgctx->move_set.current_controller = 0;
  // Controllers walk the source sets until the tasks have been relinked.
  mgctx->move_set.sets = &mgctx->move_set.src_sets;
  mgctx->changed_mask = 0;
}

// ---- the task set controllers see --------------------------------------------------------

struct task_struct *cgroup_migration_next_task(struct cgroup_move_set *tset, struct cgroup_css **dst_css) {
  // With no sets queued, cur_set is the list head and this entry is meaningless, but the loop
  // below then ends before using it.
  struct cgroup_state_set *set = list_entry(tset->cur_set, struct cgroup_state_set, mig_link);
  struct list_head *task_pos = tset->walk_task;
  while (tset->cur_set != tset->sets) {
    if (!task_pos) task_pos = set->migrating_tasks.next;
    else task_pos = task_pos->next;
    if (task_pos != &set->migrating_tasks) {
      tset->walk_task = task_pos;
      struct task_struct *task = list_entry(task_pos, struct task_struct, cgroup_link);
      if (dst_css) {
        // Before the move the tasks hang on the source set, whose mig_dst_set names their goal;
        // afterwards they hang on the destination itself. current_controller, set before each hook
        // call, picks the state.
        struct cgroup_state_set *dst = tset->sets == &tset->src_sets ? set->mig_dst_set : set;
        *dst_css = dst->states[tset->current_controller];
      }
      return task;
    }
    tset->cur_set = tset->cur_set->next;
    set = list_entry(tset->cur_set, struct cgroup_state_set, mig_link);
    task_pos = nullptr;
  }
  return nullptr;
}

// Restarts the walk so that each hook can go over the tasks anew. The cursor lives in tset, so two
// walks over the same one cannot be nested.
struct task_struct *cgroup_migration_first_task(struct cgroup_move_set *tset, struct cgroup_css **dst_css) {
  tset->cur_set = tset->sets->next;
  tset->walk_task = nullptr;
  return cgroup_migration_next_task(tset, dst_css);
}

// ---- preparing and running a migration ---------------------------------------------------

static void cgroup_migration_add_src(struct cgroup_state_set *src, struct cgroup *dst_cgrp,
                                     struct cgroup_migration *mgctx) {
  if (src->dead) return;
  struct cgroup *src_cgrp = state_set_group_in(src, dst_cgrp->hierarchy);
  // Threads often share a set, which then comes up again here; it is queued and referenced once.
  if (!list_empty(&src->mig_src_link)) return;
  // A field still set here would mean an earlier migration ended without cgroup_migration_finish.
  WARN_ON(src->mig_src_group || src->mig_dst_group || src->mig_dst_set);
  src->mig_src_group = src_cgrp;
  src->mig_dst_group = dst_cgrp;
  state_set_get(src);
  list_add_tail(&src->mig_src_link, &mgctx->src_preload);
}

// Must run after failures too, because cgroup_migration_add_task reads a non-null mig_src_group as
// the mark of a source set. The safe iteration is needed as the put may free the set. One that is
// on both lists loses one reference in each loop.
static void cgroup_migration_finish(struct cgroup_migration *mgctx) {
  unsigned long flags;
  spin_lock_irqsave(&state_set_lock, flags);
  struct cgroup_state_set *set, *tmp;
  list_for_each_entry_safe(set, tmp, &mgctx->src_preload, mig_src_link) {
    set->mig_src_group = nullptr;
    set->mig_dst_group = nullptr;
    set->mig_dst_set = nullptr;
    list_del_init(&set->mig_src_link);
    state_set_put_locked(set);
  }
  list_for_each_entry_safe(set, tmp, &mgctx->dst_preload, mig_dst_link) {
    set->mig_src_group = nullptr;
    set->mig_dst_group = nullptr;
    set->mig_dst_set = nullptr;
    list_del_init(&set->mig_dst_link);
    state_set_put_locked(set);
  }
  spin_unlock_irqrestore(&state_set_lock, flags);
}

// Call without state_set_lock, since it uses state_set_put. On -ENOMEM the sources already handled
// keep their destinations, and cgroup_migration_finish undoes them.
static int cgroup_migration_prepare_dst(struct cgroup_migration *mgctx) {
  struct cgroup_state_set *src, *tmp;
  list_for_each_entry_safe(src, tmp, &mgctx->src_preload, mig_src_link) {
    struct cgroup_state_set *dst = state_set_find(src, src->mig_dst_group);
    if (!dst) return -ENOMEM;
    WARN_ON_ONCE(src->mig_dst_set || dst->mig_dst_set);
    // These tasks are already in the right set. Both references go, the one from
    // cgroup_migration_add_src and the one from state_set_find, and the cleared mig_src_group
    // makes cgroup_migration_add_task leave the tasks alone.
    if (src == dst) {
      src->mig_src_group = nullptr;
      src->mig_dst_group = nullptr;
      list_del_init(&src->mig_src_link);
      state_set_put(src);
      state_set_put(dst);
      continue;
    }
    src->mig_dst_set = dst;
    // dst_preload holds one reference per set. If two sources map to the same destination, the
    // first lookup's reference stays with the list and the second is dropped at once.
    if (list_empty(&dst->mig_dst_link))
      list_add_tail(&dst->mig_dst_link, &mgctx->dst_preload);
    else
      state_set_put(dst);
    // Differences in slots 1 and 3 add 0x2 | 0x8 = 0xa. As the mask covers the whole migration, a
    // hook may also see tasks whose own state for that controller stays the same.
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
      if (src->states[i] != dst->states[i]) mgctx->changed_mask |= (u16)(1u << i);
  }
  return 0;
}

static void cgroup_migration_add_task(struct task_struct *task, struct cgroup_migration *mgctx) {
  // An exiting task stays put; cgroup_task_exit takes it off its set's lists.
  if (task->flags & PF_EXITING) return;
  // The task is on no set's lists, as with a child whose fork has not been committed.
  if (list_empty(&task->cgroup_link)) return;
  struct cgroup_state_set *set = task_state_set(task);
  if (!set->mig_src_group) return;
  mgctx->move_set.task_count++;
  // Parking separates the tasks to be moved from the rest of the set, while task walks still find
  // them, as they read this list too.
  list_move_tail(&task->cgroup_link, &set->migrating_tasks);
  // Sets are queued with their first task, so those without a task to move never reach the
  // controllers.
  if (list_empty(&set->mig_link)) list_add_tail(&set->mig_link, &mgctx->move_set.src_sets);
  if (list_empty(&set->mig_dst_set->mig_link)) list_add_tail(&set->mig_dst_set->mig_link, &mgctx->move_set.dst_sets);
}

// Moves all gathered tasks or none: a controller can refuse only in attach_check, before anything
// is relinked, and attach_commit has no say. Both outcomes pass through out_release.
static int cgroup_migration_execute(struct cgroup_migration *mgctx) {
  struct cgroup_move_set *tset = &mgctx->move_set;
  struct cgroup_subsys *ss;
  int i, failed_ssid = -1, ret = 0;
  unsigned long flags;

  if (tset->task_count) {
    for_each_subsys_which(ss, i, mgctx->changed_mask) {
      if (!ss->attach_check) continue;
      tset->current_controller = i;
      ret = ss->attach_check(tset);
      if (ret) {
        failed_ssid = i;
        break;
      }
    }
    if (ret) {
      // Only controllers that come before the refusing one are told to cancel. With changed_mask
      // 0xb and slot 3 refusing, slots 0 and 1 are visited and slot 3 is not.
      for_each_subsys_which(ss, i, mgctx->changed_mask) {
        if (i == failed_ssid) break;
        if (!ss->attach_cancel) continue;
        tset->current_controller = i;
        ss->attach_cancel(tset);
      }
      goto out_release;
    }
  }

  spin_lock_irqsave(&state_set_lock, flags);
  {
    struct cgroup_state_set *set;
    list_for_each_entry(set, &tset->src_sets, mig_link) {
      struct task_struct *task, *tmp;
      list_for_each_entry_safe(task, tmp, &set->migrating_tasks, cgroup_link) {
        struct cgroup_state_set *from = task_state_set(task);
        struct cgroup_state_set *to = from->mig_dst_set;
        // The task's reference changes sets here. The one on the old set is dropped last, after
        // from->v2_group has been read for the freezer.
        state_set_get(to);
        to->task_count++;
        state_set_move_task(task, from, to, true);
        from->task_count--;
        cgroup_freezer_task_moved(task, from->v2_group, to->v2_group);
        state_set_put_locked(from);
      }
    }
  }
  spin_unlock_irqrestore(&state_set_lock, flags);

  // The tasks now hang on their new sets, so the walk used by attach_commit has to start there.
  tset->sets = &tset->dst_sets;
  if (tset->task_count) {
    for_each_subsys_which(ss, i, mgctx->changed_mask) {
      if (!ss->attach_commit) continue;
      tset->current_controller = i;
      ss->attach_commit(tset);
    }
  }
  ret = 0;

out_release:
  spin_lock_irqsave(&state_set_lock, flags);
  // Joining the lists lets one loop clean up both outcomes: after a refusal the parked tasks
  // return to the tasks list of their old set, after a move they join that of the new one.
  list_splice_init(&tset->dst_sets, &tset->src_sets);
  {
    struct cgroup_state_set *set, *tmp;
    list_for_each_entry_safe(set, tmp, &tset->src_sets, mig_link) {
      list_splice_tail_init(&set->migrating_tasks, &set->tasks);
      list_del_init(&set->mig_link);
    }
  }
  spin_unlock_irqrestore(&state_set_lock, flags);
  tset->task_count = 0;
  tset->sets = &tset->src_sets;
  return ret;
}

// For a whole process the caller must hold thread_group_move_lock for writing, as
// cgroup_move_target_get arranges. The threads are walked twice with state_set_lock dropped in
// between, and a thread added meanwhile could be on a set that was never prepared.
int cgroup_task_attach(struct cgroup *dst, struct task_struct *leader, bool whole) {
  struct cgroup_migration mgctx;
  cgroup_migration_init(&mgctx);
  unsigned long flags;

  spin_lock_irqsave(&state_set_lock, flags);
  rcu_read_lock();
  if (whole) {
    struct task_struct *t;
    list_for_each_entry(t, &leader->signal_group_ref->threads, signal_thread_link)
      cgroup_migration_add_src(task_state_set(t), dst, &mgctx);
  } else {
    cgroup_migration_add_src(task_state_set(leader), dst, &mgctx);
  }
  rcu_read_unlock();
  spin_unlock_irqrestore(&state_set_lock, flags);

  int ret = cgroup_migration_prepare_dst(&mgctx);
  if (!ret) {
    spin_lock_irqsave(&state_set_lock, flags);
    rcu_read_lock();
    if (whole) {
      struct task_struct *t;
      list_for_each_entry(t, &leader->signal_group_ref->threads, signal_thread_link)
        cgroup_migration_add_task(t, &mgctx);
    } else {
      cgroup_migration_add_task(leader, &mgctx);
    }
    rcu_read_unlock();
    spin_unlock_irqrestore(&state_set_lock, flags);
    ret = cgroup_migration_execute(&mgctx);
  }
  cgroup_migration_finish(&mgctx);
  return ret;
}

// Tasks stay in their groups here but may need other controller states. Each set is queued with
// its own group as the destination, so state_set_find picks the set that fits now, and sets for
// which nothing changes drop out in cgroup_migration_prepare_dst.
int cgroup_update_v2_sets(struct cgroup *cgrp) {
  struct cgroup_migration mgctx;
  cgroup_migration_init(&mgctx);
  unsigned long flags;
  spin_lock_irqsave(&state_set_lock, flags);
  struct cgroup_css *d_css;
  for (d_css = css_next_descendant_pre(nullptr, &cgrp->own_state); d_css;
       d_css = css_next_descendant_pre(d_css, &cgrp->own_state)) {
    struct cgroup *dsct = d_css->group;
    if (cgroup_is_dead(dsct)) continue;
    struct cgroup_set_link *link;
    list_for_each_entry(link, &dsct->set_links, group_side) cgroup_migration_add_src(link->set, dsct, &mgctx);
  }
  spin_unlock_irqrestore(&state_set_lock, flags);

  // Remembered because the list can be empty by the time the lock is released. The spinlock is
  // dropped first, as percpu_down_write may sleep.
  bool locked = !list_empty(&mgctx.src_preload);
  if (locked && thread_group_move_lock_ready) percpu_down_write(&thread_group_move_lock);
  int ret = cgroup_migration_prepare_dst(&mgctx);
  if (!ret) {
    spin_lock_irqsave(&state_set_lock, flags);
    struct cgroup_state_set *src;
    list_for_each_entry(src, &mgctx.src_preload, mig_src_link) {
      struct task_struct *task, *ntask;
      // The safe form is needed because adding a task moves it to migrating_tasks.
      list_for_each_entry_safe(task, ntask, &src->tasks, cgroup_link) cgroup_migration_add_task(task, &mgctx);
    }
    spin_unlock_irqrestore(&state_set_lock, flags);
    ret = cgroup_migration_execute(&mgctx);
  }
  cgroup_migration_finish(&mgctx);
  if (locked && thread_group_move_lock_ready) percpu_up_write(&thread_group_move_lock);
  return ret;
}

// ---- writes to "cgroup.procs" and "cgroup.threads" ---------------------------------------

struct task_struct *cgroup_move_target_get(char *buf, bool whole, bool *locked) {
  int pid;
  if (kstrtoint(strim(buf), 0, &pid) || pid < 0) return (struct task_struct *)ERR_PTR(-EINVAL);
  *locked = pid || whole;
  if (*locked) percpu_down_write(&thread_group_move_lock);
  struct task_struct *tsk;
  // Keeps the task that is looked up from being freed before task_ref_get pins it.
  rcu_read_lock();
  if (pid) {
    tsk = task_lookup_in_own_ns(pid);
    if (!tsk) {
      tsk = (struct task_struct *)ERR_PTR(-ESRCH);
      goto out_unlock_rcu;
    }
  } else {
    tsk = current_task;
  }
  if (whole) tsk = tsk->process_leader;
  // Tested after the switch to the leader, so for a whole process the leader's flags decide.
  if (tsk->no_cgroup_migration || (tsk->flags & PF_NO_SETAFFINITY)) {
    tsk = (struct task_struct *)ERR_PTR(-EINVAL);
    goto out_unlock_rcu;
  }
  task_ref_get(tsk);
  rcu_read_unlock();
  return tsk;

out_unlock_rcu:
  rcu_read_unlock();
  if (*locked) percpu_up_write(&thread_group_move_lock);
  *locked = false;
  return tsk;
}

// Pass the locked value that cgroup_move_target_get stored. attach_done runs after the lock is
// released, for each controller that has it, whether or not a task moved.
void cgroup_move_target_put(struct task_struct *task, bool locked) {
  if (task) task_ref_put(task);
  if (locked) percpu_up_write(&thread_group_move_lock);
  struct cgroup_subsys *ss;
  int i;
  for_each_subsys(ss, i) if (ss->attach_done) ss->attach_done();
}

// The right to move tasks is write permission on the group's "cgroup.procs", checked on the inode
// that belongs to this mount. The node reference is needed only until the inode is held.
static int cgroup_may_write(struct cgroup *cgrp, struct super_block *sb) {
  struct kernfs_node *kn = kernfs_find_and_get(cgrp->dir_node, "cgroup.procs");
  if (!kn) return -ENOENT;
  struct inode *inode = kernfs_inode_get(sb, kn);
  kernfs_put(kn);
  if (!inode) return -ENOMEM;
  int ret = inode_permission(inode, AM_WRITE);
  iput(inode);
  return ret;
}

// A group that hands controllers to its children may not take tasks itself, hence -EBUSY. The root
// is exempt, as are threaded groups and those that can become a thread root, but the domain check
// applies to them all.
static int cgroup_attach_permissions_dst(struct cgroup *dst) {
  if (!cgroup_is_valid_domain(dst->domain)) return -EOPNOTSUPP;
  if (!cgroup_parent(dst)) return 0;
  if (cgroup_is_threaded(dst) || cgroup_can_be_thread_root(dst)) return 0;
  if (dst->child_control) return -EBUSY;
  return 0;
}

int cgroup_move_permission(struct cgroup *src, struct cgroup *dst, struct super_block *sb, bool whole,
                           struct cgroup_namespace *ns) {
  // Climbs to the nearest common ancestor. From /a/b to /a/c that is /a, whose "cgroup.procs" must
  // be writable; if dst lies below src it is src itself. Both groups must be in one hierarchy, or
  // the climb would pass the root.
  struct cgroup *com = src;
  while (!cgroup_is_descendant(dst, com)) com = cgroup_parent(com);
  int ret = cgroup_may_write(com, sb);
  if (ret) return ret;
  // With delegation on, both ends must lie under the namespace's root group.
  if (cgrp_dfl_root.flags & CGRP_ROOT_NS_DELEGATE) {
    struct cgroup *ns_root = ns->root_set->v2_group;
    if (!cgroup_is_descendant(src, ns_root) || !cgroup_is_descendant(dst, ns_root)) return -ENOENT;
  }
  if (cgroup_on_dfl(dst)) {
    ret = cgroup_attach_permissions_dst(dst);
    if (ret) return ret;
  }
  // A single thread may move only within its domain; leaving it takes the whole process.
  if (!whole && src->domain != dst->domain) return -EOPNOTSUPP;
  return 0;
}

// ---- fork --------------------------------------------------------------------------------

void cgroup_fork_init(struct task_struct *child) {
  // A placeholder until cgroup_fork_commit. The empty cgroup_link shows that the child is not yet
  // on any set's lists.
  RCU_INIT_POINTER(child->cgroup_states, &initial_state_set);
  INIT_LIST_HEAD(&child->cgroup_link);
  child->frozen = false;
}

// Drops whatever the request still holds. cgroup_fork_commit clears cgroup_set once the child owns
// that reference, so it is not put twice. The locks go in the reverse of the order in which
// cgroup_fork_check took them.
static void cgroup_fork_release(struct clone_request *req) {
  if (req->cgroup_set) {
    state_set_put(req->cgroup_set);
    req->cgroup_set = nullptr;
  }
  if (req->cgroup_target) {
    cgroup_put(req->cgroup_target);
    req->cgroup_target = nullptr;
  }
  if (thread_group_move_lock_ready) percpu_up_read(&thread_group_move_lock);
  if (req->cgroup_tree_locked) {
    mutex_unlock(&cgroup_tree_lock);
    req->cgroup_tree_locked = false;
  }
}

// Until all checks pass, req->cgroup_set stays the parent's set, so the caller can release the
// request in the usual way after a failure. On success the group reference from
// css_get_from_cgroup_dir passes to req->cgroup_target.
static int cgroup_fork_target(struct clone_request *req) {
  struct file *f = fget_raw((unsigned int)req->cgroup);
  if (!f) return -EBADF;
  struct cgroup_css *css = css_get_from_cgroup_dir(f->f_path.dentry, nullptr);
  if (IS_ERR(css)) {
    fput(f);
    return (int)PTR_ERR(css);
  }
  struct cgroup *dst = css->group;
  int ret = 0;
  if (!cgroup_on_dfl(dst)) {
    ret = -EBADF;
    goto err_put;
  }
  if (cgroup_is_dead(dst)) {
    ret = -ENODEV;
    goto err_put;
  }
  // cgroup_move_permission asks for write access only at the common ancestor, so the target's own
  // file is checked here.
  ret = cgroup_may_write(dst, f->f_path.dentry->d_sb);
  if (ret) goto err_put;
  // A new thread counts as a single-task move and must stay in its parent's domain; a new process
  // counts as a whole one.
  ret = cgroup_move_permission(req->cgroup_set->v2_group, dst, f->f_path.dentry->d_sb,
                               !(req->flags & CLONE_SAME_GROUP), current_cgroup_ns());
  if (ret) goto err_put;
  {
    struct cgroup_state_set *set = state_set_find(req->cgroup_set, dst);
    if (!set) {
      ret = -ENOMEM;
      goto err_put;
    }
    // The old set was the starting point of the lookup, so it is let go only now.
    state_set_put(req->cgroup_set);
    req->cgroup_set = set;
  }
  req->cgroup_target = dst;
  fput(f);
  return 0;
err_put:
  cgroup_put(dst);
  fput(f);
  return ret;
}

// Success returns with the set reference and the locks still held, and one call of
// cgroup_fork_commit or cgroup_fork_cancel must follow. After a failure everything is already
// released.
int cgroup_fork_check(struct task_struct *child, struct clone_request *req) {
  // Cleared first, because cgroup_fork_release goes by these fields to see what was taken.
  req->cgroup_set = nullptr;
  req->cgroup_target = nullptr;
  req->cgroup_tree_locked = false;
  if (req->flags & CLONE_START_IN_CGROUP) {
    mutex_lock(&cgroup_tree_lock);
    req->cgroup_tree_locked = true;
  }
  if (thread_group_move_lock_ready) percpu_down_read(&thread_group_move_lock);
  unsigned long flags;
  // Reading the parent's set and pinning it in one locked step keeps a move from dropping that set
  // in between.
  spin_lock_irqsave(&state_set_lock, flags);
  req->cgroup_set = task_state_set(current_task);
  state_set_get(req->cgroup_set);
  spin_unlock_irqrestore(&state_set_lock, flags);
  int ret = 0;
  if (req->flags & CLONE_START_IN_CGROUP) {
    ret = cgroup_fork_target(req);
    if (ret) {
      cgroup_fork_release(req);
      return ret;
    }
  }
  struct cgroup_subsys *ss;
  int i;
  for_each_subsys_which(ss, i, have_fork_check_mask) {
    ret = ss->fork_check(child, req->cgroup_set);
    if (!ret) continue;
    // Every controller before the refusing one that can undo a fork does.
    struct cgroup_subsys *undo;
    int j;
    // If slot 4 refuses, slots 0 to 3 are visited. have_fork_check_mask is not consulted, so a
    // controller with fork_cancel but no fork_check is called as well.
    for_each_subsys(undo, j) {
      if (j >= i) break;
      if (undo->fork_cancel) undo->fork_cancel(child, req->cgroup_set);
    }
    cgroup_fork_release(req);
    return ret;
  }
  return 0;
}

// For a fork that fails after cgroup_fork_check has succeeded. The callbacks use the set, so they
// run before its reference is dropped.
void cgroup_fork_cancel(struct task_struct *child, struct clone_request *req) {
  struct cgroup_subsys *ss;
  int i;
  for_each_subsys(ss, i) if (ss->fork_cancel) ss->fork_cancel(child, req->cgroup_set);
  cgroup_fork_release(req);
}

void cgroup_fork_commit(struct task_struct *child, struct clone_request *req) {
  struct cgroup_state_set *set = req->cgroup_set;
  unsigned long flags;
  spin_lock_irqsave(&state_set_lock, flags);
  // A child with pid 0 is neither counted nor linked, and its reference stays in the request for
  // cgroup_fork_release to drop.
  if (child->pid) {
    set->task_count++;
    state_set_move_task(child, nullptr, set, false);
    req->cgroup_set = nullptr;  // the child holds it now
  }
  // A child born into a group marked for freezing gets its trap flag at once; kernel threads are
  // exempt. siglock nests inside state_set_lock.
  if (!(child->flags & PF_KTHREAD) && (set->v2_group->flags & CGRP_FREEZE)) {
    spin_lock(&child->sighand->siglock);
    WARN_ON_ONCE(child->frozen);
    child->job_control |= JOB_TRAP_FREEZE;
    spin_unlock(&child->sighand->siglock);
  }
  spin_unlock_irqrestore(&state_set_lock, flags);

  struct cgroup_subsys *ss;
  int i;
  for_each_subsys_which(ss, i, have_fork_commit_mask) ss->fork_commit(child);

  // Roots the new namespace at the group the child starts in, which with CLONE_START_IN_CGROUP may
  // differ from the parent's. The new reference is taken before the old one is put, as both may be
  // the same set.
  if (req->flags & CLONE_NEW_CGROUP_NS) {
    struct cgroup_namespace *ns = child->nsproxy->cgroup_space;
    struct cgroup_state_set *own = task_state_set(child);
    state_set_get(own);
    struct cgroup_state_set *old = ns->root_set;
    ns->root_set = own;
    state_set_put(old);
  }
  cgroup_fork_release(req);
}

// ---- exit --------------------------------------------------------------------------------

void cgroup_task_exit(struct task_struct *task) {
  // The task keeps this pointer and its reference until cgroup_task_free; only its list membership
  // and the count change here.
  struct cgroup_state_set *set = task_state_set(task);
  unsigned long flags;
  spin_lock_irqsave(&state_set_lock, flags);
  WARN_ON_ONCE(list_empty(&task->cgroup_link));
  if (!list_empty(&task->cgroup_link)) {
    state_set_move_task(task, set, nullptr, false);
    // Kept on a list of its own so that a walk by process can still show a leader whose other
    // threads live on.
    list_add_tail(&task->cgroup_link, &set->exited_tasks);
    set->task_count--;
  }
  WARN_ON_ONCE(task->frozen);
  // With one task fewer, those that remain may all be frozen, so the group's state has to be
  // worked out again.
  if (!(task->flags & PF_KTHREAD) && (set->v2_group->flags & CGRP_FREEZE)) cgroup_frozen_recount(set->v2_group);
  spin_unlock_irqrestore(&state_set_lock, flags);
  struct cgroup_subsys *ss;
  int i;
  for_each_subsys_which(ss, i, have_exit_mask) ss->task_exit(task);
}

void cgroup_task_release(struct task_struct *task) {
  struct cgroup_subsys *ss;
  int i;
  for_each_subsys_which(ss, i, have_release_mask) ss->task_release(task);
  unsigned long flags;
  spin_lock_irqsave(&state_set_lock, flags);
  if (!list_empty(&task->cgroup_link)) {
    struct cgroup_state_set *set = task_state_set(task);
    struct css_task_walk *it, *pos;
    // A walker whose cursor rests on this task would be left pointing at an unlinked entry, so it
    // is stepped on before the unlink.
    list_for_each_entry_safe(it, pos, &set->walkers, walker_link) {
      if (it->task_cursor == &task->cgroup_link) {
        it->task_cursor = it->task_cursor->next;
        it->flags |= CSS_TASK_WALK_SKIPPED;
      }
    }
    list_del_init(&task->cgroup_link);
  }
  spin_unlock_irqrestore(&state_set_lock, flags);
}

void cgroup_task_free(struct task_struct *task) { state_set_put(task_state_set(task)); }

// ---- walking the tasks of a state --------------------------------------------------------

static struct cgroup_state_set *css_task_walk_set_of(struct css_task_walk *it, struct list_head *l) {
  // Without a controller the list runs over cgroup_set_link records; with one it runs over links
  // embedded in the sets themselves.
  if (!it->controller) return list_entry(l, struct cgroup_set_link, group_side)->set;
  // The link sits in an array indexed by controller id, so its offset is worked out at run time.
  // With 16-byte list heads, id 3 lies 48 bytes past the start of effective_links.
  size_t off = __builtin_offsetof(struct cgroup_state_set, effective_links) +
               (size_t)it->controller->id * sizeof(struct list_head);
  return (struct cgroup_state_set *)((char *)l - off);
}

static struct cgroup_state_set *css_task_walk_next_set(struct css_task_walk *it) {
  struct list_head *l;
  // In a threaded walk, a domain set D with threaded sets T1 and T2 yields D, T1, T2 and then the
  // next domain set.
  if (it->tset_pos) {
    l = it->tset_pos->next;
    if (l != it->tset_head) {
      it->tset_pos = l;
      return list_entry(l, struct cgroup_state_set, threaded_link);
    }
    it->tset_pos = nullptr;
  }
  l = it->set_pos;
  l = l->next;
  if (l == it->set_head) {
    it->set_pos = nullptr;
    return nullptr;
  }
  struct cgroup_state_set *set = css_task_walk_set_of(it, l);
  it->set_pos = l;
  if (it->flags & CSS_TASK_WALK_THREADED) {
    // tset_head lies inside the domain set, which must therefore stay pinned while cur_set moves
    // on to its threaded sets.
    if (it->cur_domain_set) state_set_put_locked(it->cur_domain_set);
    it->cur_domain_set = set;
    state_set_get(set);
    it->tset_head = &set->threaded_sets;
    it->tset_pos = &set->threaded_sets;
  }
  return set;
}

// Positions the walker on the first task list of the next set that has a task.
static void css_task_walk_advance_set(struct css_task_walk *it) {
  struct cgroup_state_set *set;
  do {
    set = css_task_walk_next_set(it);
    if (!set) {
      it->task_cursor = nullptr;
      break;
    }
  } while (list_empty(&set->tasks) && list_empty(&set->migrating_tasks) && list_empty(&set->exited_tasks));
  // walker_link is on a list exactly while cur_set is pinned. The old set is let go only after the
  // search, which may start from a link inside it.
  if (!list_empty(&it->walker_link)) {
    list_del_init(&it->walker_link);
    state_set_put_locked(it->cur_set);
  }
  it->cur_set = set;
  if (set) {
    state_set_get(set);
    list_add(&it->walker_link, &set->walkers);
    it->task_cursor = set->tasks.next;
    it->task_list_in_use = &set->tasks;
  }
}

// Moves the cursor to the next task the walk returns (the cursor always
// names the next candidate; a leaving task moves it on, see state_set_move_task).
static void css_task_walk_settle(struct css_task_walk *it) {
  // An empty list's next is its own head, so the cursor falls through the three lists in turn and
  // then on to the next set. The loop stops at a task to return, or with a null cursor when no set
  // is left.
  while (it->task_cursor) {
    struct cgroup_state_set *set = it->cur_set;
    if (it->task_cursor == &set->tasks) {
      it->task_cursor = set->migrating_tasks.next;
      it->task_list_in_use = &set->migrating_tasks;
      continue;
    }
    if (it->task_cursor == &set->migrating_tasks) {
      it->task_cursor = set->exited_tasks.next;
      it->task_list_in_use = &set->exited_tasks;
      continue;
    }
    if (it->task_cursor == &set->exited_tasks) {
      css_task_walk_advance_set(it);
      continue;
    }
    struct task_struct *task = list_entry(it->task_cursor, struct task_struct, cgroup_link);
    // Only tasks already taken out by the exit hook count as gone; one that
    // has begun exiting is still on its set's tasks and is still shown.
    bool exited = it->task_list_in_use == &set->exited_tasks;
    // A walk by process returns leaders only: one that has exited while 2 threads live on is still
    // shown, and at 0 live threads it is skipped. Other walks skip each exited task.
    bool skip;
    if (it->flags & CSS_TASK_WALK_PROCS)
      skip = task->process_leader != task || (exited && !atomic_read(&task->signal_group_ref->live_threads));
    else
      skip = exited;
    if (!skip) return;
    it->task_cursor = it->task_cursor->next;
  }
}

// Pins the first set that has tasks, so css_task_walk_end is needed even if the walk is given up
// early.
void css_task_walk_start(struct cgroup_css *css, unsigned int flags, struct css_task_walk *it) {
  memset(it, 0, sizeof(*it));
  unsigned long irqflags;
  spin_lock_irqsave(&state_set_lock, irqflags);
  it->controller = css->controller;
  it->flags = flags;
  it->set_head = it->controller ? &css->group->effective_sets[it->controller->id] : &css->group->set_links;
  it->set_pos = it->set_head;
  // A zeroed link does not read as empty, and css_task_walk_advance_set would then try to unlink
  // it and put a null set.
  INIT_LIST_HEAD(&it->walker_link);
  css_task_walk_advance_set(it);
  spin_unlock_irqrestore(&state_set_lock, irqflags);
}

// The returned task is pinned by the walker only until the next call or css_task_walk_end; a
// caller that needs it longer takes its own reference. Once the walk is over, further calls keep
// returning null.
struct task_struct *css_task_walk_next(struct css_task_walk *it) {
  if (it->walk_task) {
    task_ref_put(it->walk_task);
    it->walk_task = nullptr;
  }
  unsigned long irqflags;
  spin_lock_irqsave(&state_set_lock, irqflags);
  it->flags &= ~CSS_TASK_WALK_SKIPPED;
  css_task_walk_settle(it);
  struct task_struct *task = nullptr;
  if (it->task_cursor) {
    task = list_entry(it->task_cursor, struct task_struct, cgroup_link);
    task_ref_get(task);
    it->walk_task = task;
    // Stepping on at once lets the returned task leave its list before the next call without the
    // walk losing its place.
    it->task_cursor = it->task_cursor->next;
  }
  spin_unlock_irqrestore(&state_set_lock, irqflags);
  return task;
}

void css_task_walk_end(struct css_task_walk *it) {
  unsigned long irqflags;
  spin_lock_irqsave(&state_set_lock, irqflags);
  // After a walk that ran to its end the link is empty, since cur_set was already let go there.
  if (!list_empty(&it->walker_link)) {
    list_del_init(&it->walker_link);
    state_set_put_locked(it->cur_set);
  }
  if (it->cur_domain_set) state_set_put_locked(it->cur_domain_set);
  spin_unlock_irqrestore(&state_set_lock, irqflags);
  if (it->walk_task) task_ref_put(it->walk_task);
  it->walk_task = nullptr;
  it->cur_set = nullptr;
  it->cur_domain_set = nullptr;
}
