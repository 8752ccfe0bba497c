// Running an 8250-family port: start-up and shut-down, termios to register
// values, the interrupt handler with its receive and transmit paths, modem
// status and control, power states and clock changes.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/interrupt.h"
#include "nolvo/bitops.h"
#include "nolvo/jiffies.h"
#include "nolvo/mutex.h"
#include "nolvo/ratelimit.h"
#include "nolvo/rwsem.h"
#include "nolvo/serial_8250.h"
#include "nolvo/serial_8250_dma.h"
#include "nolvo/serial_mctrl_gpio.h"
#include "nolvo/tty.h"
#include "nolvo/wait.h"
#include "nolvo/x86/io.h"
#include "8250.h"

namespace {

// Runs a port from open to close. Start-up brings the chip to a known state, attaches the
// interrupt and tests for chip bugs; set_termios then programs divisor, line format, FIFO and
// interrupt enables. From there the interrupt handler reads IIR and LSR and passes control to
// receive, modem status and transmit under u->lock. The shadow fields hold the wanted register
// values, so a change goes to the shadow first and then to the chip. Status bits that vanish when
// read are parked in saved_lsr and saved_msr until the receive or modem path consumes them.
bool is_memory_io(u8 io_type) {
  return io_type == UPIO_MEM || io_type == UPIO_MEM32 || io_type == UPIO_AU || io_type == UPIO_MEM32BE ||
         io_type == UPIO_MEM16;
}

// IER write that reaches the chip before the next read (memory writes may be posted).
void ier_write_flushed(struct uart_8250 *up, int value) {
  serial_out(up, UART_IER, value);
  // LCR is the register read back because reading it has no side effect, unlike LSR, IIR, MSR or
  // the receive buffer.
  if (is_memory_io(up->uart.io_type)) serial_in(up, UART_LCR);
}

// Rounds the port address down to its 32-byte block and takes the block's last address: 0x1a8 &
// 0xfe0 = 0x1a0, and 0x1a0 | 0x1f = 0x1bf. Ports in one block therefore share the address.
unsigned long fourport_icp(const struct uart *u) { return (u->io_port & 0xfe0) | 0x1f; }

// Works through the side effects of reading: LSR drops its error bits, RX a waiting character, IIR
// a pending transmitter interrupt and MSR its change bits. The values themselves are of no
// interest.
void clear_interrupts(struct uart_8250 *up) {
  serial_in(up, UART_LSR);
  serial_in(up, UART_RX);
  serial_in(up, UART_IIR);
  serial_in(up, UART_MSR);
}

unsigned int mctrl_to_mcr(unsigned int mctrl) {
  unsigned int mcr = 0;
  if (mctrl & TIOCM_RTS) mcr |= UART_MCR_RTS;
  if (mctrl & TIOCM_DTR) mcr |= UART_MCR_DTR;
  if (mctrl & TIOCM_OUT1) mcr |= UART_MCR_OUT1;
  if (mctrl & TIOCM_OUT2) mcr |= UART_MCR_OUT2;
  if (mctrl & TIOCM_LOOP) mcr |= UART_MCR_LOOP;
  return mcr;
}

// The reverse of the above, for mirroring MCR to modem lines on GPIO pins.
unsigned int mcr_to_mctrl(unsigned int mcr) {
  unsigned int mctrl = 0;
  if (mcr & UART_MCR_RTS) mctrl |= TIOCM_RTS;
  if (mcr & UART_MCR_DTR) mctrl |= TIOCM_DTR;
  if (mcr & UART_MCR_OUT1) mctrl |= TIOCM_OUT1;
  if (mcr & UART_MCR_OUT2) mctrl |= TIOCM_OUT2;
  if (mcr & UART_MCR_LOOP) mctrl |= TIOCM_LOOP;
  return mctrl;
}

// Carries over the line levels alone; the change bits of MSR are handled in
// serial8250_modem_status.
unsigned int msr_to_mctrl(unsigned int msr) {
  unsigned int mctrl = 0;
  if (msr & UART_MSR_DCD) mctrl |= TIOCM_CAR;
  if (msr & UART_MSR_RI) mctrl |= TIOCM_RNG;
  if (msr & UART_MSR_DSR) mctrl |= TIOCM_DSR;
  if (msr & UART_MSR_CTS) mctrl |= TIOCM_CTS;
  return mctrl;
}

void apply_mctrl(struct uart *u) {
  // With RS485 enabled the modem control lines are not driven from here; a change made to u->mctrl
  // stays in the field.
  if (!(u->rs485.flags & SER_RS485_ENABLED)) u->ops->set_mctrl(u, u->mctrl);
}

bool modem_status_wanted(const struct uart *u, unsigned int cflag) {
  // Carrier changes matter for PPS and whenever CLOCAL is clear, CTS changes matter for hardware
  // flow control. A local line with neither needs no modem status interrupt.
  return (u->flags & UPF_HARD_PPS_CD) || (cflag & CRTSCTS) || !(cflag & CLOCAL);
}

void ratelimited_lsr_notice(struct uart *u) {
  // One time stamp serves all ports, so a notice for one port also silences the others for 5
  // seconds. Zero means "not printed yet", which is why a jiffies value of 0 is stored as 1.
  static unsigned long last;
  if (last && time_before(jiffies, last + 5 * HZ)) return;
  last = jiffies ? jiffies : 1;
  dev_info(u->dev, "LSR safety check engaged!\n");
}

bool tx_stopped(struct uart *u) {
  struct tty *tty = u->state ? u->state->port.tty : nullptr;
  // Two independent reasons to hold output: the terminal was stopped, or CTS flow control stopped
  // the port. A port without a state or an open tty can still be held by the second.
  return (tty && tty->stopped) || u->cts_stopped;
}

// With DMA: whether received data is read by polling after the DMA step.
// Line status and time-out interrupts flush the buffer; received-data
// interrupts flush a running receive, otherwise start one.
bool dma_rx_wants_polling(struct uart_8250 *up, unsigned int iir) {
  struct uart_8250_dma *dma = up->dma_settings;
  // The mask drops the two top bits, which report enabled FIFOs: 0xc4 becomes 0x04, the
  // received-data code.
  switch (iir & 0x3f) {
  case UART_IIR_RLSI:
  case UART_IIR_RX_TIMEOUT:
    serial8250_rx_dma_flush(up);
    return true;
  case UART_IIR_RDI:
    if (dma->rx_running) {
      serial8250_rx_dma_flush(up);
      return true;
    }
    break;
  default: break;
  }
  // A nonzero result means no transfer could be started, so the caller must fetch the characters
  // itself.
  return dma->rx_dma(up) != 0;
}

} // namespace

