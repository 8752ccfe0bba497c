// Tests of path-name records and of the open walk: names of 4079 to 4096
// bytes from user and kernel memory; opens with creation, exclusion and
// trailing slashes, on links, directories and read-only mounts; truncation
// (and -ETXTBSY for a file being executed); a failing open slot; temporary
// and path-only opens; atomic_open; the protected settings in sticky
// directories; opens from a given root; dentry_open.
#include "walkfs.h"

#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs_open.h"
#include "nolvo/fs_perm.h"
#include "nolvo/fs_struct.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm_types.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"

using namespace walkfs;

namespace {

// The request the open calls build from their flags.
struct open_request request(unsigned int flags, u16 mode = 0644) {
  static const unsigned int acc_table[] = {AM_READ, AM_WRITE, AM_READ | AM_WRITE, AM_READ | AM_WRITE};
  struct open_request r = {};
  r.open_flag = flags;
  r.mode = (flags & (O_CREAT | __O_TMPFILE)) ? (u16)(mode | S_IFREG) : 0;
  r.acc_mode = acc_table[flags & O_ACCMODE];
  if (flags & O_TRUNC) r.acc_mode |= AM_WRITE;
  if (flags & O_APPEND) r.acc_mode |= AM_APPEND;
  if (flags & O_PATH) {
    r.acc_mode = 0;
  } else {
    r.intent = LF_OPEN;
    if (flags & O_CREAT) r.intent |= LF_CREATE;
    if ((flags & O_CREAT) && (flags & O_EXCL)) r.intent |= LF_EXCL;
  }
  if (flags & O_DIRECTORY) r.lookup_flags |= LF_DIRECTORY;
  if (!(flags & O_NOFOLLOW) && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL)) r.lookup_flags |= LF_FOLLOW;
  return r;
}

struct file *open_name(const char *name, unsigned int flags, u16 mode = 0644) {
  struct filename *record = name_copy_from_kernel(name);
  if (IS_ERR(record)) return (struct file *)record;
  struct open_request r = request(flags, mode);
  struct file *file = open_by_name_at(AT_FDCWD, record, &r);
  filename_release(record);
  return file;
}

int open_result(const char *name, unsigned int flags, unsigned int *f_mode = nullptr) {
  struct file *file = open_name(name, flags);
  if (IS_ERR(file)) return (int)PTR_ERR(file);
  if (f_mode) *f_mode = file->f_mode;
  fput(file);
  settle();
  return 0;
}

} // namespace

// Names up to 4079 bytes live in the record, up to 4095 in a record of
// their own; 4096 bytes are refused, and so is a name running into an
// unmapped page.
static void t_name_records(struct ktest *t) {
  constexpr unsigned long UADDR = 0x40000000;
  ktest_user_window uw(t, UADDR, 2);
  if (!uw) return;
  char *k = &uw.obj<char>(0);
  struct {
    unsigned int len;
    int result;
    bool inline_text;
  } const cases[] = {
      {1, 0, true}, {4079, 0, true}, {4080, 0, false}, {4095, 0, false}, {4096, -ENAMETOOLONG, false},
  };
  for (const auto &c : cases) {
    memset(k, 'n', c.len);
    k[c.len] = '\0';
    struct filename *name = filename_copy_from_user((const char __user *)UADDR);
    if (!KT_EXPECT_EQ(t, PTR_ERR_OR_ZERO(name), c.result)) ktest_note("user name of %u bytes", c.len);
    if (!IS_ERR(name)) {
      KT_EXPECT_EQ(t, strlen(name->text), c.len);
      KT_EXPECT_EQ(t, name->text == name->inline_text, c.inline_text);
      KT_EXPECT_EQ(t, (unsigned long)name->user_source, UADDR);
      name->refcount++;
      filename_release(name);
      KT_EXPECT_EQ(t, name->refcount, 1);
      filename_release(name);
    }
    struct filename *kname = name_copy_from_kernel(k);
    KT_EXPECT_EQ(t, PTR_ERR_OR_ZERO(kname), c.result);
    if (!IS_ERR(kname)) {
      KT_EXPECT_EQ(t, kname->text == kname->inline_text, c.inline_text);
      KT_EXPECT_TRUE(t, kname->user_source == nullptr);
      filename_release(kname);
    }
  }
  // No terminator before the end of the mapped pages.
  memset(k, 'n', 2 * PAGE_SIZE);
  KT_EXPECT_EQ(t, PTR_ERR(filename_copy_from_user((const char __user *)(UADDR + PAGE_SIZE + 100))), -EFAULT);
  KT_EXPECT_EQ(t, PTR_ERR(filename_copy_from_user((const char __user *)0xc0000000)), -EFAULT);
}

