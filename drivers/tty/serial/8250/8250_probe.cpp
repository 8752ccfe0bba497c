// 8250-family ports: the table of chips, register accessors, port defaults,
// the probe that names the chip behind an address, its resources, settings
// checks and the receive-trigger attribute.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/interrupt.h"
#include "nolvo/io.h"
#include "nolvo/ioport.h"
#include "nolvo/irqdesc.h"
#include "nolvo/kstrtox.h"
#include "nolvo/serial_8250.h"
#include "nolvo/serial_8250_dma.h"
#include "nolvo/serial_mctrl_gpio.h"
#include "nolvo/sysfs.h"
#include "nolvo/x86/io.h"
#include "8250.h"

namespace {

// Keeps one row of facts for each 8250-family chip and works out by register experiments which row
// fits the chip at an address. Configuring a port claims its address range, installs the register
// accessors for its I/O type, probes the type and then optionally the interrupt. The probe only
// picks a type, and the table row for that type then supplies FIFO size, transmit burst,
// capabilities and FCR value. The probe helpers share the chip's LCR, which decides what several
// register offsets mean, so the order of writes matters throughout. The remaining port operations
// call a port's own hook where one is set, and the receive-trigger attribute maps byte counts to
// the two trigger bits of FCR through the same table.
constexpr unsigned int NTYPES = PORT_MAX_8250 + 1;

// The four trailing values are receive trigger levels in bytes, indexed by the top two bits of
// FCR. Left at zero, they mark a chip without selectable levels.
constexpr serial8250_config entry(const char *name, unsigned short fifo, unsigned short burst, unsigned char fcr,
                                  unsigned int caps, unsigned char t0 = 0, unsigned char t1 = 0,
                                  unsigned char t2 = 0, unsigned char t3 = 0) {
  return serial8250_config{name, fifo, burst, fcr, {t0, t1, t2, t3}, caps};
}

// A function cannot return a bare array, so the struct wrapper is what lets the table be built at
// compile time.
struct config_table {
  serial8250_config e[NTYPES];
};

// Value initialisation zeroes the rows that are not assigned here, so a type number in a gap has a
// null name and no capabilities.
constexpr config_table make_table() {
  config_table t{};
  t.e[PORT_UNKNOWN] = entry("unknown", 1, 1, 0, 0);
  t.e[PORT_8250] = entry("8250", 1, 1, 0, 0);
  t.e[PORT_16450] = entry("16450", 1, 1, 0, 0);
  t.e[PORT_16550] = entry("16550", 1, 1, 0, 0);
  // Worked reading of a row: FCR 0x81 has 2 in its top two bits, which selects the third level, so
  // the default receive trigger is 8 bytes of a 16-byte FIFO.
  t.e[PORT_16550A] = entry("16550A", 16, 16, 0x81, 0x100, 1, 4, 8, 14);
  t.e[PORT_CIRRUS] = entry("Cirrus", 1, 1, 0, 0);
  t.e[PORT_16650] = entry("ST16650", 1, 1, 0, 0x700);
  t.e[PORT_16650V2] = entry("ST16650V2", 32, 16, 0x41, 0x700, 8, 16, 24, 28);
  t.e[PORT_16750] = entry("TI16750", 64, 64, 0xa1, 0xd00, 1, 16, 32, 56);
  t.e[PORT_STARTECH] = entry("Startech", 1, 1, 0, 0);
  t.e[PORT_16C950] = entry("16C950/954", 128, 128, 0x41, 0x500, 16, 32, 112, 120);
  t.e[PORT_16654] = entry("ST16654", 64, 32, 0x61, 0x700, 8, 16, 56, 60);
  t.e[PORT_16850] = entry("XR16850", 128, 128, 0x81, 0x700);
  t.e[PORT_RSA] = entry("RSA", 2048, 2048, 0xc1, 0x100);
  t.e[PORT_NS16550A] = entry("NS16550A", 16, 16, 0x81, 0x108);
  t.e[PORT_XSCALE] = entry("XScale", 32, 32, 0x81, 0x3100);
  t.e[PORT_OCTEON] = entry("OCTEON", 64, 64, 0x81, 0x100);
  t.e[PORT_AR7] = entry("AR7", 16, 16, 0x01, 0x100);
  t.e[PORT_U6_16550A] = entry("U6_16550A", 64, 64, 0x81, 0x900);
  t.e[PORT_TEGRA] = entry("Tegra", 32, 8, 0x51, 0x2100, 1, 4, 8, 14);
  t.e[PORT_XR17D15X] = entry("XR17D15X", 64, 64, 0x81, 0xf00);
  t.e[PORT_LPC3220] = entry("LPC3220", 64, 32, 0x09, 0x100);
  t.e[PORT_8250_CIR] = entry("CIR port", 0, 0, 0, 0);
  t.e[PORT_XR17V35X] = entry("XR17V35X", 256, 256, 0xf1, 0xf00);
  t.e[PORT_BRCM_TRUMANAGE] = entry("TruManage", 1, 1024, 0, 0x4000);
  t.e[PORT_ALTR_16550_F32] = entry("Altera 16550 FIFO32", 32, 32, 0x81, 0x900, 1, 8, 16, 30);
  t.e[PORT_ALTR_16550_F64] = entry("Altera 16550 FIFO64", 64, 64, 0x81, 0x900, 1, 16, 32, 62);
  t.e[PORT_ALTR_16550_F128] = entry("Altera 16550 FIFO128", 128, 128, 0x81, 0x900, 1, 32, 64, 126);
  t.e[PORT_RT2880] = entry("Palmchip BK-3103", 16, 16, 0x81, 0x100, 1, 4, 8, 14);
  t.e[PORT_16550A_FSL64] = entry("16550A_FSL64", 64, 63, 0xa1, 0x100);
  t.e[PORT_NPCM] = entry("Nuvoton 16550", 16, 16, 0x87, 0x100, 1, 4, 8, 14);
  t.e[PORT_DA830] = entry("TI DA8xx/66AK2x", 16, 16, 0x89, 0x900, 1, 4, 8, 14);
  t.e[PORT_MTK_BTIF] = entry("MediaTek BTIF", 16, 16, 0x07, 0x100);
  t.e[PORT_SUNIX] = entry("Sunix", 128, 128, 0x81, 0x500, 1, 32, 64, 112);
  return t;
}

constexpr config_table uart_config = make_table();
static_assert(uart_config.e[PORT_16550A].fcr == 0x81);
// Type 16 is a gap in the numbering. Users of the table must therefore expect a null name even for
// an index within range, as op_type does.
static_assert(uart_config.e[16].name == nullptr);

// ---- register accessors -----------------------------------------------------

unsigned long reg_addr(struct uart *u, int offset) { return (unsigned long)offset << u->reg_shift; }

// Access takes two steps: select the register through the first port, then move the data through
// the second. With index_offset 9, reg_shift 0 and offset 3, the selector is 9 - 1 + 3 = 11.
// Nothing else may select a register between the two steps.
unsigned int hub6_in(struct uart *u, int offset) {
  outb((u8)(u->index_offset - 1 + reg_addr(u, offset)), (u16)u->io_port);
  return inb((u16)(u->io_port + 1));
}
void hub6_out(struct uart *u, int offset, int value) {
  outb((u8)(u->index_offset - 1 + reg_addr(u, offset)), (u16)u->io_port);
  outb((u8)value, (u16)(u->io_port + 1));
}
// The offset is scaled by reg_shift, so with a shift of 2 register 5 lies 20 bytes above
// mapped_base. The wider variants below change the access width, not this calculation.
unsigned int mem_in(struct uart *u, int offset) { return readb(u->mapped_base + reg_addr(u, offset)); }
void mem_out(struct uart *u, int offset, int value) { writeb((u8)value, u->mapped_base + reg_addr(u, offset)); }
unsigned int mem16_in(struct uart *u, int offset) { return readw(u->mapped_base + reg_addr(u, offset)); }
void mem16_out(struct uart *u, int offset, int value) { writew((u16)value, u->mapped_base + reg_addr(u, offset)); }
unsigned int mem32_in(struct uart *u, int offset) { return readl(u->mapped_base + reg_addr(u, offset)); }
void mem32_out(struct uart *u, int offset, int value) { writel((u32)value, u->mapped_base + reg_addr(u, offset)); }
// The register is big-endian while readl yields a little-endian value, so a register holding 0x01
// arrives as 0x01000000 and is swapped back.
unsigned int mem32be_in(struct uart *u, int offset) {
  return __builtin_bswap32(readl(u->mapped_base + reg_addr(u, offset)));
}
void mem32be_out(struct uart *u, int offset, int value) {
  writel(__builtin_bswap32((u32)value), u->mapped_base + reg_addr(u, offset));
}
unsigned int io_in(struct uart *u, int offset) { return inb((u16)(u->io_port + reg_addr(u, offset))); }
void io_out(struct uart *u, int offset, int value) { outb((u8)value, (u16)(u->io_port + reg_addr(u, offset))); }

// Valid only while LCR has the divisor latch open, because otherwise the same offsets reach other
// registers. Callers open and close the latch themselves.
unsigned int default_divisor_read(struct uart_8250 *up) {
  return serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8;
}
void default_divisor_write(struct uart_8250 *up, unsigned int value) {
  // Low byte first, then high: a divisor of 0x0180 goes out as 0x80 to DLL and 0x01 to DLM. Bits
  // above 16 are dropped.
  serial_out(up, UART_DLL, (int)(value & 0xff));
  serial_out(up, UART_DLM, (int)(value >> 8 & 0xff));
}

// Spins instead of sleeping, since the FIFO measurement that uses it runs under the port spinlock
// with interrupts off during a probe.
void mdelay_busy(unsigned int ms) {
  while (ms--) __udelay(1000);
}

// ---- probing -----------------------------------------------------------------

// A 16650-class chip with an EFR: the 16C950, XR16850, ST16654 or ST16650V2.
void autoconfig_has_efr(struct uart_8250 *up) {
  // These bits feed the comparison at the end of autoconfig; the capabilities the port finally
  // keeps come from the table row of the type chosen below.
  up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
  // serial_icr_read writes this shadow back to ACR, so it has to be known before the first ID
  // read.
  up->acr_shadow = 0;
  serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
  // The enhanced bit opens the extended registers and EFR is reachable only in configuration mode
  // B, hence the LCR writes on both sides.
  serial_out(up, UART_EFR, UART_EFR_ECB);
  serial_out(up, UART_LCR, 0);
  unsigned int id1 = serial_icr_read(up, UART_ID1);
  unsigned int id2 = serial_icr_read(up, UART_ID2);
  unsigned int id3 = serial_icr_read(up, UART_ID3);
  unsigned int rev = serial_icr_read(up, UART_REV);
  // All three ID bytes must match before the chip counts as a 16C950. The divisor test below is
  // tried only afterwards.
  if (id1 == 0x16 && id2 == 0xc9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
    up->uart.type = PORT_16C950;
    if (id3 == 0x52 && rev == 0x01) up->defects |= UART_BUG_QUOT;
    return;
  }
  // These chips answer a zero divisor with an ID whose high byte names the model: a reading of
  // 0x1004 gives 0x10, which means XR16850.
  unsigned int id = serial8250_divisor_id(up) >> 8;
  if (id == 0x10 || id == 0x12 || id == 0x14) {
    up->uart.type = PORT_16850;
    return;
  }
  // The last two candidates are told apart only by measured FIFO depth, and anything other than 64
  // bytes counts as the ST16650V2.
  up->uart.type = serial8250_fifo_size(up) == 64 ? PORT_16654 : PORT_16650V2;
}

// The chip with a FIFO that works: a 16550A or one of its descendants.
void autoconfig_16550a(struct uart_8250 *up) {
  // A provisional answer: the tests below run from one family to the next, and the first match
  // replaces it and returns. If none matches, the port stays a plain 16550A.
  up->uart.type = PORT_16550A;
  up->capabilities |= UART_CAP_FIFO;

  serial_out(up, UART_LCR, UART_LCR_DLAB);
  // With only the latch bit set, an ordinary 16550A still shows IIR at this offset, and its FIFO
  // bits make that nonzero. Zero therefore hints at an EFR, and the write that follows checks
  // whether the register holds a value.
  if (serial_in(up, UART_EFR) == 0) {
    serial_out(up, UART_EFR, 0xa8);
    if (serial_in(up, UART_EFR) != 0) {
      up->uart.type = PORT_16650;
      up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
    } else {
      serial_out(up, UART_LCR, 0);
      serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
      // Top three bits all set means the FIFO is on and the 64-byte mode was accepted, for example
      // 0xe1 >> 5 = 7. The same request on a 16-byte part gives 0xc1 >> 5 = 6.
      if ((serial_in(up, UART_IIR) >> 5) == 7) up->uart.type = PORT_16550A_FSL64;
      serial_out(up, UART_FCR, 0);
      serial_out(up, UART_LCR, 0);
    }
    serial_out(up, UART_EFR, 0);
    return;
  }

  serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
  if (serial_in(up, UART_EFR) == 0) {
    // A zero at the EFR offset is not enough by itself: a chip with divisor ID 0x0201 and a
    // 16-byte FIFO is kept out of the EFR branch and goes on to the tests below.
    bool plain = serial8250_divisor_id(up) == 0x0201 && serial8250_fifo_size(up) == 16;
    if (!plain) {
      autoconfig_has_efr(up);
      return;
    }
  }

  // NatSemi: EXCR1 shows the loop bit of MCR.
  serial_out(up, UART_LCR, 0);
  unsigned int mcr = serial_in(up, UART_MCR);
  serial_out(up, UART_LCR, 0xe0);
  unsigned int excr1 = serial_in(up, UART_EXCR1);
  // Agreement could be chance, so the loop bit is flipped in MCR and EXCR1 read again. Only if
  // EXCR1 now differs from the old MCR value does it really follow the bit. MCR is put back before
  // the result is judged.
  if (!((excr1 ^ mcr) & UART_MCR_LOOP)) {
    serial_out(up, UART_LCR, 0);
    serial_out(up, UART_MCR, (int)(mcr ^ UART_MCR_LOOP));
    serial_out(up, UART_LCR, 0xe0);
    excr1 = serial_in(up, UART_EXCR1);
    serial_out(up, UART_LCR, 0);
    serial_out(up, UART_MCR, (int)mcr);
    if ((excr1 ^ mcr) & UART_MCR_LOOP) {
      serial_out(up, UART_LCR, 0xe0);
      // The divisor is read before the speed switch and written after it, eight times larger, to
      // keep the line rate. At 1843200 Hz a divisor of 12 gives 9600 baud, and at the new 14745600
      // Hz 96 gives the same.
      unsigned int quot = up->divisor_read(up) * 8;
      serial8250_natsemi_high_speed(up);
      up->divisor_write(up, quot);
      serial_out(up, UART_LCR, 0);
      up->uart.uartclk = 921600 * 16;
      up->uart.type = PORT_NS16550A;
      up->capabilities |= UART_CAP_NATSEMI;
      return;
    }
  }

  // TI16750: the 64-byte bit of IIR follows FCR only with the divisor latch open.
  serial_out(up, UART_LCR, 0);
  // The 64-byte request is made twice, first with the latch closed and then with it open. Results
  // of 6 and then 7 identify the TI16750, while a chip that ignores the latch gives the same
  // answer both times.
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
  unsigned int s1 = serial_in(up, UART_IIR) >> 5;
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
  serial_out(up, UART_LCR, UART_LCR_DLAB);
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
  unsigned int s2 = serial_in(up, UART_IIR) >> 5;
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
  serial_out(up, UART_LCR, 0);
  if (s1 == 6 && s2 == 7) {
    up->uart.type = PORT_16750;
    up->capabilities |= UART_CAP_AFE | UART_CAP_SLEEP;
    return;
  }

  // XScale: the unit-enable bit of IER sticks.
  unsigned int ier = serial_in(up, UART_IER);
  // The bit must read back clear after clearing and set after setting; testing one direction alone
  // would accept a bit that is stuck.
  serial_out(up, UART_IER, (int)(ier & ~UART_IER_UUE));
  if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
    serial_out(up, UART_IER, (int)(ier | UART_IER_UUE));
    if (serial_in(up, UART_IER) & UART_IER_UUE) {
      up->uart.type = PORT_XSCALE;
      up->capabilities |= UART_CAP_UUE | UART_CAP_RTOIE;
      return;
    }
  }
  // Reached when the bit did not behave as on an XScale, so IER gets its earlier value back. On a
  // match it is left with the unit enabled.
  serial_out(up, UART_IER, (int)ier);

