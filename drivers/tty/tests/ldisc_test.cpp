// Tests of line disciplines, termios and flip buffers: the registry and
// /proc/tty/ldiscs, switching to the current discipline and to one whose
// open fails, termio records, locked termios bits, and the flip-buffer
// chunks, limits and push loop.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/seq_file.h"
#include "nolvo/workqueue.h"
#include "tty_fixture.h"

using namespace tty_test;

namespace {

int opens, closes;
int fail_open_error;
int counting_open(struct tty *) {
  opens++;
  return fail_open_error;
}
void counting_close(struct tty *) { closes++; }
struct line_discipline_ops good_ops = {.magic = TTY_LDISC_MAGIC, .name = "good", .open = counting_open, .close = counting_close};
int failing_open(struct tty *) { return -ENOMEM; }
struct line_discipline_ops failing_ops = {.magic = TTY_LDISC_MAGIC, .name = "failing", .open = failing_open};
struct line_discipline_ops unnamed_ops = {.magic = TTY_LDISC_MAGIC};


// A line of a loopback driver with discipline 0 installed and open.
struct tty *line_with_ldisc(struct tty_driver *d) {
  struct tty *tty = alloc_tty_struct(d, 0);
  if (!tty) return nullptr;
  tty_standard_install(d, tty);
  if (ldisc_initial(tty) || ldisc_open_pair(tty, nullptr)) return nullptr;
  return tty;
}

void line_done(struct tty *tty) {
  tty_ldisc_release(tty);
  tty->driver->line_ttys[tty->index] = nullptr;
  tty_kref_put(tty);
  flush_workqueue(system_wq);
}

} // namespace

static void t_ldisc_registry(struct ktest *t) {
  KT_EXPECT_EQ(t, tty_register_ldisc(-1, &good_ops), -EINVAL);
  KT_EXPECT_EQ(t, tty_register_ldisc(NR_LDISCS, &good_ops), -EINVAL);
  KT_EXPECT_EQ(t, tty_unregister_ldisc(NR_LDISCS), -EINVAL);
  KT_ASSERT_EQ(t, tty_register_ldisc(25, &good_ops), 0);
  KT_ASSERT_EQ(t, tty_register_ldisc(28, &unnamed_ops), 0);
  KT_EXPECT_EQ(t, good_ops.num, 25);
  static char text[1024];
  seq_text(&tty_ldiscs_seq_ops, text, sizeof(text));
  KT_EXPECT_STREQ(t, text, "n_tty       0\ninput       2\ngood       25\nn_null     27\n???        28\n");
  struct line_discipline_ops *ops = ldisc_ops_get(25);
  KT_EXPECT_EQ(t, ops, &good_ops);
  KT_EXPECT_EQ(t, tty_unregister_ldisc(25), -EBUSY);
  KT_EXPECT_EQ(t, PTR_ERR(ldisc_ops_get(24)), (long)-EINVAL);
  ops->refcount--;
  KT_EXPECT_EQ(t, tty_unregister_ldisc(25), 0);
  KT_EXPECT_EQ(t, tty_unregister_ldisc(28), 0);
}

