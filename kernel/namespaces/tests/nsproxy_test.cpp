// Tests of namespace sets and UTS namespaces: what clone shares or makes
// for each namespace bit and where the capability is checked, the refused
// combinations, unshare's set, and the host-name sysctls of a private UTS
// namespace.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/ipc.h"
#include "net/net_namespace.h"
#include "nolvo/ktest.h"
#include "nolvo/cgroup.h"
#include "nolvo/nsproxy.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/user_namespace.h"
#include "nolvo/x86/processor.h"
#include "nolvo/utsname.h"
#include "nolvo/sched/task.h"
#include "../../credentials/tests/cred_test_util.h"
#include "../../tasks/tests/task_test_util.h"

using namespace cred_test;

namespace {

// Runs the body with the credentials of a plain user (uid 1000, no capabilities).
template <typename F> void as_plain_user(F body) {
  struct cred *plain = prepare_creds();
  if (!plain) return;
  make_unprivileged(plain, 1000);
  const struct cred *saved = override_creds(plain);
  body();
  revert_creds(saved);
  cred_put(plain);
}

void t_clone_namespace_bits(struct ktest *t) {
  struct task_struct *cur = current_task;
  let_releases_run();
  const int users_before = count_of(&init_user_ns, 1000, UCOUNT_USER_NAMESPACES);
  // Only the user bit: the child keeps its creator's set.
  struct task_struct *p = task_test::build(CLONE_NEW_USER_NS);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_EQ(t, p->nsproxy, cur->nsproxy);
  struct user_namespace *ns = p->objective_cred->userns;
  KT_EXPECT_EQ(t, ns->parent, &init_user_ns);
  KT_EXPECT_EQ(t, ns->owner, current_cred()->euid);
  KT_EXPECT_EQ(t, p->objective_cred->caps_effective, CAP_FULL_SET);
  task_test::start_and_reap(p);

  // A plain user may make a UTS namespace together with a user namespace:
  // the capability is checked in the new one.
  as_plain_user([&] {
    struct task_struct *q = task_test::build(CLONE_NEW_UTS_NS);
    KT_EXPECT_EQ(t, PTR_ERR(q), -EPERM);
    if (!IS_ERR(q)) task_test::start_and_reap(q);
    q = task_test::build(CLONE_NEW_USER_NS | CLONE_NEW_UTS_NS);
    if (!KT_EXPECT_FALSE(t, IS_ERR(q))) return;
    KT_EXPECT_NE(t, q->nsproxy, cur->nsproxy);
    KT_EXPECT_NE(t, q->nsproxy->uts_space, cur->nsproxy->uts_space);
    KT_EXPECT_EQ(t, q->nsproxy->uts_space->owner_ns, q->objective_cred->userns);
    KT_EXPECT_EQ(t, q->objective_cred->userns->owner, 1000u);
    KT_EXPECT_EQ(t, q->nsproxy->pid_space_for_children, cur->nsproxy->pid_space_for_children);
    KT_EXPECT_STREQ(t, q->nsproxy->uts_space->name.nodename, UTS_NODENAME);
    task_test::start_and_reap(q);
  });

  // The IPC bit: a namespace of the child's own, owned by its user namespace.
  {
    struct task_struct *q = task_test::build(CLONE_NEW_IPC_NS);
    KT_ASSERT_TRUE(t, !IS_ERR(q));
    KT_EXPECT_NE(t, q->nsproxy->ipc_space, cur->nsproxy->ipc_space);
    KT_EXPECT_EQ(t, q->nsproxy->ipc_space->owner_ns, q->objective_cred->userns);
    KT_EXPECT_EQ(t, q->nsproxy->ipc_space->msgmni, 32000);
    task_test::start_and_reap(q);
  }
  // The network bit: a namespace of the child's own, owned by its user namespace.
  {
    struct task_struct *q = task_test::build(CLONE_NEW_NET_NS);
    KT_ASSERT_TRUE(t, !IS_ERR(q));
    KT_EXPECT_NE(t, q->nsproxy->net_space, cur->nsproxy->net_space);
    KT_EXPECT_EQ(t, q->nsproxy->net_space->user_ns, q->objective_cred->userns);
    KT_EXPECT_NE(t, q->nsproxy->net_space->ns.inum, cur->nsproxy->net_space->ns.inum);
    task_test::start_and_reap(q);
  }
  // Kinds this system cannot make yet, and IPC with shared semaphore undo.
  static const u64 refused[] = {
      CLONE_NEW_IPC_NS | CLONE_SHARE_SEMUNDO,
  };
  for (u64 flags : refused) {
    struct task_struct *q = task_test::build(flags);
    if (!KT_EXPECT_EQ(t, PTR_ERR(q), -EINVAL)) ktest_note("flags %#llx", flags);
    if (!IS_ERR(q)) task_test::start_and_reap(q);
  }
  // A new control-group namespace of its own.
  {
    struct task_struct *q = task_test::build(CLONE_NEW_CGROUP_NS);
    KT_ASSERT_TRUE(t, !IS_ERR(q));
    KT_EXPECT_NE(t, q->nsproxy->cgroup_space, cur->nsproxy->cgroup_space);
    KT_EXPECT_NE(t, q->nsproxy->cgroup_space->ns.inum, cur->nsproxy->cgroup_space->ns.inum);
    task_test::start_and_reap(q);
  }
  // Everything the children made is gone with them.
  let_releases_run();
  KT_EXPECT_EQ(t, count_of(&init_user_ns, 1000, UCOUNT_USER_NAMESPACES), users_before);
}

void t_unshare_sets(struct ktest *t) {
  struct nsproxy *out = nullptr;
  KT_EXPECT_EQ(t, nsproxy_prepare_unshare(0, &out, nullptr, nullptr), 0);
  KT_EXPECT_TRUE(t, out == nullptr);
  KT_EXPECT_EQ(t, nsproxy_prepare_unshare(CLONE_NEW_TIME_NS, &out, nullptr, nullptr), -EINVAL);
  as_plain_user([&] { KT_EXPECT_EQ(t, nsproxy_prepare_unshare(CLONE_NEW_UTS_NS, &out, nullptr, nullptr), -EPERM); });
  KT_EXPECT_TRUE(t, out == nullptr);
  // With new credentials in a new user namespace, the check is made there.
  as_plain_user([&] {
    struct cred *n = nullptr;
    KT_EXPECT_EQ(t, userns_unshare(CLONE_NEW_USER_NS, &n), 0);
    if (!n) return;
    KT_EXPECT_EQ(t, nsproxy_prepare_unshare(CLONE_NEW_UTS_NS, &out, n, nullptr), 0);
    if (out) KT_EXPECT_EQ(t, out->uts_space->owner_ns, n->userns);
    if (out) nsproxy_put(out);
    abort_creds(n);
  });
  KT_EXPECT_EQ(t, userns_unshare(0, nullptr), 0);
  let_releases_run();
}

// The "kernel" entry of a UTS string, by name.
const struct sysctl_table *uts_entry(const char *name) {
  for (const struct sysctl_table *e = uts_kern_table; e->name; e++)
    if (!strcmp(e->name, name)) return e;
  return nullptr;
}

long uts_write(const char *name, const char *text) {
  const struct sysctl_table *e = uts_entry(name);
  char buf[128];
  size_t len = strlen(text);
  memcpy(buf, text, len);
  s64 pos = 0;
  int r = e->handler(e, 1, buf, &len, &pos);
  return r ? r : (long)len;
}

void t_uts_names(struct ktest *t) {
  KT_EXPECT_STREQ(t, init_uts_ns.name.sysname, "Nolvo");
  KT_EXPECT_STREQ(t, init_uts_ns.name.nodename, "(none)");
  KT_EXPECT_STREQ(t, init_uts_ns.name.domainname, "(none)");
  // "i386" with the processor's family: i486, i586 or i686.
  char machine[5] = {'i', (char)('0' + min(boot_cpu_data.family, 6)), '8', '6', 0};
  KT_EXPECT_STREQ(t, init_uts_ns.name.machine, machine);
  KT_EXPECT_STREQ(t, init_uts_ns.name.release, nolvo_release);
  static const char *const read_only[] = {"ostype", "osrelease", "version"};
  for (const char *ro : read_only) KT_EXPECT_EQ(t, uts_entry(ro)->mode, 0444);
  KT_EXPECT_EQ(t, uts_entry("hostname")->mode, 0644);
  KT_EXPECT_EQ(t, uts_entry("domainname")->mode, 0644);

  // A copy without the flag is the same namespace; with it, a private one.
  unsigned int refs = refcount_read(&init_uts_ns.ref_count);
  struct uts_namespace *same = uts_copy(0, &init_user_ns, &init_uts_ns);
  KT_EXPECT_EQ(t, same, &init_uts_ns);
  KT_EXPECT_EQ(t, refcount_read(&init_uts_ns.ref_count), refs + 1);
  uts_ns_put(same);
  struct uts_namespace *copy = uts_copy(CLONE_NEW_UTS_NS, &init_user_ns, &init_uts_ns);
  KT_ASSERT_TRUE(t, !IS_ERR(copy));
  KT_EXPECT_EQ(t, refcount_read(&copy->ref_count), 1u);
  KT_EXPECT_GE(t, copy->ns.inum, 0xF0000000u);
  KT_EXPECT_MEMEQ(t, &copy->name, &init_uts_ns.name, sizeof(copy->name));
  uts_ns_put(copy);
  KT_EXPECT_EQ(t, refcount_read(&init_uts_ns.ref_count), refs);

  // At the per-user limit the copy fails.
  struct cred *c = prepare_creds();
  KT_ASSERT_TRUE(t, c && !userns_create(c));
  c->userns->limits[UCOUNT_UTS_NAMESPACES] = 0;
  KT_EXPECT_EQ(t, PTR_ERR(uts_copy(CLONE_NEW_UTS_NS, c->userns, &init_uts_ns)), -ENOSPC);
  c->userns->limits[UCOUNT_UTS_NAMESPACES] = 1;
  copy = uts_copy(CLONE_NEW_UTS_NS, c->userns, &init_uts_ns);
  KT_EXPECT_FALSE(t, IS_ERR(copy));
  KT_EXPECT_EQ(t, PTR_ERR(uts_copy(CLONE_NEW_UTS_NS, c->userns, &init_uts_ns)), -ENOSPC);
  if (!IS_ERR(copy)) uts_ns_put(copy);
  abort_creds(c);
  let_releases_run();
}

void t_hostname_sysctl(struct ktest *t) {
  struct task_struct *cur = current_task;
  struct nsproxy *n = nullptr;
  KT_ASSERT_EQ(t, nsproxy_prepare_unshare(CLONE_NEW_UTS_NS, &n, nullptr, nullptr), 0);
  struct nsproxy *old = cur->nsproxy;
  nsproxy_get(old);
  task_nsproxy_switch(cur, n);
  struct uts_namespace *mine = n->uts_space;
  KT_EXPECT_NE(t, mine, &init_uts_ns);

  int events = atomic_read(&uts_entry("hostname")->poll->event);
  KT_EXPECT_EQ(t, uts_write("hostname", "box\n"), 4);
  KT_EXPECT_STREQ(t, utsname()->nodename, "box");
  KT_EXPECT_STREQ(t, init_uts_ns.name.nodename, "(none)");
  KT_EXPECT_EQ(t, atomic_read(&uts_entry("hostname")->poll->event), events + 1);
  // A longer name is cut to fit the 65-byte field.
  char longname[80];
  memset(longname, 'h', 70);
  longname[70] = 0;
  KT_EXPECT_EQ(t, uts_write("hostname", longname), 70);
  KT_EXPECT_EQ(t, strlen(mine->name.nodename), 64u);
  KT_EXPECT_EQ(t, uts_write("domainname", "lan"), 3);
  KT_EXPECT_STREQ(t, mine->name.domainname, "lan");
  KT_EXPECT_STREQ(t, init_uts_ns.name.domainname, "(none)");

  const struct sysctl_table *e = uts_entry("domainname");
  char out[80];
  size_t len = sizeof(out);
  s64 pos = 0;
  KT_EXPECT_EQ(t, e->handler(e, 0, out, &len, &pos), 0);
  KT_EXPECT_EQ(t, len, 4u);
  KT_EXPECT_MEMEQ(t, out, "lan\n", 4);

  task_nsproxy_switch(cur, old);
  KT_EXPECT_STREQ(t, utsname()->nodename, "(none)");
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_clone_namespace_bits),
    KTEST_CASE(t_unshare_sets),
    KTEST_CASE(t_uts_names),
    KTEST_CASE(t_hostname_sysctl),
};

} // namespace

KTEST_SUITE(nsproxy, cases);
