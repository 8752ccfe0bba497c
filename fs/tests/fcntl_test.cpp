// The fcntl calls through the call table on toyfs files and test files
// with poll and fasync slots: the command table's edge cases and refusals,
// path-only files, status flags, signal owners, and the I/O signals an
// asynchronous file's owner receives.
#include "call_scene.h"
#include "poll_file.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/signal.h"
#include "nolvo/string.h"

using call_scene::file_at;
using call_scene::scene;
using file_fixture::syscall;

namespace {

enum : unsigned long { NR_OPEN = 5, NR_CLOSE = 6, NR_IOCTL = 54, NR_FCNTL = 55, NR_FCNTL64 = 221 };
constexpr unsigned long MEM = 0xf1000000ul;  // argument: the case's 8-byte user value

// The command table on a regular file of toyfs ("/f", open for reading and writing).
void t_fcntl_table(struct ktest *t) {
  struct fcntl_case {
    const char *what;
    unsigned long nr = NR_FCNTL;
    unsigned int cmd;
    unsigned long arg = 0;
    u64 mem = 0;  // the value at MEM
    long result;
    bool check_mem = false;
    u64 mem_after = 0;
  };
  static const fcntl_case cases[] = {
      {.what = "F_SETSIG 65", .cmd = F_SETSIG, .arg = 65, .result = -EINVAL},
      {.what = "F_SETSIG 34", .cmd = F_SETSIG, .arg = 34, .result = 0},
      {.what = "F_GETSIG", .cmd = F_GETSIG, .result = 34},
      {.what = "F_SETSIG 0 restores SIGIO", .cmd = F_SETSIG, .arg = 0, .result = 0},
      {.what = "F_GETSIG after 0", .cmd = F_GETSIG, .result = 0},
      {.what = "F_SETOWN with the most negative id", .cmd = F_SETOWN, .arg = 0x80000000ul, .result = -EINVAL},
      {.what = "F_SETOWN with an unused process id", .cmd = F_SETOWN, .arg = 32000, .result = -ESRCH},
      {.what = "F_SETOWN_EX with type 3", .cmd = F_SETOWN_EX, .arg = MEM, .mem = 3, .result = -EINVAL},
      {.what = "F_GETOWN_EX to an unmapped address", .cmd = F_GETOWN_EX, .arg = call_scene::UEND,
       .result = -EFAULT},
      // Locks, leases and directory notification are refused.
      {.what = "F_GETLK: no conflict", .cmd = F_GETLK, .arg = MEM, .result = 0},
      {.what = "F_SETLKW: a read lock", .cmd = F_SETLKW, .arg = MEM, .result = 0},
      {.what = "F_GETLK64 through fcntl", .cmd = F_GETLK64, .arg = MEM, .result = -EINVAL},
      {.what = "F_OFD_GETLK through fcntl", .cmd = F_OFD_GETLK, .arg = MEM, .result = -EINVAL},
      {.what = "F_OFD_SETLK through fcntl", .cmd = F_OFD_SETLK, .arg = MEM, .result = -EINVAL},
      {.what = "F_OFD_SETLKW through fcntl", .cmd = F_OFD_SETLKW, .arg = MEM, .result = -EINVAL},
      {.what = "F_OFD_GETLK through fcntl64", .nr = NR_FCNTL64, .cmd = F_OFD_GETLK, .arg = MEM, .result = 0},
      {.what = "F_SETLK64 through fcntl64", .nr = NR_FCNTL64, .cmd = F_SETLK64, .arg = MEM, .result = 0},
      {.what = "F_SETLEASE: a write lease on the only open", .cmd = F_SETLEASE, .arg = 1, .result = 0},
      {.what = "F_GETLEASE: the write lease", .cmd = F_GETLEASE, .result = 1},
      {.what = "F_NOTIFY on a file that is no directory", .cmd = F_NOTIFY, .arg = 1, .result = -ENOTDIR},
      // Pipe sizes on a file that is no pipe, seals on a file that is no memory file.
      {.what = "F_SETPIPE_SZ", .cmd = F_SETPIPE_SZ, .arg = 8192, .result = -EBADF},
      {.what = "F_GETPIPE_SZ", .cmd = F_GETPIPE_SZ, .result = -EBADF},
      {.what = "F_ADD_SEALS", .cmd = F_ADD_SEALS, .arg = 1, .result = -EINVAL},
      {.what = "F_GET_SEALS", .cmd = F_GET_SEALS, .result = -EINVAL},
      // Write-life hints.
      {.what = "F_SET_RW_HINT 6", .cmd = F_SET_RW_HINT, .arg = MEM, .mem = 6, .result = -EINVAL},
      {.what = "F_SET_RW_HINT with a high word", .cmd = F_SET_RW_HINT, .arg = MEM, .mem = (1ull << 32) | 3,
       .result = 0},
      {.what = "F_GET_RW_HINT", .cmd = F_GET_RW_HINT, .arg = MEM, .mem = 99, .result = 0, .check_mem = true,
       .mem_after = 3},
      {.what = "F_GET_FILE_RW_HINT falls back on the inode's", .cmd = F_GET_FILE_RW_HINT, .arg = MEM, .result = 0,
       .check_mem = true, .mem_after = 3},
      {.what = "F_SET_FILE_RW_HINT 5", .cmd = F_SET_FILE_RW_HINT, .arg = MEM, .mem = 5, .result = 0},
      {.what = "F_GET_FILE_RW_HINT", .cmd = F_GET_FILE_RW_HINT, .arg = MEM, .result = 0, .check_mem = true,
       .mem_after = 5},
      {.what = "F_SET_FILE_RW_HINT from an unmapped address", .cmd = F_SET_FILE_RW_HINT, .arg = call_scene::UEND,
       .result = -EFAULT},
      // Descriptors.
      {.what = "F_DUPFD at the open-file limit", .cmd = F_DUPFD, .arg = 1024, .result = -EINVAL},
      {.what = "F_DUPFD from 10", .cmd = F_DUPFD, .arg = 10, .result = 10},
      {.what = "F_DUPFD_CLOEXEC from 10", .cmd = F_DUPFD_CLOEXEC, .arg = 10, .result = 11},
      {.what = "F_SETFD", .cmd = F_SETFD, .arg = 3, .result = 0},
      {.what = "F_GETFD", .cmd = F_GETFD, .result = 1},
      {.what = "unknown command", .cmd = 1039, .result = -EINVAL},
      {.what = "unknown command through fcntl64", .nr = NR_FCNTL64, .cmd = 17, .result = -EINVAL},
  };
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  KT_ASSERT_TRUE(t, toyfs::mkfile(s.root, "f"));
  long fd = syscall(NR_OPEN, s.str("/f"), O_RDWR, 0);
  KT_ASSERT_GE(t, fd, 0l);
  unsigned long mem = s.area(8);
  for (const auto &c : cases) {
    s.at<u64>(mem) = c.mem;
    long r = syscall(c.nr, (unsigned long)fd, c.cmd, c.arg == MEM ? mem : c.arg);
    if (r != c.result) KT_FAIL(t, "%s: %ld, expected %ld", c.what, r, c.result);
    if (c.check_mem && s.at<u64>(mem) != c.mem_after)
      KT_FAIL(t, "%s: wrote %llu, expected %llu", c.what, s.at<u64>(mem), c.mem_after);
  }
  KT_EXPECT_TRUE(t, fd_get_close_on_exec(11));
  KT_EXPECT_FALSE(t, fd_get_close_on_exec(10));
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, 99, F_GETFD), (long)-EBADF);
}

