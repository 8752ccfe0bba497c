// Sync and time-setting calls, and the kernel's own forms of the directory
// calls: fsync without a slot, the range sync's refusals and its range on a
// file that logs its page writes, syncfs and its write-back errors, the
// whole-system and emergency syncs; utime, utimes and utimensat with
// UTIME_NOW and UTIME_OMIT; and an unpacker-like run through the kernel
// helpers, checked by status against a table.
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/errseq.h"
#include "nolvo/file.h"
#include "nolvo/fs_super.h"
#include "nolvo/kdev_t.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/namei.h"
#include "nolvo/namei_dir.h"
#include "nolvo/open.h"
#include "nolvo/read_write.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/workqueue.h"
#include "nolvo/writeback.h"
#include "file_fixture.h"
#include "call_scene.h"
#include "toyfs.h"
#include "../../kernel/credentials/tests/cred_test_util.h"
#include "../../mm/tests/page_cache_testfs.h"

using task_test::syscall;

namespace {

constexpr unsigned long CWD = (unsigned long)AT_FDCWD;
enum : long { NR_UTIME = 30, NR_SYNC = 36, NR_FSYNC = 118, NR_FDATASYNC = 148, NR_UTIMES = 271, NR_OPENAT = 295,
              NR_FUTIMESAT = 299, NR_SYNC_FILE_RANGE = 314, NR_UTIMENSAT32 = 320, NR_SYNCFS = 344,
              NR_UTIMENSAT = 412, NR_CLOSE = 6 };

int stat_of(const char *name, struct stat_record *st) {
  struct path p;
  int err = kern_path(name, 0, &p);
  if (err) return err;
  err = vfs_getattr(&p, st, 0x7ff, 0);
  path_put(&p);
  return err;
}

// The range sync call with its 64-bit arguments split.
long range_sync(long fd, s64 offset, s64 nbytes, unsigned long flags) {
  return syscall(NR_SYNC_FILE_RANGE, (unsigned long)fd, (unsigned long)(u32)offset, (unsigned long)(u32)(offset >> 32),
                 (unsigned long)(u32)nbytes, (unsigned long)(u32)(nbytes >> 32), flags);
}

// ---- file syncs ---------------------------------------------------------------------------------

file_fixture::node plain_node, char_node;

void t_file_syncs(struct ktest *t) {
  file_fixture::own_table table(t);
  KT_ASSERT_TRUE(t, table);
  file_fixture::node_init(&plain_node, 64);
  file_fixture::node_init(&char_node, 0, S_IFCHR | 0600);
  int fd = table.open_fd(&plain_node, O_RDWR);
  int cfd = table.open_fd(&char_node, O_RDWR);
  KT_ASSERT_GE(t, fd, 0);
  KT_ASSERT_GE(t, cfd, 0);
  // No fsync slot.
  KT_EXPECT_EQ(t, syscall(NR_FSYNC, fd), -EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_FDATASYNC, fd), -EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_FSYNC, 999), -EBADF);
  KT_EXPECT_EQ(t, syscall(NR_SYNCFS, 999), -EBADF);
  // The range sync's refusals, in their order.
  struct { long fd; s64 offset, nbytes; unsigned long flags; long result; } cases[] = {
      {fd, 0, 0, 8, -EINVAL},
      {fd, -1, 0, 1, -EINVAL},
      {fd, 1, LLONG_MAX, 1, -EINVAL},
      {cfd, 0, 0, 7, -ESPIPE},
      {cfd, 1ll << 44, 0, 7, 0},  // past what the page cache addresses: nothing to do
      {999, 0, 0, 7, -EBADF},
      {fd, 0, 0, 0, 0},
  };
  for (auto &c : cases)
    if (!KT_EXPECT_EQ(t, range_sync(c.fd, c.offset, c.nbytes, c.flags), c.result)) ktest_note("offset %lld", c.offset);
}

testfs::tfile logged;

