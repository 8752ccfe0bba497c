// Tests of path names and the per-task filesystem context (d_path and its
// markers, roots that hide the path, detached and escaped mounts, the
// working-directory call, the dentry-only builders, unshare and root
// replacement), of single-name lookups, moving across mounts, reading
// link bodies, and the unmount calls.
#include "walkfs.h"

#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs_struct.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/string.h"
#include "../../kernel/tasks/tests/task_test_util.h"

using namespace walkfs;

namespace {

constexpr unsigned long UADDR = 0x40000000;
char text_buf[4096];

} // namespace

// d_path: relative to the caller's root, with " (deleted)" for a removed
// entry; from the namespace root when the caller's root does not reach the
// path; from the root of a detached tree; "/" for an escaped dentry.
static void t_d_path(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *dir = mkdir(w.root, "dir");
  struct dentry *sub = mkdir(dir, "sub");
  struct dentry *gone = mkfile(dir, "gone");
  struct dentry *jail = mkdir(w.root, "jail");
  struct mount *loose = new_mount();
  KT_ASSERT_TRUE(t, sub && gone && jail && !IS_ERR(loose));
  struct dentry *lf = mkfile(loose->mnt_root, "lf");
  char *buf = text_buf;
  struct path p = {w.mnt, sub};
  KT_EXPECT_STREQ(t, d_path(&p, buf, 4096), "/dir/sub");
  p.dentry = w.root;
  KT_EXPECT_STREQ(t, d_path(&p, buf, 4096), "/");
  KT_EXPECT_EQ(t, PTR_ERR(d_path(&p, buf, 1)), -ENAMETOOLONG);
  p.dentry = sub;
  KT_EXPECT_EQ(t, PTR_ERR(d_path(&p, buf, 8)), -ENAMETOOLONG);
  KT_EXPECT_STREQ(t, d_path(&p, buf, 9), "/dir/sub");

  // Removed while held: the marker.
  struct path gp;
  KT_ASSERT_EQ(t, kern_path("dir/gone", 0, &gp), 0);
  d_delete(gp.dentry);
  KT_EXPECT_STREQ(t, d_path(&gp, buf, 4096), "/dir/gone (deleted)");
  KT_EXPECT_STREQ(t, dentry_path_deleted(gp.dentry, buf, 4096), "/dir/gone//deleted");
  path_put(&gp);
  dput(gone);  // its pin: the instance cannot find it any more

  // The caller's root moved below: the namespace root names the path.
  struct path jp = {w.mnt, jail};
  fs_struct_set_root(current_task->fs, &jp);
  p.dentry = sub;
  KT_EXPECT_STREQ(t, d_path(&p, buf, 4096), "/dir/sub");
  KT_EXPECT_TRUE(t, d_path_under_root(&p, &jp, buf, 4096) == nullptr);
  struct path wr = {w.mnt, w.root};
  KT_EXPECT_STREQ(t, d_path_under_root(&p, &wr, buf, 4096), "/dir/sub");
  KT_EXPECT_STREQ(t, d_path_absolute(&p, buf, 4096), "/dir/sub");

  // A tree in no namespace is named from its own root.
  struct path lp = {loose, lf};
  KT_EXPECT_STREQ(t, d_path(&lp, buf, 4096), "/lf");
  KT_EXPECT_EQ(t, PTR_ERR(d_path_absolute(&lp, buf, 4096)), -EINVAL);
  mntput(loose);

  // A mount of a subtree, asked for a dentry outside it.
  struct path dp = {w.mnt, dir};
  struct mount *part = mount_clone_internal(&dp);
  KT_ASSERT_TRUE(t, !IS_ERR(part));
  struct path ep = {part, w.root};
  KT_EXPECT_STREQ(t, d_path(&ep, buf, 4096), "/");
  ep.dentry = sub;
  KT_EXPECT_STREQ(t, d_path(&ep, buf, 4096), "/sub");
  mntput(part);
}

