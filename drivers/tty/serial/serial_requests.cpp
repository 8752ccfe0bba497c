// Serial requests on a bound uart: the serial_info record of get-serial,
// RS485 and ISO 7816 settings with their checks, and the /proc lines.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/seq_file.h"
#include "nolvo/serial_core.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

namespace {

// Upper limit for both RTS delays; larger requests are lowered to it rather than refused.
constexpr u32 RS485_MAX_DELAY_MS = 100;
constexpr unsigned short CLOSING_WAIT_NONE = 0xffff;

// One stamp for each warning, so that a burst of one kind does not silence the others.
unsigned long rs485_rts_stamp, rs485_before_stamp, rs485_after_stamp;

// Jiffies in units of 10 ms, as the user records count them.
unsigned int jiffies_to_centis(unsigned int j) { return j * 100 / HZ; }

} // namespace

void uart_fill_serial_info(struct uart_line_state *state, struct uart *u, struct serial_info *info) {
  // Clears the fields not assigned below, so that no old memory contents travel with the record.
  memset(info, 0, sizeof(*info));
  info->type = (int)u->type;
  info->line = (int)u->line;
  info->port = (unsigned int)u->io_port;
  info->irq = (int)u->irq;
  info->flags = (int)(u32)u->flags;
  info->xmit_fifo_size = (int)u->fifo_size;
  info->custom_divisor = (int)u->custom_divisor;
  // The divisor base is a sixteenth of the clock: 1843200 Hz is reported as 115200.
  info->baud_base = (int)(u->uartclk / 16);
  // With HZ at 250, a delay of 125 jiffies is reported as 50.
  info->close_delay = (unsigned short)jiffies_to_centis((unsigned int)state->port.close_delay);
  // The "no waiting" marker has to bypass the conversion: with HZ at 250 it would come out as
  // 26214, an ordinary delay.
  info->closing_wait = state->port.closing_wait == CLOSING_WAIT_NONE
                           ? CLOSING_WAIT_NONE
                           : (unsigned short)jiffies_to_centis((unsigned int)state->port.closing_wait);
  info->io_type = (char)u->io_type;
  info->hub6 = u->index_offset;
  info->iomem_base = (u32)u->iomem_base;
  info->iomem_reg_shift = u->reg_shift;
}

// Checks and clamps a user's RS485 record before the driver sees it.
void uart_sanitize_rs485(struct uart *u, struct rs485_settings *rs485) {
  // Exactly one of the two flags has to be set, as they give opposite RTS levels for sending.
  // Neither or both falls back to RTS_ON_SEND, with the other flag cleared.
  u32 rts = rs485->flags & (SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND);
  if (!rts || rts == (SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND)) {
    if (printk_timed_ratelimit(&rs485_rts_stamp, 5000))
      pr_warn("%s (%d): invalid RTS setting, using RTS_ON_SEND instead\n", u->name, u->line);
    rs485->flags = (rs485->flags & ~SER_RS485_RTS_AFTER_SEND) | SER_RS485_RTS_ON_SEND;
  }
  if (rs485->delay_rts_before_send > RS485_MAX_DELAY_MS) {
    rs485->delay_rts_before_send = RS485_MAX_DELAY_MS;
    if (printk_timed_ratelimit(&rs485_before_stamp, 5000))
      pr_warn("%s (%d): RTS delay before sending clamped to %u ms\n", u->name, u->line, RS485_MAX_DELAY_MS);
  }
  if (rs485->delay_rts_after_send > RS485_MAX_DELAY_MS) {
    rs485->delay_rts_after_send = RS485_MAX_DELAY_MS;
    if (printk_timed_ratelimit(&rs485_after_stamp, 5000))
      pr_warn("%s (%d): RTS delay after sending clamped to %u ms\n", u->name, u->line, RS485_MAX_DELAY_MS);
  }
  // Unused space is zeroed here, so user data in it reaches neither the driver nor the stored
  // settings.
  memset(rs485->padding, 0, sizeof(rs485->padding));
}

int uart_get_rs485(struct uart *u, void __user *arg) {
  struct rs485_settings rs485;
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  // Takes a snapshot under the lock; the copy to user space may fault and sleep, so it has to wait
  // until the lock is released.
  rs485 = u->rs485;
  spin_unlock_irqrestore(&u->lock, flags);
  return _copy_to_user(arg, &rs485, sizeof(rs485)) ? -EFAULT : 0;
}

int uart_set_rs485(struct tty *tty, struct uart *u, void __user *arg) {
  if (!u->rs485_config) return -ENOTTY;
  struct rs485_settings rs485;
  if (_copy_from_user(&rs485, arg, sizeof(rs485))) return -EFAULT;
  uart_sanitize_rs485(u, &rs485);
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  // The callback runs with the port lock held and interrupts off, so it must not sleep. If it
  // fails, the stored settings stay as they were.
  int ret = u->rs485_config(u, tty ? &tty->termios : nullptr, &rs485);
  if (!ret) {
    u->rs485 = rs485;
    // Leaving RS485: the modem lines are the user's again.
    if (!(rs485.flags & SER_RS485_ENABLED)) u->ops->set_mctrl(u, u->mctrl);
  }
  spin_unlock_irqrestore(&u->lock, flags);
  if (ret) return ret;
  // Hands back the stored record, which lets the caller see values that were clamped: a delay of
  // 250 ms returns as 100.
  return _copy_to_user(arg, &u->rs485, sizeof(u->rs485)) ? -EFAULT : 0;
}