// ---- runtime power (ports of this system are always powered) -------------

void serial8250_rpm_get(struct uart_8250 *) {}
void serial8250_rpm_put(struct uart_8250 *) {}
// tx_active is a flag and not a count: several starts in a row leave it at 1, and a single put
// clears it.
void serial8250_rpm_get_tx(struct uart_8250 *up) {
  if (up->capabilities & UART_CAP_RPM) __atomic_exchange_n(&up->tx_active, 1u, __ATOMIC_SEQ_CST);
}
void serial8250_rpm_put_tx(struct uart_8250 *up) {
  if (up->capabilities & UART_CAP_RPM) __atomic_exchange_n(&up->tx_active, 0u, __ATOMIC_SEQ_CST);
}

// ---- start-up and shut-down ------------------------------------------------

int serial8250_do_startup(struct uart *u) {
  struct uart_8250 *up = up_to_u8250(u);
  const serial8250_config *cfg = serial8250_config_of(u->type);
  // Defaults from the type table fill just the fields that are still zero, so values set by the
  // port's own driver win. A type without a table entry keeps what it has.
  if (cfg) {
    if (!u->fifo_size) u->fifo_size = cfg->fifo_size;
    if (!up->tx_burst) up->tx_burst = cfg->tx_loadsz;
    if (!up->capabilities) up->capabilities = cfg->flags;
  }
  up->mcr_shadow = 0;
  if (u->io_type != up->current_io_type) serial8250_set_io_accessors(up);

  // EFR can be reached only while LCR holds the mode B value. IER needs LCR back at 0, because
  // with the divisor latch open its offset belongs to the divisor. The enhanced mode bit is set
  // again after the write to UART_CSR.
  if (u->type == PORT_16C950) {
    up->acr_shadow = 0;
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(up, UART_EFR, UART_EFR_ECB);
    serial_out(up, UART_IER, 0);
    serial_out(up, UART_LCR, 0);
    serial_icr_write(up, UART_CSR, 0);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(up, UART_EFR, UART_EFR_ECB);
    serial_out(up, UART_LCR, 0);
  }
  if (u->type == PORT_DA830) {
    serial_out(up, UART_IER, 0);
    serial_out(up, 12, 0);
    // Ten steps of 1000 microseconds hold the register at 0 for about 10 ms before the unit is
    // switched on again.
    for (int i = 0; i < 10; i++) __udelay(1000);
    serial_out(up, 12, 0x6001);
  }
  if (u->type == PORT_NPCM) serial_out(up, UART_SCR, 0xa0);

  // Old characters and events are thrown away before the interrupt is attached, so that they are
  // not taken for new ones.
  serial8250_clear_fifos(up);
  clear_interrupts(up);

  // An absent chip usually reads as all ones, which is not a plausible line status. The interrupt
  // is not attached yet, so returning here leaves nothing to undo. UPF_BUGGY_UART skips the test.
  if (!(u->flags & UPF_BUGGY_UART) && serial_in(up, UART_LSR) == 0xff) {
    ratelimited_lsr_notice(u);
    return -ENODEV;
  }

  if (u->type == PORT_16850) {
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    // Bit 7 of FCTR selects whether UART_TRG sets the receive or the transmit trigger. It is
    // masked out first, so 0x30 addresses the receive side and 0xb0, the same value with bit 7
    // set, the transmit side.
    unsigned int fctr = serial_in(up, UART_FCTR) & 0x7f;
    serial_out(up, UART_FCTR, (int)(fctr | 0x30));
    serial_out(up, UART_TRG, 0x60);
    serial_out(up, UART_FCTR, (int)(fctr | 0xb0));
    serial_out(up, UART_TRG, 0x60);
    serial_out(up, UART_LCR, 0);
  }
  if (u->type >= PORT_ALTR_16550_F32 && u->type <= PORT_ALTR_16550_F128 && u->fifo_size > 1) {
    // The burst must be from 2 up to the FIFO size, otherwise the default handler stays in use.
    // With a FIFO of 64 and a burst of 16 the threshold becomes 64 - 16 = 48, which leaves room
    // for a full burst when the interrupt comes.
    if (up->tx_burst < 2 || up->tx_burst > u->fifo_size) {
      dev_err(u->dev, "TX FIFO Threshold errors, skipping\n");
    } else {
      serial_out(up, 0x40, 1);
      serial_out(up, 0x41, (int)(u->fifo_size - up->tx_burst));
      u->handle_irq = serial8250_tx_threshold_handle_irq;
    }
  }

  // Must come before attach_irq, where the interrupt is requested with these flags.
  if (u->irq && (u->flags & UPF_SHARE_IRQ)) u->irq_flags |= IRQ_REQ_SHARED;
  int ret = up->irq_ops->attach_irq(up);
  if (ret) return ret;

  if (u->irq && !(u->flags & UPF_NO_THRE_TEST)) {
    bool shared = u->irq_flags & IRQ_REQ_SHARED;
    // The default handler reads IIR before it takes u->lock, so the lock alone would not keep a
    // neighbour's interrupt on a shared line from reading IIR here and consuming the event under
    // test.
    if (shared) disable_irq_nosync(u->irq);
    unsigned long flags;
    spin_lock_irqsave(&u->lock, flags);
    // The test makes sense only with an empty transmitter: enabling THRI must then raise an
    // interrupt, the first time and again after IER was cleared. The short delays give the chip
    // time to show it in IIR.
    serial8250_wait_for_xmitr(up, UART_LSR_THRE);
    ier_write_flushed(up, UART_IER_THRI);
    __udelay(1);
    unsigned int iir1 = serial_in(up, UART_IIR);
    serial_out(up, UART_IER, 0);
    ier_write_flushed(up, UART_IER_THRI);
    __udelay(1);
    unsigned int iir2 = serial_in(up, UART_IIR);
    serial_out(up, UART_IER, 0);
    spin_unlock_irqrestore(&u->lock, flags);
    if (shared) enable_irq(u->irq);
    // The THRE interrupt does not come back when IER is rewritten: a timer
    // stands in for it.
    if ((!(iir1 & UART_IIR_NO_INT) && (iir2 & UART_IIR_NO_INT)) || (u->flags & UPF_BUG_THRE))
      up->defects |= UART_BUG_THRE;
  }

  // Armed after the test above, when it is known whether UART_BUG_THRE applies.
  up->irq_ops->arm_port_timer(up);

  // Eight data bits for now, and with the divisor latch bit clear, so that the IER writes below
  // reach IER.
  serial_out(up, UART_LCR, UART_LCR_WLEN8);
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  // On PC-style hardware OUT2 lets the chip's interrupt through to the bus, so it is raised for a
  // port that has one. A FOURPORT board instead gets OUT1, and just when there is no interrupt.
  if (u->flags & UPF_FOURPORT) {
    if (!u->irq) u->mctrl |= TIOCM_OUT1;
  } else if (u->irq) {
    u->mctrl |= TIOCM_OUT2;
  }
  apply_mctrl(u);

  if (!(u->quirks & UPQ_NO_TXEN_TEST)) {
    serial_out(up, UART_IER, UART_IER_THRI);
    unsigned int lsr = serial_in(up, UART_LSR);
    unsigned int iir = serial_in(up, UART_IIR);
    serial_out(up, UART_IER, 0);
    // An empty transmitter with THRI enabled should report an interrupt at once. If it does not,
    // serial8250_start_tx_now must push the first characters itself. The else branch takes back a
    // verdict from an earlier start-up.
    if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT)) up->defects |= UART_BUG_TXEN;
    else up->defects &= (u16)~UART_BUG_TXEN;
  }
  spin_unlock_irqrestore(&u->lock, flags);

  // The tests above left events behind. They are read away, and the saved bits are zeroed, so the
  // new session does not report them.
  clear_interrupts(up);
  up->saved_lsr = 0;
  up->saved_msr = 0;

  if (up->dma_settings) {
    const char *msg = nullptr;
    // A refused or failed DMA set-up is not an error for the open: with dma_settings null the port
    // works by interrupt. The console is kept off DMA altogether.
    if (uart_is_console_line(u)) msg = "forbid DMA for kernel console";
    else if (serial8250_request_dma(up)) msg = "failed to request DMA";
    if (msg) {
      static DEFINE_RATELIMIT_RECORD(dma_warn_limit, 5 * HZ, 10);
      if (__ratelimit(&dma_warn_limit)) dev_warn(u->dev, "%s\n", msg);
      up->dma_settings = nullptr;
    }
  }
  // Just the shadow changes here; serial8250_do_set_termios writes it to the chip once the line
  // settings are in place.
  up->ier_shadow = UART_IER_RLSI | UART_IER_RDI;

  if (u->flags & UPF_FOURPORT) {
    outb(0x80, (u16)fourport_icp(u));
    inb((u16)fourport_icp(u));
  }
  return 0;
}