// Switching to the current number changes nothing; a discipline whose
// open fails leaves a fresh instance of the old one.
static void t_ldisc_switch(struct ktest *t) {
  struct tty_driver *d = loop_driver("ttyLD", 1);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  struct tty *tty = line_with_ldisc(d);
  KT_ASSERT_TRUE(t, tty != nullptr);
  KT_ASSERT_EQ(t, tty_register_ldisc(25, &good_ops), 0);
  KT_ASSERT_EQ(t, tty_register_ldisc(26, &failing_ops), 0);
  KT_EXPECT_TRUE(t, test_bit(TTY_LDISC_OPEN, &tty->flags));
  struct tty_ldisc *first = tty->ldisc;
  KT_EXPECT_EQ(t, tty_set_ldisc(tty, N_TTY), 0);
  KT_EXPECT_EQ(t, tty->ldisc, first);

  opens = closes = 0;
  fail_open_error = 0;
  KT_EXPECT_EQ(t, tty_set_ldisc(tty, 25), 0);
  KT_EXPECT_EQ(t, tty->ldisc->ops, &good_ops);
  KT_EXPECT_EQ(t, tty->termios.c_line, 25);
  KT_EXPECT_EQ(t, opens, 1);
  KT_EXPECT_EQ(t, good_ops.refcount, 1);

  ktest_capture_buffer<512> cap;
  cap.start();
  struct tty_ldisc *before = tty->ldisc;
  KT_EXPECT_EQ(t, tty_set_ldisc(tty, 26), -ENOMEM);
  cap.stop();
  KT_EXPECT_EQ(t, tty->ldisc->ops, &good_ops);
  KT_EXPECT_TRUE(t, tty->ldisc != before || opens == 2);
  KT_EXPECT_EQ(t, tty->termios.c_line, 25);
  KT_EXPECT_EQ(t, closes, 1);
  KT_EXPECT_EQ(t, opens, 2);
  KT_EXPECT_EQ(t, failing_ops.refcount, 0);
  KT_EXPECT_EQ(t, good_ops.refcount, 1);
  KT_EXPECT_FALSE(t, cap.has("Falling back"));

  // The old one fails too: the chain falls back to n_tty.
  fail_open_error = -EIO;
  cap.start();
  KT_EXPECT_EQ(t, tty_set_ldisc(tty, 26), -ENOMEM);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Falling back ldisc for ttyLD0.\n"));
  KT_EXPECT_EQ(t, tty->ldisc->ops->num, N_TTY);
  KT_EXPECT_EQ(t, good_ops.refcount, 0);
  fail_open_error = 0;

  KT_EXPECT_EQ(t, tty_set_ldisc(tty, NR_LDISCS), -EINVAL);
  KT_EXPECT_EQ(t, tty_set_ldisc(tty, 24), -EINVAL);  // none, and no module loader
  set_bit(TTY_HUPPED, &tty->flags);
  KT_EXPECT_EQ(t, tty_set_ldisc(tty, 25), -EIO);
  clear_bit(TTY_HUPPED, &tty->flags);
  KT_EXPECT_EQ(t, atomic_read(&tty->ldisc_sem.count), 0);
  KT_EXPECT_EQ(t, good_ops.refcount, 0);
  line_done(tty);
  KT_EXPECT_EQ(t, tty_unregister_ldisc(25), 0);
  KT_EXPECT_EQ(t, tty_unregister_ldisc(26), 0);
  loop_driver_done(d);
}

