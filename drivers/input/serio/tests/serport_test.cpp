// The serial-line port on a loopback terminal line: the "input" discipline
// and its ioctl, the port a read registers with the declared identity, a
// second read refused, bytes dropped before a driver opens the port, bytes
// with their error flags to the driver, the driver's writes and write
// wake-ups on the line, and the hang-up ending the read.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/kthread.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/serio.h"
#include "nolvo/string.h"
#include "../../../tty/tests/tty_fixture.h"

using namespace tty_test;

namespace {

constexpr u8 KT_PROTO_BOUND = 0x7e;  // the test driver opens ports of this protocol only

struct {
  unsigned int connects, wakeups, bytes;
  struct serio *port;
  struct serio_device_id id;
  unsigned char got[8];
  unsigned int got_flags[8];
} drv_seen;

int kt_connect(struct serio *serio, struct serio_port_driver *drv) {
  drv_seen.connects++;
  drv_seen.port = serio;
  drv_seen.id = serio->id;
  if (serio->id.proto != KT_PROTO_BOUND) return -ENODEV;
  return serio_open(serio, drv);
}
void kt_disconnect(struct serio *serio) { serio_close(serio); }
irqreturn_t kt_interrupt(struct serio *, unsigned char byte, unsigned int flags) {
  if (drv_seen.bytes < ARRAY_SIZE(drv_seen.got)) {
    drv_seen.got[drv_seen.bytes] = byte;
    drv_seen.got_flags[drv_seen.bytes] = flags;
  }
  drv_seen.bytes++;
  return IRQ_CLAIMED;
}
void kt_write_wakeup(struct serio *) { drv_seen.wakeups++; }

const struct serio_device_id kt_ids[] = {{SERIO_RS232, SERIO_ANY, SERIO_ANY, SERIO_ANY}, {0, 0, 0, 0}};
struct serio_port_driver kt_drv;

// The blocked reader: the program's attach call, through the line's
// discipline as a read takes it.
struct reader_state {
  struct tty *tty;
  ssize_t result;
  bool done;
} reader;

int reader_fn(void *) {
  struct tty_ldisc *ld = tty_ldisc_ref_wait(reader.tty);
  unsigned char buf[64];
  void *cookie = nullptr;
  reader.result = ld ? ld->ops->read(reader.tty, nullptr, buf, sizeof(buf), &cookie, 0) : -EIO;
  if (ld) tty_ldisc_deref(ld);
  WRITE_ONCE(reader.done, true);
  return 0;
}

template <typename Cond> bool wait_for(Cond cond) {
  for (int i = 0; i < 300; i++) {
    if (cond()) return true;
    msleep(10);
  }
  return cond();
}

struct tty *input_line(struct tty_driver *d) {
  struct tty *tty = alloc_tty_struct(d, 0);
  if (!tty) return nullptr;
  tty_standard_install(d, tty);
  if (ldisc_initial(tty) || ldisc_open_pair(tty, nullptr)) return nullptr;
  if (tty_set_ldisc(tty, N_INPUT)) return nullptr;
  return tty;
}

void line_done(struct tty *tty) {
  tty_ldisc_release(tty);
  tty->driver->line_ttys[tty->index] = nullptr;
  tty_kref_put(tty);
  flush_workqueue(system_wq);
}

// Starts a reader and waits for the port's connect.
bool attach(struct tty *tty) {
  unsigned int connects = drv_seen.connects;
  reader = {};
  reader.tty = tty;
  struct task_struct *k = kthread_run(reader_fn, nullptr, "kt-serport");
  if (IS_ERR(k)) return false;
  return wait_for([&] { return drv_seen.connects > connects; });
}

// Hangs the line up as the terminal layer does: the discipline's hang-up
// ends the read, which removes the port.
bool hang_up(struct tty *tty) {
  struct tty_ldisc *ld = tty_ldisc_ref(tty);
  if (!ld) return false;
  ld->ops->hangup(tty);
  tty_ldisc_deref(ld);
  return wait_for([] { return READ_ONCE(reader.done); });
}

void receive(struct tty *tty, const unsigned char *bytes, const char *flags, int count) {
  struct tty_ldisc *ld = tty_ldisc_ref(tty);
  if (!ld) return;
  tty_ldisc_receive_buf(ld, bytes, flags, count);
  tty_ldisc_deref(ld);
}

}  // namespace

