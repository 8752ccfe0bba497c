// The namespace kinds whose owners come later: every task lives in the
// initial one of each (none exists yet), and a new one is refused.
#include "nolvo/kernel.h"
#include "nolvo/nsproxy.h"
#include "nolvo/sched/task.h"

// Smallest form: shares the old (absent) control-group namespace; a new one is refused (-EINVAL) until they exist.
struct cgroup_namespace *cgroup_ns_copy(u64 flags, struct user_namespace *userns, struct cgroup_namespace *old) {
  return (flags & CLONE_NEW_CGROUP_NS) ? (struct cgroup_namespace *)ERR_PTR(-EINVAL) : old;
}
// Smallest form: no control-group namespace exists, so there is no reference to drop.
void cgroup_ns_put(struct cgroup_namespace *ns) {}
