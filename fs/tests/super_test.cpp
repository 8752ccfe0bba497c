// Superblocks on the toy filesystem: how the tree-getting helpers share
// instances, sget_fc against an instance being shut down, freezing and
// thawing with their failures, the freeze of an instance that never got
// set up, reconfiguration and the read-only switch, the emergency remount
// and thaw, the shrinker, private backing devices, the legacy entry and
// the user namespace that owns a shared instance.
#include "nolvo/backing-dev.h"
#include "nolvo/errno.h"
#include "nolvo/kdev_t.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/shrinker.h"
#include "nolvo/sprintf.h"
#include "nolvo/sscanf.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"
#include "nolvo/workqueue.h"
#include "toyfs.h"
#include "../../kernel/tasks/tests/task_test_util.h"

using namespace toyfs;

namespace {

// A mount whose context carries the given flags and mask, as option
// parsing would set them.
struct mount *mount_masked(unsigned int sb_flags, unsigned int mask) {
  struct fs_context *fc = fs_context_for_mount(&toy_type, sb_flags);
  if (IS_ERR(fc)) return ERR_CAST<struct mount>(fc);
  fc->sb_flags_mask = mask;
  struct mount *m = fc_mount(fc);
  put_fs_context(fc);
  return m;
}

void t_tree_sharing(struct ktest *t) {
  reset();
  // Independent: a new instance with its own anonymous number every time.
  struct mount *a = toyfs::mount(), *b = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
  KT_EXPECT_NE(t, a->mnt_sb, b->mnt_sb);
  KT_EXPECT_NE(t, a->mnt_sb->s_dev, b->mnt_sb->s_dev);
  for (struct mount *m : (struct mount *[]){a, b}) {
    KT_EXPECT_EQ(t, MAJOR(m->mnt_sb->s_dev), 0u);
    KT_EXPECT_NE(t, MINOR(m->mnt_sb->s_dev), 0u);
    KT_EXPECT_STREQ(t, m->mnt_sb->s_id, "toyfs");
    KT_EXPECT_EQ(t, atomic_read(&m->mnt_sb->s_active), 1);
  }
  KT_EXPECT_EQ(t, ctl.fills, 2);
  mntput(a);
  mntput(b);
  let_releases_run();
  KT_EXPECT_EQ(t, ctl.kills, 2);

  // Single: the second mount shares the first one's instance.
  ctl.keying = vfs_get_single_super;
  a = toyfs::mount();
  b = toyfs::mount(SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
  KT_EXPECT_EQ(t, a->mnt_sb, b->mnt_sb);
  KT_EXPECT_EQ(t, ctl.fills, 3);
  KT_EXPECT_FALSE(t, sb_rdonly(a->mnt_sb));  // shared as it is
  KT_EXPECT_EQ(t, ctl.reconfigures, 0);
  // Single with reconfiguration: the context's flags apply to it.
  ctl.keying = vfs_get_single_reconf_super;
  struct mount *c = mount_masked(SB_RDONLY, SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(c));
  KT_EXPECT_EQ(t, c->mnt_sb, a->mnt_sb);
  KT_EXPECT_TRUE(t, sb_rdonly(a->mnt_sb));
  KT_EXPECT_EQ(t, ctl.reconfigures, 1);
  // A failing reconfiguration fails the mount and leaves the instance as it was.
  ctl.reconfigure_error = -EIO;
  KT_EXPECT_EQ(t, PTR_ERR(mount_masked(0, SB_RDONLY)), -EIO);
  KT_EXPECT_TRUE(t, sb_rdonly(a->mnt_sb));
  KT_EXPECT_EQ(t, atomic_read(&a->mnt_sb->s_active), 3);
  ctl.reconfigure_error = 0;
  for (struct mount *m : (struct mount *[]){a, b, c}) mntput(m);

  // Keyed: one instance per key.
  static int key1, key2;
  ctl.keying = vfs_get_keyed_super;
  ctl.key = &key1;
  a = toyfs::mount();
  b = toyfs::mount();
  ctl.key = &key2;
  c = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c));
  KT_EXPECT_EQ(t, a->mnt_sb, b->mnt_sb);
  KT_EXPECT_NE(t, a->mnt_sb, c->mnt_sb);
  KT_EXPECT_TRUE(t, a->mnt_sb->s_fs_private == &key1);
  KT_EXPECT_TRUE(t, c->mnt_sb->s_fs_private == &key2);
  for (struct mount *m : (struct mount *[]){a, b, c}) mntput(m);
  let_releases_run();
  KT_EXPECT_EQ(t, ctl.kills, ctl.fills);
}

