// Mount namespaces and the mount calls on the toy filesystem: the start-up
// root, namespace records and their counts, copies and joining, the flag
// translation of the mount call (one table), remounts and flag changes,
// propagation changes, binds, moves, the root pivot, the mount limit and
// the too-revealing check.
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/fs_struct.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm_types.h"
#include "nolvo/namei.h"
#include "nolvo/nsproxy.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/user_namespace.h"
#include "call_scene.h"
#include "mount_stage.h"
#include "toyfs.h"
#include "../mount_internal.h"
#include "../../kernel/credentials/tests/cred_test_util.h"
#include "../../kernel/tasks/tests/task_test_util.h"

using namespace toyfs;
using task_test::syscall;

namespace {

using mount_stage::stage;

void t_boot_root(struct ktest *t) {
  struct mount_namespace *ns = initial_nsproxy.mount_space;
  KT_ASSERT_TRUE(t, ns != nullptr);
  KT_EXPECT_EQ(t, ns->seq, 2ull);
  KT_EXPECT_EQ(t, ns->user_ns, &init_user_ns);
  KT_EXPECT_NE(t, ns->ns.inum, 0u);
  struct mount *root = ns->root;
  KT_ASSERT_TRUE(t, root != nullptr);
  KT_EXPECT_STREQ(t, root->mnt_sb->s_type->name, "rootfs");
  KT_EXPECT_STREQ(t, root->mnt_devname, "rootfs");
  KT_EXPECT_TRUE(t, root->mnt_flags & mnt_locked);
  KT_EXPECT_EQ(t, root->mnt_ns, ns);
  KT_EXPECT_EQ(t, init_fs.root.mnt, root);
  KT_EXPECT_EQ(t, init_fs.root.dentry, root->mnt_root);
  KT_EXPECT_EQ(t, init_fs.pwd.mnt, root);
  // The first task's namespace set holds it; "/" resolves to its root.
  KT_EXPECT_EQ(t, current_task->nsproxy->mount_space, ns);
  struct path p;
  KT_ASSERT_EQ(t, kern_path("/", LF_FOLLOW, &p), 0);
  KT_EXPECT_EQ(t, p.mnt, root);
  KT_EXPECT_EQ(t, p.dentry, root->mnt_root);
  path_put(&p);
  KT_EXPECT_EQ(t, kern_path("/nothing", 0, &p), -ENOENT);
  KT_EXPECT_FALSE(t, current_chrooted());
}

void t_namespace_records(struct ktest *t) {
  u32 uid = current_cred()->euid;
  int before = cred_test::count_of(&init_user_ns, uid, UCOUNT_MNT_NAMESPACES);
  struct mount_namespace *anon = mount_namespace_alloc(&init_user_ns, true);
  struct mount_namespace *named = mount_namespace_alloc(&init_user_ns, false);
  struct mount_namespace *later = mount_namespace_alloc(&init_user_ns, false);
  KT_ASSERT_TRUE(t, !IS_ERR(anon) && !IS_ERR(named) && !IS_ERR(later));
  KT_EXPECT_TRUE(t, mount_ns_is_anon(anon));
  KT_EXPECT_EQ(t, anon->ns.inum, 0u);
  KT_EXPECT_NE(t, named->ns.inum, 0u);
  KT_EXPECT_GT(t, named->seq, 2ull);
  KT_EXPECT_EQ(t, later->seq, named->seq + 1);
  KT_EXPECT_EQ(t, cred_test::count_of(&init_user_ns, uid, UCOUNT_MNT_NAMESPACES), before + 3);
  // At the limit of the owner the next one is refused.
  int saved = init_user_ns.limits[UCOUNT_MNT_NAMESPACES];
  init_user_ns.limits[UCOUNT_MNT_NAMESPACES] = cred_test::count_of(&init_user_ns, uid, UCOUNT_MNT_NAMESPACES);
  KT_EXPECT_EQ(t, PTR_ERR(mount_namespace_alloc(&init_user_ns, false)), -ENOSPC);
  init_user_ns.limits[UCOUNT_MNT_NAMESPACES] = saved;
  // The "mount-max" entry: at least 1.
  const struct sysctl_table *e = &fs_namespace_sysctls[0];
  KT_EXPECT_STREQ(t, e->name, "mount-max");
  KT_EXPECT_EQ(t, e->mode, 0644);
  unsigned int saved_max = sysctl_mount_max;
  char text[16];
  for (const char *v : (const char *[]){"0", "7"}) {
    strscpy(text, v, sizeof(text));
    size_t len = strlen(text);
    s64 pos = 0;
    KT_EXPECT_EQ(t, e->handler(e, 1, text, &len, &pos), v[0] == '0' ? -EINVAL : 0);
  }
  KT_EXPECT_EQ(t, sysctl_mount_max, 7u);
  sysctl_mount_max = saved_max;
  KT_EXPECT_EQ(t, saved_max, 100000u);
  // The kind's operations.
  KT_EXPECT_EQ(t, mntns_kind_ops.clone_flag, (unsigned long)CLONE_NEW_MNT_NS);
  KT_EXPECT_STREQ(t, mntns_kind_ops.name, "mnt");
  KT_EXPECT_EQ(t, mntns_kind_ops.owning_userns(&named->ns), &init_user_ns);
  struct namespace_header *mine = mntns_kind_ops.get(current_task);
  KT_EXPECT_EQ(t, mine, mount_ns_common_of(current_task->nsproxy->mount_space));
  if (mine) mntns_kind_ops.put(mine);
  for (struct mount_namespace *ns : (struct mount_namespace *[]){anon, named, later}) mount_namespace_put(ns);
  KT_EXPECT_EQ(t, cred_test::count_of(&init_user_ns, uid, UCOUNT_MNT_NAMESPACES), before);
}

void t_namespace_copy(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  struct mount *m = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct dentry *sub = mkdir(m->mnt_root, "sub");
  KT_ASSERT_EQ(t, attach(m, s.root, s.a), 0);
  struct mount *unbindable = toyfs::mount();
  KT_ASSERT_EQ(t, attach(unbindable, s.root, s.b), 0);
  unbindable->mnt_flags |= mnt_unbindable;
  struct mount_namespace *ns = s.ns;
  // Without the flag: the same namespace.
  KT_EXPECT_EQ(t, mount_namespace_copy(0, ns, &init_user_ns, nullptr), ns);
  mount_namespace_put(ns);
  // A copy for a task whose working directory is inside the mounted tree.
  struct task_fs *fs = fs_struct_copy(current_task->fs);
  KT_ASSERT_TRUE(t, fs != nullptr);
  struct path pwd = {m, sub};
  fs_struct_set_pwd(fs, &pwd);
  struct mount_namespace *copy = mount_namespace_copy(CLONE_NEW_MNT_NS, ns, &init_user_ns, fs);
  KT_ASSERT_TRUE(t, !IS_ERR(copy));
  KT_EXPECT_NE(t, copy, ns);
  KT_EXPECT_GT(t, copy->seq, 2ull);
  KT_EXPECT_EQ(t, copy->mounts, 3u);  // unbindable mounts are copied too
  KT_EXPECT_EQ(t, copy->root->mnt_root, s.root->mnt_root);
  KT_EXPECT_EQ(t, copy->root->mnt_ns, copy);
  KT_EXPECT_EQ(t, fs->root.mnt, copy->root);
  struct mount *m_copy = mount_hash_lookup_child(copy->root, s.a);
  KT_ASSERT_TRUE(t, m_copy != nullptr);
  KT_EXPECT_EQ(t, m_copy->mnt_sb, m->mnt_sb);
  KT_EXPECT_EQ(t, fs->pwd.mnt, m_copy);
  KT_EXPECT_EQ(t, fs->pwd.dentry, sub);
  KT_EXPECT_FALSE(t, m_copy->mnt_flags & mnt_locked);
  fs_struct_free(fs);
  mount_namespace_put(copy);

  // Into a less privileged namespace the copies are locked.
  struct cred *child = prepare_creds();
  KT_ASSERT_TRUE(t, child && userns_create(child) == 0);
  m->mnt_flags |= mnt_nodev | mnt_readonly;
  copy = mount_namespace_copy(CLONE_NEW_MNT_NS, ns, child->userns, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(copy));
  KT_EXPECT_EQ(t, copy->user_ns, child->userns);
  m_copy = mount_hash_lookup_child(copy->root, s.a);
  KT_ASSERT_TRUE(t, m_copy != nullptr);
  KT_EXPECT_EQ(t, m_copy->mnt_flags & (mnt_locked | mnt_lock_atime | mnt_lock_nodev | mnt_lock_readonly | mnt_lock_nosuid),
               mnt_locked | mnt_lock_atime | mnt_lock_nodev | mnt_lock_readonly);
  KT_EXPECT_FALSE(t, mount_can_change_locked_flags(m_copy, m_copy->mnt_flags & ~mnt_readonly));
  KT_EXPECT_FALSE(t, mount_can_change_locked_flags(m_copy, (m_copy->mnt_flags & ~mnt_atime_mask) | mnt_noatime));
  KT_EXPECT_TRUE(t, mount_can_change_locked_flags(m_copy, m_copy->mnt_flags | mnt_noexec));
  m->mnt_flags &= ~(mnt_nodev | mnt_readonly);
  mount_namespace_put(copy);
  abort_creds(child);
}

// A child made with a new mount namespace lives in a copy of the caller's,
// rooted in the copy; the copy goes with the child.
void t_clone_new_namespace(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  struct mount *m = s.mount_a();
  KT_ASSERT_TRUE(t, m != nullptr);
  u32 uid = current_cred()->euid;
  int before = cred_test::count_of(&init_user_ns, uid, UCOUNT_MNT_NAMESPACES);
  struct task_struct *child = task_test::build(CLONE_NEW_MNT_NS);
  KT_ASSERT_TRUE(t, !IS_ERR(child));
  struct mount_namespace *copy = child->nsproxy->mount_space;
  KT_EXPECT_NE(t, copy, s.ns);
  KT_EXPECT_EQ(t, copy->mounts, 2u);
  KT_EXPECT_EQ(t, child->fs->root.mnt, copy->root);
  KT_EXPECT_EQ(t, child->fs->root.dentry, s.root->mnt_root);
  KT_EXPECT_NE(t, mount_hash_lookup_child(copy->root, s.a), m);
  KT_EXPECT_TRUE(t, mount_hash_lookup_child(copy->root, s.a) != nullptr);
  KT_EXPECT_EQ(t, cred_test::count_of(&init_user_ns, uid, UCOUNT_MNT_NAMESPACES), before + 1);
  task_test::start_and_reap(child);
  let_releases_run();
  KT_EXPECT_EQ(t, cred_test::count_of(&init_user_ns, uid, UCOUNT_MNT_NAMESPACES), before);
  // Sharing the filesystem context with a new namespace is refused.
  KT_EXPECT_EQ(t, PTR_ERR(task_test::build(CLONE_NEW_MNT_NS | CLONE_SHARE_FS)), -EINVAL);
  KT_EXPECT_EQ(t, toyfs::umount(m, 0), 0);
}

void t_join_and_subtree(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  struct mount *m = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  KT_ASSERT_EQ(t, attach(m, s.root, s.root->mnt_root), 0);  // stacked on the root
  struct mount_namespace *target = mount_namespace_copy(CLONE_NEW_MNT_NS, s.ns, &init_user_ns, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(target));
  struct nsproxy *set_ns = nsproxy_create_from(0, current_task, current_user_ns(), current_task->fs);
  KT_ASSERT_TRUE(t, !IS_ERR(set_ns));
  struct task_fs *fs = fs_struct_copy(current_task->fs);
  KT_ASSERT_TRUE(t, fs != nullptr);
  struct ns_join_set set = {};
  set.flags = CLONE_NEW_MNT_NS;
  set.nsproxy = set_ns;
  set.fs = fs;
  set.cred = (struct cred *)current_cred();
  // A context shared with another task, and an anonymous namespace, cannot join.
  fs->users = 2;
  KT_EXPECT_EQ(t, mntns_kind_ops.join(&set, &target->ns), -EINVAL);
  fs->users = 1;
  struct mount_namespace *anon = mount_namespace_alloc(&init_user_ns, true);
  KT_ASSERT_TRUE(t, !IS_ERR(anon));
  KT_EXPECT_EQ(t, mntns_kind_ops.join(&set, &anon->ns), -EINVAL);
  mount_namespace_put(anon);
  // Joined: rooted below everything mounted on the namespace root.
  KT_EXPECT_EQ(t, mntns_kind_ops.join(&set, &target->ns), 0);
  KT_EXPECT_EQ(t, set_ns->mount_space, target);
  struct mount *top = mount_hash_lookup_child(target->root, target->root->mnt_root);
  KT_ASSERT_TRUE(t, top != nullptr);
  KT_EXPECT_EQ(t, fs->root.mnt, top);
  KT_EXPECT_EQ(t, fs->pwd.mnt, top);
  KT_EXPECT_EQ(t, fs->root.dentry, top->mnt_root);
  fs_struct_free(fs);
  nsproxy_put(set_ns);
  mount_namespace_put(target);
  // A look-up inside a mount of its own: the instance stays active and locked.
  struct mount *sub = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(sub));
  struct dentry *x = mkdir(sub->mnt_root, "x");
  KT_ASSERT_TRUE(t, mkdir(x, "y") != nullptr);
  struct super_block *sb = sub->mnt_sb;
  struct dentry *y = mount_subtree(sub, "x/y");
  KT_ASSERT_TRUE(t, !IS_ERR(y));
  KT_EXPECT_STREQ(t, (const char *)y->d_name.name, "y");
  KT_EXPECT_TRUE(t, rwsem_is_locked(&sb->s_umount));
  let_releases_run();
  KT_EXPECT_EQ(t, atomic_read(&sb->s_active), 1);
  dput(y);
  deactivate_locked_super(sb);
  KT_EXPECT_EQ(t, PTR_ERR(mount_subtree(toyfs::mount(), "missing")), -ENOENT);
  let_releases_run();
  KT_EXPECT_EQ(t, toyfs::umount(m, 0), 0);
}

