// Version-1 control-group hierarchies: the "cgroup" filesystem with its
// options, remount and option display, the per-group files "tasks",
// "notify_on_release", "cgroup.clone_children" and the root's
// "release_agent", sorted pid lists for the pid files, the release agent
// run when a group empties, /proc/cgroups, "cgroup_no_v1=" and the
// attach call that copies one task's groups to another.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/ctype.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_parser.h"
#include "nolvo/fs_super.h"
#include "nolvo/init.h"
#include "nolvo/mm_util.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sort.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/umh.h"
#include "nolvo/user_namespace.h"
#include "cgroup_internal.h"

// Controllers "cgroup_no_v1=" keeps off version-1 hierarchies, and
// whether it forbids named hierarchies.
u16 cgroup_no_v1_mask;
// Makes every name= mount option fail with -ENOENT, also for a named hierarchy that already
// exists.
static bool cgroup_no_v1_named;

// Guards every hierarchy's release_agent, so that the release work can
// read it without cgroup_tree_lock.
static DEFINE_SPINLOCK(release_agent_path_lock);

// A queue of its own, so that flushing it waits for pid list destruction alone. It is null until
// cgroup_v1_setup has run.
static struct workqueue *cgroup_pidlist_destroy_wq;

#define CGROUP_PIDLIST_DESTROY_DELAY 100   // ticks an unused pid list is kept
// The longest name= value accepted; one of 64 characters is refused.
#define CGROUP_NAME_MAX 63

// Words add up, so "all,named" fills the mask and also sets the flag; "all" alone leaves named
// hierarchies allowed. Empty words are skipped, and words that match nothing are passed over
// without a message.
static int __init cgroup_no_v1_setup(char *str) {
  char *token;
  while ((token = strsep(&str, ",")) != nullptr) {
    if (!*token) continue;
    if (!strcmp(token, "all")) {
      cgroup_no_v1_mask = 0xffff;
      continue;
    }
    if (!strcmp(token, "named")) {
      cgroup_no_v1_named = true;
      continue;
    }
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
      struct cgroup_subsys *ss = cgroup_subsys[i];
      // A controller may be absent or have no version-1 name set when this runs, so the name table
      // stands in for it.
      const char *v1 = ss && ss->v1_name ? ss->v1_name : cgroup_subsys_names[i];
      if (!strcmp(token, cgroup_subsys_names[i]) || !strcmp(token, v1)) cgroup_no_v1_mask |= (u16)(1u << i);
    }
  }
  // Nonzero marks the option as handled, whatever its words matched.
  return 1;
}
__setup("cgroup_no_v1=", cgroup_no_v1_setup);

// Registered controllers that are enabled and allowed on version 1.
static u16 cgroup_v1_allowed_mask(void) {
  u16 mask = 0;
  struct cgroup_subsys *ss;
  int i;
  for_each_subsys(ss, i) if (cgroup_subsys_enabled(i) && !(cgroup_no_v1_mask & (1u << i))) mask |= (u16)(1u << i);
  return mask;
}

// The open node is a file; the group belongs to the directory above it.
static struct cgroup *seq_group(struct seq_file *sf) {
  return cgroup_of_node(kernfs_handle_of_seq(sf)->node->parent);
}

// ---- pid lists -----------------------------------------------------------------------------

enum cgroup_pid_kind : int { CGROUP_PIDS_PROCS = 0, CGROUP_PIDS_TASKS = 1 };

// A sorted snapshot of one group's ids. The pid namespace is part of the key because the same task
// has different ids in different namespaces. The list owns its array and a reference on that
// namespace, and it is found, filled and unlinked under the owner's pidlist_mutex.
struct cgroup_pid_list {
  struct {
    int kind;
    struct pid_namespace *ns;
  } key;
  int *pids;
  int length;
  struct list_head group_link;   // in the owner's pid_lists
  struct cgroup *owner;
  struct delayed_work_item destroy_work;
};

// Runs when a list has gone unread for the delay set in cgroup_pid_list_stop, or at once when
// cgroup_pid_lists_destroy hurries it.
static void cgroup_pid_list_destroy_fn(struct work_item *work) {
  struct cgroup_pid_list *l = container_of(to_delayed_work(work), struct cgroup_pid_list, destroy_work);
  struct cgroup_pid_list *tofree = nullptr;
  mutex_lock(&l->owner->pidlist_mutex);
  // A reader that re-armed the work meanwhile keeps the list.
  if (!delayed_work_pending(&l->destroy_work)) {
    list_del(&l->group_link);
    kvfree(l->pids);
    put_pid_ns(l->key.ns);
    tofree = l;
  }
  // The owner is reached through the list, so the list itself can be freed only after this unlock.
  mutex_unlock(&l->owner->pidlist_mutex);
  kfree(tofree);
}

