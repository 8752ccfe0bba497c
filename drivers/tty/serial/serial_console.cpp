// Serial consoles: the option text of "console=" and the polled write of a
// console through its uart.
#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "nolvo/errno.h"
#include "nolvo/kstrtox.h"
#include "nolvo/serial_core.h"
#include "nolvo/tty.h"

#ifndef CS7
#define CS7 0x20u
#endif

void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow) {
  const char *s = options;
  *baud = (int)simple_strtoul(s, nullptr, 10);
  while (*s >= '0' && *s <= '9') s++;
  if (*s) *parity = *s++;
  if (*s) *bits = *s++ - '0';
  if (*s) *flow = *s;
}

int uart_set_options(struct uart *u, struct console *co, int baud, int parity, int bits, int flow) {
  struct ktermios termios = {};
  termios.c_cflag = CREAD | HUPCL | CLOCAL;
  tty_termios_encode_baud_rate(&termios, (speed_t)baud, (speed_t)baud);
  termios.c_cflag |= bits == 7 ? CS7 : CS8;
  if (parity == 'o' || parity == 'O') termios.c_cflag |= PARENB | PARODD;
  else if (parity == 'e' || parity == 'E') termios.c_cflag |= PARENB;
  if (flow == 'r') termios.c_cflag |= CRTSCTS;
  u->mctrl |= TIOCM_DTR;
  u->ops->set_termios(u, &termios, nullptr);
  if (co) {
    co->cflag = (int)termios.c_cflag;
    co->ispeed = (int)termios.c_ispeed;
    co->ospeed = (int)termios.c_ospeed;
  }
  return 0;
}

void uart_console_write(struct uart *u, const char *s, unsigned int count,
                        void (*putchar)(struct uart *, unsigned char)) {
  for (unsigned int i = 0; i < count; i++, s++) {
    if (*s == '\n') putchar(u, '\r');
    putchar(u, (unsigned char)*s);
  }
}

struct tty_driver *uart_console_device(struct console *co, int *index) {
  struct uart_driver_info *drv = (struct uart_driver_info *)co->data;
  *index = co->index;
  return drv->tty_driver;
}

// Smallest form: no early-console address text is understood yet (-EINVAL), so console match finds no port.
int uart_parse_earlycon(char *p, unsigned char *iotype, resource_size_t *addr, char **options) {
  return -EINVAL;
}