// Iteration and lookups see set-up instances only, with s_umount shared.
struct visit_count {
  struct super_block *want;
  int seen, locked;
};

void count_visit(struct super_block *sb, void *arg) {
  struct visit_count *v = (struct visit_count *)arg;
  if (sb != v->want) return;
  v->seen++;
  if (!down_write_trylock(&sb->s_umount)) v->locked++;
}

void t_finding_instances(struct ktest *t) {
  reset();
  struct mount *m = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  struct visit_count v = {sb, 0, 0};
  for_each_superblock(count_visit, &v);
  iterate_supers_type(&toy_type, count_visit, &v);
  KT_EXPECT_EQ(t, v.seen, 2);
  KT_EXPECT_EQ(t, v.locked, 2);
  struct super_block *found = super_get_by_dev(sb->s_dev);
  KT_EXPECT_TRUE(t, found == sb);
  if (found) drop_super(found);
  KT_EXPECT_TRUE(t, super_get_by_dev(MKDEV(0, 0)) == nullptr);
  KT_EXPECT_TRUE(t, super_trylock_alive(sb));
  up_read(&sb->s_umount);
  // Not set up: skipped.
  sb->s_flags &= ~SB_BORN;
  v.seen = 0;
  for_each_superblock(count_visit, &v);
  KT_EXPECT_EQ(t, v.seen, 0);
  KT_EXPECT_FALSE(t, super_trylock_alive(sb));
  sb->s_flags |= SB_BORN;
  mntput(m);
  let_releases_run();
  KT_EXPECT_FALSE(t, alive(sb));
}

// ---- sget_fc against a shutdown ---------------------------------------------------------------

struct completion in_put_super, let_put_super_go;

void hold_in_put_super(struct super_block *sb) {
  complete(&in_put_super);
  wait_for_completion(&let_put_super_go);
}

void last_deactivate(void *sb) { deactivate_super((struct super_block *)sb); }

struct mount *raced_mount;
void mount_again(void *) { raced_mount = toyfs::mount(); }

void t_sget_races_shutdown(struct ktest *t) {
  reset();
  ctl.keying = vfs_get_single_super;
  struct mount *m = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *old = m->mnt_sb;
  // The test's own active reference becomes the last one.
  atomic_inc(&old->s_active);
  mntput(m);
  let_releases_run();
  KT_ASSERT_EQ(t, atomic_read(&old->s_active), 1);

  init_completion(&in_put_super);
  init_completion(&let_put_super_go);
  ctl.put_super_hook = hold_in_put_super;
  background killer, mounter;
  killer.start(last_deactivate, old);
  wait_for_completion(&in_put_super);
  // Still on the type's list: the new mount finds it and waits for s_umount.
  KT_EXPECT_TRUE(t, alive(old));
  mounter.start(mount_again, nullptr);
  KT_EXPECT_TRUE(t, task_test::run_until([old] { return READ_ONCE(old->s_count) == 2; }));
  complete(&let_put_super_go);
  killer.wait();
  mounter.wait();
  // The grab failed on the dying instance; the retry made a new one.
  KT_ASSERT_TRUE(t, !IS_ERR(raced_mount));
  KT_EXPECT_NE(t, raced_mount->mnt_sb, old);
  KT_EXPECT_EQ(t, ctl.fills, 2);
  KT_EXPECT_EQ(t, ctl.kills, 1);
  ctl.put_super_hook = nullptr;
  mntput(raced_mount);
  let_releases_run();
  KT_EXPECT_EQ(t, ctl.kills, 2);
}

