// Tests of serial lines as terminals on a mock UART whose start_transmit
// drains the ring into a buffer: the port line, writing through a file, the
// full ring, a line without hardware, termios changes that reach the
// hardware or not, the /proc and sysfs files read through mounted trees,
// suspend of a line allowed to wake the system, and removal.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/device.h"
#include "nolvo/gfp.h"
#include "nolvo/interrupt.h"
#include "nolvo/irq.h"
#include "nolvo/sysfs.h"
#include "nolvo/kdev_t.h"
#include "nolvo/ktest.h"
#include "nolvo/mount.h"
#include "nolvo/proc_fs.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/serial_core.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"
#include "../../tests/tty_fixture.h"
#include "../../tty_internal.h"
#include "../../../../fs/kernfs/tests/kernfs_fixture.h"
#include "../../../../kernel/printk/tests/console_capture.h"

using namespace tty_test;

namespace {

struct mock_uart {
  struct uart u;
  unsigned char out[8192];
  unsigned int out_len;
  bool drain;
  unsigned int set_termios_calls, startups, shutdowns;
  unsigned int last_baud;  // of the last set_termios
};

struct mock_uart mocks[2];

unsigned int ldisc_calls;
int ldisc_seen = -1;
void mock_set_ldisc(struct uart *, struct ktermios *termios) {
  ldisc_calls++;
  ldisc_seen = termios->c_line;
}

mock_uart *mock_of(struct uart *u) { return container_of(u, struct mock_uart, u); }

void mock_start_transmit(struct uart *u) {
  mock_uart *m = mock_of(u);
  struct uart_xmit_ring *r = &u->state->xmit;
  if (!m->drain) return;
  while (uart_ring_count(r) && m->out_len < sizeof(m->out)) {
    m->out[m->out_len++] = r->buf[r->tail];
    r->tail = (r->tail + 1) & (UART_XMIT_SIZE - 1);
    u->line_counters.tx++;
  }
}
unsigned int mock_tx_empty(struct uart *) { return 1; }
void mock_set_mctrl(struct uart *, unsigned int) {}
unsigned int mock_get_mctrl(struct uart *) { return TIOCM_CAR | TIOCM_CTS | TIOCM_DSR; }
void mock_nothing(struct uart *) {}
int mock_startup(struct uart *u) {
  mock_of(u)->startups++;
  return 0;
}
void mock_shutdown(struct uart *u) { mock_of(u)->shutdowns++; }
void mock_set_termios(struct uart *u, struct ktermios *nw, const struct ktermios *) {
  mock_of(u)->set_termios_calls++;
  mock_of(u)->last_baud = uart_get_baud_rate(u, nw, nullptr, 50, 115200);
  uart_update_timeout(u, nw->c_cflag, mock_of(u)->last_baud);
}
const char *mock_type(struct uart *) { return "mock16550"; }
void mock_break(struct uart *, int) {}
unsigned int configures;
void mock_configure(struct uart *u, int flags) {
  configures++;
  if (flags & 1) u->type = 4;
}

const struct uart_driver_ops mock_ops = {
    .transmitter_empty = mock_tx_empty,
    .set_mctrl = mock_set_mctrl,
    .get_mctrl = mock_get_mctrl,
    .stop_transmit = mock_nothing,
    .start_transmit = mock_start_transmit,
    .throttle = mock_nothing,
    .unthrottle = mock_nothing,
    .stop_receive = mock_nothing,
    .enable_modem_status = mock_nothing,
    .break_ctl = mock_break,
    .startup = mock_startup,
    .shutdown = mock_shutdown,
    .set_termios = mock_set_termios,
    .set_ldisc = mock_set_ldisc,
    .type_name = mock_type,
    .configure_port = mock_configure,
};

struct uart_driver_info mock_driver = {
    .driver_label = "mockserial",
    .device_prefix = "ttyMK",
    .major = 0,
    .first_minor = 0,
    .line_count = 2,
};

dev_t line_devt(unsigned int i) {
  struct tty_driver *d = mock_driver.tty_driver;
  return MKDEV((unsigned int)d->major, (unsigned int)d->minor_start) + i;
}

void mock_setup(mock_uart *m, unsigned int line, unsigned int type, unsigned long io_port) {
  memset(m, 0, sizeof(*m));
  spin_lock_init(&m->u.lock);
  m->u.ops = &mock_ops;
  m->u.line = line;
  m->u.type = type;
  m->u.io_port = io_port;
  m->u.irq = 5;
  m->u.uartclk = 1843200;
  m->u.fifo_size = 16;
  m->u.flags = UPF_FIXED_TYPE;
  m->drain = true;
}

} // namespace

