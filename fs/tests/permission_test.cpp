// Tests of the permission checks and of attribute changes: a table of
// mode, ids, groups and the capabilities 1-3 against inode_permission;
// read-only, immutable and invalid-id inodes; the checks of an open, of
// removing and creating entries; the protected settings for hard links and
// for opening in sticky directories; notify_change with its set-id, size
// and time rules; set-id removal on write; bad inodes.
#include "walkfs.h"

#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs_attr.h"
#include "nolvo/fs_open.h"
#include "nolvo/fs_perm.h"
#include "nolvo/kdev_t.h"
#include "nolvo/posix_acl.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/string.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/xattr.h"

using namespace walkfs;

namespace {

constexpr kernel_cap_t OVERRIDE = cap_bit(CAP_DAC_OVERRIDE), READ_SEARCH = cap_bit(CAP_DAC_READ_SEARCH),
                       FOWNER = cap_bit(CAP_FOWNER);

struct inode *owned(struct dentry *d, u32 uid, u32 gid, u16 mode) {
  struct inode *inode = d_inode(d);
  inode->i_uid = uid;
  inode->i_gid = gid;
  inode->i_mode = (u16)((inode->i_mode & S_IFMT) | mode);
  return inode;
}

} // namespace

// The mode bits, groups and overrides: the owner's bits decide alone; the
// group class counts only when it answers differently from "other";
// read-and-search opens directories for reading and searching but not
// writing; execution needs an execute bit even with the override; the
// file-owner override grants no access.
static void t_permission_table(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *f = mkfile(w.root, "f");
  struct dentry *d = mkdir(w.root, "d");
  KT_ASSERT_TRUE(t, f && d);
  struct {
    bool dir;
    u16 mode;
    u32 uid, gid;     // of the inode
    u32 fsuid, group; // of the caller (fsgid = group)
    kernel_cap_t caps;
    int mask, result;
  } const cases[] = {
      {false, 0464, 1001, 600, 1001, 600, 0, AM_WRITE, -EACCES},
      {false, 0464, 1001, 600, 1001, 600, 0, AM_READ, 0},
      {false, 0464, 1001, 600, 1001, 600, OVERRIDE, AM_WRITE, 0},
      {false, 0640, 500, 600, 1001, 600, 0, AM_READ, 0},
      {false, 0640, 500, 600, 1001, 700, 0, AM_READ, -EACCES},
      {false, 0604, 500, 600, 1001, 600, 0, AM_READ, -EACCES},
      {false, 0604, 500, 600, 1001, 700, 0, AM_READ, 0},
      {false, 0666, 500, 600, 1001, 600, 0, AM_READ | AM_WRITE, 0},
      {false, 0606, 500, 600, 1001, 600, 0, AM_READ | AM_WRITE, -EACCES},
      {false, 0644, 500, 600, 1001, 700, OVERRIDE, AM_EXEC, -EACCES},
      {false, 0744, 500, 600, 1001, 700, OVERRIDE, AM_EXEC, 0},
      {false, 0644, 500, 600, 1001, 700, OVERRIDE, AM_WRITE | AM_OPEN, 0},
      {false, 0000, 500, 600, 1001, 700, READ_SEARCH, AM_READ, 0},
      {false, 0000, 500, 600, 1001, 700, READ_SEARCH, AM_READ | AM_WRITE, -EACCES},
      {false, 0000, 500, 600, 1001, 700, READ_SEARCH, AM_EXEC, -EACCES},
      {false, 0000, 500, 600, 1001, 700, FOWNER, AM_READ, -EACCES},
      {false, 0000, 500, 600, 500, 700, 0, AM_ACCESS, 0},
      {true, 0000, 500, 600, 1001, 700, READ_SEARCH, AM_READ, 0},
      {true, 0000, 500, 600, 1001, 700, READ_SEARCH, AM_EXEC, 0},
      {true, 0000, 500, 600, 1001, 700, READ_SEARCH, AM_WRITE, -EACCES},
      {true, 0000, 500, 600, 1001, 700, OVERRIDE, AM_WRITE | AM_EXEC, 0},
      {true, 0711, 500, 600, 1001, 700, 0, AM_EXEC, 0},
      {true, 0711, 500, 600, 1001, 700, 0, AM_READ, -EACCES},
  };
  for (const auto &c : cases) {
    struct inode *inode = owned(c.dir ? d : f, c.uid, c.gid, c.mode);
    int got = 1;
    as(c.fsuid, c.group, c.group, c.caps, [&] { got = inode_permission(inode, c.mask); });
    if (!KT_EXPECT_EQ(t, got, c.result))
      ktest_note("case %s %04o caller %u/%u caps %#llx mask %#x", c.dir ? "dir" : "file", c.mode, c.fsuid, c.group,
                 (unsigned long long)c.caps, c.mask);
  }
}