// ---- freezing -----------------------------------------------------------------------------------

// Whether each freeze level can be had for reading now (and gives it back).
bool levels_free(struct super_block *sb) {
  bool all = true;
  for (int i = 0; i < SB_FREEZE_LEVELS; i++) {
    if (percpu_down_read_trylock(&sb->s_writers.rw_sem[i]))
      percpu_up_read(&sb->s_writers.rw_sem[i]);
    else
      all = false;
  }
  return all;
}

void t_freeze_and_thaw(struct ktest *t) {
  struct freeze_case {
    const char *what;
    unsigned int sb_flags;
    int sync_error, freeze_error;
    int result;
    int frozen;            // after the freeze
    bool levels_free;      // while frozen
    const char *message;
  };
  static const freeze_case cases[] = {
      {"writable", 0, 0, 0, 0, SB_FREEZE_COMPLETE, false, nullptr},
      {"read-only", SB_RDONLY, 0, 0, 0, SB_FREEZE_COMPLETE, true, nullptr},
      {"sync fails", 0, -EIO, 0, -EIO, SB_UNFROZEN, true, nullptr},
      {"freeze_fs fails", 0, 0, -ENOSPC, -ENOSPC, SB_UNFROZEN, true, "VFS:Filesystem freeze failed"},
  };
  ktest_capture_buffer<2048> log;
  for (const freeze_case &c : cases) {
    reset();
    struct mount *m = toyfs::mount(c.sb_flags);
    KT_ASSERT_TRUE(t, !IS_ERR(m));
    struct super_block *sb = m->mnt_sb;
    ctl.sync_error = c.sync_error;
    ctl.freeze_error = c.freeze_error;
    log.start();
    int r = freeze_super(sb);
    log.stop();
    ktest_note("%s", c.what);
    KT_EXPECT_EQ(t, r, c.result);
    KT_EXPECT_EQ(t, sb->s_writers.frozen, c.frozen);
    KT_EXPECT_EQ(t, levels_free(sb), c.levels_free);
    if (c.message) KT_EXPECT_TRUE(t, log.has(c.message));
    // The freeze holds an active reference until the thaw.
    KT_EXPECT_EQ(t, atomic_read(&sb->s_active), c.frozen ? 2 : 1);
    ctl.sync_error = ctl.freeze_error = 0;
    if (c.frozen) {
      KT_EXPECT_EQ(t, freeze_super(sb), -EBUSY);
      KT_EXPECT_EQ(t, atomic_read(&sb->s_active), 2);
      KT_EXPECT_EQ(t, thaw_super(sb), 0);
    } else {
      KT_EXPECT_EQ(t, thaw_super(sb), -EINVAL);
    }
    KT_EXPECT_EQ(t, sb->s_writers.frozen, SB_UNFROZEN);
    KT_EXPECT_TRUE(t, levels_free(sb));
    KT_EXPECT_EQ(t, atomic_read(&sb->s_active), 1);
    mntput(m);
    let_releases_run();
    KT_EXPECT_EQ(t, ctl.kills, 1);
  }

  // A thaw whose unfreeze_fs fails leaves the instance frozen.
  reset();
  struct mount *m = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  KT_ASSERT_EQ(t, freeze_super(sb), 0);
  KT_EXPECT_FALSE(t, sb_start_write_trylock(sb));
  ctl.unfreeze_error = -EIO;
  log.start();
  KT_EXPECT_EQ(t, thaw_super(sb), -EIO);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("VFS:Filesystem thaw failed"));
  KT_EXPECT_EQ(t, sb->s_writers.frozen, SB_FREEZE_COMPLETE);
  KT_EXPECT_FALSE(t, levels_free(sb));
  ctl.unfreeze_error = 0;
  KT_EXPECT_EQ(t, thaw_super(sb), 0);
  KT_EXPECT_TRUE(t, sb_start_write_trylock(sb));
  sb_end_write(sb);
  mntput(m);
  let_releases_run();
}

