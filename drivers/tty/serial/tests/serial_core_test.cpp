// Tests of the serial core's shared rules on a mock UART: the ring holds one
// byte less than its size, baud-rate choice under the speed selectors and
// limits, divisors, drain timeouts, modem-control updates, port matching and
// the per-request references.
#include "nolvo/kernel.h"
#include "nolvo/gfp.h"
#include "nolvo/ktest.h"
#include "nolvo/serial_core.h"
#include "nolvo/string.h"

namespace {

unsigned int set_mctrl_calls, last_mctrl;
void mock_set_mctrl(struct uart *, unsigned int mctrl) {
  set_mctrl_calls++;
  last_mctrl = mctrl;
}

const struct uart_driver_ops mock_ops = {
    .set_mctrl = mock_set_mctrl,
};

void mock_init(struct uart *u) {
  memset(u, 0, sizeof(*u));
  spin_lock_init(&u->lock);
  u->ops = &mock_ops;
  u->uartclk = 1843200;
  u->fifo_size = 16;
}

struct ktermios termios_at(unsigned int cbaud) {
  struct ktermios t = tty_std_termios;
  t.c_cflag = (t.c_cflag & ~CBAUD) | cbaud;
  return t;
}

} // namespace

static void t_ring(struct ktest *t) {
  struct uart_xmit_ring ring = {};
  static unsigned char data[UART_XMIT_SIZE];
  for (unsigned int i = 0; i < UART_XMIT_SIZE; i++) data[i] = (unsigned char)i;
  KT_EXPECT_EQ(t, uart_ring_write(&ring, data, 1), 0u);  // no ring yet
  ring.buf = (unsigned char *)get_zeroed_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, ring.buf != nullptr);
  KT_EXPECT_EQ(t, uart_ring_write(&ring, data, UART_XMIT_SIZE - 1), UART_XMIT_SIZE - 1);
  KT_EXPECT_EQ(t, uart_ring_count(&ring), UART_XMIT_SIZE - 1);
  KT_EXPECT_EQ(t, uart_ring_space(&ring), 0u);
  KT_EXPECT_EQ(t, uart_ring_write(&ring, data, 1), 0u);
  // Drain 100, then a write wraps past the end in two chunks.
  ring.tail = 100;
  KT_EXPECT_EQ(t, uart_ring_write(&ring, data + 10, 200), 100u);
  KT_EXPECT_EQ(t, ring.head, 99u);
  KT_EXPECT_EQ(t, ring.buf[UART_XMIT_SIZE - 1], 10u);
  KT_EXPECT_EQ(t, ring.buf[0], 11u);
  KT_EXPECT_EQ(t, ring.buf[98], 109u);
  free_page((unsigned long)ring.buf);
}

static void t_baud_rate(struct ktest *t) {
  static const struct {
    u64 selector;
    unsigned int cbaud, min, max;
    bool with_old;
    unsigned int want;
    unsigned int cflag_baud_after;  // the termios speed after the call
  } cases[] = {
      // Baud 0 runs at 9600 and leaves the termios speed alone.
      {0, 0, 50, 115200, false, 9600, 0},
      {UPF_SPD_HI, B38400, 50, 115200, false, 57600, B38400},
      {UPF_SPD_VHI, B38400, 50, 115200, false, 115200, B38400},
      {UPF_SPD_SHI, B38400, 50, 460800, false, 230400, B38400},
      {UPF_SPD_WARP, B38400, 50, 460800, false, 460800, B38400},
      {UPF_SPD_CUST, B38400, 50, 115200, false, 38400, B38400},
      // Outside the limits: rewritten to max - 1 or min + 1, which the
      // speed coding snaps to the standard rate next to it.
      {UPF_SPD_VHI, B38400, 50, 57600, false, 57600, 0x1001u /* B57600 */},
      {0, 0x1002u /* 115200 */, 50, 57600, false, 57600, 0x1001u},
      {0, 0x2u /* 75 */, 1200, 115200, false, 1200, 0x9u /* B1200 */},
      {0, 0x2u, 1000, 115200, false, 1001, BOTHER},
      // Outside the limits with an old termios: its speed is used once.
      {0, 0x1002u, 50, 57600, true, 9600, B9600},
  };
  for (const auto &c : cases) {
    struct uart u;
    mock_init(&u);
    u.flags = c.selector;
    struct ktermios tios = termios_at(c.cbaud), old = termios_at(B9600);
    unsigned int got = uart_get_baud_rate(&u, &tios, c.with_old ? &old : nullptr, c.min, c.max);
    if (!KT_EXPECT_EQ(t, got, c.want) || !KT_EXPECT_EQ(t, tios.c_cflag & CBAUD, c.cflag_baud_after))
      KT_FAIL(t, "selector %llx cbaud %x limits %u..%u", (unsigned long long)c.selector, c.cbaud, c.min, c.max);
  }
}

