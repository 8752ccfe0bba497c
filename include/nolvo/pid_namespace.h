// Pid namespaces: nested numberings of processes, up to 32 levels below the
// initial namespace.  Each task has one number per level it is seen in
// (the `pid` records of nolvo/sched/task.h); the namespace's first process
// adopts its orphans, and its exit kills the rest.
#pragma once

#include "nolvo/idr.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/user_namespace.h"

struct kmem_cache;
struct task_struct;

// Set in ids_in_use while the namespace accepts new ids.
#define PIDNS_ADDING 0x80000000u

struct pid_namespace {
  refcount_t ref_count;
  struct idr id_tree;                    // numbers to pid records; a reserved number maps to null
  struct rcu_entry rcu;                  // the deferred free
  unsigned int ids_in_use;               // plus PIDNS_ADDING while ids are handed out
  struct task_struct *orphan_adopter;    // the first process, null until it exists
  struct kmem_cache *pid_cache;          // pid records of this level
  unsigned int level;                    // 0 for the initial namespace
  struct pid_namespace *parent;          // holds a reference
  struct user_namespace *owner_ns;       // holds a reference
  struct user_ns_counts *creator_count;  // the charge of its creation
  int reboot;                            // 0, or the signal the first process reports a reboot with
  struct namespace_header ns;
};

extern struct pid_namespace init_pid_ns;
extern const struct ns_kind_ops pidns_kind_ops;
extern const struct ns_kind_ops pidns_for_children_kind_ops;

static inline struct pid_namespace *get_pid_ns(struct pid_namespace *ns) {
  if (ns != &init_pid_ns) refcount_inc(&ns->ref_count);
  return ns;
}
// Drops a reference; frees the namespace and then its ancestors while their counts reach 0.
void put_pid_ns(struct pid_namespace *ns);

// With CLONE_NEW_PID_NS a new child of old owned by userns, else old with a
// reference: the namespace or an error pointer (-EINVAL, -ENOSPC, -ENOMEM).
struct pid_namespace *pidns_copy(u64 flags, struct user_namespace *userns, struct pid_namespace *old);
// The pid record cache of a namespace depth ("pid" at 0, "pid_%u" with
// depth + 1 below), made on first use; null when it cannot be made.
struct kmem_cache *pid_cache_for_level(unsigned int level);
// Ends id allocation in the namespace.
void pid_ns_stop_adding(struct pid_namespace *ns);
// Kills and reaps every other task of the namespace; called by its first
// process as it exits.
void pidns_zap(struct pid_namespace *ns);
// A reboot command given inside a (non-initial) namespace: records the
// kind, kills the first process and ends the caller.
void __noreturn pid_ns_reboot_request(struct pid_namespace *ns, unsigned int cmd);
void pid_namespace_setup(void);