// A freeze that reaches an instance whose fill failed: the instance must
// still go away.
struct super_block *unborn;
int unborn_freeze_result;
background freezer;

void freeze_unborn(void *) { unborn_freeze_result = freeze_super(unborn); }

void start_freezer_in_fill(struct super_block *sb) {
  unborn = sb;
  unborn_freeze_result = 1;
  freezer.start(freeze_unborn, nullptr);
  // It took its active reference and waits for the s_umount this fill holds.
  task_test::run_until([sb] { return atomic_read(&sb->s_active) == 2; });
}

void t_freeze_unborn_instance(struct ktest *t) {
  reset();
  ctl.fill_hook = start_freezer_in_fill;
  ctl.fill_error = -EIO;
  KT_EXPECT_EQ(t, PTR_ERR(toyfs::mount()), -EIO);
  freezer.wait();
  KT_EXPECT_EQ(t, unborn_freeze_result, 0);
  // The freeze dropped its reference: the instance was torn down.
  KT_EXPECT_EQ(t, ctl.kills, 1);
  KT_EXPECT_FALSE(t, alive(unborn));
  let_releases_run();
}

// ---- reconfiguration ----------------------------------------------------------------------------

int reconfigure(struct super_block *sb, unsigned int flags, unsigned int mask) {
  struct fs_context *fc = fs_context_for_reconfigure(sb->s_root, flags, mask);
  if (IS_ERR(fc)) return PTR_ERR(fc);
  down_write(&sb->s_umount);
  int r = super_reconfigure(fc);
  up_write(&sb->s_umount);
  put_fs_context(fc);
  return r;
}

struct mount *switching_mount;
int write_during_switch;
void want_write_during_switch(struct fs_context *fc) {
  write_during_switch = mnt_want_write(switching_mount);
  if (!write_during_switch) mnt_drop_write(switching_mount);
}

void t_reconfigure(struct ktest *t) {
  reset();
  struct mount *m = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  // Only the reconfigurable flags.
  KT_EXPECT_EQ(t, reconfigure(sb, 0x8, 0x8), -EINVAL);
  KT_EXPECT_EQ(t, reconfigure(sb, SB_NOATIME, SB_NOATIME), -EINVAL);
  KT_EXPECT_EQ(t, reconfigure(sb, SB_SYNCHRONOUS | SB_LAZYTIME, SB_SYNCHRONOUS | SB_LAZYTIME), 0);
  KT_EXPECT_EQ(t, sb->s_flags & (SB_SYNCHRONOUS | SB_LAZYTIME), SB_SYNCHRONOUS | SB_LAZYTIME);
  // Not while frozen.
  KT_ASSERT_EQ(t, freeze_super(sb), 0);
  KT_EXPECT_EQ(t, reconfigure(sb, SB_RDONLY, SB_RDONLY), -EBUSY);
  KT_EXPECT_EQ(t, thaw_super(sb), 0);

  // The read-only switch is refused while a mount has a writer, and
  // leaves no mount blocked.
  KT_ASSERT_EQ(t, mnt_want_write(m), 0);
  KT_EXPECT_EQ(t, reconfigure(sb, SB_RDONLY, SB_RDONLY), -EBUSY);
  KT_EXPECT_EQ(t, m->mnt_flags & mnt_write_blocked, 0u);
  KT_EXPECT_FALSE(t, sb_rdonly(sb));
  mnt_drop_write(m);
  // ... and while an unlinked inode is still in use.
  atomic_inc(&sb->s_unlinked_in_use);
  KT_EXPECT_EQ(t, reconfigure(sb, SB_RDONLY, SB_RDONLY), -EBUSY);
  atomic_dec(&sb->s_unlinked_in_use);
  // A failing filesystem keeps the instance writable.
  ctl.reconfigure_error = -EIO;
  KT_EXPECT_EQ(t, reconfigure(sb, SB_RDONLY, SB_RDONLY), -EIO);
  KT_EXPECT_FALSE(t, sb_rdonly(sb));
  KT_EXPECT_EQ(t, sb->s_ro_switching, 0);

  // Forced: the failure is reported and the flags apply anyway.
  ktest_capture_buffer<2048> log;
  log.start();
  KT_EXPECT_EQ(t, reconfigure(sb, SB_RDONLY | SB_FORCE, SB_RDONLY), 0);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("forced remount of a toyfs fs returned -5"));
  KT_EXPECT_TRUE(t, sb_rdonly(sb));
  KT_EXPECT_EQ(t, sb->s_flags & SB_FORCE, 0u);
  KT_EXPECT_EQ(t, sb->s_ro_switching, 0);
  ctl.reconfigure_error = 0;
  KT_EXPECT_EQ(t, mnt_want_write(m), -EROFS);

  // Writable again, then a switch during which new write access is refused.
  KT_EXPECT_EQ(t, reconfigure(sb, 0, SB_RDONLY), 0);
  KT_EXPECT_FALSE(t, sb_rdonly(sb));
  switching_mount = m;
  ctl.reconfigure_hook = want_write_during_switch;
  KT_EXPECT_EQ(t, reconfigure(sb, SB_RDONLY, SB_RDONLY), 0);
  KT_EXPECT_EQ(t, write_during_switch, -EROFS);
  KT_EXPECT_TRUE(t, sb_rdonly(sb));
  mntput(m);
  let_releases_run();
  KT_EXPECT_EQ(t, ctl.kills, 1);
}

