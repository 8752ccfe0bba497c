// Mounts on the toy filesystem: counting with the final release deferred
// out of the caller, mounts inside a namespace, kernel mounts, stacking on
// a mountpoint, the graft rules, write access and read-only state, the
// timestamp warning, copying trees, and the boot words that size the
// hash tables.
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seqcount.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"
#include "nolvo/task_work.h"
#include "toyfs.h"
#include "../mount_internal.h"
#include "../../kernel/tasks/tests/task_test_util.h"

using namespace toyfs;

namespace {

// The instance's kill, and which task ran it.
struct task_struct *killer_task;
void note_killer(struct super_block *sb) { killer_task = current_task; }

void t_counting(struct ktest *t) {
  reset();
  struct mount *a = toyfs::mount(0, "src"), *b = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
  KT_EXPECT_EQ(t, a->mnt_count, 1);
  KT_EXPECT_STREQ(t, a->mnt_devname, "src");
  KT_EXPECT_STREQ(t, b->mnt_devname, "none");
  KT_EXPECT_GE(t, a->mnt_id, 0);
  KT_EXPECT_NE(t, a->mnt_id, b->mnt_id);
  KT_EXPECT_TRUE(t, a->mnt_parent == a && a->mnt_mountpoint == a->mnt_root);
  KT_EXPECT_TRUE(t, a->mnt_root == a->mnt_sb->s_root);
  KT_EXPECT_TRUE(t, list_is_singular(&a->mnt_sb->s_mount_list));
  mntget(a);
  KT_EXPECT_EQ(t, a->mnt_count, 2);
  mntput(a);
  KT_EXPECT_EQ(t, a->mnt_count, 1);
  // A context without a tree makes no mount.
  struct fs_context *fc = fs_context_for_mount(&toy_type, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(fc));
  KT_EXPECT_EQ(t, PTR_ERR(vfs_create_mount(fc)), -EINVAL);
  put_fs_context(fc);
  KT_EXPECT_EQ(t, PTR_ERR(vfs_kern_mount(nullptr, 0, nullptr, nullptr)), -EINVAL);
  mntput(a);
  mntput(b);
  let_releases_run();
  KT_EXPECT_EQ(t, ctl.kills, 2);

  // Kernel mounts: internal, never released by a put while marked, and
  // released at once by kern_unmount.
  struct mount *k = kern_mount(&toy_type);
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  KT_EXPECT_TRUE(t, k->mnt_ns == MNT_NS_INTERNAL);
  KT_EXPECT_TRUE(t, k->mnt_flags & mnt_internal);
  KT_EXPECT_STREQ(t, k->mnt_devname, "toyfs");
  mntget(k);
  mntput(k);
  KT_EXPECT_EQ(t, k->mnt_count, 1);
  kern_unmount(k);
  KT_EXPECT_EQ(t, ctl.kills, 3);
  let_releases_run();
}

void t_put_inside_namespace(struct ktest *t) {
  reset();
  struct mount *m = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  // The namespace's reference: a put to 0 does not release the mount.
  static struct mount_namespace ns;
  m->mnt_ns = &ns;
  mntput(m);
  KT_EXPECT_EQ(t, m->mnt_count, 0);
  KT_EXPECT_EQ(t, m->mnt_flags & mnt_dying, 0u);
  let_releases_run();
  KT_EXPECT_EQ(t, ctl.kills, 0);
  // Out of the namespace, its last put releases it.
  m->mnt_ns = nullptr;
  mntget(m);
  mntput(m);
  let_releases_run();
  KT_EXPECT_EQ(t, ctl.kills, 1);
}

struct mount *put_by_thread;
void put_from_thread(void *) { mntput(put_by_thread); }

void t_last_put_deferral(struct ktest *t) {
  reset();
  ctl.put_super_hook = note_killer;
  // A kernel thread's last put: the release runs later from the delayed work.
  struct mount *m = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  put_by_thread = m;
  background bg;
  bg.start(put_from_thread, nullptr);
  bg.wait();
  KT_EXPECT_TRUE(t, task_test::run_until([] { return ctl.kills == 1; }));
  KT_EXPECT_TRUE(t, killer_task && killer_task != bg.task && killer_task != current_task);
  KT_EXPECT_TRUE(t, killer_task && (killer_task->flags & PF_WQ_WORKER));

  // A user task's last put: queued on the task, run before it returns to
  // user space (here: when it runs its task work).
  m = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct task_struct *cur = current_task;
  unsigned int saved = cur->flags;
  cur->flags &= ~PF_KTHREAD;
  mntput(m);
  KT_EXPECT_TRUE(t, task_work_pending(cur));
  schedule_timeout_uninterruptible(2);
  KT_EXPECT_EQ(t, ctl.kills, 1);
  task_work_run_all();
  cur->flags = saved;
  KT_EXPECT_EQ(t, ctl.kills, 2);
  KT_EXPECT_TRUE(t, killer_task == cur);
  let_releases_run();
}

// ---- trees --------------------------------------------------------------------------------------

void t_stacked_mounts(struct ktest *t) {
  reset();
  struct mount *root = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(root));
  struct dentry *d = mkdir(root->mnt_root, "d");
  KT_ASSERT_TRUE(t, d != nullptr);
  struct mount_namespace *ns = ns_enter(root);
  KT_ASSERT_TRUE(t, ns != nullptr);
  struct mount *a = toyfs::mount(), *b = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
  KT_EXPECT_EQ(t, attach(a, root, d), 0);
  // A second mount on the same directory goes on top of the first.
  KT_EXPECT_EQ(t, attach(b, root, d), 0);
  KT_EXPECT_TRUE(t, a->mnt_parent == root && a->mnt_mountpoint == d);
  KT_EXPECT_TRUE(t, b->mnt_parent == a && b->mnt_mountpoint == a->mnt_root);
  KT_EXPECT_TRUE(t, a->mnt_ns == ns && b->mnt_ns == ns);
  KT_EXPECT_EQ(t, ns->mounts, 3u);
  KT_EXPECT_EQ(t, ns->pending_mounts, 0u);
  KT_EXPECT_TRUE(t, mount_hash_lookup_child(root, d) == a);
  struct path at_d = {root, d};
  struct mount *found = mount_lookup_covering(&at_d);
  KT_EXPECT_TRUE(t, found == a);
  mntput(found);
  struct path at_a = {a, a->mnt_root};
  found = mount_lookup_covering(&at_a);
  KT_EXPECT_TRUE(t, found == b);
  mntput(found);
  KT_EXPECT_TRUE(t, path_is_mountpoint(&at_d));
  KT_EXPECT_TRUE(t, mount_is_local_mountpoint(d));
  struct path top = {b, b->mnt_root}, ns_root = {root, root->mnt_root};
  KT_EXPECT_TRUE(t, path_is_under(&top, &ns_root));
  KT_EXPECT_FALSE(t, path_is_under(&ns_root, &top));
  // A lookup made under a stale sequence value is retried.
  u32 seq = seqcount_read_begin(&mount_seq);
  mount_seq_write_begin();
  mount_seq_write_end();
  KT_EXPECT_EQ(t, mount_ref_from_lockless(a, seq), MOUNT_REF_RETRY);
  KT_EXPECT_EQ(t, a->mnt_count, 2);  // the tree's and b's
  ns_leave(ns);
  let_releases_run();
  KT_EXPECT_EQ(t, ctl.kills, 3);
}