static void t_attach_and_hangup(struct ktest *t) {
  memset(&drv_seen, 0, sizeof(drv_seen));
  kt_drv = {};
  kt_drv.description = "kt serport driver";
  kt_drv.id_table = kt_ids;
  kt_drv.connect = kt_connect;
  kt_drv.disconnect = kt_disconnect;
  kt_drv.interrupt = kt_interrupt;
  kt_drv.write_wakeup = kt_write_wakeup;
  kt_drv.driver.name = "kt-serport";
  KT_ASSERT_EQ(t, serio_register_driver(&kt_drv), 0);
  struct tty_driver *d = loop_driver("ktsp", 1);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  loop_lines[0].loop = false;
  struct tty *tty = input_line(d);
  KT_ASSERT_TRUE(t, tty != nullptr);
  KT_EXPECT_EQ(t, (int)tty->termios.c_line, N_INPUT);
  KT_EXPECT_EQ(t, tty->ldisc_room, 256);

  // The ioctl: a bad command, a faulting argument, then the identity.
  ktest_user_window w(t, 0x50000000);
  KT_ASSERT_TRUE(t, (bool)w);
  struct tty_ldisc *ld = tty_ldisc_ref(tty);
  KT_ASSERT_TRUE(t, ld != nullptr);
  w.obj<u32>(0) = 0x00332211;
  KT_EXPECT_EQ(t, ld->ops->ioctl(tty, nullptr, SPIOCSTYPE + 1, w.user(0)), -EINVAL);
  KT_EXPECT_EQ(t, ld->ops->ioctl(tty, nullptr, SPIOCSTYPE, 0x60000000), -EFAULT);
  KT_EXPECT_EQ(t, ld->ops->ioctl(tty, nullptr, SPIOCSTYPE, w.user(0)), 0);
  tty_ldisc_deref(ld);

  // An attach whose port no driver opens: bytes are dropped (an unopened
  // port would otherwise be rescanned); a second read is refused.
  KT_ASSERT_TRUE(t, attach(tty));
  KT_EXPECT_EQ(t, drv_seen.id.type, SERIO_RS232);
  KT_EXPECT_EQ(t, drv_seen.id.proto, 0x11);
  KT_EXPECT_EQ(t, drv_seen.id.id, 0x22);
  KT_EXPECT_EQ(t, drv_seen.id.extra, 0x33);
  KT_EXPECT_STREQ(t, drv_seen.port->phys, "ktsp0/serio0");
  KT_EXPECT_STREQ(t, drv_seen.port->name, "Serial port");
  KT_EXPECT_TRUE(t, drv_seen.port->dev.parent == tty->dev);
  const unsigned char early[] = {0x01, 0x02};
  receive(tty, early, nullptr, 2);
  msleep(50);
  KT_EXPECT_EQ(t, drv_seen.connects, 1u);
  KT_EXPECT_EQ(t, drv_seen.bytes, 0u);
  ld = tty_ldisc_ref(tty);
  KT_ASSERT_TRUE(t, ld != nullptr);
  unsigned char buf[64];
  void *cookie = nullptr;
  KT_EXPECT_EQ(t, ld->ops->read(tty, nullptr, buf, sizeof(buf), &cookie, 0), (ssize_t)-EBUSY);
  tty_ldisc_deref(ld);
  KT_ASSERT_TRUE(t, hang_up(tty));
  KT_EXPECT_EQ(t, reader.result, (ssize_t)0);

  // Attached again with the driver's protocol: bytes reach it with their
  // flags; its writes go out on the line; write wake-ups reach it.
  w.obj<u32>(0) = KT_PROTO_BOUND;
  ld = tty_ldisc_ref(tty);
  KT_ASSERT_TRUE(t, ld != nullptr);
  KT_EXPECT_EQ(t, ld->ops->ioctl(tty, nullptr, SPIOCSTYPE, w.user(0)), 0);
  tty_ldisc_deref(ld);
  KT_ASSERT_TRUE(t, attach(tty));
  KT_ASSERT_TRUE(t, wait_for([] { return drv_seen.port && drv_seen.port->drv == &kt_drv; }));
  const unsigned char bytes[] = {0xaa, 0xbb, 0xcc, 0xdd};
  const char flags[] = {TTY_NORMAL, TTY_FRAME, TTY_PARITY, TTY_NORMAL};
  receive(tty, bytes, flags, 4);
  receive(tty, bytes, nullptr, 1);
  KT_EXPECT_EQ(t, drv_seen.bytes, 5u);
  static const unsigned int want_flags[] = {0, SERIO_FRAME, SERIO_PARITY, 0, 0};
  for (unsigned int i = 0; i < 5; i++) {
    KT_EXPECT_EQ(t, drv_seen.got[i], bytes[i % 4]);
    KT_EXPECT_EQ(t, drv_seen.got_flags[i], want_flags[i]);
  }
  unsigned int out = loop_lines[0].out_len;
  KT_EXPECT_EQ(t, serio_write(drv_seen.port, 0xf4), 0);
  KT_EXPECT_EQ(t, loop_lines[0].out_len, out + 1);
  KT_EXPECT_EQ(t, loop_lines[0].out[out], 0xf4);
  tty_wakeup(tty);
  KT_EXPECT_EQ(t, drv_seen.wakeups, 1u);

  // The hang-up closes the driver's port: bytes after it are dropped.
  KT_ASSERT_TRUE(t, hang_up(tty));
  KT_EXPECT_EQ(t, reader.result, (ssize_t)0);
  receive(tty, bytes, nullptr, 1);
  KT_EXPECT_EQ(t, drv_seen.bytes, 5u);

  line_done(tty);
  loop_driver_done(d);
  serio_unregister_driver(&kt_drv);
}

namespace {
const struct ktest_case serport_cases[] = {
    KTEST_CASE(t_attach_and_hangup),
};
}  // namespace

KTEST_SUITE(serport, serport_cases);