// ---- emergency remount and thaw -----------------------------------------------------------------

void t_emergency(struct ktest *t) {
  reset();
  struct mount *m = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  ktest_capture_buffer<4096> log;
  log.start();
  super_emergency_remount_all();
  task_test::run_until([&] { return log.has("Emergency Remount complete"); });
  log.stop();
  KT_EXPECT_TRUE(t, log.has("Emergency Remount complete"));
  // Only block-device instances are switched: a nodev one stays writable.
  KT_EXPECT_FALSE(t, sb_rdonly(sb));
  KT_EXPECT_EQ(t, ctl.reconfigures, 0);

  KT_ASSERT_EQ(t, freeze_super(sb), 0);
  log.start();
  super_emergency_thaw_all();
  task_test::run_until([&] { return log.has("Emergency Thaw complete"); });
  log.stop();
  KT_EXPECT_TRUE(t, log.has("Emergency Thaw complete"));
  KT_EXPECT_EQ(t, sb->s_writers.frozen, SB_UNFROZEN);
  KT_EXPECT_TRUE(t, levels_free(sb));
  KT_EXPECT_EQ(t, atomic_read(&sb->s_active), 1);
  mntput(m);
  let_releases_run();
}

// ---- the shrinker -------------------------------------------------------------------------------

void t_shrinker(struct ktest *t) {
  reset();
  struct mount *m = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  struct shrinker *s = &sb->s_shrinker;
  struct shrink_request req = {};
  req.alloc_flags = GFP_KERNEL;
  // Nothing unused yet: the empty marker.
  KT_EXPECT_EQ(t, s->count_freeable(s, &req), SHRINK_EMPTY_RESULT);
  // Five unused negative dentries.
  static const char *const names[] = {"n1", "n2", "n3", "n4", "n5"};
  for (const char *name : names) {
    struct dentry *d = d_alloc_name(sb->s_root, name);
    KT_ASSERT_TRUE(t, d != nullptr);
    d_add(d, nullptr);
    dput(d);
  }
  KT_EXPECT_EQ(t, s->count_freeable(s, &req), 5ul);
  int saved = sysctl_vfs_cache_pressure;
  sysctl_vfs_cache_pressure = 250;
  KT_EXPECT_EQ(t, s->count_freeable(s, &req), 12ul);
  sysctl_vfs_cache_pressure = saved;
  // Not set up: nothing to count.
  sb->s_flags &= ~SB_BORN;
  KT_EXPECT_EQ(t, s->count_freeable(s, &req), 0ul);
  sb->s_flags |= SB_BORN;
  // A reclaim that may not enter filesystems, and one while s_umount is taken.
  req.alloc_flags = GFP_NOFS;
  req.to_scan = 10;
  KT_EXPECT_EQ(t, s->scan_and_free(s, &req), SHRINK_ABORT);
  req.alloc_flags = GFP_KERNEL;
  down_write(&sb->s_umount);
  KT_EXPECT_EQ(t, s->scan_and_free(s, &req), SHRINK_ABORT);
  up_write(&sb->s_umount);
  KT_EXPECT_EQ(t, s->scan_and_free(s, &req), 5ul);
  KT_EXPECT_EQ(t, s->count_freeable(s, &req), SHRINK_EMPTY_RESULT);
  mntput(m);
  let_releases_run();
}

