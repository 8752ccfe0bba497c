// Tests of ports, open, release and hangup: opens through the file table
// create and reopen the line's tty, the last release tears it down,
// carrier waits with and without CLOCAL, /dev/tty and /dev/console, and
// a hangup that moves every open file to the hung-up table.
#include "nolvo/fcntl.h"
#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "nolvo/kdev_t.h"
#include "nolvo/module.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/poll.h"
#include "nolvo/signal.h"
#include "nolvo/workqueue.h"
#include "tty_fixture.h"
#include "../../../kernel/tasks/tests/task_test_util.h"

using namespace tty_test;

namespace {

dev_t line_devt(struct tty_driver *d, unsigned int i) {
  return MKDEV((unsigned int)d->major, (unsigned int)d->minor_start) + i;
}

void settle() { flush_workqueue(system_wq); }

} // namespace

// Two opens share one tty; closing one leaves it, closing both releases it.
static void t_open_release(struct ktest *t) {
  struct tty_driver *d = loop_driver("ttyLO", 2);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  static struct tty_file a, b;
  KT_ASSERT_EQ(t, a.open(line_devt(d, 1), O_RDWR | O_NOCTTY), 0);
  struct tty *tty = file_tty(&a.file);
  KT_ASSERT_TRUE(t, tty != nullptr);
  KT_EXPECT_EQ(t, d->line_ttys[1], tty);
  KT_EXPECT_EQ(t, tty->count, 1);
  KT_EXPECT_EQ(t, tty->port, &loop_lines[1].port);
  KT_EXPECT_EQ(t, tty->port->itty, tty);
  KT_EXPECT_EQ(t, tty->port->count, 1);
  KT_EXPECT_TRUE(t, test_bit(TTY_PORT_ACTIVE, &tty->port->internal_flags));
  KT_EXPECT_TRUE(t, tty->ldisc && tty->ldisc->ops->num == N_TTY);
  KT_EXPECT_EQ(t, a.file.f_mode & (FM_PREAD | FM_PWRITE), 0u);  // not seekable

  KT_ASSERT_EQ(t, b.open(line_devt(d, 1), O_RDWR | O_NOCTTY), 0);
  KT_EXPECT_EQ(t, file_tty(&b.file), tty);
  KT_EXPECT_EQ(t, tty->count, 2);
  KT_EXPECT_EQ(t, tty->port->count, 2);
  ktest_capture_buffer<1024> cap;
  cap.start();
  KT_EXPECT_EQ(t, a.release(), 0);
  KT_EXPECT_EQ(t, tty->count, 1);
  KT_EXPECT_EQ(t, d->line_ttys[1], tty);
  tty->termios.c_cc[VMIN] = 3;  // kept for the next open of the line
  KT_EXPECT_EQ(t, b.release(), 0);
  cap.stop();
  KT_EXPECT_FALSE(t, cap.has("!="));
  KT_EXPECT_EQ(t, d->line_ttys[1], (struct tty *)nullptr);
  KT_EXPECT_EQ(t, loop_lines[1].port.itty, (struct tty *)nullptr);
  KT_EXPECT_EQ(t, loop_lines[1].port.tty, (struct tty *)nullptr);
  KT_EXPECT_FALSE(t, test_bit(TTY_PORT_INITIALIZED, &loop_lines[1].port.internal_flags));
  KT_EXPECT_EQ(t, loop_lines[1].closes, 2);
  settle();
  KT_ASSERT_TRUE(t, d->saved_termios[1] != nullptr);
  KT_EXPECT_EQ(t, d->saved_termios[1]->c_cc[VMIN], 3);
  KT_ASSERT_EQ(t, a.open(line_devt(d, 1), O_RDWR | O_NOCTTY), 0);
  KT_EXPECT_EQ(t, file_tty(&a.file)->termios.c_cc[VMIN], 3);
  a.release();
  settle();
  loop_driver_done(d);
}

