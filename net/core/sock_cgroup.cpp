// A socket's control group: the version-2 group of the task that made the
// socket, recorded in the high half of the socket's control-group data (the
// low half keeps the network class id).  The socket holds a reference on
// the group and one on the group's BPF state until it is freed, so the
// programs the group ran (its own and its ancestors') go on filtering the
// socket's traffic after the group was removed.
//
// The two low bits of the high half are tags: SOCK_CGROUP_CLASSID once
// net_cls gave the socket a class id (its group then reads as the default
// root group; the references stay on the recorded group, which is what
// release drops), SOCK_CGROUP_NO_REFS for a socket made after socket
// matching was switched off (no group recorded, none held).
#include "sock_neighbours.h"
#include "net/sock.h"
#include "nolvo/cgroup.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"

namespace {

// Cleared once for good by cgroup_socket_matching_disable.
bool matching_enabled = true;

struct cgroup *recorded(const struct sock *sk) {
  return (struct cgroup *)((uintptr_t)(sk->cgroup_data >> 32) & ~(uintptr_t)SOCK_CGROUP_TAGS);
}

bool holds_refs(const struct sock *sk) { return !((sk->cgroup_data >> 32) & SOCK_CGROUP_NO_REFS); }

void record(struct sock *sk, uintptr_t word) {
  sk->cgroup_data = (sk->cgroup_data & 0xffffffffull) | (u64)word << 32;
}

void take_refs(struct cgroup *cgrp) {
  cgroup_get(cgrp);
  percpu_ref_get(&cgrp->bpf.refs);
}

}  // namespace

void cgroup_socket_data_attach(struct sock *sk) {
  if (!matching_enabled) {
    record(sk, SOCK_CGROUP_NO_REFS);
    return;
  }
  // A socket made in interrupt context (a reply or reset) belongs to no task.
  if (in_interrupt()) return;
  rcu_read_lock();
  struct cgroup *cgrp;
  // The task's group can be on its way out while the task moves on: retry
  // on the set the task is in now, never on the group that just failed.
  for (struct cgroup *failed = nullptr;; failed = cgrp) {
    cgrp = task_dfl_cgroup(current_task);
    if (cgrp == failed) cgrp = nullptr;
    if (!cgrp || cgroup_tryget(cgrp)) break;
  }
  if (cgrp) {
    percpu_ref_get(&cgrp->bpf.refs);
    record(sk, (uintptr_t)cgrp);
  }
  rcu_read_unlock();
}

// The clone shares the parent's group and takes its own references.
void cgroup_socket_data_clone(struct sock *sk) {
  struct cgroup *cgrp = recorded(sk);
  if (cgrp && holds_refs(sk)) take_refs(cgrp);
}

void cgroup_socket_data_release(struct sock *sk) {
  struct cgroup *cgrp = recorded(sk);
  bool refs = holds_refs(sk);
  record(sk, 0);
  if (!cgrp || !refs) return;
  percpu_ref_put(&cgrp->bpf.refs);
  cgroup_put(cgrp);
}

void cgroup_socket_matching_disable(void) {
  if (!matching_enabled) return;
  pr_info("cgroup: cgroup: disabling cgroup2 socket matching due to net_prio or net_cls activation\n");
  WRITE_ONCE(matching_enabled, false);
}
