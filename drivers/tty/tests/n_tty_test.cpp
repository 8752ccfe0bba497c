// Tests of the default line discipline on a loopback line opened through
// the file table: edited lines with echo, erasing over a tab, word erase,
// end of file, a full canonical buffer, read time-outs, VMIN and VTIME,
// lines read to their exact length, ECHONL alone, parity marks and
// the interrupt character's signal to the foreground group, and SIGIO to
// the owner of an asynchronous file.
#include "nolvo/kernel.h"
#include "nolvo/jiffies.h"
#include "nolvo/kdev_t.h"
#include "nolvo/fcntl.h"
#include "nolvo/ktest.h"
#include "nolvo/signal.h"
#include "nolvo/workqueue.h"
#include "tty_fixture.h"
#include "../../../kernel/tasks/tests/task_test_util.h"

using namespace tty_test;

namespace {

struct line {
  struct tty_driver *d;
  struct tty_file f;
  struct tty *tty;
  struct loop_state *s;
};

// Opens line 0 of a fresh loopback driver whose writes only record.
bool open_line(struct ktest *t, struct line *l) {
  l->d = loop_driver("ttyNT", 1);
  if (IS_ERR(l->d)) return false;
  l->s = &loop_lines[0];
  l->s->loop = false;
  if (l->f.open(MKDEV((unsigned int)l->d->major, (unsigned int)l->d->minor_start), O_RDWR | O_NOCTTY)) return false;
  l->tty = file_tty(&l->f.file);
  return true;
}

void close_line(struct line *l) {
  l->f.release();
  flush_workqueue(system_wq);
  loop_driver_done(l->d);
}

// Received bytes as a driver would queue them, handed to the discipline.
void receive(struct line *l, const char *text, size_t len = 0, char flag = TTY_NORMAL) {
  if (!len) len = strlen(text);
  tty_insert_flip_string_fixed_flag(&l->s->port, (const unsigned char *)text, flag, len);
  tty_flip_buffer_push(&l->s->port);
  tty_buffer_flush_work(&l->s->port);
}

void set_lflag(struct tty *tty, tcflag_t on, tcflag_t off) {
  struct ktermios k = tty->termios;
  k.c_lflag = (k.c_lflag | on) & ~off;
  tty_set_termios(tty, &k);
}

struct line L1;
char buf[8192];

} // namespace

static void t_edited_line_with_echo(struct ktest *t) {
  KT_ASSERT_TRUE(t, open_line(t, &L1));
  receive(&L1, "ab\x7f" "c\n");
  KT_EXPECT_EQ(t, L1.f.read(buf, sizeof(buf)), 3);
  KT_EXPECT_EQ(t, memcmp(buf, "ac\n", 3), 0);
  L1.s->out[L1.s->out_len] = 0;
  KT_EXPECT_STREQ(t, (char *)L1.s->out, "ab\b \bc\r\n");
  // Output processing turns a newline into CR LF; a control byte echoes as ^X.
  L1.s->out_len = 0;
  KT_EXPECT_EQ(t, L1.f.write("hi\n", 3), 3);
  receive(&L1, "\x01\n");
  L1.s->out[L1.s->out_len] = 0;
  KT_EXPECT_STREQ(t, (char *)L1.s->out, "hi\r\n^A\r\n");
  KT_EXPECT_EQ(t, L1.f.read(buf, sizeof(buf)), 2);

  // ERASE over a tab moves back to where the tab began, from the line's column.
  L1.s->out_len = 0;
  KT_EXPECT_EQ(t, L1.f.write("xyz", 3), 3);  // the line starts at column 3
  receive(&L1, "ab\t\x7f");
  L1.s->out[L1.s->out_len] = 0;
  KT_EXPECT_STREQ(t, (char *)L1.s->out, "xyzab\t\b\b\b");
  // Word erase removes "bar" and the spaces after it in one step.
  receive(&L1, "\x15" "foo bar  \x17\n");
  KT_EXPECT_EQ(t, L1.f.read(buf, sizeof(buf)), 5);
  KT_EXPECT_EQ(t, memcmp(buf, "foo \n", 5), 0);
  // An EOF at the start of a line reads as 0 bytes.
  receive(&L1, "\x04");
  KT_EXPECT_EQ(t, L1.f.read(buf, sizeof(buf)), 0);
  receive(&L1, "ok\x04");
  KT_EXPECT_EQ(t, L1.f.read(buf, sizeof(buf)), 2);
  close_line(&L1);
}