int uart_get_iso7816(struct uart *u, void __user *arg) {
  if (!u->iso7816_config) return -ENOTTY;
  struct iso7816_settings iso;
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  iso = u->iso7816;
  spin_unlock_irqrestore(&u->lock, flags);
  return _copy_to_user(arg, &iso, sizeof(iso)) ? -EFAULT : 0;
}

int uart_set_iso7816(struct uart *u, void __user *arg) {
  if (!u->iso7816_config) return -ENOTTY;
  struct iso7816_settings iso;
  if (_copy_from_user(&iso, arg, sizeof(iso))) return -EFAULT;
  // Non-zero reserved words are refused before the driver is called.
  for (u32 word : iso.reserved)
    if (word) return -EINVAL;
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  // The record is not stored here: what is copied back below is u->iso7816 as it stands after the
  // callback.
  int ret = u->iso7816_config(u, &iso);
  spin_unlock_irqrestore(&u->lock, flags);
  if (ret) return ret;
  return _copy_to_user(arg, &u->iso7816, sizeof(u->iso7816)) ? -EFAULT : 0;
}

// The modem-line text of a /proc line: " RTS|CTS|DTR..." or empty.
void uart_mctrl_text(unsigned int mctrl, unsigned int status, char buf[32]) {
  // from_mctrl picks the source of a bit: RTS and DTR come from the state the core last set, the
  // others from the hardware status.
  static const struct {
    const char *name;
    bool from_mctrl;
    unsigned int bit;
  } lines[] = {
      {"|RTS", true, TIOCM_RTS}, {"|CTS", false, TIOCM_CTS}, {"|DTR", true, TIOCM_DTR},
      {"|DSR", false, TIOCM_DSR}, {"|CD", false, TIOCM_CAR}, {"|RI", false, TIOCM_RNG},
  };
  buf[0] = 0;
  for (const auto &l : lines) {
    if (!((l.from_mctrl ? mctrl : status) & l.bit)) continue;
    size_t len = strlen(buf);
    // The bound leaves room for the terminating zero. With every name present the text has 22
    // characters, well inside the 32-byte buffer.
    strncat(buf, l.name, 30 - len);
  }
  // The first separator turns into the leading space: "|RTS|CTS" becomes " RTS|CTS".
  if (buf[0]) buf[0] = ' ';
}

// One line of the driver's /proc file; with_status is the reader's right to
// see counters and modem lines.
void uart_proc_line(struct seq_file *m, struct uart_line_state *state, struct uart *u, bool with_status) {
  const char *type = u->ops->type_name ? u->ops->type_name(u) : nullptr;
  // I/O types from UPIO_MEM upwards are shown by memory address, lower ones by port number.
  bool mmio = u->io_type >= UPIO_MEM;
  seq_printf(m, "%d: uart:%s %s%08llX irq:%d", u->line, type ? type : "unknown", mmio ? "mmio:0x" : "port:",
             mmio ? (unsigned long long)u->iomem_base : (unsigned long long)u->io_port, u->irq);
  if (u->type && with_status) {
    int pm_state = state->power_state;
    // A powered-down port is woken just for the register read and then put back.
    // state->power_state is left alone, since the net change is nil.
    if (pm_state != UART_PM_STATE_ON && u->ops->pm) u->ops->pm(u, UART_PM_STATE_ON, (unsigned int)pm_state);
    unsigned long flags;
    spin_lock_irqsave(&u->lock, flags);
    unsigned int status = u->ops->get_mctrl(u);
    spin_unlock_irqrestore(&u->lock, flags);
    if (pm_state != UART_PM_STATE_ON && u->ops->pm) u->ops->pm(u, (unsigned int)pm_state, UART_PM_STATE_ON);
    const struct uart_line_counters &c = u->line_counters;
    seq_printf(m, " tx:%d rx:%d", c.tx, c.rx);
    // Error counters appear in the line only when they are non-zero.
    if (c.frame) seq_printf(m, " fe:%d", c.frame);
    if (c.parity) seq_printf(m, " pe:%d", c.parity);
    if (c.brk) seq_printf(m, " brk:%d", c.brk);
    if (c.overrun) seq_printf(m, " oe:%d", c.overrun);
    if (c.buf_overrun) seq_printf(m, " bo:%d", c.buf_overrun);
    char text[32];
    uart_mctrl_text(u->mctrl, status, text);
    seq_puts(m, text);
  }
  seq_putc(m, '\n');
}

void uart_proc_header(struct seq_file *m) { seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", ""); }
