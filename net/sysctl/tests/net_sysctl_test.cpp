// What a task sees of its network namespace under /proc: /proc/sys/net
// with each namespace's own tables and the administrator's modes, and the
// per-namespace "net" directory with its files.
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/fs.h"
#include "nolvo/ktest.h"
#include "nolvo/mount.h"
#include "nolvo/nsproxy.h"
#include "nolvo/proc_fs.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/user_namespace.h"
#include "../../../fs/kernfs/tests/kernfs_fixture.h"
#include "../../../kernel/credentials/tests/cred_test_util.h"

namespace {

namespace kf = kernfs_fixture;

// Runs body with the current task in a new network namespace owned by owner.
template <typename F> void in_new_net(struct ktest *t, F body, struct user_namespace *owner = nullptr) {
  struct task_struct *cur = current_task;
  struct nsproxy *saved = cur->nsproxy;
  nsproxy_get(saved);
  struct nsproxy *n = nsproxy_create_from(CLONE_NEW_NET_NS, cur, owner ? owner : current_user_ns(), cur->fs);
  if (!KT_EXPECT_FALSE(t, IS_ERR(n))) {
    nsproxy_put(saved);
    return;
  }
  task_nsproxy_switch(cur, n);
  body(n->net_space);
  task_nsproxy_switch(cur, saved);
}

// Runs body as a plain user (1000 unless given) with only the given capabilities.
template <typename F> void as_plain_user(kernel_cap_t caps, F body, u32 uid = 1000) {
  struct cred *plain = prepare_creds();
  if (!plain) return;
  cred_test::make_unprivileged(plain, uid);
  plain->caps_effective = caps;
  const struct cred *saved = override_creds(plain);
  body();
  revert_creds(saved);
  cred_put(plain);
}

// The file's mode, or the open error.
int mode_of(struct mount *mnt, const char *path) {
  struct path p;
  int err = kf::lookup(mnt, path, &p);
  if (err) return err;
  int mode = d_inode(p.dentry)->i_mode & 07777;
  path_put(&p);
  return mode;
}

int value_init = 11, value_child = 22;

// Each namespace's table at the same path holds its own value; only the
// caller's namespace's table is visible; an administrator of the
// namespace may write a 0644 entry, others see it as it is.
void t_tables_per_namespace(struct ktest *t) {
  struct mount *mnt = kern_mount(&proc_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  char text[64];
  // It exists, with "unix", "ipv4", "ipv6", "core" and "netfilter".
  KT_EXPECT_EQ(t, kf::list_dir(mnt, "sys/net", text, sizeof(text)), 7);

  struct sysctl_table init_table[] = {
      {.name = "value", .data = &value_init, .maxlen = sizeof(int), .mode = 0644, .handler = proc_dointvec},
      {.name = "secret", .data = &value_init, .maxlen = sizeof(int), .mode = 0600, .handler = proc_dointvec},
      {}};
  struct sysctl_table child_table[] = {
      {.name = "value", .data = &value_child, .maxlen = sizeof(int), .mode = 0644, .handler = proc_dointvec}, {}};
  struct sysctl_table_header *hi = register_net_sysctl(&init_net, "net/ktest", init_table);
  KT_ASSERT_TRUE(t, hi);
  KT_EXPECT_EQ(t, kf::read_text(mnt, "sys/net/ktest/value", text, sizeof(text)), 3);
  KT_EXPECT_STREQ(t, text, "11\n");
  KT_EXPECT_EQ(t, mode_of(mnt, "sys/net/ktest/value"), 0644);
  // The namespace's administrator gets the owner's access; anyone else the entry's.
  as_plain_user(cap_bit(CAP_NET_ADMIN), [&] {
    kf::expect_open(t, mnt, "sys/net/ktest/value", O_RDWR, 0);
    kf::expect_open(t, mnt, "sys/net/ktest/secret", O_RDWR, 0);
  });
  as_plain_user(CAP_EMPTY_SET, [&] {
    kf::expect_open(t, mnt, "sys/net/ktest/value", O_RDONLY, 0);
    kf::expect_open(t, mnt, "sys/net/ktest/value", O_WRONLY, -EACCES);
    kf::expect_open(t, mnt, "sys/net/ktest/secret", O_RDONLY, -EACCES);
  });

  in_new_net(t, [&](struct net_namespace *child) {
    KT_EXPECT_EQ(t, mode_of(mnt, "sys/net/ktest/value"), -ENOENT);
    struct sysctl_table_header *hc = register_net_sysctl(child, "net/ktest", child_table);
    KT_ASSERT_TRUE(t, hc);
    KT_EXPECT_EQ(t, kf::read_text(mnt, "sys/net/ktest/value", text, sizeof(text)), 3);
    KT_EXPECT_STREQ(t, text, "22\n");
    KT_EXPECT_EQ(t, mode_of(mnt, "sys/net/ktest/secret"), -ENOENT);
    unregister_net_sysctl_table(hc);
    KT_EXPECT_EQ(t, mode_of(mnt, "sys/net/ktest/value"), -ENOENT);
  });
  // The child's unregistration left the initial namespace's table alone.
  KT_EXPECT_EQ(t, kf::read_text(mnt, "sys/net/ktest/value", text, sizeof(text)), 3);
  KT_EXPECT_STREQ(t, text, "11\n");
  unregister_net_sysctl_table(hi);
  kern_unmount(mnt);
}

// In a namespace owned by a child user namespace whose root is user 1000,
// the entries belong to user 1000, and the child's root may write them.
void t_owner_of_child_namespace(struct ktest *t) {
  struct cred *child = prepare_creds();
  KT_ASSERT_TRUE(t, child);
  child->euid = 1000;
  KT_ASSERT_EQ(t, userns_create(child), 0);
  s64 pos = 0;
  KT_ASSERT_EQ(t, id_map_write(child->userns, ID_MAP_UID, current_cred(), "0 1000 1", 8, &pos), 8);
  pos = 0;
  KT_ASSERT_EQ(t, id_map_write(child->userns, ID_MAP_GID, current_cred(), "0 1000 1", 8, &pos), 8);
  child->uid = child->euid = child->suid = child->fsuid = 1000;
  child->gid = child->egid = child->sgid = child->fsgid = 1000;
  struct mount *mnt = kern_mount(&proc_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  struct sysctl_table table[] = {
      {.name = "value", .data = &value_child, .maxlen = sizeof(int), .mode = 0644, .handler = proc_dointvec}, {}};
  in_new_net(
      t,
      [&](struct net_namespace *net) {
        struct sysctl_table_header *h = register_net_sysctl(net, "net/ktest", table);
        KT_ASSERT_TRUE(t, h);
        struct path p;
        if (KT_EXPECT_EQ(t, kf::lookup(mnt, "sys/net/ktest/value", &p), 0)) {
          KT_EXPECT_EQ(t, d_inode(p.dentry)->i_uid, 1000u);
          KT_EXPECT_EQ(t, d_inode(p.dentry)->i_gid, 1000u);
          path_put(&p);
        }
        const struct cred *saved = override_creds(child);
        kf::expect_open(t, mnt, "sys/net/ktest/value", O_WRONLY, 0);
        revert_creds(saved);
        // (user 1000 owns the child user namespace, so holds its capabilities)
        as_plain_user(
            CAP_EMPTY_SET, [&] { kf::expect_open(t, mnt, "sys/net/ktest/value", O_WRONLY, -EACCES); }, 2000);
        unregister_net_sysctl_table(h);
      },
      child->userns);
  kern_unmount(mnt);
  abort_creds(child);
}

// An owner whose user 0 is not mapped leaves that id as the sysctl core
// chose it (root); group 0, mapped, still becomes the owner's group.
void t_owner_without_root_mapping(struct ktest *t) {
  struct cred *child = prepare_creds();
  KT_ASSERT_TRUE(t, child);
  child->euid = 1000;
  KT_ASSERT_EQ(t, userns_create(child), 0);
  s64 pos = 0;
  KT_ASSERT_EQ(t, id_map_write(child->userns, ID_MAP_UID, current_cred(), "5 1000 1", 8, &pos), 8);
  pos = 0;
  KT_ASSERT_EQ(t, id_map_write(child->userns, ID_MAP_GID, current_cred(), "0 1000 1", 8, &pos), 8);
  struct mount *mnt = kern_mount(&proc_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  struct sysctl_table table[] = {
      {.name = "value", .data = &value_child, .maxlen = sizeof(int), .mode = 0644, .handler = proc_dointvec}, {}};
  in_new_net(
      t,
      [&](struct net_namespace *net) {
        struct sysctl_table_header *h = register_net_sysctl(net, "net/ktest", table);
        KT_ASSERT_TRUE(t, h);
        struct path p;
        if (KT_EXPECT_EQ(t, kf::lookup(mnt, "sys/net/ktest/value", &p), 0)) {
          KT_EXPECT_EQ(t, d_inode(p.dentry)->i_uid, 0u);
          KT_EXPECT_EQ(t, d_inode(p.dentry)->i_gid, 1000u);
          path_put(&p);
        }
        unregister_net_sysctl_table(h);
      },
      child->userns);
  kern_unmount(mnt);
  abort_creds(child);
}

// The mode is worked out at every access: a file an administrator opened
// for writing refuses the write once the capability is gone (-1).
void t_mode_at_each_access(struct ktest *t) {
  struct mount *mnt = kern_mount(&proc_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  int value = 3;
  struct sysctl_table table[] = {
      {.name = "value", .data = &value, .maxlen = sizeof(int), .mode = 0644, .handler = proc_dointvec}, {}};
  struct sysctl_table_header *h = register_net_sysctl(&init_net, "net/ktest", table);
  KT_ASSERT_TRUE(t, h);
  struct file *f = nullptr;
  as_plain_user(cap_bit(CAP_NET_ADMIN), [&] {
    f = kf::open(mnt, "sys/net/ktest/value", O_WRONLY);
    if (KT_EXPECT_FALSE(t, IS_ERR(f))) KT_EXPECT_EQ(t, kf::write_at(f, "4\n", 2, 0), 2);
  });
  if (!IS_ERR(f)) {
    as_plain_user(CAP_EMPTY_SET, [&] { KT_EXPECT_EQ(t, kf::write_at(f, "5\n", 2, 0), -EPERM); });
    kf::close(f);
  }
  KT_EXPECT_EQ(t, value, 4);
  unregister_net_sysctl_table(h);
  kern_unmount(mnt);
}

int show_marker(struct seq_file *m, void *v) {
  seq_puts(m, "marker\n");
  return 0;
}

void *one_start(struct seq_file *m, loff_t *pos) { return *pos ? nullptr : (void *)1; }
void *one_next(struct seq_file *m, void *v, loff_t *pos) {
  ++*pos;
  return nullptr;
}
void one_stop(struct seq_file *m, void *v) {}
int one_show(struct seq_file *m, void *v) {
  seq_printf(m, "%s\n", seq_file_net(m) == &init_net ? "initial" : "other");
  return 0;
}
const struct seq_ops one_ops = {.start = one_start, .stop = one_stop, .next = one_next, .show = one_show};

// A file in one namespace's directory is seen through /proc/self/net and
// /proc/net of that namespace only; a file without a write callback
// refuses opening for writing.
void t_net_directory(struct ktest *t) {
  struct mount *mnt = kern_mount(&proc_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  KT_ASSERT_TRUE(t, proc_create_net_single("ktest_single", 0444, init_net.proc_net, show_marker, nullptr));
  KT_ASSERT_TRUE(t, proc_create_net("ktest_seq", 0444, init_net.proc_net_stat, &one_ops,
                                    sizeof(struct seq_net_private)));
  char text[64];
  KT_EXPECT_EQ(t, kf::read_text(mnt, "self/net/ktest_single", text, sizeof(text)), 7);
  KT_EXPECT_STREQ(t, text, "marker\n");
  KT_EXPECT_EQ(t, kf::read_text(mnt, "net/stat/ktest_seq", text, sizeof(text)), 8);
  KT_EXPECT_STREQ(t, text, "initial\n");
  kf::expect_open(t, mnt, "self/net/stat/ktest_seq", O_WRONLY, -EACCES);

  in_new_net(t, [&](struct net_namespace *child) {
    KT_EXPECT_EQ(t, kf::read_text(mnt, "self/net/ktest_single", text, sizeof(text)), -ENOENT);
    KT_EXPECT_EQ(t, kf::read_text(mnt, "net/stat/ktest_seq", text, sizeof(text)), -ENOENT);
    KT_ASSERT_TRUE(t, proc_create_net("ktest_seq", 0444, child->proc_net_stat, &one_ops,
                                      sizeof(struct seq_net_private)));
    KT_EXPECT_EQ(t, kf::read_text(mnt, "net/stat/ktest_seq", text, sizeof(text)), 6);
    KT_EXPECT_STREQ(t, text, "other\n");
    remove_proc_entry("ktest_seq", child->proc_net_stat);
  });
  remove_proc_entry("ktest_seq", init_net.proc_net_stat);
  remove_proc_entry("ktest_single", init_net.proc_net);
  KT_EXPECT_EQ(t, kf::read_text(mnt, "self/net/ktest_single", text, sizeof(text)), -ENOENT);
  kern_unmount(mnt);
}

// Writes text to a settings file: the write's result, or the open error.
long write_setting(struct mount *mnt, const char *path, const char *text) {
  struct file *f = kf::open(mnt, path, O_WRONLY);
  if (IS_ERR(f)) return PTR_ERR(f);
  long n = kf::write_at(f, text, strlen(text), 0);
  kf::close(f);
  return n;
}

// "net/core": global values and limits, the JIT switch that refuses 2, the
// key printed as 52 hex bytes, and "somaxconn" per namespace, absent in a
// namespace of another user namespace.
void t_core_settings(struct ktest *t) {
  struct mount *mnt = kern_mount(&proc_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  char text[200];
  const struct {
    const char *path;
    const char *value;
  } reads[] = {
      {"sys/net/core/somaxconn", "4096\n"},    {"sys/net/core/message_burst", "10\n"},
      {"sys/net/core/message_cost", "5\n"},    {"sys/net/core/max_skb_frags", "17\n"},
      {"sys/net/core/gro_normal_batch", "8\n"}, {"sys/net/core/netdev_max_backlog", "1000\n"},
  };
  for (auto &r : reads) {
    KT_EXPECT_GT(t, kf::read_text(mnt, r.path, text, sizeof(text)), 0);
    KT_EXPECT_STREQ(t, text, r.value);
  }
  const struct {
    const char *path, *value;
    long result;
  } writes[] = {
      {"sys/net/core/bpf_jit_enable", "2", -EPERM},  {"sys/net/core/max_skb_frags", "18", -EINVAL},
      {"sys/net/core/max_skb_frags", "0", -EINVAL},  {"sys/net/core/wmem_max", "100", -EINVAL},
      {"sys/net/core/default_qdisc", "nosuch", -ENOENT},
  };
  for (auto &w : writes) KT_EXPECT_EQ(t, write_setting(mnt, w.path, w.value), w.result);
  // The high-order switch is the one the page-fragment refill reads.
  KT_EXPECT_EQ(t, write_setting(mnt, "sys/net/core/high_order_alloc_disable", "1"), 1);
  KT_EXPECT_TRUE(t, net_high_order_alloc_disable);
  KT_EXPECT_GT(t, kf::read_text(mnt, "sys/net/core/high_order_alloc_disable", text, sizeof(text)), 0);
  KT_EXPECT_STREQ(t, text, "1\n");
  KT_EXPECT_EQ(t, write_setting(mnt, "sys/net/core/high_order_alloc_disable", "2"), -EINVAL);
  KT_EXPECT_EQ(t, write_setting(mnt, "sys/net/core/high_order_alloc_disable", "0"), 1);
  KT_EXPECT_FALSE(t, net_high_order_alloc_disable);
  KT_EXPECT_EQ(t, kf::read_text(mnt, "sys/net/core/netdev_rss_key", text, sizeof(text)), 156);
  int colons = 0;
  for (int i = 0; i < 155; i++) colons += text[i] == ':';
  KT_EXPECT_EQ(t, colons, 51);
  KT_EXPECT_EQ(t, text[155], '\n');
  in_new_net(t, [&](struct net_namespace *net) {
    KT_EXPECT_EQ(t, write_setting(mnt, "sys/net/core/somaxconn", "128"), 3);
    KT_EXPECT_EQ(t, net->sysctl_somaxconn, 128);
    KT_EXPECT_EQ(t, init_net.sysctl_somaxconn, 4096);
  });
  struct cred *child = prepare_creds();
  KT_ASSERT_TRUE(t, child);
  child->euid = 1000;
  KT_ASSERT_EQ(t, userns_create(child), 0);
  in_new_net(
      t,
      [&](struct net_namespace *net) {
        KT_EXPECT_EQ(t, kf::read_text(mnt, "sys/net/core/somaxconn", text, sizeof(text)), -ENOENT);
      },
      child->userns);
  abort_creds(child);
  kern_unmount(mnt);
}

// "devconf_inherit_init_net": a new namespace's IPv4 and IPv6 device settings
// start from the initial namespace's (IPv4 with 0 or 1, IPv6 with 1 only),
// the built-in values (2), or the creating task's namespace's (3).
void t_devconf_inherit(struct ktest *t) {
  struct mount *mnt = kern_mount(&proc_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  const char *v4 = "sys/net/ipv4/conf/all/log_martians", *v6 = "sys/net/ipv6/conf/all/hop_limit";
  const char *mode = "sys/net/core/devconf_inherit_init_net";
  char text[32];
  KT_ASSERT_EQ(t, write_setting(mnt, v4, "1"), 1);
  KT_ASSERT_EQ(t, write_setting(mnt, v6, "77"), 2);
  const struct {
    const char *mode, *v4, *v6;
  } cases[] = {{"0", "1\n", "64\n"}, {"1", "1\n", "77\n"}, {"2", "0\n", "64\n"}};
  for (auto &c : cases) {
    KT_EXPECT_EQ(t, write_setting(mnt, mode, c.mode), 1);
    in_new_net(t, [&](struct net_namespace *) {
      KT_EXPECT_GT(t, kf::read_text(mnt, v4, text, sizeof(text)), 0);
      KT_EXPECT_STREQ(t, text, c.v4);
      KT_EXPECT_GT(t, kf::read_text(mnt, v6, text, sizeof(text)), 0);
      KT_EXPECT_STREQ(t, text, c.v6);
    });
  }
  // 3: a namespace made from one with its own values takes those (the
  // setting itself lives in the initial namespace only).
  KT_EXPECT_EQ(t, write_setting(mnt, mode, "3"), 1);
  in_new_net(t, [&](struct net_namespace *) {
    KT_EXPECT_EQ(t, write_setting(mnt, v4, "0"), 1);
    KT_EXPECT_EQ(t, write_setting(mnt, v6, "99"), 2);
    in_new_net(t, [&](struct net_namespace *) {
      KT_EXPECT_GT(t, kf::read_text(mnt, v4, text, sizeof(text)), 0);
      KT_EXPECT_STREQ(t, text, "0\n");
      KT_EXPECT_GT(t, kf::read_text(mnt, v6, text, sizeof(text)), 0);
      KT_EXPECT_STREQ(t, text, "99\n");
    });
  });
  KT_EXPECT_EQ(t, write_setting(mnt, mode, "0"), 1);
  KT_EXPECT_EQ(t, write_setting(mnt, v4, "0"), 1);
  KT_EXPECT_EQ(t, write_setting(mnt, v6, "64"), 2);
  kern_unmount(mnt);
}

// A device setting whose write needs the routing lock, written while another
// holds it: the call is marked for a transparent restart (a signal pending and
// -ERESTARTNOINTR), never ended with that number; once the lock is free the
// write goes through.
void t_restart_on_busy_routing_lock(struct ktest *t) {
  struct mount *mnt = kern_mount(&proc_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  const char *paths[] = {"sys/net/ipv6/conf/all/forwarding", "sys/net/ipv6/conf/default/disable_ipv6"};
  for (const char *path : paths) {
    rtnl_lock();
    long r = write_setting(mnt, path, "0");
    bool marked = test_task_thread_flag(current_task, TIF_SIGPENDING);
    clear_task_thread_flag(current_task, TIF_SIGPENDING);
    rtnl_unlock();
    KT_EXPECT_EQ(t, r, (long)-ERESTARTNOINTR);
    KT_EXPECT_TRUE(t, marked);
    KT_EXPECT_EQ(t, write_setting(mnt, path, "0"), 1);
  }
  kern_unmount(mnt);
}

const struct ktest_case net_sysctl_cases[] = {
    KTEST_CASE(t_tables_per_namespace),
    KTEST_CASE(t_net_directory),
    KTEST_CASE(t_owner_of_child_namespace),
    KTEST_CASE(t_owner_without_root_mapping),
    KTEST_CASE(t_mode_at_each_access),
    KTEST_CASE(t_core_settings),
    KTEST_CASE(t_devconf_inherit),
    KTEST_CASE(t_restart_on_busy_routing_lock),
};

} // namespace

KTEST_SUITE(net_sysctl, net_sysctl_cases);
