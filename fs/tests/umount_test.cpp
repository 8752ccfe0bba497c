// Unmounting on the toy filesystem: busy and lazy unmounts, the expire
// protocol and expiry lists, the caller's root going read-only, mounts on
// a dentry that goes away, unused automounted submounts, finishing an
// automount, and dissolving an anonymous tree.
#include "nolvo/errno.h"
#include "nolvo/fs_struct.h"
#include "nolvo/ktest.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/user_namespace.h"
#include "toyfs.h"

using namespace toyfs;

namespace {

// A namespace whose root instance has the directories d and e.
struct tree {
  struct mount *root;
  struct dentry *d, *e;
  struct mount_namespace *ns;
};

bool tree_enter(struct tree *tr) {
  tr->root = toyfs::mount();
  if (IS_ERR(tr->root)) return false;
  tr->d = mkdir(tr->root->mnt_root, "d");
  tr->e = mkdir(tr->root->mnt_root, "e");
  tr->ns = ns_enter(tr->root);
  return tr->d && tr->e && tr->ns;
}

// An instance attached at (parent, at); the tree holds its reference.
struct mount *mounted_at(struct ktest *t, struct mount *parent, struct dentry *at, unsigned int flags = 0) {
  struct mount *m = toyfs::mount();
  if (IS_ERR(m)) return nullptr;
  if (!KT_EXPECT_EQ(t, attach(m, parent, at, flags), 0)) {
    mntput(m);
    return nullptr;
  }
  return m;
}

bool attached(struct mount *parent, struct dentry *at, struct mount *m) {
  return mount_hash_lookup_child(parent, at) == m;
}

void t_busy_and_lazy(struct ktest *t) {
  reset();
  struct tree tr;
  KT_ASSERT_TRUE(t, tree_enter(&tr));
  struct mount *m = mounted_at(t, tr.root, tr.d);
  KT_ASSERT_TRUE(t, m != nullptr);
  // An open file's reference keeps it busy.
  struct mount *held = mntget(m);
  mntget(m);
  KT_EXPECT_FALSE(t, may_umount(m));
  KT_EXPECT_FALSE(t, may_umount_tree(m));
  mntput(m);
  KT_EXPECT_EQ(t, umount(m, 0), -EBUSY);
  KT_EXPECT_TRUE(t, attached(tr.root, tr.d, m));
  // Lazily: detached at once, still usable through the reference.
  KT_EXPECT_EQ(t, umount(m, MNT_DETACH), 0);
  KT_EXPECT_FALSE(t, attached(tr.root, tr.d, m));
  KT_EXPECT_TRUE(t, m->mnt_ns == nullptr && m->mnt_parent == m);
  KT_EXPECT_FALSE(t, d_mountpoint(tr.d));
  KT_EXPECT_EQ(t, tr.ns->mounts, 1u);
  let_releases_run();
  KT_EXPECT_EQ(t, ctl.kills, 0);
  KT_EXPECT_TRUE(t, alive(held->mnt_sb) && held->mnt_root == held->mnt_sb->s_root);
  // The last reference releases it.
  mntput(held);
  let_releases_run();
  KT_EXPECT_EQ(t, ctl.kills, 1);
  // Not busy: an ordinary unmount.
  m = mounted_at(t, tr.root, tr.d);
  KT_ASSERT_TRUE(t, m != nullptr);
  KT_EXPECT_TRUE(t, may_umount(m) && may_umount_tree(m));
  KT_EXPECT_EQ(t, umount(m, MNT_FORCE), 0);
  KT_EXPECT_EQ(t, ctl.umount_begins, 1);
  KT_EXPECT_FALSE(t, attached(tr.root, tr.d, m));
  let_releases_run();
  KT_EXPECT_EQ(t, ctl.kills, 2);
  // Not the root of its mount, or not in the caller's namespace.
  struct path inner = {mntget(tr.root), dget(tr.d)};
  KT_EXPECT_EQ(t, mount_umount_path(&inner, 0), -EINVAL);
  struct mount *outside = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(outside));
  KT_EXPECT_EQ(t, umount(outside, 0), -EINVAL);
  mntput(outside);
  ns_leave(tr.ns);
  let_releases_run();
}