// ---- backing devices, device numbers and the legacy entry ---------------------------------------

void t_private_backing_devices(struct ktest *t) {
  reset();
  struct mount *a = toyfs::mount(), *b = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
  KT_EXPECT_TRUE(t, a->mnt_sb->s_backing_dev == &noop_backing_dev_info);
  KT_ASSERT_EQ(t, super_setup_bdi(a->mnt_sb), 0);
  KT_ASSERT_EQ(t, super_setup_bdi(b->mnt_sb), 0);
  long first = 0;
  KT_ASSERT_TRUE(t, sscanf(bdi_dev_name(a->mnt_sb->s_backing_dev), "toyfs-%ld", &first) == 1);
  char want[32];
  snprintf(want, sizeof(want), "toyfs-%ld", first + 1);
  KT_EXPECT_STREQ(t, bdi_dev_name(b->mnt_sb->s_backing_dev), want);
  // A second one warns and replaces the first.
  ktest_capture_buffer<2048> log;
  log.start();
  KT_EXPECT_EQ(t, super_setup_bdi(a->mnt_sb), 0);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("WARNING"));
  snprintf(want, sizeof(want), "toyfs-%ld", first + 2);
  KT_EXPECT_STREQ(t, bdi_dev_name(a->mnt_sb->s_backing_dev), want);
  mntput(a);
  mntput(b);
  let_releases_run();
  KT_EXPECT_EQ(t, ctl.kills, 2);
}

void t_anon_numbers(struct ktest *t) {
  dev_t a, b, c;
  KT_ASSERT_EQ(t, get_anon_bdev(&a), 0);
  KT_ASSERT_EQ(t, get_anon_bdev(&b), 0);
  KT_EXPECT_EQ(t, MAJOR(a), 0u);
  KT_EXPECT_NE(t, MINOR(a), 0u);
  KT_EXPECT_NE(t, a, b);
  // The smallest free number comes back first.
  free_anon_bdev(a);
  KT_ASSERT_EQ(t, get_anon_bdev(&c), 0);
  KT_EXPECT_EQ(t, c, a);
  free_anon_bdev(b);
  free_anon_bdev(c);
}

int legacy_fills, legacy_silent, legacy_remounts;
bool legacy_single;

int legacy_fill(struct super_block *sb, void *data, int silent) {
  legacy_fills++;
  legacy_silent = silent;
  struct inode *root = new_inode(sb);
  if (!root) return -ENOMEM;
  root->i_ino = 1;
  root->i_mode = S_IFDIR | 0755;
  sb->s_root = d_make_root(root);
  return sb->s_root ? 0 : -ENOMEM;
}

int legacy_remount(struct super_block *sb, int *flags, char *data) {
  legacy_remounts++;
  return 0;
}

const struct super_ops legacy_ops = {.remount_fs = legacy_remount};

int legacy_fill_with_ops(struct super_block *sb, void *data, int silent) {
  sb->s_op = &legacy_ops;
  return legacy_fill(sb, data, silent);
}

struct dentry *legacy_mount(struct fs_type *type, int flags, const char *dev_name, void *data) {
  return legacy_single ? mount_single(type, flags, data, legacy_fill_with_ops)
                       : mount_nodev(type, flags, data, legacy_fill_with_ops);
}

struct fs_type legacy_type = {.name = "toylegacy", .mount = legacy_mount, .kill_sb = kill_anon_super};