  // Nothing more specific matched, so measured depth decides: a 16550A look-alike that holds 64
  // bytes is the U6 variant.
  if (up->uart.type == PORT_16550A && serial8250_fifo_size(up) == 64) {
    up->uart.type = PORT_U6_16550A;
    up->capabilities |= UART_CAP_AFE;
  }
}

// Holds the port lock from the first register access to the last. The early exits leave u->type as
// it was, with capabilities and defects already zeroed, so callers judge the outcome by the type.
void autoconfig(struct uart_8250 *up) {
  struct uart *u = &up->uart;
  if (!u->io_port && !u->mapped_base) return;
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  up->capabilities = 0;
  up->defects = 0;

  if (!(u->flags & UPF_BUGGY_UART)) {
    // Something must answer at the address: IER keeps what was written.
    unsigned int saved = serial_in(up, UART_IER);
    serial_out(up, UART_IER, 0);
    // Puts the opposite pattern on the bus between write and read. If nothing answers and the bus
    // merely holds its last value, the read gives 0x0f here and 0 after the second write, so the
    // comparison below fails.
    outb(0xff, 0x80);
    unsigned int a = serial_in(up, UART_IER) & 0x0f;
    serial_out(up, UART_IER, 0x0f);
    outb(0, 0x80);
    unsigned int b = serial_in(up, UART_IER) & 0x0f;
    serial_out(up, UART_IER, (int)saved);
    if (a != 0 || b != 0x0f) {
      spin_unlock_irqrestore(&u->lock, flags);
      return;
    }
  }

  // MCR as the line is driven, the modem lines on GPIO pins included.
  unsigned int save_mcr = serial8250_in_MCR(up);
  unsigned int save_lcr = serial_in(up, UART_LCR);

  if (!(u->flags & UPF_SKIP_TEST)) {
    // In loopback the chip feeds RTS to CTS and OUT2 to DCD, so exactly those two status bits must
    // appear. This write bypasses the MCR helper, whereas the restore goes through it.
    serial_out(up, UART_MCR, UART_MCR_LOOP | UART_MCR_OUT2 | UART_MCR_RTS);
    unsigned int status = serial_in(up, UART_MSR) & 0xf0;
    serial8250_out_MCR(up, save_mcr);
    if (status != (UART_MSR_DCD | UART_MSR_CTS)) {
      spin_unlock_irqrestore(&u->lock, flags);
      return;
    }
  }

  // EFR is cleared while mode B makes it reachable, then LCR returns to 0 so that the next write
  // lands in FCR. With these steps swapped, the FIFO enable would go to another register.
  serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
  serial_out(up, UART_EFR, 0);
  serial_out(up, UART_LCR, 0);
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
  // The top two bits of IIR report how the chip took the FIFO enable: 0xc1 >> 6 = 3 is a working
  // FIFO, 2 the 16550, and 0 no FIFO at all.
  switch (serial_in(up, UART_IIR) >> 6) {
  case 0: {
    u->type = PORT_8250;
    unsigned int scratch = serial_in(up, UART_SCR);
    serial_out(up, UART_SCR, 0xa5);
    unsigned int s1 = serial_in(up, UART_SCR);
    serial_out(up, UART_SCR, 0x5a);
    unsigned int s2 = serial_in(up, UART_SCR);
    serial_out(up, UART_SCR, (int)scratch);
    // The 8250 has no scratch register, so two complementary patterns that both read back mean a
    // 16450. The old content has been restored by then.
    if (s1 == 0xa5 && s2 == 0x5a) u->type = PORT_16450;
    break;
  }
  case 1: u->type = PORT_UNKNOWN; break;
  case 2: u->type = PORT_16550; break;
  case 3: autoconfig_16550a(up); break;
  }

  serial_out(up, UART_LCR, (int)save_lcr);
  // The table has the last word. What the probe collected is kept in found just for the warning,
  // which is printed after the lock is dropped.
  const serial8250_config *cfg = &uart_config.e[u->type];
  u32 found = up->capabilities;
  u->fifo_size = cfg->fifo_size;
  up->capabilities = cfg->flags;
  up->tx_burst = cfg->tx_loadsz;
  if (u->type != PORT_UNKNOWN) {
    serial8250_out_MCR(up, save_mcr);
    // Relies on capabilities already coming from the table, because the helper does nothing
    // without the FIFO bit.
    serial8250_clear_fifos(up);
    serial_in(up, UART_RX);
    // Ends with interrupt sources off, but on a chip with a unit-enable bit that bit must stay
    // set, since clearing it would switch the whole unit off.
    serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
  }
  spin_unlock_irqrestore(&u->lock, flags);
  if (up->capabilities != found)
    dev_warn(u->dev, "detected caps %08x should be %08x\n", found, up->capabilities);
}

