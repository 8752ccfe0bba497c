// RS485 emulation on a port whose registers are a model behind the
// port's own access hooks: the RTS settings the configuration keeps, the
// before-send delay holding the transmitter interrupt off, the turn-round
// after the transmitter drained, and receiving during transmission.  Timer
// expiry is not waited for: a case cancels the pending timer and runs its
// callback, as the timer would.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/err.h"
#include "nolvo/gpio.h"
#include "nolvo/hrtimer.h"
#include "nolvo/platform_device.h"
#include "nolvo/ktest.h"
#include "nolvo/serial_8250.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "../8250.h"
#include "../../../../gpio/tests/gpio_test_chip.h"

namespace {

struct {
  u8 ier, mcr, lsr;
  unsigned int writes;
  unsigned int fifo_clears;
  // MCR and TX writes in order: 'R' RTS raised, 'r' RTS dropped, or the byte sent.
  char events[16];
  unsigned int nevents;
} regs;

void note(char c) {
  if (regs.nevents < sizeof(regs.events) - 1) regs.events[regs.nevents++] = c;
}

unsigned int model_in(struct uart *, int offset) {
  switch (offset) {
  case UART_IER: return regs.ier;
  case UART_MCR: return regs.mcr;
  case UART_LSR: return regs.lsr;
  case UART_IIR: return UART_IIR_NO_INT;
  default: return 0;
  }
}

void model_out(struct uart *, int offset, int value) {
  regs.writes++;
  if (offset == UART_IER) regs.ier = (u8)value;
  if (offset == UART_MCR) {
    if ((value ^ regs.mcr) & UART_MCR_RTS) note((value & UART_MCR_RTS) ? 'R' : 'r');
    regs.mcr = (u8)value;
  }
  if (offset == UART_TX) note((char)value);
  if (offset == UART_FCR && (value & UART_FCR_CLEAR_RCVR)) regs.fifo_clears++;
}

struct uart_8250 port;

// A port with emulation hooks and the given settings stored, as the serial
// core stores them after a successful configuration.
int make_port(u32 flags, u32 before, u32 after) {
  memset(&port, 0, sizeof(port));
  memset(&regs, 0, sizeof(regs));
  regs.lsr = UART_LSR_BOTH_EMPTY;
  serial8250_init_port(&port);
  port.uart.io_type = UPIO_AU;
  serial8250_set_io_accessors(&port);
  port.uart.reg_read = model_in;
  port.uart.reg_write = model_out;
  port.uart.rs485_config = serial8250_em485_config;
  port.rs485_start_tx_hook = serial8250_em485_start_tx;
  port.rs485_stop_tx_hook = serial8250_em485_stop_tx;
  port.ier_shadow = UART_IER_RLSI | UART_IER_RDI;
  port.capabilities = UART_CAP_FIFO;
  struct rs485_settings rs = {};
  rs.flags = flags;
  rs.delay_rts_before_send = before;
  rs.delay_rts_after_send = after;
  unsigned long irqflags;
  spin_lock_irqsave(&port.uart.lock, irqflags);
  int ret = port.uart.rs485_config(&port.uart, nullptr, &rs);
  if (!ret) port.uart.rs485 = rs;
  spin_unlock_irqrestore(&port.uart.lock, irqflags);
  return ret;
}

void start_tx() {
  unsigned long flags;
  spin_lock_irqsave(&port.uart.lock, flags);
  port.uart.ops->start_transmit(&port.uart);
  spin_unlock_irqrestore(&port.uart.lock, flags);
}

void stop_tx() {
  unsigned long flags;
  spin_lock_irqsave(&port.uart.lock, flags);
  serial8250_stop_tx(&port);
  spin_unlock_irqrestore(&port.uart.lock, flags);
}

// What the pending timer would do when it fires.
void fire(struct hrtimer *timer) {
  hrtimer_cancel(timer);
  timer->callback(timer);
}

void t_config_keeps(struct ktest *t) {
  constexpr u32 EN = SER_RS485_ENABLED, ON = SER_RS485_RTS_ON_SEND, AFTER = SER_RS485_RTS_AFTER_SEND;
  static const struct {
    u32 flags, kept;
    bool emulated;
  } cases[] = {
      {EN, EN | ON, true},
      {EN | ON | AFTER, EN | ON, true},
      {EN | AFTER, EN | AFTER, true},
      {0, ON, false},
  };
  for (const auto &c : cases) {
    KT_ASSERT_EQ(t, make_port(c.flags, 0, 0), 0);
    KT_EXPECT_EQ(t, port.uart.rs485.flags, c.kept);
    KT_EXPECT_EQ(t, port.rs485_emulation != nullptr, c.emulated);
    if (port.rs485_emulation) KT_EXPECT_EQ(t, port.rs485_emulation->tx_stopped, 1u);
    serial8250_em485_destroy(&port);
    KT_EXPECT_TRUE(t, port.rs485_emulation == nullptr);
  }
  // Disabling tears the emulation down.
  KT_ASSERT_EQ(t, make_port(SER_RS485_ENABLED, 0, 0), 0);
  struct rs485_settings off = {};
  KT_EXPECT_EQ(t, serial8250_em485_config(&port.uart, nullptr, &off), 0);
  KT_EXPECT_TRUE(t, port.rs485_emulation == nullptr);
}

void t_before_send_delay(struct ktest *t) {
  // No delay: RTS up, receiving stopped and the transmitter enabled at once.
  KT_ASSERT_EQ(t, make_port(SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 0, 0), 0);
  start_tx();
  KT_EXPECT_TRUE(t, regs.ier & UART_IER_THRI);
  KT_EXPECT_FALSE(t, regs.ier & UART_IER_RDI);
  KT_EXPECT_TRUE(t, regs.mcr & UART_MCR_RTS);
  serial8250_em485_destroy(&port);

  // 5 ms: RTS up now, the transmitter interrupt only when the timer fires.
  KT_ASSERT_EQ(t, make_port(SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 5, 0), 0);
  struct uart_8250_em485 *em485 = port.rs485_emulation;
  // Interrupts stay off until the test fires the timer itself: a guest
  // held up for longer than the delay must not see it fire on its own.
  unsigned long irqs;
  local_irq_save(irqs);
  start_tx();
  KT_EXPECT_TRUE(t, regs.mcr & UART_MCR_RTS);
  KT_EXPECT_FALSE(t, regs.ier & UART_IER_THRI);
  KT_EXPECT_TRUE(t, em485->active_timer == &em485->start_tx_timer);
  KT_EXPECT_TRUE(t, hrtimer_is_queued(&em485->start_tx_timer));
  // A second write while the start is pending touches no register.
  unsigned int writes = regs.writes;
  start_tx();
  KT_EXPECT_EQ(t, regs.writes, writes);
  fire(&em485->start_tx_timer);
  local_irq_restore(irqs);
  KT_EXPECT_TRUE(t, regs.ier & UART_IER_THRI);
  KT_EXPECT_TRUE(t, em485->active_timer == nullptr);
  serial8250_em485_destroy(&port);
}

void t_turn_round(struct ktest *t) {
  KT_ASSERT_EQ(t, make_port(SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 0, 0), 0);
  struct uart_8250_em485 *em485 = port.rs485_emulation;
  start_tx();
  // Still shifting out: the line stays in send state.
  regs.lsr = UART_LSR_THRE;
  stop_tx();
  KT_EXPECT_TRUE(t, regs.ier & UART_IER_THRI);
  KT_EXPECT_EQ(t, em485->tx_stopped, 0u);
  // Drained: RTS down, the echo dropped, receiving again.
  regs.lsr = UART_LSR_BOTH_EMPTY;
  unsigned int clears = regs.fifo_clears;
  stop_tx();
  KT_EXPECT_FALSE(t, regs.mcr & UART_MCR_RTS);
  KT_EXPECT_EQ(t, regs.fifo_clears, clears + 1);
  KT_EXPECT_EQ(t, regs.ier & (UART_IER_RDI | UART_IER_RLSI | UART_IER_THRI), UART_IER_RDI | UART_IER_RLSI);
  KT_EXPECT_EQ(t, em485->tx_stopped, 1u);
  serial8250_em485_destroy(&port);

  // An after-send delay keeps RTS up until the stop timer fires.
  KT_ASSERT_EQ(t, make_port(SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 0, 3), 0);
  em485 = port.rs485_emulation;
  unsigned long irqs;
  local_irq_save(irqs);  // the stop timer fires only when the test fires it
  start_tx();
  stop_tx();
  KT_EXPECT_TRUE(t, regs.mcr & UART_MCR_RTS);
  KT_EXPECT_TRUE(t, em485->active_timer == &em485->stop_tx_timer);
  // A new transmission before it fires cancels the turn-round.
  start_tx();
  KT_EXPECT_TRUE(t, em485->active_timer == nullptr);
  KT_EXPECT_FALSE(t, hrtimer_is_queued(&em485->stop_tx_timer));
  KT_EXPECT_TRUE(t, regs.mcr & UART_MCR_RTS);
  stop_tx();
  fire(&em485->stop_tx_timer);
  local_irq_restore(irqs);
  KT_EXPECT_FALSE(t, regs.mcr & UART_MCR_RTS);
  KT_EXPECT_EQ(t, em485->tx_stopped, 1u);
  serial8250_em485_destroy(&port);
}

void t_receive_during_transmit(struct ktest *t) {
  KT_ASSERT_EQ(t, make_port(SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX, 0, 0), 0);
  // Receive state with RTS after send: RTS high while listening.
  KT_EXPECT_TRUE(t, regs.mcr & UART_MCR_RTS);
  unsigned int clears = regs.fifo_clears;
  start_tx();
  KT_EXPECT_TRUE(t, regs.ier & UART_IER_RDI);
  KT_EXPECT_FALSE(t, regs.mcr & UART_MCR_RTS);
  stop_tx();
  KT_EXPECT_TRUE(t, regs.ier & UART_IER_RDI);
  KT_EXPECT_TRUE(t, regs.mcr & UART_MCR_RTS);
  KT_EXPECT_EQ(t, regs.fifo_clears, clears);
  serial8250_em485_destroy(&port);
}

// The console cannot wait for timers: it raises RTS, busy-waits the delays
// around the text and drops RTS once the transmitter drained.
void t_console_turns_line(struct ktest *t) {
  constexpr int LINE = 6;
  struct uart_8250 *up = serial8250_get_port(LINE);
  static struct uart_8250 saved;
  saved = *up;
  memset(&regs, 0, sizeof(regs));
  regs.lsr = UART_LSR_BOTH_EMPTY;
  up->uart.reg_read = model_in;
  up->uart.reg_write = model_out;
  up->capabilities = UART_CAP_FIFO;
  up->scratch_marker = 0;
  up->rs485_emulation = nullptr;
  up->rs485_start_tx_hook = serial8250_em485_start_tx;
  up->rs485_stop_tx_hook = serial8250_em485_stop_tx;
  struct rs485_settings rs = {};
  rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
  rs.delay_rts_before_send = 1;
  rs.delay_rts_after_send = 1;
  unsigned long flags;
  spin_lock_irqsave(&up->uart.lock, flags);
  int ret = serial8250_em485_config(&up->uart, nullptr, &rs);
  spin_unlock_irqrestore(&up->uart.lock, flags);
  KT_ASSERT_EQ(t, ret, 0);
  regs.nevents = 0;
  struct console con = serial8250_console;
  con.index = LINE;
  con.write(&con, "hi", 2);
  regs.events[regs.nevents] = 0;
  KT_EXPECT_STREQ(t, regs.events, "Rhir");
  spin_lock_irqsave(&up->uart.lock, flags);
  serial8250_em485_destroy(up);
  spin_unlock_irqrestore(&up->uart.lock, flags);
  *up = saved;
}

// The bus-termination line: requested output low from the device's line
// "rs485-term" and driven by the terminate flag of each configuration; a
// device whose line's chip is not there yet fails with -517 and no line.
void t_termination_line(struct ktest *t) {
  static gpio_test_chip chip;
  memset(&chip, 0, sizeof(chip));
  KT_ASSERT_EQ(t, gpio_test_chip_add(&chip, "kt-rs485-term", 1, -1, nullptr), 0);
  static const struct gpio_lookup_entry entries[] = {{"kt-rs485-term", 0, "rs485-term", 0, 0}, {}};
  static const struct gpio_lookup_entry late_entries[] = {{"kt-rs485-none", 0, "rs485-term", 0, 0}, {}};
  static struct gpio_lookup_table table = {{}, "kt-rs485", entries};
  static struct gpio_lookup_table late = {{}, "kt-rs485-late", late_entries};
  gpiod_add_lookup_table(&table);
  gpiod_add_lookup_table(&late);
  struct platform_device *pdev = platform_device_register_simple("kt-rs485", -1, nullptr, 0);
  struct platform_device *late_dev = platform_device_register_simple("kt-rs485-late", -1, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(pdev) && !IS_ERR(late_dev));
  KT_ASSERT_EQ(t, make_port(0, 0, 0), 0);
  port.uart.dev = &pdev->dev;
  KT_EXPECT_EQ(t, uart_get_rs485_mode(&port.uart), 0);
  KT_EXPECT_TRUE(t, port.uart.rs485_termination_gpio == gpiochip_get_desc(&chip.gc, 0));
  KT_EXPECT_STREQ(t, gpiochip_is_requested(&chip.gc, 0), "rs485-term");
  KT_EXPECT_EQ(t, (int)chip.is_out[0], 1);
  KT_EXPECT_EQ(t, gpio_test_chip_level(&chip, 0), 0);
  static const struct {
    u32 flags;
    int level;
  } steps[] = {{SER_RS485_TERMINATE_BUS, 1}, {0, 0}, {SER_RS485_ENABLED | SER_RS485_TERMINATE_BUS, 1}, {0, 0}};
  for (const auto &st : steps) {
    struct rs485_settings rs = {};
    rs.flags = st.flags;
    unsigned long irqflags;
    spin_lock_irqsave(&port.uart.lock, irqflags);
    int ret = port.uart.rs485_config(&port.uart, nullptr, &rs);
    spin_unlock_irqrestore(&port.uart.lock, irqflags);
    KT_EXPECT_EQ(t, ret, 0);
    KT_EXPECT_EQ(t, gpio_test_chip_level(&chip, 0), st.level);
  }
  port.uart.dev = &late_dev->dev;
  KT_EXPECT_EQ(t, uart_get_rs485_mode(&port.uart), -EPROBE_DEFER);
  KT_EXPECT_TRUE(t, port.uart.rs485_termination_gpio == nullptr);
  platform_device_unregister(late_dev);
  platform_device_unregister(pdev);  // the managed line goes with the device
  KT_EXPECT_TRUE(t, gpiochip_is_requested(&chip.gc, 0) == nullptr);
  gpiod_remove_lookup_table(&late);
  gpiod_remove_lookup_table(&table);
  gpio_test_chip_remove(&chip);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_config_keeps),
    KTEST_CASE(t_console_turns_line),
    KTEST_CASE(t_before_send_delay),
    KTEST_CASE(t_turn_round),
    KTEST_CASE(t_receive_during_transmit),
    KTEST_CASE(t_termination_line),
};

}  // namespace

KTEST_SUITE(serial8250_rs485, cases);