// With the buffer full and no complete line each byte replaces the last
// one, so a newline still ends the line.
static void t_full_canonical_buffer(struct ktest *t) {
  KT_ASSERT_TRUE(t, open_line(t, &L1));
  set_lflag(L1.tty, 0, ECHO);
  static char big[5000];
  memset(big, 'x', sizeof(big));
  receive(&L1, big, sizeof(big));
  receive(&L1, "\n");
  ssize_t n = L1.f.read(buf, sizeof(buf));
  KT_EXPECT_EQ(t, n, 4096);
  KT_EXPECT_EQ(t, buf[n - 1], '\n');
  KT_EXPECT_EQ(t, buf[n - 2], 'x');
  close_line(&L1);
}

// VMIN 0 with VTIME 5 waits 50 ticks for input that does not come; a
// parity error with INPCK and PARMRK reads as 0xff 0x00 byte, a real
// 0xff as 0xff 0xff.
static void t_raw_reads(struct ktest *t) {
  KT_ASSERT_TRUE(t, open_line(t, &L1));
  struct ktermios k = L1.tty->termios;
  k.c_lflag &= ~(ICANON | ECHO);
  k.c_cc[VMIN] = 0;
  k.c_cc[VTIME] = 5;
  tty_set_termios(L1.tty, &k);
  unsigned long before = jiffies;
  KT_EXPECT_EQ(t, L1.f.read(buf, sizeof(buf)), 0);
  KT_EXPECT_GE(t, jiffies - before, 50ul);

  k.c_iflag |= INPCK | PARMRK;
  k.c_cc[VMIN] = 1;
  k.c_cc[VTIME] = 0;
  tty_set_termios(L1.tty, &k);
  receive(&L1, "p", 1, TTY_PARITY);
  receive(&L1, "\xff", 1);
  KT_EXPECT_EQ(t, L1.f.read(buf, sizeof(buf)), 5);
  KT_EXPECT_EQ(t, memcmp(buf, "\xff\x00p\xff\xff", 5), 0);
  close_line(&L1);
}

namespace {

// A read started before its input arrives, in a child: what it returned
// and when.
struct early_read {
  task_test::one_call c;
  unsigned long end;
  char got[64];
};

long early_read_call(void *arg) {
  auto *r = (struct early_read *)arg;
  long n = L1.f.read(r->got, sizeof(r->got));
  r->end = jiffies;
  return n;
}

struct task_struct *start_early_read(struct early_read *r) {
  *r = {};
  r->c.call = early_read_call;
  r->c.arg = r;
  struct task_struct *p = task_test::start_call(&r->c);
  if (!IS_ERR(p)) task_test::wait_asleep(p, TASK_INTERRUPTIBLE);
  return p;
}

// Ends a read a failed check left waiting, then reaps it.
void end_early_read(struct task_struct *p, struct early_read *r) {
  while (!READ_ONCE(r->c.done)) {
    receive(&L1, "zzzz");
    task_test::run_until([r] { return READ_ONCE(r->c.done); }, 50);
  }
  task_test::reap(p);
}

void set_vmin_vtime(cc_t vmin, cc_t vtime) {
  struct ktermios k = L1.tty->termios;
  k.c_lflag &= ~(ICANON | ECHO);
  k.c_cc[VMIN] = vmin;
  k.c_cc[VTIME] = vtime;
  tty_set_termios(L1.tty, &k);
}

} // namespace