// Termio carries the low 16 bits; the locked record keeps bits and
// characters; CLOCAL through its own calls.
static void t_termios_records(struct ktest *t) {
  struct tty_driver *d = loop_driver("ttyLD", 1);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  struct tty *tty = line_with_ldisc(d);
  KT_ASSERT_TRUE(t, tty != nullptr);
  ktest_user_window w(t, 0x50000000);
  KT_ASSERT_TRUE(t, (bool)w);
  struct file *nofile = nullptr;

  tty->termios.c_iflag = 0x12345;
  auto &tio = w.obj<struct termio>(0);
  KT_EXPECT_EQ(t, tty_mode_ioctl(tty, nofile, 0x5405, w.user(0)), 0);
  KT_EXPECT_EQ(t, tio.c_iflag, 0x2345);
  KT_EXPECT_EQ(t, tio.c_lflag, (unsigned short)tty_std_termios.c_lflag);
  KT_EXPECT_EQ(t, tio.c_cc[VINTR], 0x03);
  tio.c_iflag = 0x0001;
  tio.c_cc[VMIN] = 9;
  KT_EXPECT_EQ(t, tty_mode_ioctl(tty, nofile, 0x5406, w.user(0)), 0);
  KT_EXPECT_EQ(t, tty->termios.c_iflag, 0x10001u);
  KT_EXPECT_EQ(t, tty->termios.c_cc[VMIN], 9);
  KT_EXPECT_EQ(t, tty->termios.c_cc[VEOL2], 0);  // beyond the eight of a termio

  // The 44-byte record with speeds, then the 36-byte one.
  auto &kt = w.obj<struct ktermios>(64);
  KT_EXPECT_EQ(t, tty_mode_ioctl(tty, nofile, 0x802c542a, w.user(64)), 0);
  KT_EXPECT_EQ(t, kt.c_ospeed, 38400u);
  kt.c_cflag = (kt.c_cflag & ~CBAUD) | B9600;
  KT_EXPECT_EQ(t, tty_mode_ioctl(tty, nofile, 0x402c542b, w.user(64)), 0);
  // Without a set_termios slot the old hardware bits and speeds stay.
  KT_EXPECT_EQ(t, tty->termios.c_cflag & CBAUD, B38400);

  // A locked VMIN, a locked flag bit and a locked line.
  tty->locked_termios.c_cc[VMIN] = 1;
  tty->locked_termios.c_lflag = ECHO;
  tty->locked_termios.c_line = 1;
  struct ktermios k = tty->termios;
  k.c_cc[VMIN] = 5;
  k.c_cc[VTIME] = 7;
  k.c_lflag &= ~(ECHO | ICANON);
  k.c_line = 3;
  tty_set_termios(tty, &k);
  KT_EXPECT_EQ(t, tty->termios.c_cc[VMIN], 9);
  KT_EXPECT_EQ(t, tty->termios.c_cc[VTIME], 7);
  KT_EXPECT_TRUE(t, tty->termios.c_lflag & ECHO);
  KT_EXPECT_FALSE(t, tty->termios.c_lflag & ICANON);
  KT_EXPECT_EQ(t, tty->termios.c_line, 0);
  auto &lk = w.obj<struct termios>(128);
  KT_EXPECT_EQ(t, tty_mode_ioctl(tty, nofile, 0x5456, w.user(128)), 0);
  KT_EXPECT_EQ(t, lk.c_cc[VMIN], 1);

  // CLOCAL.
  auto &v = w.obj<int>(256);
  v = 1;
  KT_EXPECT_EQ(t, tty_mode_ioctl(tty, nofile, 0x541a, w.user(256)), 0);
  KT_EXPECT_TRUE(t, tty->termios.c_cflag & CLOCAL);
  v = 7;
  KT_EXPECT_EQ(t, tty_mode_ioctl(tty, nofile, 0x5419, w.user(256)), 0);
  KT_EXPECT_EQ(t, v, 1);
  static const unsigned int unknown[] = {0x5432, 0x5435};
  for (unsigned int c : unknown) KT_EXPECT_EQ(t, tty_mode_ioctl(tty, nofile, c, 0), -ENOTTY);
  KT_EXPECT_EQ(t, tty_mode_ioctl(tty, nofile, 0x5499, 0), -ENOIOCTLCMD);
  KT_EXPECT_EQ(t, tty_mode_ioctl(tty, nofile, 0x5401, 0x10), -EFAULT);
  line_done(tty);
  loop_driver_done(d);
}

namespace {

// A port client that takes up to `take` bytes a call and keeps them.
struct flip_sink {
  unsigned char got[4096];
  unsigned char flags[4096];
  unsigned int len, calls, take;
  struct tty_buffer *seen;
} sink;

int sink_receive(struct tty_port *port, const unsigned char *p, const unsigned char *f, size_t count) {
  sink.calls++;
  if (count > sink.take) count = sink.take;
  for (size_t i = 0; i < count && sink.len < sizeof(sink.got); i++) {
    sink.flags[sink.len] = f ? f[i] : 0;
    sink.got[sink.len++] = p[i];
  }
  sink.seen = port->buf.head;
  return (int)count;
}
void sink_wakeup(struct tty_port *) {}
const struct tty_port_client_ops sink_ops = {sink_receive, sink_wakeup};

void sink_reset(unsigned int take) {
  memset(&sink, 0, sizeof(sink));
  sink.take = take;
}

} // namespace