// Makes every list's destroy work due now and waits for it. No reader may re-arm a list meanwhile,
// or the final check stops the kernel. Without the queue there is nothing to wait for.
void cgroup_pid_lists_destroy(struct cgroup *cgrp) {
  if (!cgroup_pidlist_destroy_wq) return;
  mutex_lock(&cgrp->pidlist_mutex);
  struct cgroup_pid_list *l, *tmp;
  list_for_each_entry_safe(l, tmp, &cgrp->pid_lists, group_link)
    mod_delayed_work(cgroup_pidlist_destroy_wq, &l->destroy_work, 0);
  // Must come before the flush: the work function takes the same mutex, and waiting for it with
  // the mutex held would deadlock.
  mutex_unlock(&cgrp->pidlist_mutex);
  flush_workqueue(cgroup_pidlist_destroy_wq);
  BUG_ON(!list_empty(&cgrp->pid_lists));
}

// The caller holds pidlist_mutex. Only a list made for the reader's own pid namespace matches.
static struct cgroup_pid_list *cgroup_pid_list_find(struct cgroup *cgrp, int kind) {
  struct pid_namespace *ns = task_active_pid_ns(current_task);
  struct cgroup_pid_list *l;
  list_for_each_entry(l, &cgrp->pid_lists, group_link) if (l->key.kind == kind && l->key.ns == ns) return l;
  return nullptr;
}

// A new list has no ids and no armed work yet: cgroup_pid_list_load fills it, and
// cgroup_pid_list_stop starts its countdown. Null means out of memory.
static struct cgroup_pid_list *cgroup_pid_list_find_create(struct cgroup *cgrp, int kind) {
  struct cgroup_pid_list *l = cgroup_pid_list_find(cgrp, kind);
  if (l) return l;
  l = (struct cgroup_pid_list *)kzalloc(sizeof(*l), GFP_KERNEL);
  if (!l) return nullptr;
  INIT_DELAYED_WORK(&l->destroy_work, cgroup_pid_list_destroy_fn);
  l->key.kind = kind;
  l->key.ns = get_pid_ns(task_active_pid_ns(current_task));
  l->owner = cgrp;
  list_add(&l->group_link, &cgrp->pid_lists);
  return l;
}

// Compares instead of subtracting, so that no pair of values can overflow; equal ids give 0.
static int cmp_pid(const void *a, const void *b) {
  int x = *(const int *)a, y = *(const int *)b;
  return x < y ? -1 : x > y;
}

// Loads the sorted ids of the group's tasks (thread-group ids without
// repeats for kind 0, thread ids for kind 1) as the reader sees them.
static int cgroup_pid_list_load(struct cgroup *cgrp, int kind, struct cgroup_pid_list **lp) {
  unsigned long flags;
  spin_lock_irqsave(&state_set_lock, flags);
  // Only sizes the array. The lock is dropped before the walk, so the group can grow or shrink in
  // between.
  int length = cgroup_task_count(cgrp);
  spin_unlock_irqrestore(&state_set_lock, flags);
  if (length < 0 || length > (1 << 30) - 1) return -ENOMEM;
  // An empty group still gets room for one id, so the request is never for zero bytes.
  int *array = (int *)kvmalloc(sizeof(int) * (size_t)(length ? length : 1), GFP_KERNEL);
  if (!array) return -ENOMEM;
  int n = 0;
  struct css_task_walk it;
  css_task_walk_start(&cgrp->own_state, 0, &it);
  struct task_struct *tsk;
  // The bound keeps tasks that joined after the count from being written past the array; they are
  // left out of this snapshot.
  while ((tsk = css_task_walk_next(&it)) && n < length) {
    int pid = kind == CGROUP_PIDS_PROCS ? task_tgid_vnr(tsk) : task_pid_vnr(tsk);
    // A task not visible in the reader's pid namespace has id 0 there and is skipped, so n can end
    // below length.
    if (pid > 0) array[n++] = pid;
  }
  css_task_walk_end(&it);
  sort(array, (size_t)n, sizeof(int), cmp_pid, nullptr);
  // The walk returns every thread, so a process with three threads yields its id three times.
  // Sorting put equal ids side by side: 4, 4, 4, 9 is packed to 4, 9 and n becomes 2.
  if (kind == CGROUP_PIDS_PROCS && n) {
    int dest = 1;
    for (int src = 1; src < n; src++)
      if (array[src] != array[dest - 1]) array[dest++] = array[src];
    n = dest;
  }
  struct cgroup_pid_list *l = cgroup_pid_list_find_create(cgrp, kind);
  if (!l) {
    kvfree(array);
    return -ENOMEM;
  }
  // An existing list with this key is refreshed in place. Its old array can go because
  // pidlist_mutex is held and readers carry an id, not a pointer, from one read to the next.
  kvfree(l->pids);
  l->pids = array;
  l->length = n;
  *lp = l;
  return 0;
}

