// The open, close and attribute calls on a toyfs instance through the
// call table, with names, records and buffers in user pages: the extended
// open record's checks, what the plain open drops, a failing open slot,
// close with a failing flush, truncation, space allocation, the access
// check with the real ids, mode and owner changes, and the working and
// root directories.
#include "call_scene.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/fs_struct.h"
#include "nolvo/namei.h"
#include "nolvo/open.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

using call_scene::scene;
using file_fixture::syscall;

namespace {

// Call numbers that the tests hand to file_fixture::syscall as its first argument; the arguments
// after them are raw words, so names and records go in as addresses made by the scene. 64-bit
// values go in as two 32-bit words, low word first, for NR_FTRUNCATE64 and NR_FALLOCATE.
enum : unsigned long {
  NR_OPEN = 5, NR_CLOSE = 6, NR_CREAT = 8, NR_CHDIR = 12, NR_CHMOD = 15, NR_ACCESS = 33, NR_CHROOT = 61,
  NR_TRUNCATE = 92, NR_FTRUNCATE = 93, NR_FCHMOD = 94, NR_FCHDIR = 133, NR_FTRUNCATE64 = 194, NR_LCHOWN = 198,
  NR_CHOWN = 212, NR_OPENAT = 295, NR_FALLOCATE = 324, NR_OPENAT2 = 437, NR_FACCESSAT2 = 439,
};

using call_scene::file_at;

// The extended open call's record checks, each on "/f" (which exists) or "/new".
void t_openat2_table(struct ktest *t) {
  // The defaults form a valid request, a read-only open of "/f" with the record's real size, so
  // each case names just the fields that differ from it. A case without .result would expect
  // success, because an omitted member is zero.
  struct how_case {
    const char *what;
    const char *name = "/f";
    u64 flags = O_RDONLY, mode = 0, resolve = 0;
    unsigned long size = sizeof(struct open_how);
    bool tail_nonzero = false;
    long result;  // 0: a descriptor
  };
  // The cases share one scene and run in order. The one that asks for mode 0x1000 on "/new" must
  // fail without creating anything, and "creating with a mode" then makes "/new" with 0640, which
  // the check after the loop looks up. Another case that created "/new" earlier would spoil that
  // check.
  static const how_case cases[] = {
      {.what = "size 16", .size = 16, .result = -EINVAL},
      {.what = "size 32, zero tail", .size = 32, .result = 0},
      {.what = "size 32, non-zero tail", .size = 32, .tail_nonzero = true, .result = -E2BIG},
      {.what = "flags 0x80000000", .flags = 0x80000000u, .result = -EINVAL},
      {.what = "upper flag word", .flags = 1ull << 32, .result = -EINVAL},
      {.what = "internal no-notify bit is stripped", .flags = O_NO_NOTIFY, .result = 0},
      {.what = "creating mode above 0xfff", .name = "/new", .flags = O_CREAT | O_WRONLY, .mode = 0x1000,
       .result = -EINVAL},
      {.what = "mode without a creating flag", .mode = 0644, .result = -EINVAL},
      {.what = "creating with a mode", .name = "/new", .flags = O_CREAT | O_WRONLY, .mode = 0640, .result = 0},
      {.what = "exclusive create of an existing file", .flags = O_CREAT | O_EXCL | O_WRONLY, .mode = 0600,
       .result = -EEXIST},
      {.what = "temporary file without write", .name = "/d", .flags = O_TMPFILE, .result = -EINVAL},
      {.what = "temporary file without O_DIRECTORY", .name = "/d", .flags = __O_TMPFILE | O_RDWR,
       .result = -EINVAL},
      {.what = "path-only with O_CREAT", .flags = O_PATH | O_CREAT, .result = -EINVAL},
      {.what = "path-only with O_NOFOLLOW and O_CLOEXEC", .flags = O_PATH | O_NOFOLLOW | O_CLOEXEC, .result = 0},
      {.what = "resolve beneath and in-root", .resolve = RESOLVE_BENEATH | RESOLVE_IN_ROOT, .result = -EINVAL},
      {.what = "unknown resolve bit", .resolve = 0x20, .result = -EINVAL},
      {.what = "O_DIRECTORY on a file", .flags = O_DIRECTORY, .result = -ENOTDIR},
  };
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  KT_ASSERT_TRUE(t, toyfs::mkfile(s.root, "f") && toyfs::mkdir(s.root, "d"));
  for (const auto &c : cases) {
    // 64 bytes leave room for the 32-byte cases. The code writes only the three fields and
    // sometimes one tail byte, so the zero-tail case depends on the area arriving zeroed.
    unsigned long how = s.area(64);
    s.at<struct open_how>(how) = {c.flags, c.mode, c.resolve};
    // Byte 31 is the last byte of a 32-byte record and lies past the three fields. A call that
    // looked at the first tail bytes only would miss it.
    if (c.tail_nonzero) s.at<u8>(how + 31) = 1;
    long r = syscall(NR_OPENAT2, (unsigned long)AT_FDCWD, s.str(c.name), how, c.size);
    // On success the descriptor number is not known beforehand, so a result of 0 accepts any
    // non-negative return; an expected error must match exactly.
    if (c.result == 0 ? r < 0 : r != c.result) KT_FAIL(t, "%s: %ld, expected %ld", c.what, r, c.result);
    if (r >= 0) {
      struct file *f = file_at((int)r);
      // These bits matter only while the open runs or belong to the descriptor, so the open file
      // must not carry them. The cases with O_CREAT, O_CLOEXEC and O_NO_NOTIFY that succeed give
      // this check something to find.
      if (f && (f->f_flags & (O_NO_NOTIFY | O_CLOEXEC | O_CREAT | O_EXCL)))
        KT_FAIL(t, "%s: f_flags %#x keeps a bit it must not", c.what, f->f_flags);
      syscall(NR_CLOSE, (unsigned long)r);
    }
  }
  // The created file has the permission bits and the regular type.
  struct path p;
  KT_ASSERT_EQ(t, kern_path("/new", 0, &p), 0);
  // The comparison is exact, so it relies on a umask that clears nothing from 0640; 022, for
  // example, leaves it whole.
  KT_EXPECT_EQ(t, (unsigned)d_inode(p.dentry)->i_mode, S_IFREG | 0640u);
  path_put(&p);
}

// The plain open drops what it does not know and lets O_PATH beat the rest.
void t_open_drops_unknown_bits(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  KT_ASSERT_TRUE(t, toyfs::mkfile(s.root, "f") && toyfs::mkdir(s.root, "d"));
  // The extended call answers -EINVAL to 0x80000000; here the same bit must vanish and the open
  // succeed.
  long fd = syscall(NR_OPEN, s.str("/f"), 0x80000000u | O_NO_NOTIFY | O_RDWR, 0);
  KT_ASSERT_GE(t, fd, 0l);
  struct file *f = file_at((int)fd);
  KT_EXPECT_EQ(t, f->f_flags & (0x80000000u | O_NO_NOTIFY), 0u);
  KT_EXPECT_EQ(t, f->f_mode & (FM_READ | FM_WRITE), FM_READ | FM_WRITE);
  // O_PATH with O_CREAT and O_TRUNC: only the path-only bits stay.
  fd = syscall(NR_OPEN, s.str("/d"), O_PATH | O_CREAT | O_TRUNC, 0644);
  // Getting a descriptor at all is already evidence: "/d" is a directory, and an open that still
  // carried O_CREAT would fail on it.
  KT_ASSERT_GE(t, fd, 0l);
  KT_EXPECT_TRUE(t, file_at((int)fd)->f_mode & FM_PATH);
  // creat is O_CREAT | O_WRONLY | O_TRUNC with the permission bits.
  fd = syscall(NR_CREAT, s.str("/c"), 0170640);
  KT_ASSERT_GE(t, fd, 0l);
  // The mode passed in, 0170640, has every type bit set. The call must keep only 0640 of it, and
  // the new file gets S_IFREG as its type.
  KT_EXPECT_EQ(t, file_inode(file_at((int)fd))->i_mode & ~(unsigned)current_umask(), S_IFREG | 0640u);
  KT_EXPECT_EQ(t, file_at((int)fd)->f_mode & (FM_READ | FM_WRITE), FM_WRITE);
}

// A failing open slot: the descriptor stays free and no write access is left.
void t_failing_open_slot(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  struct dentry *d = toyfs::mkfile(s.root, "f");
  KT_ASSERT_TRUE(t, d);
  long fd = syscall(NR_OPEN, s.str("/f"), O_RDWR, 0);
  KT_ASSERT_GE(t, fd, 0l);
  // The inode counts its writers, so one open with O_RDWR makes the count 1. This is the baseline
  // that shows the later zeros mean something.
  KT_EXPECT_EQ(t, atomic_read(&d_inode(d)->i_writecount), 1);
  syscall(NR_CLOSE, (unsigned long)fd);
  // The write access is given up by the file's final release, which may still be pending when
  // close returns, so it has to run before the count is read.
  file_fixture::releases_run();
  KT_EXPECT_EQ(t, atomic_read(&d_inode(d)->i_writecount), 0);
  toyfs::ctl.open_error = -EIO;
  KT_EXPECT_EQ(t, syscall(NR_OPEN, s.str("/f"), O_RDWR, 0), (long)-EIO);
  // No pending releases are run before this read: the failed open must give its write access back
  // before it returns.
  KT_EXPECT_EQ(t, atomic_read(&d_inode(d)->i_writecount), 0);
  toyfs::ctl.open_error = 0;
  // Open hands out the lowest free descriptor. Getting the first number again shows that the
  // failed open did not keep the one it had reserved.
  KT_EXPECT_EQ(t, syscall(NR_OPEN, s.str("/f"), O_RDONLY, 0), fd);
}

// close reports the flush error, a restart code as -EINTR, and closes anyway.
void t_close_flush_error(struct ktest *t) {
  // The two restart codes must not reach the caller. Repeating the call would be wrong because the
  // descriptor is already gone, and its number might by then belong to another file.
  static const struct {
    int flush;
    long result;
  } cases[] = {{0, 0}, {-EIO, -EIO}, {-ERESTARTSYS, -EINTR}, {-ERESTART_RESTARTBLOCK, -EINTR}};
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  KT_ASSERT_TRUE(t, toyfs::mkfile(s.root, "f"));
  for (const auto &c : cases) {
    long fd = syscall(NR_OPEN, s.str("/f"), O_RDONLY, 0);
    KT_ASSERT_GE(t, fd, 0l);
    // The error is set after the open and cleared straight after the close, so it affects just the
    // close under test. The control record is shared with the other tests.
    toyfs::ctl.flush_error = c.flush;
    KT_EXPECT_EQ(t, syscall(NR_CLOSE, (unsigned long)fd), c.result);
    toyfs::ctl.flush_error = 0;
    // The second close must find nothing, even after a first one that reported an error.
    KT_EXPECT_EQ(t, syscall(NR_CLOSE, (unsigned long)fd), (long)-EBADF);
  }
}

// All cases act on one file, through three descriptors that differ in access and in the large-file
// flag, or by name. The size carries over from one case to the next, so the order of the table is
// part of the test.
void t_truncate(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  struct dentry *d = toyfs::mkfile(s.root, "f");
  KT_ASSERT_TRUE(t, d && toyfs::mkdir(s.root, "d"));
  long ro = syscall(NR_OPEN, s.str("/f"), O_RDONLY, 0);
  long rw = syscall(NR_OPEN, s.str("/f"), O_RDWR, 0);
  long lfs = syscall(NR_OPEN, s.str("/f"), O_RDWR | O_LARGEFILE, 0);
  KT_ASSERT_TRUE(t, ro >= 0 && rw >= 0 && lfs >= 0);
  // 3 GiB still fits an unsigned 32-bit word but lies above 2 GiB - 1, the largest size allowed
  // without the large-file flag.
  constexpr unsigned long GiB3 = 3ul << 30;
  struct {
    const char *what;
    // For ftruncate64, b is the low word and c the high word of the length. With b = 1 << 30 and c
    // = 1 the length is 4 GiB + 1 GiB = 5 GiB; c = 0x80000000 sets the sign bit and makes it
    // negative.
    unsigned long nr, a, b, c;
    long result;
    // The size expected after the case, also when it fails: a refused call repeats the size of the
    // row before it.
    loff_t size_after;
  } cases[] = {
      {"ftruncate read-only", NR_FTRUNCATE, (unsigned long)ro, 10, 0, -EINVAL, 0},
      {"ftruncate", NR_FTRUNCATE, (unsigned long)rw, 100, 0, 0, 100},
      {"ftruncate to 3 GiB without the large-file flag", NR_FTRUNCATE, (unsigned long)rw, GiB3, 0, -EINVAL, 100},
      {"ftruncate to 3 GiB with it", NR_FTRUNCATE, (unsigned long)lfs, GiB3, 0, 0, (loff_t)GiB3},
      {"ftruncate64 negative", NR_FTRUNCATE64, (unsigned long)rw, 0, 0x80000000ul, -EINVAL, (loff_t)GiB3},
      {"ftruncate64 to 4 GiB without the large-file flag", NR_FTRUNCATE64, (unsigned long)rw, 0, 1, 0, 4ll << 30},
      {"ftruncate64 to 5 GiB with the large-file flag", NR_FTRUNCATE64, (unsigned long)lfs, 1ul << 30, 1, 0,
       5ll << 30},
      {"ftruncate of a bad descriptor", NR_FTRUNCATE, 60, 0, 0, -EBADF, 5ll << 30},
      {"truncate negative", NR_TRUNCATE, s.str("/f"), (unsigned long)-1, 0, -EINVAL, 5ll << 30},
      {"truncate a directory", NR_TRUNCATE, s.str("/d"), 0, 0, -EISDIR, 5ll << 30},
      {"truncate", NR_TRUNCATE, s.str("/f"), 7, 0, 0, 7},
  };
  for (const auto &c : cases) {
    long r = syscall(c.nr, c.a, c.b, c.c);
    if (r != c.result) KT_FAIL(t, "%s: %ld, expected %ld", c.what, r, c.result);
    if (i_size_read(d_inode(d)) != c.size_after)
      KT_FAIL(t, "%s: size %lld, expected %lld", c.what, i_size_read(d_inode(d)), c.size_after);
  }
  // An append-only file refuses, and truncation by path needs write permission of the real file.
  d_inode(d)->i_flags |= IF_APPEND;
  // The descriptor was opened for writing before the flag was set, so the refusal has to come from
  // a check made at truncation time.
  KT_EXPECT_EQ(t, syscall(NR_FTRUNCATE, (unsigned long)rw, 0), (long)-EPERM);
  KT_EXPECT_EQ(t, syscall(NR_TRUNCATE, s.str("/f"), 0), (long)-EPERM);
  d_inode(d)->i_flags &= ~IF_APPEND;
}

void t_fallocate(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  KT_ASSERT_TRUE(t, toyfs::mkfile(s.root, "f"));
  long rw = syscall(NR_OPEN, s.str("/f"), O_RDWR, 0);
  long ro = syscall(NR_OPEN, s.str("/f"), O_RDONLY, 0);
  KT_ASSERT_TRUE(t, rw >= 0 && ro >= 0);
  // The mode bits can be read off the case names: 0x1 keeps the size, 0x2 punches, 0x8 collapses,
  // 0x10 zeroes, 0x20 inserts and 0x40 unshares. So 0x13 is keep size, punch and zero together. In
  // the wrapping case offset + len overflows a signed 64-bit number, and the call must still
  // answer -EFBIG.
  struct {
    const char *what;
    long fd;
    int mode;
    s64 offset, len;
    long result;  // 0: the slot ran
  } cases[] = {
      {"keep size and punch", rw, 0x3, 0, 4096, 0},
      {"punch alone", rw, 0x2, 0, 4096, -EOPNOTSUPP},
      {"punch and zero", rw, 0x13, 0, 4096, -EOPNOTSUPP},
      {"collapse with keep size", rw, 0x9, 0, 4096, -EINVAL},
      {"insert with keep size", rw, 0x21, 0, 4096, -EINVAL},
      {"unshare with keep size", rw, 0x41, 0, 4096, 0},
      {"unshare with zero", rw, 0x50, 0, 4096, -EINVAL},
      {"unknown mode bit", rw, 0x4, 0, 4096, -EOPNOTSUPP},
      {"negative offset", rw, 0, -1, 4096, -EINVAL},
      {"zero length", rw, 0, 0, 0, -EINVAL},
      {"read-only file", ro, 0, 0, 4096, -EBADF},
      {"beyond the largest size", rw, 0, 0xffffffff000ll, 1, -EFBIG},
      {"wrapping end", rw, 0, 0x7fffffffffffffffll, 2, -EFBIG},
      {"plain", rw, 0, 4096, 8192, 0},
  };
  for (const auto &c : cases) {
    // The slot's call counter is compared before and after, so a refused request must be stopped
    // before it reaches the filesystem, and not merely return the right error.
    int before = toyfs::ctl.fallocates;
    // Offset and length are each split into a low and a high word. Offset 0xffffffff000 becomes
    // 0xfffff000 and 0xfff; offset -1 becomes two words of all ones.
    long r = syscall(NR_FALLOCATE, (unsigned long)c.fd, (unsigned long)c.mode, (u32)c.offset,
                     (u32)((u64)c.offset >> 32), (u32)c.len, (u32)((u64)c.len >> 32));
    if (r != c.result) KT_FAIL(t, "%s: %ld, expected %ld", c.what, r, c.result);
    if ((toyfs::ctl.fallocates != before) != (c.result == 0)) KT_FAIL(t, "%s: the slot %s", c.what,
                                                                      c.result ? "ran" : "did not run");
  }
  // The range is valid, one byte at offset 0, so the descriptor is the only thing to object to.
  KT_EXPECT_EQ(t, syscall(NR_FALLOCATE, 60, 0, 0, 0, 1, 0), (long)-EBADF);
}

// Runs fn with credentials whose real ids are `real` and whose effective
// and filesystem ids are `eff`, with no capabilities unless eff is root.
template <typename F> void with_ids(u32 real, u32 eff, F fn) {
  // The changes go into a private copy, so the task's own credentials stay untouched. With eff 0
  // the copy keeps whatever capabilities the caller had.
  struct cred *c = prepare_creds();
  c->uid = c->gid = real;
  c->euid = c->egid = c->fsuid = c->fsgid = c->suid = c->sgid = eff;
  if (eff != 0) c->caps_effective = c->caps_permitted = CAP_EMPTY_SET;
  const struct cred *old = override_creds(c);
  fn();
  // The old credentials go back before the reference to the copy is dropped, so the task does not
  // run on a record this function has given up.
  revert_creds(old);
  cred_put(c);
}

void t_access(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  struct dentry *ro_dir = toyfs::mkdir(s.root, "ro");
  KT_ASSERT_TRUE(t, ro_dir && toyfs::mkfile(s.root, "secret", 0600));
  // A second instance, read-only and without execution, on /ro.
  struct mount *second = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(second));
  // The modes are chosen so that one cause explains each refusal: "open" grants everything, so
  // only the mount can refuse it, while "closed" has no write bit for anyone.
  KT_ASSERT_TRUE(t, toyfs::mkfile(second->mnt_root, "open", 0777) && toyfs::mkfile(second->mnt_root, "closed", 0444));
  KT_ASSERT_EQ(t, toyfs::attach(second, s.mnt, ro_dir, mnt_readonly | mnt_noexec), 0);
  KT_EXPECT_EQ(t, syscall(NR_ACCESS, s.str("/secret"), 8), (long)-EINVAL);
  // The mode and the name are fine, so the flag word 0x400 alone must cause the error.
  KT_EXPECT_EQ(t, syscall(NR_FACCESSAT2, (unsigned long)AT_FDCWD, s.str("/secret"), 0, 0x400), (long)-EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_FACCESSAT2, (unsigned long)AT_FDCWD, s.str("/secret"), 4, AT_EACCESS), 0l);
  with_ids(1000, 1000, [&] {
    // The write check passes only on the writable file: then the read-only mount answers.
    KT_EXPECT_EQ(t, syscall(NR_ACCESS, s.str("/ro/open"), 2), (long)-EROFS);
    // The permission check comes first, so a file without write permission gives -EACCES although
    // its mount is read-only too.
    KT_EXPECT_EQ(t, syscall(NR_ACCESS, s.str("/ro/closed"), 2), (long)-EACCES);
    KT_EXPECT_EQ(t, syscall(NR_ACCESS, s.str("/ro/open"), 1), (long)-EACCES);  // no execution there
    KT_EXPECT_EQ(t, syscall(NR_ACCESS, s.str("/ro/open"), 4), 0l);
    KT_EXPECT_EQ(t, syscall(NR_ACCESS, s.str("/secret"), 4), (long)-EACCES);
  });
  // A set-user-id root program of a real user checks as the real user,
  // unless it asks for the effective ids.
  with_ids(1000, 0, [&] {
    KT_EXPECT_EQ(t, syscall(NR_ACCESS, s.str("/secret"), 4), (long)-EACCES);
    KT_EXPECT_EQ(t, syscall(NR_FACCESSAT2, (unsigned long)AT_FDCWD, s.str("/secret"), 4, AT_EACCESS), 0l);
  });
  // A real root keeps its permitted capabilities.
  with_ids(0, 1000, [&] { KT_EXPECT_EQ(t, syscall(NR_ACCESS, s.str("/secret"), 6), 0l); });
}