// Writing is refused on a read-only instance (-EROFS, not for device
// nodes), on immutable inodes (-EPERM) and on inodes with invalid ids.
static void t_write_refusals(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct mount *ro = new_mount(SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(ro));
  struct dentry *rf = mkfile(ro->mnt_root, "f", 0666);
  struct dentry *rc = mknode(ro->mnt_root, "c", S_IFCHR | 0666, MKDEV(1, 3));
  struct dentry *mp = mkdir(w.root, "ro");
  struct dentry *imm = mkfile(w.root, "imm", 0666);
  struct dentry *bad = mkfile(w.root, "bad", 0666);
  KT_ASSERT_TRUE(t, rf && rc && mp && imm && bad);
  KT_ASSERT_EQ(t, attach(ro, w.mnt, mp), 0);
  d_inode(imm)->i_flags |= IF_IMMUTABLE;
  d_inode(bad)->i_uid = INVALID_UID;
  KT_EXPECT_EQ(t, inode_permission(d_inode(rf), AM_WRITE), -EROFS);
  KT_EXPECT_EQ(t, inode_permission(d_inode(rf), AM_READ), 0);
  KT_EXPECT_EQ(t, inode_permission(d_inode(rc), AM_WRITE), 0);
  KT_EXPECT_EQ(t, inode_permission(d_inode(ro->mnt_root), AM_WRITE | AM_EXEC), -EROFS);
  KT_EXPECT_EQ(t, inode_permission(d_inode(imm), AM_WRITE), -EPERM);
  KT_EXPECT_EQ(t, inode_permission(d_inode(imm), AM_READ), 0);
  KT_EXPECT_EQ(t, inode_permission(d_inode(bad), AM_WRITE), -EACCES);
}

// The checks of an open on a found path, in their order.
static void t_may_open(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *dir = mkdir(w.root, "dir");
  struct dentry *lnk = symlink(w.root, "lnk", "dir");
  struct dentry *fifo = mknode(w.root, "fifo", S_IFIFO | 0666);
  struct dentry *app = mkfile(w.root, "app", 0666);
  struct dentry *other = mkfile(w.root, "other", 0666);
  struct dentry *nd = mkdir(w.root, "nd");
  struct mount *nodev = new_mount();
  KT_ASSERT_TRUE(t, dir && lnk && fifo && app && other && nd && !IS_ERR(nodev));
  struct dentry *dev = mknode(nodev->mnt_root, "dev", S_IFCHR | 0666, MKDEV(1, 3));
  KT_ASSERT_TRUE(t, dev);
  KT_ASSERT_EQ(t, attach(nodev, w.mnt, nd, mnt_nodev), 0);
  d_inode(app)->i_flags |= IF_APPEND;
  d_inode(fifo)->i_flags |= IF_APPEND;
  d_inode(other)->i_uid = 500;
  struct path devpath = {nodev, dev};
  struct {
    struct dentry *d;
    int acc;
    unsigned int flags;
    int result;
  } const cases[] = {
      {lnk, AM_READ, O_RDONLY, -ELOOP},
      {dir, AM_WRITE, O_WRONLY, -EISDIR},
      {dir, AM_EXEC, O_RDONLY, -EACCES},
      {dir, AM_READ, O_RDONLY, 0},
      {fifo, AM_EXEC, O_RDONLY, -EACCES},
      {fifo, AM_READ, O_RDONLY | O_TRUNC, 0},  // truncation means nothing to a FIFO
      {app, AM_WRITE, O_WRONLY, -EPERM},
      {app, AM_WRITE | AM_APPEND, O_WRONLY | O_APPEND, 0},
      {app, AM_WRITE | AM_APPEND, O_WRONLY | O_APPEND | O_TRUNC, -EPERM},
      {app, AM_READ, O_RDONLY, 0},
      {other, AM_READ, O_RDONLY | O_NOATIME, -EPERM},
      {app, AM_READ, O_RDONLY | O_NOATIME, 0},
  };
  for (const auto &c : cases) {
    struct path p = {w.mnt, c.d};
    int got = 1;
    as(1001, 1001, 1001, 0, [&] {
      d_inode(app)->i_uid = 1001;
      got = may_open_path(&p, c.acc, c.flags);
    });
    if (!KT_EXPECT_EQ(t, got, c.result)) ktest_note("case %pd acc %#x flags %#x", c.d, c.acc, c.flags);
  }
  KT_EXPECT_FALSE(t, mount_allows_devices(&devpath));
  KT_EXPECT_EQ(t, may_open_path(&devpath, AM_READ, O_RDONLY), -EACCES);
  struct path dirpath = {w.mnt, dir};
  KT_EXPECT_TRUE(t, mount_allows_devices(&dirpath));
}