bool page_written(unsigned long index) {
  for (unsigned int i = 0; i < logged.writes && i < TESTFS_LOG; i++)
    if (logged.write_log[i] == index) return true;
  return false;
}

void t_range_sync(struct ktest *t) {
  KT_ASSERT_TRUE(t, testfs::init(&logged, 31, 0, 512));
  static char buf[4096];
  memset(buf, 'x', sizeof(buf));
  struct { s64 offset, nbytes; bool first, far; } cases[] = {
      {0, 4096, true, false},
      {4096, 0, false, true},               // bytes 0: to the end of the file
      {4096, (1ll << 44), false, true},     // an end past the addressable range: the same
      {0, 300 * 4096, true, false},
  };
  for (auto &c : cases) {
    KT_ASSERT_EQ(t, testfs::write(&logged, 0, buf, sizeof(buf)), (ssize_t)sizeof(buf));
    KT_ASSERT_EQ(t, testfs::write(&logged, 400 * 4096, buf, sizeof(buf)), (ssize_t)sizeof(buf));
    logged.writes = 0;
    KT_EXPECT_EQ(t, sync_file_range(&logged.file, c.offset, c.nbytes, 0x7), 0);
    KT_EXPECT_EQ(t, page_written(0), c.first);
    KT_EXPECT_EQ(t, page_written(400), c.far);
    // Whatever is still dirty goes before the next case.
    KT_EXPECT_EQ(t, sync_file_range(&logged.file, 0, 0, 0x7), 0);
  }
  // Data-integrity passes wait for the pages; waiting alone writes nothing.
  KT_ASSERT_EQ(t, testfs::write(&logged, 0, buf, sizeof(buf)), (ssize_t)sizeof(buf));
  logged.writes = 0;
  KT_EXPECT_EQ(t, sync_file_range(&logged.file, 0, 0, 0x1 | 0x4), 0);
  KT_EXPECT_EQ(t, logged.writes, 0u);
  KT_EXPECT_EQ(t, sync_file_range(&logged.file, 0, 0, 0x2), 0);
  KT_EXPECT_TRUE(t, page_written(0));
  testfs::destroy(&logged);
}

