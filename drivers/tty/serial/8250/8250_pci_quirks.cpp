// Card quirks of the PCI serial driver: bridge chips told to pass
// interrupts, port counts read from the card, UARTs at irregular offsets or
// in several regions, other clocks, types and register accessors.  The
// table is searched in order; its last entry matches every function.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/io.h"
#include "nolvo/iomap.h"
#include "nolvo/ioport.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/x86/io.h"
#include "nolvo/serial_8250.h"
#include "nolvo/serial_8250_pci.h"
#include "8250_pcilib.h"

namespace {

// Finds the table entry that fits a PCI function and supplies the callbacks that prepare the card
// and place its UARTs. The init callbacks switch on bridges or read the card, and return a port
// count, 0 or a negative errno; exit callbacks switch off or release what init took. The setup
// callbacks turn a port index into a region, an offset and a register shift, and for most cards
// pass these to pciserial_setup_port or pciserial_default_setup. Little is shared in memory: what
// init writes to bridge registers or configuration space is what setup and exit rely on, so init
// has to run first.
unsigned int base_bar(const struct pciserial_board *board) { return board->flags & FL_BASE_MASK; }
bool has_mem_region(struct pci_dev *dev, int bar) { return pci_resource_flags(dev, bar) & IORESOURCE_MEM; }

// ---- layouts -------------------------------------------------------------------------------------

// Two UARTs per region.
int addidata_apci7800_setup(struct serial_private *priv, const struct pciserial_board *board,
                            struct uart_8250 *port, int idx) {
  unsigned int bar = base_bar(board), offset = board->first_offset;
  // Indices 0 to 5 pair up in three regions, and everything from 6 on shares the fourth. Index 5
  // gives pair 2 and the second slot; index 7 gives pair 3, and 7 - 6 = 1 is the second slot
  // again.
  int pair = idx < 6 ? idx / 2 : 3;
  bar += (unsigned int)pair;
  offset += (unsigned int)(idx - pair * 2) * board->uart_offset;
  return pciserial_setup_port(priv, port, bar, offset, (int)board->reg_shift);
}

// One region for each of the first four UARTs, the rest in region 4, step
// bytes apart.
int four_regions_then_region4(struct serial_private *priv, const struct pciserial_board *board,
                              struct uart_8250 *port, int idx, unsigned int step, int reg_shift) {
  unsigned int bar = base_bar(board), offset = board->first_offset;
  if (idx < 4) {
    bar += (unsigned int)idx;
  } else {
    // Region 4 is absolute here, while the first four UARTs count up from the board's base region.
    // Index 6 lands at first_offset + 2 * step.
    bar = 4;
    offset += (unsigned int)(idx - 4) * step;
  }
  return pciserial_setup_port(priv, port, bar, offset, reg_shift);
}

int afavlab_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250 *port,
                  int idx) {
  return four_regions_then_region4(priv, board, port, idx, board->uart_offset, (int)board->reg_shift);
}

// The Diva cards leave gaps where the remote-management UART sits.
int pci_hp_diva_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250 *port,
                      int idx) {
  unsigned int offset = board->first_offset;
  // The index is first turned into the position on the chip, skipping the gaps, and only then into
  // an offset. pci_hp_diva_init must report counts that agree with these cases.
  switch (priv->dev->subsystem_device) {
  case 0x104b:  // four ports: the fourth is UART 4
    if (idx == 3) idx++;
    break;
  case 0x1282:  // three ports at 0, 2 and 4
    // The second test sees the result of the first: index 1 becomes 2 and stays there, while index
    // 2 becomes 3 and then 4.
    if (idx > 0) idx++;
    if (idx > 2) idx++;
    break;
  }
  // Replaces first_offset for positions above 2. With a uart_offset of 8, position 3 lies at 0x18
  // + 0x18 = 0x30 and position 4 at 0x18 + 0x20 = 0x38.
  if (idx > 2) offset = 0x18;
  offset += (unsigned int)idx * board->uart_offset;
  return pciserial_setup_port(priv, port, base_bar(board), offset, (int)board->reg_shift);
}

// Each UART has a region of its own, numbered by the index. The access type, port type and shift
// are assigned after the helper has run, so they win over whatever it stored; a shift of 2 puts
// the registers four bytes apart.
int ce4100_serial_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250 *port,
                        int idx) {
  int ret = pciserial_setup_port(priv, port, (unsigned int)idx, 0, (int)board->reg_shift);
  struct uart *u = &port->uart;
  u->io_type = UPIO_MEM32;
  u->type = PORT_XSCALE;
  u->flags |= UPF_FIXED_PORT | UPF_FIXED_TYPE;
  u->reg_shift = 2;
  return ret;
}

constexpr unsigned int NI8430_PORTCON = 0x0f, NI8430_PORTCON_TXVR_ENABLE = 0x08;

// Switches the UART's transceiver on before it is registered.
int pci_ni8430_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250 *port,
                     int idx) {
  // An index past the board's count is turned away before anything is mapped, so no register
  // beyond the last UART is written.
  if ((unsigned int)idx >= board->num_ports) return 1;
  unsigned int bar = base_bar(board), offset = board->first_offset + (unsigned int)idx * board->uart_offset;
  // This mapping serves only the one register write and is dropped before the port is set up.
  u8 *p = (u8 *)pci_ioremap_bar(priv->dev, (int)bar);
  if (!p) return -ENOMEM;
  // Read, modify and write, so that the other bits of the port control register keep their values.
  writeb((u8)(readb(p + offset + NI8430_PORTCON) | NI8430_PORTCON_TXVR_ENABLE), p + offset + NI8430_PORTCON);
  iounmap(p);
  return pciserial_setup_port(priv, port, bar, offset, (int)board->reg_shift);
}

// Places a UART either in a region of its own (FL_BASE_BARS) or at a stride within one region, and
// installs the divisor routine that also programs the prescaler. The two wrappers below differ
// only in where index 3 goes.
int pericom_setup_common(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250 *port,
                         int idx, bool four_at_eight) {
  unsigned int bar = base_bar(board), offset = board->first_offset;
  if (board->flags & FL_BASE_BARS)
    bar += (unsigned int)idx;
  else
    offset += (unsigned int)idx * board->uart_offset;
  // The fourth UART sits in the eighth 8-byte slot, 7 * 8 = 0x38. This is assigned rather than
  // added, so it overrides both first_offset and the stride.
  if (four_at_eight && idx == 3) offset = 0x38;
  if (board->flags & FL_REGION_SZ_CAP) {
    resource_size_t len = pci_resource_len(priv->dev, (int)bar);
    // The lengths are unsigned: without the comparison, a region shorter than first_offset would
    // wrap round to a huge room and let every index through.
    resource_size_t room = len > board->first_offset ? len - board->first_offset : 0;
    // A UART takes 8 << reg_shift bytes. With 32 bytes of room and a shift of 0 there is space for
    // 4, so index 4 returns 1 and is not set up.
    if ((resource_size_t)idx >= (room >> (board->reg_shift + 3))) return 1;
  }
  port->uart.set_divisor = pericom_do_set_divisor;
  return pciserial_setup_port(priv, port, bar, offset, (int)board->reg_shift);
}

int pci_pericom_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250 *port,
                      int idx) {
  return pericom_setup_common(priv, board, port, idx, false);
}

int pci_pericom_setup_four_at_eight(struct serial_private *priv, const struct pciserial_board *board,
                                    struct uart_8250 *port, int idx) {
  return pericom_setup_common(priv, board, port, idx, true);
}

