// The 8250 early console: register access by io type without a driver,
// the port set-up from the early options, and the polled write.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/serial_8250.h"
#include "nolvo/serial_earlycon.h"
#include "nolvo/x86/io.h"

unsigned int serial8250_early_in(struct uart *port, int offset) {
  int reg = offset;
  offset <<= port->reg_shift;
  switch (port->io_type) {
  case UPIO_MEM: return readb(port->mapped_base + offset);
  case UPIO_MEM16: return readw(port->mapped_base + offset);
  case UPIO_MEM32: return readl(port->mapped_base + offset);
  case UPIO_MEM32BE: return __builtin_bswap32(readl(port->mapped_base + offset));
  case UPIO_PORT: return inb(port->io_port + offset);
  case UPIO_AU: return port->reg_read(port, reg);
  default: return 0;
  }
}

void serial8250_early_out(struct uart *port, int offset, int value) {
  int reg = offset;
  offset <<= port->reg_shift;
  switch (port->io_type) {
  case UPIO_MEM: writeb((u8)value, port->mapped_base + offset); break;
  case UPIO_MEM16: writew((u16)value, port->mapped_base + offset); break;
  case UPIO_MEM32: writel((u32)value, port->mapped_base + offset); break;
  case UPIO_MEM32BE: writel(__builtin_bswap32((u32)value), port->mapped_base + offset); break;
  case UPIO_PORT: outb((u8)value, port->io_port + offset); break;
  case UPIO_AU: port->reg_write(port, reg, value); break;
  default: break;
  }
}

namespace {

// The wait for the transmitter is bounded as the regular console's is
// (10000 polls 1 us apart): an address with no UART behind it must not
// stop start-up.
void early_putc(struct uart *port, unsigned char c) {
  serial8250_early_out(port, UART_TX, c);
  for (unsigned int polls = 10000; polls; polls--) {
    if ((serial8250_early_in(port, UART_LSR) & UART_LSR_BOTH_EMPTY) == UART_LSR_BOTH_EMPTY) break;
    __udelay(1);
  }
}

void early_serial8250_write(struct console *con, const char *s, unsigned int count) {
  struct earlycon_device *device = (struct earlycon_device *)con->data;
  uart_console_write(&device->port, s, count, early_putc);
}

// 8N1, no interrupts, FIFO off, DTR and RTS, and the divisor for the baud.
void init_port(struct earlycon_device *device) {
  struct uart *port = &device->port;
  serial8250_early_out(port, UART_LCR, UART_LCR_WLEN8);
  unsigned int ier = serial8250_early_in(port, UART_IER);
  serial8250_early_out(port, UART_IER, (int)(ier & UART_IER_UUE));
  serial8250_early_out(port, UART_FCR, 0);
  serial8250_early_out(port, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
  if (port->uartclk) {
    unsigned int step = 16 * device->baud;
    unsigned int divisor = (port->uartclk + step / 2) / step;
    unsigned int lcr = serial8250_early_in(port, UART_LCR);
    serial8250_early_out(port, UART_LCR, (int)(lcr | UART_LCR_DLAB));
    serial8250_early_out(port, UART_DLL, (int)(divisor & 0xff));
    serial8250_early_out(port, UART_DLM, (int)((divisor >> 8) & 0xff));
    serial8250_early_out(port, UART_LCR, (int)(lcr & ~UART_LCR_DLAB));
  }
}

} // namespace

int early_serial8250_setup(struct earlycon_device *device, const char *options) {
  struct uart *port = &device->port;
  if (!port->mapped_base && !port->io_port) return -ENODEV;
  if (!device->baud) {
    // Without a baud rate the firmware set the port up: only mask it.
    unsigned int ier = serial8250_early_in(port, UART_IER);
    serial8250_early_out(port, UART_IER, (int)(ier & UART_IER_UUE));
  } else {
    init_port(device);
  }
  device->con->data = device;
  device->con->write = early_serial8250_write;
  device->con->read = nullptr;
  return 0;
}