void t_mode_and_owner(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  // The file starts with set-user-id and set-group-id, and chmod through the link must replace
  // them: 06755 becomes 0600.
  struct dentry *f = toyfs::mkfile(s.root, "f", 06755);
  struct dentry *l = toyfs::mklink(s.root, "l", "f");
  KT_ASSERT_TRUE(t, f && l);
  struct inode *fi = d_inode(f), *li = d_inode(l);
  KT_EXPECT_EQ(t, syscall(NR_CHMOD, s.str("/l"), 0170600), 0l);  // through the link; the type stays
  KT_EXPECT_EQ(t, (unsigned)fi->i_mode, S_IFREG | 0600u);
  long fd = syscall(NR_OPEN, s.str("/f"), O_RDONLY, 0);
  KT_ASSERT_GE(t, fd, 0l);
  // A read-only descriptor is enough to change the mode. 06711 also puts both set-id bits back, so
  // that the owner change below has something to clear.
  KT_EXPECT_EQ(t, syscall(NR_FCHMOD, (unsigned long)fd, 06711), 0l);
  KT_EXPECT_EQ(t, (unsigned)fi->i_mode, S_IFREG | 06711u);
  // An owner change of a non-directory drops set-user-id and set-group-id.
  KT_EXPECT_EQ(t, syscall(NR_CHOWN, s.str("/f"), 42, (unsigned long)-1), 0l);
  // An id of -1 leaves that id alone; here only the owner was to change.
  KT_EXPECT_EQ(t, fi->i_uid, 42u);
  KT_EXPECT_EQ(t, fi->i_mode & (S_ISUID | S_ISGID), 0u);
  // lchown changes the link itself.
  KT_EXPECT_EQ(t, syscall(NR_LCHOWN, s.str("/l"), (unsigned long)-1, 43), 0l);
  KT_EXPECT_EQ(t, li->i_gid, 43u);
  // The file's group shows that the link was not followed.
  KT_EXPECT_NE(t, fi->i_gid, 43u);
  KT_EXPECT_EQ(t, syscall(298, (unsigned long)AT_FDCWD, s.str("/f"), 1, 1, 0x400), (long)-EINVAL);
  KT_EXPECT_EQ(t, syscall(207, 60, 1, 1), (long)-EBADF);
}