// Four UARTs low in region 0 and four more 3 KiB higher.
int sbs_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250 *port, int idx) {
  unsigned int offset = board->first_offset;
  // The upper four keep counting from their own index, so with a uart_offset of 8 index 4 lies at
  // 0x20 + 0xc00 = 0xc20 and not at 0xc00. Indices from 8 on are refused with 1.
  if (idx < 4)
    offset += (unsigned int)idx * board->uart_offset;
  else if (idx < 8)
    offset += (unsigned int)idx * board->uart_offset + 0xc00;
  else
    return 1;
  return pciserial_setup_port(priv, port, 0, offset, (int)board->reg_shift);
}

// Uses a fixed step of 8 bytes and no register shift, whatever the board record says about either;
// only the base region and first_offset come from it.
int pci_siig_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250 *port,
                   int idx) {
  return four_regions_then_region4(priv, board, port, idx, 8, 0);
}

// The first two UARTs have regions 1 and 2 to themselves and the rest share region 4. There the
// offset starts from zero instead of first_offset: index 3 lies at 1 * uart_offset.
int titan_400l_800l_setup(struct serial_private *priv, const struct pciserial_board *board,
                          struct uart_8250 *port, int idx) {
  unsigned int bar, offset = board->first_offset;
  switch (idx) {
  case 0: bar = 1; break;
  case 1: bar = 2; break;
  default:
    bar = 4;
    offset = (unsigned int)(idx - 2) * board->uart_offset;
  }
  return pciserial_setup_port(priv, port, bar, offset, (int)board->reg_shift);
}

// Two UARTs each in regions 0 and 1, then one per region: indices 4 to 7 map to regions 2 to 5.
// The second UART of a pair sits at uart_offset alone, without first_offset.
int pci_timedia_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250 *port,
                      int idx) {
  unsigned int bar = 0, offset = board->first_offset;
  switch (idx) {
  case 0: bar = 0; break;
  case 1: offset = board->uart_offset; bar = 0; break;
  case 2: bar = 1; break;
  case 3: offset = board->uart_offset; bar = 1; break;
  case 4: case 5: case 6: case 7: bar = (unsigned int)idx - 2; break;
  }
  return pciserial_setup_port(priv, port, bar, offset, (int)board->reg_shift);
}

int pci_sunix_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250 *port,
                    int idx) {
  unsigned int bar, offset;
  // Fixing the type keeps the serial core from replacing it with the result of its own probing.
  port->uart.flags |= UPF_FIXED_TYPE;
  port->uart.type = PORT_SUNIX;
  if (idx < 4) {
    bar = 0;
    offset = (unsigned int)idx * board->uart_offset;
  } else {
    bar = 1;
    unsigned int n = (unsigned int)idx - 4;
    // In region 1 the UARTs come in groups of four, with the groups 64 bytes apart. With a
    // uart_offset of 8, index 9 gives n = 5, which is group 1, slot 1: 64 + 8 = 72.
    offset = (n / 4) * 64 + (n % 4) * board->uart_offset;
  }
  return pciserial_setup_port(priv, port, bar, offset, 0);
}

// Cards with subsystem 0x30xx keep UART n in region 3n.
int pci_netmos_9900_setup(struct serial_private *priv, const struct pciserial_board *board,
                          struct uart_8250 *port, int idx) {
  struct pci_dev *dev = priv->dev;
  // Only the high byte of the subsystem ID is compared, so 0x3002 qualifies. Device 0x9865 is kept
  // out even when its subsystem ID fits, and goes by the board record like the remaining cards.
  if (dev->device != 0x9865 && (dev->subsystem_device & 0xff00) == 0x3000)
    return pciserial_setup_port(priv, port, 3 * (unsigned int)idx, 0, (int)board->reg_shift);
  return pciserial_default_setup(priv, board, port, idx);
}

// Takes nothing from the board record: region 2, 8 bytes per UART, no shift.
int pci_plx9050_region2_setup(struct serial_private *priv, const struct pciserial_board *, struct uart_8250 *port,
                              int idx) {
  return pciserial_setup_port(priv, port, 2, (unsigned int)idx * 8, 0);
}

// On four-port cards the last UART sits in the eighth slot: with a uart_offset of 8, index 3 lies
// at 56 rather than 24. Other port counts use the plain stride, and first_offset plays no part.
int pci_moxa_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250 *port,
                   int idx) {
  unsigned int offset = (board->num_ports == 4 && idx == 3) ? 7 * board->uart_offset
                                                            : (unsigned int)idx * board->uart_offset;
  return pciserial_setup_port(priv, port, base_bar(board), offset, 0);
}

int pci_wch_ch353_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250 *port,
                        int idx) {
  port->uart.flags |= UPF_FIXED_TYPE;
  port->uart.type = PORT_16550A;
  return pciserial_default_setup(priv, board, port, idx);
}

// Differs from the CH353 setup only in the fixed port type. Both set it before the common setup
// runs.
int pci_wch_ch38x_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250 *port,
                        int idx) {
  port->uart.flags |= UPF_FIXED_TYPE;
  port->uart.type = PORT_16850;
  return pciserial_default_setup(priv, board, port, idx);
}

// Here the type and flags are assigned after the common setup, so its choices do not survive; its
// result is still what the caller gets.
int pci_brcm_trumanage_setup(struct serial_private *priv, const struct pciserial_board *board,
                             struct uart_8250 *port, int idx) {
  int ret = pciserial_default_setup(priv, board, port, idx);
  port->uart.type = PORT_BRCM_TRUMANAGE;
  port->uart.flags |= UPF_FIXED_PORT | UPF_FIXED_TYPE;
  return ret;
}

// Sets the quirk that makes startup skip its transmit-interrupt test. Used directly by several
// table entries and as the last step of kt_serial_setup.
int skip_tx_en_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250 *port,
                     int idx) {
  port->uart.quirks |= UPQ_NO_TXEN_TEST;
  return pciserial_default_setup(priv, board, port, idx);
}

// The KT UART reads its interrupt enable register as 0 at times: the
// shadow copy is the truth then.
unsigned int kt_serial_in(struct uart *u, int offset) {
  struct uart_8250 *up = up_to_u8250(u);
  unsigned int val;
  // The register number is scaled by reg_shift for either kind of access: register 1 with a shift
  // of 2 is read at base + 4.
  if (u->io_type == UPIO_PORT)
    val = inb((u16)(u->io_port + ((unsigned long)offset << u->reg_shift)));
  else
    val = readb(u->mapped_base + (offset << u->reg_shift));
  // Substituting is harmless when the register really holds 0, because the shadow is then 0 too.
  // This holds only while ier_shadow follows the writes to the register.
  if (offset == UART_IER && val == 0) val = up->ier_shadow;
  return val;
}

// A received break leaves the FIFOs confused: start them afresh.
void kt_handle_break(struct uart *u, int) { serial8250_clear_and_reinit_fifos(up_to_u8250(u)); }

// Installs the read and break hooks before handing over to the common path. UPF_BUG_THRE tells the
// 8250 core not to count on the transmitter-empty interrupt.
int kt_serial_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250 *port,
                    int idx) {
  port->uart.flags |= UPF_BUG_THRE;
  port->uart.reg_read = kt_serial_in;
  port->uart.break_hook = kt_handle_break;
  return skip_tx_en_setup(priv, board, port, idx);
}

// ---- Quatech ---------------------------------------------------------------------------------------

// The option register is the scratch register with LCR 0xbf.
u8 quatech_rqopr(struct uart_8250 *port) {
  u16 base = (u16)port->uart.io_port;
  // LCR is saved and put back around the access, because 0xbf brings other registers to the UART's
  // addresses and also replaces the line format. The base comes from port->uart.io_port, which
  // must be set before any of these Quatech helpers is called.
  u8 lcr = inb(base + UART_LCR);
  outb(0xbf, base + UART_LCR);
  u8 val = inb(base + UART_SCR);
  outb(lcr, base + UART_LCR);
  return val;
}

