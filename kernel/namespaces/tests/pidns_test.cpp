// Tests of pid namespaces: a clone with new user, pid and UTS namespaces
// (the child is 1 there, names its own host and holds every capability,
// and its end kills the rest), the per-level record caches, the nesting
// limit, entering a sibling namespace, and a reboot request from inside.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/ktest.h"
#include "nolvo/nsproxy.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/utsname.h"
#include "nolvo/sched/task.h"
#include "../../credentials/tests/cred_test_util.h"
#include "../../tasks/tests/task_test_util.h"

using namespace cred_test;
using task_test::kthread_request;

namespace {

// A process that sleeps until a fatal signal ends it.
int sleeper_body(void *) {
  while (!task_fatal_signal_pending(current_task)) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (!task_fatal_signal_pending(current_task)) schedule();
    __set_current_state(TASK_RUNNING);
  }
  return 0;
}

struct first_run {
  int self_nr, parent_nr;
  bool full_caps, admin_inside, admin_outside;
  u32 owner;
  int sleeper_nr, sleeper_global_nr;
  struct pid_namespace *ns;
};
first_run frun;

// The first process of the new namespaces.
int first_body(void *) {
  struct task_struct *cur = current_task;
  frun.self_nr = task_pid_vnr(cur);
  frun.parent_nr = task_pid_vnr(cur->natural_parent);
  frun.ns = task_active_pid_ns(cur);
  const struct cred *cred = current_cred();
  frun.full_caps = cred->caps_effective == CAP_FULL_SET && cred->caps_permitted == CAP_FULL_SET;
  frun.admin_inside = ns_capable(cred->userns, CAP_SYS_ADMIN);
  frun.admin_outside = ns_capable(&init_user_ns, CAP_SYS_ADMIN);
  frun.owner = cred->userns->owner;
  // Its own host name.
  down_write(&uts_lock);
  strcpy(utsname()->nodename, "inner");
  up_write(&uts_lock);
  // Another process in the namespace, ended with this one.
  struct clone_request req = kthread_request(0, sleeper_body, nullptr, SIGCHLD);
  frun.sleeper_nr = (int)clone_new_task(&req);
  struct pid *sp = find_vpid(frun.sleeper_nr);
  frun.sleeper_global_nr = pid_nr_ns(sp, &init_pid_ns);
  return 0;
}

void t_clone_user_pid_uts(struct ktest *t) {
  let_releases_run();
  frun = {};
  const int before = count_of(&init_user_ns, 1000, UCOUNT_PID_NAMESPACES);

  // A plain user may do it: every capability is checked in the new user namespace.
  struct cred *plain = prepare_creds();
  KT_ASSERT_TRUE(t, plain != nullptr);
  make_unprivileged(plain, 1000);
  const struct cred *saved = override_creds(plain);
  struct task_struct *p =
      task_test::build(CLONE_NEW_USER_NS | CLONE_NEW_PID_NS | CLONE_NEW_UTS_NS, first_body, nullptr, SIGCHLD);
  revert_creds(saved);
  cred_put(plain);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_EQ(t, p->pid_ref->level, 1u);
  KT_EXPECT_EQ(t, p->pid_ref->numbers[1].nr, 1);
  KT_EXPECT_GT(t, p->thread_id, 1);
  struct uts_namespace *uts = p->nsproxy->uts_space;
  uts_ns_get(uts);

  KT_EXPECT_EQ(t, task_test::start_to_status(p), 0);
  KT_EXPECT_EQ(t, frun.self_nr, 1);
  KT_EXPECT_EQ(t, frun.parent_nr, 0);  // the parent lives outside
  KT_EXPECT_TRUE(t, frun.full_caps);
  KT_EXPECT_TRUE(t, frun.admin_inside);
  KT_EXPECT_FALSE(t, frun.admin_outside);
  KT_EXPECT_EQ(t, frun.owner, 1000u);
  KT_EXPECT_STREQ(t, uts->name.nodename, "inner");
  KT_EXPECT_STREQ(t, init_uts_ns.name.nodename, "(none)");
  KT_EXPECT_EQ(t, frun.sleeper_nr, 2);
  // The first process's end took the other with it.
  KT_EXPECT_GT(t, frun.sleeper_global_nr, 0);
  KT_EXPECT_TRUE(t, find_pid_ns(frun.sleeper_global_nr, &init_pid_ns) == nullptr);
  KT_EXPECT_EQ(t, frun.ns->ids_in_use, 0u);
  uts_ns_put(uts);
  task_ref_put(p);
  // The namespaces went with the last of their users.
  let_releases_run();
  KT_EXPECT_EQ(t, count_of(&init_user_ns, 1000, UCOUNT_PID_NAMESPACES), before);
}