void t_graft_rules(struct ktest *t) {
  reset();
  struct mount *root = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(root));
  struct dentry *root_dentry = root->mnt_root;
  struct dentry *d = mkdir(root_dentry, "d"), *f = mkfile(root_dentry, "f"), *g = mkfile(root_dentry, "g");
  KT_ASSERT_TRUE(t, d && f && g);
  struct mount_namespace *ns = ns_enter(root);
  KT_ASSERT_TRUE(t, ns != nullptr);
  struct mount *outside = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(outside));

  struct graft_case {
    const char *what;
    struct dentry *source;  // a bind of root at it; null: a new instance
    struct mount *parent;
    struct dentry *at;
    int result;
  };
  const graft_case cases[] = {
      {"instance onto a file", nullptr, root, f, -ENOTDIR},
      {"directory onto a file", d, root, f, -ENOTDIR},
      {"instance onto its own root", root_dentry, root, root_dentry, -EBUSY},
      {"its subtree onto its own root", d, root, root_dentry, -EBUSY},
      {"parent outside the namespace", nullptr, outside, outside->mnt_root, -EINVAL},
      {"file onto a file", g, root, f, 0},
      {"directory onto a directory", d, root, d, 0},
  };
  for (const graft_case &c : cases) {
    struct mount *m = c.source ? mount_clone(root, c.source, CL_PRIVATE) : toyfs::mount();
    KT_ASSERT_TRUE(t, !IS_ERR(m));
    int r = attach(m, c.parent, c.at);
    if (!KT_EXPECT_EQ(t, r, c.result)) ktest_note("%s", c.what);
    if (r) mntput(m);
  }
  mntput(outside);
  ns_leave(ns);
  let_releases_run();
  KT_EXPECT_EQ(t, ctl.kills, ctl.fills);
}