void serial8250_do_shutdown(struct uart *u) {
  struct uart_8250 *up = up_to_u8250(u);
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  // Clearing the shadow with the register keeps a later shadow write from turning old interrupt
  // sources on again.
  up->ier_shadow = 0;
  serial_out(up, UART_IER, 0);
  spin_unlock_irqrestore(&u->lock, flags);
  // Waits for a handler that is still running, since it may be using the DMA state released next.
  // The lock must be free at this point: the handler takes u->lock, and waiting with it held would
  // deadlock.
  if (u->irq) synchronize_irq(u->irq);
  if (up->dma_settings) serial8250_release_dma(up);

  spin_lock_irqsave(&u->lock, flags);
  if (u->flags & UPF_FOURPORT) {
    inb((u16)fourport_icp(u));
    u->mctrl |= TIOCM_OUT1;
  } else {
    u->mctrl &= ~TIOCM_OUT2;
  }
  apply_mctrl(u);
  spin_unlock_irqrestore(&u->lock, flags);

  // Ends a break that is still being sent, which would otherwise hold the line after the close.
  serial_out(up, UART_LCR, (int)(serial_in(up, UART_LCR) & ~UART_LCR_SBC));
  serial8250_clear_fifos(up);
  serial_in(up, UART_RX);
  up->irq_ops->detach_irq(up);
}

