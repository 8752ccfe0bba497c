// Pipes and FIFOs through the call table on user pages: the flagged pipe
// call's flags and its names, whole writes of up to a page with two
// writers, packets, merging and the bytes-available ioctl, resizing and
// its charge, end of file, broken pipes and non-blocking ends, and the
// FIFO open rules with the hang-up they report.
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/kthread.h"
#include "nolvo/completion.h"
#include "nolvo/namei.h"
#include "nolvo/path.h"
#include "nolvo/fs_open.h"
#include "nolvo/err.h"
#include "nolvo/ktest.h"
#include "nolvo/pipe_fs_i.h"
#include "nolvo/poll.h"
#include "nolvo/read_write.h"
#include "nolvo/signal.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/fcntl.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/sched/task.h"
#include "nolvo/user_struct.h"
#include "call_scene.h"
#include "../../kernel/credentials/tests/cred_test_util.h"
#include "../../kernel/tasks/tests/task_test_util.h"

using call_scene::file_at;
using call_scene::scene;
using task_test::syscall;

namespace {

enum : unsigned long { NR_READ = 3, NR_WRITE = 4, NR_OPEN = 5, NR_CLOSE = 6, NR_MKNOD = 14, NR_PIPE = 42,
                       NR_PIPE2 = 331 };

// A new pipe through the flagged call: 0 with fd[0] the read end, or the call's error.
long make_pipe(scene &s, int fd[2], unsigned long flags = 0) {
  unsigned long u = s.area(8);
  long r = flags == ~0ul ? syscall(NR_PIPE, u) : syscall(NR_PIPE2, u, flags);
  if (!r) {
    fd[0] = s.at<int>(u);
    fd[1] = s.at<int>(u + 4);
  }
  return r;
}

long write_fd(int fd, unsigned long ubuf, size_t n) { return syscall(NR_WRITE, (unsigned long)fd, ubuf, n); }
long read_fd(int fd, unsigned long ubuf, size_t n) { return syscall(NR_READ, (unsigned long)fd, ubuf, n); }

struct pipe_info *pipe_of(int fd) { return get_pipe_info(file_at(fd)); }

unsigned int sigpipe_pending(void) {
  struct task_struct *me = current_task;
  return ((me->pending_signals | me->signal_group_ref->process_pending.signal) & sigmask(SIGPIPE)) != 0;
}

// ---- creation -----------------------------------------------------------------------------------

// The flagged call takes O_CLOEXEC, O_NONBLOCK and O_DIRECT; 0x80 passes
// the check and is then refused as a missing package; anything else is
// invalid.  The write end alone carries O_DIRECT, both the non-blocking
// flag; the inode is a FIFO named "pipe:[ino]"; a result that cannot be
// stored releases both descriptors.
void t_pipe2_flags(struct ktest *t) {
  scene s(t);
  if (!s) return;
  const struct {
    unsigned long flags;
    long result;
  } cases[] = {
      {~0ul, 0},  // the plain pipe call
      {0, 0},
      {O_CLOEXEC | O_NONBLOCK | O_DIRECT, 0},
      {0x80, -ENOPKG},
      {0x80 | O_NONBLOCK, -ENOPKG},
      {0x1, -EINVAL},
      {O_NOATIME, -EINVAL},
      {0x80 | 0x1, -EINVAL},
  };
  for (const auto &c : cases) {
    int fd[2] = {-1, -1};
    KT_EXPECT_EQ(t, make_pipe(s, fd, c.flags), c.result);
    if (c.result) continue;
    struct file *r = file_at(fd[0]), *w = file_at(fd[1]);
    KT_ASSERT_TRUE(t, r && w);
    unsigned long flags = c.flags == ~0ul ? 0 : c.flags;
    KT_EXPECT_EQ(t, r->f_mode & (FM_READ | FM_WRITE | FM_STREAM), FM_READ | FM_STREAM);
    KT_EXPECT_EQ(t, w->f_mode & (FM_READ | FM_WRITE | FM_STREAM), FM_WRITE | FM_STREAM);
    KT_EXPECT_EQ(t, r->f_flags & (O_NONBLOCK | O_DIRECT), (unsigned int)(flags & O_NONBLOCK));
    KT_EXPECT_EQ(t, w->f_flags & (O_NONBLOCK | O_DIRECT), (unsigned int)(flags & (O_NONBLOCK | O_DIRECT)));
    KT_EXPECT_EQ(t, file_inode(r), file_inode(w));
    KT_EXPECT_EQ(t, file_inode(r)->i_mode, (unsigned short)(S_IFIFO | 0600));
    KT_EXPECT_EQ(t, file_inode(r)->i_sb->s_magic, PIPEFS_MAGIC);
    char buf[32], want[32];
    snprintf(want, sizeof(want), "pipe:[%lu]", file_inode(r)->i_ino);
    char *name = r->f_path.dentry->d_op->dynamic_name(r->f_path.dentry, buf, sizeof(buf));
    KT_EXPECT_STREQ(t, name, want);
    KT_EXPECT_EQ(t, syscall(19, (unsigned long)fd[0], 0, 0), (long)-ESPIPE);
    syscall(NR_CLOSE, (unsigned long)fd[0]);
    syscall(NR_CLOSE, (unsigned long)fd[1]);
  }
  // A bad result address: nothing stays installed, the next pipe gets the same numbers.
  int fd[2];
  KT_ASSERT_EQ(t, make_pipe(s, fd), 0);
  KT_EXPECT_EQ(t, syscall(NR_PIPE2, 0x1000, 0), (long)-EFAULT);
  int again[2];
  KT_ASSERT_EQ(t, make_pipe(s, again), 0);
  KT_EXPECT_EQ(t, again[0], fd[1] + 1);
  KT_EXPECT_EQ(t, again[1], fd[1] + 2);
}

// ---- data ---------------------------------------------------------------------------------------

struct writer_arg {
  struct file *file;
  char byte;
  int rounds;
  struct completion done;
  long result;
};

int page_writer(void *p) {
  auto *a = (struct writer_arg *)p;
  static char bufs[2][4096];
  char *buf = bufs[a->byte - 'a'];
  memset(buf, a->byte, sizeof(bufs[0]));
  a->result = 0;
  for (int i = 0; i < a->rounds && a->result >= 0; i++) {
    loff_t pos = 0;
    long r = kernel_write(a->file, buf, 4096, &pos);
    if (r != 4096) a->result = r < 0 ? r : -EIO;
  }
  complete(&a->done);
  return 0;
}

// Two writers of 4096-byte writes into one pipe, kept full by a slow
// reader: every page-aligned block the reader sees holds one writer's bytes.
void t_page_writes_stay_whole(struct ktest *t) {
  scene s(t);
  if (!s) return;
  int fd[2];
  KT_ASSERT_EQ(t, make_pipe(s, fd), 0);
  constexpr int ROUNDS = 24;
  struct writer_arg args[2];
  for (int i = 0; i < 2; i++) {
    args[i].file = get_file(file_at(fd[1]));
    args[i].byte = (char)('a' + i);
    args[i].rounds = ROUNDS;
    init_completion(&args[i].done);
    struct task_struct *k = kthread_run(page_writer, &args[i], "pipe_writer%d", i);
    KT_ASSERT_TRUE(t, !IS_ERR(k));
  }
  unsigned long ubuf = s.area(3 * 4096);
  size_t total = 0;
  int mixed = 0, counts[2] = {0, 0};
  char *k = &s.at<char>(ubuf);
  while (total < 2 * ROUNDS * 4096) {
    // Reads of 3 pages at odd moments see slots of both writers side by side.
    long r = read_fd(fd[0], ubuf, 3 * 4096);
    KT_ASSERT_GE(t, r, 1);
    KT_ASSERT_EQ(t, r % 4096, 0);
    for (long off = 0; off < r; off += 4096) {
      char b = k[off];
      for (int j = 1; j < 4096; j++)
        if (k[off + j] != b) {
          mixed++;
          break;
        }
      if (b == 'a' || b == 'b') counts[b - 'a']++;
    }
    total += (size_t)r;
    schedule();
  }
  for (auto &a : args) {
    wait_for_completion(&a.done);
    KT_EXPECT_EQ(t, a.result, 0);
    fput(a.file);
  }
  KT_EXPECT_EQ(t, mixed, 0);
  KT_EXPECT_EQ(t, counts[0], ROUNDS);
  KT_EXPECT_EQ(t, counts[1], ROUNDS);
}

// O_DIRECT writes are packets: a read returns one write's bytes however
// much it asks for.  Plain short writes share a page: the bytes-available
// ioctl then counts 200 in one slot.
void t_packets_and_merging(struct ktest *t) {
  scene s(t);
  if (!s) return;
  unsigned long ubuf = s.area(8192), uint = s.area(4);
  const struct {
    unsigned long flags;
    unsigned int slots;   // in use after two writes of 100 and 300
    long first_read;      // of 8192 bytes
  } cases[] = {
      {0, 1, 400},
      {O_DIRECT, 2, 100},
  };
  for (const auto &c : cases) {
    int fd[2];
    KT_ASSERT_EQ(t, make_pipe(s, fd, c.flags), 0);
    struct file *r = file_at(fd[0]);
    KT_EXPECT_EQ(t, write_fd(fd[1], ubuf, 100), 100);
    KT_EXPECT_EQ(t, r->f_op->ioctl(r, FIONREAD, uint), 0);
    KT_EXPECT_EQ(t, s.at<int>(uint), 100);
    KT_EXPECT_EQ(t, write_fd(fd[1], ubuf, 300), 300);
    KT_EXPECT_EQ(t, r->f_op->ioctl(r, FIONREAD, uint), 0);
    KT_EXPECT_EQ(t, s.at<int>(uint), 400);
    struct pipe_info *pipe = pipe_of(fd[0]);
    KT_EXPECT_EQ(t, pipe_occupancy(pipe->head, pipe->tail), c.slots);
    KT_EXPECT_EQ(t, read_fd(fd[0], ubuf, 8192), c.first_read);
    if (c.first_read < 400) KT_EXPECT_EQ(t, read_fd(fd[0], ubuf, 8192), 400 - c.first_read);
    syscall(NR_CLOSE, (unsigned long)fd[1]);
    KT_EXPECT_EQ(t, read_fd(fd[0], ubuf, 8192), 0);
  }
  int fd[2];
  KT_ASSERT_EQ(t, make_pipe(s, fd), 0);
  struct file *r = file_at(fd[0]);
  KT_EXPECT_EQ(t, r->f_op->ioctl(r, FIONREAD, 0x1000), (long)-EFAULT);
  KT_EXPECT_EQ(t, r->f_op->ioctl(r, 0x5401, uint), (long)-ENOIOCTLCMD);
}

// Pages written, read back in order: 5000 bytes then 3000 make a page
// and a 3904-byte slot that the short tail merges into.
void t_data_in_order(struct ktest *t) {
  scene s(t);
  if (!s) return;
  int fd[2];
  KT_ASSERT_EQ(t, make_pipe(s, fd), 0);
  unsigned long ubuf = s.area(8192);
  char *k = &s.at<char>(ubuf);
  for (int i = 0; i < 8192; i++) k[i] = (char)(i * 7);
  KT_EXPECT_EQ(t, write_fd(fd[1], ubuf, 5000), 5000);
  KT_EXPECT_EQ(t, write_fd(fd[1], ubuf + 5000, 3000), 3000);
  struct pipe_info *pipe = pipe_of(fd[0]);
  KT_EXPECT_EQ(t, pipe_occupancy(pipe->head, pipe->tail), 2u);
  memset(k, 0, 8192);
  KT_EXPECT_EQ(t, read_fd(fd[0], ubuf, 8192), 8000);
  bool same = true;
  for (int i = 0; i < 8000; i++) same &= k[i] == (char)(i * 7);
  KT_EXPECT_TRUE(t, same);
  // A bad buffer: nothing read, nothing lost.
  KT_EXPECT_EQ(t, write_fd(fd[1], ubuf, 10), 10);
  KT_EXPECT_EQ(t, read_fd(fd[0], 0x1000, 10), (long)-EFAULT);
  KT_EXPECT_EQ(t, read_fd(fd[0], ubuf, 100), 10);
}

// ---- size ---------------------------------------------------------------------------------------

// Set pipe size rounds up to a power of two of at least a page; shrinking
// below the data held is busy and gives the user's charge back (the ring
// and its data stay as they were); without the pipe table: -EBADF.
void t_pipe_size(struct ktest *t) {
  scene s(t);
  if (!s) return;
  int fd[2];
  KT_ASSERT_EQ(t, make_pipe(s, fd), 0);
  struct file *w = file_at(fd[1]);
  struct pipe_info *pipe = pipe_of(fd[0]);
  struct user_struct *user = current_cred()->user;
  KT_EXPECT_EQ(t, pipe_fcntl(w, F_GETPIPE_SZ, 0), 65536L);
  const struct {
    unsigned long size;
    long result;
  } cases[] = {
      {5000, 8192}, {0, 4096}, {4096, 4096}, {4097, 8192}, {65536, 65536}, {(1ul << 31) + 1, -EINVAL},
  };
  for (const auto &c : cases) {
    KT_EXPECT_EQ(t, pipe_fcntl(w, F_SETPIPE_SZ, c.size), c.result);
    if (c.result > 0) {
      KT_EXPECT_EQ(t, pipe_fcntl(file_at(fd[0]), F_GETPIPE_SZ, 0), c.result);
      KT_EXPECT_EQ(t, pipe->accounted, (unsigned int)(c.result / 4096));
    }
  }
  KT_EXPECT_EQ(t, pipe_fcntl(w, 1033, 0), (long)-EINVAL);

  unsigned long ubuf = s.area(8192);
  char *k = &s.at<char>(ubuf);
  memset(k, 'x', 8192);
  KT_ASSERT_EQ(t, write_fd(fd[1], ubuf, 8192), 8192);
  int charged = atomic_read(&user->pipe_pages);
  KT_EXPECT_EQ(t, pipe_fcntl(w, F_SETPIPE_SZ, 4096), (long)-EBUSY);
  KT_EXPECT_EQ(t, atomic_read(&user->pipe_pages), charged);
  KT_EXPECT_EQ(t, pipe->accounted, 16u);
  KT_EXPECT_EQ(t, pipe_fcntl(w, F_GETPIPE_SZ, 0), 65536L);
  // Shrinking to what is held keeps the data, in order, at the ring's start.
  KT_EXPECT_EQ(t, pipe_fcntl(w, F_SETPIPE_SZ, 8192), 8192L);
  KT_EXPECT_EQ(t, atomic_read(&user->pipe_pages), charged - 14);
  KT_EXPECT_EQ(t, pipe->tail, 0u);
  KT_EXPECT_EQ(t, pipe->head, 2u);
  memset(k, 0, 8192);
  KT_EXPECT_EQ(t, read_fd(fd[0], ubuf, 8192), 8192);
  KT_EXPECT_EQ(t, k[0] == 'x' && k[8191] == 'x', true);

  int fd2[2];
  KT_ASSERT_EQ(t, make_pipe(s, fd2), 0);
  KT_EXPECT_EQ(t, atomic_read(&user->pipe_pages), charged - 14 + 16);
  syscall(NR_CLOSE, (unsigned long)fd2[0]);
  syscall(NR_CLOSE, (unsigned long)fd2[1]);
  file_fixture::releases_run();
  KT_EXPECT_EQ(t, atomic_read(&user->pipe_pages), charged - 14);

  struct file *f = file_at((int)syscall(NR_OPEN, s.str("/"), O_RDONLY | O_DIRECTORY));
  KT_ASSERT_TRUE(t, f);
  KT_EXPECT_EQ(t, pipe_fcntl(f, F_GETPIPE_SZ, 0), (long)-EBADF);
}

// Above the soft limit an unprivileged user's new pipe holds 2 pages;
// above the hard limit it gets none, and a pipe cannot grow.
void t_user_limits(struct ktest *t) {
  scene s(t);
  if (!s) return;
  cred_test::cred_restore restore;
  KT_ASSERT_EQ(t, cred_test::commit_changed([](struct cred *n) { cred_test::make_unprivileged(n, 4242); }), 0);
  unsigned long saved_soft = pipe_user_pages_soft, saved_hard = pipe_user_pages_hard;
  struct user_struct *user = current_cred()->user;
  int fd[2];
  pipe_user_pages_soft = (unsigned long)atomic_read(&user->pipe_pages) + 16;
  KT_EXPECT_EQ(t, make_pipe(s, fd), 0);
  KT_EXPECT_EQ(t, pipe_fcntl(file_at(fd[0]), F_GETPIPE_SZ, 0), 65536L);
  int small[2];
  KT_EXPECT_EQ(t, make_pipe(s, small), 0);
  KT_EXPECT_EQ(t, pipe_fcntl(file_at(small[0]), F_GETPIPE_SZ, 0), 8192L);
  KT_EXPECT_EQ(t, pipe_fcntl(file_at(small[0]), F_SETPIPE_SZ, 16384), (long)-EPERM);
  pipe_user_pages_soft = 0;
  pipe_user_pages_hard = (unsigned long)atomic_read(&user->pipe_pages);
  int none[2];
  KT_EXPECT_EQ(t, make_pipe(s, none), (long)-ENFILE);
  KT_EXPECT_EQ(t, atomic_read(&user->pipe_pages), (int)pipe_user_pages_hard);
  // Above "pipe-max-size" only the resource override may grow a pipe.
  pipe_user_pages_hard = 0;
  unsigned int saved_max = pipe_max_size;
  pipe_max_size = 16384;
  KT_EXPECT_EQ(t, pipe_fcntl(file_at(small[0]), F_SETPIPE_SZ, 32768), (long)-EPERM);
  KT_EXPECT_EQ(t, pipe_fcntl(file_at(small[0]), F_SETPIPE_SZ, 16384), 16384L);
  pipe_max_size = saved_max;
  pipe_user_pages_soft = saved_soft;
  pipe_user_pages_hard = saved_hard;
}

// The settings: "pipe-max-size" rounds a written value up to a power of
// two of at least a page and refuses values above 2^31; the per-user
// limits start at 16384 (soft) and 0 (none).
void t_pipe_settings(struct ktest *t) {
  struct sysctl_table *max = &fs_pipe_sysctls[0];
  KT_EXPECT_STREQ(t, max->name, "pipe-max-size");
  KT_EXPECT_STREQ(t, fs_pipe_sysctls[1].name, "pipe-user-pages-hard");
  KT_EXPECT_STREQ(t, fs_pipe_sysctls[2].name, "pipe-user-pages-soft");
  for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, fs_pipe_sysctls[i].mode, (unsigned short)0644);
  KT_EXPECT_EQ(t, pipe_user_pages_soft, 16384ul);
  KT_EXPECT_EQ(t, pipe_user_pages_hard, 0ul);
  const unsigned int saved = pipe_max_size;
  KT_EXPECT_EQ(t, saved, 1048576u);
  const struct {
    const char *text;
    int result;
    unsigned int now;
  } cases[] = {
      {"5000", 0, 8192},
      {"1", 0, 4096},
      {"2147483648", 0, 1u << 31},
      {"2147483649", -EINVAL, 1u << 31},
      {"65536", 0, 65536},
  };
  for (const auto &c : cases) {
    char buf[32];
    strlcpy(buf, c.text, sizeof(buf));
    size_t len = strlen(buf);
    s64 pos = 0;
    KT_EXPECT_EQ(t, max->handler(max, 1, buf, &len, &pos), c.result);
    KT_EXPECT_EQ(t, pipe_max_size, c.now);
  }
  char out[32] = {};
  size_t len = sizeof(out) - 1;
  s64 pos = 0;
  KT_EXPECT_EQ(t, max->handler(max, 0, out, &len, &pos), 0);
  KT_EXPECT_STREQ(t, out, "65536\n");
  pipe_max_size = saved;
}

