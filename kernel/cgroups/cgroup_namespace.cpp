// Control-group namespaces: a view of the group trees rooted at the state
// set their creator was in, made at clone and unshare and joined through
// their namespace files.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/nsproxy.h"
#include "nolvo/proc_ns.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/user_namespace.h"
#include "cgroup_internal.h"

// Creates, shares, joins and frees control-group namespaces. Each one made by cgroup_ns_copy holds
// four things: a reference on its state set, one on its user namespace, a charge against that user
// namespace's count and a proc inode number. cgroup_ns_put gives them all back through
// free_cgroup_ns when the last count goes. No root group is stored: cgroup_ns_root_in looks it up
// in the state set for the hierarchy asked about. Generic namespace code works through the
// operations table and the embedded header, which to_cg_ns maps back to the namespace. The initial
// namespace is static, carries no charge and is never freed.
struct cgroup_namespace initial_cgroup_ns = {
    .count = REFCOUNT_INIT(2),
    .ns = {PROC_CGROUP_INIT_INO, &cgroupns_kind_ops, nullptr},
    .userns = &init_user_ns,
    .charge = nullptr,
    .root_set = &initial_state_set,
};

// Never returns null: a task without an nsproxy, or with one that has no cgroup space, gets the
// initial namespace. No reference is taken for the caller.
struct cgroup_namespace *current_cgroup_ns(void) {
  struct nsproxy *nsp = current_task->nsproxy;
  return nsp && nsp->cgroup_space ? nsp->cgroup_space : &initial_cgroup_ns;
}

struct cgroup *cgroup_ns_root_in(struct cgroup_namespace *ns, struct cgroup_hierarchy *root) {
  return state_set_group_in(ns->root_set, root);
}

struct cgroup_namespace *cgroup_ns_copy(u64 flags, struct user_namespace *userns, struct cgroup_namespace *old) {
  BUG_ON(!old);
  // Without the flag the old namespace is shared under one more reference, and no capability or
  // count limit applies.
  if (!(flags & CLONE_NEW_CGROUP_NS)) return cgroup_ns_get(old);
  if (!ns_capable(userns, CAP_SYS_ADMIN)) return (struct cgroup_namespace *)ERR_PTR(-EPERM);
  struct user_ns_counts *charge = user_ns_count_charge(userns, current_cred()->euid, UCOUNT_CGROUP_NAMESPACES);
  if (!charge) return (struct cgroup_namespace *)ERR_PTR(-ENOSPC);
  unsigned long irqflags;
  spin_lock_irqsave(&state_set_lock, irqflags);
  // Lookup and reference happen under one hold of the lock, so the task cannot change sets, and
  // the old set go away, in between.
  struct cgroup_state_set *set = task_state_set(current_task);
  state_set_get(set);
  spin_unlock_irqrestore(&state_set_lock, irqflags);

  // Reports a failed allocation; a failed inode number replaces it with its own code, so the
  // cleanup below serves both cases.
  int err = -ENOMEM;
  struct cgroup_namespace *ns = (struct cgroup_namespace *)kzalloc(sizeof(*ns), GFP_KERNEL);
  if (ns) {
    err = proc_inode_number_alloc(&ns->ns.inum);
    if (err) {
      kfree(ns);
      ns = nullptr;
    }
  }
  if (!ns) {
    state_set_put(set);
    user_ns_count_uncharge(charge, UCOUNT_CGROUP_NAMESPACES);
    return (struct cgroup_namespace *)ERR_PTR(err);
  }
  refcount_set(&ns->count, 1);
  ns->ns.ops = &cgroupns_kind_ops;
  ns->userns = get_user_ns(userns);
  ns->charge = charge;
  ns->root_set = set;
  return ns;
}

void free_cgroup_ns(struct cgroup_namespace *ns) {
  state_set_put(ns->root_set);
  user_ns_count_uncharge(ns->charge, UCOUNT_CGROUP_NAMESPACES);
  put_user_ns(ns->userns);
  proc_inode_number_free(ns->ns.inum);
  kfree(ns);
}

// Accepts null. The initial namespace is skipped because its memory is static and must not reach
// kfree.
void cgroup_ns_put(struct cgroup_namespace *ns) {
  if (ns && ns != &initial_cgroup_ns && refcount_dec_and_test(&ns->count)) free_cgroup_ns(ns);
}

static struct cgroup_namespace *to_cg_ns(struct namespace_header *ns) {
  return container_of(ns, struct cgroup_namespace, ns);
}

static struct namespace_header *cgroupns_get(struct task_struct *task) {
  struct cgroup_namespace *ns = nullptr;
  task_lock(task);
  // A task that is exiting may have lost its nsproxy already; the caller then gets null instead of
  // a header.
  if (task->nsproxy) ns = cgroup_ns_get(task->nsproxy->cgroup_space);
  task_unlock(task);
  return ns ? &ns->ns : nullptr;
}

static void cgroupns_put(struct namespace_header *ns) { cgroup_ns_put(to_cg_ns(ns)); }

static int cgroupns_join(struct ns_join_set *set, struct namespace_header *header) {
  struct cgroup_namespace *ns = to_cg_ns(header);
  if (!ns_join_capable(set, ns->userns)) return -EPERM;
  struct nsproxy *nsproxy = set->nsproxy;
  if (ns == nsproxy->cgroup_space) return 0;
  // The new reference comes before the old one is dropped, so the proxy never points at a
  // namespace it holds no count on.
  cgroup_ns_get(ns);
  cgroup_ns_put(nsproxy->cgroup_space);
  nsproxy->cgroup_space = ns;
  return 0;
}

static struct user_namespace *cgroupns_owning_userns(struct namespace_header *ns) { return to_cg_ns(ns)->userns; }

const struct ns_kind_ops cgroupns_kind_ops = {
    .name = "cgroup",
    .alt_name = nullptr,
    .clone_flag = CLONE_NEW_CGROUP_NS,
    .get = cgroupns_get,
    .put = cgroupns_put,
    .join = cgroupns_join,
    .owning_userns = cgroupns_owning_userns,
    .parent_of = nullptr,
};
