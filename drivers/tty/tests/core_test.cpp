// Tests of the TTY core: driver allocation and registration with line
// names and numbers, read and write chunking through the file table,
// the hung-up table, baud-rate coding and the background check.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/kdev_t.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/poll.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/signal.h"
#include "nolvo/printk.h"
#include "nolvo/workqueue.h"
#include "tty_fixture.h"
#include "../../../kernel/tasks/tests/task_test_util.h"

using namespace tty_test;

namespace {

int match_devt(struct device *dev, const void *data) { return dev->devt == *(const dev_t *)data; }

// The name of the tty-class device with the number, or "" (none).
const char *node_name(dev_t devt, char *buf, size_t size) {
  struct device *d = class_find_device(tty_class, nullptr, &devt, match_devt);
  buf[0] = 0;
  if (d) {
    strscpy(buf, dev_name(d), size);
    put_device(d);
  }
  return buf;
}

// A discipline that records the sizes its write was offered, and whose
// read hands out a scripted sequence of results.
unsigned int write_sizes[8], n_writes;
ssize_t read_script[8];
unsigned int n_reads, read_pos;
ssize_t test_write(struct tty *, struct file *, const unsigned char *, size_t count) {
  if (n_writes < ARRAY_SIZE(write_sizes)) write_sizes[n_writes++] = (unsigned int)count;
  return (ssize_t)count;
}
ssize_t test_read(struct tty *, struct file *, unsigned char *buf, size_t count, void **cookie, unsigned long) {
  ssize_t r = read_pos < n_reads ? read_script[read_pos++] : 0;
  if (r > 0) {
    if ((size_t)r > count) r = (ssize_t)count;
    memset(buf, 'a' + (int)read_pos, (size_t)r);
  }
  *cookie = read_pos < n_reads ? (void *)1 : nullptr;
  return r;
}
unsigned int test_poll(struct tty *, struct file *, struct poll_table *) { return POLLOUT; }
const struct line_discipline_ops test_ldisc_ops = {
    .magic = TTY_LDISC_MAGIC, .name = "test", .read = test_read, .write = test_write, .poll = test_poll,
};

// A tty of the driver's line, installed as an open would, with the test discipline.
struct tty *make_tty(struct tty_driver *d, int index) {
  struct tty *tty = alloc_tty_struct(d, index);
  if (!tty) return nullptr;
  tty_standard_install(d, tty);
  auto *ld = (struct tty_ldisc *)kzalloc(sizeof(struct tty_ldisc), GFP_KERNEL);
  ld->ops = &test_ldisc_ops;
  ld->tty = tty;
  tty->ldisc = ld;
  return tty;
}

// Unhooks the tty and waits for its final free, which drops its driver reference.
void drop_tty(struct tty *tty) {
  kfree(tty->ldisc);
  tty->ldisc = nullptr;
  tty->driver->line_ttys[tty->index] = nullptr;
  tty_kref_put(tty);
  flush_workqueue(system_wq);
}

} // namespace

static void t_driver_allocation(struct ktest *t) {
  static const struct {
    unsigned int lines;
    unsigned long flags;
    long result;
  } cases[] = {
      {0, 0, -EINVAL},
      {2, TTY_DRIVER_UNNUMBERED_NODE, -EINVAL},
      {1, TTY_DRIVER_UNNUMBERED_NODE, 0},
      {3, TTY_DRIVER_DEVPTS_MEM | TTY_DRIVER_DYNAMIC_ALLOC, 0},
      {0x40000000u, 0, -ENOMEM},  // arrays too large for 32-bit sizes
  };
  for (const auto &c : cases) {
    struct tty_driver *d = tty_alloc_driver(c.lines, c.flags);
    KT_EXPECT_EQ(t, IS_ERR(d) ? PTR_ERR(d) : 0L, c.result);
    if (IS_ERR(d)) continue;
    KT_EXPECT_EQ(t, d->magic, TTY_DRIVER_MAGIC);
    KT_EXPECT_EQ(t, d->line_ttys == nullptr, (c.flags & TTY_DRIVER_DEVPTS_MEM) != 0);
    KT_EXPECT_EQ(t, d->line_ports == nullptr, (c.flags & TTY_DRIVER_DYNAMIC_ALLOC) != 0);
    tty_driver_kref_put(d);
  }
}