// ---- ends ---------------------------------------------------------------------------------------

// Without readers a write raises SIGPIPE and fails with -EPIPE; without
// writers an empty pipe reads as its end; non-blocking ends refuse to
// wait; poll reports each end's state.
void t_ends(struct ktest *t) {
  scene s(t);
  if (!s) return;
  unsigned long ubuf = s.area(4096);
  struct task_struct *me = current_task;
  const u64 saved_mask = me->blocked_set;
  current_blocked_set_raw(saved_mask | sigmask(SIGPIPE));
  flush_signals(me);

  int fd[2];
  KT_ASSERT_EQ(t, make_pipe(s, fd, O_NONBLOCK), 0);
  struct file *r = file_at(fd[0]), *w = file_at(fd[1]);
  KT_EXPECT_EQ(t, r->f_op->poll(r, nullptr), 0u);
  KT_EXPECT_EQ(t, w->f_op->poll(w, nullptr), POLLOUT | POLLWRNORM);
  KT_EXPECT_EQ(t, read_fd(fd[0], ubuf, 10), (long)-EAGAIN);
  long filled = 0;
  for (int i = 0; i < 16; i++) filled += write_fd(fd[1], ubuf, 4096);
  KT_EXPECT_EQ(t, filled, 65536L);
  KT_EXPECT_EQ(t, write_fd(fd[1], ubuf, 1), (long)-EAGAIN);
  KT_EXPECT_EQ(t, w->f_op->poll(w, nullptr), 0u);
  KT_EXPECT_EQ(t, r->f_op->poll(r, nullptr), POLLIN | POLLRDNORM);
  // A short read makes room again only when a whole slot empties.
  KT_EXPECT_EQ(t, read_fd(fd[0], ubuf, 4096), 4096L);
  KT_EXPECT_EQ(t, write_fd(fd[1], ubuf, 8192), 4096L);

  syscall(NR_CLOSE, (unsigned long)fd[0]);
  file_fixture::releases_run();
  KT_EXPECT_EQ(t, w->f_op->poll(w, nullptr), POLLERR);
  KT_EXPECT_EQ(t, sigpipe_pending(), 0u);
  KT_EXPECT_EQ(t, write_fd(fd[1], ubuf, 1), (long)-EPIPE);
  KT_EXPECT_EQ(t, sigpipe_pending(), 1u);
  flush_signals(me);

  KT_ASSERT_EQ(t, make_pipe(s, fd), 0);
  r = file_at(fd[0]);
  KT_EXPECT_EQ(t, write_fd(fd[1], ubuf, 5), 5L);
  syscall(NR_CLOSE, (unsigned long)fd[1]);
  file_fixture::releases_run();
  KT_EXPECT_EQ(t, r->f_op->poll(r, nullptr), POLLIN | POLLRDNORM | POLLHUP);
  KT_EXPECT_EQ(t, read_fd(fd[0], ubuf, 10), 5L);
  KT_EXPECT_EQ(t, read_fd(fd[0], ubuf, 10), 0L);
  KT_EXPECT_EQ(t, r->f_op->poll(r, nullptr), POLLHUP);
  current_blocked_set_raw(saved_mask);
}