// Finds the interrupt by making the chip raise one between probe_irq_on and probe_irq_off and
// seeing which line fired. MCR and IER are saved first and restored once the answer is in.
void autoconfig_irq(struct uart_8250 *up) {
  struct uart *u = &up->uart;
  // The board's shared control register sits at the top of its 32-port block: for a port at 0x2a8
  // this is 0x2a0 | 0x1f = 0x2bf.
  unsigned int ict_port = (unsigned int)((u->io_port & 0xfe0) | 0x1f);
  unsigned int ict_saved = 0;
  bool fourport = u->flags & UPF_FOURPORT;
  if (fourport) {
    ict_saved = inb((u16)ict_port);
    outb(0x80, (u16)ict_port);
  }
  bool console = uart_is_console_line(u);
  if (console) console_lock();
  unsigned int save_mcr = serial_in(up, UART_MCR);
  unsigned int save_ier = serial_in(up, UART_IER);
  unsigned long mask = probe_irq_on();
  serial_out(up, UART_MCR, UART_MCR_OUT1 | UART_MCR_OUT2);
  serial_out(up, UART_MCR, 0);
  __udelay(10);
  // On ordinary PC ports OUT2 gates the interrupt line, so without it the probe would hear
  // nothing. Fourport boards use the control register written above instead.
  serial_out(up, UART_MCR, fourport ? UART_MCR_DTR | UART_MCR_RTS : UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
  serial_out(up, UART_IER, 0x0f);
  // These four reads clear conditions that are already pending, so that the byte sent next can
  // cause a fresh interrupt.
  serial_in(up, UART_LSR);
  serial_in(up, UART_RX);
  serial_in(up, UART_IIR);
  serial_in(up, UART_MSR);
  serial_out(up, UART_TX, 0xff);
  __udelay(20);
  int irq = probe_irq_off(mask);
  serial_out(up, UART_MCR, (int)save_mcr);
  serial_out(up, UART_IER, (int)save_ier);
  if (fourport) outb((u8)ict_saved, (u16)ict_port);
  if (console) console_unlock();
  // Zero means no line was found and a negative result means several fired; both are stored as 0.
  u->irq = irq > 0 ? (unsigned int)irq : 0;
}

// An explicit map_size wins. Otherwise the eight registers are spread by reg_shift, so a shift of
// 2 needs 32 bytes.
phys_addr_t region_size(struct uart *u) {
  if (u->map_size) return u->map_size;
  if (u->io_type == UPIO_AU) return u->type == PORT_RT2880 ? 0x100 : 0x1000;
  return (phys_addr_t)8 << u->reg_shift;
}

// A range test, so it depends on the numeric order of the UPIO constants: every type between the
// two ends counts as memory.
bool memory_io(u8 io_type) { return io_type >= UPIO_MEM && io_type <= UPIO_MEM16; }

int request_std_resource(struct uart *u) {
  phys_addr_t size = region_size(u);
  if (memory_io(u->io_type)) {
    if (!u->iomem_base) return -EINVAL;
    if (!request_mem_region(u->iomem_base, size, "serial")) return -EBUSY;
    // Without this flag mapped_base is left as the port supplied it. When mapping fails the region
    // is given back, so an error return leaves nothing claimed.
    if (u->flags & UPF_IOREMAP) {
      u->mapped_base = (unsigned char *)ioremap(u->iomem_base, size);
      if (!u->mapped_base) {
        release_mem_region(u->iomem_base, size);
        return -ENOMEM;
      }
    }
    return 0;
  }
  if (!request_region(u->io_port, size, "serial")) return -EBUSY;
  return 0;
}

void release_std_resource(struct uart *u) {
  phys_addr_t size = region_size(u);
  if (memory_io(u->io_type)) {
    if (!u->iomem_base) return;
    if (u->flags & UPF_IOREMAP) {
      iounmap(u->mapped_base);
      // Mirrors the request in reverse order. Clearing the pointer keeps the stale mapping from
      // being used, and autoconfig treats a null base with no I/O port as nothing to probe.
      u->mapped_base = nullptr;
    }
    release_mem_region(u->iomem_base, size);
  } else {
    release_region(u->io_port, size);
  }
}

// ---- operations table -----------------------------------------------------

unsigned int op_tx_empty(struct uart *u) {
  struct uart_8250 *up = up_to_u8250(u);
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  unsigned int lsr = serial_in(up, UART_LSR);
  // Reading LSR clears its break and error bits in the chip, so they are saved here for the
  // receive path instead of being lost by a mere status query.
  up->saved_lsr |= (u8)(lsr & UART_LSR_BRK_ERROR_BITS);
  spin_unlock_irqrestore(&u->lock, flags);
  return (lsr & UART_LSR_BOTH_EMPTY) == UART_LSR_BOTH_EMPTY ? 1 : 0;
}
void op_set_mctrl(struct uart *u, unsigned int mctrl) {
  // With RS485 enabled RTS steers the transceiver, and a modem-control update from above would
  // change direction in the middle of a transfer.
  if (u->rs485.flags & SER_RS485_ENABLED) return;
  if (u->set_mctrl) u->set_mctrl(u, mctrl);
  else serial8250_do_set_mctrl(u, mctrl);
}
unsigned int op_get_mctrl(struct uart *u) { return u->get_mctrl ? u->get_mctrl(u) : serial8250_do_get_mctrl(u); }
void op_stop_tx(struct uart *u) { serial8250_stop_tx(up_to_u8250(u)); }
void op_throttle(struct uart *u) {
  if (u->throttle) u->throttle(u);
}
void op_unthrottle(struct uart *u) {
  if (u->unthrottle) u->unthrottle(u);
}
// Takes no lock itself, unlike op_tx_empty and op_break_ctl. Besides masking the interrupts it
// removes data-ready from the reported status, so receive data is no longer acted on.
void op_stop_rx(struct uart *u) {
  struct uart_8250 *up = up_to_u8250(u);
  up->ier_shadow &= (u8)~(UART_IER_RLSI | UART_IER_RDI);
  u->status_report_mask &= ~(unsigned int)UART_LSR_DR;
  serial_out(up, UART_IER, up->ier_shadow);
}
void op_enable_ms(struct uart *u) {
  struct uart_8250 *up = up_to_u8250(u);
  if (up->defects & UART_BUG_NOMSR) return;
  mctrl_gpio_enable_ms(up->modem_gpios);
  up->ier_shadow |= UART_IER_MSI;
  serial_out(up, UART_IER, up->ier_shadow);
}
void op_break_ctl(struct uart *u, int state) {
  struct uart_8250 *up = up_to_u8250(u);
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  // A state of -1 starts the break and any other value ends it. Working on the shadow leaves the
  // word length and parity bits of LCR alone.
  if (state == -1) up->lcr_shadow |= UART_LCR_SBC;
  else up->lcr_shadow &= (u8)~UART_LCR_SBC;
  serial_out(up, UART_LCR, up->lcr_shadow);
  spin_unlock_irqrestore(&u->lock, flags);
}
int op_startup(struct uart *u) { return u->startup ? u->startup(u) : serial8250_do_startup(u); }
void op_shutdown(struct uart *u) {
  if (u->shutdown) u->shutdown(u);
  else serial8250_do_shutdown(u);
}
void op_set_termios(struct uart *u, struct ktermios *termios, const struct ktermios *old) {
  if (u->set_termios) u->set_termios(u, termios, old);
  else serial8250_do_set_termios(u, termios, old);
}
void op_set_ldisc(struct uart *u, struct ktermios *termios) {
  if (u->set_ldisc) u->set_ldisc(u, termios);
  else serial8250_do_set_ldisc(u, termios);
}
void op_pm(struct uart *u, unsigned int state, unsigned int oldstate) {
  if (u->pm) u->pm(u, state, oldstate);
  else serial8250_do_pm(u, state, oldstate);
}
const char *op_type(struct uart *u) {
  const serial8250_config *cfg = serial8250_config_of(u->type);
  return cfg && cfg->name ? cfg->name : "unknown";
}
void op_release_port(struct uart *u) { release_std_resource(u); }
int op_request_port(struct uart *u) { return request_std_resource(u); }

// Bit 0 of flags asks for type detection, bit 1 for interrupt detection. Resources come first
// because probing needs the mapping, and a port that stays unknown gives them back at the end.
void op_config_port(struct uart *u, int flags) {
  struct uart_8250 *up = up_to_u8250(u);
  if (request_std_resource(u) < 0) return;
  // serial8250_init_port sets the remembered type to 0xff, which forces the accessors to be
  // installed the first time, before any register is touched.
  if (u->io_type != up->current_io_type) serial8250_set_io_accessors(up);
  if (flags & 1) autoconfig(up);
  if ((u->type == PORT_16550A && u->io_type == UPIO_AU) || u->type == PORT_TEGRA) up->defects |= UART_BUG_NOMSR;
  if ((flags & 2) && u->type != PORT_UNKNOWN) autoconfig_irq(up);
  if (u->type == PORT_UNKNOWN) release_std_resource(u);
  const serial8250_config *cfg = serial8250_config_of(u->type);
  // The attribute is offered only for chips with listed trigger levels; a zero first level marks a
  // row without them.
  if (cfg && cfg->rxtrig_bytes[0]) u->extra_attr_group = &serial8250_dev_attr_group;
  up->fcr_shadow = cfg ? cfg->fcr : 0;
}

int op_verify_port(struct uart *u, struct serial_info *ser) {
  // Checks numbers without touching the hardware: the irq must lie in 0 to nr_irqs - 1, the base
  // rate must be at least 9600, and two types in the table are refused by name.
  if (ser->irq < 0 || ser->irq >= nr_irqs || ser->baud_base < 9600 || ser->type < 0 ||
      ser->type > (int)PORT_MAX_8250 || ser->type == (int)PORT_CIRRUS || ser->type == (int)PORT_STARTECH)
    return -EINVAL;
  return 0;
}

// ---- receive trigger attribute ------------------------------------------------

ssize_t rx_trig_bytes_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct uart *u = (struct uart *)dev_get_drvdata(dev);
  if (!u || !u->state) return -EINVAL;
  // The port mutex keeps the reading consistent with a concurrent store, which changes fcr_shadow
  // under the same mutex.
  mutex_lock(&u->state->port.mutex);
  int bytes = serial8250_rx_trig_get(up_to_u8250(u));
  mutex_unlock(&u->state->port.mutex);
  if (bytes < 0) return bytes;
  return sysfs_emit(buf, "%d\n", bytes);
}