// Counterpart of quatech_rqopr with the same LCR bracket. The whole register is replaced, so
// callers first read the old value and merge in the bits they want to keep.
void quatech_wqopr(struct uart_8250 *port, u8 val) {
  u16 base = (u16)port->uart.io_port;
  u8 lcr = inb(base + UART_LCR);
  outb(0xbf, base + UART_LCR);
  (void)inb(base + UART_SCR);
  outb(val, base + UART_SCR);
  outb(lcr, base + UART_LCR);
}

// The clock-rate bits (7..6) of the option register read back as the card
// maps them; a card that does not has no selectable clock.
bool quatech_test(struct uart_8250 *port) {
  // Each pair is the value written to bits 7..6 and the value expected back. The mapping is not
  // one to one: writing 0x80 must read as 0x40, and 0xc0 as 0x80, so a plain scratch register that
  // simply echoes the bits fails at the third pair.
  static const u8 wanted[4][2] = {{0x00, 0x00}, {0x40, 0x40}, {0x80, 0x40}, {0xc0, 0x80}};
  u8 qopr = quatech_rqopr(port);
  for (const auto &w : wanted) {
    quatech_wqopr(port, (u8)((qopr & 0x3f) | w[0]));
    if ((quatech_rqopr(port) & 0xc0) != w[1]) return false;
  }
  quatech_wqopr(port, qopr);
  return true;
}

// Finds the UART's input clock by trying which of the two low option bits the card lets go high.
// Cards without a selectable clock get the standard 1843200 Hz.
unsigned int quatech_clock(struct uart_8250 *port) {
  if (!quatech_test(port)) return 1843200;
  u8 qopr = quatech_rqopr(port);
  unsigned int clock = 1843200;
  quatech_wqopr(port, (u8)(qopr & ~0x03));
  // The low bits must first be seen to clear. If they stay set, reading them after the next write
  // would tell nothing, so the standard rate is kept and the old option value written back.
  if (!(quatech_rqopr(port) & 0x03)) {
    quatech_wqopr(port, (u8)(qopr | 0x03));
    // Both bits were asked for and those that stuck select the rate: reading back 2 means 7372800
    // Hz.
    u8 set = quatech_rqopr(port) & 0x03;
    static const unsigned int clocks[4] = {1843200, 3686400, 7372800, 14745600};
    clock = clocks[set];
    // The accepted bits go into the value written back below, so the card keeps running at the
    // rate this function returns.
    if (set) qopr = (u8)((qopr & ~0x03) | set);
  }
  quatech_wqopr(port, qopr);
  return clock;
}

// The mode register sits at MCR while scratch bit 0x10 is set (LCR 0xbf).
bool quatech_has_qmcr(struct uart_8250 *port) {
  u16 base = (u16)port->uart.io_port;
  u8 lcr = inb(base + UART_LCR);
  bool present = false;
  outb(0xbf, base + UART_LCR);
  // Bit 0x20 of the scratch address has to read 1 with LCR at 0xbf and 0 with LCR at 0x80. On a
  // UART where both settings show the same register, the bit cannot differ and the answer is
  // false.
  if (inb(base + UART_SCR) & 0x20) {
    outb(0x80, base + UART_LCR);
    present = !(inb(base + UART_SCR) & 0x20);
  }
  outb(lcr, base + UART_LCR);
  return present;
}

// Reads or writes the mode register through the MCR address. A read returns the register's
// contents, a write returns the value passed in.
u8 quatech_qmcr(struct uart_8250 *port, bool write, u8 value) {
  u16 base = (u16)port->uart.io_port;
  u8 lcr = inb(base + UART_LCR);
  outb(0xbf, base + UART_LCR);
  u8 scr = inb(base + UART_SCR);
  outb((u8)(scr | 0x10), base + UART_SCR);
  if (write)
    outb(value, base + UART_MCR);
  else
    value = inb(base + UART_MCR);
  // Scratch goes back first, while LCR is still 0xbf; once LCR is restored, the same address may
  // reach a different register.
  outb(scr, base + UART_SCR);
  outb(lcr, base + UART_LCR);
  return value;
}

// Writes ones to the mode register and checks whether any bit sticks. The old value is read
// beforehand and restored, so the line driver ends in the mode it started in.
bool quatech_rs422(struct uart_8250 *port) {
  if (!quatech_has_qmcr(port)) return false;
  u8 saved = quatech_qmcr(port, false, 0);
  quatech_qmcr(port, true, 0xff);
  bool rs422 = quatech_qmcr(port, false, 0) != 0;
  quatech_qmcr(port, true, saved);
  return rs422;
}

int pci_quatech_init(struct pci_dev *dev) {
  bool amcc;
  // Sorts the cards into those behind the AMCC bridge, which need it programmed, and those that
  // need nothing. An unknown ID is logged but does not fail the init.
  switch (dev->device) {
  case 0x0010: case 0x0020: case 0x0030: case 0x0050: case 0x0060:
  case 0x0120: case 0x0130: case 0x0140: case 0x0150:
    amcc = true;
    break;
  case 0x0181: case 0x01b1: case 0x01e0: case 0x0170: case 0x0180:
  case 0x0190: case 0x01a0: case 0x01b0: case 0x01c0: case 0x0278:
    amcc = false;
    break;
  default:
    dev_err(&dev->dev, "unknown port type '0x%04X'.\n", dev->device);
    return 0;
  }
  if (amcc) {
    // The AMCC bridge passes interrupts once told to.
    u16 base = (u16)pci_resource_start(dev, 0);
    // A start of 0 means the region has no address, and the port accesses are then left out.
    if (base) {
      outl(inl(base + 0x38) | 0x00002000, base + 0x38);
      u32 tmp = inl(base + 0x3c);
      // Pulses one bit: set, then cleared, with the rest of the register as read. The last write
      // leaves the bit low even if it was high before.
      outl(tmp | 0x01000000, base + 0x3c);
      outl(tmp & ~0x01000000u, base + 0x3c);
    }
  }
  return 0;
}

int pci_quatech_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250 *port,
                      int idx) {
  // This must come first, since quatech_clock and quatech_rs422 talk to the UART through io_port
  // before the common setup has had a chance to fill it in.
  port->uart.io_port = (unsigned long)pci_resource_start(priv->dev, base_bar(board));
  port->uart.uartclk = quatech_clock(port);
  if (quatech_rs422(port))
    dev_warn(&priv->dev->dev, "software control of RS422 features not currently supported.\n");
  return pciserial_default_setup(priv, board, port, idx);
}

// ---- port counts and bridge preparation ------------------------------------------------------------

int pci_hp_diva_init(struct pci_dev *dev) {
  // The counts go with pci_hp_diva_setup: three for 0x1282, whose UARTs sit at 0, 2 and 4, and
  // four for 0x104b. An unlisted card yields 0.
  switch (dev->subsystem_device) {
  case 0x1049: return 3;
  case 0x104a: return 2;
  case 0x104b: return 4;
  case 0x1223: return 3;
  case 0x1226: return 3;
  case 0x1227: return 1;
  case 0x1282: return 3;
  case 0x132a: return 1;
  }
  return 0;
}

// The i960 bridge answers only while its local firmware runs.
int pci_inteli960ni_init(struct pci_dev *dev) {
  // Without bit 0x1000 in the subsystem ID the function is refused, before its configuration space
  // is read.
  if (!(dev->subsystem_device & 0x1000)) return -ENODEV;
  u32 hwres;
  pci_read_config_dword(dev, 0x44, &hwres);
  if (hwres == 0x00001000) return -ENODEV;
  return 0;
}