// A blocked reader is woken by a writer on another task.
struct late_write {
  struct file *file;
  long result;
};
int write_late(void *p) {
  auto *a = (struct late_write *)p;
  for (int i = 0; i < 5; i++) schedule();
  loff_t pos = 0;
  a->result = kernel_write(a->file, "late", 4, &pos);
  return 0;
}

void t_blocking_read(struct ktest *t) {
  scene s(t);
  if (!s) return;
  int fd[2];
  KT_ASSERT_EQ(t, make_pipe(s, fd), 0);
  unsigned long ubuf = s.area(16);
  struct late_write a = {get_file(file_at(fd[1])), 0};
  struct task_struct *k = kthread_run(write_late, &a, "pipe_late");
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  KT_EXPECT_EQ(t, read_fd(fd[0], ubuf, 16), 4L);
  KT_EXPECT_EQ(t, memcmp(&s.at<char>(ubuf), "late", 4), 0);
  KT_EXPECT_EQ(t, a.result, 4L);
  fput(a.file);
}

// ---- through file control, ioctl and poll ------------------------------------------------------

enum : unsigned long { NR_IOCTL = 54, NR_FCNTL = 55, NR_POLL = 168 };

struct user_pollfd {
  s32 fd;
  s16 events, revents;
};
static_assert(sizeof(user_pollfd) == 8);