// A path-only descriptor answers the descriptor commands and F_GETFL only.
void t_path_only(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  KT_ASSERT_TRUE(t, toyfs::mkfile(s.root, "f"));
  long fd = syscall(NR_OPEN, s.str("/f"), O_PATH, 0);
  KT_ASSERT_GE(t, fd, 0l);
  unsigned long mem = s.area(8);
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, fd, F_SETFL, O_NONBLOCK), (long)-EBADF);
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, fd, F_SETOWN, 1), (long)-EBADF);
  KT_EXPECT_EQ(t, syscall(NR_FCNTL64, fd, F_SETLK64, mem), (long)-EBADF);
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, fd, F_SETFD, 1), 0l);
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, fd, F_GETFD), 1l);
  KT_EXPECT_TRUE(t, syscall(NR_FCNTL, fd, F_GETFL) & O_PATH);
  long dup = syscall(NR_FCNTL64, fd, F_DUPFD_CLOEXEC, 5);
  KT_EXPECT_EQ(t, dup, 5l);
  KT_EXPECT_TRUE(t, file_at(5) == file_at((int)fd));
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, fd, F_DUPFD, 0), 1l);
  // ioctl takes no path-only files.
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, 0x5451, 0), (long)-EBADF);
}

// Status flags: the append-only rule, no-access-time for others, direct
// I/O without a direct-I/O slot, and the asynchronous flag left to the
// fasync slot.
void t_set_status_flags(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  struct dentry *d = toyfs::mkfile(s.root, "a");
  KT_ASSERT_TRUE(t, d);
  long fd = syscall(NR_OPEN, s.str("/a"), O_RDWR | O_APPEND, 0);
  KT_ASSERT_GE(t, fd, 0l);
  struct file *f = file_at((int)fd);
  d_inode(d)->i_flags |= IF_APPEND;
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, fd, F_SETFL, O_NONBLOCK), (long)-EPERM);
  KT_EXPECT_EQ(t, f->f_flags & (O_APPEND | O_NONBLOCK), (unsigned)O_APPEND);
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, fd, F_SETFL, O_APPEND | O_NONBLOCK), 0l);
  KT_EXPECT_EQ(t, f->f_flags & (O_APPEND | O_NONBLOCK), (unsigned)(O_APPEND | O_NONBLOCK));
  d_inode(d)->i_flags &= ~IF_APPEND;
  // Only the four changeable flags move; the access mode stays.
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, fd, F_SETFL, O_WRONLY | O_TRUNC), 0l);
  KT_EXPECT_EQ(t, f->f_flags & (O_ACCMODE | O_APPEND | O_NONBLOCK | O_TRUNC), (unsigned)O_RDWR);
  // No fasync slot: the flag stays clear.
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, fd, F_SETFL, O_ASYNC), 0l);
  KT_EXPECT_EQ(t, f->f_flags & O_ASYNC, 0u);
  // No direct-I/O slot in the mapping's table.
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, fd, F_SETFL, O_DIRECT), (long)-EINVAL);
  // No-access-time for a caller that neither owns the file nor may override.
  struct cred *plain = prepare_creds();
  KT_ASSERT_TRUE(t, plain);
  plain->fsuid = 1000;
  plain->caps_effective = 0;
  const struct cred *old = override_creds(plain);
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, fd, F_SETFL, O_NOATIME), (long)-EPERM);
  revert_creds(old);
  cred_put(plain);
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, fd, F_SETFL, O_NOATIME), 0l);
  KT_EXPECT_TRUE(t, f->f_flags & O_NOATIME);
}

