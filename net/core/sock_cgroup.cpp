// A socket's control group: the version-2 group of the task that made the
// socket, recorded with a reference in the high half of the socket's
// control-group data (the low half keeps the network class id).
#include "sock_neighbours.h"
#include "net/sock.h"
#include "nolvo/cgroup.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"

namespace {

struct cgroup *recorded(const struct sock *sk) { return (struct cgroup *)(uintptr_t)(sk->cgroup_data >> 32); }

void record(struct sock *sk, struct cgroup *cgrp) {
  sk->cgroup_data = (sk->cgroup_data & 0xffffffffull) | (u64)(uintptr_t)cgrp << 32;
}

}  // namespace

void cgroup_socket_data_attach(struct sock *sk) {
  // A socket made in interrupt context (a reply or reset) belongs to no task.
  if (in_interrupt()) return;
  rcu_read_lock();
  struct cgroup *cgrp = task_dfl_cgroup(current_task);
  if (cgrp && cgroup_tryget(cgrp)) record(sk, cgrp);
  rcu_read_unlock();
}

// The clone shares the parent's group and takes its own reference.
void cgroup_socket_data_clone(struct sock *sk) {
  struct cgroup *cgrp = recorded(sk);
  if (cgrp) cgroup_get(cgrp);
}

void cgroup_socket_data_release(struct sock *sk) {
  struct cgroup *cgrp = recorded(sk);
  if (!cgrp) return;
  record(sk, nullptr);
  cgroup_put(cgrp);
}