// Line devices get their names and numbers; an index equal to num fails
// with the line-number message; names map back to numbers.
static void t_driver_registration(struct ktest *t) {
  char name[64];
  struct tty_driver *d = loop_driver("ttyLB", 2);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  KT_EXPECT_TRUE(t, d->major > 0);
  KT_EXPECT_TRUE(t, d->flags & TTY_DRIVER_INSTALLED);
  dev_t first = MKDEV((unsigned int)d->major, (unsigned int)d->minor_start);
  KT_EXPECT_STREQ(t, node_name(first, name, sizeof(name)), "ttyLB0");
  KT_EXPECT_STREQ(t, node_name(first + 1, name, sizeof(name)), "ttyLB1");
  KT_EXPECT_TRUE(t, d->char_devices[0] && d->char_devices[1]);

  ktest_capture_buffer<512> cap;
  cap.start();
  struct device *bad = tty_register_device(d, 2, nullptr);
  cap.stop();
  KT_EXPECT_EQ(t, PTR_ERR(bad), (long)-EINVAL);
  KT_EXPECT_TRUE(t, cap.has("ttyLB: Attempt to register invalid tty line number (2)\n"));

  static const struct {
    const char *name;
    int result;
    unsigned int offset;
  } lookups[] = {{"ttyLB1", 0, 1}, {"ttyLB0", 0, 0}, {"ttyLB", -EINVAL, 0}, {"ttyLB2", -ENODEV, 0}, {"ttyXY0", -ENODEV, 0}};
  for (const auto &c : lookups) {
    dev_t n = 0;
    KT_EXPECT_EQ(t, tty_dev_name_to_number(c.name, &n), c.result);
    if (!c.result) KT_EXPECT_EQ(t, n, first + c.offset);
  }

  // A single unnumbered line is named by its prefix alone.
  struct tty_driver *u = loop_driver("ttyUN", 1, TTY_DRIVER_UNNUMBERED_NODE);
  KT_ASSERT_TRUE(t, !IS_ERR(u));
  KT_EXPECT_STREQ(t, node_name(MKDEV((unsigned int)u->major, (unsigned int)u->minor_start), name, sizeof(name)), "ttyUN");
  loop_driver_done(u);
  loop_driver_done(d);
  KT_EXPECT_STREQ(t, node_name(first, name, sizeof(name)), "");
}

static void t_line_names(struct ktest *t) {
  static struct tty_driver d;
  static const struct {
    short type, subtype;
    unsigned long flags;
    const char *prefix;
    int base, index;
    const char *name;
  } cases[] = {
      {TTY_DRIVER_TYPE_SERIAL, 0, 0, "ttyS", 0, 3, "ttyS3"},
      {TTY_DRIVER_TYPE_SERIAL, 0, 0, "ttyS", 1, 3, "ttyS4"},
      {TTY_DRIVER_TYPE_PTY, PTY_TYPE_MASTER, 0, "pty", 0, 0, "ptyp0"},
      {TTY_DRIVER_TYPE_PTY, PTY_TYPE_MASTER, 0, "pty", 0, 0x1b, "ptyqb"},
      {TTY_DRIVER_TYPE_PTY, PTY_TYPE_SLAVE, 0, "pts", 0, 0x2f, "ttyrf"},
      {TTY_DRIVER_TYPE_SYSTEM, 0, TTY_DRIVER_UNNUMBERED_NODE, "console", 0, 0, "console"},
  };
  char name[64];
  for (const auto &c : cases) {
    d.type = c.type;
    d.subtype = c.subtype;
    d.flags = c.flags;
    d.name = c.prefix;
    d.name_number_base = c.base;
    tty_line_name(&d, c.index, name, sizeof(name));
    KT_EXPECT_STREQ(t, name, c.name);
  }
}

