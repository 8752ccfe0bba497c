// The namespace kinds whose owners come later: every task lives in the
// initial one of each (none exists yet), and a new one is refused.
#include "nolvo/kernel.h"
#include "nolvo/nsproxy.h"
#include "nolvo/sched/task.h"

// Smallest form: shares the old (absent) mount namespace; a new one is refused (-EINVAL) until mounts exist.
struct mount_namespace *mount_ns_copy(u64 flags, struct mount_namespace *old, struct user_namespace *userns,
                                      struct task_fs *fs) {
  return (flags & CLONE_NEW_MNT_NS) ? (struct mount_namespace *)ERR_PTR(-EINVAL) : old;
}
// Smallest form: no mount namespace exists, so there is no reference to drop.
void mount_namespace_put(struct mount_namespace *ns) {}

// Smallest form: shares the old (absent) IPC namespace; a new one is refused (-EINVAL) until System V IPC exists.
struct ipc_namespace *ipc_ns_copy(u64 flags, struct user_namespace *userns, struct ipc_namespace *old) {
  return (flags & CLONE_NEW_IPC_NS) ? (struct ipc_namespace *)ERR_PTR(-EINVAL) : old;
}
// Smallest form: no IPC namespace exists, so there is no reference to drop.
void ipc_ns_put(struct ipc_namespace *ns) {}

// Smallest form: shares the old (absent) control-group namespace; a new one is refused (-EINVAL) until they exist.
struct cgroup_namespace *cgroup_ns_copy(u64 flags, struct user_namespace *userns, struct cgroup_namespace *old) {
  return (flags & CLONE_NEW_CGROUP_NS) ? (struct cgroup_namespace *)ERR_PTR(-EINVAL) : old;
}
// Smallest form: no control-group namespace exists, so there is no reference to drop.
void cgroup_ns_put(struct cgroup_namespace *ns) {}

// Smallest form: shares the old (absent) network namespace; a new one is refused (-EINVAL) until the network core.
struct net_namespace *net_ns_copy(u64 flags, struct user_namespace *userns, struct net_namespace *old) {
  return (flags & CLONE_NEW_NET_NS) ? (struct net_namespace *)ERR_PTR(-EINVAL) : old;
}
// Smallest form: no network namespace exists, so there is no reference to drop.
void net_ns_put(struct net_namespace *ns) {}