// The read position holds the id of the next entry to show.
static void *cgroup_pid_list_start(struct seq_file *sf, loff_t *pos) {
  struct kernfs_file_handle *of = kernfs_handle_of_seq(sf);
  struct cgroup_open_context *ctx = of_context(of);
  struct cgroup *cgrp = seq_group(sf);
  int kind = (int)of_cft(of)->private_value;
  // Stays held through the next and show calls until cgroup_pid_list_stop drops it, also when this
  // function returns null or an error.
  mutex_lock(&cgrp->pidlist_mutex);
  // The list found at an earlier read may have been destroyed since.
  if (ctx->pid_list) ctx->pid_list = cgroup_pid_list_find(cgrp, kind);
  // The first read through an open file loads fresh ids even if another reader's list exists.
  // Later reads keep using the list while it lasts, so a long listing does not shift under its
  // reader.
  if (!ctx->pid_list) {
    int ret = cgroup_pid_list_load(cgrp, kind, &ctx->pid_list);
    if (ret) return ERR_PTR(ret);
  }
  struct cgroup_pid_list *l = ctx->pid_list;
  int index = 0;
  // Ids are above 0, so position 0 can only mean the beginning. Otherwise this finds the first id
  // not below the position: with 3, 5, 9 and position 6, index 2 is chosen, so the listing goes on
  // sensibly even if the list was rebuilt without the expected id.
  if (*pos) {
    int lo = 0, hi = l->length;
    while (lo < hi) {
      int mid = lo + (hi - lo) / 2;
      if (l->pids[mid] < (int)*pos) lo = mid + 1;
      else hi = mid;
    }
    index = lo;
  }
  if (index >= l->length) return nullptr;
  *pos = l->pids[index];
  return &l->pids[index];
}

static void *cgroup_pid_list_next(struct seq_file *sf, void *v, loff_t *pos) {
  struct cgroup_pid_list *l = of_context(kernfs_handle_of_seq(sf))->pid_list;
  int *p = (int *)v + 1;
  // At the end the position becomes the last id plus one: after 3, 5, 9 it is 10, for which the
  // next start finds no entry.
  if (p >= l->pids + l->length) {
    (*pos)++;
    return nullptr;
  }
  *pos = *p;
  return p;
}

static void cgroup_pid_list_stop(struct seq_file *sf, void *v) {
  struct cgroup_open_context *ctx = of_context(kernfs_handle_of_seq(sf));
  struct cgroup *cgrp = seq_group(sf);
  // Each read restarts the countdown, so a list lives on while it is in use. There is no list here
  // when loading it failed.
  if (ctx->pid_list)
    mod_delayed_work(cgroup_pidlist_destroy_wq, &ctx->pid_list->destroy_work, CGROUP_PIDLIST_DESTROY_DELAY);
  mutex_unlock(&cgrp->pidlist_mutex);
}

static int cgroup_pid_list_show(struct seq_file *sf, void *v) {
  seq_printf(sf, "%d\n", *(int *)v);
  return 0;
}

// ---- the per-group files -------------------------------------------------------------------

// A move needs an opener that is root or owns the target by its real or
// saved user id; there is no delegation on version 1.
static ssize_t cgroup1_procs_write_whole(struct kernfs_file_handle *of, char *buf, size_t nbytes, bool whole) {
  // Fails when the group is already gone. On success the group stays locked until
  // cgroup_unlock_node, which every later path reaches.
  struct cgroup *cgrp = cgroup_lock_live_node(of->node, false);
  if (!cgrp) return -ENODEV;
  bool locked;
  int ret;
  // The lookup reports in locked what it had to take, and cgroup_move_target_put needs that value
  // to undo it.
  struct task_struct *task = cgroup_move_target_get(buf, whole, &locked);
  if (IS_ERR(task)) {
    ret = (int)PTR_ERR(task);
    goto out_unlock;
  }
  {
    // The check uses the credentials the file was opened with, not those of the task now writing.
    const struct cred *cred = of->file->f_cred;
    rcu_read_lock();
    const struct cred *tcred = get_task_cred(task);
    rcu_read_unlock();
    // An opener with effective id 1000 may move a task whose real id is 0 and saved id 1000, but
    // not one where both are 0. Effective id 0 may move any task.
    ret = cred->euid && cred->euid != tcred->uid && cred->euid != tcred->suid ? -EACCES : 0;
    cred_put(tcred);
  }
  if (!ret) ret = cgroup_task_attach(cgrp, task, whole);
  cgroup_move_target_put(task, locked);
out_unlock:
  cgroup_unlock_node(of->node);
  return ret ?: (ssize_t)nbytes;
}

// Writing to "cgroup.procs" moves the whole thread group of the given id, while "tasks" moves just
// the one thread.
static ssize_t cgroup1_procs_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t off) {
  return cgroup1_procs_write_whole(of, buf, nbytes, true);
}
static ssize_t cgroup1_tasks_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t off) {
  return cgroup1_procs_write_whole(of, buf, nbytes, false);
}