static void t_serial_lines(struct ktest *t) {
  KT_ASSERT_EQ(t, uart_register_driver(&mock_driver), 0);
  KT_EXPECT_EQ(t, uart_register_driver(&mock_driver), -EBUSY);
  KT_EXPECT_EQ(t, mock_driver.tty_driver->init_termios.c_cflag, 0xcbdu);
  mock_setup(&mocks[0], 0, 4, 0x1000);
  mock_setup(&mocks[1], 1, 0, 0);  // no hardware

  static char log[512];
  static struct ktest_capture cap;
  ktest_capture_begin(&cap, log, sizeof(log));
  int added = uart_add_one_port(&mock_driver, &mocks[0].u);
  ktest_capture_end(&cap);
  KT_ASSERT_EQ(t, added, 0);
  KT_EXPECT_TRUE(t, strstr(log, "ttyMK0 at I/O 0x1000 (irq = 5, base_baud = 115200) is a mock16550") != nullptr);
  KT_ASSERT_EQ(t, uart_add_one_port(&mock_driver, &mocks[1].u), 0);
  KT_EXPECT_EQ(t, uart_add_one_port(&mock_driver, &mocks[1].u), -EINVAL);  // line taken
  KT_EXPECT_STREQ(t, mocks[1].u.name, "ttyMK1");

  // Writing through the file reaches the UART.
  static struct tty_file f, none;
  KT_ASSERT_EQ(t, f.open(line_devt(0), O_RDWR | O_NOCTTY), 0);
  struct tty *tty = file_tty(&f.file);
  KT_EXPECT_EQ(t, mocks[0].startups, 1u);
  KT_EXPECT_EQ(t, f.write("hello", 5), 5);
  KT_EXPECT_EQ(t, mocks[0].out_len, 5u);
  KT_EXPECT_MEMEQ(t, mocks[0].out, "hello", 5);
  KT_EXPECT_EQ(t, mocks[0].u.mctrl & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS);

  // An undrained ring holds 4095 bytes.
  mocks[0].drain = false;
  static unsigned char big[UART_XMIT_SIZE];
  memset(big, 'a', sizeof(big));
  KT_EXPECT_EQ(t, tty->ops->write(tty, big, (int)sizeof(big)), (int)UART_XMIT_SIZE - 1);
  KT_EXPECT_EQ(t, tty->ops->write_room(tty), 0u);
  KT_EXPECT_EQ(t, tty->ops->chars_in_buffer(tty), UART_XMIT_SIZE - 1);
  KT_EXPECT_EQ(t, tty->ops->write(tty, big, 1), 0);
  KT_EXPECT_EQ(t, tty->ops->put_char(tty, 'b'), 0);
  tty->ops->flush_buffer(tty);
  KT_EXPECT_EQ(t, tty->ops->chars_in_buffer(tty), 0u);
  mocks[0].drain = true;

  // A change of local flags only does not reach the hardware; baud 0 drops DTR and RTS.
  unsigned int calls = mocks[0].set_termios_calls;
  struct ktermios k = tty->termios;
  k.c_lflag ^= ECHO;
  tty_set_termios(tty, &k);
  KT_EXPECT_EQ(t, mocks[0].set_termios_calls, calls);
  k.c_cflag &= ~CBAUD;
  tty_set_termios(tty, &k);
  KT_EXPECT_EQ(t, mocks[0].set_termios_calls, calls + 1);
  KT_EXPECT_EQ(t, mocks[0].u.mctrl & (TIOCM_DTR | TIOCM_RTS), 0u);
  k.c_cflag |= B9600;
  tty_set_termios(tty, &k);
  KT_EXPECT_EQ(t, mocks[0].u.mctrl & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS);
  KT_EXPECT_EQ(t, tty->ops->tiocmget(tty), (int)(TIOCM_DTR | TIOCM_RTS | TIOCM_CAR | TIOCM_CTS | TIOCM_DSR));
  u8 counters[80] = {};
  KT_EXPECT_EQ(t, tty->ops->get_icount(tty, counters), 0);
  KT_EXPECT_EQ(t, ((u32 *)counters)[5], 5u);  // tx

  // Set-serial: an unprivileged caller may change the user flags only.
  struct serial_info info;
  KT_EXPECT_EQ(t, tty->ops->get_serial(tty, &info), 0);
  struct cred *unpriv = prepare_creds();
  KT_ASSERT_TRUE(t, unpriv != nullptr);
  unpriv->caps_effective = CAP_EMPTY_SET;
  const struct cred *saved = override_creds(unpriv);
  struct serial_info ns = info;
  ns.flags |= (int)UPF_LOW_LATENCY;
  KT_EXPECT_EQ(t, tty->ops->set_serial(tty, &ns), 0);
  KT_EXPECT_TRUE(t, mocks[0].u.flags & UPF_LOW_LATENCY);
  ns.baud_base = 57600;
  KT_EXPECT_EQ(t, tty->ops->set_serial(tty, &ns), -EPERM);
  ns = info;
  ns.flags |= (int)UPF_AUTO_IRQ;
  KT_EXPECT_EQ(t, tty->ops->set_serial(tty, &ns), -EPERM);
  ns = info;
  ns.closing_wait = 0xffff;
  KT_EXPECT_EQ(t, tty->ops->set_serial(tty, &ns), -EPERM);
  revert_creds(saved);
  cred_put(unpriv);
  // Privileged: no closing wait, reported back as 0xffff; a bad base rate.
  KT_EXPECT_EQ(t, tty->ops->set_serial(tty, &ns), 0);
  KT_EXPECT_EQ(t, tty->port->closing_wait, 0xffff);
  KT_EXPECT_EQ(t, tty->ops->get_serial(tty, &info), 0);
  KT_EXPECT_EQ(t, info.closing_wait, 0xffff);
  ns.baud_base = 4800;
  KT_EXPECT_EQ(t, tty->ops->set_serial(tty, &ns), -EINVAL);
  // A fixed port keeps its interrupt and address whatever the record says.
  mocks[0].u.flags |= UPF_FIXED_PORT;
  ns = info;
  ns.irq = 7;
  ns.port = 0x2000;
  KT_EXPECT_EQ(t, tty->ops->set_serial(tty, &ns), 0);
  KT_EXPECT_EQ(t, mocks[0].u.irq, 5u);
  KT_EXPECT_EQ(t, mocks[0].u.io_port, 0x1000ul);
  mocks[0].u.flags &= ~UPF_FIXED_PORT;

  // The transmitter-empty query: a queued byte clears the empty bit unless
  // transmission is stopped, by the tty or by CTS.
  {
    ktest_user_window w(t, 0x50000000);
    KT_ASSERT_TRUE(t, (bool)w);
    unsigned int &lsr = w.obj<unsigned int>(0);
    mocks[0].drain = false;
    KT_EXPECT_EQ(t, tty->ops->put_char(tty, 'x'), 1);
    static const struct {
      bool tty_stopped, cts_stopped;
      unsigned int want;
    } lsr_cases[] = {{false, false, 0}, {true, false, 1}, {false, true, 1}};
    for (const auto &c : lsr_cases) {
      tty->stopped = c.tty_stopped;
      mocks[0].u.cts_stopped = c.cts_stopped;
      lsr = 0xff;
      KT_EXPECT_EQ(t, tty->ops->ioctl(tty, 0x5459, w.user(0)), 0);
      if (!KT_EXPECT_EQ(t, lsr, c.want)) KT_FAIL(t, "tty stopped %d, cts stopped %d", c.tty_stopped, c.cts_stopped);
    }
    tty->stopped = false;
    mocks[0].u.cts_stopped = false;
    tty->ops->flush_buffer(tty);
    mocks[0].drain = true;
  }

  // A new line discipline reaches the driver with the tty's termios.
  KT_ASSERT_TRUE(t, tty->ops->set_ldisc != nullptr);
  ldisc_calls = 0;
  tty->termios.c_line = 18;
  tty->ops->set_ldisc(tty);
  tty->termios.c_line = 0;
  KT_EXPECT_EQ(t, ldisc_calls, 1u);
  KT_EXPECT_EQ(t, ldisc_seen, 18);

  // The driver's /proc file lists both lines.
  static char text[512];
  static struct seq_file m;
  memset(&m, 0, sizeof(m));
  m.buf = text;
  m.size = sizeof(text);
  m.private_data = mock_driver.tty_driver;
  KT_EXPECT_EQ(t, mock_driver.tty_driver->ops->proc_show(&m, nullptr), 0);
  text[m.count] = 0;
  KT_EXPECT_TRUE(t, strstr(text, "serinfo:1.0 driver revision:\n0: uart:mock16550 port:00001000 irq:5 tx:5") != nullptr);
  KT_EXPECT_TRUE(t, strstr(text, " RTS|CTS|DTR|DSR|CD\n1: uart:mock16550 port:00000000 irq:5\n") != nullptr);
  // The same file and a port's sysfs files, read through mounted trees.
  struct mount *proc = kern_mount(&proc_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(proc));
  memset(text, 0, sizeof(text));
  KT_EXPECT_GT(t, kernfs_fixture::read_text(proc, "tty/driver/mockserial", text, sizeof(text)), 0);
  static const char head[] = "serinfo:1.0 driver revision:\n0: uart:mock16550 port:00001000 irq:5";
  KT_EXPECT_TRUE(t, !strncmp(text, head, sizeof(head) - 1));
  kernfs_fixture::unmount(proc);
  struct mount *sys = kern_mount(&sysfs_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(sys));
  static const struct {
    const char *path, *want;
  } sys_files[] = {
      {"class/tty/ttyMK0/uartclk", "1843200\n"},
      {"class/tty/ttyMK0/port", "0x1000\n"},
      {"class/tty/ttyMK1/line", "1\n"},
  };
  for (const auto &c : sys_files) {
    memset(text, 0, sizeof(text));
    KT_EXPECT_GT(t, kernfs_fixture::read_text(sys, c.path, text, sizeof(text)), 0);
    if (!KT_EXPECT_STREQ(t, text, c.want)) KT_FAIL(t, "file %s", c.path);
  }
  kernfs_fixture::unmount(sys);

  // The sysfs files show the get-serial fields; "console" is N off the console line.
  static const struct {
    const char *name, *want;
  } files[] = {
      {"uartclk", "1843200\n"}, {"type", "4\n"},   {"line", "0\n"},         {"port", "0x1000\n"},
      {"irq", "5\n"},           {"closing_wait", "65535\n"}, {"iomem_base", "0x0\n"}, {"console", "N\n"},
  };
  static struct device attr_dev;
  attr_dev.driver_state = &mocks[0].u;
  char *page = (char *)get_zeroed_page(GFP_KERNEL);  // sysfs shows fill one page
  KT_ASSERT_TRUE(t, page != nullptr);
  for (const auto &fcase : files) {
    struct device_attribute_file *found = nullptr;
    for (struct sysfs_attribute **a = uart_attr_group.attrs; *a; a++)
      if (!strcmp((*a)->name, fcase.name)) found = container_of(*a, struct device_attribute_file, attr);
    if (!KT_EXPECT_TRUE(t, found != nullptr)) continue;
    ssize_t n = found->show(&attr_dev, found, page);
    page[n > 0 ? n : 0] = 0;
    if (!KT_EXPECT_STREQ(t, page, fcase.want)) KT_FAIL(t, "file %s", fcase.name);
  }
  struct device_attribute_file *console_file = nullptr;
  for (struct sysfs_attribute **a = uart_attr_group.attrs; *a; a++)
    if (!strcmp((*a)->name, "console")) console_file = container_of(*a, struct device_attribute_file, attr);
  KT_ASSERT_TRUE(t, console_file != nullptr);
  KT_EXPECT_EQ(t, console_file->attr.mode, 0644);
  KT_EXPECT_EQ(t, console_file->store(&attr_dev, console_file, "1", 1), -ENOENT);
  KT_EXPECT_EQ(t, console_file->store(&attr_dev, console_file, "0", 1), 1);
  free_page((unsigned long)page);

  // Suspend quiets the running line; resume starts it again.
  unsigned int downs = mocks[0].shutdowns, ups = mocks[0].startups;
  KT_EXPECT_EQ(t, uart_suspend_port(&mock_driver, &mocks[0].u), 0);
  KT_EXPECT_EQ(t, mocks[0].shutdowns, downs + 1);
  KT_EXPECT_TRUE(t, test_bit(TTY_PORT_SUSPENDED, &tty->port->internal_flags));
  KT_EXPECT_EQ(t, uart_resume_port(&mock_driver, &mocks[0].u), 0);
  KT_EXPECT_EQ(t, mocks[0].startups, ups + 1);
  KT_EXPECT_FALSE(t, test_bit(TTY_PORT_SUSPENDED, &tty->port->internal_flags));
  KT_EXPECT_TRUE(t, test_bit(TTY_PORT_INITIALIZED, &tty->port->internal_flags));
  KT_EXPECT_EQ(t, mocks[0].u.suspended, 0);

  // The line's tty device can wake the system; once it is allowed to, a
  // suspend arms the interrupt for wake-up and leaves the line running.
  {
    dev_t devt = line_devt(0);
    struct device *tty_dev = class_find_device(
        tty_class, nullptr, &devt, [](struct device *d, const void *v) { return (int)(d->devt == *(const dev_t *)v); });
    KT_ASSERT_TRUE(t, tty_dev != nullptr);
    KT_EXPECT_TRUE(t, tty_dev->power.can_wakeup);
    bool chip_wakes = enable_irq_wake(mocks[0].u.irq) == 0;
    if (chip_wakes) disable_irq_wake(mocks[0].u.irq);
    tty_dev->power.should_wakeup = true;
    downs = mocks[0].shutdowns;
    KT_EXPECT_EQ(t, uart_suspend_port(&mock_driver, &mocks[0].u), 0);
    KT_EXPECT_EQ(t, mocks[0].shutdowns, downs);
    KT_EXPECT_EQ(t, mocks[0].u.suspended, 0);
    KT_EXPECT_TRUE(t, test_bit(TTY_PORT_INITIALIZED, &tty->port->internal_flags));
    // Resume disarms what suspend armed, and leaves an unarmed interrupt alone.
    static char wake_log[512];
    static struct ktest_capture wake_cap;
    ktest_capture_begin(&wake_cap, wake_log, sizeof(wake_log));
    KT_EXPECT_EQ(t, uart_resume_port(&mock_driver, &mocks[0].u), 0);
    KT_EXPECT_EQ(t, uart_resume_port(&mock_driver, &mocks[0].u), 0);
    ktest_capture_end(&wake_cap);
    KT_EXPECT_TRUE(t, strstr(wake_log, "wake disable") == nullptr);
    struct irq_data *wake_irq = irq_get_irq_data(mocks[0].u.irq);
    KT_EXPECT_FALSE(t, wake_irq && irqd_test(wake_irq, IRQL_WAKE_SOURCE));
    KT_EXPECT_TRUE(t, test_bit(TTY_PORT_INITIALIZED, &tty->port->internal_flags));
    tty_dev->power.should_wakeup = false;
    put_device(tty_dev);
  }

  // Re-probing: privileged, and only by the line's one user.
  configures = 0;
  KT_EXPECT_EQ(t, tty->ops->ioctl(tty, 0x5453, 0), 0);
  KT_EXPECT_EQ(t, configures, 1u);
  KT_EXPECT_EQ(t, mocks[0].u.type, 4u);
  static struct tty_file second;
  KT_ASSERT_EQ(t, second.open(line_devt(0), O_RDWR | O_NOCTTY), 0);
  KT_EXPECT_EQ(t, tty->ops->ioctl(tty, 0x5453, 0), -EBUSY);
  second.release();
  unpriv = prepare_creds();
  KT_ASSERT_TRUE(t, unpriv != nullptr);
  unpriv->caps_effective = CAP_EMPTY_SET;
  saved = override_creds(unpriv);
  KT_EXPECT_EQ(t, tty->ops->ioctl(tty, 0x5453, 0), -EPERM);
  revert_creds(saved);
  cred_put(unpriv);
  KT_EXPECT_EQ(t, tty->ops->ioctl(tty, 0x54ff, 0), -ENOIOCTLCMD);

  // A line without hardware opens; its requests give -EIO.
  KT_ASSERT_EQ(t, none.open(line_devt(1), O_RDWR | O_NOCTTY), 0);
  struct tty *tty1 = file_tty(&none.file);
  KT_EXPECT_EQ(t, tty1->ops->tiocmget(tty1), -EIO);
  KT_EXPECT_EQ(t, tty1->ops->tiocmset(tty1, TIOCM_DTR, 0), -EIO);
  KT_EXPECT_EQ(t, tty1->ops->ioctl(tty1, 0x5459, 0), -EIO);
  KT_EXPECT_EQ(t, tty1->ops->ioctl(tty1, 0x545c, TIOCM_CAR), -EIO);
  KT_EXPECT_EQ(t, mocks[1].startups, 0u);
  none.release();

  f.release();
  flush_workqueue(system_wq);
  KT_EXPECT_EQ(t, mocks[0].shutdowns, 3u);  // suspend, the re-probe and the last close
  KT_EXPECT_EQ(t, uart_remove_one_port(&mock_driver, &mocks[0].u), 0);
  KT_EXPECT_EQ(t, uart_remove_one_port(&mock_driver, &mocks[1].u), 0);
  KT_EXPECT_EQ(t, uart_remove_one_port(&mock_driver, &mocks[1].u), -EINVAL);
  static mock_uart stray;  // a line the driver does not have
  mock_setup(&stray, 7, 0, 0);
  KT_EXPECT_EQ(t, uart_remove_one_port(&mock_driver, &stray.u), -EINVAL);
  uart_unregister_driver(&mock_driver);
  KT_EXPECT_TRUE(t, mock_driver.line_states == nullptr);
}

