// Tests of the tty ioctl dispatcher on the loopback driver: breaks and their
// lengths, modem-line masks, the device number in its user form, simulated
// input refused on another terminal, console redirection, and commands
// passed on by the driver and the discipline, and the secure-attention kill.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/console.h"
#include "nolvo/cred.h"
#include "nolvo/jiffies.h"
#include "nolvo/kdev_t.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/stat.h"
#include "nolvo/workqueue.h"
#include "tty_fixture.h"
#include "../../../kernel/tasks/tests/task_test_util.h"

using namespace tty_test;

namespace {

struct break_call {
  int state;
  unsigned long at;
};
break_call breaks[8];
unsigned int n_breaks;
unsigned int mset, mclear, driver_ioctls;

int rec_break_ctl(struct tty *, int state) {
  if (n_breaks < ARRAY_SIZE(breaks)) breaks[n_breaks++] = {state, jiffies};
  return 0;
}
int rec_tiocmset(struct tty *, unsigned int set, unsigned int clear) {
  mset = set;
  mclear = clear;
  return 0;
}
int rec_tiocmget(struct tty *) { return 0x146; }
int pass_ioctl(struct tty *, unsigned int, unsigned long) {
  driver_ioctls++;
  return -ENOIOCTLCMD;
}

const struct tty_driver_ops ioctl_ops = {
    .open = loop_open,
    .close = loop_close,
    .write = loop_write,
    .write_room = loop_write_room,
    .ioctl = pass_ioctl,
    .hangup = loop_hangup,
    .break_ctl = rec_break_ctl,
    .tiocmget = rec_tiocmget,
    .tiocmset = rec_tiocmset,
};

dev_t line_devt(struct tty_driver *d, unsigned int i) {
  return MKDEV((unsigned int)d->major, (unsigned int)d->minor_start) + i;
}

long ioctl(struct tty_file &f, unsigned int cmd, unsigned long arg) { return f.file.f_op->ioctl(&f.file, cmd, arg); }

struct tty_driver *console_line;
struct tty_driver *test_console_device(struct console *, int *index) {
  *index = 0;
  return console_line;
}
void test_console_write(struct console *, const char *, unsigned int) {}

} // namespace