// The file's private_value is the flag's bit mask, which lets one pair of functions serve both
// "notify_on_release" and "cgroup.clone_children".
static u64 cgroup_flag_read(struct cgroup_css *css, struct cgroup_file_type *cft) {
  return (css->group->flags & cft->private_value) ? 1 : 0;
}
// Any nonzero number sets the flag, and it reads back as 1.
static int cgroup_flag_write(struct cgroup_css *css, struct cgroup_file_type *cft, u64 val) {
  if (val)
    css->group->flags |= cft->private_value;
  else
    css->group->flags &= ~cft->private_value;
  return 0;
}

static int cgroup_sane_behavior_show(struct seq_file *sf, void *v) {
  seq_puts(sf, "0\n");
  return 0;
}

static int cgroup_release_agent_show(struct seq_file *sf, void *v) {
  struct cgroup *cgrp = seq_group(sf);
  unsigned long flags;
  // Keeps a writer from changing the path while it is being copied out.
  spin_lock_irqsave(&release_agent_path_lock, flags);
  seq_puts(sf, cgrp->hierarchy->release_agent);
  spin_unlock_irqrestore(&release_agent_path_lock, flags);
  seq_putc(sf, '\n');
  return 0;
}

// The agent runs with full privileges, so only an opener holding
// CAP_SYS_ADMIN over the whole system, from a namespace the initial user
// namespace owns, may set it.
static ssize_t cgroup_release_agent_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t off) {
  struct cgroup_open_context *ctx = of_context(of);
  if (ctx->ns->userns != &init_user_ns || !file_ns_capable(of->file, &init_user_ns, CAP_SYS_ADMIN)) return -EPERM;
  struct cgroup *cgrp = cgroup_lock_live_node(of->node, false);
  if (!cgrp) return -ENODEV;
  unsigned long flags;
  spin_lock_irqsave(&release_agent_path_lock, flags);
  // Trimming removes the newline that a shell's echo adds. Writing only white space leaves an
  // empty path, which turns the agent off.
  strscpy(cgrp->hierarchy->release_agent, strim(buf), sizeof(cgrp->hierarchy->release_agent));
  spin_unlock_irqrestore(&release_agent_path_lock, flags);
  cgroup_unlock_node(of->node);
  return (ssize_t)nbytes;
}

// The two pid files share their walk functions and differ in private_value, which picks
// thread-group or thread ids. The empty entry ends the table.
struct cgroup_file_type cgroup_v1_base_files[] = {
    {.name = "cgroup.procs", .private_value = CGROUP_PIDS_PROCS, .show = cgroup_pid_list_show,
     .walk_start = cgroup_pid_list_start, .walk_next = cgroup_pid_list_next, .walk_stop = cgroup_pid_list_stop,
     .write = cgroup1_procs_write},
    {.name = "cgroup.clone_children", .private_value = CGRP_CPUSET_CLONE_CHILDREN, .read_unsigned = cgroup_flag_read,
     .write_unsigned = cgroup_flag_write},
    {.name = "cgroup.sane_behavior", .flags = CFTYPE_ONLY_ON_ROOT, .show = cgroup_sane_behavior_show},
    {.name = "tasks", .private_value = CGROUP_PIDS_TASKS, .show = cgroup_pid_list_show,
     .walk_start = cgroup_pid_list_start, .walk_next = cgroup_pid_list_next, .walk_stop = cgroup_pid_list_stop,
     .write = cgroup1_tasks_write},
    {.name = "notify_on_release", .private_value = CGRP_NOTIFY_ON_RELEASE, .read_unsigned = cgroup_flag_read,
     .write_unsigned = cgroup_flag_write},
    {.name = "release_agent", .write_limit = PATH_MAX - 1, .flags = CFTYPE_ONLY_ON_ROOT,
     .show = cgroup_release_agent_show, .write = cgroup_release_agent_write},
    {},
};

// ---- release notification ------------------------------------------------------------------

void cgroup_v1_release_check(struct cgroup *cgrp) {
  // Notice is due only for a group that asked for it, holds no tasks, has no online children and
  // is not already dead. The agent needs to sleep, so it is left to a work item.
  if ((cgrp->flags & CGRP_NOTIFY_ON_RELEASE) && !cgroup_is_populated(cgrp) &&
      !css_online_children_exist(&cgrp->own_state) && !cgroup_is_dead(cgrp))
    schedule_work(&cgrp->release_notice_work);
}