// A 4095-byte path walks; a 4096-byte one never reaches the walk.
static void t_long_paths(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  static char text[4097];
  for (int i = 0; i < 4094; i += 2) {
    text[i] = '.';
    text[i + 1] = '/';
  }
  text[4094] = '.';
  text[4095] = '\0';
  struct path p;
  KT_ASSERT_EQ(t, kern_path(text, 0, &p), 0);
  KT_EXPECT_EQ(t, p.dentry, w.root);
  path_put(&p);
  text[4095] = '/';
  text[4096] = '\0';
  KT_EXPECT_EQ(t, kern_path(text, 0, &p), -ENAMETOOLONG);
  KT_EXPECT_EQ(t, PTR_ERR(open_name(text, O_RDONLY)), -ENAMETOOLONG);
}

// The outcomes of opens by name, with what they leave behind.
static void t_open_outcomes(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *f = mkfile(w.root, "f", 0666);
  struct dentry *dir = mkdir(w.root, "dir");
  KT_ASSERT_TRUE(t, f && dir && symlink(w.root, "dangling", "nowhere") && symlink(w.root, "lnk", "f"));
  struct {
    const char *name;
    unsigned int flags;
    int result;
    unsigned int creates;  // made by this open
  } const cases[] = {
      {"f", O_RDONLY, 0, 0},
      {"f", O_RDWR | O_CREAT, 0, 0},
      {"f", O_RDWR | O_CREAT | O_EXCL, -EEXIST, 0},
      {"dangling", O_WRONLY | O_CREAT | O_EXCL, -EEXIST, 0},  // the link is not followed
      {"lnk", O_RDONLY | O_NOFOLLOW, -ELOOP, 0},
      {"lnk", O_RDONLY, 0, 0},
      {"newdir/", O_WRONLY | O_CREAT, -EISDIR, 0},
      {"f/", O_RDONLY, -ENOTDIR, 0},
      {"f", O_RDONLY | O_DIRECTORY, -ENOTDIR, 0},
      {"dir", O_WRONLY, -EISDIR, 0},
      {"dir", O_RDONLY | O_CREAT, -EISDIR, 0},
      {"dir", O_RDONLY | O_DIRECTORY, 0, 0},
      {"missing", O_RDONLY, -ENOENT, 0},
      {"dir/missing/x", O_WRONLY | O_CREAT, -ENOENT, 0},
      {"new", O_WRONLY | O_CREAT | O_EXCL, 0, 1},
      {"dangling", O_WRONLY | O_CREAT, 0, 1},  // followed: creates its target
      {"nowhere", O_RDONLY, 0, 0},
  };
  for (const auto &c : cases) {
    unsigned int creates = ctl.creates, mode = 0;
    int got = open_result(c.name, c.flags, &mode);
    if (!KT_EXPECT_EQ(t, got, c.result)) ktest_note("case %s %#x", c.name, c.flags);
    KT_EXPECT_EQ(t, ctl.creates - creates, c.creates);
    if (!got) KT_EXPECT_EQ(t, (mode & FM_CREATED) != 0, c.creates != 0);
  }
  // Created files get the caller's umask.
  struct dentry *made = walk_result("new", 0);
  KT_ASSERT_TRUE(t, !IS_ERR(made));
  KT_EXPECT_EQ(t, d_inode(made)->i_mode, S_IFREG | (0644 & ~current_umask()));
}

// On a read-only mount an existing file opens for reading even with
// O_CREAT; a missing one fails with -EROFS, and so does writing.
static void t_read_only_mount(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct mount *ro = new_mount();
  struct dentry *mp = mkdir(w.root, "ro");
  KT_ASSERT_TRUE(t, !IS_ERR(ro) && mp && mkfile(ro->mnt_root, "exists", 0666));
  KT_ASSERT_EQ(t, attach(ro, w.mnt, mp, mnt_readonly), 0);
  KT_EXPECT_EQ(t, open_result("ro/exists", O_RDONLY | O_CREAT), 0);
  KT_EXPECT_EQ(t, open_result("ro/missing", O_RDONLY | O_CREAT), -EROFS);
  KT_EXPECT_EQ(t, open_result("ro/missing", O_RDONLY | O_CREAT | O_EXCL), -EROFS);
  KT_EXPECT_EQ(t, open_result("ro/exists", O_RDONLY | O_CREAT | O_EXCL), -EEXIST);
  KT_EXPECT_EQ(t, open_result("ro/exists", O_WRONLY), -EROFS);
  KT_EXPECT_EQ(t, open_result("ro/missing", O_RDONLY), -ENOENT);
  KT_EXPECT_EQ(t, ctl.creates, 0u);
}