// 5000 bytes reach the discipline as 2048, 2048 and 904 (or whole with
// unsplit writes); -75 after earlier chunks makes the read -75.
static void t_read_write_chunks(struct ktest *t) {
  struct tty_driver *d = loop_driver("ttyLB", 1);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  struct tty *tty = make_tty(d, 0);
  KT_ASSERT_TRUE(t, tty != nullptr);
  KT_EXPECT_STREQ(t, tty_name(tty), "ttyLB0");
  KT_EXPECT_EQ(t, tty->termios.c_ospeed, 38400u);
  static struct tty_file f;
  f.bind(tty, &tty_fops);
  static char buf[5000];
  memset(buf, 'x', sizeof(buf));

  n_writes = 0;
  KT_EXPECT_EQ(t, f.write(buf, 5000), 5000);
  KT_ASSERT_EQ(t, n_writes, 3u);
  KT_EXPECT_EQ(t, write_sizes[0], 2048u);
  KT_EXPECT_EQ(t, write_sizes[1], 2048u);
  KT_EXPECT_EQ(t, write_sizes[2], 904u);
  set_bit(TTY_NO_WRITE_SPLIT, &tty->flags);
  n_writes = 0;
  KT_EXPECT_EQ(t, f.write(buf, 5000), 5000);
  KT_EXPECT_EQ(t, n_writes, 1u);
  KT_EXPECT_EQ(t, write_sizes[0], 5000u);
  clear_bit(TTY_NO_WRITE_SPLIT, &tty->flags);

  static const struct {
    ssize_t script[4];
    unsigned int n;
    ssize_t result;
  } reads[] = {
      {{64, 64, 10}, 3, 138},
      {{64, 64, -EOVERFLOW}, 3, -EOVERFLOW},
      {{64, -EAGAIN}, 2, 64},
      {{-EAGAIN}, 1, -EAGAIN},
      {{0}, 1, 0},
  };
  for (const auto &c : reads) {
    memcpy(read_script, c.script, sizeof(c.script));
    n_reads = c.n;
    read_pos = 0;
    KT_EXPECT_EQ(t, f.read(buf, 1000), c.result);
  }
  KT_EXPECT_EQ(t, f.poll(), POLLOUT);
  set_bit(TTY_IO_ERROR, &tty->flags);
  KT_EXPECT_EQ(t, f.read(buf, 10), -EIO);
  KT_EXPECT_EQ(t, f.write(buf, 10), -EIO);
  clear_bit(TTY_IO_ERROR, &tty->flags);

  // Without a discipline: end of file, -5 and the hung-up mask.
  struct tty_ldisc *ld = tty->ldisc;
  tty->ldisc = nullptr;
  KT_EXPECT_EQ(t, f.read(buf, 10), 0);
  KT_EXPECT_EQ(t, f.write(buf, 10), -EIO);
  KT_EXPECT_EQ(t, f.poll(), 0x15du);
  tty->ldisc = ld;

  // The hung-up table.
  f.file.f_op = &hung_up_tty_fops;
  KT_EXPECT_TRUE(t, tty_hung_up_p(&f.file));
  KT_EXPECT_EQ(t, f.read(buf, 10), 0);
  KT_EXPECT_EQ(t, f.write(buf, 10), -EIO);
  KT_EXPECT_EQ(t, f.poll(), 0x15du);
  KT_EXPECT_EQ(t, f.file.f_op->ioctl(&f.file, 0x5410, 0), (long)-ENOTTY);
  KT_EXPECT_EQ(t, f.file.f_op->ioctl(&f.file, 0x5401, 0), (long)-EIO);
  KT_EXPECT_EQ(t, f.file.f_op->fasync(0, &f.file, 1), -ENOTTY);

  // A file without a tty fails the check.
  ktest_capture_buffer<512> cap;
  f.unbind();
  f.file.f_op = &tty_fops;
  cap.start();
  KT_EXPECT_EQ(t, f.read(buf, 10), -EIO);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has(": tty_read: NULL tty\n"));
  drop_tty(tty);
  loop_driver_done(d);
}

