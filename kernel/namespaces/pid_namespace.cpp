// Pid namespaces: the initial namespace, the per-level caches of pid
// records, creation at clone and unshare, release, the kill of every task
// when the first process exits, reboot requests from inside, and the
// namespace-file operations.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/mutex.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/proc_ns.h"
#include "nolvo/reboot.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/sched/task.h"

// Creates nested pid namespaces, counts references to them and tears them down, and lets other
// code reach them through namespace files. pidns_copy hangs a new namespace below the caller's
// active one, holding a reference on its parent and its owning user namespace and a charge on the
// creator's count. When the first process ends, pidns_zap kills and reaps what is left inside.
// put_pid_ns then unwinds the references up the tree, and an RCU callback frees the memory. A
// reboot request stores a code that pidns_zap turns into the first process's exit status.
struct pid_namespace init_pid_ns = {
    .ref_count = REFCOUNT_INIT(2),
    .id_tree = IDR_INIT(init_pid_ns.id_tree),
    .rcu = {},
    .ids_in_use = PIDNS_ADDING,
    .orphan_adopter = nullptr,
    .pid_cache = nullptr,
    .level = 0,
    .parent = nullptr,
    .owner_ns = &init_user_ns,
    .creator_count = nullptr,
    .reboot = 0,
    .ns = {PROC_PID_INIT_INO, &pidns_kind_ops},
};

static struct kmem_cache *pid_ns_cachep;

// Has to run before the first pidns_copy, which allocates from this cache.
void __init pid_namespace_setup(void) {
  pid_ns_cachep = kmem_cache_create("pid_namespace", sizeof(struct pid_namespace), 0, SLAB_PANIC | SLAB_ACCOUNT,
                                    nullptr);
  if (!pid_ns_cachep) panic("cannot create the pid_namespace cache");
}

// ---- per-level record caches -------------------------------------------------------

static struct kmem_cache *pid_caches[MAX_PID_NS_LEVEL + 1];
// Serializes the filling of pid_caches; a filled slot is read without it.
static DEFINE_MUTEX(pid_caches_mutex);

// Namespaces of equal depth share one cache. Level 1 gives the name "pid_2" and room for one
// struct upid beyond struct pid. Returns null for a level past the limit or when the cache cannot
// be made.
struct kmem_cache *pid_cache_for_level(unsigned int level) {
  if (level > MAX_PID_NS_LEVEL) return nullptr;
  struct kmem_cache *c = READ_ONCE(pid_caches[level]);
  if (c) return c;
  static char names[MAX_PID_NS_LEVEL + 1][12];
  mutex_lock(&pid_caches_mutex);
  // Look again under the mutex: another task may have filled the slot while this one waited.
  c = pid_caches[level];
  if (!c) {
    if (level)
      snprintf(names[level], sizeof(names[level]), "pid_%u", level + 1);
    else
      snprintf(names[level], sizeof(names[level]), "pid");
    // A record of depth d holds d + 1 numbers.
    unsigned int size = sizeof(struct pid) + level * sizeof(struct upid);
    c = kmem_cache_create(names[level], size, 0, SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT, nullptr);
    // A failed creation stores null, so the next caller simply tries again.
    WRITE_ONCE(pid_caches[level], c);
  }
  mutex_unlock(&pid_caches_mutex);
  return c;
}

// ---- creation and release --------------------------------------------------------------

struct pid_namespace *pidns_copy(u64 flags, struct user_namespace *userns, struct pid_namespace *old) {
  // The caller gets a reference of its own in this case too, so it releases the result the same
  // way whether or not a namespace was made.
  if (!(flags & CLONE_NEW_PID_NS)) return get_pid_ns(old);
  if (task_active_pid_ns(current_task) != old) return (struct pid_namespace *)ERR_PTR(-EINVAL);
  if (!userns_within(old->owner_ns, userns)) return (struct pid_namespace *)ERR_PTR(-EINVAL);
  // A parent at MAX_PID_NS_LEVEL is refused, so the deepest namespace has exactly that level and
  // its index still fits pid_caches.
  if (old->level >= MAX_PID_NS_LEVEL) return (struct pid_namespace *)ERR_PTR(-ENOSPC);
  struct user_ns_counts *counts = user_ns_count_charge(userns, current_cred()->euid, UCOUNT_PID_NAMESPACES);
  if (!counts) return (struct pid_namespace *)ERR_PTR(-ENOSPC);