// ---- the mount call -------------------------------------------------------------------------

struct flag_case {
  unsigned long flags;
  long result;
  unsigned int mnt_flags;  // of the new mount
  unsigned int sb_flags;   // instance flags it got (of SB_RDONLY | SB_SYNCHRONOUS | SB_DIRSYNC | SB_LAZYTIME)
};

const flag_case flag_cases[] = {
    {0, 0, mnt_relatime, 0},
    {MS_MGC_VAL, 0, mnt_relatime, 0},
    {MS_NOSUID | MS_NODEV | MS_NOEXEC, 0, mnt_nosuid | mnt_nodev | mnt_noexec | mnt_relatime, 0},
    {MS_NOATIME, 0, mnt_noatime, 0},
    {MS_NODIRATIME, 0, mnt_nodiratime | mnt_relatime, 0},
    {MS_STRICTATIME, 0, 0, 0},
    {MS_STRICTATIME | MS_NOATIME, 0, 0, 0},
    {MS_RDONLY, 0, mnt_readonly | mnt_relatime, SB_RDONLY},
    {MS_NOSYMFOLLOW, 0, mnt_nosymfollow | mnt_relatime, 0},
    {MS_SYNCHRONOUS | MS_DIRSYNC | MS_LAZYTIME, 0, mnt_relatime, SB_SYNCHRONOUS | SB_DIRSYNC | SB_LAZYTIME},
    {MS_NOUSER, -EINVAL, 0, 0},
    {MS_MANDLOCK, -EPERM, 0, 0},
    {MS_MGC_VAL | MS_MANDLOCK, -EPERM, 0, 0},
};