// Removing entries: a sticky directory protects other users' files (-EPERM
// from a directory owned by a third user) unless the caller owns the file,
// the directory, or has the file-owner override; the kinds must match.
static void t_delete_and_create(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *sticky = mkdir(w.root, "sticky", 01777);
  struct dentry *victim = mkfile(sticky, "victim", 0644);
  struct dentry *sub = mkdir(sticky, "sub", 0777);
  struct dentry *locked = mkfile(sticky, "locked", 0644);
  KT_ASSERT_TRUE(t, victim && sub && locked);
  owned(sticky, 500, 500, 01777);
  owned(victim, 1001, 1001, 0644);
  owned(sub, 1001, 1001, 0777);
  d_inode(locked)->i_flags |= IF_APPEND;
  struct inode *dir = d_inode(sticky);
  struct {
    struct dentry *victim;
    bool isdir;
    u32 caller;
    kernel_cap_t caps;
    u16 dir_mode;
    int result;
  } const cases[] = {
      {victim, false, 1002, 0, 01777, -EPERM}, {victim, false, 1001, 0, 01777, 0},  {victim, false, 500, 0, 01777, 0},
      {victim, false, 1002, FOWNER, 01777, 0}, {victim, false, 1002, 0, 0777, 0},   {victim, true, 1001, 0, 01777, -ENOTDIR},
      {sub, false, 1001, 0, 01777, -EISDIR},   {sub, true, 1001, 0, 01777, 0},      {locked, false, 0, 0, 0777, -EPERM},
      {victim, false, 1002, 0, 01755, -EACCES},
  };
  for (const auto &c : cases) {
    dir->i_mode = (u16)(S_IFDIR | c.dir_mode);
    int got = 1;
    as(c.caller, c.caller, c.caller, c.caps, [&] { got = may_delete_entry(dir, c.victim, c.isdir); });
    if (!KT_EXPECT_EQ(t, got, c.result)) ktest_note("case %pd caller %u mode %04o", c.victim, c.caller, c.dir_mode);
  }
  dir->i_mode = S_IFDIR | 01777;
  KT_EXPECT_EQ(t, may_delete_entry(d_inode(w.root), w.root, true), -EBUSY);
  KT_EXPECT_EQ(t, may_create_entry(dir, victim), -EEXIST);
  struct dentry *neg = d_alloc_name(sticky, "new");
  KT_ASSERT_TRUE(t, neg);
  KT_EXPECT_EQ(t, may_create_entry(dir, neg), 0);
  int got = 1;
  dir->i_mode = S_IFDIR | 0755;
  as(1002, 1002, 1002, 0, [&] { got = may_create_entry(dir, neg); });
  KT_EXPECT_EQ(t, got, -EACCES);
  dir->i_flags |= IF_DEAD;
  KT_EXPECT_EQ(t, may_create_entry(dir, neg), -ENOENT);
  dir->i_flags &= ~IF_DEAD;
  dput(neg);
}