  // Covers both the failed record and the failed pid cache; the inode number step replaces it with
  // its own error.
  int err = -ENOMEM;
  struct pid_namespace *ns = (struct pid_namespace *)kmem_cache_zalloc(pid_ns_cachep, GFP_KERNEL);
  if (!ns) goto out_uncharge;
  idr_init(&ns->id_tree);
  ns->pid_cache = pid_cache_for_level(old->level + 1);
  if (!ns->pid_cache) goto out_free;
  err = proc_inode_number_alloc(&ns->ns.inum);
  if (err) goto out_free;
  ns->ns.ops = &pidns_kind_ops;
  refcount_set(&ns->ref_count, 1);
  ns->level = old->level + 1;
  // References are taken only after the last step that can fail, so the error path has none to
  // drop.
  ns->parent = get_pid_ns(old);
  ns->owner_ns = get_user_ns(userns);
  ns->creator_count = counts;
  ns->ids_in_use = PIDNS_ADDING;
  return ns;

out_free:
  idr_destroy(&ns->id_tree);
  kmem_cache_free(pid_ns_cachep, ns);
out_uncharge:
  user_ns_count_uncharge(counts, UCOUNT_PID_NAMESPACES);
  return (struct pid_namespace *)ERR_PTR(err);
}

// Lookups walk namespaces without locks: the record goes after a grace period.
static void pid_ns_free_rcu(struct rcu_entry *rcu) {
  // Gives back the charge and the user namespace reference from pidns_copy. The parent's reference
  // is not dropped here but by the loop in put_pid_ns.
  struct pid_namespace *ns = container_of(rcu, struct pid_namespace, rcu);
  user_ns_count_uncharge(ns->creator_count, UCOUNT_PID_NAMESPACES);
  put_user_ns(ns->owner_ns);
  kmem_cache_free(pid_ns_cachep, ns);
}

// Releasing the last reference also releases the one held on the parent, so the loop climbs until
// a count stays above zero or it reaches init_pid_ns, which is not counted down. A loop keeps
// stack use flat for deep nesting.
void put_pid_ns(struct pid_namespace *ns) {
  while (ns && ns != &init_pid_ns) {
    // Read before the count drops, since ns may be gone afterwards.
    struct pid_namespace *parent = ns->parent;
    if (!refcount_dec_and_test(&ns->ref_count)) return;
    proc_inode_number_free(ns->ns.inum);
    idr_destroy(&ns->id_tree);
    call_rcu(&ns->rcu, pid_ns_free_rcu);
    ns = parent;
  }
}

// ---- the end of a namespace ---------------------------------------------------------------