void t_mount_flags(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  auto &u = s;
  unsigned long src = u("src"), dir = u("/a"), type = u("toyfs");
  for (const flag_case &c : flag_cases) {
    long ret = syscall(21, src, dir, type, c.flags, 0);
    if (!KT_EXPECT_EQ(t, ret, c.result)) ktest_note("flags %#lx", c.flags);
    struct mount *m = s.on(s.a);
    KT_EXPECT_EQ(t, m != nullptr, ret == 0);
    if (!m) continue;
    if (!KT_EXPECT_EQ(t, m->mnt_flags & 0xff, c.mnt_flags)) ktest_note("flags %#lx", c.flags);
    KT_EXPECT_EQ(t, m->mnt_sb->s_flags & (SB_RDONLY | SB_SYNCHRONOUS | SB_DIRSYNC | SB_LAZYTIME), c.sb_flags);
    KT_EXPECT_STREQ(t, m->mnt_devname, "src");
    KT_EXPECT_EQ(t, m->mnt_ns, s.ns);
    KT_EXPECT_EQ(t, toyfs::umount(m, 0), 0);
  }
  KT_EXPECT_EQ(t, s.ns->mounts, 1u);
}

void t_mount_errors(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  auto &u = s;
  unsigned long src = u("src"), dir = u("/a"), type = u("toyfs"), missing = u("/missing"), bogus = u("nosuchfs");
  ktest_capture_buffer<512> cap;
  cap.start();
  KT_EXPECT_EQ(t, syscall(21, src, dir, type, MS_MANDLOCK, 0), -EPERM);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("VFS: \"mand\" mount option not supported"));
  KT_EXPECT_EQ(t, syscall(21, src, dir, 0, 0, 0), -EINVAL);
  KT_EXPECT_EQ(t, syscall(21, src, dir, bogus, 0, 0), -ENODEV);
  KT_EXPECT_EQ(t, syscall(21, src, missing, type, 0, 0), -ENOENT);
  KT_EXPECT_EQ(t, syscall(21, src, dir, 0xbffffff0, 0, 0), -EFAULT);
  // An options page that cannot be read at all, and one cut short by the end of the window.
  KT_EXPECT_EQ(t, syscall(21, src, dir, type, 0, call_scene::UEND), -EFAULT);
  memcpy(&s.sc.at<char>(call_scene::UEND - 3), "ro", 3);
  KT_EXPECT_EQ(t, syscall(21, src, dir, type, 0, call_scene::UEND - 3), 0);
  struct mount *m = s.on(s.a);
  KT_ASSERT_TRUE(t, m != nullptr);
  KT_EXPECT_TRUE(t, sb_rdonly(m->mnt_sb));
  KT_EXPECT_EQ(t, toyfs::umount(m, 0), 0);
  // Options the type does not know.
  unsigned long opts = u("nosuchoption");
  KT_EXPECT_EQ(t, syscall(21, src, dir, type, 0, opts), -EINVAL);
  // Without the capability.
  struct cred *plain = prepare_creds();
  KT_ASSERT_TRUE(t, plain);
  cred_test::make_unprivileged(plain, 1000);
  const struct cred *saved = override_creds(plain);
  KT_EXPECT_EQ(t, syscall(21, src, dir, type, 0, 0), -EPERM);
  KT_EXPECT_EQ(t, syscall(217, dir, dir), -EPERM);
  KT_EXPECT_EQ(t, syscall(429, AT_FDCWD, dir, AT_FDCWD, dir, 0), -EPERM);
  revert_creds(saved);
  cred_put(plain);
  // The mount limit counts pending mounts.
  unsigned int saved_max = sysctl_mount_max;
  sysctl_mount_max = 1;
  KT_EXPECT_EQ(t, syscall(21, src, dir, type, 0, 0), -ENOSPC);
  sysctl_mount_max = saved_max;
  KT_EXPECT_EQ(t, s.ns->pending_mounts, 0u);
  KT_EXPECT_TRUE(t, s.on(s.a) == nullptr);
}