// A hangup detaches every open file: read 0, write -5, poll 0x15d,
// ioctl -25 or -5, no entry left on the notification list; the driver's
// hangup runs once.
static void t_hangup_every_file(struct ktest *t) {
  struct tty_driver *d = loop_driver("ttyLO", 1);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  static struct tty_file f[3];
  for (auto &x : f) KT_ASSERT_EQ(t, x.open(line_devt(d, 0), O_RDWR | O_NOCTTY), 0);
  struct tty *tty = file_tty(&f[0].file);
  KT_EXPECT_EQ(t, tty->count, 3);
  for (auto &x : f) KT_EXPECT_EQ(t, x.file.f_op->fasync(1, &x.file, 1), 0);
  KT_EXPECT_TRUE(t, tty->fasync != nullptr);
  tty_vhangup(tty);
  KT_EXPECT_TRUE(t, tty->fasync == nullptr);
  KT_EXPECT_TRUE(t, test_bit(TTY_HUPPED, &tty->flags));
  KT_EXPECT_EQ(t, tty->ldisc, (struct tty_ldisc *)nullptr);
  KT_EXPECT_EQ(t, loop_lines[0].hangups, 1);
  KT_EXPECT_EQ(t, loop_lines[0].port.count, 0);
  KT_EXPECT_TRUE(t, test_bit(TTY_IO_ERROR, &tty->flags));
  char buf[8];
  for (auto &x : f) {
    KT_EXPECT_TRUE(t, tty_hung_up_p(&x.file));
    KT_EXPECT_EQ(t, x.read(buf, sizeof(buf)), 0);
    KT_EXPECT_EQ(t, x.write("x", 1), -EIO);
    KT_EXPECT_EQ(t, x.poll(), 0x15du);
    KT_EXPECT_EQ(t, x.file.f_op->ioctl(&x.file, 0x5410, 0), (long)-ENOTTY);
    KT_EXPECT_EQ(t, x.file.f_op->ioctl(&x.file, 0x5401, 0), (long)-EIO);
  }
  tty_vhangup(tty);  // a second hangup leaves it alone
  KT_EXPECT_EQ(t, loop_lines[0].hangups, 1);
  for (auto &x : f) {
    KT_EXPECT_EQ(t, x.release(), 0);
    f_delown(&x.file);
  }
  KT_EXPECT_EQ(t, d->line_ttys[0], (struct tty *)nullptr);
  settle();
  loop_driver_done(d);
}

namespace {

struct opener {
  struct tty_file f;
  dev_t devt;
  unsigned int flags;
  int result;  // 1 until the open returned
};

int opener_body(void *arg) {
  auto *o = (struct opener *)arg;
  int r = o->f.open(o->devt, o->flags);
  WRITE_ONCE(o->result, r);
  if (!r) o->f.release();
  do_exit(0);
}

} // namespace

// A blocking open without CLOCAL sleeps until the carrier is up; with
// CLOCAL, or non-blocking, it returns at once and raises DTR/RTS.
static void t_carrier_waits(struct ktest *t) {
  struct tty_driver *d = loop_driver("ttyLO", 1);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  static struct tty_file keep;
  static struct opener o;
  struct loop_state *line = &loop_lines[0];
  line->carrier = false;

  KT_ASSERT_EQ(t, keep.open(line_devt(d, 0), O_RDWR | O_NOCTTY | O_NONBLOCK), 0);
  struct tty *tty = file_tty(&keep.file);
  KT_EXPECT_EQ(t, line->dtr, 1);
  KT_EXPECT_EQ(t, keep.file.f_flags & O_NONBLOCK, O_NONBLOCK);

  o = {};
  o.devt = line_devt(d, 0);
  o.flags = O_RDWR | O_NOCTTY;
  o.result = 1;
  struct task_struct *p = task_test::start(opener_body, &o);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_TRUE(t, task_test::wait_asleep(p, TASK_INTERRUPTIBLE));
  KT_EXPECT_EQ(t, READ_ONCE(o.result), 1);
  KT_EXPECT_EQ(t, line->port.open_sleepers, 1);
  line->carrier = true;
  wake_up_interruptible_all(&line->port.open_wait);
  KT_EXPECT_TRUE(t, task_test::run_until([] { return READ_ONCE(o.result) != 1; }));
  KT_EXPECT_EQ(t, o.result, 0);
  task_test::reap(p);
  KT_EXPECT_EQ(t, line->port.open_sleepers, 0);

  // A signal ends the wait with -512.
  line->carrier = false;
  o.result = 1;
  p = task_test::start(opener_body, &o);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_TRUE(t, task_test::wait_asleep(p, TASK_INTERRUPTIBLE));
  send_sig(SIGUSR1, p, 1);
  KT_EXPECT_TRUE(t, task_test::run_until([] { return READ_ONCE(o.result) != 1; }));
  KT_EXPECT_EQ(t, o.result, -ERESTARTSYS);
  task_test::reap(p);

  // With CLOCAL the open does not wait for the carrier.
  tty->termios.c_cflag |= CLOCAL;
  o.result = 1;
  p = task_test::start(opener_body, &o);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_TRUE(t, task_test::run_until([] { return READ_ONCE(o.result) != 1; }));
  KT_EXPECT_EQ(t, o.result, 0);
  task_test::reap(p);
  KT_EXPECT_EQ(t, tty->count, 1);
  keep.release();
  settle();
  loop_driver_done(d);
}