static void t_breaks_and_passing_on(struct ktest *t) {
  struct tty_driver *d = loop_driver("ttyIO", 1);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  tty_set_operations(d, &ioctl_ops);
  static struct tty_file f;
  KT_ASSERT_EQ(t, f.open(line_devt(d, 0), O_RDWR | O_NOCTTY), 0);

  // A non-zero argument only drains the output.
  n_breaks = 0;
  KT_EXPECT_EQ(t, ioctl(f, 0x5409, 1), 0);
  KT_EXPECT_EQ(t, n_breaks, 0u);
  static const struct {
    unsigned int cmd;
    unsigned long arg;
    unsigned long at_least;  // jiffies between break on and off
  } cases[] = {
      {0x5409, 0, 25},  // 250 ms
      {0x5425, 3, 30},  // 3 x 100 ms
      {0x5425, 0, 25},
  };
  for (const auto &c : cases) {
    n_breaks = 0;
    KT_EXPECT_EQ(t, ioctl(f, c.cmd, c.arg), 0);
    if (!KT_EXPECT_EQ(t, n_breaks, 2u)) continue;
    KT_EXPECT_EQ(t, breaks[0].state, -1);
    KT_EXPECT_EQ(t, breaks[1].state, 0);
    if (!KT_EXPECT_GE(t, breaks[1].at - breaks[0].at, c.at_least)) KT_FAIL(t, "cmd %x arg %lu", c.cmd, c.arg);
  }
  n_breaks = 0;
  KT_EXPECT_EQ(t, ioctl(f, 0x5427, 0), 0);
  KT_EXPECT_EQ(t, ioctl(f, 0x5428, 0), 0);
  KT_EXPECT_EQ(t, n_breaks, 2u);

  // The driver passes an unknown command on, the discipline too: -ENOTTY.
  driver_ioctls = 0;
  KT_EXPECT_EQ(t, ioctl(f, 0x54ff, 0), -ENOTTY);
  KT_EXPECT_EQ(t, driver_ioctls, 1u);

  ktest_user_window w(t, 0x50000000);
  KT_ASSERT_TRUE(t, (bool)w);
  // Modem lines: only DTR, RTS, OUT1, OUT2 and loop reach the driver.
  auto &val = w.obj<unsigned int>(0);
  static const struct {
    unsigned int cmd, arg, set, clear;
  } mcases[] = {
      {0x5416, 0xffff, 0xe006, 0},
      {0x5417, 0x0ffe, 0, 0x0006},
      {0x5418, 0x2002, 0x2002, 0xc004},
  };
  for (const auto &c : mcases) {
    val = c.arg;
    KT_EXPECT_EQ(t, ioctl(f, c.cmd, w.user(0)), 0);
    KT_EXPECT_EQ(t, mset, c.set);
    KT_EXPECT_EQ(t, mclear, c.clear);
  }
  KT_EXPECT_EQ(t, ioctl(f, 0x5415, w.user(0)), 0);
  KT_EXPECT_EQ(t, val, 0x146u);
  // Without the driver slots: serial information -ENOTTY, counters -EINVAL.
  KT_EXPECT_EQ(t, ioctl(f, 0x541e, w.user(0)), -ENOTTY);
  KT_EXPECT_EQ(t, ioctl(f, 0x545d, w.user(0)), -EINVAL);
  KT_EXPECT_EQ(t, ioctl(f, 0x541f, 0x10), -EFAULT);

  // The device number in its user form; exclusive mode.
  KT_EXPECT_EQ(t, ioctl(f, 0x80045432, w.user(0)), 0);
  KT_EXPECT_EQ(t, val, new_encode_dev(line_devt(d, 0)));
  KT_EXPECT_EQ(t, val & 0xff, (unsigned int)MINOR(line_devt(d, 0)) & 0xff);
  KT_EXPECT_EQ(t, (val >> 8) & 0xfff, (unsigned int)d->major);
  KT_EXPECT_EQ(t, ioctl(f, 0x540c, 0), 0);
  KT_EXPECT_EQ(t, ioctl(f, 0x80045440, w.user(0)), 0);
  KT_EXPECT_EQ(t, val, 1u);
  KT_EXPECT_EQ(t, ioctl(f, 0x540d, 0), 0);
  KT_EXPECT_EQ(t, ioctl(f, 0x5424, w.user(0)), 0);
  KT_EXPECT_EQ(t, val, (unsigned int)N_TTY);

  // Simulated input: refused on a terminal that is not the caller's
  // controlling one without the administration capability.
  w.obj<unsigned char>(8) = 'x';
  struct cred *none = prepare_creds();
  KT_ASSERT_TRUE(t, none != nullptr);
  none->caps_effective = CAP_EMPTY_SET;
  const struct cred *saved = override_creds(none);
  KT_EXPECT_EQ(t, ioctl(f, 0x5412, w.user(8)), -EPERM);
  KT_EXPECT_EQ(t, ioctl(f, 0x541d, 0), -EPERM);
  revert_creds(saved);
  cred_put(none);
  KT_EXPECT_EQ(t, ioctl(f, 0x5412, w.user(8)), 0);
  w.obj<unsigned char>(9) = '\n';
  KT_EXPECT_EQ(t, ioctl(f, 0x5412, w.user(9)), 0);
  char line[4] = {};
  KT_EXPECT_EQ(t, f.read(line, sizeof(line)), 2);
  KT_EXPECT_STREQ(t, line, "x\n");

  f.release();
  flush_workqueue(system_wq);
  loop_driver_done(d);
}

// Redirection is set from a line's file, refused twice, and cleared by the
// same request on /dev/console itself.
static void t_console_redirection(struct ktest *t) {
  struct tty_driver *d = loop_driver("ttyIO", 1);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  static struct console con;
  memset(&con, 0, sizeof(con));
  strscpy(con.name, "tcon", sizeof(con.name));
  con.write = test_console_write;
  con.device = test_console_device;
  con.flags = CON_ENABLED;
  console_line = d;
  console_lock();
  con.next = console_drivers;
  console_drivers = &con;
  console_unlock();

  static struct tty_file line, cons;
  KT_ASSERT_EQ(t, line.open(line_devt(d, 0), O_RDWR | O_NOCTTY), 0);
  KT_ASSERT_EQ(t, cons.open(MKDEV(TTYAUX_MAJOR, 1), O_RDWR | O_NOCTTY), 0);
  KT_EXPECT_EQ(t, ioctl(line, 0x541d, 0), 0);
  KT_EXPECT_TRUE(t, redirect_file == &line.file);
  KT_EXPECT_EQ(t, ioctl(line, 0x541d, 0), -EBUSY);
  KT_EXPECT_EQ(t, ioctl(cons, 0x541d, 0), 0);
  KT_EXPECT_TRUE(t, redirect_file == nullptr);
  // A file not open for writing cannot take the redirection.
  line.file.f_mode &= ~FM_WRITE;
  KT_EXPECT_EQ(t, ioctl(line, 0x541d, 0), -EBADF);
  line.file.f_mode |= FM_WRITE;

  console_lock();
  console_drivers = con.next;
  console_unlock();
  cons.release();
  line.release();
  flush_workqueue(system_wq);
  loop_driver_done(d);
}