void t_remount_and_flag_changes(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  auto &u = s;
  unsigned long dir = u("/a"), sub = u("/a/sub");
  struct mount *m = s.mount_a(MS_NOATIME | MS_NOSUID);
  KT_ASSERT_TRUE(t, m != nullptr);
  // A remount that names no access-time option keeps mnt_noatime.
  KT_EXPECT_EQ(t, syscall(21, 0, dir, 0, MS_REMOUNT, 0), 0);
  KT_EXPECT_EQ(t, ctl.reconfigures, 1);
  KT_EXPECT_EQ(t, m->mnt_flags & 0xff, mnt_noatime);
  KT_EXPECT_EQ(t, syscall(21, 0, dir, 0, MS_REMOUNT | MS_RELATIME | MS_RDONLY, 0), 0);
  KT_EXPECT_EQ(t, m->mnt_flags & 0xff, mnt_relatime | mnt_readonly);
  KT_EXPECT_TRUE(t, sb_rdonly(m->mnt_sb));
  KT_EXPECT_EQ(t, syscall(21, 0, dir, 0, MS_REMOUNT, 0), 0);
  KT_EXPECT_FALSE(t, sb_rdonly(m->mnt_sb));
  // A failing reconfiguration changes nothing.
  ctl.reconfigure_error = -EIO;
  KT_EXPECT_EQ(t, syscall(21, 0, dir, 0, MS_REMOUNT | MS_NOATIME, 0), -EIO);
  KT_EXPECT_EQ(t, m->mnt_flags & 0xff, mnt_relatime);
  ctl.reconfigure_error = 0;
  // Flags only: the instance is not asked.
  int reconfigures = ctl.reconfigures;
  KT_EXPECT_EQ(t, syscall(21, 0, dir, 0, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NODEV, 0), 0);
  KT_EXPECT_EQ(t, m->mnt_flags & 0xff, mnt_relatime | mnt_readonly | mnt_nodev);
  KT_EXPECT_FALSE(t, sb_rdonly(m->mnt_sb));
  KT_EXPECT_EQ(t, ctl.reconfigures, reconfigures);
  KT_EXPECT_EQ(t, syscall(21, 0, dir, 0, MS_REMOUNT | MS_BIND, 0), 0);
  KT_EXPECT_EQ(t, m->mnt_flags & 0xff, mnt_relatime);
  // A writer keeps it writable.
  KT_ASSERT_EQ(t, mnt_want_write(m), 0);
  KT_EXPECT_EQ(t, syscall(21, 0, dir, 0, MS_REMOUNT | MS_BIND | MS_RDONLY, 0), -EBUSY);
  mnt_drop_write(m);
  // Only at a mount root, and locked flags stay.
  KT_EXPECT_EQ(t, syscall(21, 0, sub, 0, MS_REMOUNT | MS_BIND, 0), -EINVAL);
  KT_EXPECT_EQ(t, syscall(21, 0, sub, 0, MS_REMOUNT, 0), -EINVAL);
  m->mnt_flags |= mnt_lock_readonly | mnt_readonly;
  KT_EXPECT_EQ(t, syscall(21, 0, dir, 0, MS_REMOUNT | MS_BIND, 0), -EPERM);
  KT_EXPECT_EQ(t, syscall(21, 0, dir, 0, MS_REMOUNT, 0), -EPERM);
  KT_EXPECT_EQ(t, syscall(21, 0, dir, 0, MS_REMOUNT | MS_BIND | MS_RDONLY, 0), 0);
  m->mnt_flags &= ~(mnt_lock_readonly | mnt_readonly);
  KT_EXPECT_EQ(t, toyfs::umount(m, 0), 0);
}