// Truncation at open empties the file through notify_change; a file being
// executed refuses it (-ETXTBSY), as it refuses writers; a failing open
// slot leaves the writer counts as they were.
static void t_truncate_and_writers(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *big = mkfile(w.root, "big", 0666);
  struct dentry *exe = mkfile(w.root, "exe", 0755);
  KT_ASSERT_TRUE(t, big && exe);
  struct inode *bi = d_inode(big), *ei = d_inode(exe);
  bi->i_size = 100;
  unsigned int setattrs = ctl.setattrs;
  KT_EXPECT_EQ(t, open_result("big", O_WRONLY | O_TRUNC), 0);
  KT_EXPECT_EQ(t, bi->i_size, 0);
  KT_EXPECT_EQ(t, ctl.setattrs, setattrs + 1);
  bi->i_size = 100;
  KT_EXPECT_EQ(t, open_result("big", O_RDONLY), 0);
  KT_EXPECT_EQ(t, bi->i_size, 100);

  atomic_set(&ei->i_writecount, -1);  // executing
  KT_EXPECT_EQ(t, open_result("exe", O_RDONLY | O_TRUNC), -ETXTBSY);
  KT_EXPECT_EQ(t, open_result("exe", O_WRONLY), -ETXTBSY);
  KT_EXPECT_EQ(t, open_result("exe", O_RDONLY), 0);
  KT_EXPECT_EQ(t, atomic_read(&ei->i_writecount), -1);
  atomic_set(&ei->i_writecount, 0);

  struct mount *mnt = w.mnt;
  int writers = mnt->mnt_writers;
  ctl.open_error = -EIO;
  KT_EXPECT_EQ(t, open_result("big", O_WRONLY), -EIO);
  KT_EXPECT_EQ(t, atomic_read(&bi->i_writecount), 0);
  KT_EXPECT_EQ(t, mnt->mnt_writers, writers);
  ctl.open_error = 0;
  struct file *file = open_name("big", O_RDWR);
  KT_ASSERT_TRUE(t, !IS_ERR(file));
  KT_EXPECT_EQ(t, atomic_read(&bi->i_writecount), 1);
  KT_EXPECT_TRUE(t, file->f_mode & FM_WRITER);
  KT_EXPECT_TRUE(t, (file->f_flags & (O_CREAT | O_TRUNC)) == 0);
  fput(file);
}

// Temporary files: an unnamed child of the directory, linkable later only
// without O_EXCL; path-only opens never call the open slot.
static void t_tmpfile_and_path_only(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *dir = mkdir(w.root, "dir");
  struct dentry *f = mkfile(w.root, "f");
  struct dentry *lnk = symlink(w.root, "lnk", "f");
  KT_ASSERT_TRUE(t, dir && f && lnk);
  const unsigned int excls[] = {0u, O_EXCL};
  for (unsigned int excl : excls) {
    struct file *file = open_name("dir", __O_TMPFILE | O_DIRECTORY | O_RDWR | excl, 0600);
    if (!KT_EXPECT_FALSE(t, IS_ERR(file))) continue;
    struct inode *inode = file_inode(file);
    KT_EXPECT_EQ(t, inode->i_nlink, 0u);
    KT_EXPECT_EQ(t, (inode->i_state & ISTATE_LINKABLE) != 0, excl == 0);
    KT_EXPECT_EQ(t, file->f_path.dentry->d_parent, dir);
    KT_EXPECT_TRUE(t, d_unhashed(file->f_path.dentry));
    fput(file);
  }
  KT_EXPECT_EQ(t, ctl.tmpfiles, 2u);
  KT_EXPECT_EQ(t, PTR_ERR(open_name("f", __O_TMPFILE | O_DIRECTORY | O_RDWR)), -ENOTDIR);

  unsigned int opens = ctl.opens;
  struct file *file = open_name("lnk", O_PATH | O_NOFOLLOW);
  KT_ASSERT_TRUE(t, !IS_ERR(file));
  KT_EXPECT_EQ(t, file->f_mode, FM_PATH | FM_OPENED);
  KT_EXPECT_EQ(t, file->f_path.dentry, lnk);
  KT_EXPECT_TRUE(t, file->f_op == &empty_file_ops);
  fput(file);
  file = open_name("lnk", O_PATH);
  KT_ASSERT_TRUE(t, !IS_ERR(file));
  KT_EXPECT_EQ(t, file->f_path.dentry, f);
  fput(file);
  KT_EXPECT_EQ(t, ctl.opens, opens);
}