namespace {

struct tty_driver *console_driver;
struct tty_driver *test_console_device(struct console *, int *index) {
  *index = 0;
  return console_driver;
}
void test_console_write(struct console *, const char *, unsigned int) {}

struct session_run {
  struct tty_driver *d;
  int line_open, dev_tty_open, no_ctty_open;
  struct tty *ctty;
  bool same;
  bool hup_pending;
  bool hangup_now;
} srun;

int session_body(void *) {
  static struct tty_file line, devtty, again;
  srun.no_ctty_open = devtty.open(MKDEV(TTYAUX_MAJOR, 0));
  join_own_group(true);
  srun.line_open = line.open(line_devt(srun.d, 0));
  srun.ctty = current_task->signal_group_ref->tty;
  srun.dev_tty_open = again.open(MKDEV(TTYAUX_MAJOR, 0));
  if (!srun.dev_tty_open) {
    srun.same = file_tty(&again.file) == file_tty(&line.file);
    again.release();
  }
  if (srun.line_open) do_exit(0);
  struct tty *tty = file_tty(&line.file);
  tty_vhangup(tty);
  srun.hup_pending = process_signal_pending(current_task, SIGHUP);
  srun.ctty = current_task->signal_group_ref->tty;
  line.release();
  do_exit(0);
}

} // namespace