void t_propagation_changes(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  auto &u = s;
  unsigned long dir = u("/a"), sub = u("/a/sub"), target = u("/b");
  struct dentry *subd;
  struct mount *m = s.mount_a(0, &subd);
  KT_ASSERT_TRUE(t, m != nullptr);
  struct mount *child = toyfs::mount();
  KT_ASSERT_EQ(t, attach(child, m, subd), 0);
  KT_EXPECT_EQ(t, syscall(21, 0, dir, 0, MS_SHARED | MS_PRIVATE, 0), -EINVAL);
  KT_EXPECT_EQ(t, syscall(21, 0, u("/a/sub/.."), 0, MS_SHARED, 0), 0);
  KT_EXPECT_EQ(t, syscall(21, 0, sub, 0, MS_SHARED, 0), 0);  // the child's root
  KT_EXPECT_TRUE(t, child->mnt_flags & mnt_shared);
  KT_EXPECT_EQ(t, syscall(21, 0, dir, 0, MS_SHARED | MS_REC | MS_SILENT, 0), 0);
  KT_EXPECT_TRUE(t, m->mnt_flags & mnt_shared);
  KT_EXPECT_GT(t, m->mnt_group_id, 0);
  KT_EXPECT_NE(t, m->mnt_group_id, child->mnt_group_id);
  KT_EXPECT_EQ(t, syscall(21, 0, dir, 0, MS_PRIVATE | MS_REC, 0), 0);
  KT_EXPECT_FALSE(t, (m->mnt_flags | child->mnt_flags) & mnt_shared);
  KT_EXPECT_EQ(t, m->mnt_group_id + child->mnt_group_id, 0);
  // Unbindable: a bind of it is refused, and a recursive bind leaves it out.
  KT_EXPECT_EQ(t, syscall(21, 0, sub, 0, MS_UNBINDABLE, 0), 0);
  KT_EXPECT_TRUE(t, child->mnt_flags & mnt_unbindable);
  KT_EXPECT_EQ(t, syscall(21, sub, target, 0, MS_BIND, 0), -EINVAL);
  KT_EXPECT_EQ(t, syscall(21, dir, target, 0, MS_BIND | MS_REC, 0), 0);
  struct mount *copy = s.on(s.b);
  KT_ASSERT_TRUE(t, copy != nullptr);
  KT_EXPECT_TRUE(t, list_empty(&copy->mnt_children));
  KT_EXPECT_EQ(t, toyfs::umount(copy, 0), 0);
  KT_EXPECT_EQ(t, toyfs::umount(child, 0), 0);
  KT_EXPECT_EQ(t, toyfs::umount(m, 0), 0);
}

