// Namespace sets: the copy made at fork and unshare, switching and
// releasing sets.  Each kind's own copy and release belong to its owner;
// a set is never changed in place once tasks use it.
#include "nolvo/kernel.h"
#include "nolvo/cgroup.h"
#include "nolvo/cred.h"
#include "nolvo/ipc.h"
#include "nolvo/nsproxy.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/slab.h"
#include "nolvo/user_namespace.h"
#include "nolvo/utsname.h"
#include "net/net_namespace.h"
#include "nolvo/fs_struct.h"
#include "nolvo/sched/task.h"

// Builds, shares, swaps and frees the record that ties a task to one namespace of each kind. Fork
// either takes another reference on the parent's set or builds a new one, while unshare and setns
// prepare a set first and install it later through task_nsproxy_switch. Building goes kind by kind
// and unwinds on the first error, so a caller gets a complete set or an error pointer. The
// reference count decides the lifetime: the last put leads to nsproxy_release, which drops each
// namespace and returns the record to the cache set up at boot.
static struct kmem_cache *nsproxy_cachep;

struct nsproxy initial_nsproxy = {
    .count = REFCOUNT_INIT(1),
    .uts_space = &init_uts_ns,
    .ipc_space = &init_ipc_ns,
    .mount_space = nullptr,  // the mount code creates the initial one
    .pid_space_for_children = &init_pid_ns,
    .net_space = &init_net,
    .time_space = nullptr,
    .time_space_for_children = nullptr,
    .cgroup_space = &initial_cgroup_ns,
};

void __init nsproxy_cache_setup(void) {
  nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(struct nsproxy), 4, SLAB_PANIC, nullptr);
  if (!nsproxy_cachep) panic("cannot create the nsproxy cache");
}

// Returns a set with one reference, owned by the caller, or an error pointer, never null. The
// flags tell each kind's copy function whether to make a new namespace or go on with the task's
// old one.
struct nsproxy *nsproxy_create_from(u64 flags, struct task_struct *task, struct user_namespace *userns,
                                    struct task_fs *fs) {
  struct nsproxy *n = (struct nsproxy *)kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL);
  if (!n) return (struct nsproxy *)ERR_PTR(-ENOMEM);
  refcount_set(&n->count, 1);
  struct nsproxy *old = task->nsproxy;
  long err;

  n->mount_space = mount_namespace_copy(flags, old->mount_space, userns, fs);
  // A null mount namespace is not an error pointer and passes, which the initial set relies on
  // until the mount code fills it in.
  if (IS_ERR(n->mount_space)) {
    err = PTR_ERR(n->mount_space);
    goto out_free;
  }
  n->uts_space = uts_copy(flags, userns, old->uts_space);
  if (IS_ERR(n->uts_space)) {
    err = PTR_ERR(n->uts_space);
    goto out_mount;
  }
  n->ipc_space = ipc_ns_copy(flags, userns, old->ipc_space);
  if (IS_ERR(n->ipc_space)) {
    err = PTR_ERR(n->ipc_space);
    goto out_uts;
  }
  n->pid_space_for_children = pidns_copy(flags, userns, old->pid_space_for_children);
  if (IS_ERR(n->pid_space_for_children)) {
    err = PTR_ERR(n->pid_space_for_children);
    goto out_ipc;
  }
  n->cgroup_space = cgroup_ns_copy(flags, userns, old->cgroup_space);
  if (IS_ERR(n->cgroup_space)) {
    err = PTR_ERR(n->cgroup_space);
    goto out_pid;
  }
  n->net_space = net_ns_copy(flags, userns, old->net_space);
  if (IS_ERR(n->net_space)) {
    err = PTR_ERR(n->net_space);
    goto out_cgroup;
  }
  // This system has no time namespaces.
  if (flags & CLONE_NEW_TIME_NS) {
    err = -EINVAL;
    goto out_net;
  }
  n->time_space_for_children = old->time_space_for_children;
  n->time_space = nullptr;
  return n;

// The labels run in the reverse order of the copies, and each falls through to the next. A failed
// IPC copy enters at out_uts, for example, and drops the UTS and mount namespaces and then the
// record.
out_net:
  net_ns_put(n->net_space);
out_cgroup:
  cgroup_ns_put(n->cgroup_space);
out_pid:
  if (n->pid_space_for_children) put_pid_ns(n->pid_space_for_children);