ssize_t rx_trig_bytes_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  if (!count) return -EINVAL;
  u8 bytes;
  // Parsing as u8 bounds the value to 0 to 255, so "300" fails here with -EINVAL and never reaches
  // the level search.
  if (kstrtou8(buf, 10, &bytes)) return -EINVAL;
  struct uart *u = (struct uart *)dev_get_drvdata(dev);
  if (!u || !u->state) return -EINVAL;
  mutex_lock(&u->state->port.mutex);
  int ret = serial8250_rx_trig_set(up_to_u8250(u), bytes);
  mutex_unlock(&u->state->port.mutex);
  return ret < 0 ? ret : (ssize_t)count;
}

struct device_attribute_file dev_attr_rx_trig_bytes = {{"rx_trig_bytes", 0644}, rx_trig_bytes_show,
                                                       rx_trig_bytes_store};
struct sysfs_attribute *serial8250_dev_attrs[] = {&dev_attr_rx_trig_bytes.attr, nullptr};

// A one-byte FIFO has no level to choose, so both the capability bit and a depth above 1 are
// required.
bool trig_usable(struct uart_8250 *up) {
  return (up->capabilities & UART_CAP_FIFO) && up->uart.fifo_size > 1;
}

} // namespace

const struct sysfs_attribute_group serial8250_dev_attr_group = {
    .attrs = serial8250_dev_attrs,
};