void t_bind(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  auto &u = s;
  unsigned long a = u("/a"), b = u("/b"), c = u("/c"), sub = u("/a/sub");
  struct dentry *subd;
  struct mount *m = s.mount_a(0, &subd);
  KT_ASSERT_TRUE(t, m != nullptr);
  struct mount *child = toyfs::mount();
  KT_ASSERT_EQ(t, attach(child, m, subd), 0);
  // A directory inside a mount: a mount of that subtree.
  KT_EXPECT_EQ(t, syscall(21, u("/a/sub/.."), b, 0, MS_BIND, 0), 0);
  struct mount *plain = s.on(s.b);
  KT_ASSERT_TRUE(t, plain != nullptr);
  KT_EXPECT_EQ(t, plain->mnt_sb, m->mnt_sb);
  KT_EXPECT_EQ(t, plain->mnt_root, m->mnt_root);
  KT_EXPECT_TRUE(t, list_empty(&plain->mnt_children));
  // Recursive: the children come along.
  KT_EXPECT_EQ(t, syscall(21, a, c, 0, MS_BIND | MS_REC, 0), 0);
  struct mount *rec = s.on(s.c);
  KT_ASSERT_TRUE(t, rec != nullptr);
  struct mount *rec_child = mount_hash_lookup_child(rec, subd);
  KT_ASSERT_TRUE(t, rec_child != nullptr);
  KT_EXPECT_EQ(t, rec_child->mnt_sb, child->mnt_sb);
  KT_EXPECT_EQ(t, s.ns->mounts, 6u);
  // No source, a source outside the namespace, a locked child.
  KT_EXPECT_EQ(t, syscall(21, 0, b, 0, MS_BIND, 0), -EINVAL);
  KT_EXPECT_EQ(t, syscall(21, u(""), b, 0, MS_BIND, 0), -EINVAL);
  child->mnt_flags |= mnt_locked;
  KT_EXPECT_EQ(t, syscall(21, a, b, 0, MS_BIND, 0), -EINVAL);
  KT_EXPECT_EQ(t, syscall(21, sub, b, 0, MS_BIND, 0), 0);  // the locked mount itself goes unlocked
  struct mount *top = s.on(plain->mnt_root, plain);
  KT_ASSERT_TRUE(t, top != nullptr);
  KT_EXPECT_FALSE(t, top->mnt_flags & mnt_locked);
  child->mnt_flags &= ~mnt_locked;
  for (struct mount *x : (struct mount *[]){top, plain, rec, child, m}) KT_EXPECT_EQ(t, toyfs::umount(x, MNT_DETACH), 0);
}