constexpr unsigned int ITE_887x_IOSIZE = 32;
constexpr int ITE_887x_POSIO0 = 0x60, ITE_887x_POSIO1 = 0x64, ITE_887x_INTCBAR = 0x78, ITE_887x_UARTBAR = 0x7c,
              ITE_887x_PS0BAR = 0x10, ITE_887x_MISCR = 0x9c;

// Tries fixed I/O addresses for the interrupt controller until one can be reserved and answers,
// reads the chip variant there, then routes each UART's address and interrupt through
// configuration space. On success the chosen I/O range stays reserved until pci_ite887x_exit.
int pci_ite887x_init(struct pci_dev *dev) {
  static const u16 inta_addr[] = {0x2a0, 0x2c0, 0x220, 0x240, 0x1e0, 0x200, 0x280};
  u16 base = 0;
  for (u16 addr : inta_addr) {
    // An address already taken by another driver is passed over, and nothing is programmed for it.
    if (!request_region(addr, ITE_887x_IOSIZE, "ite887x")) continue;
    // Decode the interrupt controller's window at this base.
    pci_write_config_dword(dev, ITE_887x_POSIO0, 0xe5000000u | addr);
    pci_write_config_dword(dev, ITE_887x_INTCBAR, addr);
    // A port that no device decodes reads as 0xff, so any other value means that the chip now
    // answers here. Otherwise the range is released before the next try.
    if (inb(addr) != 0xff) {
      base = addr;
      break;
    }
    release_region(addr, ITE_887x_IOSIZE);
  }
  if (!base) {
    dev_err(&dev->dev, "could not find iobase\n");
    return -ENODEV;
  }
  int ret;
  switch (inb(base + 0x18) & 0x0f) {
  case 0x2: case 0xa: ret = 0; break;  // parallel ports only
  case 0xe: ret = 2; break;
  case 0x6: ret = 1; break;
  case 0x8: ret = 2; break;
  default:
    pciserial_report(dev, "Unknown ITE887x");
    ret = -ENODEV;
  }
  for (int i = 0; i < ret; i++) {
    u32 bar, uartbar, miscr;
    // UART 0 takes its address from the register at 0x14 and UART 1 from the one at 0x18; the one
    // at 0x10 is passed over.
    pci_read_config_dword(dev, ITE_887x_PS0BAR + 4 * (i + 1), &bar);
    u32 ioport = bar & 0xff00;
    pci_write_config_dword(dev, ITE_887x_POSIO1 + 4 * i, 0xe3000000u | ioport);
    pci_read_config_dword(dev, ITE_887x_UARTBAR, &uartbar);
    // The register holds one 16-bit address per UART, the first in the low half. For UART 1 at
    // 0xd000 the upper half is cleared and 0xd0000000 put in, leaving UART 0's half alone.
    uartbar = (uartbar & ~(0xffffu << (16 * i))) | (ioport << (16 * i));
    pci_write_config_dword(dev, ITE_887x_UARTBAR, uartbar);
    pci_read_config_dword(dev, ITE_887x_MISCR, &miscr);
    // UART 0 clears bits 15..12 and sets bit 23; UART 1 clears bits 11..8 and sets bit 22.
    miscr &= ~(0xfu << (12 - 4 * i));  // no interrupt routing of its own
    miscr |= 1u << (23 - i);            // the UART's interrupt goes to the function's line
    pci_write_config_dword(dev, ITE_887x_MISCR, miscr);
  }
  // The reservation is kept only when at least one UART was found.
  if (ret <= 0) release_region(base, ITE_887x_IOSIZE);
  return ret;
}

// The base address is not kept in memory: it is recovered from the low 16 bits of the register
// into which init wrote 0xe5000000 | addr. Anything else writing that register would make this
// release the wrong range.
void pci_ite887x_exit(struct pci_dev *dev) {
  u32 ioport;
  pci_read_config_dword(dev, ITE_887x_POSIO0, &ioport);
  release_region(ioport & 0xffff, ITE_887x_IOSIZE);
}

constexpr unsigned int NI8420_INT_ENABLE_REG = 0x38, NI8420_INT_ENABLE_BIT = 0x2000;

// Common body of the NI8420 init and exit. A card without memory in region 0 counts as success,
// with a message only when the caller asks for one; failing to map the region is -ENOMEM.
int ni8420_switch(struct pci_dev *dev, bool on, bool report) {
  if (!has_mem_region(dev, 0)) {
    if (report) pciserial_report(dev, "no memory in bar");
    return 0;
  }
  u8 *p = (u8 *)pci_ioremap_bar(dev, 0);
  if (!p) return -ENOMEM;
  u32 val = readl(p + NI8420_INT_ENABLE_REG);
  // Only the enable bit changes. The read that follows pushes the posted write out to the card
  // before the mapping goes away.
  writel(on ? (val | NI8420_INT_ENABLE_BIT) : (val & ~NI8420_INT_ENABLE_BIT), p + NI8420_INT_ENABLE_REG);
  (void)readl(p + NI8420_INT_ENABLE_REG);
  iounmap(p);
  return 0;
}
int pci_ni8420_init(struct pci_dev *dev) { return ni8420_switch(dev, true, true); }
void pci_ni8420_exit(struct pci_dev *dev) { ni8420_switch(dev, false, false); }

constexpr unsigned int MITE_IOWBSR1 = 0xc4, MITE_IOWBSR1_WSIZE = 0x0a, MITE_IOWBSR1_WIN_OFFSET = 0x800,
                       MITE_IOWBSR1_WENAB = 0x80, MITE_LCIMR1 = 0x08, MITE_LCIMR2 = 0x10,
                       MITE_IOWCR1 = 0xf4, MITE_IOWCR1_RAMSEL_MASK = 0x1, MITE_LCIMR1_IO_IE_0 = 0x01000000,
                       MITE_LCIMR2_SET_CPU_IE = 0x80000000, MITE_LCIMR2_CLR_CPU_IE = 0x40000000;

int pci_ni8430_init(struct pci_dev *dev) {
  if (!has_mem_region(dev, 0)) {
    pciserial_report(dev, "no memory in bar");
    return 0;
  }
  u8 *p = (u8 *)pci_ioremap_bar(dev, 0);
  if (!p) return -ENOMEM;
  // Open the window onto the UARTs, select it, and let the UARTs interrupt.
  struct pci_bus_region region;
  // The bridge has to be given the address as seen on the PCI bus, which on some platforms differs
  // from the CPU address held in the resource.
  pcibios_resource_to_bus(dev->bus, &region, &dev->resource[0]);
  // The low byte of the address is masked off to make room for the enable and size bits. A bus
  // address of 0xf0000000 gives 0xf0000800 | 0x80 | 0x0a = 0xf000088a.
  u32 window = ((u32)(region.start + MITE_IOWBSR1_WIN_OFFSET) & 0xffffff00u) | MITE_IOWBSR1_WENAB |
               MITE_IOWBSR1_WSIZE;
  writel(window, p + MITE_IOWBSR1);
  writel(readl(p + MITE_IOWCR1) & ~MITE_IOWCR1_RAMSEL_MASK, p + MITE_IOWCR1);
  writel(MITE_LCIMR1_IO_IE_0, p + MITE_LCIMR1);
  // Setting and clearing the CPU interrupt use separate bits of this register, so neither init nor
  // exit has to read it first.
  writel(MITE_LCIMR2_SET_CPU_IE, p + MITE_LCIMR2);
  iounmap(p);
  return 0;
}