// Null only for a number beyond the table. A gap in the numbering still returns a row, all zero.
const struct serial8250_config *serial8250_config_of(unsigned int type) {
  return type < NTYPES ? &uart_config.e[type] : nullptr;
}

int serial8250_rx_trig_get(struct uart_8250 *up) {
  if (!trig_usable(up)) return -EINVAL;
  const serial8250_config *cfg = serial8250_config_of(up->uart.type);
  if (!cfg) return -EINVAL;
  // Decodes the shadow, not the chip, since FCR is write-only. For a 16550A with 0x81 the index is
  // 2 and the result 8.
  unsigned char bytes = cfg->rxtrig_bytes[(up->fcr_shadow & UART_FCR_TRIGGER_MASK) >> 6];
  return bytes ? bytes : -EOPNOTSUPP;
}

int serial8250_rx_trig_set(struct uart_8250 *up, unsigned char bytes) {
  if (!trig_usable(up) || up->fifo_parity_bug) return -EINVAL;
  const serial8250_config *cfg = serial8250_config_of(up->uart.type);
  if (!cfg || !cfg->rxtrig_bytes[0]) return -EOPNOTSUPP;
  // Rounds down to the nearest level at or below the request. With levels 1, 4, 8, 14 a request
  // for 5 stops at i = 2 and gives state 1, which is 4 bytes; 20 never stops and keeps state 3,
  // which is 14; 0 ends at the lowest level.
  unsigned int state = 3;
  for (unsigned int i = 1; i < 4; i++) {
    if (bytes < cfg->rxtrig_bytes[i]) {
      state = i - 1;
      break;
    }
  }
  // Clearing leaves FCR at 0, so the write of the shadow must follow it to turn the FIFO back on
  // with the new level.
  serial8250_clear_fifos(up);
  up->fcr_shadow = (u8)((up->fcr_shadow & ~UART_FCR_TRIGGER_MASK) | state << 6);
  serial_out(up, UART_FCR, up->fcr_shadow);
  return 0;
}

