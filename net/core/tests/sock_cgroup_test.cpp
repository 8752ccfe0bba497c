// A socket's control group: the socket holds its group and the group's BPF
// state until it is freed, so the programs that filtered it (its group's
// and its ancestors') still run after the group is removed; a class id
// makes the group read as the default root group while the references stay
// where they were taken; once socket matching is switched off, new sockets
// record no group and hold nothing.  The last case switches matching off
// for the rest of the boot.
#include "sock_fixture.h"
#include "net/socket.h"
#include "nolvo/bpf_cgroup.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/cgroup.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/filter.h"
#include "nolvo/ktest.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/workqueue.h"
#include "../../../kernel/cgroups/tests/cgroup_fixture.h"

using namespace sock_test;

namespace {

using cgroup_fixture::make_group;
using cgroup_fixture::remove_group;

constexpr u32 TYPE = CG_INET4_POST_BIND;

int runs;
BPF_RUN_CC unsigned int deny_run(const void *, const struct bpf_insn *) {
  runs++;
  return 0;
}

struct cgroup *root() { return &cgrp_dfl_root.root_group; }

int move_current(struct cgroup *to) {
  mutex_lock(&cgroup_tree_lock);
  int err = cgroup_task_attach(to, current_task, false);
  mutex_unlock(&cgroup_tree_lock);
  return err;
}

// Removed groups release their BPF state through an RCU callback and work
// items, one level of the tree per round.
void settle() {
  for (int i = 0; i < 3; i++) {
    rcu_barrier();
    flush_workqueue(system_wq);
  }
}

// A denying program attached to g, with a reference of the caller's own.
struct bpf_prog *attach_deny(struct ktest *t, struct cgroup *g) {
  struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(1), 0);
  if (!KT_EXPECT_TRUE(t, prog != nullptr)) return nullptr;
  prog->bpf_func = deny_run;
  bpf_prog_inc(prog);
  int err = cgroup_bpf_attach_under_mutex(g, prog, nullptr, nullptr, TYPE, CGROUP_ATTACH_MULTI);
  KT_EXPECT_EQ(t, err, 0);
  if (err) bpf_prog_put(prog);
  return prog;
}

long refs_of(struct bpf_prog *prog) { return (long)atomic64_read(&prog->aux->refs); }

// A socket made in b (below a, whose program denies) is still filtered by
// a's program after b is removed; once the socket is gone and a removed
// too, both groups' BPF states are released.
void t_outlives_group(struct ktest *t) {
  KT_ASSERT_TRUE(t, ready(t));
  struct cgroup *a = make_group(t, nullptr, "kt_sk_a");
  KT_ASSERT_TRUE(t, a);
  struct cgroup *b = make_group(t, a, "b");
  KT_ASSERT_TRUE(t, b);
  struct bpf_prog *prog = attach_deny(t, a);
  KT_ASSERT_TRUE(t, prog);
  KT_ASSERT_EQ(t, move_current(b), 0);
  struct socket *sock = make(t);
  KT_EXPECT_EQ(t, move_current(root()), 0);
  KT_ASSERT_TRUE(t, sock);
  KT_EXPECT_EQ(t, sock_cgroup_ptr(sock->sk), b);
  runs = 0;
  KT_EXPECT_EQ(t, __cgroup_bpf_run_filter_sk(sock->sk, TYPE), -EPERM);
  KT_EXPECT_EQ(t, remove_group(b), 0);
  settle();
  KT_EXPECT_EQ(t, sock_cgroup_ptr(sock->sk), b);
  KT_EXPECT_EQ(t, __cgroup_bpf_run_filter_sk(sock->sk, TYPE), -EPERM);
  KT_EXPECT_EQ(t, runs, 2);
  sock_release(sock);
  KT_EXPECT_EQ(t, remove_group(a), 0);
  settle();
  KT_EXPECT_EQ(t, refs_of(prog), 1);
  bpf_prog_put(prog);
}

// A class id: the group reads as the root and the socket goes unfiltered by
// its group's programs, yet the references it took are the ones it drops.
// Then matching is switched off: a new socket in the same group records
// nothing and holds nothing.
void t_classid_and_matching_off(struct ktest *t) {
  KT_ASSERT_TRUE(t, ready(t));
  struct cgroup *a = make_group(t, nullptr, "kt_sk_m");
  KT_ASSERT_TRUE(t, a);
  struct bpf_prog *prog = attach_deny(t, a);
  KT_ASSERT_TRUE(t, prog);
  KT_ASSERT_EQ(t, move_current(a), 0);
  struct socket *s1 = make(t);
  cgroup_socket_matching_disable();
  cgroup_socket_matching_disable();  // the second call changes nothing
  struct socket *s2 = make(t);
  KT_EXPECT_EQ(t, move_current(root()), 0);
  KT_ASSERT_TRUE(t, s1 && s2);
  KT_EXPECT_EQ(t, sock_cgroup_ptr(s1->sk), a);
  struct file *f = sock_alloc_file(s1, 0, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  KT_EXPECT_EQ(t, sock_classid_update_file((const void *)5, f, 3), 0);
  KT_EXPECT_EQ(t, (u32)s1->sk->cgroup_data, 5u);
  KT_EXPECT_EQ(t, sock_cgroup_ptr(s1->sk), root());
  KT_EXPECT_EQ(t, sock_cgroup_ptr(s2->sk), root());
  KT_EXPECT_EQ(t, (u32)(s2->sk->cgroup_data >> 32), SOCK_CGROUP_NO_REFS);
  runs = 0;
  KT_EXPECT_EQ(t, __cgroup_bpf_run_filter_sk(s1->sk, TYPE), 0);
  KT_EXPECT_EQ(t, __cgroup_bpf_run_filter_sk(s2->sk, TYPE), 0);
  KT_EXPECT_EQ(t, runs, 0);
  KT_EXPECT_EQ(t, remove_group(a), 0);
  settle();
  // s1 still holds a's BPF state, so a's program is still referenced.
  KT_EXPECT_EQ(t, refs_of(prog), 2);
  sock_release(s2);
  __fput_sync(f);  // releases s1
  settle();
  KT_EXPECT_EQ(t, refs_of(prog), 1);
  bpf_prog_put(prog);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_outlives_group),
    KTEST_CASE(t_classid_and_matching_off),  // last: matching stays off
};

}  // namespace

KTEST_SUITE(sock_cgroup, cases);