// A driver with a console: the console comes with its port, keeps the line
// settings across a hang-up, and goes with the port.
namespace {
struct uart_driver_info cons_driver = {
    .driver_label = "mockcons",
    .device_prefix = "ttyMC",
    .major = 0,
    .first_minor = 0,
    .line_count = 1,
};
struct tty_driver *cons_device(struct console *co, int *index) {
  *index = co->index;
  return cons_driver.tty_driver;
}
char cons_text[1024];
capture cons_cap = {cons_text, sizeof(cons_text), 0};
struct console cons_rec = {.name = "ttyMC", .write = capture_write, .read = nullptr, .setup = nullptr,
                           .flags = 0, .index = -1, .cflag = 0, .data = &cons_cap, .next = nullptr,
                           .device = cons_device};
} // namespace

static void t_console_line(struct ktest *t) {
  registry_saved saved;
  registry_isolate(&saved);
  cons_driver.console_rec = &cons_rec;
  KT_ASSERT_EQ(t, uart_register_driver(&cons_driver), 0);
  static mock_uart m;
  mock_setup(&m, 0, 4, 0x2000);
  KT_EXPECT_EQ(t, uart_add_one_port(&cons_driver, &m.u), 0);
  KT_EXPECT_TRUE(t, console_drivers == &cons_rec);
  KT_EXPECT_TRUE(t, cons_rec.flags & CON_ENABLED);
  struct uart_line_state *state = &cons_driver.line_states[0];
  KT_EXPECT_EQ(t, state->port.is_console, 1u);
  KT_EXPECT_EQ(t, state->power_state, UART_PM_STATE_ON);  // the console line stays powered

  // The console's saved settings become the first open's.
  constexpr unsigned int saved_cflag = 0x0c | 0x20 | CREAD | CLOCAL;  // 4800 baud, 7 bits
  cons_rec.cflag = (int)saved_cflag;
  cons_rec.ispeed = cons_rec.ospeed = 4800;
  static struct tty_file f;
  KT_ASSERT_EQ(t, f.open(MKDEV((unsigned int)cons_driver.tty_driver->major, 0), O_RDWR | O_NOCTTY), 0);
  struct tty *tty = file_tty(&f.file);
  KT_EXPECT_EQ(t, tty->termios.c_cflag, saved_cflag);
  KT_EXPECT_EQ(t, tty->termios.c_ospeed, 4800u);
  KT_EXPECT_EQ(t, cons_rec.cflag, 0);
  // A hang-up stops the line and hands its settings back to the console.
  tty->termios.c_cflag = B9600 | CS8 | CREAD | CLOCAL;
  tty_vhangup(tty);
  KT_EXPECT_EQ(t, (unsigned int)cons_rec.cflag, B9600 | CS8 | CREAD | CLOCAL);
  f.release();
  flush_workqueue(system_wq);
  // Resume programs the console line from the saved settings, a rate
  // without its own baud code included.
  cons_rec.cflag = (int)(BOTHER | CS8 | CREAD | CLOCAL);
  cons_rec.ispeed = cons_rec.ospeed = 100000;
  KT_EXPECT_EQ(t, uart_suspend_port(&cons_driver, &m.u), 0);
  m.last_baud = 0;
  KT_EXPECT_EQ(t, uart_resume_port(&cons_driver, &m.u), 0);
  KT_EXPECT_EQ(t, m.last_baud, 100000u);
  KT_EXPECT_EQ(t, uart_remove_one_port(&cons_driver, &m.u), 0);
  KT_EXPECT_FALSE(t, cons_rec.flags & CON_ENABLED);
  KT_EXPECT_TRUE(t, console_drivers == nullptr);
  uart_unregister_driver(&cons_driver);
  registry_restore(&saved);
}

static const struct ktest_case serial_tty_cases[] = {
    KTEST_CASE(t_serial_lines),
    KTEST_CASE(t_console_line),
};
KTEST_SUITE(serial_tty, serial_tty_cases);