// A raw read waits for VMIN bytes fed one at a time.  With VTIME as well
// the timer runs between bytes only: before the first byte the read
// waits, after it the timer's end returns what came, and VMIN bytes
// within the time return at once.
static void t_vmin_vtime(struct ktest *t) {
  KT_ASSERT_TRUE(t, open_line(t, &L1));
  struct early_read r;
  auto done = [&r] { return READ_ONCE(r.c.done); };

  set_vmin_vtime(3, 0);
  struct task_struct *p = start_early_read(&r);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  receive(&L1, "1");
  KT_EXPECT_FALSE(t, task_test::run_until(done, 10));
  receive(&L1, "2");
  KT_EXPECT_FALSE(t, task_test::run_until(done, 10));
  receive(&L1, "3");
  KT_EXPECT_TRUE(t, task_test::run_until(done, 50));
  KT_EXPECT_EQ(t, r.c.result, 3);
  KT_EXPECT_EQ(t, memcmp(r.got, "123", 3), 0);
  end_early_read(p, &r);

  set_vmin_vtime(2, 2);  // 20 ticks between bytes
  p = start_early_read(&r);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_FALSE(t, task_test::run_until(done, 60));
  receive(&L1, "a");
  unsigned long fed = jiffies;
  KT_EXPECT_TRUE(t, task_test::run_until(done, 200));
  KT_EXPECT_EQ(t, r.c.result, 1);
  KT_EXPECT_EQ(t, r.got[0], 'a');
  KT_EXPECT_GE(t, r.end - fed, 15ul);
  end_early_read(p, &r);

  set_vmin_vtime(2, 10);
  p = start_early_read(&r);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  receive(&L1, "b");
  receive(&L1, "c");
  KT_EXPECT_TRUE(t, task_test::run_until(done, 50));
  KT_EXPECT_EQ(t, r.c.result, 2);
  end_early_read(p, &r);
  close_line(&L1);
}

// A canonical read that takes a whole line ended by EOF takes the EOF with
// it: the next read gets the next line, or waits, never a false end of
// file.  Lines of 1, 64 and 200 bytes cross the core's 64-byte chunks.
static void t_canonical_exact_fill(struct ktest *t) {
  KT_ASSERT_TRUE(t, open_line(t, &L1));
  set_lflag(L1.tty, 0, ECHO);
  static const size_t lengths[] = {1, 64, 200};
  static char line[256];
  for (size_t len : lengths) {
    memset(line, 'q', len);
    line[len] = '\x04';
    receive(&L1, line, len + 1);
    KT_EXPECT_EQ(t, L1.f.read(buf, len), (ssize_t)len);
    L1.f.file.f_flags |= O_NONBLOCK;
    KT_EXPECT_EQ(t, L1.f.read(buf, sizeof(buf)), -EAGAIN);
    L1.f.file.f_flags &= ~O_NONBLOCK;
    receive(&L1, "next\n");
    KT_EXPECT_EQ(t, L1.f.read(buf, sizeof(buf)), 5);
  }
  // An EOF at the start of the following line is still an end of file.
  receive(&L1, "ab\x04\x04");
  KT_EXPECT_EQ(t, L1.f.read(buf, 2), 2);
  KT_EXPECT_EQ(t, L1.f.read(buf, sizeof(buf)), 0);
  close_line(&L1);
}

// With ECHONL and no ECHO (a password prompt) the newline's echo reaches
// the driver as the line ends, not with the next output.
static void t_echonl_without_echo(struct ktest *t) {
  KT_ASSERT_TRUE(t, open_line(t, &L1));
  set_lflag(L1.tty, ECHONL, ECHO);
  L1.s->out_len = 0;
  receive(&L1, "secret\n");
  L1.s->out[L1.s->out_len] = 0;
  KT_EXPECT_STREQ(t, (char *)L1.s->out, "\r\n");
  KT_EXPECT_EQ(t, L1.f.read(buf, sizeof(buf)), 7);
  close_line(&L1);
}

// With external processing the line arrives unedited: a lone end-of-file
// character reads as end of file, one inside the data as itself.
static void t_external_processing_eof(struct ktest *t) {
  KT_ASSERT_TRUE(t, open_line(t, &L1));
  set_lflag(L1.tty, EXTPROC, ECHO);
  receive(&L1, "\x04");
  KT_EXPECT_EQ(t, L1.f.read(buf, sizeof(buf)), 0);
  receive(&L1, "a\x04");
  KT_EXPECT_EQ(t, L1.f.read(buf, sizeof(buf)), 2);
  KT_EXPECT_EQ(t, memcmp(buf, "a\x04", 2), 0);
  close_line(&L1);
}