// The protected settings for hard links and for opening existing files in
// sticky directories.
static void t_protected_settings(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *src = mkfile(w.root, "src");
  struct dentry *fifo = mknode(w.root, "fifo", S_IFIFO | 0666);
  struct dentry *dev = mknode(w.root, "dev", S_IFCHR | 0666, MKDEV(1, 3));
  KT_ASSERT_TRUE(t, src && fifo && dev);
  const int saved[] = {sysctl_protected_hardlinks, sysctl_protected_fifos, sysctl_protected_regular};
  struct path sp = {w.mnt, src};
  struct {
    int setting;
    u16 mode;
    u32 owner, caller;
    int result;
  } const links[] = {
      {1, 0600, 500, 1001, -EPERM}, {1, 0666, 500, 1001, 0},   {1, 04666, 500, 1001, -EPERM},
      {1, 02676, 500, 1001, -EPERM}, {1, 0600, 1001, 1001, 0}, {0, 0600, 500, 1001, 0},
  };
  for (const auto &c : links) {
    sysctl_protected_hardlinks = c.setting;
    owned(src, c.owner, c.owner, c.mode);
    int got = 1;
    as(c.caller, c.caller, c.caller, 0, [&] { got = link_source_allowed(&sp); });
    if (!KT_EXPECT_EQ(t, got, c.result)) ktest_note("link case %04o owner %u", c.mode, c.owner);
  }
  d_inode(src)->i_gid = INVALID_GID;
  KT_EXPECT_EQ(t, link_source_allowed(&sp), -EOVERFLOW);

  struct {
    struct dentry *d;
    int fifos, regular;
    u16 dir_mode;
    u32 dir_owner, owner, caller;
    int result;
  } const sticky[] = {
      {src, 0, 2, 01770, 500, 1001, 1002, -EACCES},  // group-writable, setting 2
      {src, 0, 1, 01770, 500, 1001, 1002, 0},        // group-writable, setting 1
      {src, 0, 1, 01777, 500, 1001, 1002, -EACCES},  // world-writable
      {src, 0, 0, 01777, 500, 1001, 1002, 0},
      {src, 0, 2, 00777, 500, 1001, 1002, 0},        // not sticky
      {src, 0, 2, 01777, 500, 500, 1002, 0},         // the directory's owner owns it
      {src, 0, 2, 01777, 500, 1002, 1002, 0},        // the caller owns it
      {fifo, 1, 0, 01777, 500, 1001, 1002, -EACCES},
      {fifo, 0, 2, 01777, 500, 1001, 1002, 0},
      {dev, 2, 2, 01777, 500, 1001, 1002, 0},        // devices have no setting
  };
  for (const auto &c : sticky) {
    sysctl_protected_fifos = c.fifos;
    sysctl_protected_regular = c.regular;
    struct inode *inode = d_inode(c.d);
    inode->i_uid = c.owner;
    int got = 1;
    as(c.caller, c.caller, c.caller, 0, [&] { got = create_in_sticky_allowed(S_IFDIR | c.dir_mode, c.dir_owner, inode); });
    if (!KT_EXPECT_EQ(t, got, c.result)) ktest_note("sticky case %pd %04o", c.d, c.dir_mode);
  }
  sysctl_protected_hardlinks = saved[0];
  sysctl_protected_fifos = saved[1];
  sysctl_protected_regular = saved[2];
}

namespace {

int change(struct dentry *d, struct attr_request *attr) {
  inode_lock(d_inode(d));
  int err = notify_change(d, attr, nullptr);
  inode_unlock(d_inode(d));
  return err;
}

} // namespace