void pidns_zap(struct pid_namespace *ns) {
  struct task_struct *me = current_task;
  // The first process's other threads keep their ids until they are reaped elsewhere.
  const unsigned int init_ids = task_is_group_leader(me) ? 1 : 2;
  // Comes first so that no new process can slip in behind the kill loop below.
  pid_ns_stop_adding(ns);

  // Children that exit from now on are reaped at once.
  unsigned long flags;
  spin_lock_irqsave(&me->sighand->siglock, flags);
  me->sighand->action[SIGCHLD - 1].handler = SIG_IGN;
  spin_unlock_irqrestore(&me->sighand->siglock, flags);

  local_irq_save(flags);
  // Starts past id 1, the first process itself.
  int nr = 2;
  for (struct pid *pid; (pid = pid_find_next_at_or_above(&nr, ns)); nr++) {
    struct task_struct *t = pid_task(pid, PIDTYPE_PID);
    // Threads of the caller's own group are skipped, as are tasks already dying.
    if (t && t->signal_group_ref != me->signal_group_ref && !task_fatal_signal_pending(t))
      signal_send_with_lock(SIGKILL, SEND_SIG_PRIV, t, SEND_TO_ALL);
  }
  local_irq_restore(flags);

  do {
    // A pending signal would interrupt the wait, so the flag is cleared before every round until
    // no children remain.
    clear_task_thread_flag(me, TIF_SIGPENDING);
  } while (kernel_wait4(-1, nullptr, WAIT_ALL_CHILDREN, nullptr) != -ECHILD);

  // Tasks of the namespace whose parents live outside it leave later.
  for (;;) {
    // The state is set before the count is read; a wakeup arriving between the test and schedule()
    // is then not lost.
    set_current_state(TASK_INTERRUPTIBLE);
    if (READ_ONCE(ns->ids_in_use) == init_ids) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  // Replaces the exit status: after a power-off request the value is 2, which the parent sees as
  // death by signal 2.
  if (ns->reboot) me->signal_group_ref->group_exit_status = ns->reboot;
}

#define PIDNS_REBOOT_RESTART 1  // reported like SIGHUP
#define PIDNS_REBOOT_HALT 2     // reported like SIGINT

// Does not return: the caller exits as well. The code is stored before the kill so that pidns_zap
// finds it when the first process ends.
void pid_ns_reboot_request(struct pid_namespace *ns, unsigned int cmd) {
  switch (cmd) {
    case REBOOT_CMD_RESTART:
    case REBOOT_CMD_RESTART2:
      ns->reboot = PIDNS_REBOOT_RESTART;
      break;
    case REBOOT_CMD_HALT:
    case REBOOT_CMD_POWER_OFF:
      ns->reboot = PIDNS_REBOOT_HALT;
      break;
  }
  rcu_read_lock();
  if (ns->orphan_adopter) send_sig(SIGKILL, ns->orphan_adopter, 1);
  rcu_read_unlock();
  do_exit(0);
}

// ---- namespace files ----------------------------------------------------------------------

static struct pid_namespace *to_pid_ns(struct namespace_header *ns) { return container_of(ns, struct pid_namespace, ns); }

// The header returned carries a reference, which pidns_release drops.
static struct namespace_header *pidns_ref_task(struct task_struct *task) {
  rcu_read_lock();
  struct pid_namespace *ns = task_active_pid_ns(task);
  if (ns) get_pid_ns(ns);
  rcu_read_unlock();
  return ns ? &ns->ns : nullptr;
}

static struct namespace_header *pidns_ref_children(struct task_struct *task) {
  struct pid_namespace *ns = nullptr;
  // Keeps nsproxy in place while the reference is taken.
  task_lock(task);
  if (task->nsproxy) {
    ns = task->nsproxy->pid_space_for_children;
    // A namespace whose first process does not exist yet has no file.
    if (ns->orphan_adopter)
      get_pid_ns(ns);
    else
      ns = nullptr;
  }
  task_unlock(task);
  return ns ? &ns->ns : nullptr;
}

static void pidns_release(struct namespace_header *ns) { put_pid_ns(to_pid_ns(ns)); }

// Changes only where future children go; the caller keeps its own ids and active namespace.
static int pidns_enter(struct ns_join_set *set, struct namespace_header *header) {
  struct pid_namespace *ns = to_pid_ns(header);
  if (!ns_join_capable(set, ns->owner_ns)) return -EPERM;
  // Only the active namespace or one of its descendants.
  struct pid_namespace *active = task_active_pid_ns(current_task);
  if (ns->level < active->level) return -EINVAL;
  // With the caller at level 1 and the target at level 3, two steps up must land on the caller's
  // namespace. A sibling at level 1 takes no step and fails the comparison.
  struct pid_namespace *ancestor = ns;
  while (ancestor->level > active->level) ancestor = ancestor->parent;
  if (ancestor != active) return -EINVAL;
  struct nsproxy *nsproxy = set->nsproxy;
  put_pid_ns(nsproxy->pid_space_for_children);
  nsproxy->pid_space_for_children = get_pid_ns(ns);
  return 0;
}

// The parent, when it is the caller's active namespace or one of its descendants.
static struct namespace_header *pidns_parent(struct namespace_header *header) {
  struct pid_namespace *active = task_active_pid_ns(current_task);
  struct pid_namespace *parent = to_pid_ns(header)->parent;
  // Running off the top means the parent lies outside the caller's view. Asking about init_pid_ns,
  // or about the caller's own active namespace, therefore gives -EPERM.
  for (struct pid_namespace *p = parent;; p = p->parent) {
    if (!p) return (struct namespace_header *)ERR_PTR(-EPERM);
    if (p == active) break;
  }
  return &get_pid_ns(parent)->ns;
}

static struct user_namespace *pidns_owning_userns(struct namespace_header *ns) { return to_pid_ns(ns)->owner_ns; }

const struct ns_kind_ops pidns_kind_ops = {
    .name = "pid",
    .alt_name = nullptr,
    .clone_flag = CLONE_NEW_PID_NS,
    .get = pidns_ref_task,
    .put = pidns_release,
    .join = pidns_enter,
    .owning_userns = pidns_owning_userns,
    .parent_of = pidns_parent,
};

// Differs from pidns_kind_ops in its names and in get, which hands out the namespace for future
// children instead of the task's active one.
const struct ns_kind_ops pidns_for_children_kind_ops = {
    .name = "pid_for_children",
    .alt_name = "pid",
    .clone_flag = CLONE_NEW_PID_NS,
    .get = pidns_ref_children,
    .put = pidns_release,
    .join = pidns_enter,
    .owning_userns = pidns_owning_userns,
    .parent_of = pidns_parent,
};