// The size commands reach the pipe through fcntl, the bytes-available
// command through ioctl (others: -ENOTTY), readiness through poll.
void t_calls(struct ktest *t) {
  scene s(t);
  if (!s) return;
  int fd[2];
  KT_ASSERT_EQ(t, make_pipe(s, fd), 0);
  unsigned long ubuf = s.area(200), uint = s.area(4), upoll = s.area(2 * sizeof(user_pollfd));
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, (unsigned long)fd[1], F_SETPIPE_SZ, 5000), 8192L);
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, (unsigned long)fd[0], F_GETPIPE_SZ), 8192L);
  long dir = syscall(NR_OPEN, s.str("/"), O_RDONLY | O_DIRECTORY);
  KT_EXPECT_EQ(t, syscall(NR_FCNTL, (unsigned long)dir, F_GETPIPE_SZ), (long)-EBADF);

  user_pollfd *pfd = &s.at<user_pollfd>(upoll);
  pfd[0] = {fd[0], (s16)POLLIN, 0};
  pfd[1] = {fd[1], (s16)POLLOUT, 0};
  KT_EXPECT_EQ(t, syscall(NR_POLL, upoll, 1, 0), 0L);
  KT_EXPECT_EQ(t, write_fd(fd[1], ubuf, 100), 100L);
  KT_EXPECT_EQ(t, write_fd(fd[1], ubuf, 100), 100L);
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, (unsigned long)fd[0], FIONREAD, uint), 0L);
  KT_EXPECT_EQ(t, s.at<int>(uint), 200);
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, (unsigned long)fd[0], 0x5401, uint), (long)-ENOTTY);
  KT_EXPECT_EQ(t, syscall(NR_POLL, upoll, 2, 0), 2L);
  KT_EXPECT_EQ(t, pfd[0].revents, (s16)POLLIN);
  KT_EXPECT_EQ(t, pfd[1].revents, (s16)POLLOUT);
}