void t_legacy_entry(struct ktest *t) {
  // nodev: a new instance each time, the silent flag passed to fill.
  struct mount *a = vfs_kern_mount(&legacy_type, SB_SILENT, "src", nullptr);
  KT_EXPECT_EQ(t, legacy_silent, 1);
  struct mount *b = vfs_kern_mount(&legacy_type, 0, nullptr, nullptr);
  KT_EXPECT_EQ(t, legacy_silent, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
  KT_EXPECT_NE(t, a->mnt_sb, b->mnt_sb);
  KT_EXPECT_STREQ(t, a->mnt_devname, "src");
  KT_EXPECT_STREQ(t, b->mnt_devname, "none");
  KT_EXPECT_EQ(t, legacy_fills, 2);
  mntput(a);
  mntput(b);
  toyfs::let_releases_run();
  // single: the existing instance is reconfigured through remount_fs.
  legacy_single = true;
  a = vfs_kern_mount(&legacy_type, 0, nullptr, nullptr);
  b = vfs_kern_mount(&legacy_type, SB_RDONLY, nullptr, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
  KT_EXPECT_EQ(t, a->mnt_sb, b->mnt_sb);
  KT_EXPECT_EQ(t, legacy_fills, 3);
  KT_EXPECT_EQ(t, legacy_remounts, 1);
  KT_EXPECT_TRUE(t, sb_rdonly(a->mnt_sb));
  mntput(a);
  mntput(b);
  legacy_single = false;
  toyfs::let_releases_run();
  KT_EXPECT_TRUE(t, hlist_empty(&legacy_type.supers));
}

// A shared instance belongs to the user namespace it was made in: a
// context of another namespace is refused, unless it is marked global.
struct user_namespace other_ns;

void t_instance_owner(struct ktest *t) {
  reset();
  atomic_set(&other_ns.count, 1000);
  other_ns.parent = &init_user_ns;
  other_ns.level = 1;
  ctl.keying = vfs_get_single_super;
  struct mount *a = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(a));
  struct owner_case {
    const char *what;
    bool global;
    long result;  // 0: the shared instance
  };
  static const owner_case cases[] = {
      {"other namespace", false, -EBUSY},
      {"other namespace, global", true, 0},
  };
  for (const owner_case &c : cases) {
    ktest_note("%s", c.what);
    struct fs_context *fc = fs_context_for_mount(&toy_type, 0);
    KT_ASSERT_TRUE(t, !IS_ERR(fc));
    put_user_ns(fc->user_ns);
    fc->user_ns = get_user_ns(&other_ns);
    fc->global = c.global;
    struct mount *m = fc_mount(fc);
    put_fs_context(fc);
    if (c.result) {
      KT_EXPECT_EQ(t, PTR_ERR(m), c.result);
      continue;
    }
    KT_ASSERT_TRUE(t, !IS_ERR(m));
    KT_EXPECT_TRUE(t, m->mnt_sb == a->mnt_sb);
    mntput(m);
  }
  let_releases_run();
  KT_EXPECT_EQ(t, ctl.fills, 1);
  KT_EXPECT_EQ(t, atomic_read(&a->mnt_sb->s_active), 1);
  KT_EXPECT_EQ(t, atomic_read(&other_ns.count), 1000);
  mntput(a);
  let_releases_run();
  KT_EXPECT_EQ(t, ctl.kills, 1);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_tree_sharing),
    KTEST_CASE(t_finding_instances),
    KTEST_CASE(t_sget_races_shutdown),
    KTEST_CASE(t_freeze_and_thaw),
    KTEST_CASE(t_freeze_unborn_instance),
    KTEST_CASE(t_reconfigure),
    KTEST_CASE(t_emergency),
    KTEST_CASE(t_shrinker),
    KTEST_CASE(t_private_backing_devices),
    KTEST_CASE(t_anon_numbers),
    KTEST_CASE(t_legacy_entry),
    KTEST_CASE(t_instance_owner),
};

} // namespace

KTEST_SUITE(superblocks, cases);
