// The serial core's rules shared by every UART: the transmit ring, baud-rate
// and divisor choice, drain timeouts, modem-control updates and the
// per-request references that removal waits for.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/jiffies.h"
#include "nolvo/serial_core.h"
#include "nolvo/string.h"

// Holds the arithmetic and bookkeeping that UART drivers share. The rate chosen by
// uart_get_baud_rate can be fed to uart_get_divisor and, for the drain time, to
// uart_update_timeout. Modem-control changes run under the port lock, and a count in the line
// state tracks users so that removal can wait for the last one to leave.
int uart_match_port(const struct uart *a, const struct uart *b) {
  if (a->io_type != b->io_type) return 0;
  switch (a->io_type) {
  case UPIO_PORT:
    return a->io_port == b->io_port;
  case UPIO_HUB6:
    return a->io_port == b->io_port && a->index_offset == b->index_offset;
  case UPIO_MEM:
  case UPIO_MEM32:
  case UPIO_AU:
  case UPIO_TSI:
  case UPIO_MEM32BE:
  case UPIO_MEM16:
    return a->iomem_base == b->iomem_base;
  default:
    return 0;
  }
}

// The shifted CSIZE bits give 0 to 3 for five to eight data bits, so 8N1 makes 7 + 3 = 10 bits.
// With a 16-byte FIFO, 9600 baud and HZ at 1000 the result is 16 + 2 = 18 jiffies.
void uart_update_timeout(struct uart *u, unsigned int cflag, unsigned int baud) {
  // Start bit, data bits, stop bits and parity of one character.
  unsigned int bits = 7 + ((cflag & CSIZE) >> 4);
  if (cflag & CSTOPB) bits++;
  if (cflag & PARENB) bits++;
  if (!baud) baud = 9600;
  u->timeout = (unsigned int)((u64)bits * u->fifo_size * HZ / baud) + 2;
}

namespace {

// The rate a requested 38400 stands for under the port's speed selector.
unsigned int alternative_baud(const struct uart *u) {
  switch (u->flags & UPF_SPD_MASK) {
  case UPF_SPD_HI:
    return 57600;
  case UPF_SPD_VHI:
    return 115200;
  case UPF_SPD_SHI:
    return 230400;
  case UPF_SPD_WARP:
    return 460800;
  default:
    return 38400;
  }
}

} // namespace

unsigned int uart_get_baud_rate(struct uart *u, struct ktermios *termios, const struct ktermios *old,
                                unsigned int min, unsigned int max) {
  unsigned int altbaud = alternative_baud(u);
  bool hung_up = false;
  // The second pass tries the replacement written into termios: the old rate or, without one, a
  // rate just inside the nearest limit. For a range of 1200 to 115200 and no old settings, 230400
  // is encoded as 115199 and then read back.
  for (int pass = 0; pass < 2; pass++) {
    unsigned int baud = tty_termios_baud_rate(termios);
    if (pass == 0 && baud == 38400) baud = altbaud;
    // Baud 0 is a hang-up: run the line at 9600 meanwhile.
    if (baud == 0) {
      hung_up = true;
      baud = 9600;
    }
    if (baud >= min && baud <= max) return baud;
    termios->c_cflag &= ~CBAUD;
    if (old) {
      baud = tty_termios_baud_rate(old);
      if (!hung_up) tty_termios_encode_baud_rate(termios, baud, baud);
      old = nullptr;
      continue;
    }
    if (!hung_up) {
      unsigned int nearest = baud <= min ? min + 1 : max - 1;
      tty_termios_encode_baud_rate(termios, nearest, nearest);
    }
  }
  WARN_ON(1);
  return 0;
}

unsigned int uart_get_divisor(struct uart *u, unsigned int baud) {
  // alternative_baud leaves 38400 unchanged for the custom selector, which is what makes the
  // request recognisable here.
  if (baud == 38400 && (u->flags & UPF_SPD_MASK) == UPF_SPD_CUST) return u->custom_divisor;
  if (!baud) return 0;
  // Adding half the denominator rounds to the nearest divisor: uartclk 1843200 at 70000 baud is
  // about 1.6 and yields 2.
  return (u->uartclk + 8 * baud) / (16 * baud);
}

void uart_modify_mctrl(struct uart *u, unsigned int set, unsigned int clear) {
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  unsigned int old = u->mctrl;
  // A bit present in both masks ends up set. With RS-485 enabled the new value is stored but not
  // passed to the driver.
  u->mctrl = (old & ~clear) | set;
  if (old != u->mctrl && !(u->rs485.flags & SER_RS485_ENABLED)) u->ops->set_mctrl(u, u->mctrl);
  spin_unlock_irqrestore(&u->lock, flags);
}

void uart_xchar_out(struct uart *u, int offset) {
  u->reg_write(u, offset, u->pending_xchar);
  u->line_counters.tx++;
  u->pending_xchar = 0;
}

struct uart *uart_port_ref(struct uart_line_state *state) {
  // A count of zero cannot be raised again, so no new user gets in after uart_port_deref has woken
  // the remover.
  if (!atomic_inc_not_zero(&state->refcount)) return nullptr;
  return READ_ONCE(state->uart);
}

void uart_port_deref(struct uart *u) {
  if (u && atomic_dec_and_test(&u->state->refcount)) wake_up(&u->state->remove_wait);
}

unsigned int uart_ring_write(struct uart_xmit_ring *ring, const unsigned char *buf, unsigned int count) {
  if (!ring->buf) return 0;
  unsigned int done = 0;
  while (count) {
    unsigned int to_end = UART_XMIT_SIZE - ring->head;
    // A copy stops at the buffer end and the next one starts at 0: in a 4096-byte ring with head
    // 4090 and enough room, ten bytes go in as 6 and 4. A full ring ends the loop with a short
    // count.
    unsigned int c = min(min(uart_ring_space(ring), to_end), count);
    if (!c) break;
    memcpy(ring->buf + ring->head, buf + done, c);
    ring->head = (ring->head + c) & (UART_XMIT_SIZE - 1);
    done += c;
    count -= c;
  }
  return done;
}