void t_write_access(struct ktest *t) {
  reset();
  struct mount *m = toyfs::mount(), *ro = toyfs::mount(SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(m) && !IS_ERR(ro));
  struct super_block *sb = m->mnt_sb;
  KT_EXPECT_EQ(t, mnt_want_write(ro), -EROFS);
  KT_EXPECT_EQ(t, mnt_clone_write(ro), -EROFS);
  KT_EXPECT_EQ(t, ro->mnt_writers, 0);
  KT_ASSERT_EQ(t, mnt_want_write(m), 0);
  KT_EXPECT_EQ(t, m->mnt_writers, 1);
  // One mount read-only: refused while it has a writer, and nothing stays blocked.
  KT_EXPECT_EQ(t, mount_make_readonly(m), -EBUSY);
  KT_EXPECT_EQ(t, m->mnt_flags & (mnt_readonly | mnt_write_blocked), 0u);
  // The instance's switch: refused the same way.
  KT_EXPECT_EQ(t, mounts_prepare_readonly(sb), -EBUSY);
  KT_EXPECT_EQ(t, sb->s_ro_switching, 0);
  KT_EXPECT_EQ(t, m->mnt_flags & mnt_write_blocked, 0u);
  mnt_drop_write(m);
  KT_EXPECT_EQ(t, m->mnt_writers, 0);
  KT_EXPECT_EQ(t, mount_make_readonly(m), 0);
  KT_EXPECT_TRUE(t, __mnt_is_readonly(m));
  KT_EXPECT_EQ(t, mnt_want_write(m), -EROFS);
  mount_make_writable(m);
  // In the middle of the switch, new write access is refused.
  KT_EXPECT_EQ(t, mounts_prepare_readonly(sb), 0);
  KT_EXPECT_EQ(t, sb->s_ro_switching, 1);
  KT_EXPECT_EQ(t, mnt_want_write(m), -EROFS);
  KT_EXPECT_EQ(t, mount_want_write_nofreeze(m), -EROFS);
  sb->s_ro_switching = 0;
  KT_EXPECT_EQ(t, mount_want_write_nofreeze(m), 0);
  mount_drop_write_nofreeze(m);
  // Set-id programs: never from a mount outside the caller's namespace.
  KT_EXPECT_FALSE(t, mount_may_suid(m));
  mntput(m);
  mntput(ro);
  let_releases_run();
}

void t_timestamp_warning(struct ktest *t) {
  reset();
  struct mount *m = toyfs::mount(), *ro = toyfs::mount(SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(m) && !IS_ERR(ro));
  struct path where = {m, m->mnt_root};
  ktest_capture_buffer<2048> log;
  // The full range: nothing to say.
  log.start();
  mount_warn_timestamp_expiry(&where, m);
  log.stop();
  KT_EXPECT_FALSE(t, log.has("supports timestamps"));
  // Times end a second short of 30 years from now.
  s64 end = ktime_get_real_seconds() + 946080000LL - 1;
  struct tm tm;
  time64_to_tm(end, 0, &tm);
  char want[80];
  snprintf(want, sizeof(want), "supports timestamps until %04ld (0x%llx)", tm.tm_year + 1900L, (unsigned long long)end);
  m->mnt_sb->s_time_max = end;
  ro->mnt_sb->s_time_max = end;
  log.start();
  mount_warn_timestamp_expiry(&where, m);
  mount_warn_timestamp_expiry(&where, ro);  // read-only: silent
  static struct mount_namespace ns;
  m->mnt_ns = &ns;
  mount_warn_timestamp_expiry(&where, m);
  m->mnt_ns = nullptr;
  log.stop();
  KT_EXPECT_EQ(t, log.count(want), 2u);
  KT_EXPECT_TRUE(t, log.has("toyfs filesystem being mounted at "));
  KT_EXPECT_TRUE(t, log.has("toyfs filesystem being remounted at "));
  mntput(m);
  mntput(ro);
  let_releases_run();
}