void t_instance_syncs(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  auto u = [&s](const char *text) { return s.str(text); };
  KT_ASSERT_EQ(t, init_mknod("f", S_IFIFO | 0644, 0), 0);
  KT_ASSERT_EQ(t, init_mkdir("d", 0755), 0);
  long fd = syscall(NR_OPENAT, CWD, u("d"), O_RDONLY | O_DIRECTORY, 0);
  KT_ASSERT_GE(t, fd, 0);
  struct super_block *sb = s.mnt->mnt_sb;
  // syncfs: both passes of the instance; without a backing device it has
  // no inode writeback, so a dirty inode stays as it is.
  struct path fp;
  KT_ASSERT_EQ(t, kern_path("f", 0, &fp), 0);
  mark_inode_dirty(d_inode(fp.dentry));
  toyfs::ctl.syncs = 0;
  KT_EXPECT_EQ(t, syscall(NR_SYNCFS, fd), 0);
  KT_EXPECT_EQ(t, toyfs::ctl.syncs, 2);
  KT_EXPECT_TRUE(t, d_inode(fp.dentry)->i_state & ISTATE_DIRTY);
  d_inode(fp.dentry)->i_state &= ~ISTATE_DIRTY;
  // A write-back error after the open is reported once.
  errseq_set(&sb->s_wb_err, -EIO);
  KT_EXPECT_EQ(t, syscall(NR_SYNCFS, fd), -EIO);
  KT_EXPECT_EQ(t, syscall(NR_SYNCFS, fd), 0);
  // The instance's own failure comes first.
  toyfs::ctl.sync_error = -ENOSPC;
  errseq_set(&sb->s_wb_err, -EIO);
  KT_EXPECT_EQ(t, syscall(NR_SYNCFS, fd), -ENOSPC);
  toyfs::ctl.sync_error = 0;
  KT_EXPECT_EQ(t, syscall(NR_SYNCFS, fd), 0);
  // A read-only instance has nothing to sync.
  sb->s_flags |= SB_RDONLY;
  toyfs::ctl.syncs = 0;
  KT_EXPECT_EQ(t, syscall(NR_SYNCFS, fd), 0);
  KT_EXPECT_EQ(t, syscall(NR_SYNC), 0);
  KT_EXPECT_EQ(t, toyfs::ctl.syncs, 0);
  sb->s_flags &= ~SB_RDONLY;
  // The whole system: every writable instance, without and then with waiting.
  KT_EXPECT_EQ(t, syscall(NR_SYNC), 0);
  KT_EXPECT_EQ(t, toyfs::ctl.syncs, 2);
  // fsync writes times that were only dirtied lazily; fdatasync does not.
  struct inode *dir = d_inode(fp.dentry->d_parent);
  long dfd = syscall(NR_OPENAT, CWD, u("."), O_RDONLY | O_DIRECTORY, 0);
  KT_ASSERT_GE(t, dfd, 0);
  dir->i_state = (dir->i_state & ~ISTATE_DIRTY) | ISTATE_DIRTY_TIME;
  KT_EXPECT_EQ(t, syscall(NR_FDATASYNC, dfd), 0);
  KT_EXPECT_EQ(t, dir->i_state & ISTATE_DIRTY, ISTATE_DIRTY_TIME);
  KT_EXPECT_EQ(t, syscall(NR_FSYNC, dfd), 0);
  KT_EXPECT_EQ(t, dir->i_state & ISTATE_DIRTY, ISTATE_DIRTY_SYNC);
  dir->i_state &= ~ISTATE_DIRTY;
  // The emergency sync runs later, twice over, and says so.
  toyfs::ctl.syncs = 0;
  ktest_capture_buffer<1024> cap;
  cap.start();
  emergency_sync_schedule();
  KT_EXPECT_EQ(t, toyfs::ctl.syncs, 0);
  flush_workqueue(system_wq);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Emergency Sync complete"));
  KT_EXPECT_EQ(t, toyfs::ctl.syncs, 2);
  path_put(&fp);
  KT_EXPECT_EQ(t, syscall(NR_CLOSE, fd), 0);
  KT_EXPECT_EQ(t, syscall(NR_CLOSE, dfd), 0);
}

// ---- times --------------------------------------------------------------------------------------

bool times_are(const char *name, s64 asec, s32 ansec, s64 msec, s32 mnsec) {
  struct stat_record st;
  if (stat_of(name, &st)) return false;
  return st.atime.tv_sec == asec && st.atime.tv_nsec == ansec && st.mtime.tv_sec == msec && st.mtime.tv_nsec == mnsec;
}