// O_ASYNC on each end with a real-time signal: a write tells the read
// end's owner (the descriptor, band 0x41), a read the write end's (0x304).
struct pipe_sigio {
  int rfd, wfd;
  long setup[6];
  int got[2];
  struct signal_info info[2];
};
pipe_sigio psig;

int pipe_sigio_body(void *) {
  ktest_user_stand_in user;
  u64 rt = sigmask(SIGRTMIN + 1) | sigmask(SIGRTMIN + 2);
  current_task->sighand->action[SIGRTMIN].handler = (void *)task_test::CAUGHT;
  current_task->sighand->action[SIGRTMIN + 1].handler = (void *)task_test::CAUGHT;
  sigprocmask(SIG_BLOCK, &rt, nullptr);
  const unsigned long fds[2] = {(unsigned long)psig.rfd, (unsigned long)psig.wfd};
  for (int i = 0; i < 2; i++) {
    psig.setup[3 * i] = syscall(NR_FCNTL, fds[i], F_SETOWN, (unsigned long)task_tgid_vnr(current_task));
    psig.setup[3 * i + 1] = syscall(NR_FCNTL, fds[i], F_SETSIG, SIGRTMIN + 1 + i);
    psig.setup[3 * i + 2] = syscall(NR_FCNTL, fds[i], F_SETFL, O_ASYNC);
  }
  loff_t pos = 0;
  char c = 'x';
  kernel_write(file_at(psig.wfd), &c, 1, &pos);
  psig.got[0] = dequeue_signal(current_task, ~sigmask(SIGRTMIN + 1), &psig.info[0]);
  pos = 0;
  kernel_read(file_at(psig.rfd), &c, 1, &pos);
  psig.got[1] = dequeue_signal(current_task, ~sigmask(SIGRTMIN + 2), &psig.info[1]);
  return 0;
}