static void t_baud_rates(struct ktest *t) {
  static const struct {
    tcflag_t cflag_before;
    speed_t in, out;
    tcflag_t cflag;
    speed_t dec_in, dec_out;  // the rates the coded fields give back
  } enc[] = {
      {0, 9600, 9600, 0xd, 9600, 9600},
      {CS8 | B38400, 115200, 115200, CS8 | 0x1002, 115200, 115200},
      {0, 38450, 38450, 0xf, 38400, 38400},     // within 1/50
      {0, 12345, 12345, BOTHER, 12345, 12345},  // no entry: arbitrary rate
      {0xdu << IBSHIFT, 9600, 115200, 0x1002 | (0xdu << IBSHIFT), 9600, 115200},
      {0, 9600, 115200, 0x1002 | (0xdu << IBSHIFT), 9600, 115200},
      {0, 12345, 9600, 0xd | (BOTHER << IBSHIFT), 12345, 9600},
      {0, 9600, 0, 0, 0, 0},                    // hang-up rate clears the input
  };
  for (const auto &c : enc) {
    struct ktermios k = {};
    k.c_cflag = c.cflag_before;
    tty_termios_encode_baud_rate(&k, c.in, c.out);
    KT_EXPECT_EQ(t, k.c_cflag, c.cflag);
    KT_EXPECT_EQ(t, k.c_ospeed, c.out);
    KT_EXPECT_EQ(t, tty_termios_baud_rate(&k), c.dec_out);
    KT_EXPECT_EQ(t, tty_termios_input_baud_rate(&k), c.dec_in);
  }
  struct ktermios k = {};
  k.c_cflag = 0x100f | (0x1002u << IBSHIFT);
  KT_EXPECT_EQ(t, tty_termios_baud_rate(&k), 4000000u);
  KT_EXPECT_EQ(t, tty_termios_input_baud_rate(&k), 115200u);
}

namespace {

struct check_run {
  struct tty *tty;
  bool own_group, control, ignore;
  int results[2];  // SIGTTOU, SIGTTIN
  bool ttou_pending;
};

int check_body(void *arg) {
  auto *r = (struct check_run *)arg;
  if (r->own_group) join_own_group(false);
  if (r->control) current_task->signal_group_ref->tty = tty_kref_get(r->tty);
  if (r->ignore) {
    current_task->sighand->action[SIGTTOU - 1].handler = SIG_IGN;
    current_task->sighand->action[SIGTTIN - 1].handler = SIG_IGN;
  }
  r->results[0] = tty_check_change(r->tty);
  r->results[1] = __tty_check_change(r->tty, SIGTTIN);
  r->ttou_pending = process_signal_pending(current_task, SIGTTOU);
  do_exit(0);
}

// A child that starts the checking grandchild and waits for it: the
// grandchild's group is not orphaned, its parent being in another group
// of the same session.
struct check_run *parent_run;
int parent_body(void *) {
  join_own_group(true);
  struct task_struct *g = task_test::start(check_body, parent_run);
  if (!IS_ERR(g)) task_test::reap(g);
  do_exit(0);
}

} // namespace