void t_level_caches(struct ktest *t) {
  // "pid_2" is made once (the allocator may serve it from a cache of the same size).
  struct kmem_cache *c = pid_cache_for_level(1);
  KT_ASSERT_TRUE(t, c != nullptr);
  KT_EXPECT_EQ(t, pid_cache_for_level(1), c);
  KT_EXPECT_GE(t, kmem_cache_size(c), (unsigned int)(sizeof(struct pid) + sizeof(struct upid)));
  KT_EXPECT_GE(t, kmem_cache_size(pid_cache_for_level(5)), (unsigned int)(sizeof(struct pid) + 5 * sizeof(struct upid)));
  struct pid_namespace *a = pidns_copy(CLONE_NEW_PID_NS, &init_user_ns, &init_pid_ns);
  struct pid_namespace *b = pidns_copy(CLONE_NEW_PID_NS, &init_user_ns, &init_pid_ns);
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
  KT_EXPECT_EQ(t, a->pid_cache, c);
  KT_EXPECT_EQ(t, b->pid_cache, c);
  KT_EXPECT_NE(t, a->ns.inum, b->ns.inum);
  KT_EXPECT_EQ(t, a->ids_in_use, PIDNS_ADDING);
  KT_EXPECT_EQ(t, a->owner_ns, &init_user_ns);
  KT_EXPECT_TRUE(t, pid_cache_for_level(MAX_PID_NS_LEVEL + 1) == nullptr);
  // Without the flag: the old namespace; a namespace that is not the
  // caller's, or an owner outside the old one's, is refused.
  KT_EXPECT_EQ(t, pidns_copy(0, &init_user_ns, a), a);
  put_pid_ns(a);
  KT_EXPECT_EQ(t, PTR_ERR(pidns_copy(CLONE_NEW_PID_NS, &init_user_ns, a)), -EINVAL);
  struct cred *c2 = prepare_creds();
  KT_ASSERT_TRUE(t, c2 && !userns_create(c2));
  KT_EXPECT_EQ(t, pidns_copy(0, c2->userns, &init_pid_ns), &init_pid_ns);
  c2->userns->limits[UCOUNT_PID_NAMESPACES] = 0;
  KT_EXPECT_EQ(t, PTR_ERR(pidns_copy(CLONE_NEW_PID_NS, c2->userns, &init_pid_ns)), -ENOSPC);
  abort_creds(c2);
  put_pid_ns(a);
  put_pid_ns(b);
  let_releases_run();
}

// Joining through a namespace file: a descendant of the active namespace
// becomes the one for children; a sibling is refused.
struct ns_join_set join_set_for(struct nsproxy *copy) {
  struct ns_join_set set = {};
  set.flags = CLONE_NEW_PID_NS;
  set.cred = (struct cred *)current_cred();
  set.nsproxy = copy;
  return set;
}

struct pid_namespace *sibling;
int sibling_join;

int sibling_body(void *) {
  struct nsproxy *copy = nsproxy_create_from(0, current_task, current_user_ns(), current_task->fs);
  if (IS_ERR(copy)) return 1;
  struct ns_join_set set = join_set_for(copy);
  sibling_join = pidns_kind_ops.join(&set, &sibling->ns);
  nsproxy_put(copy);
  return 0;
}