static void t_flip_buffers(struct ktest *t) {
  static struct tty_port port;
  tty_port_init(&port);
  port.receiver_ops = &sink_ops;
  static unsigned char bytes[4000];
  for (unsigned int i = 0; i < sizeof(bytes); i++) bytes[i] = (unsigned char)(i % 251 + 1);

  // 300 normal bytes: one chunk of 512 without a flag array.
  KT_EXPECT_EQ(t, tty_insert_flip_string(&port, bytes, 300), 300);
  struct tty_buffer *first = port.buf.tail;
  KT_EXPECT_EQ(t, first->size, 512);
  KT_EXPECT_EQ(t, first->flags, TTYB_NO_FLAGS);
  KT_EXPECT_EQ(t, atomic_read(&port.buf.bytes_used), 512);
  // A flagged byte starts a chunk with flags although the tail has room.
  KT_EXPECT_EQ(t, tty_insert_flip_char(&port, 0x55, TTY_PARITY), 1);
  KT_EXPECT_TRUE(t, port.buf.tail != first);
  KT_EXPECT_EQ(t, port.buf.tail->size, 256);
  KT_EXPECT_EQ(t, first->commit, 300);
  // 2000 more arrive in rounds of at most 1792.
  KT_EXPECT_EQ(t, tty_insert_flip_string(&port, bytes, 2000), 2000);

  sink_reset(4096);
  tty_flip_buffer_push(&port);
  flush_work(&port.buf.work);
  KT_EXPECT_EQ(t, sink.len, 2301u);
  KT_EXPECT_EQ(t, memcmp(sink.got, bytes, 300), 0);
  KT_EXPECT_EQ(t, sink.got[300], 0x55);
  KT_EXPECT_EQ(t, sink.flags[300], TTY_PARITY);
  KT_EXPECT_EQ(t, sink.flags[299], TTY_NORMAL);
  // Consumed bytes read as zero in the chunk.
  struct tty_buffer *last = port.buf.head;
  KT_EXPECT_EQ(t, last->read, last->commit);
  KT_EXPECT_EQ(t, tty_buffer_data(last)[0], 0);

  // A client that takes nothing stops the loop; unlocking exclusive
  // access with unread committed bytes queues the push again.
  sink_reset(0);
  KT_EXPECT_EQ(t, tty_insert_flip_string(&port, bytes, 10), 10);
  tty_flip_buffer_push(&port);
  flush_work(&port.buf.work);
  KT_EXPECT_EQ(t, sink.calls, 1u);
  KT_EXPECT_EQ(t, sink.len, 0u);
  tty_buffer_lock_exclusive(&port);
  sink.take = 4096;
  tty_buffer_unlock_exclusive(&port);
  flush_work(&port.buf.work);
  KT_EXPECT_EQ(t, sink.len, 10u);

  // Over the limit with nothing recycled, an insert gets no room.
  KT_EXPECT_EQ(t, tty_buffer_set_limit(&port, 255), -EINVAL);
  KT_EXPECT_EQ(t, tty_buffer_set_limit(&port, 256), 0);
  tty_buffer_free_all(&port);
  KT_EXPECT_EQ(t, atomic_read(&port.buf.bytes_used), 0);
  KT_EXPECT_EQ(t, tty_insert_flip_string(&port, bytes, 1000), 1000);  // below the limit when asked
  KT_EXPECT_EQ(t, tty_buffer_space_avail(&port), 0u);
  KT_EXPECT_EQ(t, tty_insert_flip_string_flags(&port, bytes, (const char *)bytes, 1000), 0);
  tty_buffer_flush_work(&port);
  tty_port_destroy(&port);
  KT_EXPECT_EQ(t, atomic_read(&port.buf.bytes_used), 0);
}

static const struct ktest_case ldisc_cases[] = {
    KTEST_CASE(t_ldisc_registry),
    KTEST_CASE(t_ldisc_switch),
    KTEST_CASE(t_termios_records),
    KTEST_CASE(t_flip_buffers),
};
KTEST_SUITE(tty_ldisc, ldisc_cases);
