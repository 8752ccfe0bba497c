// Tests of the serial requests on a mock UART: RS485 RTS modes and delay
// clamps through the config hook, ISO 7816 reserved words, drivers without
// the hooks, the get-serial record with no closing wait, and the /proc line
// with and without modem lines.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/fwnode.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/printk.h"
#include "nolvo/seq_file.h"
#include "nolvo/serial_core.h"
#include "nolvo/string.h"

namespace {

// Calls the serial core's request functions directly, with no open terminal, on a zeroed UART
// whose hooks record what they are handed. Requests that take a user pointer get one from a
// ktest_user_window: the test fills a record through a kernel reference, passes the matching user
// address, then compares the hook's copy, the port and the window. The last group swaps the window
// for a firmware node with hand-made property callbacks. The call counters and recorded values are
// shared at file scope, so a test must reset them before it relies on them.
unsigned int rs485_calls, iso_calls;
struct rs485_settings seen_rs485;

// Records the settings but does not put them in the port, so a later match in u.rs485 shows that
// the core stored them.
int mock_rs485_config(struct uart *, struct ktermios *, struct rs485_settings *rs485) {
  rs485_calls++;
  seen_rs485 = *rs485;
  return 0;
}
// Unlike the RS485 mock, this hook stores the record in the port itself; t_iso7816 then reads it
// back through the get request.
int mock_iso7816_config(struct uart *u, struct iso7816_settings *iso) {
  iso_calls++;
  u->iso7816 = *iso;
  return 0;
}
unsigned int mock_mctrl_set;
void mock_set_mctrl(struct uart *, unsigned int mctrl) { mock_mctrl_set = mctrl; }
// CTS in the second /proc line comes from here, since u.mctrl there holds RTS and DTR only.
unsigned int mock_get_mctrl(struct uart *) { return TIOCM_CTS; }
const char *mock_type(struct uart *) { return "16550A"; }

void mock_tx_nothing(struct uart *) {}
const struct uart_driver_ops mock_ops = {
    .set_mctrl = mock_set_mctrl,
    .get_mctrl = mock_get_mctrl,
    .stop_transmit = mock_tx_nothing,
    .start_transmit = mock_tx_nothing,
    .type_name = mock_type,
};

// The memset comes first because it would wipe the lock and every field set below. It also lets
// the tests keep their port static without carrying over settings.
void mock_init(struct uart *u) {
  memset(u, 0, sizeof(*u));
  spin_lock_init(&u->lock);
  u->ops = &mock_ops;
  u->name = "ttyM0";
  u->uartclk = 1843200;
  u->fifo_size = 16;
  u->rs485_config = mock_rs485_config;
  u->iso7816_config = mock_iso7816_config;
}

} // namespace