void t_move(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  auto &u = s;
  unsigned long a = u("/a"), b = u("/b"), sub = u("/b/sub");
  struct mount *m = s.mount_a(0);
  KT_ASSERT_TRUE(t, m != nullptr);
  KT_EXPECT_EQ(t, syscall(21, a, b, 0, MS_MOVE, 0), 0);
  KT_EXPECT_TRUE(t, s.on(s.a) == nullptr);
  KT_EXPECT_EQ(t, s.on(s.b), m);
  KT_EXPECT_EQ(t, m->mnt_mountpoint, s.b);
  KT_EXPECT_EQ(t, m->mnt_parent, s.root);
  KT_EXPECT_EQ(t, s.ns->mounts, 2u);
  // Under itself, not a mount root, locked, no source, unknown flags.
  KT_EXPECT_EQ(t, syscall(21, b, sub, 0, MS_MOVE, 0), -ELOOP);
  KT_EXPECT_EQ(t, syscall(21, sub, a, 0, MS_MOVE, 0), -EINVAL);
  KT_EXPECT_EQ(t, syscall(21, 0, a, 0, MS_MOVE, 0), -EINVAL);
  m->mnt_flags |= mnt_locked;
  KT_EXPECT_EQ(t, syscall(21, b, a, 0, MS_MOVE, 0), -EINVAL);
  m->mnt_flags &= ~mnt_locked;
  KT_EXPECT_EQ(t, syscall(429, AT_FDCWD, b, AT_FDCWD, a, 0x8), -EINVAL);
  // The mount-moving call, back to /a.
  KT_EXPECT_EQ(t, syscall(429, AT_FDCWD, b, AT_FDCWD, a, 0), 0);
  KT_EXPECT_EQ(t, s.on(s.a), m);
  // A tree in an anonymous namespace moves in, and the namespace goes.
  struct mount *loose = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(loose));
  struct mount_namespace *anon = mount_namespace_alloc(&init_user_ns, true);
  KT_ASSERT_TRUE(t, !IS_ERR(anon));
  anon->root = loose;
  anon->mounts = 1;
  loose->mnt_ns = anon;
  list_add(&loose->mnt_list, &anon->list);
  struct path from = {loose, loose->mnt_root}, to = {s.root, s.c};
  KT_EXPECT_EQ(t, mount_move(&from, &to), 0);
  KT_EXPECT_EQ(t, s.on(s.c), loose);
  KT_EXPECT_EQ(t, loose->mnt_ns, s.ns);
  KT_EXPECT_EQ(t, s.ns->mounts, 3u);
  KT_EXPECT_EQ(t, toyfs::umount(loose, 0), 0);
  KT_EXPECT_EQ(t, toyfs::umount(m, 0), 0);
}

void t_pivot_root(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  auto &u = s;
  // A mounted at /a with a directory "new" where B is mounted; B has "old".
  struct mount *A = toyfs::mount(), *B = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(A) && !IS_ERR(B));
  struct dentry *newd = mkdir(A->mnt_root, "new");
  struct dentry *oldd = mkdir(B->mnt_root, "old");
  KT_ASSERT_EQ(t, attach(A, s.root, s.a), 0);
  KT_ASSERT_EQ(t, attach(B, A, newd), 0);
  unsigned long nr = u("/new"), po = u("/new/old"), slash = u("/");
  // At the namespace root the root has no parent.
  KT_EXPECT_EQ(t, syscall(217, u("/a/new"), u("/a/new/old")), -EINVAL);
  // Rooted in A.
  struct path a_root = {A, A->mnt_root};
  fs_struct_set_root(current_task->fs, &a_root);
  fs_struct_set_pwd(current_task->fs, &a_root);
  KT_EXPECT_EQ(t, syscall(217, nr, slash), -EBUSY);
  KT_EXPECT_EQ(t, syscall(217, slash, po), -EBUSY);
  KT_EXPECT_EQ(t, syscall(217, nr, u("/nothing")), -ENOENT);
  B->mnt_flags |= mnt_locked;
  KT_EXPECT_EQ(t, syscall(217, nr, po), -EINVAL);
  B->mnt_flags &= ~mnt_locked;
  KT_EXPECT_EQ(t, syscall(217, nr, po), 0);
  // B took A's place, A sits on B's "old", and the caller is rooted in B.
  KT_EXPECT_EQ(t, s.on(s.a), B);
  KT_EXPECT_EQ(t, mount_hash_lookup_child(B, oldd), A);
  KT_EXPECT_EQ(t, current_task->fs->root.mnt, B);
  KT_EXPECT_EQ(t, current_task->fs->root.dentry, B->mnt_root);
  KT_EXPECT_EQ(t, current_task->fs->pwd.mnt, B);
  KT_EXPECT_EQ(t, s.ns->mounts, 3u);
  struct path top = {s.root, s.root->mnt_root};
  fs_struct_set_root(current_task->fs, &top);
  fs_struct_set_pwd(current_task->fs, &top);
  KT_EXPECT_EQ(t, toyfs::umount(B, MNT_DETACH), 0);
}

