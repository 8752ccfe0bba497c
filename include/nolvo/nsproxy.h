// Namespace sets: the namespaces a task lives in ("nsproxy"), shared by
// the tasks that share all of them.  The user namespace is not in the set:
// it belongs to the credentials.
#pragma once

#include "nolvo/refcount.h"
#include "nolvo/types.h"

struct task_struct;
struct task_fs;
struct cred;
struct user_namespace;
struct uts_namespace;
struct ipc_namespace;
struct mount_namespace;
struct pid_namespace;
struct net_namespace;
struct time_namespace;
struct cgroup_namespace;

struct nsproxy {
  refcount_t count;  // the tasks using the set
  struct uts_namespace *uts_space;
  struct ipc_namespace *ipc_space;
  struct mount_namespace *mount_space;
  struct pid_namespace *pid_space_for_children;  // a task's own is that of its pid
  struct net_namespace *net_space;
  struct time_namespace *time_space;              // always null: no time namespaces
  struct time_namespace *time_space_for_children;
  struct cgroup_namespace *cgroup_space;
};

extern struct nsproxy initial_nsproxy;

// The namespace bits of the clone flags (mount, cgroup, UTS, IPC, pid,
// network, time); the user bit is handled with the credentials.
#define CLONE_NS_SET_MASK 0x6e020080ULL

// What a join through the namespace-set call builds.
struct ns_join_set {
  unsigned int flags;       // the kinds being joined
  struct nsproxy *nsproxy;  // the set being built
  struct task_fs *fs;       // the caller's filesystem context or a private copy
  struct cred *cred;        // the credentials being built, or the current ones
};

// For each kind, a new namespace owned by userns when its bit is set, else
// a new reference to the task's: the set or an error pointer.
struct nsproxy *nsproxy_create_from(u64 flags, struct task_struct *task, struct user_namespace *userns,
                                    struct task_fs *fs);
int nsproxy_copy_for_fork(u64 flags, struct task_struct *child);
int nsproxy_prepare_unshare(u64 unshare_flags, struct nsproxy **out, struct cred *new_cred, struct task_fs *new_fs);
void task_nsproxy_switch(struct task_struct *task, struct nsproxy *n);
void task_nsproxy_exit(struct task_struct *task);
void nsproxy_release(struct nsproxy *ns);
static inline void nsproxy_get(struct nsproxy *ns) { refcount_inc(&ns->count); }
static inline void nsproxy_put(struct nsproxy *ns) {
  if (refcount_dec_and_test(&ns->count)) nsproxy_release(ns);
}
void nsset_release(struct ns_join_set *set);
// What joining a namespace owned by `owner` needs: CAP_SYS_ADMIN there and
// in the namespace of the credentials being built.
bool ns_join_capable(const struct ns_join_set *set, struct user_namespace *owner);
// Creates "nsproxy".
void nsproxy_cache_setup(void);

// Each kind's copy (a new reference without its bit) and release; the
// kinds whose owners come later refuse a new one with -EINVAL.
struct mount_namespace *mount_namespace_copy(u64 flags, struct mount_namespace *old, struct user_namespace *userns,
                                             struct task_fs *fs);
void mount_namespace_put(struct mount_namespace *ns);
struct ipc_namespace *ipc_ns_copy(u64 flags, struct user_namespace *userns, struct ipc_namespace *old);
void ipc_ns_put(struct ipc_namespace *ns);
struct cgroup_namespace *cgroup_ns_copy(u64 flags, struct user_namespace *userns, struct cgroup_namespace *old);
void cgroup_ns_put(struct cgroup_namespace *ns);
struct net_namespace *net_ns_copy(u64 flags, struct user_namespace *userns, struct net_namespace *old);
void net_ns_put(struct net_namespace *ns);
struct net_namespace *net_ns_get(struct net_namespace *ns);