void t_expire(struct ktest *t) {
  reset();
  struct tree tr;
  KT_ASSERT_TRUE(t, tree_enter(&tr));
  struct mount *m = mounted_at(t, tr.root, tr.d);
  KT_ASSERT_TRUE(t, m != nullptr);
  KT_EXPECT_EQ(t, umount(m, MNT_EXPIRE | MNT_DETACH), -EINVAL);
  KT_EXPECT_EQ(t, umount(m, MNT_EXPIRE | MNT_FORCE), -EINVAL);
  struct mount *held = mntget(m);
  KT_EXPECT_EQ(t, umount(m, MNT_EXPIRE), -EBUSY);
  mntput(held);
  // The first request marks it; any use in between clears the mark.
  KT_EXPECT_EQ(t, umount(m, MNT_EXPIRE), -EAGAIN);
  mntput(mntget(m));
  KT_EXPECT_EQ(t, umount(m, MNT_EXPIRE), -EAGAIN);
  KT_EXPECT_TRUE(t, attached(tr.root, tr.d, m));
  KT_EXPECT_EQ(t, umount(m, MNT_EXPIRE), 0);
  KT_EXPECT_FALSE(t, attached(tr.root, tr.d, m));
  let_releases_run();
  KT_EXPECT_EQ(t, ctl.kills, 1);

  // An expiry list: a pass marks, the next removes what nobody used.
  LIST_HEAD(expiry);
  mark_mounts_for_expiry(&expiry);  // nothing to do
  struct mount *a = mounted_at(t, tr.root, tr.d), *b = mounted_at(t, tr.root, tr.e);
  KT_ASSERT_TRUE(t, a && b);
  mnt_set_expiry(a, &expiry);
  mnt_set_expiry(b, &expiry);
  mark_mounts_for_expiry(&expiry);
  KT_EXPECT_TRUE(t, attached(tr.root, tr.d, a) && attached(tr.root, tr.e, b));
  mntput(mntget(b));  // b is used
  mark_mounts_for_expiry(&expiry);
  KT_EXPECT_FALSE(t, attached(tr.root, tr.d, a));
  KT_EXPECT_TRUE(t, attached(tr.root, tr.e, b));
  KT_EXPECT_TRUE(t, list_is_singular(&expiry));
  mark_mounts_for_expiry(&expiry);
  KT_EXPECT_FALSE(t, attached(tr.root, tr.e, b));
  KT_EXPECT_TRUE(t, list_empty(&expiry));
  let_releases_run();
  KT_EXPECT_EQ(t, ctl.kills, 3);
  ns_leave(tr.ns);
  let_releases_run();
}

void t_callers_root(struct ktest *t) {
  reset();
  struct tree tr;
  KT_ASSERT_TRUE(t, tree_enter(&tr));
  struct task_fs *fs = current_task->fs;
  KT_ASSERT_TRUE(t, fs != nullptr);
  struct path saved = fs->root;
  fs->root = {tr.root, tr.root->mnt_root};
  // Unmounting one's own root switches its instance to read-only instead.
  KT_EXPECT_EQ(t, umount(tr.root, 0), 0);
  KT_EXPECT_TRUE(t, sb_rdonly(tr.root->mnt_sb));
  KT_EXPECT_EQ(t, ctl.reconfigures, 1);
  KT_EXPECT_TRUE(t, tr.root->mnt_ns == tr.ns);
  KT_EXPECT_EQ(t, umount(tr.root, 0), 0);  // read-only already
  KT_EXPECT_EQ(t, ctl.reconfigures, 1);
  KT_EXPECT_EQ(t, umount(tr.root, MNT_EXPIRE), -EINVAL);
  fs->root = saved;
  ns_leave(tr.ns);
  let_releases_run();
  KT_EXPECT_EQ(t, ctl.kills, 1);
}

void t_detach_on_removal(struct ktest *t) {
  reset();
  struct tree tr;
  KT_ASSERT_TRUE(t, tree_enter(&tr));
  struct mount *a = mounted_at(t, tr.root, tr.d);
  KT_ASSERT_TRUE(t, a != nullptr);
  struct mount *b = mounted_at(t, tr.root, tr.d);  // stacked on a
  KT_ASSERT_TRUE(t, b != nullptr);
  detach_mounts(tr.d);
  KT_EXPECT_FALSE(t, attached(tr.root, tr.d, a));
  KT_EXPECT_FALSE(t, d_mountpoint(tr.d));
  KT_EXPECT_EQ(t, tr.ns->mounts, 1u);
  let_releases_run();
  KT_EXPECT_EQ(t, ctl.kills, 2);
  detach_mounts(tr.e);  // nothing there
  ns_leave(tr.ns);
  let_releases_run();
}