// /dev/tty is the caller's controlling terminal: none gives -6; a session
// leader's open of a line makes it its terminal; a hangup sends SIGHUP
// to the leader and clears the terminal.
static void t_controlling_terminal(struct ktest *t) {
  struct tty_driver *d = loop_driver("ttyLO", 1);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  srun = {};
  srun.d = d;
  struct task_struct *p = task_test::start(session_body, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  task_test::reap(p);
  KT_EXPECT_EQ(t, srun.no_ctty_open, -ENXIO);
  KT_EXPECT_EQ(t, srun.line_open, 0);
  KT_EXPECT_EQ(t, srun.dev_tty_open, 0);
  KT_EXPECT_TRUE(t, srun.same);
  KT_EXPECT_TRUE(t, srun.hup_pending);
  KT_EXPECT_EQ(t, srun.ctty, (struct tty *)nullptr);
  KT_EXPECT_EQ(t, d->line_ttys[0], (struct tty *)nullptr);
  settle();
  loop_driver_done(d);
}

// /dev/console without a console device gives -19; with a console whose
// device routine names the loopback line it opens that line, without
// blocking, and "active" lists it.
static void t_console_device(struct ktest *t) {
  static struct tty_file f;
  static struct console con;
  // Without a console device: the system's consoles are set aside meanwhile.
  console_lock();
  struct console *system_consoles = console_drivers;
  console_drivers = nullptr;
  console_unlock();
  KT_EXPECT_EQ(t, f.open(MKDEV(TTYAUX_MAJOR, 1)), -ENODEV);
  console_lock();
  console_drivers = system_consoles;
  console_unlock();
  struct tty_driver *d = loop_driver("ttyLO", 1);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  loop_lines[0].carrier = false;  // a blocking open would wait
  memset(&con, 0, sizeof(con));
  strscpy(con.name, "tcon", sizeof(con.name));
  con.write = test_console_write;
  con.device = test_console_device;
  con.flags = CON_ENABLED;
  con.index = 0;
  console_driver = d;
  console_lock();
  con.next = console_drivers;
  console_drivers = &con;
  console_unlock();

  KT_EXPECT_EQ(t, f.open(MKDEV(TTYAUX_MAJOR, 1), O_RDWR), 0);
  struct tty *tty = file_tty(&f.file);
  KT_EXPECT_EQ(t, tty, d->line_ttys[0]);
  KT_EXPECT_EQ(t, f.file.f_flags & O_NONBLOCK, 0u);  // restored after the open
  KT_EXPECT_EQ(t, current_task->signal_group_ref->tty, (struct tty *)nullptr);
  char text[128];
  console_active_show_text(text, sizeof(text));
  KT_EXPECT_TRUE(t, strstr(text, "ttyLO0") != nullptr);
  KT_EXPECT_EQ(t, text[strlen(text) - 1], '\n');
  // A hangup with a console file open keeps the line's discipline.
  tty_vhangup(tty);
  KT_EXPECT_TRUE(t, tty->ldisc != nullptr);
  KT_EXPECT_FALSE(t, tty_hung_up_p(&f.file));
  KT_EXPECT_EQ(t, loop_lines[0].hangups, 0);

  console_lock();
  console_drivers = con.next;
  console_unlock();
  f.release();
  settle();
  loop_driver_done(d);
}

namespace {

struct jc_run {
  struct tty_driver *d;
  long get_pgrp, get_sid, set_missing, set_negative, set_own, drop, get_after;
  pid_t pgrp, sid, own;
  bool session_cleared, ctty_cleared;
} jrun;

int jc_body(void *) {
  static struct tty_file line;
  join_own_group(true);
  jrun.own = task_tgid_vnr(current_task);
  if (line.open(line_devt(jrun.d, 0))) do_exit(0);
  struct ktest dummy = {};
  {
    ktest_user_window w(&dummy, 0x51000000);
    if (w) {
      auto &v = w.obj<pid_t>(0);
      auto ioctl = [&](unsigned int cmd) { return line.file.f_op->ioctl(&line.file, cmd, w.user(0)); };
      jrun.get_pgrp = ioctl(0x540f);
      jrun.pgrp = v;
      jrun.get_sid = ioctl(0x5429);
      jrun.sid = v;
      v = 31999;
      jrun.set_missing = ioctl(0x5410);
      v = -4;
      jrun.set_negative = ioctl(0x5410);
      v = jrun.own;
      jrun.set_own = ioctl(0x5410);
      struct tty *tty = file_tty(&line.file);
      jrun.drop = line.file.f_op->ioctl(&line.file, 0x5422, 0);
      jrun.ctty_cleared = current_task->signal_group_ref->tty == nullptr;
      jrun.session_cleared = tty->session == nullptr;
      jrun.get_after = ioctl(0x540f);
    }
  }
  line.release();
  do_exit(0);
}

} // namespace

// The job-control ioctls on the caller's controlling terminal.
static void t_job_control_ioctls(struct ktest *t) {
  struct tty_driver *d = loop_driver("ttyLO", 1);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  jrun = {};
  jrun.d = d;
  struct task_struct *p = task_test::start(jc_body, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  task_test::reap(p);
  KT_EXPECT_EQ(t, jrun.get_pgrp, 0L);
  KT_EXPECT_EQ(t, jrun.pgrp, jrun.own);
  KT_EXPECT_EQ(t, jrun.get_sid, 0L);
  KT_EXPECT_EQ(t, jrun.sid, jrun.own);
  KT_EXPECT_EQ(t, jrun.set_missing, (long)-ESRCH);
  KT_EXPECT_EQ(t, jrun.set_negative, (long)-EINVAL);
  KT_EXPECT_EQ(t, jrun.set_own, 0L);
  KT_EXPECT_EQ(t, jrun.drop, 0L);
  KT_EXPECT_TRUE(t, jrun.ctty_cleared);
  KT_EXPECT_TRUE(t, jrun.session_cleared);
  KT_EXPECT_EQ(t, jrun.get_after, (long)-ENOTTY);
  settle();
  loop_driver_done(d);
}

// The tty holds its driver's module from its creation to its final free;
// a creation that fails lets it go at once.
static void t_driver_module_held(struct ktest *t) {
  static struct module owner;
  memset(&owner, 0, sizeof(owner));
  owner.state = MODULE_STATE_LIVE;
  atomic_set(&owner.refcnt, 1);
  struct tty_driver *d = loop_driver("ttyLO", 2);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  d->owner = &owner;
  static struct tty_file a, b;
  KT_ASSERT_EQ(t, a.open(line_devt(d, 0), O_RDWR | O_NOCTTY), 0);
  KT_EXPECT_EQ(t, module_refcount(&owner), 1);
  KT_ASSERT_EQ(t, b.open(line_devt(d, 0), O_RDWR | O_NOCTTY), 0);
  KT_EXPECT_EQ(t, module_refcount(&owner), 1);  // a reopen takes none
  b.release();
  a.release();
  settle();
  KT_EXPECT_EQ(t, module_refcount(&owner), 0);
  // A line without a port is refused after its install.
  d->line_ports[1] = nullptr;
  ktest_capture_buffer<512> cap;
  cap.start();
  KT_EXPECT_EQ(t, a.open(line_devt(d, 1), O_RDWR | O_NOCTTY), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("driver does not set tty->port"));
  settle();
  KT_EXPECT_EQ(t, d->line_ttys[1], (struct tty *)nullptr);
  KT_EXPECT_EQ(t, module_refcount(&owner), 0);
  d->owner = nullptr;
  loop_driver_done(d);
}

static const struct ktest_case open_cases[] = {
    KTEST_CASE(t_job_control_ioctls),
    KTEST_CASE(t_open_release),       KTEST_CASE(t_hangup_every_file), KTEST_CASE(t_carrier_waits),
    KTEST_CASE(t_controlling_terminal), KTEST_CASE(t_console_device),
    KTEST_CASE(t_driver_module_held),
};
KTEST_SUITE(tty_open, open_cases);