// ---- line settings ------------------------------------------------------------

u8 serial8250_compute_lcr(struct uart_8250 *up, unsigned int c_cflag) {
  u8 cval;
  // For 8 data bits, even parity and two stop bits the result is 3 | 0x04 | 0x08 | 0x10 = 0x1f.
  // Plain 8N1 gives 0x13: the even-parity bit is set because PARODD is clear, but has no effect
  // without the parity bit.
  switch (c_cflag & CSIZE) {
  case CS5: cval = 0; break;
  case CS6: cval = 1; break;
  case CS7: cval = 2; break;
  default: cval = 3; break;
  }
  if (c_cflag & CSTOPB) cval |= UART_LCR_STOP;
  if (c_cflag & PARENB) {
    cval |= UART_LCR_PARITY;
    // serial8250_do_set_termios answers this flag by lowering the receive trigger to its smallest
    // level.
    if (up->defects & UART_BUG_PARITY) up->fifo_parity_bug = true;
  }
  if (!(c_cflag & PARODD)) cval |= UART_LCR_EPAR;
  if (c_cflag & CMSPAR) cval |= UART_LCR_SPAR;
  return cval;
}

unsigned int serial8250_get_baud_rate(struct uart *u, struct ktermios *termios, const struct ktermios *old) {
  // One percent of slack lets a clock slightly below nominal still reach its top rate. For 1843200
  // Hz the limit is (1843200 + 18432) / 16 = 116352, so 115200 fits; with the magic multiplier it
  // is 465408. The lower limit comes from the largest 16-bit divisor, 65535.
  unsigned int tolerance = u->uartclk / 100;
  unsigned int min, max;
  if (u->flags & UPF_MAGIC_MULTIPLIER) {
    min = u->uartclk / 16 / 65535 / 2;
    max = (u->uartclk + tolerance) / 4;
  } else {
    min = u->uartclk / 16 / 65535;
    max = (u->uartclk + tolerance) / 16;
  }
  return uart_get_baud_rate(u, termios, old, min, max);
}

unsigned int serial8250_get_divisor(struct uart *u, unsigned int baud, unsigned int *frac) {
  struct uart_8250 *up = up_to_u8250(u);
  unsigned int quot;
  *frac = 0;
  // A hook of the port has priority over the built-in rules and is the one source of a nonzero
  // fraction here. The two magic divisors reach rates above clock / 16: at 1843200 Hz they stand
  // for 460800 and 230400 baud.
  if (u->get_divisor) {
    quot = u->get_divisor(u, baud, frac);
  } else if ((u->flags & UPF_MAGIC_MULTIPLIER) && baud == u->uartclk / 4) {
    quot = 0x8001;
  } else if ((u->flags & UPF_MAGIC_MULTIPLIER) && baud == u->uartclk / 8) {
    quot = 0x8002;
  } else if (u->type == PORT_NPCM) {
    // Divides by 16 * baud + 2 with rounding to nearest, then subtracts 2. For 24000000 Hz and
    // 115200 baud that is 24921601 / 1843202 = 13, so the divisor is 11.
    quot = ((u->uartclk + (16 * baud + 2) / 2) / (16 * baud + 2)) - 2;
  } else {
    quot = uart_get_divisor(u, baud);
  }
  // These chips cannot take a divisor whose low byte is zero, so 0x100 becomes 0x101, a small
  // error in the rate.
  if ((up->defects & UART_BUG_QUOT) && (quot & 0xff) == 0) quot++;
  return quot;
}

void serial8250_do_set_divisor(struct uart *u, unsigned int, unsigned int quot, unsigned int) {
  struct uart_8250 *up = up_to_u8250(u);
  // Leaves the divisor latch open. The caller must write lcr_shadow to LCR afterwards, under the
  // same lock, or the receive, transmit and IER offsets keep addressing the divisor.
  if (up->capabilities & UART_CAP_NATSEMI) serial_out(up, UART_LCR, 0xe0);
  else serial_out(up, UART_LCR, up->lcr_shadow | UART_LCR_DLAB);
  up->divisor_write(up, quot);
}

static void program_divisor(struct uart *u, unsigned int baud, unsigned int quot, unsigned int frac) {
  if (u->set_divisor) u->set_divisor(u, baud, quot, frac);
  else serial8250_do_set_divisor(u, baud, quot, frac);
}