// The working-directory call: the text with its zero, -ERANGE one byte
// short, "(unreachable)" before a directory outside the root, -ENOENT for
// a removed directory.
static void t_getcwd(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *dir = mkdir(w.root, "dir");
  struct dentry *sub = mkdir(dir, "sub");
  struct dentry *jail = mkdir(w.root, "jail");
  struct dentry *doomed = mkdir(w.root, "doomed");
  KT_ASSERT_TRUE(t, sub && jail && doomed);
  ktest_user_window uw(t, UADDR);
  if (!uw) return;
  char *k = &uw.obj<char>(0);
  struct task_fs *fs = current_task->fs;
  struct path p = {w.mnt, sub};
  fs_struct_set_pwd(fs, &p);
  KT_EXPECT_EQ(t, task_test::syscall(183, UADDR, 9), 9);
  KT_EXPECT_STREQ(t, k, "/dir/sub");
  KT_EXPECT_EQ(t, task_test::syscall(183, UADDR, 8), -ERANGE);
  KT_EXPECT_EQ(t, task_test::syscall(183, 0xc0000000, 100), -EFAULT);
  struct path jp = {w.mnt, jail};
  fs_struct_set_root(fs, &jp);
  KT_EXPECT_EQ(t, task_test::syscall(183, UADDR, 100), 22);
  KT_EXPECT_STREQ(t, k, "(unreachable)/dir/sub");
  struct path rp = {w.mnt, w.root};
  fs_struct_set_root(fs, &rp);
  struct path dp = {w.mnt, doomed};
  fs_struct_set_pwd(fs, &dp);
  d_delete(doomed);
  KT_EXPECT_EQ(t, task_test::syscall(183, UADDR, 100), -ENOENT);
  fs_struct_set_pwd(fs, &rp);
  dput(doomed);
}

// The builders that need no mount: dentry paths, dynamic names and the
// deleted name of pseudo files.
static void t_dentry_texts(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *dir = mkdir(w.root, "dir");
  struct dentry *name = mkfile(dir, "name");
  KT_ASSERT_TRUE(t, name);
  char *buf = text_buf;
  KT_EXPECT_EQ(t, PTR_ERR(dentry_path_raw(w.root, buf, 1)), -ENAMETOOLONG);
  KT_EXPECT_STREQ(t, dentry_path_raw(w.root, buf, 2), "/");
  KT_EXPECT_STREQ(t, dentry_path_raw(name, buf, 4096), "/dir/name");
  KT_EXPECT_STREQ(t, dentry_path_raw(name, buf, 10), "/dir/name");
  KT_EXPECT_EQ(t, PTR_ERR(dentry_path_raw(name, buf, 9)), -ENAMETOOLONG);
  KT_EXPECT_STREQ(t, dentry_path_deleted(name, buf, 4096), "/dir/name");
  static const char sixty_three[] = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijk";
  static_assert(sizeof(sixty_three) == 64);
  KT_EXPECT_STREQ(t, dynamic_dname(name, buf, 4096, "%s", sixty_three), sixty_three);
  KT_EXPECT_EQ(t, PTR_ERR(dynamic_dname(name, buf, 4096, "%sl", sixty_three)), -ENAMETOOLONG);
  KT_EXPECT_EQ(t, PTR_ERR(dynamic_dname(name, buf, 10, "pipe:[%d]", 123)), -ENAMETOOLONG);
  KT_EXPECT_STREQ(t, dynamic_dname(name, buf, 11, "pipe:[%d]", 123), "pipe:[123]");
  KT_EXPECT_STREQ(t, d_name_deleted_simple(name, buf, 16), "/name (deleted)");
  KT_EXPECT_EQ(t, PTR_ERR(d_name_deleted_simple(name, buf, 15)), -ENAMETOOLONG);
}

// The context: unshare by the only user frees the old record after
// installing the copy; a shared record stays for its other user; the
// system's root is replaced in every context that uses it.
static void t_task_context(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *marker = mkdir(w.root, "marker");
  struct dentry *newroot = mkdir(w.root, "newroot");
  KT_ASSERT_TRUE(t, marker && newroot);
  struct task_struct *me = current_task;
  struct task_fs *shared = me->fs;
  // A private record first, then one whose last user unshares.
  KT_ASSERT_EQ(t, unshare_fs_struct(), 0);
  struct task_fs *own = me->fs;
  KT_EXPECT_NE(t, own, shared);
  KT_EXPECT_EQ(t, own->users, 1);
  KT_EXPECT_EQ(t, own->umask, shared->umask);
  struct path mp = {w.mnt, marker};
  fs_struct_set_pwd(own, &mp);
  s32 before = marker->d_count;
  KT_ASSERT_EQ(t, unshare_fs_struct(), 0);
  KT_EXPECT_NE(t, me->fs, own);
  KT_EXPECT_EQ(t, marker->d_count, before);  // the copy's reference, the freed record's gone
  // Two users: the record stays.
  struct task_fs *second = me->fs;
  second->users++;
  KT_ASSERT_EQ(t, unshare_fs_struct(), 0);
  KT_EXPECT_EQ(t, marker->d_count, before + 1);
  KT_EXPECT_EQ(t, second->users, 1);
  fs_struct_free(second);
  KT_EXPECT_EQ(t, marker->d_count, before);

  // Root replacement, on a root only this task's record uses.
  struct task_fs *mine = me->fs;
  fs_struct_set_root(mine, &mp);
  fs_struct_set_pwd(mine, &mp);
  struct path nr = {w.mnt, newroot};
  s32 marker_refs = marker->d_count, new_refs = newroot->d_count;
  fs_struct_replace_root_refs(&mp, &nr);
  KT_EXPECT_EQ(t, mine->root.dentry, newroot);
  KT_EXPECT_EQ(t, mine->pwd.dentry, newroot);
  KT_EXPECT_EQ(t, newroot->d_count, new_refs + 2);
  KT_EXPECT_EQ(t, marker->d_count, marker_refs - 2);
  // The test leaves with the record it started with.
  task_lock(me);
  shared->users++;
  me->fs = shared;
  task_unlock(me);
  fs_struct_free(mine);
  KT_EXPECT_EQ(t, current_umask(), shared->umask);
}