// Needs LCR to select the bank holding EXCR2, which the caller does with 0xe0. An EXCR2 of 0xa3
// becomes 0x13, and a value already showing 0x10 under the 0x30 mask is not written.
void serial8250_natsemi_high_speed(struct uart_8250 *up) {
  unsigned int excr2 = serial_in(up, UART_EXCR2);
  if ((excr2 & 0x30) != 0x10) serial_out(up, UART_EXCR2, (int)((excr2 & ~0xb0u) | 0x10));
}

// Indexed access: SCR selects the inner register and ICR carries the data, so whatever SCR held is
// overwritten.
void serial_icr_write(struct uart_8250 *up, int offset, int value) {
  serial_out(up, UART_SCR, offset);
  serial_out(up, UART_ICR, value);
}

unsigned int serial_icr_read(struct uart_8250 *up, int offset) {
  // Inner registers can be read only while this ACR bit is set. It is added to the shadow and
  // removed again afterwards, so the other ACR bits survive.
  serial_icr_write(up, UART_ACR, up->acr_shadow | UART_ACR_ICRRD);
  serial_out(up, UART_SCR, offset);
  unsigned int value = serial_in(up, UART_ICR);
  serial_icr_write(up, UART_ACR, up->acr_shadow);
  return value;
}

void serial8250_clear_fifos(struct uart_8250 *up) {
  // Without the capability bit FCR is not touched. Otherwise the sequence ends with the FIFOs
  // disabled, and the caller must write FCR again to use them.
  if (!(up->capabilities & UART_CAP_FIFO)) return;
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
  serial_out(up, UART_FCR, 0);
}