// Runs the hierarchy's agent with the emptied group's path; it is simply
// not run when there is no agent or the path cannot be had.
void cgroup_release_agent_work(struct work_item *work) {
  struct cgroup *cgrp = container_of(work, struct cgroup, release_notice_work);
  char *agentbuf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
  char *pathbuf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
  if (!agentbuf || !pathbuf) goto out_free;
  {
    unsigned long flags;
    // Takes a private copy, since the helper call below sleeps and cannot run under a spinlock.
    spin_lock_irqsave(&release_agent_path_lock, flags);
    strscpy(agentbuf, cgrp->hierarchy->release_agent, PATH_MAX);
    spin_unlock_irqrestore(&release_agent_path_lock, flags);
    // An empty string means that no agent is set.
    if (!agentbuf[0]) goto out_free;
    spin_lock_irqsave(&state_set_lock, flags);
    // The path is taken from the initial namespace's root, so it does not depend on which
    // namespace the group was made or emptied in.
    int len = cgroup_path_in(cgrp, cgroup_ns_root_in(&initial_cgroup_ns, cgrp->hierarchy), pathbuf, PATH_MAX);
    spin_unlock_irqrestore(&state_set_lock, flags);
    if (len < 0 || len >= PATH_MAX) goto out_free;
    // The agent gets the group's path as its only argument, and a fixed small environment instead
    // of one inherited from a task.
    char *argv[] = {agentbuf, pathbuf, nullptr};
    char home[] = "HOME=/", path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
    char *envp[] = {home, path, nullptr};
    // Waits until the program has been started, not until it ends. The buffers must last that long
    // and can be freed afterwards.
    call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
  }
out_free:
  kfree(agentbuf);
  kfree(pathbuf);
}

// ---- mount options -------------------------------------------------------------------------

enum {
  Opt_all,
  Opt_clone_children,
  Opt_cpuset_v2_mode,
  Opt_name,
  Opt_none,
  Opt_noprefix,
  Opt_release_agent,
  Opt_xattr,
};

// Controller names are not listed here; they come back from fs_parse as unknown and are matched in
// cgroup1_parse_param.
const struct fs_parameter_spec cgroup1_fs_parameters[] = {
    fsparam_flag("all", Opt_all),
    fsparam_flag("clone_children", Opt_clone_children),
    fsparam_flag("cpuset_v2_mode", Opt_cpuset_v2_mode),
    fsparam_string("name", Opt_name),
    fsparam_flag("none", Opt_none),
    fsparam_flag("noprefix", Opt_noprefix),
    fsparam_string("release_agent", Opt_release_agent),
    fsparam_flag("xattr", Opt_xattr),
    {},
};

// Allows letters, digits, dot, dash and underscore: "a.b-1" passes, "a b" does not. An empty
// string would pass too, so the caller rules it out first.
static bool cgroup_name_valid(const char *name) {
  for (const char *p = name; *p; p++)
    if (!isalnum((unsigned char)*p) && *p != '.' && *p != '-' && *p != '_') return false;
  return true;
}

// Collects one option into the mount context; whether the options fit together is settled later by
// cgroup1_validate, so their order does not matter.
static int cgroup1_parse_param(struct fs_context *fc, struct fs_parameter *param) {
  struct cgroup_mount_context *ctx = cgroup_fc2context(fc);
  struct fs_parse_result result;
  int opt = fs_parse(fc, cgroup1_fs_parameters, param, &result);
  if (opt == -ENOPARAM) {
    if (!strcmp(param->key, "source")) {
      if (param->type != fs_value_is_string) return invalf(fc, "Non-string source");
      if (fc->source) return invalf(fc, "Multiple sources not supported");
      // Ownership of the string moves to the context; clearing the parameter's pointer keeps its
      // owner from freeing it as well. The release_agent and name options do the same.
      fc->source = param->string;
      param->string = nullptr;
      return 0;
    }
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
      struct cgroup_subsys *ss = cgroup_subsys[i];
      if (!ss || strcmp(param->key, ss->v1_name)) continue;
      // Naming a controller that is off is an error, whereas "all" just leaves it out.
      if (!cgroup_subsys_enabled(i) || (cgroup_no_v1_mask & (1u << i)))
        return invalf(fc, "Disabled controller '%s'", param->key);
      ctx->controller_mask |= (u16)(1u << i);
      return 0;
    }
    return invalf(fc, "Unknown subsys name '%s'", param->key);
  }
  if (opt < 0) return opt;
  switch (opt) {
  case Opt_none:
    ctx->none = true;
    return 0;
  case Opt_all:
    ctx->all_controllers = true;
    return 0;
  case Opt_noprefix:
    ctx->flags |= CGRP_ROOT_NOPREFIX;
    return 0;
  case Opt_clone_children:
    ctx->clone_children = true;
    return 0;
  case Opt_cpuset_v2_mode:
    ctx->flags |= CGRP_ROOT_CPUSET_V2_MODE;
    return 0;
  case Opt_xattr:
    ctx->flags |= CGRP_ROOT_XATTR;
    return 0;
  case Opt_release_agent:
    if (ctx->release_agent) return invalf(fc, "release_agent respecified");
    // The agent runs as a fully privileged helper: only the system's own
    // administrator may name it.
    if (fc->user_ns != &init_user_ns || !capable(CAP_SYS_ADMIN))
      return invalf(fc, "Setting release_agent not allowed");
    ctx->release_agent = param->string;
    param->string = nullptr;
    return 0;
  case Opt_name:
    // Comes before the checks of the value, so a bad name also gets -ENOENT when named hierarchies
    // are forbidden.
    if (cgroup_no_v1_named) return -ENOENT;
    if (!param->size) return invalf(fc, "Empty name");
    if (param->size > CGROUP_NAME_MAX) return invalf(fc, "Name too long");
    if (!cgroup_name_valid(param->string)) return invalf(fc, "Invalid name");
    if (ctx->name) return invalf(fc, "name respecified");
    ctx->name = param->string;
    param->string = nullptr;
    return 0;
  }
  return -EINVAL;
}

