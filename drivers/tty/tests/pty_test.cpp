// Flow on a pseudo-terminal pair opened through a devpts instance: a
// writer that fills the pair sleeps until the slave's discipline takes
// its bytes, and is woken when it does, both when a raw slave is read
// empty and when a canonical slave takes an over-long line byte by byte.
#include "nolvo/kernel.h"
#include "nolvo/devpts_fs.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mount.h"
#include "nolvo/open.h"
#include "nolvo/pipe_fs_i.h"
#include "nolvo/read_write.h"
#include "nolvo/seq_file.h"
#include "nolvo/splice.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "tty_fixture.h"
#include "../../../kernel/tasks/tests/task_test_util.h"

namespace {

// A pair with the slave unlocked and open, on an instance of its own.
struct pty_pair {
  struct mount *mnt = nullptr;
  struct file *master = nullptr, *slave = nullptr;
  struct tty *mtty = nullptr, *stty = nullptr;

  bool open() {
    char options[] = "ptmxmode=666";
    mnt = vfs_kern_mount(&devpts_fs_type, 0, "devpts", options);
    if (IS_ERR(mnt)) return false;
    master = file_open_root(mnt->mnt_root, mnt, "ptmx", O_RDWR | O_NOCTTY, 0);
    if (IS_ERR(master)) return false;
    mtty = file_tty(master);
    clear_bit(TTY_PTY_LOCK, &mtty->flags);
    char name[16];
    snprintf(name, sizeof(name), "%d", mtty->index);
    slave = file_open_root(mnt->mnt_root, mnt, name, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    if (IS_ERR(slave)) return false;
    stty = file_tty(slave);
    return true;
  }
  void close() {
    if (!IS_ERR_OR_NULL(slave)) fput(slave);
    if (!IS_ERR_OR_NULL(master)) fput(master);
    if (!IS_ERR_OR_NULL(mnt)) mntput(mnt);
  }
};

struct pty_pair P;
char big[20001];
char got[8192];

// The writer: a child making one blocking write of `big` to the master.
long write_big(void *) {
  loff_t pos = 0;
  return kernel_write(P.master, big, sizeof(big), &pos);
}

// Reads what the slave has (its file does not block), letting the writer
// run between reads, until `want` bytes came or `max_idle` rounds in a row
// brought nothing (counted in rounds, not ticks: a slow host's ticks pass
// while the writer still has bytes to give).
long drain_slave(long want, int max_idle) {
  long total = 0;
  for (int idle = 0; total < want && idle < max_idle;) {
    loff_t pos = 0;
    ssize_t n = kernel_read(P.slave, got, sizeof(got), &pos);
    if (n > 0) {
      total += n;
      idle = 0;
    } else {
      task_test::run_others(2);
      idle++;
    }
  }
  return total;
}

// Lets a writer a failed check left asleep finish, then reaps it.
void end_writer(struct task_struct *p, task_test::one_call *c) {
  while (!READ_ONCE(c->done)) {
    tty_wakeup(P.mtty);
    drain_slave(sizeof(got), 5);
  }
  task_test::reap(p);
}

void set_slave_lflag(tcflag_t on, tcflag_t off) {
  struct ktermios k = P.stty->termios;
  k.c_lflag = (k.c_lflag | on) & ~off;
  tty_set_termios(P.stty, &k);
}

} // namespace

static void t_writer_woken(struct ktest *t) {
  KT_ASSERT_TRUE(t, P.open());
  for (size_t i = 0; i < sizeof(big); i++) big[i] = i + 1 < sizeof(big) ? 'x' : '\n';
  task_test::one_call c = {write_big, nullptr, 0, false};
  auto done = [&c] { return READ_ONCE(c.done); };

  // Raw: the slave's ring and the flip buffer fill, the writer sleeps;
  // reading the slave empty wakes it until all went through.
  set_slave_lflag(0, ICANON | ECHO);
  struct task_struct *p = task_test::start_call(&c);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_TRUE(t, task_test::wait_asleep(p, TASK_INTERRUPTIBLE));
  KT_EXPECT_FALSE(t, done());
  KT_EXPECT_EQ(t, drain_slave(sizeof(big), 300), (long)sizeof(big));
  KT_EXPECT_TRUE(t, task_test::run_until(done, 100));
  KT_EXPECT_EQ(t, c.result, (long)sizeof(big));
  end_writer(p, &c);

  // Canonical: the writer fills the flip buffer while the discipline
  // cannot take it yet, and sleeps; the discipline then keeps the line's
  // first 4095 bytes and takes each further one in place of the last,
  // waking the writer as the flip buffer empties, so the newline ends
  // the line.
  set_slave_lflag(ICANON, 0);
  tty_buffer_lock_exclusive(P.stty->port);
  p = task_test::start_call(&c);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_TRUE(t, task_test::wait_asleep(p, TASK_INTERRUPTIBLE));
  KT_EXPECT_FALSE(t, done());
  tty_buffer_unlock_exclusive(P.stty->port);
  KT_EXPECT_TRUE(t, task_test::run_until(done, 100));
  end_writer(p, &c);
  KT_EXPECT_EQ(t, c.result, (long)sizeof(big));
  tty_buffer_flush_work(P.stty->port);
  loff_t pos = 0;
  KT_EXPECT_EQ(t, kernel_read(P.slave, got, sizeof(got), &pos), 4096);
  KT_EXPECT_EQ(t, got[4094], 'x');
  KT_EXPECT_EQ(t, got[4095], '\n');
  P.close();
}

// The terminal's file table: the descriptor information shows the
// master's index, and bytes splice out of the slave and into the master.
static void t_fdinfo_and_splice(struct ktest *t) {
  KT_ASSERT_TRUE(t, P.open());
  char text[64] = "", want[64];
  struct seq_file m = {};
  m.buf = text;
  m.size = sizeof(text);
  KT_EXPECT_TRUE(t, P.master->f_op->show_fdinfo != nullptr);
  if (P.master->f_op->show_fdinfo) P.master->f_op->show_fdinfo(&m, P.master);
  snprintf(want, sizeof(want), "tty-index:\t%d\n", P.mtty->index);
  KT_EXPECT_EQ(t, (long)m.count, (long)strlen(want));
  KT_EXPECT_EQ(t, strncmp(text, want, strlen(want)), 0);

  set_slave_lflag(0, ICANON | ECHO);
  loff_t pos = 0;
  KT_EXPECT_EQ(t, kernel_write(P.master, "splice", 6, &pos), 6);
  tty_buffer_flush_work(P.stty->port);
  struct file *pipe[2];
  KT_ASSERT_EQ(t, create_pipe_files(pipe, 0), 0);
  KT_EXPECT_EQ(t, do_splice(P.slave, nullptr, pipe[1], nullptr, 6, 0), 6L);
  KT_EXPECT_EQ(t, do_splice(pipe[0], nullptr, P.master, nullptr, 6, 0), 6L);
  fput(pipe[0]);
  fput(pipe[1]);
  tty_buffer_flush_work(P.stty->port);
  memset(got, 0, 8);
  pos = 0;
  KT_EXPECT_EQ(t, kernel_read(P.slave, got, sizeof(got), &pos), 6);
  KT_EXPECT_EQ(t, strncmp(got, "splice", 6), 0);
  P.close();
}

// The soft-carrier calls on the master act on the slave, both ways.
static void t_master_soft_carrier(struct ktest *t) {
  KT_ASSERT_TRUE(t, P.open());
  ktest_user_window w(t, 0x50000000);
  KT_ASSERT_TRUE(t, (bool)w);
  auto &v = w.obj<int>(0);
  static const int wants[] = {1, 0};
  for (int want : wants) {
    v = want;
    KT_EXPECT_EQ(t, tty_mode_ioctl(P.mtty, P.master, 0x541a, w.user(0)), 0);
    KT_EXPECT_EQ(t, (P.stty->termios.c_cflag & CLOCAL) != 0, want != 0);
    v = 7;
    KT_EXPECT_EQ(t, tty_mode_ioctl(P.mtty, P.master, 0x5419, w.user(0)), 0);
    KT_EXPECT_EQ(t, v, want);
  }
  P.close();
}

static const struct ktest_case pty_cases[] = {
    KTEST_CASE(t_writer_woken),
    KTEST_CASE(t_fdinfo_and_splice),
    KTEST_CASE(t_master_soft_carrier),
};
KTEST_SUITE(tty_pty, pty_cases);