void t_directories(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  struct dentry *d = toyfs::mkdir(s.root, "d");
  KT_ASSERT_TRUE(t, d && toyfs::mkfile(s.root, "f"));
  struct task_fs *fs = current_task->fs;
  // Path-only descriptors are opened on purpose: fchdir has to accept one for a directory and
  // still refuse one for a regular file.
  long pd = syscall(NR_OPEN, s.str("/d"), O_PATH | O_DIRECTORY, 0);
  long pf = syscall(NR_OPEN, s.str("/f"), O_PATH, 0);
  KT_ASSERT_TRUE(t, pd >= 0 && pf >= 0);
  KT_EXPECT_EQ(t, syscall(NR_FCHDIR, (unsigned long)pd), 0l);
  KT_EXPECT_TRUE(t, fs->pwd.dentry == d);
  KT_EXPECT_EQ(t, syscall(NR_FCHDIR, (unsigned long)pf), (long)-ENOTDIR);
  KT_EXPECT_EQ(t, syscall(NR_FCHDIR, 60), (long)-EBADF);
  KT_EXPECT_EQ(t, syscall(NR_CHDIR, s.str("/f")), (long)-ENOTDIR);
  KT_EXPECT_EQ(t, syscall(NR_CHDIR, s.str("/")), 0l);
  KT_EXPECT_TRUE(t, fs->pwd.dentry == s.root);
  // A directory without search permission for the caller.
  d_inode(d)->i_mode = S_IFDIR | 0600;
  // Mode 0600 has no search bit. The descriptor pd was opened while the directory could be
  // searched, so its -EACCES shows that fchdir checks permission when it is called, not just at
  // open.
  with_ids(1000, 1000, [&] {
    KT_EXPECT_EQ(t, syscall(NR_CHDIR, s.str("/d")), (long)-EACCES);
    KT_EXPECT_EQ(t, syscall(NR_FCHDIR, (unsigned long)pd), (long)-EACCES);
  });
  // With 0755 the caller may search "/d" again, so the -EPERM from chroot comes from the missing
  // capability and not from the directory's mode.
  d_inode(d)->i_mode = S_IFDIR | 0755;
  with_ids(1000, 1000, [&] { KT_EXPECT_EQ(t, syscall(NR_CHROOT, s.str("/d")), (long)-EPERM); });
  // The refused call must leave the root as it was.
  KT_EXPECT_TRUE(t, fs->root.dentry == s.root);
  KT_EXPECT_EQ(t, syscall(NR_CHROOT, s.str("/d")), 0l);
  KT_EXPECT_TRUE(t, fs->root.dentry == d);
  // The root is now /d: "/f" is gone from view.
  KT_EXPECT_EQ(t, syscall(NR_OPEN, s.str("/f"), O_RDONLY, 0), (long)-ENOENT);
}