// A directory with atomic_open creates and opens in one step; a miss it
// answers with finish_no_open is -ENOENT; cached entries never reach it.
static void t_atomic_open(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  ctl.atomic_open = true;
  struct dentry *adir = mkdir(w.root, "adir");
  ctl.atomic_open = false;
  KT_ASSERT_TRUE(t, adir && mkfile(adir, "old"));
  unsigned int mode = 0;
  KT_EXPECT_EQ(t, open_result("adir/new", O_WRONLY | O_CREAT, &mode), 0);
  KT_EXPECT_EQ(t, ctl.atomic_opens, 1u);
  KT_EXPECT_EQ(t, ctl.creates, 1u);
  KT_EXPECT_TRUE(t, mode & FM_CREATED);
  KT_EXPECT_EQ(t, open_result("adir/none", O_RDONLY), -ENOENT);
  KT_EXPECT_EQ(t, ctl.atomic_opens, 2u);
  KT_EXPECT_EQ(t, open_result("adir/old", O_RDWR | O_CREAT), 0);
  KT_EXPECT_EQ(t, open_result("adir/new", O_RDONLY), 0);
  KT_EXPECT_EQ(t, ctl.atomic_opens, 2u);
}

// With "protected_regular" 2, opening another user's existing file with
// creation in a sticky group-writable directory fails with -EACCES; with 1
// it succeeds.
static void t_protected_open(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *sg = mkdir(w.root, "sg", 01770);
  struct dentry *x = mkfile(sg, "x", 0666);
  KT_ASSERT_TRUE(t, sg && x);
  d_inode(sg)->i_uid = 500;
  d_inode(sg)->i_gid = 600;
  d_inode(x)->i_uid = 1001;
  const int saved = sysctl_protected_regular;
  const int settings[] = {2, 1};
  for (int setting : settings) {
    sysctl_protected_regular = setting;
    int got = 1;
    as(1002, 1002, 600, 0, [&] { got = open_result("sg/x", O_RDWR | O_CREAT); });
    KT_EXPECT_EQ(t, got, setting == 2 ? -EACCES : 0);
    as(1002, 1002, 600, 0, [&] { got = open_result("sg/x", O_RDWR); });
    KT_EXPECT_EQ(t, got, 0);
  }
  sysctl_protected_regular = saved;
}

// Opens from a given root stay under it; a root that is a link refuses an open.
static void t_open_under_root(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *jail = mkdir(w.root, "jail");
  struct dentry *inside = mkfile(jail, "inside");
  struct dentry *lnk = symlink(w.root, "lnk", "jail");
  mkfile(w.root, "outside");
  KT_ASSERT_TRUE(t, inside && lnk);
  struct open_request r = request(O_RDONLY);
  struct file *file = open_by_name_under_root(jail, w.mnt, "/../inside", &r);
  KT_ASSERT_TRUE(t, !IS_ERR(file));
  KT_EXPECT_EQ(t, file->f_path.dentry, inside);
  fput(file);
  settle();
  KT_EXPECT_EQ(t, PTR_ERR(open_by_name_under_root(jail, w.mnt, "../outside", &r)), -ENOENT);
  KT_EXPECT_EQ(t, PTR_ERR(open_by_name_under_root(lnk, w.mnt, "inside", &r)), -ELOOP);
  struct path p = {w.mnt, inside};
  file = dentry_open(&p, O_RDONLY, current_cred());
  KT_ASSERT_TRUE(t, !IS_ERR(file));
  KT_EXPECT_TRUE(t, file->f_mode & FM_OPENED);
  KT_EXPECT_EQ(t, atomic_read(&d_inode(inside)->i_readcount), 1);
  fput(file);
}

static const struct ktest_case open_walk_cases[] = {
    KTEST_CASE(t_name_records),
    KTEST_CASE(t_long_paths),
    KTEST_CASE(t_open_outcomes),
    KTEST_CASE(t_read_only_mount),
    KTEST_CASE(t_truncate_and_writers),
    KTEST_CASE(t_tmpfile_and_path_only),
    KTEST_CASE(t_atomic_open),
    KTEST_CASE(t_protected_open),
    KTEST_CASE(t_open_under_root),
};
KTEST_SUITE(open_walk, open_walk_cases);