// Single names: refused shapes, cached and uncached results, cached
// negatives answered without the filesystem.
static void t_single_names(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *dir = mkdir(w.root, "dir");
  struct dentry *f = mkfile(dir, "f");
  KT_ASSERT_TRUE(t, f && hidden_file(dir, "hid"));
  struct inode *di = d_inode(dir);
  inode_lock(di);
  struct {
    const char *name;
    int len;
  } const refused[] = {{"a/b", 3}, {"", 0}, {".", 1}, {"..", 2}, {"a\0b", 3}};
  for (const auto &c : refused) KT_EXPECT_EQ(t, PTR_ERR(lookup_one_len(c.name, dir, c.len)), -EACCES);
  struct dentry *d = lookup_one_len("f", dir, 1);
  KT_EXPECT_EQ(t, d, f);
  dput(d);
  KT_EXPECT_TRUE(t, try_lookup_one_len("hid", dir, 3) == nullptr);
  unsigned int lookups = ctl.lookups;
  d = lookup_one_len("hid", dir, 3);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  KT_EXPECT_TRUE(t, d_is_positive(d));
  KT_EXPECT_EQ(t, ctl.lookups, lookups + 1);
  dput(d);
  d = try_lookup_one_len("hid", dir, 3);
  KT_EXPECT_TRUE(t, !IS_ERR_OR_NULL(d));
  dput(d);
  inode_unlock(di);

  d = lookup_one_len_unlocked("nothing", dir, 7);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  KT_EXPECT_TRUE(t, d_is_negative(d));
  dput(d);
  lookups = ctl.lookups;
  KT_EXPECT_EQ(t, PTR_ERR(lookup_positive_unlocked("nothing", dir, 7)), -ENOENT);
  KT_EXPECT_EQ(t, ctl.lookups, lookups);
  d = lookup_positive_unlocked("f", dir, 1);
  KT_EXPECT_EQ(t, d, f);
  dput(d);
  // No search permission: refused before any lookup.
  int err = 1;
  di->i_mode = S_IFDIR | 0700;
  as(1001, 1001, 1001, 0, [&] { err = (int)PTR_ERR(lookup_one_len_unlocked("f", dir, 1)); });
  KT_EXPECT_EQ(t, err, -EACCES);
}

// Moving across mounts, and the "pts" beside a multiplexer node.
static void t_follow(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *m = mkdir(w.root, "m");
  struct dentry *ptmx = mkfile(w.root, "ptmx");
  struct dentry *pts = mkdir(w.root, "pts");
  struct mount *a = new_mount(), *b = new_mount();
  KT_ASSERT_TRUE(t, m && ptmx && pts && !IS_ERR(a) && !IS_ERR(b));
  KT_ASSERT_EQ(t, attach(a, w.mnt, m), 0);
  KT_ASSERT_EQ(t, attach(b, a, a->mnt_root), 0);  // stacked on a's root
  struct path p = {w.mnt, m};
  path_get(&p);
  KT_EXPECT_EQ(t, follow_down_one(&p), 1);
  KT_EXPECT_TRUE(t, p.mnt == a && p.dentry == a->mnt_root);
  KT_EXPECT_EQ(t, follow_down_one(&p), 1);
  KT_EXPECT_TRUE(t, p.mnt == b && p.dentry == b->mnt_root);
  KT_EXPECT_EQ(t, follow_down_one(&p), 0);
  KT_EXPECT_EQ(t, follow_up(&p), 1);
  KT_EXPECT_TRUE(t, p.mnt == a && p.dentry == a->mnt_root);
  KT_EXPECT_EQ(t, follow_up(&p), 1);
  KT_EXPECT_TRUE(t, p.mnt == w.mnt && p.dentry == m);
  KT_EXPECT_EQ(t, follow_down(&p), 0);
  KT_EXPECT_TRUE(t, p.mnt == b && p.dentry == b->mnt_root);
  path_put(&p);
  p = {w.mnt, w.root};
  path_get(&p);
  KT_EXPECT_EQ(t, follow_up(&p), 0);
  path_put(&p);

  struct mount *c = new_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(c));
  KT_ASSERT_EQ(t, attach(c, w.mnt, pts), 0);
  p = {w.mnt, ptmx};
  path_get(&p);
  KT_EXPECT_EQ(t, devpts_find_pts_dir(&p), 0);
  KT_EXPECT_TRUE(t, p.mnt == c && p.dentry == c->mnt_root);
  path_put(&p);
  p = {a, a->mnt_root};
  path_get(&p);
  KT_EXPECT_EQ(t, devpts_find_pts_dir(&p), -ENOENT);
  path_put(&p);
}