namespace {

// A task that sleeps until told to stop or killed: the session leader
// opens the line and takes it as its controlling terminal; the group
// member is given it as its terminal; the bystander has nothing to do
// with the line.
enum class sak_role { leader, member, bystander };
struct sak_run {
  struct tty_driver *d;
  sak_role role;
  struct tty *tty;
  bool ready, stop, killed;
  int open;
};

int sak_body(void *arg) {
  auto *r = (struct sak_run *)arg;
  static struct tty_file line;
  if (r->role == sak_role::leader) {
    join_own_group(true);
    r->open = line.open(line_devt(r->d, 0));
    if (r->open) do_exit(0);
  } else if (r->role == sak_role::member) {
    join_own_group(false);
    current_task->signal_group_ref->tty = tty_kref_get(r->tty);
  }
  WRITE_ONCE(r->ready, true);
  while (!READ_ONCE(r->stop) && !task_fatal_signal_pending(current_task)) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (!READ_ONCE(r->stop) && !task_signal_pending(current_task)) schedule();
    __set_current_state(TASK_RUNNING);
  }
  r->killed = task_fatal_signal_pending(current_task) || process_signal_pending(current_task, SIGKILL);
  if (r->role == sak_role::leader) line.release();
  do_exit(0);
}

} // namespace

// The secure-attention kill runs on the system work queue: the session of
// the line and a group with the line as its controlling terminal get
// SIGKILL and are named in the log; a task unrelated to the line is left.
static void t_secure_attention_kill(struct ktest *t) {
  struct tty_driver *d = loop_driver("ttySK", 1);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  static struct sak_run runs[3];
  static const sak_role roles[] = {sak_role::leader, sak_role::member, sak_role::bystander};
  struct task_struct *tasks[3];
  for (unsigned int i = 0; i < 3; i++) {
    runs[i] = {d, roles[i], nullptr, false, false, false, 0};
    if (i == 1) runs[i].tty = d->line_ttys[0];
    tasks[i] = task_test::start(sak_body, &runs[i]);
    KT_ASSERT_TRUE(t, !IS_ERR(tasks[i]));
    KT_EXPECT_TRUE(t, task_test::run_until([&] { return READ_ONCE(runs[i].ready) || tasks[i]->exit_phase; }));
    KT_ASSERT_EQ(t, runs[i].open, 0);
    KT_EXPECT_TRUE(t, task_test::wait_asleep(tasks[i], TASK_INTERRUPTIBLE));
  }
  struct tty *tty = d->line_ttys[0];
  KT_ASSERT_TRUE(t, tty != nullptr);
  KT_EXPECT_TRUE(t, tty->session == task_pid_ptr(tasks[0], PIDTYPE_SID));

  ktest_capture_buffer<1024> cap;
  cap.start();
  do_SAK(tty);
  flush_workqueue(system_wq);
  cap.stop();
  task_test::reap(tasks[0]);
  task_test::reap(tasks[1]);
  KT_EXPECT_TRUE(t, runs[0].killed);
  KT_EXPECT_TRUE(t, runs[1].killed);
  KT_EXPECT_TRUE(t, cap.has("ttySK ttySK0: SAK: killed process "));
  KT_EXPECT_TRUE(t, cap.has(": by session\n"));
  KT_EXPECT_TRUE(t, cap.has(": by controlling tty\n"));

  KT_EXPECT_TRUE(t, !task_fatal_signal_pending(tasks[2]));
  WRITE_ONCE(runs[2].stop, true);
  wake_up_process(tasks[2]);
  task_test::reap(tasks[2]);
  KT_EXPECT_TRUE(t, !runs[2].killed);
  flush_workqueue(system_wq);
  loop_driver_done(d);
}

static const struct ktest_case tty_ioctl_cases[] = {
    KTEST_CASE(t_breaks_and_passing_on),
    KTEST_CASE(t_console_redirection),
    KTEST_CASE(t_secure_attention_kill),
};
KTEST_SUITE(tty_ioctl, tty_ioctl_cases);
