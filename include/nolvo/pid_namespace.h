// Pid namespaces: nested numberings of processes, up to 32 levels below the
// initial namespace.  The namespace record and the pid records live in
// nolvo/sched/task.h.
#pragma once

#include "nolvo/types.h"

struct pid_namespace;
struct user_namespace;

// With CLONE_NEW_PID_NS a new child of old owned by userns, else old with a
// reference: the namespace or an error pointer.
struct pid_namespace *pidns_copy(u64 flags, struct user_namespace *userns, struct pid_namespace *old);
void put_pid_ns(struct pid_namespace *ns);