// The background check with kernel tasks in process groups: a group that
// is not the foreground one is stopped, unless it ignores the signal or
// is orphaned; the caller's own tty only.
static void t_background_check(struct ktest *t) {
  struct tty_driver *d = loop_driver("ttyLB", 1);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  struct tty *tty = make_tty(d, 0);
  KT_ASSERT_TRUE(t, tty != nullptr);
  tty->pgrp = get_pid(task_pid_ptr(current_task, PIDTYPE_PGID));
  static struct check_run run;

  static const struct {
    bool own_group, control, ignore, grandchild;
    int ttou, ttin;
    bool pending;
  } cases[] = {
      {false, false, false, false, 0, 0, false},                       // not its controlling tty
      {false, true, false, false, 0, 0, false},                        // in the foreground group
      {true, true, true, false, 0, -EIO, false},                       // ignored
      {true, true, false, false, -EIO, -EIO, false},                   // orphaned group
      {false, true, false, true, -ERESTARTSYS, -ERESTARTSYS, true},    // stopped
  };
  for (const auto &c : cases) {
    run = {tty, c.own_group, c.control, c.ignore, {1, 1}, false};
    if (c.grandchild) {
      parent_run = &run;
      run.own_group = true;
      // The grandchild moves into a group of its own inside the child's session.
      struct task_struct *p = task_test::start(parent_body, nullptr);
      KT_ASSERT_TRUE(t, !IS_ERR(p));
      task_test::reap(p);
    } else {
      struct task_struct *p = task_test::start(check_body, &run);
      KT_ASSERT_TRUE(t, !IS_ERR(p));
      task_test::reap(p);
    }
    KT_EXPECT_EQ(t, run.results[0], c.ttou);
    KT_EXPECT_EQ(t, run.results[1], c.ttin);
    KT_EXPECT_EQ(t, run.ttou_pending, c.pending);
  }
  // Without a foreground group the check allows and says so.
  put_pid(tty->pgrp);
  tty->pgrp = nullptr;
  current_task->signal_group_ref->tty = tty;
  ktest_capture_buffer<512> cap;
  cap.start();
  KT_EXPECT_EQ(t, tty_check_change(tty), 0);
  cap.stop();
  current_task->signal_group_ref->tty = nullptr;
  KT_EXPECT_TRUE(t, cap.has("ttyLB ttyLB0: sig=22, tty->pgrp == NULL!\n"));
  drop_tty(tty);
  loop_driver_done(d);
}

// The four fixed lines come before the first driver; a range that
// crosses a major boundary is split.
static void t_proc_tty_drivers(struct ktest *t) {
  struct tty_driver *d = loop_driver("ttyLB", 2);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  struct tty_driver *u = loop_driver("ttyUN", 1, TTY_DRIVER_UNNUMBERED_NODE);
  KT_ASSERT_TRUE(t, !IS_ERR(u));
  u->driver_name = nullptr;
  u->type = 7;
  u->subtype = 3;
  static char text[2048], want[512];
  seq_text(&tty_drivers_seq_ops, text, sizeof(text));
  printk(KERN_INFO "/proc/tty/drivers:\n%s", text);
  snprintf(want, sizeof(want),
           "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
           "/dev/console         /dev/console    5       1 system:console\n"
           "/dev/ptmx            /dev/ptmx       5       2 system\n"
           "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n"
           "unknown              /dev/ttyUN    %3d %7d type:7.3\n"
           "loopback             /dev/ttyLB    %3d %d-%d serial\n",
           u->major, u->minor_start, d->major, d->minor_start, d->minor_start + 1);
  KT_EXPECT_TRUE(t, strstr(text, want) == text);

  static struct tty_driver wide;
  wide.driver_name = "wide";
  wide.name = "ttyW";
  wide.major = 200;
  wide.minor_start = 0xffffe;
  wide.num = 4;
  wide.type = TTY_DRIVER_TYPE_PTY;
  wide.subtype = PTY_TYPE_SLAVE;
  static struct seq_file m;
  memset(&m, 0, sizeof(m));
  m.buf = text;
  m.size = sizeof(text);
  tty_drivers_seq_ops.show(&m, &wide.tty_drivers);
  text[m.count] = 0;
  KT_EXPECT_STREQ(t, text,
                  "wide                 /dev/ttyW     200 1048574-1048575 pty:slave\n"
                  "wide                 /dev/ttyW     201 0-1 pty:slave\n");
  loop_driver_done(u);
  loop_driver_done(d);
}

namespace {
int loop_proc_show(struct seq_file *m, void *) {
  seq_puts(m, "loopback lines\n");
  return 0;
}
const struct tty_driver_ops loop_ops_with_proc = {.open = loop_open, .write = loop_write, .proc_show = loop_proc_show};

struct proc_dir_entry *child(struct proc_dir_entry *dir, const char *name) {
  return dir ? proc_entry_find_child(dir, name, (unsigned int)strlen(name)) : nullptr;
}
} // namespace

