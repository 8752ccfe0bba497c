// The "ttyS" console: kernel messages written polled through a table port
// with its interrupts masked, its set-up from "console=" options, and the
// match of "uart" plus an early-console address.
#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "nolvo/delay.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/serial_8250.h"
#include "nolvo/string.h"
#include "nolvo/tty.h"
#include "8250.h"

namespace {

void console_putchar(struct uart *u, unsigned char ch) {
  struct uart_8250 *up = up_to_u8250(u);
  serial8250_wait_for_xmitr(up, UART_LSR_THRE);
  serial_out(up, UART_TX, ch);
}

// The port lost power while the console was kept: its line settings come
// back from the console record.
void console_restore(struct uart_8250 *up) {
  struct uart *u = &up->uart;
  struct ktermios termios = {};
  struct console *co = u->cons;
  termios.c_cflag = (unsigned int)co->cflag;
  termios.c_ispeed = (speed_t)co->ispeed;
  termios.c_ospeed = (speed_t)co->ospeed;
  if (!termios.c_cflag && u->state && u->state->port.tty) termios = u->state->port.tty->termios;
  unsigned int baud = serial8250_get_baud_rate(u, &termios, nullptr);
  unsigned int frac;
  unsigned int quot = serial8250_get_divisor(u, baud, &frac);
  if (u->set_divisor) u->set_divisor(u, baud, quot, frac);
  else serial8250_do_set_divisor(u, baud, quot, frac);
  serial_out(up, UART_LCR, up->lcr_shadow);
  serial_out(up, UART_MCR, up->mcr_shadow | UART_MCR_DTR | UART_MCR_RTS);
}

void serial8250_console_write(struct console *co, const char *s, unsigned int count) {
  struct uart_8250 *up = serial8250_get_port(co->index);
  struct uart *u = &up->uart;
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  unsigned int ier = serial_in(up, UART_IER);
  serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
  if (up->scratch_marker && serial_in(up, UART_SCR) != up->scratch_marker) {
    console_restore(up);
    up->scratch_marker = 0;
  }
  // With RS485 emulation the delays are busy-waited: timers cannot run here.
  struct uart_8250_em485 *em485 = up->rs485_emulation;
  if (em485) {
    if (em485->tx_stopped && up->rs485_start_tx_hook) up->rs485_start_tx_hook(up);
    for (u32 ms = u->rs485.delay_rts_before_send; ms; ms--) __udelay(1000);
  }
  uart_console_write(u, s, count, console_putchar);
  serial8250_wait_for_xmitr(up, UART_LSR_BOTH_EMPTY);
  if (em485) {
    for (u32 ms = u->rs485.delay_rts_after_send; ms; ms--) __udelay(1000);
    if (em485->tx_stopped && up->rs485_stop_tx_hook) up->rs485_stop_tx_hook(up);
  }
  serial_out(up, UART_IER, (int)ier);
  if (up->saved_msr) serial8250_modem_status(up);
  spin_unlock_irqrestore(&u->lock, flags);
}

// The baud rate the divisor latch holds now.
unsigned int probe_baud(struct uart_8250 *up) {
  unsigned int lcr = serial_in(up, UART_LCR);
  serial_out(up, UART_LCR, (int)(lcr | UART_LCR_DLAB));
  unsigned int dll = serial_in(up, UART_DLL);
  unsigned int dlm = serial_in(up, UART_DLM);
  serial_out(up, UART_LCR, (int)lcr);
  unsigned int quot = dlm << 8 | dll;
  return quot ? (up->uart.uartclk / 16) / quot : 0;
}

int console_setup_port(struct uart_8250 *up, struct console *co, char *options, bool probe) {
  struct uart *u = &up->uart;
  if (!u->io_port && !u->mapped_base) return -ENODEV;
  int baud = 9600, bits = 8, parity = 'n', flow = 'n';
  if (options) {
    uart_parse_options(options, &baud, &parity, &bits, &flow);
  } else if (probe) {
    unsigned int b = probe_baud(up);
    if (b) baud = (int)b;
  }
  int ret = uart_set_options(u, co, baud, parity, bits, flow);
  if (ret) u->cons = nullptr;
  return ret;
}

int serial8250_console_setup(struct console *co, char *options) {
  if (co->index < 0 || (unsigned int)co->index >= serial8250_ports_in_use()) co->index = 0;
  struct uart_8250 *up = serial8250_get_port(co->index);
  up->uart.cons = co;
  return console_setup_port(up, co, options, false);
}

int serial8250_console_exit(struct console *) { return 0; }

bool same_address(const struct uart *u, u8 io_type, u64 addr) {
  if (u->io_type != io_type) return false;
  switch (io_type) {
  case UPIO_MEM:
  case UPIO_MEM16:
  case UPIO_MEM32:
  case UPIO_MEM32BE: return u->iomem_base == addr;
  case UPIO_PORT: return u->io_port == addr;
  default: return false;
  }
}

int serial8250_console_match(struct console *co, char *name, int, char *options) {
  if (strncmp(name, "uart", 4)) return -ENODEV;
  unsigned char io_type;
  resource_size_t addr;
  char *opts;
  if (uart_parse_earlycon(options, &io_type, &addr, &opts)) return -ENODEV;
  for (unsigned int i = 0; i < serial8250_ports_in_use(); i++) {
    struct uart_8250 *up = serial8250_get_port((int)i);
    if (!same_address(&up->uart, io_type, addr)) continue;
    co->index = (short)i;
    up->uart.cons = co;
    return console_setup_port(up, co, opts, true);
  }
  return -ENODEV;
}

int serial8250_console_init(void) {
  if (nr_uarts == 0) return -ENODEV;
  serial8250_isa_init_ports();
  register_console(&serial8250_console);
  return 0;
}
console_initcall(serial8250_console_init);

} // namespace

struct console serial8250_console = {
    .name = "ttyS",
    .write = serial8250_console_write,
    .read = nullptr,
    .setup = serial8250_console_setup,
    .flags = CON_PRINTBUFFER | CON_ANYTIME,
    .index = -1,
    .cflag = 0,
    .data = &serial8250_reg,
    .next = nullptr,
    .device = uart_console_device,
    .unblank = nullptr,
    .exit = serial8250_console_exit,
    .match = serial8250_console_match,
    .ispeed = 0,
    .ospeed = 0,
};
static_assert((CON_PRINTBUFFER | CON_ANYTIME) == 0x0011);