void t_sigio(struct ktest *t) {
  scene s(t);
  if (!s) return;
  int fd[2];
  KT_ASSERT_EQ(t, make_pipe(s, fd), 0);
  psig = {};
  psig.rfd = fd[0];
  psig.wfd = fd[1];
  struct task_struct *p = task_test::start(pipe_sigio_body, nullptr, SIGCHLD);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_EQ(t, task_test::reap_status(p), 0);
  task_ref_put(p);
  for (long r : psig.setup) KT_EXPECT_EQ(t, r, 0L);
  KT_EXPECT_EQ(t, psig.got[0], SIGRTMIN + 1);
  KT_EXPECT_EQ(t, psig.info[0].code, POLL_IN);
  KT_EXPECT_EQ(t, psig.info[0].poll.band, 0x41L);
  KT_EXPECT_EQ(t, psig.info[0].poll.fd, fd[0]);
  KT_EXPECT_EQ(t, psig.got[1], SIGRTMIN + 2);
  KT_EXPECT_EQ(t, psig.info[1].code, POLL_OUT);
  KT_EXPECT_EQ(t, psig.info[1].poll.band, 0x304L);
  KT_EXPECT_EQ(t, psig.info[1].poll.fd, fd[1]);
}

// ---- FIFOs --------------------------------------------------------------------------------------