// Owners by process, process group and thread, as the plain and the
// extended commands see them (the test task's own process group is the
// boot's group 0, which no id names).
void t_owners(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  KT_ASSERT_TRUE(t, toyfs::mkfile(s.root, "f"));
  long fd = syscall(NR_OPEN, s.str("/f"), O_RDWR, 0);
  KT_ASSERT_GE(t, fd, 0l);
  unsigned long rec = s.area(sizeof(struct f_owner_ex));
  auto &owner = s.at<struct f_owner_ex>(rec);
  long tgid = task_tgid_vnr(current_task), tid = task_pid_vnr(current_task);
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, fd, F_GETOWN), 0l);
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, fd, F_SETOWN, tgid), 0l);
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, fd, F_GETOWN), tgid);
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, fd, F_GETOWN_EX, rec), 0l);
  KT_EXPECT_TRUE(t, owner.type == F_OWNER_PID && owner.pid == tgid);
  // A negative id names a process group; one without members reads back as 0.
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, fd, F_SETOWN, (unsigned long)-tgid), 0l);
  KT_EXPECT_EQ(t, file_at((int)fd)->f_owner.pid_type, PIDTYPE_PGID);
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, fd, F_GETOWN), 0l);
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, fd, F_GETOWN_EX, rec), 0l);
  KT_EXPECT_TRUE(t, owner.type == F_OWNER_PGRP && owner.pid == 0);
  owner = {F_OWNER_TID, (s32)tid};
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, fd, F_SETOWN_EX, rec), 0l);
  owner = {};
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, fd, F_GETOWN_EX, rec), 0l);
  KT_EXPECT_TRUE(t, owner.type == F_OWNER_TID && owner.pid == tid);
  owner = {F_OWNER_PID, 32000};
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, fd, F_SETOWN_EX, rec), (long)-ESRCH);
  // Id 0 clears the owner.
  owner = {F_OWNER_PID, 0};
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, fd, F_SETOWN_EX, rec), 0l);
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, fd, F_GETOWN), 0l);
  KT_EXPECT_TRUE(t, file_at((int)fd)->f_owner.pid == nullptr);
}