void t_times(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  auto u = [&s](const char *text) { return s.str(text); };
  KT_ASSERT_EQ(t, init_mknod("f", S_IFIFO | 0644, 0), 0);
  KT_ASSERT_EQ(t, init_symlink("f", "l"), 0);
  unsigned long f = u("/f"), missing = u("/missing");
  struct old_timespec32 omit2[2] = {{1, UTIME_OMIT}, {2, UTIME_OMIT}};
  struct old_timespec32 now_and_set[2] = {{0, UTIME_NOW}, {100, 5}};
  struct old_timespec32 bad[2] = {{1, 1000000000}, {1, 0}};
  struct old_timespec32 set2[2] = {{10, 11}, {20, 21}};
  struct user_timespec64 set64[2] = {{30, 31}, {40, 41}};
  struct old_timeval32 tv_bad[2] = {{1, 1000000}, {1, 0}};
  struct old_timeval32 tv[2] = {{1, 2}, {3, 4}};
  s32 utimbuf[2] = {50, 60};
  unsigned long u_omit2 = s.copy(omit2, sizeof(omit2)), u_now_set = s.copy(now_and_set, sizeof(now_and_set)),
                u_bad = s.copy(bad, sizeof(bad)), u_set2 = s.copy(set2, sizeof(set2)), u_set64 = s.copy(set64, sizeof(set64)),
                u_tvbad = s.copy(tv_bad, sizeof(tv_bad)), u_tv = s.copy(tv, sizeof(tv)), u_utimbuf = s.copy(utimbuf, sizeof(utimbuf));
  // Nothing to change: even a missing path succeeds.
  KT_EXPECT_EQ(t, syscall(NR_UTIMENSAT32, CWD, missing, u_omit2, 0), 0);
  KT_EXPECT_EQ(t, syscall(NR_UTIMENSAT32, CWD, missing, u_set2, 0), -ENOENT);
  s64 before = ktime_get_real_seconds();
  KT_EXPECT_EQ(t, syscall(NR_UTIMENSAT32, CWD, f, u_now_set, 0), 0);
  struct stat_record st;
  KT_ASSERT_EQ(t, stat_of("/f", &st), 0);
  KT_EXPECT_GE(t, st.atime.tv_sec, before);
  KT_EXPECT_EQ(t, st.mtime.tv_sec, 100);
  KT_EXPECT_EQ(t, st.mtime.tv_nsec, 5);
  KT_EXPECT_GE(t, st.ctime.tv_sec, before);
  // Refusals.
  KT_EXPECT_EQ(t, syscall(NR_UTIMENSAT32, CWD, f, u_bad, 0), -EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_UTIMENSAT32, CWD, f, u_set2, 0x4), -EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_UTIMENSAT32, CWD, f, call_scene::UEND, 0), -EFAULT);
  KT_EXPECT_EQ(t, syscall(NR_UTIMENSAT32, CWD, 0, u_set2, 0), -EFAULT);  // no path: the look-up fails
  KT_EXPECT_EQ(t, syscall(NR_UTIMES, f, u_tvbad), -EINVAL);
  // Explicit times in each layout.
  KT_EXPECT_EQ(t, syscall(NR_UTIMENSAT32, CWD, f, u_set2, 0), 0);
  KT_EXPECT_TRUE(t, times_are("/f", 10, 11, 20, 21));
  KT_EXPECT_EQ(t, syscall(NR_UTIMENSAT, CWD, f, u_set64, 0), 0);
  KT_EXPECT_TRUE(t, times_are("/f", 30, 31, 40, 41));
  KT_EXPECT_EQ(t, syscall(NR_UTIMES, f, u_tv), 0);
  KT_EXPECT_TRUE(t, times_are("/f", 1, 2000, 3, 4000));
  KT_EXPECT_EQ(t, syscall(NR_UTIME, f, u_utimbuf), 0);
  KT_EXPECT_TRUE(t, times_are("/f", 50, 0, 60, 0));
  // One omitted: it stays.
  struct old_timespec32 keep_atime[2] = {{0, UTIME_OMIT}, {70, 0}};
  KT_EXPECT_EQ(t, syscall(NR_UTIMENSAT32, CWD, f, s.copy(keep_atime, sizeof(keep_atime)), 0), 0);
  KT_EXPECT_TRUE(t, times_are("/f", 50, 0, 70, 0));
  // No record: both now.
  before = ktime_get_real_seconds();
  KT_EXPECT_EQ(t, syscall(NR_UTIME, f, 0), 0);
  KT_ASSERT_EQ(t, stat_of("/f", &st), 0);
  KT_EXPECT_GE(t, st.atime.tv_sec, before);
  KT_EXPECT_GE(t, st.mtime.tv_sec, before);
  // The link itself, not what it names.
  KT_EXPECT_EQ(t, syscall(NR_UTIMENSAT32, CWD, u("/l"), u_set2, AT_SYMLINK_NOFOLLOW), 0);
  KT_EXPECT_TRUE(t, times_are("/l", 10, 11, 20, 21));
  KT_EXPECT_FALSE(t, times_are("/f", 10, 11, 20, 21));
  // Relative to a directory, and the descriptor's own file.
  long dfd = syscall(NR_OPENAT, CWD, u("/"), O_RDONLY | O_DIRECTORY, 0);
  KT_ASSERT_GE(t, dfd, 0);
  KT_EXPECT_EQ(t, syscall(NR_FUTIMESAT, dfd, u("f"), u_tv), 0);
  KT_EXPECT_TRUE(t, times_are("/f", 1, 2000, 3, 4000));
  KT_EXPECT_EQ(t, syscall(NR_UTIMENSAT32, dfd, 0, u_set2, 0x100), -EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_UTIMENSAT32, dfd, 0, u_set2, 0), 0);
  KT_EXPECT_TRUE(t, times_are("/", 10, 11, 20, 21));
  KT_EXPECT_EQ(t, syscall(NR_UTIMENSAT32, 999, 0, u_set2, 0), -EBADF);
  KT_EXPECT_EQ(t, syscall(NR_CLOSE, dfd), 0);
  // Someone else's file: explicit times need ownership.
  struct cred *plain = prepare_creds();
  KT_ASSERT_TRUE(t, plain);
  cred_test::make_unprivileged(plain, 1000);
  const struct cred *saved = override_creds(plain);
  KT_EXPECT_EQ(t, syscall(NR_UTIMENSAT32, CWD, f, u_set2, 0), -EPERM);
  revert_creds(saved);
  cred_put(plain);
}

