// The early console: the kernel log on a UART driven directly from an
// address given on the command line ("earlycon="), before any driver runs.
#pragma once

#include "nolvo/console.h"
#include "nolvo/serial_core.h"

// The one early console: its record, the uart used for register access,
// and what the option text gave.
struct earlycon_device {
  struct console *con;
  struct uart port;
  char options[16];  // the line options after the address, up to a blank
  unsigned int baud;
};

// An accepted "earlycon=" name; entries with an empty compatible string
// are tried first.
struct earlycon_id {
  char name[16];
  char compatible[128];
  int (*setup)(struct earlycon_device *device, const char *options);
};

// An empty "earlycon" word was given: the firmware's serial-port table may
// name the console later.
extern bool earlycon_spcr_flag;

// The table entry the value names, with the text after its comma (or null)
// in *options; null when none does.
const struct earlycon_id *earlycon_find(char *value, char **options);
// Sets the device's port, baud and options text from an early-console
// address text: 0, or -EINVAL when it is none.
int earlycon_parse_port(struct earlycon_device *device, char *options);

// The 8250 early console: programs the port (when a baud rate was given)
// and installs the polled write; -ENODEV without an address.
int early_serial8250_setup(struct earlycon_device *device, const char *options);
// Early register access by the port's io type.
unsigned int serial8250_early_in(struct uart *port, int offset);
void serial8250_early_out(struct uart *port, int offset, int value);