// The window is used at two offsets: the set request reads and rewrites the record at 0, and the
// get request writes to 64, so the two results cannot be confused.
static void t_rs485(struct ktest *t) {
  static struct uart u;
  mock_init(&u);
  ktest_user_window w(t, 0x50000000);
  KT_ASSERT_TRUE(t, (bool)w);
  auto &rec = w.obj<struct rs485_settings>(0);
  static const struct {
    u32 flags, before, after;
    u32 want_flags, want_before, want_after;
  } cases[] = {
      {SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 10, 20, SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 10, 20},
      // Both RTS modes, or neither: RTS on send only.
      {SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND, 0, 0,
       SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 0, 0},
      {SER_RS485_ENABLED, 0, 0, SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 0, 0},
      // Delays above 100 ms are clamped.
      {SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND, 100, 101, SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND, 100,
       100},
      {SER_RS485_RTS_ON_SEND, 0xffffffff, 5000, SER_RS485_RTS_ON_SEND, 100, 100},
  };
  for (const auto &c : cases) {
    memset(&rec, 0, sizeof(rec));
    rec.flags = c.flags;
    rec.delay_rts_before_send = c.before;
    rec.delay_rts_after_send = c.after;
    // A nonzero padding word is not refused: it must reach the hook as 0.
    rec.padding[2] = 7;
    rs485_calls = 0;
    KT_EXPECT_EQ(t, uart_set_rs485(nullptr, &u, (void __user *)w.user(0)), 0);
    KT_EXPECT_EQ(t, rs485_calls, 1u);
    KT_EXPECT_EQ(t, seen_rs485.flags, c.want_flags);
    KT_EXPECT_EQ(t, seen_rs485.delay_rts_before_send, c.want_before);
    KT_EXPECT_EQ(t, seen_rs485.delay_rts_after_send, c.want_after);
    KT_EXPECT_EQ(t, seen_rs485.padding[2], 0u);
    // The stored record is what the user reads back.
    KT_EXPECT_EQ(t, rec.delay_rts_after_send, c.want_after);
    KT_EXPECT_EQ(t, u.rs485.flags, c.want_flags);
  }
  // Leaving RS485 gives the modem lines back.
  u.mctrl = TIOCM_DTR;
  // Cleared so that the DTR seen below can only come from this request.
  mock_mctrl_set = 0;
  // Zero flags name neither RTS mode, so the same correction as in the table applies, and the get
  // request below returns SER_RS485_RTS_ON_SEND rather than 0.
  rec.flags = 0;
  KT_EXPECT_EQ(t, uart_set_rs485(nullptr, &u, (void __user *)w.user(0)), 0);
  KT_EXPECT_EQ(t, mock_mctrl_set, TIOCM_DTR);
  KT_EXPECT_EQ(t, uart_get_rs485(&u, (void __user *)w.user(64)), 0);
  KT_EXPECT_EQ(t, w.obj<struct rs485_settings>(64).flags, SER_RS485_RTS_ON_SEND);
  // A port without the hook refuses.
  u.rs485_config = nullptr;
  KT_EXPECT_EQ(t, uart_set_rs485(nullptr, &u, (void __user *)w.user(0)), -ENOTTY);
  // A null address still gives -ENOTTY, so the missing hook is noticed before the user record is
  // read. With the hook back, an unreadable address gives -EFAULT.
  KT_EXPECT_EQ(t, uart_set_rs485(nullptr, &u, (void __user *)nullptr), -ENOTTY);
  u.rs485_config = mock_rs485_config;
  KT_EXPECT_EQ(t, uart_set_rs485(nullptr, &u, (void __user *)0xc0000000ul), -EFAULT);
}

static void t_iso7816(struct ktest *t) {
  static struct uart u;
  mock_init(&u);
  ktest_user_window w(t, 0x50000000);
  KT_ASSERT_TRUE(t, (bool)w);
  auto &rec = w.obj<struct iso7816_settings>(0);
  memset(&rec, 0, sizeof(rec));
  rec.flags = 1;
  rec.tg = 12;
  // Reserved words are treated more strictly than RS485 padding: one nonzero word fails the
  // request with -EINVAL before the hook runs.
  rec.reserved[4] = 1;
  iso_calls = 0;
  KT_EXPECT_EQ(t, uart_set_iso7816(&u, (void __user *)w.user(0)), -EINVAL);
  KT_EXPECT_EQ(t, iso_calls, 0u);
  rec.reserved[4] = 0;
  KT_EXPECT_EQ(t, uart_set_iso7816(&u, (void __user *)w.user(0)), 0);
  KT_EXPECT_EQ(t, iso_calls, 1u);
  KT_EXPECT_EQ(t, u.iso7816.tg, 12u);
  KT_EXPECT_EQ(t, uart_get_iso7816(&u, (void __user *)w.user(64)), 0);
  KT_EXPECT_EQ(t, w.obj<struct iso7816_settings>(64).tg, 12u);
  u.iso7816_config = nullptr;
  KT_EXPECT_EQ(t, uart_set_iso7816(&u, (void __user *)w.user(0)), -ENOTTY);
  KT_EXPECT_EQ(t, uart_get_iso7816(&u, (void __user *)w.user(0)), -ENOTTY);
}