// The list kept by fasync_helper: one entry per file with the latest
// descriptor, the asynchronous flag following it; a bad entry stops
// kill_fasync with its message.
void t_fasync_helper(struct ktest *t) {
  file_fixture::own_table table(t);
  KT_ASSERT_TRUE(t, table);
  static poll_file::record r;
  poll_file::init(&r);
  int fd = poll_file::open_fd(&r);
  KT_ASSERT_GE(t, fd, 0);
  struct file *f = file_at(fd);
  struct fasync_entry *list = nullptr;
  KT_EXPECT_EQ(t, fasync_helper(3, f, 1, &list), 1);
  KT_EXPECT_EQ(t, fasync_helper(5, f, 1, &list), 0);
  KT_ASSERT_TRUE(t, list != nullptr);
  KT_EXPECT_TRUE(t, list->fa_next == nullptr && list->fa_fd == 5 && list->fa_file == f);
  KT_EXPECT_EQ(t, list->magic, FASYNC_MAGIC);
  KT_EXPECT_TRUE(t, f->f_flags & O_ASYNC);

  ktest_capture_buffer<512> cap;
  list->magic = 0x1234;
  cap.start();
  kill_fasync(&list, SIGIO, POLL_IN);
  cap.stop();
  list->magic = FASYNC_MAGIC;
  KT_EXPECT_TRUE(t, cap.has("kill_fasync: bad magic number in fasync_struct!"));

  KT_EXPECT_EQ(t, fasync_helper(5, f, 0, &list), 1);
  KT_EXPECT_TRUE(t, list == nullptr);
  KT_EXPECT_EQ(t, f->f_flags & O_ASYNC, 0u);
  KT_EXPECT_EQ(t, fasync_helper(5, f, 0, &list), 0);
}

// What the owner of an asynchronous file receives, in a child that stands
// in for a user task (so that signals carry their records) and keeps the
// signals blocked to read them back: the chosen signal with its record,
// SIGIO, SIGURG for urgent data, and nothing from an owner of another user.
struct sigio_run {
  int fd;
  long setup[3];
  int got[8];
  struct signal_info info[8];
  int urg_with_owner, urg_without;
  bool async_cleared;
};
sigio_run srun;
poll_file::record srec;