out_ipc:
  ipc_ns_put(n->ipc_space);
out_uts:
  uts_ns_put(n->uts_space);
out_mount:
  if (n->mount_space) mount_namespace_put(n->mount_space);
out_free:
  kmem_cache_free(nsproxy_cachep, n);
  return (struct nsproxy *)ERR_PTR(err);
}

int nsproxy_copy_for_fork(u64 flags, struct task_struct *child) {
  struct nsproxy *old = child->nsproxy;
  // With no namespace flag the child shares the set it already points to and only the count rises,
  // unless the time namespace meant for children differs from the current one.
  if (!(flags & CLONE_NS_SET_MASK) && old->time_space_for_children == old->time_space) {
    nsproxy_get(old);
    return 0;
  }
  // The credentials are copied first: with a new user namespace the check
  // is made in it.
  if (!ns_capable(child->objective_cred->userns, CAP_SYS_ADMIN)) return -EPERM;
  // Sharing semaphore undo state with the parent makes no sense across two IPC namespaces, so the
  // pair is refused.
  if ((flags & (CLONE_NEW_IPC_NS | CLONE_SHARE_SEMUNDO)) == (CLONE_NEW_IPC_NS | CLONE_SHARE_SEMUNDO)) return -EINVAL;
  struct nsproxy *n = nsproxy_create_from(flags, child, child->objective_cred->userns, child->fs);
  if (IS_ERR(n)) return (int)PTR_ERR(n);
  child->nsproxy = n;
  return 0;
}

int nsproxy_prepare_unshare(u64 unshare_flags, struct nsproxy **out, struct cred *new_cred, struct task_fs *new_fs) {
  if (!(unshare_flags & CLONE_NS_SET_MASK)) return 0;
  // When the same call also makes a user namespace, the new credentials carry it, and the new
  // namespaces belong to it instead of the caller's present one. Without any namespace flag *out
  // is left untouched.
  struct user_namespace *userns = new_cred ? new_cred->userns : current_user_ns();
  if (!ns_capable(userns, CAP_SYS_ADMIN)) return -EPERM;
  struct nsproxy *n = nsproxy_create_from(unshare_flags, current_task, userns, new_fs ? new_fs : current_task->fs);
  if (IS_ERR(n)) return (int)PTR_ERR(n);
  *out = n;
  return 0;
}

// Takes over the caller's reference to n. The pointer changes under the task lock, which lets
// another task read it and take a reference under that lock; the old set is put after unlocking,
// as its release may do much more work.
void task_nsproxy_switch(struct task_struct *task, struct nsproxy *n) {
  task_lock(task);
  struct nsproxy *old = task->nsproxy;
  task->nsproxy = n;
  task_unlock(task);
  if (old) nsproxy_put(old);
}

void task_nsproxy_exit(struct task_struct *task) { task_nsproxy_switch(task, nullptr); }

void nsproxy_release(struct nsproxy *ns) {
  if (WARN_ON_ONCE(ns == &initial_nsproxy)) return;
  if (ns->mount_space) mount_namespace_put(ns->mount_space);
  uts_ns_put(ns->uts_space);
  ipc_ns_put(ns->ipc_space);
  if (ns->pid_space_for_children) put_pid_ns(ns->pid_space_for_children);
  cgroup_ns_put(ns->cgroup_space);
  net_ns_put(ns->net_space);
  kmem_cache_free(nsproxy_cachep, ns);
}

// Frees only what the set owns. Without the user flag cred is the caller's borrowed record, and
// with the mount flag alone fs is the task's own, so neither may be dropped here.
void nsset_release(struct ns_join_set *set) {
  if ((set->flags & CLONE_NEW_USER_NS) && set->cred) cred_put(set->cred);
  if ((set->flags & CLONE_NEW_MNT_NS) && (set->flags & ~CLONE_NEW_MNT_NS) && set->fs) fs_struct_free(set->fs);
  if (set->nsproxy) nsproxy_put(set->nsproxy);
}

// Needs the capability twice: over the namespace's owner, and in the user namespace the joined
// task will end up in.
bool ns_join_capable(const struct ns_join_set *set, struct user_namespace *owner) {
  return ns_capable(owner, CAP_SYS_ADMIN) && ns_capable(set->cred->userns, CAP_SYS_ADMIN);
}