// notify_change: append-only and immutable inodes refuse mode, owner and
// time changes; a lone kill bit that finds nothing to kill never reaches
// the filesystem; set-group-ID goes for owners outside the group; ids
// must be storable; setting times to now needs write permission only.
static void t_attribute_changes(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *f = mkfile(w.root, "f", 0644);
  KT_ASSERT_TRUE(t, f);
  struct inode *inode = d_inode(f);
  struct attr_request a = {};

  owned(f, 1001, 1001, 0644);
  inode->i_flags |= IF_APPEND;
  int got = 1;
  a = {};
  a.valid = AR_MODE | AR_CTIME;
  a.mode = S_IFREG | 0600;
  as(1001, 1001, 1001, 0, [&] { got = change(f, &a); });
  KT_EXPECT_EQ(t, got, -EPERM);
  inode->i_flags &= ~IF_APPEND;

  unsigned int calls = ctl.setattrs;
  a = {};
  a.valid = AR_KILL_SUID;
  KT_EXPECT_EQ(t, change(f, &a), 0);
  KT_EXPECT_EQ(t, ctl.setattrs, calls);

  owned(f, 1001, 600, 04755);
  a = {};
  a.valid = AR_KILL_SUID | AR_KILL_SGID | AR_FORCE;
  KT_EXPECT_EQ(t, change(f, &a), 0);
  KT_EXPECT_EQ(t, inode->i_mode, S_IFREG | 0755);
  KT_EXPECT_EQ(t, ctl.setattrs, calls + 1);

  // The owner, outside the file's group, sets the set-group-ID bit: it is dropped.
  a = {};
  a.valid = AR_MODE | AR_CTIME;
  a.mode = S_IFREG | 02755;
  as(1001, 1001, 1001, 0, [&] { got = change(f, &a); });
  KT_EXPECT_EQ(t, got, 0);
  KT_EXPECT_EQ(t, inode->i_mode, S_IFREG | 0755);
  a.mode = S_IFREG | 02755;
  as(1001, 1001, 600, 0, [&] { got = change(f, &a); });
  KT_EXPECT_EQ(t, inode->i_mode, S_IFREG | 02755);

  struct {
    unsigned int valid;
    u32 uid, gid;
    u32 caller, group;
    kernel_cap_t caps;
    int result;
  } const ids[] = {
      {AR_UID, 1002, 0, 1002, 1002, 0, 0},  // the owner to itself
      {AR_UID, 1003, 0, 1002, 1002, 0, -EPERM},
      {AR_UID, 1003, 0, 1002, 1002, cap_bit(CAP_CHOWN), 0},
      {AR_GID, 0, 700, 1002, 700, 0, 0},   // the owner to a group it is in
      {AR_GID, 0, 800, 1002, 700, 0, -EPERM},
      {AR_GID, 0, 700, 1003, 700, 0, -EPERM},  // not the owner
      {AR_GID, 0, 700, 1003, 700, cap_bit(CAP_CHOWN), 0},
      {AR_MODE, 0, 0, 1003, 1003, 0, -EPERM},
      {AR_MODE, 0, 0, 1003, 1003, FOWNER, 0},
      {AR_ATIME | AR_ATIME_SET, 0, 0, 1003, 1003, 0, -EPERM},
      {AR_ATIME | AR_TOUCH, 0, 0, 1003, 1003, 0, -EACCES},  // 0644: no write permission
      {AR_UID, INVALID_UID, 0, 0, 0, 0, -EOVERFLOW},
  };
  for (const auto &c : ids) {
    owned(f, 1002, 600, 0644);
    a = {};
    a.valid = c.valid;
    a.uid = c.uid;
    a.gid = c.gid;
    a.mode = S_IFREG | 0600;
    as(c.caller, c.group, c.group, c.caps, [&] { got = change(f, &a); });
    if (!KT_EXPECT_EQ(t, got, c.result)) ktest_note("ids case valid %#x caller %u", c.valid, c.caller);
  }
  owned(f, 1002, 600, 0666);
  a = {};
  a.valid = AR_ATIME | AR_MTIME | AR_TOUCH;
  as(1003, 1003, 1003, 0, [&] { got = change(f, &a); });
  KT_EXPECT_EQ(t, got, 0);
  // An inode whose stored owner is invalid takes no change that keeps it so.
  inode->i_uid = INVALID_UID;
  a = {};
  a.valid = AR_MODE;
  a.mode = S_IFREG | 0600;
  KT_EXPECT_EQ(t, change(f, &a), -EOVERFLOW);
  inode->i_uid = 0;
  // Given times are truncated to the instance's range and stored.
  a = {};
  a.valid = AR_MTIME | AR_MTIME_SET;
  a.mtime = {1234, 5678};
  KT_EXPECT_EQ(t, change(f, &a), 0);
  KT_EXPECT_EQ(t, inode->i_mtime.tv_sec, 1234);
  KT_EXPECT_EQ(t, inode->i_mtime.tv_nsec, 5678);
}