// Settles the controller set of the options (before a hierarchy is found
// or made).
static int cgroup1_validate(struct fs_context *fc) {
  struct cgroup_mount_context *ctx = cgroup_fc2context(fc);
  u16 allowed = cgroup_v1_allowed_mask();
  ctx->controller_mask &= allowed;
  // A mount that names no controller, no "none" and no name means "all". A name alone does not,
  // because it may refer to an existing hierarchy.
  if (!ctx->controller_mask && !ctx->none && !ctx->name) ctx->all_controllers = true;
  if (ctx->all_controllers) {
    // Reached when "all" was given along with a named controller.
    if (ctx->controller_mask) return invalf(fc, "subsys name conflicts with all");
    ctx->controller_mask = allowed;
  }
  // Catches "none" without a name, and "all" when no controller is allowed: either way nothing
  // would identify the hierarchy.
  if (!ctx->controller_mask && !ctx->name) return invalf(fc, "Need name or subsystem set");
  // The noprefix option passes only for a hierarchy without controllers.
  if ((ctx->flags & CGRP_ROOT_NOPREFIX) && ctx->controller_mask) return invalf(fc, "noprefix used incorrectly");
  if (ctx->controller_mask && ctx->none) return invalf(fc, "none used incorrectly");
  return 0;
}

static struct cgroup_hierarchy *cgroup1_hierarchy_of(struct super_block *sb) {
  return cgroup_of_node(kernfs_tree_root(kernfs_tree_of_superblock(sb)))->hierarchy;
}

// ---- mounting ------------------------------------------------------------------------------

// Under cgroup_tree_lock: 0 with ctx->hierarchy set, a negative error, or
// 1 when a hierarchy the mount needs is going away (the mount restarts).
static int cgroup1_find_or_make(struct fs_context *fc) {
  struct cgroup_mount_context *ctx = cgroup_fc2context(fc);
  int ret = cgroup1_validate(fc);
  if (ret) return ret;
  struct cgroup_subsys *ss;
  int i;
  for_each_subsys_which(ss, i, ctx->controller_mask) {
    struct cgroup_hierarchy *root = ss->hierarchy;
    if (root == &cgrp_dfl_root) continue;
    // Tests that the hierarchy now holding the controller is alive; the reference is dropped at
    // once because only the answer matters. Controllers on the default hierarchy need no such
    // wait.
    if (!percpu_ref_tryget_live(&root->root_group.own_state.refs)) return 1;
    cgroup_put(&root->root_group);
  }
  struct cgroup_hierarchy *root;
  for_each_hierarchy(root) {
    if (root == &cgrp_dfl_root) continue;
    bool name_match = false;
    if (ctx->name) {
      if (strcmp(ctx->name, root->name)) continue;
      name_match = true;
    }
    // A name alone matches whatever controllers the hierarchy has. If a set or "none" was given,
    // it must be equal: a different set under the same name is a conflict, and without a name the
    // search goes on.
    if ((ctx->controller_mask || ctx->none) && ctx->controller_mask != root->controller_mask) {
      if (!name_match) continue;
      return -EBUSY;
    }
    // An existing hierarchy keeps its flags; differing ones only cause a warning and the mount
    // goes ahead.
    if (root->flags ^ ctx->flags) pr_warn("new mount options do not match the existing superblock, will be ignored\n");
    ctx->hierarchy = root;
    return 0;
  }
  // A name alone can join a hierarchy but not make one; a new one without controllers needs "none"
  // as well.
  if (!ctx->controller_mask && !ctx->none) return invalf(fc, "No subsys list or none specified");
  // Other control-group namespaces may mount existing hierarchies, but making a new one is left to
  // the initial namespace.
  if (ctx->ns != &initial_cgroup_ns) return -EPERM;
  root = (struct cgroup_hierarchy *)kzalloc(sizeof(*root), GFP_KERNEL);
  if (!root) return -ENOMEM;
  cgroup_hierarchy_init(root);
  root->flags = ctx->flags;
  if (ctx->release_agent) strscpy(root->release_agent, ctx->release_agent, sizeof(root->release_agent));
  if (ctx->name) strscpy(root->name, ctx->name, sizeof(root->name));
  if (ctx->clone_children) root->root_group.flags |= CGRP_CPUSET_CLONE_CHILDREN;
  // The name, flags and agent are filled in before this call, so the hierarchy is complete when
  // setup starts to use it. If setup fails, the memory is still ours to free.
  ret = cgroup_hierarchy_setup(root, ctx->controller_mask);
  if (ret) {
    kfree(root);
    return ret;
  }
  ctx->hierarchy = root;
  return 0;
}