unsigned int serial8250_divisor_id(struct uart_8250 *up) {
  unsigned int lcr = serial_in(up, UART_LCR);
  serial_out(up, UART_LCR, UART_LCR_DLAB);
  unsigned int saved = up->divisor_read(up);
  // A zero divisor makes some chips return an ID in its place, while others just read back 0. The
  // real divisor and LCR are restored afterwards.
  up->divisor_write(up, 0);
  unsigned int id = up->divisor_read(up);
  up->divisor_write(up, saved);
  serial_out(up, UART_LCR, (int)lcr);
  return id;
}

// Measures depth by overfilling the FIFO in loopback and counting what can be read back. Nothing
// goes out on the line, but data waiting in the FIFOs is discarded.
int serial8250_fifo_size(struct uart_8250 *up) {
  unsigned int lcr = serial_in(up, UART_LCR);
  unsigned int fcr = serial_in(up, UART_FCR);
  unsigned int mcr = serial_in(up, UART_MCR);
  serial_out(up, UART_LCR, 0);
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
  serial_out(up, UART_MCR, UART_MCR_LOOP);
  serial_out(up, UART_LCR, UART_LCR_DLAB);
  unsigned int divisor = up->divisor_read(up);
  // Divisor 1 is the fastest rate, so the looped bytes arrive within the fixed wait. The latch
  // must be closed again before sending, as TX shares its offset with DLL.
  up->divisor_write(up, 1);
  serial_out(up, UART_LCR, UART_LCR_WLEN8);
  for (int i = 0; i < 256; i++) serial_out(up, UART_TX, i);
  mdelay_busy(20);
  int count = 0;
  // The limit of 256 ends the loop even if the chip reports data ready forever.
  while ((serial_in(up, UART_LSR) & UART_LSR_DR) && count < 256) {
    serial_in(up, UART_RX);
    count++;
  }
  serial_out(up, UART_FCR, (int)fcr);
  serial_out(up, UART_MCR, (int)mcr);
  serial_out(up, UART_LCR, UART_LCR_DLAB);
  up->divisor_write(up, divisor);
  serial_out(up, UART_LCR, (int)lcr);
  return count;
}

