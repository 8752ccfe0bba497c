// 8250-compatible UARTs on PCI cards: the board record that says where a
// card's UARTs sit, the per-function record of the registered lines, and
// the helpers other PCI drivers use to register, suspend and resume the
// UARTs of a function.
#pragma once
#include "nolvo/serial_8250.h"

struct pci_dev;

// Board flags.
enum : unsigned int {
  FL_BASE_MASK = 0x0007,      // the base address region of the first UART
  FL_BASE_BARS = 0x0008,      // each UART has its own region (base + index)
  FL_NOIRQ = 0x0080,          // no interrupt: the ports are polled
  FL_REGION_SZ_CAP = 0x0100,  // the region size caps the number of UARTs
};

struct pciserial_board {
  unsigned int flags;
  unsigned int num_ports;
  unsigned int base_baud;
  unsigned int uart_offset;  // distance between UARTs inside a region
  unsigned int reg_shift;
  unsigned int first_offset;  // offset of UART 0 in its region
};

struct serial_private;

// Card-specific preparation, looked up by the four ids of a function
// (PCI_ANY_ID matches any value).
struct pci_serial_quirk {
  u32 vendor, device, subvendor, subdevice;
  // 0, or an error that refuses the function.
  int (*probe)(struct pci_dev *dev);
  // An error, 0 (the board's port count) or the number of ports.
  int (*init)(struct pci_dev *dev);
  // Places UART `idx` in the template: 0, 1 (no more ports) or an error.
  int (*setup)(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250 *port, int idx);
  void (*exit)(struct pci_dev *dev);
};

// One bound function: its board and the lines of its UARTs.
struct serial_private {
  struct pci_dev *dev;
  unsigned int nr;  // UARTs registered
  const struct pci_serial_quirk *quirk;
  struct pciserial_board board;
  int line[];
};

// Registers the UARTs of a function described by `board`: the record, or an
// error pointer.
struct serial_private *pciserial_init_ports(struct pci_dev *dev, const struct pciserial_board *board);
// Unregisters every line, runs the quirk's exit and frees the record.
void pciserial_remove_ports(struct serial_private *priv);
void pciserial_suspend_ports(struct serial_private *priv);
void pciserial_resume_ports(struct serial_private *priv);