// The mounts of a tree, counted.
unsigned int tree_size(struct mount *m) {
  unsigned int n = 0;
  for (struct mount *p = m; p; p = next_mnt(p, m)) n++;
  return n;
}

void t_copy_tree(struct ktest *t) {
  reset();
  struct mount *root = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(root));
  struct dentry *d = mkdir(root->mnt_root, "d");
  KT_ASSERT_TRUE(t, d != nullptr);
  struct mount_namespace *ns = ns_enter(root);
  KT_ASSERT_TRUE(t, ns != nullptr);
  // root/d: a, with a/e: b (unbindable) and a/f: c.
  struct mount *a = toyfs::mount(), *b = toyfs::mount(), *c = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c));
  struct dentry *e = mkdir(a->mnt_root, "e"), *f = mkdir(a->mnt_root, "f");
  KT_ASSERT_TRUE(t, e && f);
  KT_EXPECT_EQ(t, attach(a, root, d), 0);
  KT_EXPECT_EQ(t, attach(b, a, e), 0);
  KT_EXPECT_EQ(t, attach(c, a, f), 0);
  b->mnt_flags |= mnt_unbindable;

  mount_tree_lock();
  struct mount *copy = mount_copy_tree(a, a->mnt_root, CL_PRIVATE);
  mount_tree_unlock();
  KT_ASSERT_TRUE(t, !IS_ERR(copy));
  KT_EXPECT_EQ(t, tree_size(copy), 2u);  // the unbindable one is left out
  KT_EXPECT_TRUE(t, copy->mnt_sb == a->mnt_sb && copy->mnt_mountpoint == d);
  mount_drop_tree(copy);
  mount_tree_lock();
  copy = mount_copy_tree(a, a->mnt_root, CL_PRIVATE | CL_COPY_UNBINDABLE);
  mount_tree_unlock();
  KT_ASSERT_TRUE(t, !IS_ERR(copy));
  KT_EXPECT_EQ(t, tree_size(copy), 3u);
  mount_drop_tree(copy);
  // Unbindable and locked: it may be neither copied nor left out.
  b->mnt_flags |= mnt_locked;
  mount_tree_lock();
  KT_EXPECT_EQ(t, PTR_ERR(mount_copy_tree(a, a->mnt_root, CL_PRIVATE)), -EPERM);
  // An unbindable top is refused.
  KT_EXPECT_EQ(t, PTR_ERR(mount_copy_tree(b, b->mnt_root, CL_PRIVATE)), -EINVAL);
  mount_tree_unlock();
  b->mnt_flags &= ~(mnt_locked | mnt_unbindable);
  ns_leave(ns);
  let_releases_run();
  KT_EXPECT_EQ(t, ctl.kills, 4);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_counting),
    KTEST_CASE(t_put_inside_namespace),
    KTEST_CASE(t_last_put_deferral),
    KTEST_CASE(t_stacked_mounts),
    KTEST_CASE(t_graft_rules),
    KTEST_CASE(t_write_access),
    KTEST_CASE(t_timestamp_warning),
    KTEST_CASE(t_copy_tree),
};

// The boot words size the two hash tables (rounded up to powers of two).
void t_hash_words(struct ktest *t) {
  KT_EXPECT_EQ(t, mount_hash_buckets(), 512u);
  KT_EXPECT_EQ(t, mountpoint_hash_buckets(), 32u);
}

const struct ktest_case hash_cases[] = {
    KTEST_CASE(t_hash_words),
};

} // namespace

KTEST_SUITE(mounts, cases);
KTEST_SUITE_CONFIGURED(mount_hash_words, hash_cases);
KTEST_CONFIG(mount_hash_words, "small", "", "mhash_entries=300 mphash_entries=20");