// Size changes: negative sizes, the instance's limit, swap files, and
// growing past the caller's file-size limit (SIGXFSZ with -EFBIG).
static void t_size_limits(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *f = mkfile(w.root, "f", 0666);
  KT_ASSERT_TRUE(t, f);
  struct inode *inode = d_inode(f);
  struct task_struct *me = current_task;
  struct rlimit *lim = &me->signal_group_ref->rlimits[RLIMIT_FSIZE];
  const unsigned long saved_limit = lim->rlim_cur;
  const u64 saved_mask = me->blocked_set;
  current_blocked_set_raw(saved_mask | sigmask(SIGXFSZ));
  lim->rlim_cur = 100;
  inode->i_sb->s_maxbytes = 1000;
  struct {
    s64 from, to;
    bool swapfile;
    int result;
    bool signalled;
  } const cases[] = {
      {0, -1, false, -EINVAL, false}, {0, 100, false, 0, false},      {0, 101, false, -EFBIG, true},
      {50, 40, false, 0, false},      {50, 40, true, -ETXTBSY, false}, {50, 50, true, -ETXTBSY, false},
  };
  for (const auto &c : cases) {
    flush_signals(me);
    inode->i_size = c.from;
    if (c.swapfile) inode->i_flags |= IF_SWAPFILE;
    struct attr_request a = {};
    a.valid = AR_SIZE;
    a.size = c.to;
    KT_EXPECT_EQ(t, change(f, &a), c.result);
    if (!c.result) KT_EXPECT_EQ(t, inode->i_size, c.to);
    u64 pending = me->pending_signals | me->signal_group_ref->process_pending.signal;
    KT_EXPECT_EQ(t, (pending & sigmask(SIGXFSZ)) != 0, c.signalled);
    inode->i_flags &= ~IF_SWAPFILE;
  }
  lim->rlim_cur = RLIM_INFINITY;
  flush_signals(me);
  inode->i_size = 0;
  KT_EXPECT_EQ(t, inode_newsize_ok(inode, 1001), -EFBIG);
  u64 pending = me->pending_signals | me->signal_group_ref->process_pending.signal;
  KT_EXPECT_EQ(t, pending & sigmask(SIGXFSZ), 0u);
  flush_signals(me);
  current_blocked_set_raw(saved_mask);
  lim->rlim_cur = saved_limit;
}

// Writing through a file takes set-id powers away from a caller without
// the set-id capability, and marks the inode of an instance that says so.
static void t_remove_privs(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *f = mkfile(w.root, "f", 06755);
  KT_ASSERT_TRUE(t, f);
  struct inode *inode = owned(f, 1001, 600, 06755);
  inode->i_sb->s_flags |= SB_NOSEC;
  struct path p = {w.mnt, f};
  struct file *file = dentry_open(&p, O_WRONLY, current_cred());
  KT_ASSERT_TRUE(t, !IS_ERR(file));
  int got = 1;
  inode_lock(inode);
  as(1001, 1001, 1001, 0, [&] { got = file_remove_privs(file); });
  inode_unlock(inode);
  KT_EXPECT_EQ(t, got, 0);
  KT_EXPECT_EQ(t, inode->i_mode, S_IFREG | 0755);
  KT_EXPECT_TRUE(t, inode->i_flags & IF_NOSEC);
  inode->i_sb->s_flags &= ~SB_NOSEC;
  fput(file);
}

// An inode whose reading failed becomes bad: every operation fails with
// -EIO, and a second iget_locked of its number makes a fresh inode.
static void t_bad_inodes(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct super_block *sb = w.root->d_sb;
  struct inode *inode = iget_locked(sb, 424242);
  KT_ASSERT_TRUE(t, inode && (inode->i_state & ISTATE_NEW));
  inode->i_mode = S_IFREG | 0644;
  ihold(inode);
  iget_failed(inode);
  KT_EXPECT_TRUE(t, is_bad_inode(inode));
  KT_EXPECT_EQ(t, inode->i_mode, S_IFREG);
  KT_EXPECT_TRUE(t, inode_unhashed(inode));
  KT_EXPECT_EQ(t, inode_permission(inode, AM_READ), -EIO);
  KT_EXPECT_EQ(t, inode->i_op->create(inode, nullptr, 0, false), -EIO);
  KT_EXPECT_EQ(t, PTR_ERR(inode->i_op->lookup(inode, nullptr, 0)), -EIO);
  KT_EXPECT_EQ(t, inode->i_fop->open(inode, nullptr), -EIO);
  struct inode *fresh = iget_locked(sb, 424242);
  KT_ASSERT_TRUE(t, fresh);
  KT_EXPECT_NE(t, fresh, inode);
  KT_EXPECT_TRUE(t, fresh->i_state & ISTATE_NEW);
  KT_EXPECT_FALSE(t, is_bad_inode(fresh));
  fresh->i_mode = S_IFREG;
  iget_failed(fresh);
  iput(inode);
}