// Turns off the interrupt towards the CPU and leaves the window open. With no memory region or no
// mapping it quietly does nothing.
void pci_ni8430_exit(struct pci_dev *dev) {
  if (!has_mem_region(dev, 0)) return;
  u8 *p = (u8 *)pci_ioremap_bar(dev, 0);
  if (!p) return;
  writel(MITE_LCIMR2_CLR_CPU_IE, p + MITE_LCIMR2);
  iounmap(p);
}

constexpr unsigned int PLX9050_INTCSR = 0x4c;

// Overwrites the whole interrupt control register, so the value passed in has to be complete.
// Mapping 0x80 bytes is enough to reach 0x4c. As with the NI8420, a missing memory region counts
// as success.
int plx9050_write_intcsr(struct pci_dev *dev, u32 value, bool report) {
  if (!has_mem_region(dev, 0)) {
    if (report) pciserial_report(dev, "no memory in bar 0");
    return 0;
  }
  u8 *p = (u8 *)ioremap(pci_resource_start(dev, 0), 0x80);
  if (!p) return -ENOMEM;
  writel(value, p + PLX9050_INTCSR);
  (void)readl(p + PLX9050_INTCSR);
  iounmap(p);
  return 0;
}

int pci_plx9050_init(struct pci_dev *dev) {
  // The vendor test comes first. Of the cards in the table, 0x14d4 and subsystem vendor 0xd84d get
  // 0x43, device 0x106a gets 0x5b, and subsystem vendor 0x11a9 keeps 0x41.
  u32 irq_config = 0x41;
  if (dev->vendor == 0x14d4 || dev->subsystem_vendor == 0xd84d)
    irq_config = 0x43;
  else if (dev->vendor == 0x10b5 && dev->device == 0x106a)
    irq_config = 0x5b;
  return plx9050_write_intcsr(dev, irq_config, true);
}
void pci_plx9050_exit(struct pci_dev *dev) { plx9050_write_intcsr(dev, 0, false); }

constexpr unsigned int OCT_REG_CR_OFF = 0x500;

// Starting holds the chip in reset for 50 microseconds, releases it and only then enables
// interrupts. Stopping writes 0, which takes away the interrupt enable bit set here.
int sbs_write_control(struct pci_dev *dev, bool start) {
  u8 *p = (u8 *)pci_ioremap_bar(dev, 0);
  if (!p) return -ENOMEM;
  if (start) {
    writeb(0x10, p + OCT_REG_CR_OFF);  // reset
    __udelay(50);
    writeb(0x00, p + OCT_REG_CR_OFF);
    writeb(0x04, p + OCT_REG_CR_OFF);  // interrupts on
  } else {
    writeb(0x00, p + OCT_REG_CR_OFF);
  }
  iounmap(p);
  return 0;
}
int sbs_init(struct pci_dev *dev) { return sbs_write_control(dev, true); }
void sbs_exit(struct pci_dev *dev) { sbs_write_control(dev, false); }

int pci_siig_init(struct pci_dev *dev) {
  // The high byte of the device ID tells the two families apart. One is set up through a memory
  // register, the other through configuration space, and any other ID is refused with -ENODEV.
  unsigned int type = dev->device & 0xff00;
  if (type == 0x1000) {
    u8 *p = (u8 *)ioremap(pci_resource_start(dev, 0), 0x80);
    if (!p) return -ENOMEM;
    // Each mask clears a single bit: bit 2 by default, bit 5 for devices 0x1000 to 0x1007 and bit
    // 11 for 0x1030 to 0x1037. Comparing with 0xfff8 ignores the low three bits and so covers
    // eight IDs at once.
    u16 mask = 0xfffb;
    if ((dev->device & 0xfff8) == 0x1000)
      mask = 0xffdf;
    else if ((dev->device & 0xfff8) == 0x1030)
      mask = 0xf7ff;
    writew((u16)(readw(p + 0x28) & mask), p + 0x28);
    (void)readw(p + 0x28);
    iounmap(p);
    return 0;
  }
  if (type == 0x2000) {
    u8 data;
    pci_read_config_byte(dev, 0x6f, &data);
    pci_write_config_byte(dev, 0x6f, (u8)(data & ~0x10));
    // These two ranges of four IDs need the same bit cleared in a second configuration byte.
    if ((dev->device >= 0x2030 && dev->device <= 0x2033) || (dev->device >= 0x2060 && dev->device <= 0x2063)) {
      pci_read_config_byte(dev, 0x73, &data);
      pci_write_config_byte(dev, 0x73, (u8)(data & ~0x10));
    }
    return 0;
  }
  pciserial_report(dev, "Unknown SIIG card");
  return -ENODEV;
}

// Timedia cards with a parallel port belong to the combined driver.
int pci_timedia_probe(struct pci_dev *dev) {
  // The second-lowest hex digit of the subsystem ID decides: 0x4078 has a 7 there and is refused,
  // 0x4065 has a 6 and passes.
  if ((dev->subsystem_device & 0x00f0) >= 0x70) {
    dev_info(&dev->dev, "ignoring Timedia subdevice %04x for parport_serial\n", dev->subsystem_device);
    return -ENODEV;
  }
  return 0;
}

// Looks the subsystem ID up in four lists, one for each port count. An ID found in none of them
// returns 0, which is not an error.
int pci_timedia_init(struct pci_dev *dev) {
  static const u16 one[] = {0x4025, 0x4027, 0x4028, 0x5025, 0x5027};
  static const u16 two[] = {0x0002, 0x4036, 0x4037, 0x4038, 0x4078, 0x4079, 0x4085, 0x4088, 0x4089, 0x5037,
                            0x5078, 0x5079, 0x5085, 0x6079, 0x7079, 0x8079, 0x8137, 0x8138, 0x8237, 0x8238,
                            0x9079, 0x9137, 0x9138, 0x9237, 0x9238, 0xa079, 0xb079, 0xc079, 0xd079};
  static const u16 four[] = {0x4055, 0x4056, 0x4095, 0x4096, 0x5056, 0x8156, 0x8157, 0x8256,
                             0x8257, 0x9056, 0x9156, 0x9157, 0x9158, 0x9159, 0x9256, 0x9257,
                             0xa056, 0xa157, 0xa158, 0xa159, 0xb056, 0xb157};
  static const u16 eight[] = {0x4065, 0x4066, 0x5065, 0x5066, 0x8166, 0x9066,
                              0x9166, 0x9167, 0x9168, 0xa066, 0xa167, 0xa168};
  struct group {
    const u16 *ids;
    unsigned int n;
    int ports;
  };
  const group groups[] = {{one, ARRAY_SIZE(one), 1}, {two, ARRAY_SIZE(two), 2},
                          {four, ARRAY_SIZE(four), 4}, {eight, ARRAY_SIZE(eight), 8}};
  for (const group &g : groups)
    for (unsigned int i = 0; i < g.n; i++)
      if (g.ids[i] == dev->subsystem_device) return g.ports;
  return 0;
}

// The Xircom card's UART needs time after power-up.
int pci_xircom_init(struct pci_dev *) {
  // Sleeps, so this may run only in process context.
  msleep(100);
  return 0;
}

// The count depends on the programming interface, the low byte of the class code: 2 means a single
// UART, 0 on device 0x9900 means that the subsystem ID holds the count. What remains is reported
// and gives 0, which pci_netmos_init turns into -ENODEV.
int pci_netmos_9900_numports(struct pci_dev *dev) {
  unsigned int pi = dev->class_code & 0xff;
  if (pi == 2) return 1;
  if (pi == 0 && dev->device == 0x9900) {
    unsigned int sub_serports = dev->subsystem_device & 0xf;
    if (sub_serports > 0) return (int)sub_serports;
    dev_err(&dev->dev, "NetMos/Mostech serial driver ignoring port on ambiguous config.\n");
    return 0;
  }
  pciserial_report(dev, "unknown NetMos/Mostech program interface");
  return 0;
}