// Opening a FIFO: write-only non-blocking without a reader -ENXIO;
// read-only non-blocking succeeds and reports no hang-up until a writer
// came and went; read-write never blocks; the data goes with the last close.
void t_fifo_open(struct ktest *t) {
  scene s(t);
  if (!s) return;
  unsigned long name = s.str("/fifo"), ubuf = s.area(64);
  KT_ASSERT_EQ(t, syscall(NR_MKNOD, name, S_IFIFO | 0666, 0), 0);
  const struct {
    unsigned long flags;
    long result;
  } opens[] = {
      {O_WRONLY | O_NONBLOCK, -ENXIO},
      {O_RDONLY | O_NONBLOCK, 0},
      {O_RDWR, 0},
      {O_RDWR | O_NONBLOCK, 0},
  };
  for (const auto &c : opens) {
    long fd = syscall(NR_OPEN, name, c.flags);
    KT_EXPECT_EQ(t, fd < 0 ? fd : 0, c.result);
    if (fd >= 0) syscall(NR_CLOSE, (unsigned long)fd);
  }
  file_fixture::releases_run();

  int rd = (int)syscall(NR_OPEN, name, O_RDONLY | O_NONBLOCK);
  KT_ASSERT_GE(t, rd, 0);
  struct file *r = file_at(rd);
  KT_EXPECT_EQ(t, r->f_op->poll(r, nullptr), 0u);
  KT_EXPECT_EQ(t, read_fd(rd, ubuf, 10), 0L);
  // With a reader, a non-blocking writer opens at once.
  int wr = (int)syscall(NR_OPEN, name, O_WRONLY | O_NONBLOCK);
  KT_ASSERT_GE(t, wr, 0);
  KT_EXPECT_EQ(t, get_pipe_info(file_at(wr)), get_pipe_info(r));
  KT_EXPECT_EQ(t, write_fd(wr, s.str("abc"), 3), 3L);
  syscall(NR_CLOSE, (unsigned long)wr);
  file_fixture::releases_run();
  KT_EXPECT_EQ(t, r->f_op->poll(r, nullptr), POLLIN | POLLRDNORM | POLLHUP);
  KT_EXPECT_EQ(t, read_fd(rd, ubuf, 10), 3L);
  syscall(NR_CLOSE, (unsigned long)rd);
  file_fixture::releases_run();
  struct path p;
  KT_ASSERT_EQ(t, kern_path("/fifo", 0, &p), 0);
  KT_EXPECT_TRUE(t, !d_inode(p.dentry)->i_pipe);
  path_put(&p);
}