static void t_serial_info(struct ktest *t) {
  static struct uart u;
  static struct uart_line_state state;
  mock_init(&u);
  u.type = 4;
  u.line = 1;
  u.io_port = 0x2f8;
  u.irq = 3;
  // Bit 40 does not fit the record's 32-bit flags and must not show up in them.
  u.flags = UPF_BOOT_AUTOCONF | UPF_SPD_VHI | (1ull << 40);
  u.io_type = UPIO_PORT;
  state.port.close_delay = 50;  // jiffies
  state.port.closing_wait = 0xffff;
  struct serial_info info;
  uart_fill_serial_info(&state, &u, &info);
  KT_EXPECT_EQ(t, info.type, 4);
  KT_EXPECT_EQ(t, info.line, 1);
  KT_EXPECT_EQ(t, info.port, 0x2f8u);
  // The base rate is the clock divided by 16: 1843200 / 16 = 115200.
  KT_EXPECT_EQ(t, info.baud_base, 115200);
  KT_EXPECT_EQ(t, (u32)info.flags, (u32)(UPF_BOOT_AUTOCONF | UPF_SPD_VHI));
  KT_EXPECT_EQ(t, info.close_delay, 50);
  KT_EXPECT_EQ(t, info.closing_wait, 0xffff);
  state.port.closing_wait = 3000;
  uart_fill_serial_info(&state, &u, &info);
  KT_EXPECT_EQ(t, info.closing_wait, 3000);
}

static void t_proc_line(struct ktest *t) {
  static struct uart u;
  static struct uart_line_state state;
  mock_init(&u);
  u.type = 4;
  u.io_port = 0x3f8;
  u.irq = 4;
  u.line_counters.tx = 12;
  u.line_counters.rx = 3;
  u.line_counters.overrun = 1;
  state.power_state = UART_PM_STATE_ON;
  static char buf[256];
  static struct seq_file m;
  static const struct {
    unsigned int mctrl;
    bool with_status;
    const char *want;
  } cases[] = {
      {0, false, "serinfo:1.0 driver revision:\n0: uart:16550A port:000003F8 irq:4\n"},
      {TIOCM_RTS | TIOCM_DTR, true,
       "serinfo:1.0 driver revision:\n0: uart:16550A port:000003F8 irq:4 tx:12 rx:3 oe:1 RTS|CTS|DTR\n"},
  };
  for (const auto &c : cases) {
    // Zeroing the record resets count, so each row starts at the beginning of buf instead of
    // appending to the previous line.
    memset(&m, 0, sizeof(m));
    m.buf = buf;
    m.size = sizeof(buf);
    u.mctrl = c.mctrl;
    uart_proc_header(&m);
    uart_proc_line(&m, &state, &u, c.with_status);
    // The text ends at m.count, so it needs a terminator before it can be compared as a string.
    buf[m.count] = 0;
    KT_EXPECT_STREQ(t, buf, c.want);
    pr_info("serial proc line: %s", buf);
  }
  // uart_mctrl_text takes no buffer size, so the caller must leave room for the longest result:
  // all six names take 22 characters plus the terminator.
  char text[32];
  uart_mctrl_text(TIOCM_RTS | TIOCM_DTR, 0, text);
  KT_EXPECT_STREQ(t, text, " RTS|DTR");
  // With no lines set the result is an empty string, which also shows that the earlier text is
  // replaced.
  uart_mctrl_text(0, 0, text);
  KT_EXPECT_STREQ(t, text, "");
  uart_mctrl_text(~0u, ~0u, text);
  KT_EXPECT_STREQ(t, text, " RTS|CTS|DTR|DSR|CD|RI");
}

