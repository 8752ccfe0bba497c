// Internals of the PCI serial driver shared by its board table, its card
// quirks and their tests.
#pragma once
#include "nolvo/pci.h"
#include "nolvo/serial_8250_pci.h"

inline constexpr unsigned int PCI_SERIAL_BOARDS = 120;
extern const struct pciserial_board pci_serial_boards[PCI_SERIAL_BOARDS];
extern const struct pci_id_entry serial_pci_tbl[];
extern struct pci_driver_record serial_pci_driver;

// The first quirk whose ids match the function (the table ends with a
// catch-all entry, so there always is one).
const struct pci_serial_quirk *pciserial_find_quirk(struct pci_dev *dev);
// Fills the ports and the region of `board` from the function's regions
// for generic serial-class devices: 0 or -ENODEV.
int pciserial_guess_board(struct pci_dev *dev, struct pciserial_board *board);
// Places a port at `offset` in region `bar` (mapped for memory regions).
int pciserial_setup_port(struct serial_private *priv, struct uart_8250 *port, unsigned int bar, unsigned int offset,
                         int regshift);
// The placement of UART `idx` from the board record alone.
int pciserial_default_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250 *port,
                            int idx);
// The driver's probe.
int pciserial_probe(struct pci_dev *dev, const struct pci_id_entry *ent);
// Logs `text` with the request for the card's details.
void pciserial_report(struct pci_dev *dev, const char *text);
// The Pericom divisor hook (prescaler and divisor for a baud rate).
void pericom_do_set_divisor(struct uart *u, unsigned int baud, unsigned int quot, unsigned int frac);