int sigio_body(void *) {
  ktest_user_stand_in user;
  static const int caught[] = {SIGRTMIN + 1, SIGSEGV, SIGIO, SIGURG};
  u64 all = 0;
  for (int sig : caught) {
    current_task->sighand->action[sig - 1].handler = (void *)task_test::CAUGHT;
    all |= sigmask(sig);
  }
  sigprocmask(SIG_BLOCK, &all, nullptr);
  unsigned long fd = (unsigned long)srun.fd;
  srun.setup[0] = syscall(NR_FCNTL, fd, F_SETOWN, (unsigned long)task_tgid_vnr(current_task));
  srun.setup[1] = syscall(NR_FCNTL, fd, F_SETSIG, SIGRTMIN + 1);
  srun.setup[2] = syscall(NR_FCNTL, fd, F_SETFL, O_ASYNC);
  auto take = [&](int i) { srun.got[i] = dequeue_signal(current_task, ~all, &srun.info[i]); };
  // A real-time signal with the descriptor and the band of the reason.
  kill_fasync(&srec.fasync, SIGIO, POLL_IN);
  take(0);
  // A signal whose codes mean something else carries SI_SIGIO.
  syscall(NR_FCNTL, fd, F_SETSIG, SIGSEGV);
  kill_fasync(&srec.fasync, SIGIO, POLL_OUT);
  take(1);
  // No signal chosen: plain SIGIO; SIGURG goes only to owners that chose one.
  syscall(NR_FCNTL, fd, F_SETSIG, 0);
  kill_fasync(&srec.fasync, SIGIO, POLL_HUP);
  take(2);
  kill_fasync(&srec.fasync, SIGURG, POLL_PRI);
  take(3);
  syscall(NR_FCNTL, fd, F_SETSIG, SIGRTMIN + 1);
  kill_fasync(&srec.fasync, SIGURG, POLL_PRI);
  take(4);
  // Urgent data: SIGURG to the owner.
  struct file *file = file_at(srun.fd);
  srun.urg_with_owner = send_sigurg(&file->f_owner);
  take(5);
  // An owner set by another user may not signal a root task.
  struct cred *plain = prepare_creds();
  plain->uid = plain->euid = plain->suid = 1000;
  const struct cred *old = override_creds(plain);
  syscall(NR_FCNTL, fd, F_SETOWN, (unsigned long)task_tgid_vnr(current_task));
  revert_creds(old);
  cred_put(plain);
  kill_fasync(&srec.fasync, SIGIO, POLL_IN);
  take(6);
  syscall(NR_FCNTL, fd, F_SETOWN, (unsigned long)task_tgid_vnr(current_task));
  // Off again: the entry goes, and nothing more arrives.
  syscall(NR_FCNTL, fd, F_SETFL, 0);
  srun.async_cleared = srec.fasync == nullptr && !(file->f_flags & O_ASYNC);
  kill_fasync(&srec.fasync, SIGIO, POLL_IN);
  take(7);
  syscall(NR_FCNTL, fd, F_SETOWN, 0);
  srun.urg_without = send_sigurg(&file->f_owner);
  return 0;
}

void t_sigio_delivery(struct ktest *t) {
  file_fixture::own_table table(t);
  KT_ASSERT_TRUE(t, table);
  poll_file::init(&srec, POLLIN);
  srun = {};
  srun.fd = poll_file::open_fd(&srec);
  KT_ASSERT_GE(t, srun.fd, 0);
  struct task_struct *p = task_test::start(sigio_body, nullptr, SIGCHLD);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_EQ(t, task_test::reap_status(p), 0);
  task_ref_put(p);
  for (long r : srun.setup) KT_EXPECT_EQ(t, r, 0l);
  struct expected {
    int sig, code, band;
  };
  static const expected want[] = {
      {SIGRTMIN + 1, POLL_IN, 0x41}, {SIGSEGV, SI_SIGIO, 0x304}, {SIGIO, SI_KERNEL, -1},
      {0, 0, -1},                    {SIGRTMIN + 1, POLL_PRI, 0x82}, {SIGURG, SI_KERNEL, -1},
      {0, 0, -1},                    {0, 0, -1},
  };
  for (unsigned int i = 0; i < ARRAY_SIZE(want); i++) {
    if (srun.got[i] != want[i].sig) KT_FAIL(t, "signal %u: %d, expected %d", i, srun.got[i], want[i].sig);
    if (!want[i].sig) continue;
    if (srun.info[i].code != want[i].code) KT_FAIL(t, "signal %u: code %d, expected %d", i, srun.info[i].code, want[i].code);
    if (want[i].band >= 0 && (srun.info[i].poll.band != want[i].band || srun.info[i].poll.fd != srun.fd))
      KT_FAIL(t, "signal %u: band %#x fd %d", i, srun.info[i].poll.band, srun.info[i].poll.fd);
  }
  KT_EXPECT_TRUE(t, srun.async_cleared);
  KT_EXPECT_EQ(t, srun.urg_with_owner, 1);
  KT_EXPECT_EQ(t, srun.urg_without, 0);
}

const struct ktest_case fcntl_cases[] = {
    KTEST_CASE(t_fcntl_table), KTEST_CASE(t_path_only),     KTEST_CASE(t_set_status_flags),
    KTEST_CASE(t_owners),      KTEST_CASE(t_fasync_helper), KTEST_CASE(t_sigio_delivery),
};

} // namespace

KTEST_SUITE(fcntl_calls, fcntl_cases);