static void t_divisor_and_timeout(struct ktest *t) {
  struct uart u;
  mock_init(&u);
  static const struct {
    u64 selector;
    unsigned int baud, want;
  } divisors[] = {
      {0, 115200, 1}, {0, 9600, 12}, {0, 38400, 3}, {0, 56000, 2},  // 2.06 rounds to 2
      {0, 300, 384}, {UPF_SPD_CUST, 38400, 77}, {UPF_SPD_CUST, 9600, 12},
  };
  u.custom_divisor = 77;
  for (const auto &d : divisors) {
    u.flags = d.selector;
    if (!KT_EXPECT_EQ(t, uart_get_divisor(&u, d.baud), d.want)) KT_FAIL(t, "baud %u", d.baud);
  }
  static const struct {
    unsigned int cflag, baud, want;
  } timeouts[] = {
      {CS8, 9600, 1 + 2},  // 10 bits x 16 x 100 / 9600
      {CS8 | CSTOPB | PARENB, 9600, 2 + 2},
      {0 /* CS5 */, 115200, 0 + 2},
      {CS8, 300, 53 + 2},
  };
  for (const auto &c : timeouts) {
    uart_update_timeout(&u, c.cflag, c.baud);
    if (!KT_EXPECT_EQ(t, u.timeout, c.want)) KT_FAIL(t, "cflag %x baud %u", c.cflag, c.baud);
  }
}

static void t_mctrl_and_match(struct ktest *t) {
  struct uart u;
  mock_init(&u);
  set_mctrl_calls = 0;
  uart_set_mctrl(&u, TIOCM_DTR | TIOCM_RTS);
  KT_EXPECT_EQ(t, set_mctrl_calls, 1u);
  KT_EXPECT_EQ(t, last_mctrl, TIOCM_DTR | TIOCM_RTS);
  uart_set_mctrl(&u, TIOCM_DTR);  // no change: the hardware is not told
  KT_EXPECT_EQ(t, set_mctrl_calls, 1u);
  uart_clear_mctrl(&u, TIOCM_RTS);
  KT_EXPECT_EQ(t, last_mctrl, TIOCM_DTR);
  u.rs485.flags = SER_RS485_ENABLED;  // RS485 drives RTS itself
  uart_set_mctrl(&u, TIOCM_RTS);
  KT_EXPECT_EQ(t, set_mctrl_calls, 2u);
  KT_EXPECT_EQ(t, u.mctrl, TIOCM_DTR | TIOCM_RTS);

  struct uart a, b;
  mock_init(&a);
  mock_init(&b);
  a.io_port = b.io_port = 0x3f8;
  KT_EXPECT_EQ(t, uart_match_port(&a, &b), 1);
  a.io_type = b.io_type = UPIO_HUB6;
  b.index_offset = 1;
  KT_EXPECT_EQ(t, uart_match_port(&a, &b), 0);
  a.io_type = b.io_type = UPIO_MEM32;
  a.iomem_base = b.iomem_base = 0xfe000000;
  KT_EXPECT_EQ(t, uart_match_port(&a, &b), 1);
  b.io_type = UPIO_MEM;
  KT_EXPECT_EQ(t, uart_match_port(&a, &b), 0);
}

static void t_request_references(struct ktest *t) {
  static struct uart_line_state state;
  struct uart u;
  mock_init(&u);
  init_waitqueue_head(&state.remove_wait);
  KT_EXPECT_TRUE(t, uart_port_ref(&state) == nullptr);  // unbound
  state.uart = &u;
  u.state = &state;
  atomic_set(&state.refcount, 1);
  struct uart *got = uart_port_ref(&state);
  KT_EXPECT_TRUE(t, got == &u);
  KT_EXPECT_EQ(t, atomic_read(&state.refcount), 2);
  // Removal drops the binding's reference; the request's one remains.
  KT_EXPECT_FALSE(t, atomic_dec_and_test(&state.refcount));
  uart_port_deref(got);
  KT_EXPECT_EQ(t, atomic_read(&state.refcount), 0);
  KT_EXPECT_TRUE(t, uart_port_ref(&state) == nullptr);
}

static const struct ktest_case serial_core_cases[] = {
    KTEST_CASE(t_ring),
    KTEST_CASE(t_baud_rate),
    KTEST_CASE(t_divisor_and_timeout),
    KTEST_CASE(t_mctrl_and_match),
    KTEST_CASE(t_request_references),
};
KTEST_SUITE(serial_core, serial_core_cases);