// ---- an unpacker-like run ---------------------------------------------------------------------

struct expect {
  const char *path;
  unsigned int mode;
  u32 uid, gid, nlink;
  loff_t size;
  dev_t rdev;
  s64 mtime;  // -1: not checked
};

const expect unpacked[] = {
    {"dev", S_IFDIR | 0755, 0, 0, 2, 0, 0, 1111},
    {"dev/console", S_IFCHR | 0600, 0, 0, 1, 0, MKDEV(5, 1), 2222},
    {"root", S_IFDIR | 0700, 0, 0, 2, 0, 0, 1111},
    {"bin", S_IFDIR | 0755, 0, 0, 2, 0, 0, 1111},
    {"bin/sh", S_IFREG | 04755, 1000, 100, 2, 11, 0, 3333},
    {"bin/ash", S_IFREG | 04755, 1000, 100, 2, 11, 0, 3333},
    {"bin/link", S_IFLNK | 0777, 5, 6, 1, 2, 0, 4444},
    {"fifo", S_IFIFO | 0644, 7, 8, 1, 0, 0, 2222},
};

void t_unpacker_run(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  struct sec_nsec64 t1111[2] = {{1111, 0}, {1111, 0}}, t2222[2] = {{2222, 0}, {2222, 0}},
                    t3333[2] = {{3333, 0}, {3333, 0}}, t4444[2] = {{4444, 0}, {4444, 0}};
  // Entries in archive order, as the unpacker makes them.
  KT_EXPECT_EQ(t, init_mkdir("dev", 0755), 0);
  KT_EXPECT_EQ(t, init_mknod("dev/console", S_IFCHR | 0600, MKDEV(5, 1)), 0);
  KT_EXPECT_EQ(t, init_utimes("dev/console", t2222), 0);
  KT_EXPECT_EQ(t, init_mkdir("root", 0700), 0);
  KT_EXPECT_EQ(t, init_mkdir("bin", 0755), 0);
  struct file *file = filp_open("bin/sh", O_WRONLY | O_CREAT | O_TRUNC, 0700);
  KT_ASSERT_TRUE(t, !IS_ERR(file));
  KT_EXPECT_EQ(t, init_chown("bin/sh", 1000, 100, 0), 0);
  KT_EXPECT_EQ(t, init_chmod("bin/sh", 04755), 0);
  loff_t pos = 0;
  KT_EXPECT_EQ(t, kernel_write(file, "#!/bin/ash\n", 11, &pos), 11);
  KT_EXPECT_EQ(t, filp_close(file, nullptr), 0);
  KT_EXPECT_EQ(t, init_utimes("bin/sh", t3333), 0);
  KT_EXPECT_EQ(t, init_link("bin/sh", "bin/ash"), 0);
  KT_EXPECT_EQ(t, init_symlink("sh", "bin/link"), 0);
  KT_EXPECT_EQ(t, init_chown("bin/link", 5, 6, AT_SYMLINK_NOFOLLOW), 0);
  KT_EXPECT_EQ(t, init_utimes("bin/link", t4444), 0);
  KT_EXPECT_EQ(t, init_mknod("fifo", S_IFIFO | 0644, MKDEV(9, 9)), 0);
  KT_EXPECT_EQ(t, init_chown("fifo", 7, 8, 0), 0);
  KT_EXPECT_EQ(t, init_utimes("fifo", t2222), 0);
  // An entry of another type replaces what was there.
  KT_EXPECT_EQ(t, init_mkdir("tmp", 0755), 0);
  KT_EXPECT_EQ(t, init_rmdir("tmp"), 0);
  KT_EXPECT_EQ(t, init_mknod("tmp", S_IFSOCK | 0644, 0), 0);
  KT_EXPECT_EQ(t, init_unlink("tmp"), 0);
  KT_EXPECT_EQ(t, init_mknod("bad", S_IFREG | 0644, 0), -EINVAL);
  KT_EXPECT_EQ(t, init_mkdir("dev", 0755), -EEXIST);
  // Directory times last: creating entries inside them changed them.
  for (const char *d : (const char *[]){"dev", "root", "bin"}) KT_EXPECT_EQ(t, init_utimes(d, t1111), 0);
  for (const expect &e : unpacked) {
    struct stat_record st;
    if (!KT_EXPECT_EQ(t, stat_of(e.path, &st), 0)) continue;
    bool ok = KT_EXPECT_EQ(t, st.mode, e.mode);
    ok &= KT_EXPECT_EQ(t, st.uid, e.uid);
    ok &= KT_EXPECT_EQ(t, st.gid, e.gid);
    ok &= KT_EXPECT_EQ(t, st.nlink, e.nlink);
    ok &= KT_EXPECT_EQ(t, st.size, e.size);
    ok &= KT_EXPECT_EQ(t, st.rdev, e.rdev);
    ok &= KT_EXPECT_EQ(t, st.mtime.tv_sec, e.mtime);
    if (!ok) ktest_note("%s", e.path);
  }
  // The file's body.
  file = filp_open("bin/ash", O_RDONLY, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(file));
  char body[16] = {};
  pos = 0;
  KT_EXPECT_EQ(t, kernel_read(file, body, sizeof(body), &pos), 11);
  KT_EXPECT_STREQ(t, body, "#!/bin/ash\n");
  filp_close(file, nullptr);
  // A root mounted beside and moved into place.
  static char options[4096] = "ro";
  KT_EXPECT_EQ(t, init_mkdir("newroot", 0755), 0);
  KT_EXPECT_EQ(t, init_mount("none", "newroot", "toyfs", MS_NOSUID, options), 0);
  KT_EXPECT_EQ(t, init_move_mount("newroot", "root"), 0);
  struct path p;
  KT_ASSERT_EQ(t, kern_path("root", LF_FOLLOW, &p), 0);
  KT_EXPECT_NE(t, p.mnt, s.mnt);
  KT_EXPECT_TRUE(t, sb_rdonly(p.mnt->mnt_sb));
  KT_EXPECT_EQ(t, p.mnt->mnt_flags & mnt_nosuid, mnt_nosuid);
  struct mount *moved = p.mnt;
  path_put(&p);
  KT_ASSERT_EQ(t, kern_path("newroot", LF_FOLLOW, &p), 0);
  KT_EXPECT_EQ(t, p.mnt, s.mnt);
  path_put(&p);
  KT_EXPECT_EQ(t, toyfs::umount(moved, 0), 0);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_file_syncs),
    KTEST_CASE(t_range_sync),
    KTEST_CASE(t_instance_syncs),
    KTEST_CASE(t_times),
    KTEST_CASE(t_unpacker_run),
};

} // namespace

KTEST_SUITE(sync_times, cases);