void serial8250_do_set_termios(struct uart *u, struct ktermios *termios, const struct ktermios *old) {
  struct uart_8250 *up = up_to_u8250(u);
  if (up->capabilities & UART_CAP_MINI) {
    // Settings that a mini UART cannot do are removed from the termios itself, so the user reads
    // back what is really in force. Sizes of 5 and 6 bits become 7.
    termios->c_cflag &= ~(CSTOPB | PARENB | PARODD | CMSPAR);
    if ((termios->c_cflag & CSIZE) == CS5 || (termios->c_cflag & CSIZE) == CS6)
      termios->c_cflag = (termios->c_cflag & ~CSIZE) | CS7;
  }
  u8 cval = serial8250_compute_lcr(up, termios->c_cflag);
  unsigned int baud = serial8250_get_baud_rate(u, termios, old);
  unsigned int frac;
  unsigned int quot = serial8250_get_divisor(u, baud, &frac);

  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  up->lcr_shadow = cval;
  if ((up->capabilities & UART_CAP_FIFO) && u->fifo_size > 1) {
    // At low speed a high trigger level delays input: at 1200 baud a 10-bit character takes about
    // 8 ms, and eight of them about 67 ms. Clearing the trigger bits asks for an interrupt per
    // character.
    if ((baud < 2400 && !up->dma_settings) || up->fifo_parity_bug) up->fcr_shadow &= (u8)~UART_FCR_TRIGGER_MASK;
  }
  if (up->capabilities & UART_CAP_AFE) {
    // The automatic flow control bit is kept in mcr_shadow, which serial8250_do_set_mctrl merges
    // into MCR.
    up->mcr_shadow &= (u8)~UART_MCR_AFE;
    if (termios->c_cflag & CRTSCTS) up->mcr_shadow |= UART_MCR_AFE;
  }
  uart_update_timeout(u, termios->c_cflag, baud);

  // The report mask decides which status bits may mark a character, the drop mask which bits make
  // it disappear. Overruns are reported whatever the input flags say, but are dropped when both
  // IGNBRK and IGNPAR are set.
  u->status_report_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
  if (termios->c_iflag & INPCK) u->status_report_mask |= UART_LSR_FE | UART_LSR_PE;
  if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK)) u->status_report_mask |= UART_LSR_BI;
  u->status_drop_mask = 0;
  if (termios->c_iflag & IGNPAR) u->status_drop_mask |= UART_LSR_PE | UART_LSR_FE;
  if (termios->c_iflag & IGNBRK) {
    u->status_drop_mask |= UART_LSR_BI;
    if (termios->c_iflag & IGNPAR) u->status_drop_mask |= UART_LSR_OE;
  }
  // Received data carries DR in its status, so with CREAD off this drops the input.
  if (!(termios->c_cflag & CREAD)) u->status_drop_mask |= UART_LSR_DR;

  up->ier_shadow &= (u8)~UART_IER_MSI;
  // The bit was cleared just before and is decided afresh, so turning off flow control also turns
  // off modem status interrupts. Chips with UART_BUG_NOMSR do not get it.
  if (!(up->defects & UART_BUG_NOMSR) && modem_status_wanted(u, termios->c_cflag)) up->ier_shadow |= UART_IER_MSI;
  if (up->capabilities & UART_CAP_UUE) up->ier_shadow |= UART_IER_UUE;
  if (up->capabilities & UART_CAP_RTOIE) up->ier_shadow |= UART_IER_RTOIE;
  serial_out(up, UART_IER, up->ier_shadow);

  if (up->capabilities & UART_CAP_EFR) {
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    // LCR still holds the mode B value after this; the divisor write that follows replaces it.
    serial_out(up, (u->flags & UPF_EXAR_EFR) ? 9 : UART_EFR, (termios->c_cflag & CRTSCTS) ? UART_EFR_CTS : 0);
  }
  program_divisor(u, baud, quot, frac);
  // The 16750 accepts a change of its 64-byte FIFO bit only while the divisor latch is open, so
  // FCR is written before LCR is restored. Other types get it afterwards, with the FIFO enabled
  // first, because the remaining FCR bits take effect only when it is on.
  if (u->type == PORT_16750) serial_out(up, UART_FCR, up->fcr_shadow);
  serial_out(up, UART_LCR, up->lcr_shadow);
  if (u->type != PORT_16750) {
    if (up->fcr_shadow & UART_FCR_ENABLE_FIFO) serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_out(up, UART_FCR, up->fcr_shadow);
  }
  apply_mctrl(u);
  spin_unlock_irqrestore(&u->lock, flags);

  // Stores the rate that was really chosen, which may differ from the requested one. A rate of 0
  // is a hang-up request and must stay as it is.
  if (tty_termios_baud_rate(termios)) tty_termios_encode_baud_rate(termios, baud, baud);
}

void serial8250_do_set_ldisc(struct uart *u, struct ktermios *termios) {
  struct uart_8250 *up = up_to_u8250(u);
  unsigned long flags;
  if (termios->c_line == N_PPS_LDISC) {
    // PPS takes its pulse from the carrier line, so modem status interrupts are needed even on a
    // CLOCAL line. The flag also makes later set_termios calls keep them on.
    u->flags |= UPF_HARD_PPS_CD;
    spin_lock_irqsave(&u->lock, flags);
    if (!(up->defects & UART_BUG_NOMSR)) {
      mctrl_gpio_enable_ms(up->modem_gpios);
      up->ier_shadow |= UART_IER_MSI;
      serial_out(up, UART_IER, up->ier_shadow);
    }
    spin_unlock_irqrestore(&u->lock, flags);
    return;
  }
  u->flags &= ~UPF_HARD_PPS_CD;
  // Leaving PPS turns the interrupt off only if neither flow control nor carrier detection still
  // needs it, the opposite of modem_status_wanted.
  if (!(termios->c_cflag & CRTSCTS) && (termios->c_cflag & CLOCAL)) {
    spin_lock_irqsave(&u->lock, flags);
    mctrl_gpio_disable_ms(up->modem_gpios);
    up->ier_shadow &= (u8)~UART_IER_MSI;
    serial_out(up, UART_IER, up->ier_shadow);
    spin_unlock_irqrestore(&u->lock, flags);
  }
}

// ---- interrupts, receive and transmit -------------------------------------------

int serial8250_default_handle_irq(struct uart *u) {
  unsigned int iir = serial_in(up_to_u8250(u), UART_IIR);
  // Zero tells the caller that this port did not raise the interrupt, which matters on a shared
  // line.
  if (iir & UART_IIR_NO_INT) return 0;
  return serial8250_handle_irq(u, iir);
}