void serial8250_set_io_accessors(struct uart_8250 *up) {
  struct uart *u = &up->uart;
  // Divisor functions and handle_irq are overwritten on each call, so a port with its own versions
  // has to install them afterwards.
  up->divisor_read = default_divisor_read;
  up->divisor_write = default_divisor_write;
  switch (u->io_type) {
  case UPIO_HUB6: u->reg_read = hub6_in, u->reg_write = hub6_out; break;
  case UPIO_MEM: u->reg_read = mem_in, u->reg_write = mem_out; break;
  case UPIO_MEM32: u->reg_read = mem32_in, u->reg_write = mem32_out; break;
  case UPIO_MEM32BE: u->reg_read = mem32be_in, u->reg_write = mem32be_out; break;
  case UPIO_MEM16: u->reg_read = mem16_in, u->reg_write = mem16_out; break;
  default: u->reg_read = io_in, u->reg_write = io_out; break;
  }
  up->current_io_type = u->io_type;
  u->handle_irq = serial8250_default_handle_irq;
}

void serial8250_init_port(struct uart_8250 *up) {
  up->uart.ops = &serial8250_driver_ops;
  up->uart.has_sysrq = 1;
  // Matches none of the handled I/O types, so op_config_port sees a difference and installs the
  // accessors.
  up->current_io_type = 0xff;
}

void serial8250_set_defaults(struct uart_8250 *up) {
  struct uart *u = &up->uart;
  // A fixed type is never probed here, so its values are filled from the table, and only where
  // they are still zero; values the port set itself stay.
  if (u->flags & UPF_FIXED_TYPE) {
    const serial8250_config *cfg = serial8250_config_of(u->type);
    if (cfg) {
      if (!u->fifo_size) u->fifo_size = cfg->fifo_size;
      if (!up->tx_burst) up->tx_burst = cfg->tx_loadsz;
      if (!up->capabilities) up->capabilities = cfg->flags;
    }
  }
  serial8250_set_io_accessors(up);
  struct uart_8250_dma *dma = up->dma_settings;
  if (dma) {
    if (!dma->tx_dma) dma->tx_dma = serial8250_tx_dma;
    if (!dma->rx_dma) dma->rx_dma = serial8250_rx_dma;
  }
}

// The op_ wrappers let a port replace single steps through its own hooks without a table of its
// own. The null entries are operations this driver does not provide.
const struct uart_driver_ops serial8250_driver_ops = {
    .transmitter_empty = op_tx_empty,
    .set_mctrl = op_set_mctrl,
    .get_mctrl = op_get_mctrl,
    .stop_transmit = op_stop_tx,
    .start_transmit = serial8250_start_tx_op,
    .throttle = op_throttle,
    .unthrottle = op_unthrottle,
    .send_xchar = nullptr,
    .stop_receive = op_stop_rx,
    .enable_modem_status = op_enable_ms,
    .break_ctl = op_break_ctl,
    .startup = op_startup,
    .shutdown = op_shutdown,
    .flush_buffer = nullptr,
    .set_termios = op_set_termios,
    .set_ldisc = op_set_ldisc,
    .pm = op_pm,
    .type_name = op_type,
    .release_resources = op_release_port,
    .request_resources = op_request_port,
    .configure_port = op_config_port,
    .verify_settings = op_verify_port,
    .ioctl = nullptr,
};