static int cgroup1_get_tree(struct fs_context *fc) {
  struct cgroup_mount_context *ctx = cgroup_fc2context(fc);
  if (!ns_capable(ctx->ns->userns, CAP_SYS_ADMIN)) return -EPERM;
  cgroup_lock_drained(&cgrp_dfl_root.root_group);
  int ret = cgroup1_find_or_make(fc);
  // The hierarchy found may be on its way out. Taking a live reference under the tree lock pins it
  // for the mount that follows; failure leads to a restart.
  if (!ret && !percpu_ref_tryget_live(&ctx->hierarchy->root_group.own_state.refs)) ret = 1;
  mutex_unlock(&cgroup_tree_lock);
  if (!ret) ret = cgroup_do_get_tree(fc);
  // The tree may have begun to die after the lock was dropped. The mounted root is then given back
  // and the call restarts, so the user never receives a dying tree.
  if (!ret && percpu_ref_is_dying(&ctx->hierarchy->root_group.own_state.refs)) {
    fs_context_drop_locked_root(fc);
    ret = 1;
  }
  if (ret > 0) {
    // A hierarchy is still being torn down: the call starts again once
    // the return to user mode finds no signal to deliver.
    msleep(10);
    set_task_thread_flag(current_task, TIF_SIGPENDING);
    return -ERESTARTNOINTR;
  }
  return ret;
}

static int cgroup1_reconfigure(struct fs_context *fc) {
  struct cgroup_mount_context *ctx = cgroup_fc2context(fc);
  struct cgroup_hierarchy *root = cgroup1_hierarchy_of(fc->root->d_sb);
  cgroup_lock_drained(&cgrp_dfl_root.root_group);
  int ret = cgroup1_validate(fc);
  if (ret) goto out;
  // These changes are still carried out; the message only warns about them.
  if (ctx->controller_mask != root->controller_mask || ctx->release_agent)
    pr_warn("option changes via remount are deprecated (pid=%d comm=%s)\n", current_task->process_id,
            current_task->comm);
  // Flags and name are fixed for the life of a hierarchy. Leaving the name out is accepted, but
  // leaving out a flag that is set counts as a mismatch.
  if ((ctx->flags ^ root->flags) || (ctx->name && strcmp(ctx->name, root->name))) {
    ret = invalf(fc, "option or name mismatch, new: 0x%x \"%s\", old: 0x%x \"%s\"", ctx->flags,
                 ctx->name ? ctx->name : "", root->flags, root->name);
    goto out;
  }
  // Controllers can change only while the root has no child groups.
  if (!list_empty(&root->root_group.own_state.child_list)) {
    ret = -EBUSY;
    goto out;
  }
  {
    // Going from mask 0011 to 0110 gives added 0100 and removed 0001; the shared bit stays where
    // it is.
    u16 added = ctx->controller_mask & (u16)~root->controller_mask;
    u16 removed = root->controller_mask & (u16)~ctx->controller_mask;
    // Additions go first because they can fail, and then nothing has been removed yet. Removed
    // controllers go back to the default hierarchy, which is expected to succeed.
    ret = cgroup_controllers_rebind(root, added);
    if (ret) goto out;
    WARN_ON(cgroup_controllers_rebind(&cgrp_dfl_root, removed));
  }
  // Done last, so a refused remount leaves the old agent in place. The right to set it was checked
  // when the option was parsed.
  if (ctx->release_agent) {
    unsigned long flags;
    spin_lock_irqsave(&release_agent_path_lock, flags);
    strscpy(root->release_agent, ctx->release_agent, sizeof(root->release_agent));
    spin_unlock_irqrestore(&release_agent_path_lock, flags);
  }
out:
  mutex_unlock(&cgroup_tree_lock);
  return ret;
}

const struct fs_context_callbacks cgroup1_context_ops = {
    .free = cgroup_fs_context_free,
    .parse_param = cgroup1_parse_param,
    .get_tree = cgroup1_get_tree,
    .reconfigure = cgroup1_reconfigure,
};

// ---- the directory operations --------------------------------------------------------------