int serial8250_tx_threshold_handle_irq(struct uart *u) {
  struct uart_8250 *up = up_to_u8250(u);
  unsigned int iir = serial_in(up, UART_IIR);
  if ((iir & UART_IIR_ID) == UART_IIR_THRI) {
    unsigned long flags;
    spin_lock_irqsave(&u->lock, flags);
    serial8250_tx_chars(up);
    spin_unlock_irqrestore(&u->lock, flags);
  }
  // IIR is read afresh after the refill, so the common handler works with what is pending now and
  // not with the transmit cause just served.
  iir = serial_in(up, UART_IIR);
  return serial8250_handle_irq(u, iir);
}

int serial8250_handle_irq(struct uart *u, unsigned int iir) {
  if (iir & UART_IIR_NO_INT) return 0;
  struct uart_8250 *up = up_to_u8250(u);
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  unsigned int lsr = serial_in(up, UART_LSR);
  // With automatic flow control and DR masked out of the reports, data is left in the FIFO so that
  // the chip itself holds off the sender. A break, an error or a bad character in the FIFO is
  // still read.
  bool skip_rx = !(lsr & (UART_LSR_BRK_ERROR_BITS | UART_LSR_FIFOE)) &&
                 (u->status & (UPSTAT_AUTOCTS | UPSTAT_AUTORTS)) && !(u->status_report_mask & UART_LSR_DR);
  if (!skip_rx && (lsr & (UART_LSR_DR | UART_LSR_BI))) {
    struct uart_8250_dma *dma = up->dma_settings;
    // Receiving returns the newest line status, and the transmit test below uses it in place of
    // the stale value.
    if (!dma || dma_rx_wants_polling(up, iir)) lsr = serial8250_rx_chars(up, lsr);
  }
  // Runs before the transmit step, so that a CTS change found here can already stop or release the
  // output of this pass.
  serial8250_modem_status(up);
  if ((!up->dma_settings || up->dma_settings->tx_err) && (lsr & UART_LSR_THRE) && (up->ier_shadow & UART_IER_THRI))
    serial8250_tx_chars(up);
  spin_unlock_irqrestore(&u->lock, flags);
  return 1;
}

void serial8250_read_char(struct uart_8250 *up, unsigned int lsr) {
  struct uart *u = &up->uart;
  unsigned int ch = 0;
  // A break may come without a data bit; the receive buffer is then left alone and the character
  // counts as 0.
  if (lsr & UART_LSR_DR) ch = serial_in(up, UART_RX);
  unsigned int flag = TTY_NORMAL;
  u->line_counters.rx++;
  // Error bits seen by code that polled LSR in the meantime are joined to this character, then
  // forgotten so that they count once.
  lsr |= up->saved_lsr;
  up->saved_lsr = 0;
  if (lsr & UART_LSR_BRK_ERROR_BITS) {
    if (lsr & UART_LSR_BI) {
      // A break holds the line low and so also looks like a framing or parity error; it is counted
      // as a break alone.
      lsr &= ~(unsigned int)(UART_LSR_FE | UART_LSR_PE);
      u->line_counters.brk++;
      if (u->break_hook) u->break_hook(u, 1);
      if ((u->flags & UPF_SAK) && u->state) {
        // The lookup takes a reference that keeps the tty alive during do_SAK, and must be paired
        // with the put.
        struct tty *tty = tty_port_tty_get(&u->state->port);
        if (tty) {
          do_SAK(tty);
          tty_kref_put(tty);
        }
      }
    } else if (lsr & UART_LSR_PE) {
      u->line_counters.parity++;
    } else if (lsr & UART_LSR_FE) {
      u->line_counters.frame++;
    }
    if (lsr & UART_LSR_OE) u->line_counters.overrun++;
    // Masked after counting, so the counters include errors that the terminal settings hide from
    // the reader.
    lsr &= u->status_report_mask;
    if (lsr & UART_LSR_BI) flag = TTY_BREAK;
    else if (lsr & UART_LSR_PE) flag = TTY_PARITY;
    else if (lsr & UART_LSR_FE) flag = TTY_FRAME;
  }
  uart_insert_char(u, lsr, UART_LSR_OE, ch, flag);
}

unsigned int serial8250_rx_chars(struct uart_8250 *up, unsigned int lsr) {
  // At most 256 characters per call, so that a steady stream or a stuck status bit cannot hold the
  // port lock for ever. The rest is left to a later interrupt.
  int max = 256;
  do {
    serial8250_read_char(up, lsr);
    if (--max == 0) break;
    lsr = serial_in(up, UART_LSR);
  } while (lsr & (UART_LSR_DR | UART_LSR_BI));
  tty_flip_buffer_push(&up->uart.state->port);
  return lsr;
}

void serial8250_stop_tx(struct uart_8250 *up) {
  if (up->rs485_emulation) {
    // The line turns round only once the FIFO and the shift register
    // are both empty.
    if ((serial_in(up, UART_LSR) & UART_LSR_BOTH_EMPTY) != UART_LSR_BOTH_EMPTY) return;
    serial8250_em485_end_tx(up);
  }
  if (up->ier_shadow & UART_IER_THRI) {
    up->ier_shadow &= (u8)~UART_IER_THRI;
    serial_out(up, UART_IER, up->ier_shadow);
    serial8250_rpm_put_tx(up);
  }
  // This chip can stop its transmitter at once, even with bytes in the FIFO.
  // serial8250_start_tx_now clears the bit again.
  if (up->uart.type == PORT_16C950) {
    up->acr_shadow |= UART_ACR_TXDIS;
    serial_icr_write(up, UART_ACR, up->acr_shadow);
  }
}

