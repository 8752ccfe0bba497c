// Serial consoles: the option text of "console=" and the polled write of a
// console through its uart.
#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "nolvo/errno.h"
#include "nolvo/kstrtox.h"
#include "nolvo/string.h"
#include "nolvo/serial_core.h"
#include "nolvo/tty.h"

#ifndef CS7
// Turns console option text into port settings and writes console output one character at a time.
// uart_parse_options splits the text, uart_set_options applies the values through the driver's
// set_termios, and uart_parse_earlycon handles the access type and address that precede the
// options of an early console.
#define CS7 0x20u
#endif

// Missing parts leave the caller's values alone, so these must hold defaults beforehand; baud is
// written regardless and becomes 0 without leading digits. "9600e7" gives 9600, 'e', 7 and an
// untouched flow.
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
  // Any count other than 7 means eight data bits.
  termios.c_cflag |= bits == 7 ? CS7 : CS8;
  if (parity == 'o' || parity == 'O') termios.c_cflag |= PARENB | PARODD;
  else if (parity == 'e' || parity == 'E') termios.c_cflag |= PARENB;
  if (flow == 'r') termios.c_cflag |= CRTSCTS;
  u->mctrl |= TIOCM_DTR;
  u->ops->set_termios(u, &termios, nullptr);
  if (co) {
    // Copied after set_termios, so that changes the driver made to termios are kept in the
    // console.
    co->cflag = (int)termios.c_cflag;
    co->ispeed = (int)termios.c_ispeed;
    co->ospeed = (int)termios.c_ospeed;
  }
  return 0;
}

void uart_console_write(struct uart *u, const char *s, unsigned int count,
                        void (*putchar)(struct uart *, unsigned char)) {
  for (unsigned int i = 0; i < count; i++, s++) {
    // "ok\n" takes four putchar calls, while count covers the three source bytes.
    if (*s == '\n') putchar(u, '\r');
    putchar(u, (unsigned char)*s);
  }
}

struct tty_driver *uart_console_device(struct console *co, int *index) {
  struct uart_driver_info *drv = (struct uart_driver_info *)co->data;
  *index = co->index;
  return drv->tty_driver;
}

int uart_parse_earlycon(char *p, unsigned char *iotype, resource_size_t *addr, char **options) {
  struct access_prefix {
    const char *text;
    unsigned char io_type;
  };
  static const access_prefix prefixes[] = {
      {"mmio,", UPIO_MEM},     {"mmio16,", UPIO_MEM16},        {"mmio32,", UPIO_MEM32},
      {"mmio32be,", UPIO_MEM32BE}, {"mmio32native,", UPIO_MEM32}, {"io,", UPIO_PORT},
  };
  // "console=uart" without a comma hands the match no text at all.
  if (!p) return -EINVAL;
  const access_prefix *found = nullptr;
  // The comma in each prefix keeps "mmio," from matching "mmio32,0xfe034000".
  for (const access_prefix &a : prefixes) {
    size_t len = strlen(a.text);
    if (!strncmp(p, a.text, len)) {
      found = &a;
      p += len;
      break;
    }
  }
  if (found) *iotype = found->io_type;
  else if (!strncmp(p, "0x", 2)) *iotype = UPIO_MEM;
  else return -EINVAL;
  // Physical addresses have 32 bits here: a larger one would name another place.
  unsigned long long value = simple_strtoull(p, nullptr, 0);
  // *iotype is already written at this point, so the outputs count only when 0 is returned.
  if (value > (resource_size_t)~0u) return -EINVAL;
  *addr = (resource_size_t)value;
  p = strchr(p, ',');
  *options = p ? p + 1 : nullptr;
  return 0;
}