// ---- less privileged namespaces -------------------------------------------------------------

void visible_fill(struct super_block *sb) { sb->s_iflags |= SB_I_USERNS_VISIBLE | SB_I_NOEXEC | SB_I_NODEV; }

void t_too_revealing(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  struct cred *child = prepare_creds();
  KT_ASSERT_TRUE(t, child && userns_create(child) == 0);
  ctl.fill_hook = visible_fill;
  struct mount *fresh = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(fresh));
  struct super_block *sb = fresh->mnt_sb;
  unsigned int flags = mnt_relatime;
  // Owned by the initial user namespace: never.
  KT_EXPECT_FALSE(t, mount_too_revealing(sb, &flags));
  struct user_namespace *saved = s.ns->user_ns;
  s.ns->user_ns = child->userns;
  // An instance without the visibility flag never is.
  KT_EXPECT_FALSE(t, mount_too_revealing(s.root->mnt_sb, &flags));
  // The namespace root shows a whole instance of the type.
  struct mount *shown = s.root;
  KT_EXPECT_FALSE(t, mount_too_revealing(sb, &flags));
  KT_EXPECT_EQ(t, flags, mnt_relatime);
  // Shown read-only with fixed access times: only a request as strict passes, and takes the locks.
  unsigned int saved_flags = shown->mnt_flags;
  shown->mnt_flags = (saved_flags & ~mnt_atime_mask) | mnt_relatime | mnt_lock_readonly | mnt_readonly | mnt_lock_atime;
  flags = mnt_relatime;
  KT_EXPECT_TRUE(t, mount_too_revealing(sb, &flags));
  flags = mnt_readonly | mnt_noatime;
  KT_EXPECT_TRUE(t, mount_too_revealing(sb, &flags));
  flags = mnt_readonly | mnt_relatime;
  KT_EXPECT_FALSE(t, mount_too_revealing(sb, &flags));
  KT_EXPECT_EQ(t, flags, mnt_readonly | mnt_relatime | mnt_lock_readonly | mnt_lock_atime);
  // A locked child on a directory that is not permanently empty hides part of it.
  struct mount *hider = toyfs::mount();
  KT_ASSERT_EQ(t, attach(hider, shown, s.a), 0);
  // (It shows an instance of the type itself, but with other fixed access times.)
  hider->mnt_flags = (hider->mnt_flags & ~mnt_atime_mask) | mnt_noatime | mnt_lock_atime | mnt_locked;
  flags = mnt_readonly | mnt_relatime;
  KT_EXPECT_TRUE(t, mount_too_revealing(sb, &flags));
  hider->mnt_flags &= ~mnt_locked;
  KT_EXPECT_FALSE(t, mount_too_revealing(sb, &flags));
  // The visibility flag without both no-device and no-exec is a fault.
  sb->s_iflags &= ~SB_I_NODEV;
  ktest_capture_buffer<2048> cap;
  cap.start();
  KT_EXPECT_TRUE(t, mount_too_revealing(sb, &flags));
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Expected s_iflags to contain 0x6"));
  sb->s_iflags |= SB_I_NODEV;
  shown->mnt_flags = saved_flags;
  s.ns->user_ns = saved;
  KT_EXPECT_EQ(t, toyfs::umount(hider, 0), 0);
  mntput(fresh);
  abort_creds(child);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_boot_root),
    KTEST_CASE(t_namespace_records),
    KTEST_CASE(t_namespace_copy),
    KTEST_CASE(t_clone_new_namespace),
    KTEST_CASE(t_join_and_subtree),
    KTEST_CASE(t_mount_flags),
    KTEST_CASE(t_mount_errors),
    KTEST_CASE(t_remount_and_flag_changes),
    KTEST_CASE(t_propagation_changes),
    KTEST_CASE(t_bind),
    KTEST_CASE(t_move),
    KTEST_CASE(t_pivot_root),
    KTEST_CASE(t_too_revealing),
};

} // namespace

KTEST_SUITE(mount_namespaces, cases);