// The kernel-text forms start-up uses.
void t_start_up_forms(struct ktest *t) {
  // Names are passed as plain kernel strings here, without the scene's str().
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  struct dentry *f = toyfs::mkfile(s.root, "f", 0644);
  struct dentry *l = toyfs::mklink(s.root, "l", "f");
  struct dentry *d = toyfs::mkdir(s.root, "d");
  KT_ASSERT_TRUE(t, f && l && d);
  KT_EXPECT_EQ(t, init_chmod("/l", 0600), 0);
  KT_EXPECT_EQ(t, (unsigned)d_inode(f)->i_mode, S_IFREG | 0600u);
  // The same link is used twice: with AT_SYMLINK_NOFOLLOW the link itself changes owner, and with
  // flags 0 the change goes through to "f".
  KT_EXPECT_EQ(t, init_chown("/l", 5, 6, AT_SYMLINK_NOFOLLOW), 0);
  KT_EXPECT_EQ(t, d_inode(l)->i_uid, 5u);
  KT_EXPECT_EQ(t, init_chown("/l", 7, 8, 0), 0);
  KT_EXPECT_EQ(t, d_inode(f)->i_gid, 8u);
  KT_EXPECT_EQ(t, init_truncate("/f", 33), 0);
  KT_EXPECT_EQ(t, i_size_read(d_inode(f)), 33ll);
  KT_EXPECT_EQ(t, init_chdir("/d"), 0);
  KT_EXPECT_TRUE(t, current_task->fs->pwd.dentry == d);
  // The name is resolved against the old root. From here on absolute names start at "d", which is
  // why "/nothing" is looked up there.
  KT_EXPECT_EQ(t, init_chroot("/d"), 0);
  KT_EXPECT_TRUE(t, current_task->fs->root.dentry == d);
  KT_EXPECT_EQ(t, init_chdir("/nothing"), -ENOENT);
  // The in-kernel opens: by name from the working directory (now /d) and under a given root.
  struct file *made = filp_open("made", O_CREAT | O_RDWR, 0600);
  KT_ASSERT_TRUE(t, !IS_ERR(made));
  KT_EXPECT_TRUE(t, made->f_path.dentry->d_parent == d);
  KT_EXPECT_EQ(t, (unsigned)file_inode(made)->i_mode, S_IFREG | 0600u);
  fput(made);
  // The given root wins over the task's: "f" lies outside the task's new root and is still found.
  struct file *under = file_open_root(s.root, s.mnt, "f", O_RDONLY, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(under));
  KT_EXPECT_TRUE(t, under->f_path.dentry == f);
  fput(under);
  // "/f" cannot be seen from the new root, so a walk would end in -ENOENT. Getting -EINVAL shows
  // that the flags are checked first.
  KT_EXPECT_EQ(t, PTR_ERR(filp_open("/f", O_RDONLY | O_TMPFILE, 0)), -EINVAL);
}

// Each case builds its own scene and resets the toyfs errors it sets, so no case depends on one
// before it.
const struct ktest_case open_cases[] = {
    KTEST_CASE(t_openat2_table),  KTEST_CASE(t_open_drops_unknown_bits), KTEST_CASE(t_failing_open_slot),
    KTEST_CASE(t_close_flush_error), KTEST_CASE(t_truncate),         KTEST_CASE(t_fallocate),
    KTEST_CASE(t_access),         KTEST_CASE(t_mode_and_owner),         KTEST_CASE(t_directories),
    KTEST_CASE(t_start_up_forms),
};

} // namespace

KTEST_SUITE(open_calls, open_cases);
