// The namespace kinds whose owners come later: every task lives in the
// initial one of each (none exists yet), and a new one is refused.
#include "nolvo/kernel.h"
#include "nolvo/nsproxy.h"
#include "nolvo/sched/task.h"

// Smallest form: shares the old network namespace (the one bare initial namespace); a new one is refused (-EINVAL) until network namespaces.
struct net_namespace *net_ns_copy(u64 flags, struct user_namespace *userns, struct net_namespace *old) {
  return (flags & CLONE_NEW_NET_NS) ? (struct net_namespace *)ERR_PTR(-EINVAL) : old;
}
// Smallest form: only the initial network namespace exists and it is never freed, so there is no reference to drop.
void net_ns_put(struct net_namespace *ns) {}


// Smallest form: only the initial network namespace exists and it is never freed, so there is no count to take.
struct net_namespace *net_ns_get(struct net_namespace *ns) { return ns; }
