// Directory-changing calls on the toy filesystem, through the call table:
// creation of directories, nodes and links (modes and the umask, device
// numbers, whiteouts, the link limit, trailing slashes), hard links (across
// mounts, unnamed temporary files), removal (".", "..", mount points, mounts
// of other namespaces) and rename (into itself, onto an ancestor, exchange,
// no-replace), each edge in one table where it fits.
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs_struct.h"
#include "nolvo/kdev_t.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/namei.h"
#include "nolvo/namei_dir.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "call_scene.h"
#include "toyfs.h"
#include "../mount_internal.h"
#include "../../kernel/credentials/tests/cred_test_util.h"
#include "../../kernel/tasks/tests/task_test_util.h"

using namespace toyfs;
using task_test::syscall;

namespace {

// The cast lets this negative constant sit in the unsigned long argument columns of the case
// tables, where brace initialisation would reject a narrowing conversion.
constexpr unsigned long CWD = (unsigned long)AT_FDCWD;
enum : long { NR_LINK = 9, NR_UNLINK = 10, NR_MKNOD = 14, NR_RENAME = 38, NR_MKDIR = 39, NR_RMDIR = 40,
              NR_SYMLINK = 83, NR_OPENAT = 295, NR_MKDIRAT = 296, NR_MKNODAT = 297, NR_UNLINKAT = 301,
              NR_RENAMEAT = 302, NR_LINKAT = 303, NR_SYMLINKAT = 304, NR_RENAMEAT2 = 353, NR_CLOSE = 6 };

// User strings, each in its own slot of the window.
// The status of a path (not following a final link): 0 or the look-up's error.
int stat_of(const char *name, struct stat_record *st, bool follow = false) {
  // kern_path hands over a referenced path only on success, so a failed look-up returns at once
  // and path_put runs exactly when there is something to release, whether or not the getattr
  // worked.
  struct path p;
  int err = kern_path(name, follow ? (unsigned int)LF_FOLLOW : 0u, &p);
  if (err) return err;
  err = vfs_getattr(&p, st, 0x7ff, 0);
  path_put(&p);
  return err;
}

// Any error counts as absent, not only -ENOENT. A final symbolic link is not followed, so a
// dangling one such as /d/ln, which names "x", still exists.
bool exists(const char *name) {
  struct stat_record st;
  return stat_of(name, &st) == 0;
}

// ---- creation -------------------------------------------------------------------------------

struct create_case {
  long nr;
  const char *name, *other;  // other: symlink target or mknod type word
  // For mknod the mode carries the file type bits as well as the permissions, and dev is in the
  // user encoding, not yet a dev_t. Rows for mkdir leave dev at 0.
  unsigned long mode, dev;
  long result;
  unsigned int st_mode;      // expected when result is 0
  dev_t rdev;
};

// The rows run in order on one filesystem and build on each other: the first /d makes the second
// fail, and /l is made before it is refused. The expected modes reflect a umask of 022, so 0777
// becomes 0755 and 01777 becomes 01755 with the sticky bit kept. A mknod mode without type bits
// yields a regular file. For /b the user word splits into major 8, low minor bits 0x45 and high
// minor bits 0x123, which join as 0x12345. A fifo ignores its device number, so 77 reads back as
// 0.
const create_case create_cases[] = {
    {NR_MKDIR, "/d", nullptr, 0777, 0, 0, S_IFDIR | 0755, 0},
    {NR_MKDIR, "/d", nullptr, 0777, 0, -EEXIST, 0, 0},
    {NR_MKDIR, "/e/", nullptr, 01777, 0, 0, S_IFDIR | 01755, 0},
    {NR_MKDIR, "/", nullptr, 0777, 0, -EEXIST, 0, 0},
    {NR_MKDIR, "/d/.", nullptr, 0777, 0, -EEXIST, 0, 0},
    {NR_MKDIR, "/d/..", nullptr, 0777, 0, -EEXIST, 0, 0},
    {NR_MKDIR, "/missing/x", nullptr, 0777, 0, -ENOENT, 0, 0},
    {NR_MKNOD, "/f", nullptr, S_IFREG | 0666, 0, 0, S_IFREG | 0644, 0},
    {NR_MKNOD, "/f0", nullptr, 0640, 0, 0, S_IFREG | 0640, 0},
    {NR_MKNOD, "/c", nullptr, S_IFCHR | 0600, (5 << 8) | 1, 0, S_IFCHR | 0600, MKDEV(5, 1)},
    // Minor bits above 8 sit above the major in the user encoding.
    {NR_MKNOD, "/b", nullptr, S_IFBLK | 0600, (0x123ul << 20) | (8 << 8) | 0x45, 0, S_IFBLK | 0600,
     MKDEV(8, 0x12345)},
    {NR_MKNOD, "/p", nullptr, S_IFIFO | 0644, 77, 0, S_IFIFO | 0644, 0},
    {NR_MKNOD, "/s", nullptr, S_IFSOCK | 0644, 0, 0, S_IFSOCK | 0644, 0},
    {NR_MKNOD, "/dir", nullptr, S_IFDIR | 0755, 0, -EPERM, 0, 0},
    {NR_MKNOD, "/bad", nullptr, 0xe000 | 0644, 0, -EINVAL, 0, 0},
    {NR_MKNOD, "/slash/", nullptr, S_IFREG | 0644, 0, -ENOENT, 0, 0},
    {NR_SYMLINK, "/l", "target/of/link", 0, 0, 0, S_IFLNK | 0777, 0},
    {NR_SYMLINK, "/l2", "", 0, 0, -ENOENT, 0, 0},
    {NR_SYMLINK, "/l", "again", 0, 0, -EEXIST, 0, 0},
};

void t_create(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  // System calls take user addresses, so a kernel string literal cannot be passed directly; this
  // places the text in the scene's user window and returns its address.
  auto u = [&s](const char *text) { return s.str(text); };
  for (const create_case &c : create_cases) {
    unsigned long name = u(c.name);
    long ret;
    // symlink takes the target first and the new name second, unlike mkdir and mknod, whose name
    // comes first.
    if (c.nr == NR_SYMLINK)
      ret = syscall(NR_SYMLINK, u(c.other), name);
    else
      ret = syscall(c.nr, name, c.mode, c.dev);
    // An expectation that fails does not end the test, so the note says which row it was.
    if (!KT_EXPECT_EQ(t, ret, c.result)) ktest_note("%s", c.name);
    // Only a call that succeeded and was meant to succeed has an inode to compare; an unexpected
    // success was already reported above and has no expected mode.
    if (ret || c.result) continue;
    struct stat_record st;
    KT_ASSERT_EQ(t, stat_of(c.name, &st), 0);
    if (!KT_EXPECT_EQ(t, st.mode, c.st_mode)) ktest_note("%s", c.name);
    KT_EXPECT_EQ(t, st.rdev, c.rdev);
  }
  // The link body; directory-relative forms.
  struct path p;
  // Flags of 0 stop at the link itself. Following it would look for target/of/link, which does not
  // exist.
  KT_ASSERT_EQ(t, kern_path("/l", 0, &p), 0);
  KT_EXPECT_STREQ(t, d_inode(p.dentry)->i_link, "target/of/link");
  path_put(&p);
  unsigned long dname = u("/d");
  long dfd = syscall(NR_OPENAT, AT_FDCWD, dname, O_RDONLY | O_DIRECTORY, 0);
  KT_ASSERT_GE(t, dfd, 0);
  // The names are relative, so they resolve against dfd and appear as /d/sub, /d/node and /d/ln.
  KT_EXPECT_EQ(t, syscall(NR_MKDIRAT, dfd, u("sub"), 0700), 0);
  KT_EXPECT_EQ(t, syscall(NR_MKNODAT, dfd, u("node"), S_IFIFO | 0600, 0), 0);
  KT_EXPECT_EQ(t, syscall(NR_SYMLINKAT, u("x"), dfd, u("ln")), 0);
  KT_EXPECT_TRUE(t, exists("/d/sub") && exists("/d/node") && exists("/d/ln"));
  // A relative name forces the descriptor to be looked up, so a number that is not open has to
  // fail.
  KT_EXPECT_EQ(t, syscall(NR_MKDIRAT, 999, u("sub"), 0700), -EBADF);
  KT_EXPECT_EQ(t, syscall(NR_CLOSE, dfd), 0);
  // Under an instance that supports ACLs the umask is left to them.
  s.mnt->mnt_sb->s_flags |= SB_POSIXACL;
  KT_EXPECT_EQ(t, syscall(NR_MKDIR, u("/acl"), 0777), 0);
  s.mnt->mnt_sb->s_flags &= ~SB_POSIXACL;
  struct stat_record st;
  KT_EXPECT_EQ(t, stat_of("/acl", &st), 0);
  // The same 0777 request ended as 0755 for /d in the table, so the full mode here shows that the
  // umask was skipped.
  KT_EXPECT_EQ(t, st.mode, S_IFDIR | 0777);
}

void t_create_permissions(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  auto u = [&s](const char *text) { return s.str(text); };
  KT_ASSERT_EQ(t, syscall(NR_MKDIR, u("/pub"), 0777), 0);
  struct path p;
  KT_ASSERT_EQ(t, kern_path("/pub", 0, &p), 0);
  // The mode is set on the inode because the umask had cut it to 0755, which would keep uid 1000
  // from creating anything in /pub.
  d_inode(p.dentry)->i_mode = S_IFDIR | 0777;
  path_put(&p);
  struct cred *plain = prepare_creds();
  KT_ASSERT_TRUE(t, plain);
  cred_test::make_unprivileged(plain, 1000);
  // From here until revert_creds the calls run as uid 1000. The revert has to come before
  // cred_put, or the task would be left running on credentials whose reference was dropped.
  const struct cred *saved = override_creds(plain);
  // Device nodes need the capability, whiteouts (character device 0) do not.
  KT_EXPECT_EQ(t, syscall(NR_MKNOD, u("/pub/c"), S_IFCHR | 0600, (5 << 8) | 1), -EPERM);
  KT_EXPECT_EQ(t, syscall(NR_MKNOD, u("/pub/wh"), S_IFCHR | 0600, 0), 0);
  KT_EXPECT_EQ(t, syscall(NR_MKNOD, u("/pub/p"), S_IFIFO | 0600, 0), 0);
  // Without write permission on the directory.
  KT_EXPECT_EQ(t, syscall(NR_MKDIR, u("/nowrite"), 0755), -EACCES);
  revert_creds(saved);
  cred_put(plain);
  struct stat_record st;
  KT_EXPECT_EQ(t, stat_of("/pub/wh", &st), 0);
  // The new inode belongs to the caller that made it, not to the owner of /pub.
  KT_EXPECT_EQ(t, st.uid, 1000u);
  // The link limit of the instance.
  s.mnt->mnt_sb->s_max_links = 3;  // the root has 2 links and /pub gave it a third
  // A new directory's ".." adds a link to its parent, so the root would go from 3 to 4 and pass
  // the limit.
  KT_EXPECT_EQ(t, syscall(NR_MKDIR, u("/more"), 0755), -EMLINK);
  // A regular file adds no link to the root, so it is still allowed. Its own count then goes 1, 2,
  // 3 through /file2 and /file3, and the fourth name is refused.
  KT_EXPECT_EQ(t, syscall(NR_MKNOD, u("/file"), S_IFREG | 0644, 0), 0);
  KT_EXPECT_EQ(t, syscall(NR_LINK, u("/file"), u("/file2")), 0);
  KT_EXPECT_EQ(t, syscall(NR_LINK, u("/file"), u("/file3")), 0);
  KT_EXPECT_EQ(t, syscall(NR_LINK, u("/file"), u("/file4")), -EMLINK);
  s.mnt->mnt_sb->s_max_links = 0;
  // A read-only mount refuses every creation.
  s.mnt->mnt_flags |= mnt_readonly;
  KT_EXPECT_EQ(t, syscall(NR_MKDIR, u("/ro"), 0755), -EROFS);
  // An existing name is reported before the read-only state: /pub gives -EEXIST where the unused
  // name /ro gives -EROFS.
  KT_EXPECT_EQ(t, syscall(NR_MKDIR, u("/pub"), 0755), -EEXIST);
  s.mnt->mnt_flags &= ~mnt_readonly;
}

// ---- links and removal ------------------------------------------------------------------------

void t_link(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  auto u = [&s](const char *text) { return s.str(text); };
  unsigned long f = u("/f"), g = u("/g"), d = u("/d"), m = u("/m"), mg = u("/m/g"), empty = u("");
  KT_ASSERT_EQ(t, syscall(NR_MKNOD, f, S_IFREG | 0644, 0), 0);
  KT_ASSERT_EQ(t, syscall(NR_MKDIR, d, 0755), 0);
  KT_ASSERT_EQ(t, syscall(NR_MKDIR, m, 0755), 0);
  struct mount *other = toyfs::mount();
  struct path mp;
  // The look-up has to precede the attach, since afterwards /m leads to the root of the mounted
  // instance and not to the directory underneath.
  KT_ASSERT_EQ(t, kern_path("/m", 0, &mp), 0);
  KT_ASSERT_EQ(t, attach(other, s.mnt, mp.dentry), 0);
  path_put(&mp);
  // Order matters: the first row creates /g, which the second then finds in place. The unknown
  // flag 0x1 is refused before /h exists, so the last row can still create it. The plain link call
  // uses only a and b.
  struct { long nr; unsigned long a, b, c, d, e; long result; } cases[] = {
      {NR_LINK, f, g, 0, 0, 0, 0},
      {NR_LINK, f, g, 0, 0, 0, -EEXIST},
      {NR_LINK, d, u("/d2"), 0, 0, 0, -EPERM},
      {NR_LINK, f, mg, 0, 0, 0, -EXDEV},
      {NR_LINK, u("/none"), u("/x"), 0, 0, 0, -ENOENT},
      {NR_LINKAT, CWD, f, CWD, u("/h"), 0x1, -EINVAL},
      {NR_LINKAT, CWD, f, CWD, u("/h"), AT_SYMLINK_FOLLOW, 0},
  };
  for (auto &c : cases) {
    long ret = syscall(c.nr, c.a, c.b, c.c, c.d, c.e);
    if (!KT_EXPECT_EQ(t, ret, c.result)) ktest_note("call %ld", c.nr);
  }
  struct stat_record st;
  KT_EXPECT_EQ(t, stat_of("/g", &st), 0);
  // The three names are /f, /g and /h; the refused calls must not have raised the count.
  KT_EXPECT_EQ(t, st.nlink, 3u);
  // A link through a symbolic link: the link itself, or with the flag what it names.
  KT_ASSERT_EQ(t, syscall(NR_SYMLINK, u("f"), u("/sl")), 0);
  // Without the flag the symbolic link's own inode gets a second name, so /sl2 is a link too.
  KT_EXPECT_EQ(t, syscall(NR_LINKAT, AT_FDCWD, u("/sl"), AT_FDCWD, u("/sl2"), 0), 0);
  KT_EXPECT_EQ(t, stat_of("/sl2", &st), 0);
  KT_EXPECT_TRUE(t, S_ISLNK(st.mode));
  KT_EXPECT_EQ(t, syscall(NR_LINKAT, AT_FDCWD, u("/sl"), AT_FDCWD, u("/sl3"), AT_SYMLINK_FOLLOW), 0);
  KT_EXPECT_EQ(t, stat_of("/sl3", &st), 0);
  KT_EXPECT_TRUE(t, S_ISREG(st.mode));

  // Unnamed temporary files: linkable once unless made exclusive.
  long tfd = syscall(NR_OPENAT, AT_FDCWD, d, O_RDWR | __O_TMPFILE | O_DIRECTORY, 0600);
  KT_ASSERT_GE(t, tfd, 0);
  // Opened like tfd apart from O_EXCL, which bars the file from ever being given a name.
  long xfd = syscall(NR_OPENAT, AT_FDCWD, d, O_RDWR | __O_TMPFILE | O_DIRECTORY | O_EXCL, 0600);
  KT_ASSERT_GE(t, xfd, 0);
  // With AT_EMPTY_PATH the empty source name stands for the file behind tfd itself. The count goes
  // from 0 to 1, as checked below.
  KT_EXPECT_EQ(t, syscall(NR_LINKAT, tfd, empty, AT_FDCWD, u("/d/t"), AT_EMPTY_PATH), 0);
  KT_EXPECT_EQ(t, stat_of("/d/t", &st), 0);
  KT_EXPECT_EQ(t, st.nlink, 1u);
  KT_EXPECT_EQ(t, syscall(NR_LINKAT, xfd, empty, AT_FDCWD, u("/d/x"), AT_EMPTY_PATH), -ENOENT);
  KT_EXPECT_EQ(t, syscall(NR_UNLINK, u("/d/t")), 0);
  // Removing /d/t brought the count back to 0. The open descriptor keeps the inode alive, but the
  // file cannot be given a name a second time.
  KT_EXPECT_EQ(t, syscall(NR_LINKAT, tfd, empty, AT_FDCWD, u("/d/t2"), AT_EMPTY_PATH), -ENOENT);
  // An empty name needs its flag, and the flag needs the capability.
  KT_EXPECT_EQ(t, syscall(NR_LINKAT, tfd, empty, AT_FDCWD, u("/d/t3"), 0), -ENOENT);
  struct cred *plain = prepare_creds();
  KT_ASSERT_TRUE(t, plain);
  cred_test::make_unprivileged(plain, 1000);
  const struct cred *saved = override_creds(plain);
  KT_EXPECT_EQ(t, syscall(NR_LINKAT, tfd, empty, AT_FDCWD, u("/d/t3"), AT_EMPTY_PATH), -ENOENT);
  revert_creds(saved);
  cred_put(plain);
  KT_EXPECT_EQ(t, syscall(NR_CLOSE, tfd), 0);
  KT_EXPECT_EQ(t, syscall(NR_CLOSE, xfd), 0);
  KT_EXPECT_EQ(t, toyfs::umount(other, 0), 0);
}

void t_remove(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  auto u = [&s](const char *text) { return s.str(text); };
  unsigned long f = u("/f"), d = u("/d"), full = u("/full"), mnt = u("/mnt");
  KT_ASSERT_EQ(t, syscall(NR_MKNOD, f, S_IFREG | 0644, 0), 0);
  KT_ASSERT_EQ(t, syscall(NR_MKDIR, d, 0755), 0);
  KT_ASSERT_EQ(t, syscall(NR_MKDIR, full, 0755), 0);
  KT_ASSERT_EQ(t, syscall(NR_MKDIR, u("/full/x"), 0755), 0);
  KT_ASSERT_EQ(t, syscall(NR_MKDIR, mnt, 0755), 0);
  struct path mp;
  // Looked up before the mount covers it, so mp holds the underlying directory of /mnt.
  KT_ASSERT_EQ(t, kern_path("/mnt", 0, &mp), 0);
  struct mount *m = toyfs::mount();
  KT_ASSERT_EQ(t, attach(m, s.mnt, mp.dentry), 0);
  // The refusals come first, while their targets still exist, and the successful removals last,
  // with /full/x before /full. The final component decides the errors: "." is -EINVAL, ".." is
  // -ENOTEMPTY and the root itself is -EBUSY. A trailing slash asks for a directory, so unlink of
  // "/f/" gives -ENOTDIR while "/d/" stays -EISDIR.
  struct { long nr; unsigned long a, b, c; long result; } cases[] = {
      {NR_UNLINK, d, 0, 0, -EISDIR},
      {NR_UNLINK, u("/d/"), 0, 0, -EISDIR},
      {NR_UNLINK, u("/f/"), 0, 0, -ENOTDIR},
      {NR_UNLINK, u("/none"), 0, 0, -ENOENT},
      {NR_UNLINK, u("/"), 0, 0, -EISDIR},
      {NR_UNLINKAT, CWD, d, 0x201, -EINVAL},
      {NR_UNLINKAT, CWD, d, 0x1, -EINVAL},
      {NR_RMDIR, f, 0, 0, -ENOTDIR},
      {NR_RMDIR, u("/d/."), 0, 0, -EINVAL},
      {NR_RMDIR, u("/d/.."), 0, 0, -ENOTEMPTY},
      {NR_RMDIR, u("/"), 0, 0, -EBUSY},
      {NR_RMDIR, full, 0, 0, -ENOTEMPTY},
      {NR_RMDIR, u("/none"), 0, 0, -ENOENT},
      {NR_RMDIR, u("/mnt/.."), 0, 0, -ENOTEMPTY},
      {NR_UNLINKAT, CWD, mnt, AT_REMOVEDIR, -EBUSY},
      {NR_UNLINK, f, 0, 0, 0},
      {NR_UNLINKAT, CWD, d, AT_REMOVEDIR, 0},
      {NR_RMDIR, u("/full/x/"), 0, 0, 0},
      {NR_RMDIR, full, 0, 0, 0},
  };
  for (auto &c : cases) {
    long ret = syscall(c.nr, c.a, c.b, c.c);
    if (!KT_EXPECT_EQ(t, ret, c.result)) ktest_note("call %ld", c.nr);
  }
  KT_EXPECT_FALSE(t, exists("/f"));
  KT_EXPECT_FALSE(t, exists("/d"));
  KT_EXPECT_FALSE(t, exists("/full"));
  KT_EXPECT_TRUE(t, exists("/mnt"));
  // Nothing is created in a directory once it is gone.
  KT_ASSERT_EQ(t, syscall(NR_MKDIR, u("/gone"), 0755), 0);
  struct path gone;
  // The reference held here keeps the dentry and inode available after the rmdir, so that their
  // flags can be checked.
  KT_ASSERT_EQ(t, kern_path("/gone", 0, &gone), 0);
  KT_EXPECT_EQ(t, syscall(NR_RMDIR, u("/gone")), 0);
  KT_EXPECT_TRUE(t, d_inode(gone.dentry)->i_flags & IF_DEAD);
  KT_EXPECT_TRUE(t, gone.dentry->d_flags & DF_CANT_MOUNT);
  struct fs_struct_saved {
    struct path pwd;
  } saved;
  fs_struct_get_pwd(current_task->fs, &saved.pwd);
  // The working directory is set directly because the name /gone no longer resolves. The relative
  // mkdir then starts inside the dead directory.
  fs_struct_set_pwd(current_task->fs, &gone);
  KT_EXPECT_EQ(t, syscall(NR_MKDIR, u("inside"), 0755), -ENOENT);
  // The old working directory goes back before its saved reference is dropped, and later relative
  // look-ups depend on it.
  fs_struct_set_pwd(current_task->fs, &saved.pwd);
  path_put(&saved.pwd);
  path_put(&gone);

  // A mount of another namespace on the directory does not keep it: it goes with it.
  struct mount_namespace *copy = mount_namespace_copy(CLONE_NEW_MNT_NS, current_mount_ns(), &init_user_ns, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(copy));
  // Created after the namespace was copied, yet visible in both, because the two root mounts share
  // one filesystem instance.
  KT_ASSERT_EQ(t, syscall(NR_MKDIR, u("/shared"), 0755), 0);
  struct path sh;
  KT_ASSERT_EQ(t, kern_path("/shared", 0, &sh), 0);
  struct mount *theirs = toyfs::mount();
  // Pairing the copy's root mount with the shared dentry names /shared as the other namespace sees
  // it. Both references are taken here and released by path_put below.
  struct path at = {mntget(copy->root), dget(sh.dentry)};
  struct mountpoint *point = mountpoint_lock(&at);
  KT_ASSERT_TRUE(t, !IS_ERR(point));
  // The graft happens while the mountpoint is locked, so the directory cannot change under it.
  KT_ASSERT_EQ(t, mount_graft_tree(theirs, copy->root, point), 0);
  mountpoint_unlock(point);
  path_put(&at);
  // Counted after the graft, so the drop of exactly one below is the grafted mount going away.
  unsigned int their_mounts = copy->mounts;
  // Contrast with /mnt in the table, whose mount belongs to the caller's own namespace and gives
  // -EBUSY.
  KT_EXPECT_EQ(t, syscall(NR_RMDIR, u("/shared")), 0);
  KT_EXPECT_TRUE(t, mount_hash_lookup_child(copy->root, sh.dentry) == nullptr);
  KT_EXPECT_EQ(t, copy->mounts, their_mounts - 1);
  path_put(&sh);
  // Dropped only after the checks above, which read copy->root and copy->mounts.
  mount_namespace_put(copy);
  path_put(&mp);
  KT_EXPECT_EQ(t, toyfs::umount(m, 0), 0);
}

// ---- rename -------------------------------------------------------------------------------------

void t_rename(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  auto u = [&s](const char *text) { return s.str(text); };
  // /a/b/c, /x/file, /y (empty), /z/file2, /fa, /fb.
  for (const char *dir : (const char *[]){"/a", "/a/b", "/a/b/c", "/x", "/y", "/z", "/m"})
    KT_ASSERT_EQ(t, syscall(NR_MKDIR, u(dir), 0755), 0);
  for (const char *file : (const char *[]){"/x/file", "/z/file2", "/fa", "/fb"})
    KT_ASSERT_EQ(t, syscall(NR_MKNOD, u(file), S_IFREG | 0644, 0), 0);
  struct path mp;
  KT_ASSERT_EQ(t, kern_path("/m", 0, &mp), 0);
  struct mount *m = toyfs::mount();
  KT_ASSERT_EQ(t, attach(m, s.mnt, mp.dentry), 0);
  path_put(&mp);
  // The failing rows leave the tree as it was, so they can share the same few names. Successful
  // moves stand at the end because they use names up: /y moves into /x, and /fa replaces /fb.
  // Moving /a/b onto its ancestor /a gives -ENOTEMPTY, but exchanging them gives -EINVAL, since /a
  // would end up inside its own subtree.
  struct { unsigned long from, to, flags; long result; } cases[] = {
      {u("/a"), u("/a/b/c/d"), 0, -EINVAL},        // into its own subdirectory
      {u("/a/b"), u("/a"), 0, -ENOTEMPTY},         // onto an ancestor of the source
      {u("/a/b"), u("/a"), RENAME_EXCHANGE, -EINVAL},
      {u("/fa"), u("/fb"), RENAME_NOREPLACE, -EEXIST},
      {u("/fa"), u("/fb"), 0x8, -EINVAL},
      {u("/fa"), u("/fb"), RENAME_EXCHANGE | RENAME_NOREPLACE, -EINVAL},
      {u("/fa"), u("/fb"), RENAME_EXCHANGE | RENAME_WHITEOUT, -EINVAL},
      {u("/a/."), u("/q"), 0, -EBUSY},
      {u("/fa"), u("/"), 0, -EBUSY},
      {u("/fa"), u("/"), RENAME_NOREPLACE, -EEXIST},
      {u("/none"), u("/q"), 0, -ENOENT},
      {u("/fa"), u("/none"), RENAME_EXCHANGE, -ENOENT},
      {u("/fa/"), u("/q"), 0, -ENOTDIR},
      {u("/fa"), u("/q/"), 0, -ENOTDIR},
      {u("/fa"), u("/m/fa"), 0, -EXDEV},
      {u("/fa"), u("/a"), 0, -EISDIR},
      {u("/a"), u("/fa"), 0, -ENOTDIR},
      {u("/m"), u("/q"), 0, -EBUSY},               // a mount point of this namespace
      {u("/x"), u("/z"), 0, -ENOTEMPTY},
      {u("/fa"), u("/fa"), 0, 0},                  // the same inode: nothing happens
      {u("/y"), u("/x/y2"), 0, 0},
      {u("/fa"), u("/fb"), 0, 0},                  // replaces fb
  };
  for (auto &c : cases) {
    long ret = syscall(NR_RENAMEAT2, AT_FDCWD, c.from, AT_FDCWD, c.to, c.flags);
    // c.from is a user address, so the scene turns it back into readable text for the note.
    if (!KT_EXPECT_EQ(t, ret, c.result)) ktest_note("rename %s", &s.at<char>(c.from));
  }
  KT_EXPECT_TRUE(t, exists("/fb") && !exists("/fa"));
  KT_EXPECT_TRUE(t, exists("/x/y2") && !exists("/y"));
  KT_EXPECT_TRUE(t, exists("/a/b/c"));
  // A file and a directory in different directories swap places.
  struct path file_p, dir_p;
  // Both paths are held across the exchange, so the same two dentries can be examined afterwards
  // under their new names.
  KT_ASSERT_EQ(t, kern_path("/x/file", 0, &file_p), 0);
  KT_ASSERT_EQ(t, kern_path("/a/b", 0, &dir_p), 0);
  KT_EXPECT_EQ(t, syscall(NR_RENAMEAT2, AT_FDCWD, u("/x/file"), AT_FDCWD, u("/a/b"), RENAME_EXCHANGE), 0);
  struct stat_record st;
  KT_EXPECT_EQ(t, stat_of("/x/file", &st), 0);
  KT_EXPECT_TRUE(t, S_ISDIR(st.mode));
  KT_EXPECT_EQ(t, stat_of("/a/b", &st), 0);
  KT_EXPECT_TRUE(t, S_ISREG(st.mode));
  // The directory's contents move with it: what was /a/b/c is now reached as /x/file/c.
  KT_EXPECT_TRUE(t, exists("/x/file/c"));
  // The dentries swapped names and parents.
  KT_EXPECT_STREQ(t, (const char *)file_p.dentry->d_name.name, "b");
  KT_EXPECT_STREQ(t, (const char *)dir_p.dentry->d_name.name, "file");
  // The directory came from /a, so a parent of x shows that the dentry moved in the tree and was
  // not just renamed.
  KT_EXPECT_STREQ(t, (const char *)dir_p.dentry->d_parent->d_name.name, "x");
  path_put(&file_p);
  path_put(&dir_p);
  // The older calls.
  KT_EXPECT_EQ(t, syscall(NR_RENAME, u("/fb"), u("/fc")), 0);
  KT_EXPECT_EQ(t, syscall(NR_RENAMEAT, AT_FDCWD, u("/fc"), AT_FDCWD, u("/z/fd")), 0);
  KT_EXPECT_TRUE(t, exists("/z/fd") && !exists("/fc"));
  KT_EXPECT_EQ(t, toyfs::umount(m, 0), 0);
}

// Each case builds its own scene, so none depends on names left behind by another.
const struct ktest_case cases[] = {
    KTEST_CASE(t_create),
    KTEST_CASE(t_create_permissions),
    KTEST_CASE(t_link),
    KTEST_CASE(t_remove),
    KTEST_CASE(t_rename),
};

} // namespace

KTEST_SUITE(dir_ops, cases);