namespace {

int acl_fetch_error;
struct posix_acl *failing_fetch(struct inode *, int) { return (struct posix_acl *)ERR_PTR(acl_fetch_error); }

} // namespace

// An access ACL that cannot be fetched refuses the check with the fetch's
// error, whatever it is: the mode bits (here granting read to all) never
// stand in for an ACL that could not be read.
static void t_acl_fetch_errors(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *f = mkfile(w.root, "f", 0644);
  KT_ASSERT_TRUE(t, f);
  struct inode *inode = owned(f, 500, 500, 0644);
  static struct inode_ops ops;
  ops = *inode->i_op;
  ops.fetch_acl = failing_fetch;
  inode->i_op = &ops;
  struct super_block *sb = w.root->d_sb;
  sb->s_flags |= SB_POSIXACL;
  const int errors[] = {-EIO, -ENOMEM, -EAGAIN};
  for (int e : errors) {
    acl_fetch_error = e;
    inode->i_acl = ACL_NOT_CACHED;
    int got = 1;
    as(1001, 1001, 1001, 0, [&] { got = inode_permission(inode, AM_READ); });
    if (!KT_EXPECT_EQ(t, got, e)) ktest_note("fetch error %d", e);
  }
  sb->s_flags &= ~SB_POSIXACL;
  inode->i_acl = ACL_NOT_CACHED;
}

namespace {

// What the instance's "security." handler answers for "security.capability".
int caps_answer;
int caps_get(const struct xattr_ns_handler *, struct dentry *, struct inode *, const char *name, void *, size_t) {
  return strcmp(name, "capability") ? -ENODATA : caps_answer;
}

} // namespace

// A request to remove the capability attribute meets an attribute that
// cannot be read: notify_change and setattr_prepare pass the error on and
// the filesystem is not called; an absent attribute asks for nothing.
static void t_kill_priv_read_errors(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *f = mkfile(w.root, "f", 0644);
  KT_ASSERT_TRUE(t, f);
  struct inode *inode = d_inode(f);
  static const struct xattr_ns_handler security = {.name = nullptr, .prefix = "security.", .flags = 0,
                                                   .list = nullptr, .get = caps_get, .set = nullptr};
  static const struct xattr_ns_handler *const handlers[] = {&security, nullptr};
  struct super_block *sb = inode->i_sb;
  const void *saved_handlers = sb->s_xattr_handlers;
  const auto saved_opflags = inode->i_opflags;
  sb->s_xattr_handlers = handlers;
  inode->i_opflags |= IOPF_XATTR;
  struct {
    int answer, result;
    bool reaches_fs;
  } const cases[] = {{-EIO, -EIO, false}, {-ENOMEM, -ENOMEM, false}, {-ENODATA, 0, true}, {-EOPNOTSUPP, 0, true}};
  for (const auto &c : cases) {
    caps_answer = c.answer;
    unsigned int calls = ctl.setattrs;
    struct attr_request a = {};
    a.valid = AR_KILL_PRIV | AR_FORCE;
    int got = change(f, &a);
    if (!KT_EXPECT_EQ(t, got, c.result)) ktest_note("attribute read gives %d", c.answer);
    KT_EXPECT_EQ(t, ctl.setattrs - calls, (c.reaches_fs ? 1u : 0u));
    a = {};
    a.valid = AR_KILL_PRIV | AR_FORCE;
    if (!KT_EXPECT_EQ(t, setattr_prepare(f, &a), c.result)) ktest_note("prepare: attribute read gives %d", c.answer);
  }
  sb->s_xattr_handlers = saved_handlers;
  inode->i_opflags = saved_opflags;
}

static const struct ktest_case permission_cases[] = {
    KTEST_CASE(t_permission_table),
    KTEST_CASE(t_write_refusals),
    KTEST_CASE(t_may_open),
    KTEST_CASE(t_delete_and_create),
    KTEST_CASE(t_protected_settings),
    KTEST_CASE(t_attribute_changes),
    KTEST_CASE(t_size_limits),
    KTEST_CASE(t_remove_privs),
    KTEST_CASE(t_bad_inodes),
    KTEST_CASE(t_acl_fetch_errors),
    KTEST_CASE(t_kill_priv_read_errors),
};
KTEST_SUITE(permissions, permission_cases);