static int cgroup1_show_options(struct seq_file *sf, struct kernfs_tree *tree) {
  struct cgroup_hierarchy *root = cgroup_of_node(kernfs_tree_root(tree))->hierarchy;
  struct cgroup_subsys *ss;
  int i;
  for_each_subsys_which(ss, i, root->controller_mask) {
    // Every option brings its own leading comma because the text continues a list already begun.
    seq_putc(sf, ',');
    seq_escape(sf, ss->v1_name, ",= \t\n\\");
  }
  if (root->flags & CGRP_ROOT_NOPREFIX) seq_puts(sf, ",noprefix");
  if (root->flags & CGRP_ROOT_XATTR) seq_puts(sf, ",xattr");
  if (root->flags & CGRP_ROOT_CPUSET_V2_MODE) seq_puts(sf, ",cpuset_v2_mode");
  unsigned long flags;
  spin_lock_irqsave(&release_agent_path_lock, flags);
  if (root->release_agent[0]) {
    seq_puts(sf, ",release_agent=");
    // Escaping keeps a comma or space in the path from looking like the start of another option:
    // "/sbin/a,b" is shown as "/sbin/a\054b".
    seq_escape(sf, root->release_agent, ", \t\n\\");
  }
  spin_unlock_irqrestore(&release_agent_path_lock, flags);
  if (root->root_group.flags & CGRP_CPUSET_CLONE_CHILDREN) seq_puts(sf, ",clone_children");
  if (root->name[0]) {
    seq_puts(sf, ",name=");
    seq_escape(sf, root->name, ",= \t\n\\");
  }
  return 0;
}

// Groups may be renamed in place; files may not, nor may groups move.
static int cgroup1_rename(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name) {
  // A newline in a group's name would break files that print one path per line, such as
  // /proc/self/cgroup.
  if (strchr(new_name, '\n')) return -EINVAL;
  if (kernfs_type(kn) != KERNFS_DIR) return -ENOTDIR;
  if (kn->parent != new_parent) return -EIO;
  // The tree lock has to be taken outside the nodes' active references. Holding them while waiting
  // for it could deadlock with a removal that has the lock and waits for them to drain, so they
  // are given up here and restored after the unlock.
  kernfs_active_ref_put(new_parent);
  kernfs_active_ref_put(kn);
  mutex_lock(&cgroup_tree_lock);
  int ret = kernfs_move_node(kn, new_parent, new_name, nullptr);
  mutex_unlock(&cgroup_tree_lock);
  kernfs_active_ref_restore(kn);
  kernfs_active_ref_restore(new_parent);
  return ret;
}

const struct kernfs_tree_ops cgroup_v1_tree_ops = {
    .show_options = cgroup1_show_options,
    .mkdir = cgroup_dir_create,
    .rmdir = cgroup_dir_remove,
    .rename = cgroup1_rename,
    .show_path = cgroup_show_path_op,
};

// ---- attaching to another task's groups ----------------------------------------------------

int cgroup_attach_task_all(struct task_struct *from, struct task_struct *tsk) {
  int ret = 0;
  mutex_lock(&cgroup_tree_lock);
  // Taken after the tree lock and held across all the moves, so the per-hierarchy attach runs with
  // both locks already held.
  percpu_down_write(&thread_group_move_lock);
  struct cgroup_hierarchy *root;
  for_each_hierarchy(root) {
    if (root == &cgrp_dfl_root) continue;
    unsigned long flags;
    // Covers only the lookup of from's group; the tree lock stays held while the group is used.
    spin_lock_irqsave(&state_set_lock, flags);
    struct cgroup *from_cgrp = state_set_group_in(task_state_set(from), root);
    spin_unlock_irqrestore(&state_set_lock, flags);
    ret = cgroup_task_attach(from_cgrp, tsk, false);
    if (ret) break;
  }
  percpu_up_write(&thread_group_move_lock);
  mutex_unlock(&cgroup_tree_lock);
  return ret;
}
EXPORT_SYMBOL_GPL(cgroup_attach_task_all);

// ---- /proc/cgroups -------------------------------------------------------------------------

static int proc_cgroupstats_show(struct seq_file *m, void *v) {
  seq_puts(m, "#subsys_name\thierarchy\tnum_cgroups\tenabled\n");
  // Keeps controllers from moving between hierarchies during the listing, so each line's hierarchy
  // number and group count belong together.
  mutex_lock(&cgroup_tree_lock);
  struct cgroup_subsys *ss;
  int i;
  for_each_subsys(ss, i)
    seq_printf(m, "%s\t%d\t%d\t%d\n", ss->v1_name, ss->hierarchy->id, ss->hierarchy->group_count,
               cgroup_subsys_enabled(i) ? 1 : 0);
  mutex_unlock(&cgroup_tree_lock);
  return 0;
}

// Runs at the core level, before the fs level that makes /proc/cgroups. Pid lists cannot be
// retired without this queue, so failing to get it stops the boot. It runs one work item at a
// time.
static int __init cgroup_v1_setup(void) {
  cgroup_pidlist_destroy_wq = alloc_workqueue("cgroup_pidlist_destroy", 0, 1);
  BUG_ON(!cgroup_pidlist_destroy_wq);
  return 0;
}
core_initcall(cgroup_v1_setup);

static int __init proc_cgroups_setup(void) {
  // Losing this file is not fatal: a warning is logged and start-up goes on.
  if (!proc_create_single_data("cgroups", 0, nullptr, proc_cgroupstats_show, nullptr)) pr_warn("cgroup: no /proc/cgroups\n");
  return 0;
}
fs_initcall(proc_cgroups_setup);