int pci_netmos_init(struct pci_dev *dev) {
  // By default the lowest hex digit of the subsystem ID is the number of UARTs: 0x0012 means two.
  int num_serial = dev->subsystem_device & 0xf;
  // These cards return 0 early, ahead of the check below that would reject a count of 0.
  if (dev->device == 0x9901 || dev->device == 0x9865) return 0;
  if (dev->subsystem_vendor == 0x1014 && dev->subsystem_device == 0x0299) return 0;
  switch (dev->device) {
  case 0x9904: case 0x9912: case 0x9922: case 0x9900:
    num_serial = pci_netmos_9900_numports(dev);
    break;
  }
  if (num_serial == 0) {
    pciserial_report(dev, "unknown NetMos/Mostech device");
    return -ENODEV;
  }
  return num_serial;
}

// Tornado chips tell their UART count in region 0.
int pci_oxsemi_tornado_init(struct pci_dev *dev) {
  // Only part of each vendor's device range is read for a count: 0xcxxx for 0x1415 and 0xexxx for
  // 0x7401. Devices of other vendors sent here by the table go straight to the read.
  if (dev->vendor == 0x1415 && (dev->device & 0xf000) != 0xc000) return 0;
  if (dev->vendor == 0x7401 && (dev->device & 0xf000) != 0xe000) return 0;
  // Five bytes cover the identification word at 0 and the count byte at 4. pci_iomap accepts
  // either an I/O or a memory region, hence the ioread calls.
  void *p = pci_iomap(dev, 0, 5);
  if (!p) return -ENOMEM;
  int ports = 0;
  // The count byte is believed only behind the expected identification word; otherwise the result
  // is 0.
  if (ioread32(p) == 0x07000200) ports = ioread8((u8 *)p + 4);
  pci_iounmap(dev, p);
  return ports;
}

int pci_eg20t_init(struct pci_dev *) { return 0; }

constexpr unsigned int CH384_XINT_ENABLE_REG = 0xeb, CH384_XINT_ENABLE_BIT = 0x02;

// Accepts the one device that has this enable register, and writes to it through region 0 as an
// I/O port. The count of 8 is fixed rather than read from the card.
int pci_wch_ch38x_init(struct pci_dev *dev) {
  if (dev->device != 0x3853) return -EINVAL;
  outb(CH384_XINT_ENABLE_BIT, (u16)(pci_resource_start(dev, 0) + CH384_XINT_ENABLE_REG));
  return 8;
}
void pci_wch_ch38x_exit(struct pci_dev *dev) {
  outb(0x00, (u16)(pci_resource_start(dev, 0) + CH384_XINT_ENABLE_REG));
}

// ---- Fintek ------------------------------------------------------------------------------------------

constexpr u8 FINTEK_RTS_CONTROL_BY_HW = 0x10, FINTEK_RTS_INVERT = 0x20;

// Applies an RS485 request to the port's mode byte in configuration space and hands back through
// the same structure what took effect. Each port has an 8-byte block from 0x40 on, with the mode
// byte last: port 2 uses 0x40 + 16 + 7 = 0x57.
int pci_fintek_rs485_config(struct uart *u, struct ktermios *, struct rs485_settings *rs485) {
  struct pci_dev *dev = to_pci_dev(u->dev);
  // The index was stored by pci_fintek_setup, so this hook depends on private_data still pointing
  // at that byte.
  u8 index = *(u8 *)u->private_data;
  u8 setting;
  pci_read_config_byte(dev, 0x40 + 8 * index + 7, &setting);
  // A null request reapplies the settings already stored in the port. A request without the enable
  // flag is wiped whole, so no stale flag or delay is reported back.
  if (!rs485)
    rs485 = &u->rs485;
  else if (rs485->flags & SER_RS485_ENABLED)
    memset(rs485->padding, 0, sizeof(rs485->padding));
  else
    memset(rs485, 0, sizeof(*rs485));
  // Flags other than these two are dropped, which lets the caller see that they were not honoured.
  rs485->flags &= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
  if (rs485->flags & SER_RS485_ENABLED) {
    setting |= FINTEK_RTS_CONTROL_BY_HW;
    // RTS is driven low while sending unless it is to go high; a stale
    // inversion from an earlier setting does not stay.
    if (rs485->flags & SER_RS485_RTS_ON_SEND)
      setting &= (u8)~FINTEK_RTS_INVERT;
    else
      setting |= FINTEK_RTS_INVERT;
    // No delay is programmed into the card, so the settings report none.
    rs485->delay_rts_after_send = 0;
    rs485->delay_rts_before_send = 0;
  } else {
    setting &= (u8)~(FINTEK_RTS_CONTROL_BY_HW | FINTEK_RTS_INVERT);
  }
  pci_write_config_byte(dev, 0x40 + 8 * index + 7, setting);
  // Skipped when the stored settings themselves were the input, as there is nothing to copy then.
  if (rs485 != &u->rs485) u->rs485 = *rs485;
  return 0;
}

// Fills in the port by itself, without the common setup helper. The port's address comes from its
// configuration block, where pci_fintek_init put it, so init must have run.
int pci_fintek_setup(struct serial_private *priv, const struct pciserial_board *, struct uart_8250 *port,
                     int idx) {
  struct pci_dev *dev = priv->dev;
  // Device-managed memory: it is freed with the device's other resources and needs no exit
  // callback.
  u8 *data = (u8 *)devm_kzalloc(&dev->dev, sizeof(u8), GFP_KERNEL);
  if (!data) return -ENOMEM;
  u16 iobase;
  pci_read_config_word(dev, 0x40 + 8 * idx + 4, &iobase);
  *data = (u8)idx;
  port->uart.io_port = iobase;
  port->uart.io_type = UPIO_PORT;
  port->uart.iomem_base = 0;
  port->uart.mapped_base = nullptr;
  port->uart.reg_shift = 0;
  port->uart.rs485_config = pci_fintek_rs485_config;
  port->uart.private_data = data;
  return 0;
}

int pci_fintek_init(struct pci_dev *dev) {
  // Regions 3 to 5 must all be I/O, because the ports are spread over them four to a region.
  for (int bar = 3; bar <= 5; bar++)
    if (!(pci_resource_flags(dev, bar) & IORESOURCE_IO)) return -ENODEV;
  int max_port;
  switch (dev->device) {
  // The low byte gives the count directly for 4 and 8. For 0x1112 it would be 0x12, or 18, so that
  // device has a case of its own.
  case 0x1104: case 0x1108: max_port = dev->device & 0xff; break;
  case 0x1112: max_port = 12; break;
  default: return -EINVAL;
  }
  // Driver data is still null during the first probe, which is how this tells it from a later call
  // on the same device.
  bool first_probe = !dev_get_drvdata(&dev->dev);
  for (int i = 0; i < max_port; i++) {
    int config_base = 0x40 + 0x08 * i;
    // Regions are used from the top down: ports 0 to 3 in region 5, 4 to 7 in region 4, 8 to 11 in
    // region 3. Port 6 lies at the start of region 4 plus 2 * 8 = 16; the mask aligns the start to
    // the 32 bytes that four ports need.
    u32 iobase = ((u32)pci_resource_start(dev, 5 - i / 4) & 0xffffffe0u) + (u32)(i % 4) * 8;
    pci_write_config_byte(dev, config_base + 0x00, 0x01);  // UART on
    pci_write_config_byte(dev, config_base + 0x01, 0x33);  // 128-byte FIFO, threshold 8x
    pci_write_config_byte(dev, config_base + 0x04, (u8)(iobase & 0xff));
    pci_write_config_byte(dev, config_base + 0x05, (u8)((iobase >> 8) & 0xff));
    pci_write_config_byte(dev, config_base + 0x06, (u8)dev->irq);
    // RS232 on the first probe only: a resume keeps the mode set since.
    if (first_probe) pci_write_config_byte(dev, config_base + 0x07, 0x01);
  }
  return max_port;
}