namespace {

struct fg_child {
  bool ready, stop;
  struct pid *pgrp;
  bool sigint, sigio;
} fg;

int fg_body(void *) {
  join_own_group(false);
  current_task->sighand->action[SIGINT - 1].handler = (void *)task_test::CAUGHT;
  current_task->sighand->action[SIGIO - 1].handler = (void *)task_test::CAUGHT;
  fg.pgrp = get_pid(task_pid_ptr(current_task, PIDTYPE_PGID));
  WRITE_ONCE(fg.ready, true);
  while (!READ_ONCE(fg.stop)) schedule_timeout_uninterruptible(1);
  fg.sigint = process_signal_pending(current_task, SIGINT);
  fg.sigio = process_signal_pending(current_task, SIGIO);
  do_exit(0);
}

} // namespace

// ^C sends SIGINT to the foreground group and flushes the pending input.
static void t_interrupt_signal(struct ktest *t) {
  KT_ASSERT_TRUE(t, open_line(t, &L1));
  fg = {};
  struct task_struct *p = task_test::start(fg_body, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_ASSERT_TRUE(t, task_test::run_until([] { return READ_ONCE(fg.ready); }));
  L1.tty->pgrp = fg.pgrp;
  receive(&L1, "abc\x03");
  L1.s->out[L1.s->out_len] = 0;
  KT_EXPECT_TRUE(t, strstr((char *)L1.s->out, "^C") != nullptr);
  WRITE_ONCE(fg.stop, true);
  task_test::reap(p);
  KT_EXPECT_TRUE(t, fg.sigint);
  receive(&L1, "d\n");
  KT_EXPECT_EQ(t, L1.f.read(buf, sizeof(buf)), 2);  // "abc" went with the flush
  KT_EXPECT_EQ(t, buf[0], 'd');
  close_line(&L1);
}

// A file in asynchronous mode is owned by the foreground group, which gets
// SIGIO when a line arrives; the entry goes with the mode.
static void t_sigio_on_input(struct ktest *t) {
  KT_ASSERT_TRUE(t, open_line(t, &L1));
  fg = {};
  struct task_struct *p = task_test::start(fg_body, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_ASSERT_TRUE(t, task_test::run_until([] { return READ_ONCE(fg.ready); }));
  L1.tty->pgrp = fg.pgrp;
  struct file *f = &L1.f.file;
  KT_EXPECT_EQ(t, f->f_op->fasync(5, f, 1), 0);
  KT_EXPECT_TRUE(t, L1.tty->fasync && L1.tty->fasync->fa_fd == 5 && (f->f_flags & O_ASYNC));
  KT_EXPECT_TRUE(t, f->f_owner.pid == fg.pgrp && f->f_owner.pid_type == PIDTYPE_PGID);
  receive(&L1, "line\n");
  WRITE_ONCE(fg.stop, true);
  task_test::reap(p);
  KT_EXPECT_TRUE(t, fg.sigio);
  KT_EXPECT_FALSE(t, fg.sigint);
  KT_EXPECT_EQ(t, f->f_op->fasync(5, f, 0), 0);
  KT_EXPECT_TRUE(t, L1.tty->fasync == nullptr && !(f->f_flags & O_ASYNC));
  f_delown(f);
  L1.tty->pgrp = nullptr;
  put_pid(fg.pgrp);
  close_line(&L1);
}

static const struct ktest_case n_tty_cases[] = {
    KTEST_CASE(t_edited_line_with_echo),
    KTEST_CASE(t_full_canonical_buffer),
    KTEST_CASE(t_raw_reads),
    KTEST_CASE(t_vmin_vtime),
    KTEST_CASE(t_canonical_exact_fill),
    KTEST_CASE(t_echonl_without_echo),
    KTEST_CASE(t_interrupt_signal),
    KTEST_CASE(t_sigio_on_input),
    KTEST_CASE(t_external_processing_eof),
};
KTEST_SUITE(tty_n_tty, n_tty_cases);