// Reading link bodies: a 10-byte body into a 4-byte buffer copies 4; a
// directory is no link; a page-cache body reads the same way.
static void t_readlink(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *l = symlink(w.root, "l", "0123456789");
  struct dentry *pl = page_link(w.root, "pl", "abcdef", 6);
  struct dentry *dir = mkdir(w.root, "dir");
  KT_ASSERT_TRUE(t, l && pl && dir);
  ktest_user_window uw(t, UADDR);
  if (!uw) return;
  char *k = &uw.obj<char>(0);
  char __user *u = (char __user *)UADDR;
  memset(k, 'x', 32);
  KT_EXPECT_EQ(t, vfs_readlink(l, u, 4), 4);
  KT_EXPECT_TRUE(t, !memcmp(k, "0123x", 5));
  KT_EXPECT_EQ(t, vfs_readlink(l, u, 32), 10);
  KT_EXPECT_EQ(t, vfs_readlink(pl, u, 32), 6);
  KT_EXPECT_TRUE(t, !memcmp(k, "abcdef", 6));
  KT_EXPECT_EQ(t, page_readlink(pl, u, 3), 3);
  KT_EXPECT_EQ(t, vfs_readlink(dir, u, 32), -EINVAL);
  KT_EXPECT_EQ(t, vfs_readlink(l, (char __user *)0xc0000000, 32), -EFAULT);
  struct link_done done = {};
  KT_EXPECT_EQ(t, PTR_ERR(vfs_get_link(dir, &done)), -EINVAL);
  KT_EXPECT_STREQ(t, vfs_get_link(l, &done), "0123456789");
  link_done_run(&done);
}

// The unmount calls: bad flags, a path that is no mount's root, success.
static void t_umount_calls(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *m = mkdir(w.root, "m");
  struct dentry *n = mkdir(w.root, "n");
  struct mount *a = new_mount(), *b = new_mount();
  KT_ASSERT_TRUE(t, m && n && !IS_ERR(a) && !IS_ERR(b));
  struct dentry *inner = mkdir(a->mnt_root, "inner");
  KT_ASSERT_TRUE(t, inner && symlink(w.root, "lm", "m"));
  KT_ASSERT_EQ(t, attach(a, w.mnt, m), 0);
  KT_ASSERT_EQ(t, attach(b, w.mnt, n), 0);
  ktest_user_window uw(t, UADDR);
  if (!uw) return;
  char *k = &uw.obj<char>(0);
  strscpy(k, "m", 64);
  strscpy(k + 64, "m/inner", 64);
  strscpy(k + 128, "lm", 64);
  strscpy(k + 192, "n", 64);
  KT_EXPECT_EQ(t, task_test::syscall(52, UADDR, 16), -EINVAL);
  KT_EXPECT_EQ(t, task_test::syscall(52, UADDR + 64, 0), -EINVAL);
  KT_EXPECT_EQ(t, task_test::syscall(52, UADDR + 128, UMOUNT_NOFOLLOW), -EINVAL);  // the link itself
  KT_EXPECT_EQ(t, task_test::syscall(52, UADDR + 128, 0), 0);                      // followed to m
  struct path p;
  KT_ASSERT_EQ(t, kern_path("m", 0, &p), 0);
  KT_EXPECT_EQ(t, p.mnt, w.mnt);  // a is gone
  path_put(&p);
  KT_EXPECT_EQ(t, task_test::syscall(22, UADDR + 192), 0);
  KT_EXPECT_EQ(t, task_test::syscall(22, UADDR + 192), -EINVAL);  // now the root of nothing
  settle();
}

static const struct ktest_case paths_cases[] = {
    KTEST_CASE(t_d_path),       KTEST_CASE(t_getcwd), KTEST_CASE(t_dentry_texts), KTEST_CASE(t_task_context),
    KTEST_CASE(t_single_names), KTEST_CASE(t_follow), KTEST_CASE(t_readlink),     KTEST_CASE(t_umount_calls),
};
KTEST_SUITE(paths, paths_cases);
