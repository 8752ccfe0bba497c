// Helpers shared by the credential and namespace tests.
#pragma once

#include "nolvo/cred.h"
#include "nolvo/user_namespace.h"
#include "nolvo/workqueue.h"
#include "nolvo/x86/ptrace.h"

namespace cred_test {

// Puts the current task's credentials back as they were when it was made
// (committing the saved record again), whatever the case committed since.
struct cred_restore {
  const struct cred *saved;
  cred_restore() : saved(cred_get(current_cred())) {}
  ~cred_restore() { commit_creds((struct cred *)saved); }
  cred_restore(const cred_restore &) = delete;
  cred_restore &operator=(const cred_restore &) = delete;
};

// Commits a copy of the current credentials changed by `change`.
template <typename F> inline int commit_changed(F change) {
  struct cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  change(n);
  return commit_creds(n);
}

// Plain user credentials: every id `id`, no capabilities.
inline void make_unprivileged(struct cred *n, u32 id) {
  n->uid = n->euid = n->suid = n->fsuid = id;
  n->gid = n->egid = n->sgid = n->fsgid = id;
  n->caps_effective = n->caps_permitted = n->caps_inheritable = n->caps_ambient = 0;
}

// Lets released credentials and user namespaces go: their RCU callbacks,
// then the work items that free the namespaces.
inline void let_releases_run(void) {
  for (int i = 0; i < 2; i++) {
    rcu_barrier();
    flush_workqueue(system_wq);
  }
}

// The count of `kind` charged to uid in ns (through a charge of another kind).
inline int count_of(struct user_namespace *ns, u32 uid, enum user_count_kind kind) {
  struct user_ns_counts *c = user_ns_count_charge(ns, uid, UCOUNT_INOTIFY_WATCHES);
  if (!c) return -1;
  int v = atomic_read(&c->counts[kind]);
  user_ns_count_uncharge(c, UCOUNT_INOTIFY_WATCHES);
  return v;
}

// A system call made directly with its arguments.
template <typename... A> inline long call(long (*fn)(struct saved_regs *), A... args) {
  unsigned long a[6] = {(unsigned long)args...};
  struct saved_regs regs = {};
  regs.bx = a[0];
  regs.cx = a[1];
  regs.dx = a[2];
  regs.si = a[3];
  regs.di = a[4];
  return fn(&regs);
}

} // namespace cred_test