// The entries under /proc/tty, a driver's own file while it is
// registered, and the "ldisc_autoload" default.
static void t_proc_tty_entries(struct ktest *t) {
  struct proc_dir_entry *tty = child(&proc_root_entry, "tty");
  KT_ASSERT_TRUE(t, tty != nullptr);
  KT_EXPECT_EQ(t, tty->mode, 040555);
  struct proc_dir_entry *driver_dir = child(tty, "driver");
  KT_ASSERT_TRUE(t, driver_dir != nullptr);
  KT_EXPECT_EQ(t, driver_dir->mode, 040500);
  KT_EXPECT_TRUE(t, child(tty, "ldisc") != nullptr);
  KT_EXPECT_TRUE(t, child(tty, "ldiscs") != nullptr);
  KT_EXPECT_TRUE(t, child(tty, "drivers") != nullptr);
  KT_EXPECT_EQ(t, tty_ldisc_autoload, 1);

  struct tty_driver *d = tty_alloc_driver(1, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  d->driver_name = "ktest_loop";
  d->name = "ttyPR";
  tty_set_operations(d, &loop_ops_with_proc);
  KT_ASSERT_EQ(t, tty_register_driver(d), 0);
  KT_EXPECT_TRUE(t, d->proc_entry != nullptr);
  KT_EXPECT_EQ(t, child(driver_dir, "ktest_loop"), d->proc_entry);
  tty_unregister_driver(d);
  tty_driver_kref_put(d);
  KT_EXPECT_EQ(t, child(driver_dir, "ktest_loop"), (struct proc_dir_entry *)nullptr);
}

namespace {

// A flip-buffer client that takes at most `flip_take` bytes a call and
// keeps the last byte and flag it was handed.
int flip_take, flip_calls, flip_got;
unsigned char flip_last, flip_last_flag;
int flip_receive(struct tty_port *, const unsigned char *p, const unsigned char *f, size_t count) {
  flip_calls++;
  int n = (int)count < flip_take ? (int)count : flip_take;
  if (n > 0) {
    flip_last = p[n - 1];
    flip_last_flag = f ? f[n - 1] : TTY_NORMAL;
  }
  flip_got += n;
  return n;
}
const struct tty_port_client_ops flip_client = {.receive_buf = flip_receive, .write_wakeup = nullptr};

} // namespace

// Chunks of the flip buffers: sizes rounded to 256, flagged input starting
// a chunk of its own, empty inserts linking nothing, a client that takes
// nothing stopping the push until exclusive access ends, consumed bytes
// cleared, the memory limit, and a queue left empty by its destruction.
static void t_flip_buffers(struct ktest *t) {
  static struct tty_port port;
  tty_port_init(&port);
  port.receiver_ops = &flip_client;
  struct flip_queue *buf = &port.buf;
  static unsigned char bytes[2000];
  memset(bytes, 'x', sizeof(bytes));
  flip_take = flip_calls = flip_got = 0;

  KT_EXPECT_EQ(t, tty_insert_flip_string(&port, bytes, 300), 300);
  struct tty_buffer *first = buf->tail;
  KT_EXPECT_EQ(t, first->size, 512);
  KT_EXPECT_TRUE(t, first->flags & TTYB_NO_FLAGS);
  KT_EXPECT_EQ(t, atomic_read(&buf->bytes_used), 512);

  // Nothing to insert: no chunk, flagged or not.
  const char parity[1] = {TTY_PARITY};
  KT_EXPECT_EQ(t, tty_insert_flip_string_flags(&port, bytes, parity, 0), 0);
  KT_EXPECT_EQ(t, tty_insert_flip_string_fixed_flag(&port, bytes, TTY_BREAK, 0), 0);
  KT_EXPECT_TRUE(t, buf->tail == first);
  KT_EXPECT_EQ(t, atomic_read(&buf->bytes_used), 512);

  // A flagged byte does not fit a chunk without flags, room or not.
  KT_EXPECT_EQ(t, tty_insert_flip_char(&port, 'p', TTY_PARITY), 1);
  struct tty_buffer *second = buf->tail;
  KT_EXPECT_TRUE(t, second != first);
  KT_EXPECT_EQ(t, second->size, 256);
  KT_EXPECT_EQ(t, first->commit, 300);

  // The client takes nothing: one call, and the push stops there.
  tty_flip_buffer_push(&port);
  tty_buffer_flush_work(&port);
  KT_EXPECT_EQ(t, flip_calls, 1);
  KT_EXPECT_EQ(t, flip_got, 0);

  // Ending exclusive access with unread bytes pushes them again.
  tty_buffer_lock_exclusive(&port);
  flip_take = 4096;
  tty_buffer_unlock_exclusive(&port);
  tty_buffer_flush_work(&port);
  KT_EXPECT_EQ(t, flip_got, 301);
  KT_EXPECT_EQ(t, flip_last, (unsigned char)'p');
  KT_EXPECT_EQ(t, flip_last_flag, (unsigned char)TTY_PARITY);
  KT_EXPECT_TRUE(t, buf->head == second);
  KT_EXPECT_EQ(t, tty_buffer_data(second)[0], 0);
  KT_EXPECT_EQ(t, atomic_read(&buf->bytes_used), 256);

  // Above the limit with nothing recycled, inserts queue what fits, then nothing.
  KT_EXPECT_EQ(t, tty_buffer_set_limit(&port, 255), -EINVAL);
  KT_EXPECT_EQ(t, tty_buffer_set_limit(&port, 256), 0);
  KT_EXPECT_EQ(t, tty_insert_flip_string(&port, bytes, 300), 300);
  KT_EXPECT_EQ(t, tty_insert_flip_string(&port, bytes, 2000), 1024 - 300);
  KT_EXPECT_EQ(t, tty_insert_flip_string(&port, bytes, 10), 0);
  KT_EXPECT_EQ(t, tty_buffer_space_avail(&port), 0u);

  ktest_capture_buffer<256> cap;
  cap.start();
  tty_port_destroy(&port);
  cap.stop();
  KT_EXPECT_FALSE(t, cap.has("not freed"));
  KT_EXPECT_EQ(t, atomic_read(&buf->bytes_used), 0);
  KT_EXPECT_TRUE(t, buf->head == &buf->sentinel && buf->tail == &buf->sentinel);
}

// A port registered with attributes, or through the serial-device forms,
// is stored in the driver's line_ports and gets its line device.
static void t_port_register(struct ktest *t) {
  struct tty_driver *d = loop_driver("ttyLR", 2, TTY_DRIVER_DYNAMIC_DEV);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  static struct tty_port port;
  static int marker;
  tty_port_init(&port);
  char name[64];
  struct device *dev = tty_port_register_device_attr(&port, d, 1, nullptr, &marker, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(dev));
  KT_EXPECT_TRUE(t, d->line_ports[1] == &port);
  KT_EXPECT_TRUE(t, dev_get_drvdata(dev) == &marker);
  KT_EXPECT_STREQ(t, dev_name(dev), "ttyLR1");
  struct device *dev0 = tty_port_register_device_serdev(&port, d, 0, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(dev0));
  KT_EXPECT_TRUE(t, d->line_ports[0] == &port);
  dev_t devt0 = dev0->devt;
  KT_EXPECT_STREQ(t, node_name(devt0, name, sizeof(name)), "ttyLR0");
  tty_port_unregister_device(&port, d, 0);
  KT_EXPECT_STREQ(t, node_name(devt0, name, sizeof(name)), "");
  dev = tty_port_register_device_attr_serdev(&port, d, 0, nullptr, &marker, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(dev));
  KT_EXPECT_TRUE(t, dev_get_drvdata(dev) == &marker);
  tty_port_unregister_device(&port, d, 0);
  tty_port_unregister_device(&port, d, 1);
  loop_driver_done(d);
  tty_port_destroy(&port);
}

static const struct ktest_case core_cases[] = {
    KTEST_CASE(t_proc_tty_entries),
    KTEST_CASE(t_proc_tty_drivers),
    KTEST_CASE(t_driver_allocation), KTEST_CASE(t_driver_registration), KTEST_CASE(t_line_names),
    KTEST_CASE(t_read_write_chunks), KTEST_CASE(t_baud_rates),          KTEST_CASE(t_background_check),
    KTEST_CASE(t_flip_buffers),     KTEST_CASE(t_port_register),
};
KTEST_SUITE(tty_core, core_cases);