struct f815xxa_data {
  // Keeps a register write and its flushing read together. Setup allocates one structure per port,
  // so ports do not wait for each other.
  spinlock_t lock;
  int idx;
};

// Reading the scratch register after each write flushes posted writes.
void f815xxa_mem_serial_out(struct uart *u, int offset, int value) {
  struct f815xxa_data *data = (struct f815xxa_data *)u->private_data;
  unsigned long flags;
  // Interrupts are off while the lock is held, so an interrupt handler writing to the same UART on
  // this CPU cannot deadlock on it.
  spin_lock_irqsave(&data->lock, flags);
  writeb((u8)value, u->mapped_base + (offset << u->reg_shift));
  (void)readb(u->mapped_base + (UART_SCR << u->reg_shift));
  spin_unlock_irqrestore(&data->lock, flags);
}

// Describes a memory-mapped port without mapping it. UPF_IOREMAP with a null mapped_base leaves
// the mapping of iomem_base to the serial core. UARTs are 8 bytes apart, so index 3 lies at region
// start + 24.
int pci_fintek_f815xxa_setup(struct serial_private *priv, const struct pciserial_board *, struct uart_8250 *port,
                             int idx) {
  struct pci_dev *dev = priv->dev;
  struct f815xxa_data *data = (struct f815xxa_data *)devm_kzalloc(&dev->dev, sizeof(*data), GFP_KERNEL);
  if (!data) return -ENOMEM;
  spin_lock_init(&data->lock);
  data->idx = idx;
  struct uart *u = &port->uart;
  u->io_type = UPIO_MEM;
  u->io_port = 0;
  u->flags |= UPF_IOREMAP;
  u->mapped_base = nullptr;
  u->iomem_base = pci_resource_start(dev, 0) + 8 * (unsigned int)idx;
  // Writes need the flushing version above; reads keep the default accessor.
  u->reg_write = f815xxa_mem_serial_out;
  u->private_data = data;
  return 0;
}

int pci_fintek_f815xxa_init(struct pci_dev *dev) {
  if (!has_mem_region(dev, 0)) return -ENODEV;
  int max_port;
  switch (dev->device) {
  case 0x1204: case 0x1208: max_port = dev->device & 0xff; break;
  case 0x1212: max_port = 12; break;
  default: return -EINVAL;
  }
  // These registers lie above 0xff, so they can be reached only where extended configuration space
  // is available.
  pci_write_config_byte(dev, 0x209, 0x40);  // memory decoding
  for (int i = 0; i < max_port; i++) {
    // One 8-byte block per port from 0x2a0 on: port 2 is switched on at 0x2b0 and its FIFO byte is
    // at 0x2b1.
    pci_write_config_byte(dev, 0x2a1 + 8 * i, 0x33);
    pci_write_config_byte(dev, 0x2a0 + 8 * i, 0x01);
  }
  return max_port;
}

// ---- the table -------------------------------------------------------------------------------------

constexpr u32 ANY = PCI_ANY_ID;
// Initialises by position, so the arguments must stay in the order of the fields of struct
// pci_serial_quirk. An absent callback is a null pointer.
#define QUIRK(v, d, sv, sd, probe, init, setup, exit) {(v), (d), (sv), (sd), (probe), (init), (setup), (exit)}
#define LAYOUT(v, d, setup) QUIRK(v, d, ANY, ANY, nullptr, nullptr, setup, nullptr)
#define DEFAULT pciserial_default_setup