void serial8250_tx_chars(struct uart_8250 *up) {
  struct uart *u = &up->uart;
  struct uart_xmit_ring *xmit = &u->state->xmit;
  // A flow control character goes ahead of the buffer and is sent even while output is stopped,
  // since the other side may be waiting for it.
  if (u->pending_xchar) {
    uart_xchar_out(u, UART_TX);
    return;
  }
  if (tx_stopped(u)) {
    serial8250_stop_tx(up);
    return;
  }
  if (!uart_ring_count(xmit)) {
    uart_write_wakeup(u);
    // Ports with UART_CAP_RPM keep the transmit interrupt enabled when the buffer runs empty; the
    // others turn it off here, or the empty transmitter would keep interrupting.
    if (!(up->capabilities & UART_CAP_RPM)) serial8250_stop_tx(up);
    return;
  }
  // Up to tx_burst bytes go out without a status check between them, as the transmitter was found
  // empty before. The count is tested after sending, so a burst of 1 sends one byte.
  for (int count = (int)up->tx_burst;;) {
    serial_out(up, UART_TX, xmit->buf[xmit->tail]);
    if (up->defects & UART_BUG_TXRACE) serial_in(up, UART_SCR);
    // The mask wraps the index to 0 at the end of the ring and needs UART_XMIT_SIZE to be a power
    // of two.
    xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
    u->line_counters.tx++;
    if (!uart_ring_count(xmit) || --count <= 0) break;
    // Before a further byte: a hidden FIFO takes one only when empty, a mini
    // UART's THRE means "not full".
    if ((up->capabilities & UART_CAP_HFIFO) &&
        (serial_in(up, UART_LSR) & UART_LSR_BOTH_EMPTY) != UART_LSR_BOTH_EMPTY)
      break;
    if ((up->capabilities & UART_CAP_MINI) && !(serial_in(up, UART_LSR) & UART_LSR_THRE)) break;
  }
  // Writers are woken while fewer than 256 bytes remain, so they can refill the ring before it
  // runs dry.
  if (uart_ring_count(xmit) < 256) uart_write_wakeup(u);
  if (!uart_ring_count(xmit) && !(up->capabilities & UART_CAP_RPM)) serial8250_stop_tx(up);
}

void serial8250_start_tx_now(struct uart_8250 *up) {
  struct uart *u = &up->uart;
  // A DMA transfer, when one could be started, replaces the interrupt path.
  if (up->dma_settings && !up->dma_settings->tx_dma(up)) return;
  if (!(up->ier_shadow & UART_IER_THRI)) {
    up->ier_shadow |= UART_IER_THRI;
    serial_out(up, UART_IER, up->ier_shadow);
    // This chip raises no interrupt when THRI is enabled on an empty transmitter, so the first
    // bytes are sent by hand. Reading LSR clears its error bits, which are saved for the receive
    // path.
    if (up->defects & UART_BUG_TXEN) {
      unsigned int lsr = serial_in(up, UART_LSR);
      up->saved_lsr |= (u8)(lsr & UART_LSR_BRK_ERROR_BITS);
      if (lsr & UART_LSR_THRE) serial8250_tx_chars(up);
    }
  }
  if (u->type == PORT_16C950 && (up->acr_shadow & UART_ACR_TXDIS)) {
    up->acr_shadow &= (u8)~UART_ACR_TXDIS;
    serial_icr_write(up, UART_ACR, up->acr_shadow);
  }
}

void serial8250_start_tx_op(struct uart *u) {
  struct uart_8250 *up = up_to_u8250(u);
  // Marked active before sending starts; serial8250_stop_tx takes the mark back when it disables
  // the interrupt.
  serial8250_rpm_get_tx(up);
  if (up->rs485_emulation) serial8250_em485_begin_tx(up);
  else serial8250_start_tx_now(up);
}

unsigned int serial8250_modem_status(struct uart_8250 *up) {
  struct uart *u = &up->uart;
  // Reading MSR clears its change bits, so those seen by other readers were kept in saved_msr and
  // are added here.
  unsigned int status = serial_in(up, UART_MSR) | up->saved_msr;
  up->saved_msr = 0;
  // Without the interrupt enabled or without a state the changes are dropped, while the current
  // levels are still returned.
  if ((status & UART_MSR_ANY_DELTA) && (up->ier_shadow & UART_IER_MSI) && u->state) {
    if (status & UART_MSR_TERI) u->line_counters.rng++;
    if (status & UART_MSR_DDSR) u->line_counters.dsr++;
    if (status & UART_MSR_DDCD) uart_handle_dcd_change(u, status & UART_MSR_DCD);
    if (status & UART_MSR_DCTS) uart_handle_cts_change(u, status & UART_MSR_CTS);
    wake_up_interruptible(&u->state->port.delta_msr_wait);
  }
  return status;
}

// ---- modem control, power and clocks -----------------------------------------------

unsigned int serial8250_do_get_mctrl(struct uart *u) {
  struct uart_8250 *up = up_to_u8250(u);
  // Goes through the full status handling and not a bare register read, because the read would
  // otherwise swallow changes that counters and waiters need.
  unsigned int mctrl = msr_to_mctrl(serial8250_modem_status(up));
  return mctrl_gpio_get(up->modem_gpios, &mctrl);
}