void t_enter(struct ktest *t) {
  sibling = pidns_copy(CLONE_NEW_PID_NS, &init_user_ns, &init_pid_ns);
  KT_ASSERT_TRUE(t, !IS_ERR(sibling));
  struct nsproxy *copy = nsproxy_create_from(0, current_task, current_user_ns(), current_task->fs);
  KT_ASSERT_TRUE(t, !IS_ERR(copy));
  struct ns_join_set set = join_set_for(copy);
  KT_EXPECT_EQ(t, pidns_kind_ops.join(&set, &sibling->ns), 0);
  KT_EXPECT_EQ(t, copy->pid_space_for_children, sibling);
  nsproxy_put(copy);
  KT_EXPECT_EQ(t, pidns_kind_ops.owning_userns(&sibling->ns), &init_user_ns);
  KT_EXPECT_EQ(t, PTR_ERR(pidns_kind_ops.parent_of(&init_pid_ns.ns)), -EPERM);
  struct namespace_header *parent = pidns_kind_ops.parent_of(&sibling->ns);
  KT_EXPECT_EQ(t, parent, &init_pid_ns.ns);
  // From a task in a namespace beside it.
  sibling_join = 1;
  struct task_struct *p = task_test::build(CLONE_NEW_PID_NS, sibling_body, nullptr, SIGCHLD);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_EQ(t, task_test::start_to_status(p), 0);
  task_ref_put(p);
  KT_EXPECT_EQ(t, sibling_join, -EINVAL);
  put_pid_ns(sibling);
  let_releases_run();
}

struct depth_run {
  unsigned int deepest;
  long error;
};
depth_run drun;

// Each level makes the next until the nesting limit refuses.
int depth_body(void *) {
  drun.deepest = task_active_pid_ns(current_task)->level;
  struct clone_request req = kthread_request(CLONE_NEW_PID_NS, depth_body, nullptr, SIGCHLD);
  long nr = clone_new_task(&req);
  if (nr < 0) {
    drun.error = nr;
    return 0;
  }
  int status;
  wait_for_child_exit((int)nr, &status);
  return 0;
}

void t_nesting_limit(struct ktest *t) {
  drun = {0, 0};
  struct task_struct *p = task_test::build(CLONE_NEW_PID_NS, depth_body, nullptr, SIGCHLD);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_EQ(t, task_test::start_to_status(p), 0);
  task_ref_put(p);
  KT_EXPECT_EQ(t, drun.deepest, (unsigned int)MAX_PID_NS_LEVEL);
  KT_EXPECT_EQ(t, drun.error, (long)-ENOSPC);
  let_releases_run();
}

// The first process waits to be killed; the second asks for a power-off.
int power_off_body(void *) {
  clone_request req = kthread_request(0,
                                      [](void *) -> int {
                                        pid_ns_reboot_request(task_active_pid_ns(current_task), 0x4321fedcu);
                                      },
                                      nullptr, SIGCHLD);
  if (clone_new_task(&req) < 0) return 1;
  return sleeper_body(nullptr);
}

// The first process asks for the reboot itself.
int self_reboot_body(void *arg) { pid_ns_reboot_request(task_active_pid_ns(current_task), (unsigned int)(uintptr_t)arg); }

void t_reboot_request(struct ktest *t) {
  struct task_struct *p = task_test::build(CLONE_NEW_PID_NS, power_off_body, nullptr, SIGCHLD);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  // Reported like an end by signal 2.
  KT_EXPECT_EQ(t, task_test::start_to_status(p), 2);
  task_ref_put(p);
  // From the first process: restarts are reported like signal 1, halts like signal 2.
  static const struct {
    unsigned int cmd;
    int status;
  } own[] = {{0x01234567u, 1}, {0xa1b2c3d4u, 1}, {0xcdef0123u, 2}, {0x4321fedcu, 2}};
  for (const auto &c : own) {
    p = task_test::build(CLONE_NEW_PID_NS, self_reboot_body, (void *)(uintptr_t)c.cmd, SIGCHLD);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    if (!KT_EXPECT_EQ(t, task_test::start_to_status(p), c.status)) ktest_note("command %#x", c.cmd);
    task_ref_put(p);
  }
  let_releases_run();
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_clone_user_pid_uts),
    KTEST_CASE(t_level_caches),
    KTEST_CASE(t_enter),
    KTEST_CASE(t_nesting_limit),
    KTEST_CASE(t_reboot_request),
};

} // namespace

KTEST_SUITE(pidns, cases);
