// Anonymous-inode files and the pidfds made of them: names shown through
// d_path, the one shared inode and its instance, the flags a file keeps,
// a full descriptor table, and the pidfd calls.
#include "file_fixture.h"
#include "nolvo/anon_inodes.h"
#include "nolvo/errno.h"
#include "nolvo/fs_struct.h"
#include "nolvo/fs_super.h"
#include "nolvo/mount.h"
#include "nolvo/sched/task.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

using file_fixture::syscall;

namespace {

// Calls of counting_release since a test last set this to 0, which each test does just before the
// closes or the failing call it measures.
unsigned int releases;
int counting_release(struct inode *inode, struct file *file) {
  releases++;
  return 0;
}
// Both tables share one release, so a single counter covers both files, while their addresses
// still differ for the f_op check.
const struct file_ops event_ops = {.release = counting_release};
const struct file_ops other_ops = {.release = counting_release};

void t_names_and_shared_inode(struct ktest *t) {
  file_fixture::own_table table(t);
  KT_ASSERT_TRUE(t, table);
  // Only the address is used, as a value that private_data must hand back unchanged.
  int priv;
  struct file *a = anon_inode_getfile("[eventfd]", &event_ops, &priv, O_RDWR);
  struct file *b = anon_inode_getfile("[eventpoll]", &other_ops, nullptr, O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
  char buf[64];
  char *p = d_path(&a->f_path, buf, sizeof(buf));
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_STREQ(t, p, "anon_inode:[eventfd]");
  KT_EXPECT_TRUE(t, a->private_data == &priv);
  KT_EXPECT_TRUE(t, a->f_op == &event_ops);
  KT_EXPECT_TRUE(t, file_inode(a) == anon_inode_shared_inode && file_inode(b) == anon_inode_shared_inode);
  KT_EXPECT_TRUE(t, a->f_mapping == anon_inode_shared_inode->i_mapping);
  KT_EXPECT_TRUE(t, a->f_path.mnt == anon_inode_mount);
  // Sharing stops at the inode: each file has a dentry of its own, which lets each show its own
  // bracketed name. The dentry is unhashed, so no lookup by name finds it.
  KT_EXPECT_TRUE(t, a->f_path.dentry != b->f_path.dentry);
  KT_EXPECT_TRUE(t, d_unhashed(a->f_path.dentry));
  // fstat: one device and inode number for both; statfs: the instance's magic.
  int fa = table.install(a), fb = table.install(b);
  KT_ASSERT_TRUE(t, fa >= 0 && fb >= 0);
  struct stat_record sa, sb;
  KT_EXPECT_EQ(t, vfs_fstat(fa, &sa), 0);
  KT_EXPECT_EQ(t, vfs_fstat(fb, &sb), 0);
  KT_EXPECT_EQ(t, sa.dev, sb.dev);
  KT_EXPECT_EQ(t, sa.ino, sb.ino);
  KT_EXPECT_EQ(t, (unsigned)sa.mode, 0600u);
  struct statfs_record st;
  KT_EXPECT_EQ(t, fd_statfs(fa, &st), 0);
  KT_EXPECT_EQ(t, st.f_type, ANON_INODE_FS_MAGIC);
  // The instance cannot be found by name: it is never registered.
  KT_EXPECT_TRUE(t, get_fs_type("anon_inodefs") == nullptr);
  // Reset before the closes and read only after releases_run: one release for each file, 2 in all.
  releases = 0;
  syscall(6, (unsigned long)fa);
  syscall(6, (unsigned long)fb);
  file_fixture::releases_run();
  KT_EXPECT_EQ(t, releases, 2u);
}

void t_flags(struct ktest *t) {
  file_fixture::own_table table(t);
  KT_ASSERT_TRUE(t, table);
  int fd = anon_inode_getfd("[timerfd]", &event_ops, nullptr, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_APPEND | __O_SYNC);
  KT_ASSERT_GE(t, fd, 0);
  struct file *f = fget((unsigned int)fd);
  KT_ASSERT_TRUE(t, f);
  // O_CLOEXEC ends up as the descriptor's close-on-exec bit, and O_APPEND and __O_SYNC are
  // dropped, so only the access mode and O_NONBLOCK are left in f_flags.
  KT_EXPECT_EQ(t, f->f_flags, O_RDWR | O_NONBLOCK);
  KT_EXPECT_EQ(t, f->f_mode & (FM_READ | FM_WRITE), FM_READ | FM_WRITE);
  KT_EXPECT_TRUE(t, fd_get_close_on_exec((unsigned int)fd));
  fput(f);
  // The same call without O_CLOEXEC leaves the bit clear, so above it came from the flag and not
  // from a default.
  int fd2 = anon_inode_getfd("[timerfd]", &event_ops, nullptr, O_RDONLY);
  KT_ASSERT_GE(t, fd2, 0);
  KT_EXPECT_FALSE(t, fd_get_close_on_exec((unsigned int)fd2));
}

// A full table: the descriptor's error, and the shared inode's count as it was.
void t_full_table(struct ktest *t) {
  // With a limit of 3 the loop uses up the table, and the fourth request is the one that fails.
  file_fixture::own_table table(t, 3);
  KT_ASSERT_TRUE(t, table);
  for (int i = 0; i < 3; i++) KT_ASSERT_GE(t, anon_inode_getfd("[signalfd]", &event_ops, nullptr, O_RDONLY), 0);
  // Taken with the table already full, so a reference that the failing call took and kept would
  // show as a difference.
  int count = atomic_read(&anon_inode_shared_inode->i_count);
  releases = 0;
  KT_EXPECT_EQ(t, anon_inode_getfd("[signalfd]", &event_ops, nullptr, O_RDONLY), -EMFILE);
  KT_EXPECT_EQ(t, atomic_read(&anon_inode_shared_inode->i_count), count);
  KT_EXPECT_EQ(t, releases, 0u);
}

void t_pidfd(struct ktest *t) {
  file_fixture::own_table table(t);
  KT_ASSERT_TRUE(t, table);
  int self = task_tgid_vnr(current_task);
  KT_EXPECT_EQ(t, syscall(434, (unsigned long)self, 1), (long)-EINVAL);
  KT_EXPECT_EQ(t, syscall(434, 0, 0), (long)-EINVAL);
  KT_EXPECT_EQ(t, syscall(434, 0x3fff0000, 0), (long)-ESRCH);
  long fd = syscall(434, (unsigned long)self, O_NONBLOCK);
  KT_ASSERT_GE(t, fd, 0l);
  // O_CLOEXEC was not passed: a pidfd gets the bit by default, unlike the files of t_flags.
  KT_EXPECT_TRUE(t, fd_get_close_on_exec((unsigned int)fd));
  struct file *f = fget((unsigned int)fd);
  KT_ASSERT_TRUE(t, f);
  char buf[64];
  char *p = d_path(&f->f_path, buf, sizeof(buf));
  KT_EXPECT_TRUE(t, !IS_ERR(p) && strcmp(p, "anon_inode:[pidfd]") == 0);
  KT_EXPECT_EQ(t, f->f_flags, O_RDWR | O_NONBLOCK);
  struct pid *pid = pidfd_file_pid(f);
  KT_EXPECT_TRUE(t, pid == task_pid_ptr(current_task, PIDTYPE_PID));
  // Read while the pidfd is open, so refs already includes the reference held by its file. The
  // lookup below therefore gives refs + 1, and after the final close refs - 1 is left.
  int refs = refcount_read(&pid->ref_count);
  fput(f);
  unsigned int flags = 0;
  // The file's flags come back through the second argument, and the returned pid carries its own
  // reference, which put_pid must drop.
  struct pid *got = pidfd_to_pid_ref((int)fd, &flags);
  KT_EXPECT_TRUE(t, got == pid);
  KT_EXPECT_EQ(t, flags, O_RDWR | O_NONBLOCK);
  KT_EXPECT_EQ(t, refcount_read(&pid->ref_count), refs + 1);
  put_pid(got);
  // Any other file is no pidfd.
  int other = anon_inode_getfd("[eventfd]", &event_ops, nullptr, O_RDONLY);
  KT_EXPECT_EQ(t, PTR_ERR(pidfd_to_pid_ref(other, &flags)), -EBADF);
  // Sending: flags and records are checked; signal 0 only probes.
  KT_EXPECT_EQ(t, syscall(424, (unsigned long)fd, 0, 0, 1), (long)-EINVAL);
  KT_EXPECT_EQ(t, syscall(424, (unsigned long)other, 0, 0, 0), (long)-EBADF);
  KT_EXPECT_EQ(t, syscall(424, (unsigned long)fd, 0, 0, 0), 0l);
  // Closing the pidfd gives its pid reference back.
  syscall(6, (unsigned long)fd);
  file_fixture::releases_run();
  // Reading the pid after the close is fine, because it belongs to the running task, which still
  // holds it.
  KT_EXPECT_EQ(t, refcount_read(&pid->ref_count), refs - 1);
}

const struct ktest_case anon_cases[] = {
    KTEST_CASE(t_names_and_shared_inode),
    KTEST_CASE(t_flags),
    KTEST_CASE(t_full_table),
    KTEST_CASE(t_pidfd),
};

} // namespace

KTEST_SUITE(anon_inodes, anon_cases);