namespace {

// A node whose properties are a fixed list: present, and "rs485-rts-delay".
struct prop_node {
  // Embedded so that the callbacks can get back to the prop_node with container_of.
  struct fwnode_handle fwnode;
  // Ends with a null pointer, which stops the search in node_present.
  const char *const *present;
  // Null means the delay property is missing; otherwise it must point to two values.
  const u32 *delays;
};

bool node_present(const struct fwnode_handle *f, const char *name) {
  auto *n = container_of(const_cast<fwnode_handle *>(f), prop_node, fwnode);
  for (const char *const *p = n->present; *p; p++)
    if (!strcmp(*p, name)) return true;
  return false;
}
// A null val asks for the number of values, which is 2. Otherwise up to two 32-bit values are
// copied, and asking for more gives -EOVERFLOW.
int node_read(const struct fwnode_handle *f, const char *name, unsigned int size, void *val, size_t nval) {
  auto *n = container_of(const_cast<fwnode_handle *>(f), prop_node, fwnode);
  if (strcmp(name, "rs485-rts-delay") || !n->delays || size != 4) return -EINVAL;
  if (!val) return 2;
  if (nval > 2) return -EOVERFLOW;
  memcpy(val, n->delays, nval * 4);
  return 0;
}
const struct fwnode_ops prop_ops = {.property_present = node_present, .property_read_integers = node_read};

} // namespace

// RS485 settings from firmware properties, and software CTS flow.
static void t_rs485_mode_and_cts(struct ktest *t) {
  static const char *const all[] = {"rs485-rx-during-tx", "nolvo,rs485-enabled-at-boot-time",
                                    "rs485-rts-active-low", nullptr};
  static const char *const nothing[] = {nullptr};
  static const u32 delays[] = {5, 7};
  static struct uart u;
  static struct device dev;
  static prop_node node;
  mock_init(&u);
  u.dev = &dev;
  dev.fwnode = &node.fwnode;
  node = {{nullptr, &prop_ops}, all, delays};
  // No listed property asks for bus termination, so this old flag must be gone afterwards. The
  // active-low property selects RTS after send in place of RTS on send.
  u.rs485.flags = SER_RS485_TERMINATE_BUS;
  KT_EXPECT_EQ(t, uart_get_rs485_mode(&u), 0);
  KT_EXPECT_EQ(t, u.rs485.flags, SER_RS485_ENABLED | SER_RS485_RX_DURING_TX | SER_RS485_RTS_AFTER_SEND);
  KT_EXPECT_EQ(t, u.rs485.delay_rts_before_send, 5u);
  KT_EXPECT_EQ(t, u.rs485.delay_rts_after_send, 7u);
  // The device still points at this node, so assigning it anew changes the firmware properties in
  // place. The delays of 5 and 7 from the first call must then fall back to 0.
  node = {{nullptr, &prop_ops}, nothing, nullptr};
  KT_EXPECT_EQ(t, uart_get_rs485_mode(&u), 0);
  KT_EXPECT_EQ(t, u.rs485.flags, SER_RS485_RTS_ON_SEND);
  KT_EXPECT_EQ(t, u.rs485.delay_rts_after_send, 0u);

  // CTS drops and returns: the transmitter is held and released.
  u.status = UPSTAT_CTS_ENABLE;
  uart_handle_cts_change(&u, false);
  KT_EXPECT_EQ(t, u.cts_stopped, 1);
  u.status |= UPSTAT_AUTOCTS;  // the hardware does it: counted only
  uart_handle_cts_change(&u, true);
  // Still 1 from the earlier drop: with UPSTAT_AUTOCTS set, the return of CTS raises the counter
  // to 2 but leaves the stopped state alone.
  KT_EXPECT_EQ(t, u.cts_stopped, 1);
  KT_EXPECT_EQ(t, u.line_counters.cts, 2u);
}

static const struct ktest_case serial_requests_cases[] = {
    KTEST_CASE(t_rs485_mode_and_cts),
    KTEST_CASE(t_rs485),
    KTEST_CASE(t_iso7816),
    KTEST_CASE(t_serial_info),
    KTEST_CASE(t_proc_line),
};
KTEST_SUITE(serial_requests, serial_requests_cases);