// The first match wins, so an entry for one device has to stand above the catch-all of its vendor.
// Device 0xd2b0 of vendor 0x1093 gets the NI8420 callbacks because that line precedes the vendor's
// ANY line, which would otherwise give it the NI8430 ones. New entries go above the final line.
const struct pci_serial_quirk pci_serial_quirks[] = {
    LAYOUT(0x10e8, 0x818e, addidata_apci7800_setup),
    LAYOUT(0x14db, ANY, afavlab_setup),
    QUIRK(0x103c, 0x1048, ANY, ANY, nullptr, pci_hp_diva_init, pci_hp_diva_setup, nullptr),
    LAYOUT(0x1590, 0x037e, pci_hp_diva_setup),
    QUIRK(0x8086, 0x1960, 0xe4bf, ANY, nullptr, pci_inteli960ni_init, DEFAULT, nullptr),
    LAYOUT(0x8086, 0x1062, skip_tx_en_setup),
    LAYOUT(0x8086, 0x108f, skip_tx_en_setup),
    LAYOUT(0x8086, 0x1085, skip_tx_en_setup),
    LAYOUT(0x8086, 0x2e66, ce4100_serial_setup),
    LAYOUT(0x8086, 0x1d3d, kt_serial_setup),
    QUIRK(0x1283, 0x8872, ANY, ANY, nullptr, pci_ite887x_init, DEFAULT, pci_ite887x_exit),
#define NI8420(d) QUIRK(0x1093, d, ANY, ANY, nullptr, pci_ni8420_init, DEFAULT, pci_ni8420_exit)
    NI8420(0xd2b0), NI8420(0xd150), NI8420(0xd140), NI8420(0xd130), NI8420(0xd270), NI8420(0xd250),
    NI8420(0xd1f1), NI8420(0xd1f0), NI8420(0xd1e0), NI8420(0xd1d0), NI8420(0xd1a0), NI8420(0xd190),
#undef NI8420
    QUIRK(0x1093, ANY, ANY, ANY, nullptr, pci_ni8430_init, pci_ni8430_setup, pci_ni8430_exit),
    QUIRK(0x135c, ANY, ANY, ANY, nullptr, pci_quatech_init, pci_quatech_setup, nullptr),
    QUIRK(0x14d4, 0x0400, ANY, ANY, nullptr, pci_plx9050_init, DEFAULT, pci_plx9050_exit),
    QUIRK(0x14d4, 0x0402, ANY, ANY, nullptr, pci_plx9050_init, DEFAULT, pci_plx9050_exit),
    LAYOUT(0x12d8, 0x7954, pci_pericom_setup_four_at_eight),
    QUIRK(0x10b5, 0x9050, 0xd84d, 0x4055, nullptr, pci_plx9050_init, DEFAULT, pci_plx9050_exit),
    QUIRK(0x10b5, 0x9050, 0x11a9, 0x5334, nullptr, pci_plx9050_init, DEFAULT, pci_plx9050_exit),
    QUIRK(0x10b5, 0x106a, 0x10b5, 0x106a, nullptr, pci_plx9050_init, DEFAULT, pci_plx9050_exit),
#define ACCES(d) LAYOUT(0x494f, d, pci_pericom_setup_four_at_eight)
    ACCES(0x105c), ACCES(0x105e), ACCES(0x1099), ACCES(0x109b), ACCES(0x10da), ACCES(0x10dc), ACCES(0x1118),
    ACCES(0x1119), ACCES(0x1198), ACCES(0x115a), ACCES(0x1199), ACCES(0x105a), ACCES(0x105b), ACCES(0x1098),
    ACCES(0x10d9), ACCES(0x11d8),
#undef ACCES
    LAYOUT(0x494f, ANY, pci_pericom_setup),
#define SBS(sd) QUIRK(0x124b, 0x0001, 0x124b, sd, nullptr, sbs_init, sbs_setup, sbs_exit)
    SBS(0x0108), SBS(0x0208), SBS(0x0308), SBS(0x0408),
#undef SBS
    QUIRK(0x131f, ANY, ANY, ANY, nullptr, pci_siig_init, pci_siig_setup, nullptr),
    LAYOUT(0x14d2, 0x8040, titan_400l_800l_setup),
    LAYOUT(0x14d2, 0x8080, titan_400l_800l_setup),
    QUIRK(0x1409, 0x7168, 0x1409, ANY, pci_timedia_probe, pci_timedia_init, pci_timedia_setup, nullptr),
    LAYOUT(0x1409, ANY, pci_timedia_setup),
    QUIRK(0x1fd4, 0x1999, 0x1fd4, ANY, nullptr, nullptr, pci_sunix_setup, nullptr),
    QUIRK(0x115d, 0x0103, ANY, ANY, nullptr, pci_xircom_init, DEFAULT, nullptr),
    QUIRK(0x9710, ANY, ANY, ANY, nullptr, pci_netmos_init, pci_netmos_9900_setup, nullptr),
    QUIRK(0x7401, ANY, ANY, ANY, nullptr, pci_oxsemi_tornado_init, DEFAULT, nullptr),
    QUIRK(0x1415, ANY, ANY, ANY, nullptr, pci_oxsemi_tornado_init, DEFAULT, nullptr),
    QUIRK(0x1522, ANY, ANY, ANY, nullptr, pci_oxsemi_tornado_init, DEFAULT, nullptr),
    QUIRK(0x114f, 0x00f6, 0x1014, ANY, nullptr, pci_oxsemi_tornado_init, DEFAULT, nullptr),
#define EG20T(v, d) QUIRK(v, d, ANY, ANY, nullptr, pci_eg20t_init, DEFAULT, nullptr)
    EG20T(0x8086, 0x8811), EG20T(0x8086, 0x8812), EG20T(0x8086, 0x8813), EG20T(0x8086, 0x8814),
    EG20T(0x10db, 0x8027), EG20T(0x10db, 0x8028), EG20T(0x10db, 0x8029), EG20T(0x10db, 0x800c),
    EG20T(0x10db, 0x800d),
#undef EG20T
    LAYOUT(0x10b5, 0xc001, pci_plx9050_region2_setup),
    LAYOUT(0x4348, 0x5053, pci_wch_ch353_setup),
    LAYOUT(0x4348, 0x7053, pci_wch_ch353_setup),
    LAYOUT(0x4348, 0x3453, pci_wch_ch353_setup),
    LAYOUT(0x4348, 0x5046, pci_wch_ch353_setup),
    LAYOUT(0x4348, 0x3253, pci_wch_ch353_setup),
    LAYOUT(0x4348, 0x7173, pci_wch_ch353_setup),
    LAYOUT(0x1c00, 0x3253, pci_wch_ch38x_setup),
    LAYOUT(0x1c00, 0x3250, pci_wch_ch38x_setup),
    LAYOUT(0x1c00, 0x3470, pci_wch_ch38x_setup),
    QUIRK(0x1c00, 0x3853, ANY, ANY, nullptr, pci_wch_ch38x_init, pci_wch_ch38x_setup, pci_wch_ch38x_exit),
    LAYOUT(0x14e4, 0x160a, pci_brcm_trumanage_setup),
    QUIRK(0x1c29, 0x1104, ANY, ANY, nullptr, pci_fintek_init, pci_fintek_setup, nullptr),
    QUIRK(0x1c29, 0x1108, ANY, ANY, nullptr, pci_fintek_init, pci_fintek_setup, nullptr),
    QUIRK(0x1c29, 0x1112, ANY, ANY, nullptr, pci_fintek_init, pci_fintek_setup, nullptr),
    LAYOUT(0x1393, ANY, pci_moxa_setup),
    QUIRK(0x1c29, 0x1204, ANY, ANY, nullptr, pci_fintek_f815xxa_init, pci_fintek_f815xxa_setup, nullptr),
    QUIRK(0x1c29, 0x1208, ANY, ANY, nullptr, pci_fintek_f815xxa_init, pci_fintek_f815xxa_setup, nullptr),
    QUIRK(0x1c29, 0x1212, ANY, ANY, nullptr, pci_fintek_f815xxa_init, pci_fintek_f815xxa_setup, nullptr),
    // Every other function: the board record alone.
    LAYOUT(ANY, ANY, DEFAULT),
};
#undef QUIRK
#undef LAYOUT
#undef DEFAULT

bool quirk_id_matches(u32 want, u32 have) { return want == PCI_ANY_ID || want == have; }

}  // namespace

// All four IDs must match, with PCI_ANY_ID in the table standing for any value. The result points
// into the constant table and is not null, so callers need not test it and must not free it;
// single callbacks inside it can be null.
const struct pci_serial_quirk *pciserial_find_quirk(struct pci_dev *dev) {
  for (const struct pci_serial_quirk &q : pci_serial_quirks)
    if (quirk_id_matches(q.vendor, dev->vendor) && quirk_id_matches(q.device, dev->device) &&
        quirk_id_matches(q.subvendor, dev->subsystem_vendor) && quirk_id_matches(q.subdevice, dev->subsystem_device))
      return &q;
  return &pci_serial_quirks[ARRAY_SIZE(pci_serial_quirks) - 1];
}

// Chooses the prescaler (16 down to 5) and divisor that come nearest the
// baud rate within 2 %: the Pericom chips take the prescaler in register 2.
void pericom_do_set_divisor(struct uart *u, unsigned int baud, unsigned int, unsigned int) {
  struct uart_8250 *up = up_to_u8250(u);
  // A rate of 0 would divide by zero below.
  if (!baud) return;
  long tolerance = (long)(baud / 50);
  // The resulting rate is uartclk / scr / divisor. The first prescaler that comes within tolerance
  // is taken, so larger ones are preferred. With a 14745600 Hz clock and 500000 baud, 16 yields
  // 460800 at best, but 15 gives 983040 / 2 = 491520, which is 8480 off and within 10000. If none
  // fits, no register is written.
  for (unsigned int scr = 16; scr > 4; scr--) {
    unsigned int maxrate = u->uartclk / scr;
    // Even undivided, this prescaler would be too slow; a smaller one gives a higher rate.
    if ((long)maxrate + tolerance < (long)baud) continue;
    unsigned int divisor = maxrate / baud;
    // The quotient is 0 when maxrate lies just below the wanted rate, as with 983040 for 1000000
    // baud. It must become 1 before it is used as a divisor.
    if (divisor < 1) divisor = 1;
    // Integer division rounds the divisor down, which makes the rate too high rather than too low;
    // one step more brings it back towards the target.
    if ((long)(maxrate / divisor) - (long)baud > tolerance) divisor++;
    // The divisor has to fit the two 8-bit latch registers.
    if (divisor > 0xffff) continue;
    long diff = (long)(maxrate / divisor) - (long)baud;
    if (diff < 0) diff = -diff;
    if (diff < tolerance) {
      int lcr = (int)serial_in(up, UART_LCR);
      // The divisor latches answer only while DLAB is set, so the three writes below must stay
      // between this line and the one that restores LCR.
      serial_out(up, UART_LCR, lcr | UART_LCR_DLAB);
      serial_out(up, UART_DLL, (int)(divisor & 0xff));
      serial_out(up, UART_DLM, (int)((divisor >> 8) & 0xff));
      // The chip takes the distance from 16: prescaler 16 is written as 0 and 5 as 11.
      serial_out(up, 2, (int)(16 - scr));
      serial_out(up, UART_LCR, lcr);
      return;
    }
  }
}