void t_unused_submounts(struct ktest *t) {
  reset();
  struct tree tr;
  KT_ASSERT_TRUE(t, tree_enter(&tr));
  // a at d with an automounted submount at a/x, itself with one at x/y.
  struct mount *a = mounted_at(t, tr.root, tr.d);
  KT_ASSERT_TRUE(t, a != nullptr);
  struct dentry *x = mkdir(a->mnt_root, "x");
  struct mount *s = mounted_at(t, a, x, mnt_auto_submount);
  KT_ASSERT_TRUE(t, s != nullptr);
  struct dentry *y = mkdir(s->mnt_root, "y");
  struct mount *s2 = mounted_at(t, s, y, mnt_auto_submount);
  KT_ASSERT_TRUE(t, s2 != nullptr);
  // Still in use: the unmount fails after the unused ones went.
  struct mount *held = mntget(s);
  KT_EXPECT_EQ(t, umount(a, 0), -EBUSY);
  KT_EXPECT_FALSE(t, attached(s, y, s2));
  KT_EXPECT_TRUE(t, attached(a, x, s));
  mntput(held);
  // Unused: removed first, then the unmount goes ahead.
  KT_EXPECT_EQ(t, umount(a, 0), 0);
  KT_EXPECT_FALSE(t, attached(tr.root, tr.d, a));
  let_releases_run();
  KT_EXPECT_EQ(t, ctl.kills, 3);
  ns_leave(tr.ns);
  let_releases_run();
}

void t_finish_automount(struct ktest *t) {
  reset();
  struct tree tr;
  KT_ASSERT_TRUE(t, tree_enter(&tr));
  struct path at_d = {tr.root, tr.d};
  KT_EXPECT_EQ(t, mount_finish_automount(nullptr, &at_d), 0);
  KT_EXPECT_EQ(t, mount_finish_automount((struct mount *)ERR_PTR(-ENOMEM), &at_d), -ENOMEM);
  // The path's own instance at the path's dentry: a loop.
  struct mount *loop = mount_clone(tr.root, tr.d, CL_PRIVATE);
  KT_ASSERT_TRUE(t, !IS_ERR(loop));
  KT_EXPECT_EQ(t, mount_finish_automount(mntget(loop), &at_d), -ELOOP);
  // A new instance: attached as an automounted submount, the caller's
  // reference given back.
  struct mount *m = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  KT_EXPECT_EQ(t, mount_finish_automount(mntget(m), &at_d), 0);
  KT_EXPECT_TRUE(t, attached(tr.root, tr.d, m));
  KT_EXPECT_TRUE(t, m->mnt_flags & mnt_auto_submount);
  KT_EXPECT_EQ(t, m->mnt_count, 1);
  // Someone else was first: the new one is discarded.
  struct mount *late = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(late));
  KT_EXPECT_EQ(t, mount_finish_automount(mntget(late), &at_d), 0);
  KT_EXPECT_TRUE(t, attached(tr.root, tr.d, m));
  let_releases_run();
  KT_EXPECT_EQ(t, ctl.kills, 1);  // the late one
  ns_leave(tr.ns);
  let_releases_run();
  KT_EXPECT_EQ(t, ctl.kills, 3);
}

void t_dissolve_anonymous(struct ktest *t) {
  reset();
  struct mount *root = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(root));
  // A mount in a real namespace is left alone.
  static struct mount_namespace named;
  named.seq = 1;
  root->mnt_ns = &named;
  mount_dissolve_on_fput(root);
  KT_EXPECT_TRUE(t, root->mnt_ns == &named);
  root->mnt_ns = nullptr;
  // An anonymous one (seq 0) is unmounted and freed.
  struct mount_namespace *anon = (struct mount_namespace *)kzalloc(sizeof(*anon), GFP_KERNEL);
  KT_ASSERT_TRUE(t, anon != nullptr);
  INIT_LIST_HEAD(&anon->list);
  init_waitqueue_head(&anon->poll);
  anon->user_ns = get_user_ns(&init_user_ns);
  anon->root = root;
  anon->mounts = 1;
  root->mnt_ns = anon;
  list_add(&root->mnt_list, &anon->list);
  mntget(root);  // the tree's reference; the first one is the file's
  mount_dissolve_on_fput(root);
  KT_EXPECT_TRUE(t, root->mnt_ns == nullptr);
  // The file's reference is the last one.
  mntput(root);
  let_releases_run();
  KT_EXPECT_EQ(t, ctl.kills, 1);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_busy_and_lazy),
    KTEST_CASE(t_expire),
    KTEST_CASE(t_callers_root),
    KTEST_CASE(t_detach_on_removal),
    KTEST_CASE(t_unused_submounts),
    KTEST_CASE(t_finish_automount),
    KTEST_CASE(t_dissolve_anonymous),
};

} // namespace

KTEST_SUITE(umount, cases);