// A blocking read-only open returns once a writer opens from another task.
struct fifo_writer {
  struct path path;
  struct file *file;
};
int open_fifo_writer(void *p) {
  auto *w = (struct fifo_writer *)p;
  for (int i = 0; i < 5; i++) schedule();
  w->file = dentry_open(&w->path, O_WRONLY, current_cred());
  return 0;
}

void t_fifo_open_meets_writer(struct ktest *t) {
  scene s(t);
  if (!s) return;
  unsigned long name = s.str("/fifo");
  KT_ASSERT_EQ(t, syscall(NR_MKNOD, name, S_IFIFO | 0666, 0), 0);
  struct fifo_writer w = {};
  KT_ASSERT_EQ(t, kern_path("/fifo", 0, &w.path), 0);
  struct task_struct *k = kthread_create(open_fifo_writer, &w, "fifo_writer");
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  task_ref_get(k);
  wake_up_process(k);
  long rd = syscall(NR_OPEN, name, O_RDONLY);
  KT_EXPECT_GE(t, rd, 0L);
  while (READ_ONCE(k->state) != TASK_DEAD) schedule();
  task_ref_put(k);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(w.file));
  struct pipe_info *pipe = get_pipe_info(w.file);
  KT_EXPECT_EQ(t, pipe, get_pipe_info(file_at((int)rd)));
  KT_EXPECT_EQ(t, pipe->readers, 1u);
  KT_EXPECT_EQ(t, pipe->writers, 1u);
  KT_EXPECT_EQ(t, pipe->files, 2u);
  fput(w.file);
  path_put(&w.path);
}

// A blocking open waits for its partner; a signal ends the wait with
// -ERESTARTSYS and leaves no record behind.
void t_fifo_open_waits(struct ktest *t) {
  scene s(t);
  if (!s) return;
  unsigned long name = s.str("/fifo");
  KT_ASSERT_EQ(t, syscall(NR_MKNOD, name, S_IFIFO | 0666, 0), 0);
  struct task_struct *me = current_task;
  set_task_thread_flag(me, TIF_SIGPENDING);
  KT_EXPECT_EQ(t, syscall(NR_OPEN, name, O_RDONLY), (long)-ERESTARTSYS);
  KT_EXPECT_EQ(t, syscall(NR_OPEN, name, O_WRONLY), (long)-ERESTARTSYS);
  clear_task_thread_flag(me, TIF_SIGPENDING);
  file_fixture::releases_run();
  struct path p;
  KT_ASSERT_EQ(t, kern_path("/fifo", 0, &p), 0);
  KT_EXPECT_TRUE(t, !d_inode(p.dentry)->i_pipe);
  path_put(&p);
}

} // namespace

static const struct ktest_case pipe_cases[] = {
    KTEST_CASE(t_pipe2_flags),   KTEST_CASE(t_page_writes_stay_whole), KTEST_CASE(t_packets_and_merging),
    KTEST_CASE(t_data_in_order), KTEST_CASE(t_pipe_size),              KTEST_CASE(t_user_limits),
    KTEST_CASE(t_ends),          KTEST_CASE(t_blocking_read),          KTEST_CASE(t_fifo_open),
    KTEST_CASE(t_fifo_open_waits), KTEST_CASE(t_pipe_settings),  KTEST_CASE(t_calls),
    KTEST_CASE(t_sigio),         KTEST_CASE(t_fifo_open_meets_writer),
};
KTEST_SUITE(pipe, pipe_cases);
// Again with high memory, where the slots' pages come from.
KTEST_CONFIG(pipe, "1G", "-m 1G", "");