unsigned int serial8250_in_MCR(struct uart_8250 *up) {
  unsigned int mcr = serial_in(up, UART_MCR);
  // Lines wired to GPIO pins do not show in MCR, so their output state is merged in.
  if (up->modem_gpios) {
    unsigned int mctrl = 0;
    mctrl_gpio_get_outputs(up->modem_gpios, &mctrl);
    mcr |= mctrl_to_mcr(mctrl);
  }
  return mcr;
}

void serial8250_out_MCR(struct uart_8250 *up, unsigned int mcr) {
  serial_out(up, UART_MCR, (int)mcr);
  mctrl_gpio_set(up->modem_gpios, mcr_to_mctrl(mcr));
}

void serial8250_do_set_mctrl(struct uart *u, unsigned int mctrl) {
  struct uart_8250 *up = up_to_u8250(u);
  // Requested bits pass the allowed mask first; forced and shadow bits are added after it and
  // cannot be masked away. RTS and DTR with automatic flow control in the shadow give 0x03 | 0x20
  // = 0x23.
  unsigned int mcr = (mctrl_to_mcr(mctrl) & up->mcr_allowed) | up->mcr_forced | up->mcr_shadow;
  serial_out(up, UART_MCR, (int)mcr);
  mctrl_gpio_set(up->modem_gpios, mcr_to_mctrl(mcr));
}

void serial8250_do_pm(struct uart *u, unsigned int state, unsigned int) {
  struct uart_8250 *up = up_to_u8250(u);
  if (!(up->capabilities & UART_CAP_SLEEP)) return;
  bool efr = up->capabilities & UART_CAP_EFR;
  unsigned int lcr = 0, saved_efr = 0;
  // On chips with an EFR the sleep bit of IER can be changed only in enhanced mode. LCR and EFR
  // are saved, and put back in reverse order at the end.
  if (efr) {
    lcr = serial_in(up, UART_LCR);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    saved_efr = serial_in(up, UART_EFR);
    serial_out(up, UART_EFR, UART_EFR_ECB);
    serial_out(up, UART_LCR, 0);
  }
  serial_out(up, UART_IER, state != 0 ? UART_IER_SLEEP : 0);
  if (efr) {
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(up, UART_EFR, (int)saved_efr);
    serial_out(up, UART_LCR, (int)lcr);
  }
}

void serial8250_clear_and_reinit_fifos(struct uart_8250 *up) {
  serial8250_clear_fifos(up);
  // Clearing leaves the FIFO settings to be restored, so the last FCR value is written again from
  // the shadow.
  serial_out(up, UART_FCR, up->fcr_shadow);
}

void serial8250_update_uartclk(struct uart *u, unsigned int uartclk) {
  struct tty_port *port = u->state ? &u->state->port : nullptr;
  struct tty *tty = port ? tty_port_tty_get(port) : nullptr;
  // Nobody has the port open, so storing the new clock is enough; the next set_termios computes
  // its divisor from it.
  if (!tty) {
    if (port) mutex_lock(&port->mutex);
    u->uartclk = uartclk;
    if (port) mutex_unlock(&port->mutex);
    return;
  }
  // The order is termios semaphore, port mutex, then u->lock. Holding the first keeps the settings
  // still while the divisor is worked out from them.
  down_write(&tty->termios_rwsem);
  mutex_lock(&port->mutex);
  if (u->uartclk != uartclk) {
    u->uartclk = uartclk;
    // Registers are touched only on a port that has been started; otherwise the stored clock is
    // all that changes.
    if (test_bit(TTY_PORT_INITIALIZED, &port->internal_flags)) {
      struct uart_8250 *up = up_to_u8250(u);
      struct ktermios *termios = &tty->termios;
      unsigned int baud = serial8250_get_baud_rate(u, termios, nullptr);
      unsigned int frac;
      unsigned int quot = serial8250_get_divisor(u, baud, &frac);
      uart_update_timeout(u, termios->c_cflag, baud);
      unsigned long flags;
      spin_lock_irqsave(&u->lock, flags);
      program_divisor(u, baud, quot, frac);
      // Closes the divisor latch that program_divisor left open and restores the line format.
      serial_out(up, UART_LCR, up->lcr_shadow);
      spin_unlock_irqrestore(&u->lock, flags);
      if (tty_termios_baud_rate(termios)) tty_termios_encode_baud_rate(termios, baud, baud);
    }
  }
  mutex_unlock(&port->mutex);
  up_write(&tty->termios_rwsem);
  tty_kref_put(tty);
}

// ---- waiting for the transmitter ---------------------------------------------------------

void serial8250_wait_for_xmitr(struct uart_8250 *up, unsigned int bits) {
  // Polls about once per microsecond, so it gives up after roughly 10 ms and returns without
  // telling the caller. Error bits cleared by the polling are saved for the next received
  // character.
  for (unsigned int tmout = 10000; tmout; tmout--) {
    unsigned int lsr = serial_in(up, UART_LSR);
    up->saved_lsr |= (u8)(lsr & UART_LSR_BRK_ERROR_BITS);
    if ((lsr & bits) == bits) break;
    __udelay(1);
  }
  if (up->uart.flags & UPF_CONS_FLOW) {
    // With console flow control it also waits up to about a second for CTS, then goes on
    // regardless, so an unplugged terminal cannot block the caller for ever. Changes seen
    // meanwhile are kept for serial8250_modem_status.
    for (unsigned int tmout = 1000000; tmout; tmout--) {
      unsigned int msr = serial_in(up, UART_MSR);
      up->saved_msr |= (u8)(msr & UART_MSR_ANY_DELTA);
      if (msr & UART_MSR_CTS) break;
      __udelay(1);
    }
  }
}
