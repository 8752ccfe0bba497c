// The terminal side of the serial core: a uart driver becomes a tty driver,
// each bound uart a line with a transmit ring, start-up and shut-down, modem
// lines, breaks, counters and the serial requests.
#include "nolvo/kernel.h"
#include "nolvo/gpio_consumer.h"
#include "nolvo/bitops.h"
#include "nolvo/capability.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fwnode.h"
#include "nolvo/gfp.h"
#include "nolvo/interrupt.h"
#include "nolvo/console.h"
#include "nolvo/irq.h"
#include "nolvo/irqdesc.h"
#include "nolvo/jiffies.h"
#include "nolvo/kdev_t.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/serial_core.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/uaccess.h"
#include "../tty_internal.h"

// Logs on the uart's device, or plainly for a uart without one.
#define uart_log(level, u, fmt, ...) \
  ((u)->dev ? dev_printk(level, (u)->dev, fmt, ##__VA_ARGS__) : (void)printk(level fmt, ##__VA_ARGS__))

namespace {

// Serialises adding and removing ports across drivers, and is taken before a line's port.mutex.
// That mutex covers the binding of a uart to its line, start-up, shut-down and settings, while the
// uart's spin lock covers the transmit ring, modem state and calls shared with interrupt handlers.
// Paths that take no port.mutex use uart_port_ref and uart_port_deref, and removal waits for the
// references to go.
DEFINE_MUTEX(port_mutex);  // adding and removing ports

struct uart_line_state *line_of(struct tty *tty) { return (struct uart_line_state *)tty->driver_data; }

// Starts transmission unless the line is stopped; port lock held.
void start_locked(struct tty *tty, struct uart *u) {
  if (!tty->stopped && !u->cts_stopped) u->ops->start_transmit(u);
}

// Serves both as start and as flush_chars, so characters queued by uart_put_char begin to move
// here.
void uart_start(struct tty *tty) {
  struct uart *u = uart_port_ref(line_of(tty));
  if (!u) return;
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  start_locked(tty, u);
  spin_unlock_irqrestore(&u->lock, flags);
  uart_port_deref(u);
}

void uart_change_pm(struct uart_line_state *state, int pm_state) {
  struct uart *u = state->uart;
  // Skipping equal states avoids repeated driver calls; the stored state is updated even when the
  // driver has no pm operation.
  if (state->power_state == pm_state) return;
  if (u && u->ops->pm) u->ops->pm(u, (unsigned int)pm_state, (unsigned int)state->power_state);
  state->power_state = pm_state;
}

// Applies the tty's termios to the hardware.
void uart_apply_termios(struct tty *tty, struct uart_line_state *state, const struct ktermios *old) {
  struct uart *u = state->uart;
  if (!tty || !u || !u->type) return;
  struct ktermios *termios = &tty->termios;
  // Called before the port lock is taken here, so the driver does its own locking for the
  // registers.
  u->ops->set_termios(u, termios, old);
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  if (termios->c_cflag & CRTSCTS)
    u->status |= UPSTAT_CTS_ENABLE;
  else
    u->status &= ~UPSTAT_CTS_ENABLE;
  if (termios->c_cflag & CLOCAL)
    u->status &= ~UPSTAT_DCD_ENABLE;
  else
    u->status |= UPSTAT_DCD_ENABLE;
  // Software CTS handling applies when CTS flow control is on and the hardware does not do it
  // itself. If CTS is then low, transmission stops; if the line was held and no longer is, it
  // resumes. Without the second case, switching CRTSCTS off while CTS is low would leave output
  // stuck.
  int was_stopped = u->cts_stopped;
  bool soft_cts = (u->status & (UPSTAT_CTS_ENABLE | UPSTAT_AUTOCTS)) == UPSTAT_CTS_ENABLE;
  u->cts_stopped = soft_cts ? !(u->ops->get_mctrl(u) & TIOCM_CTS) : 0;
  if (!was_stopped && u->cts_stopped)
    u->ops->stop_transmit(u);
  else if (was_stopped && !u->cts_stopped)
    start_locked(tty, u);
  spin_unlock_irqrestore(&u->lock, flags);
}

// 0 when started, 1 when the line opens without hardware, or an error.
int uart_start_port_hardware(struct tty *tty, struct uart_line_state *state, bool init_hw) {
  struct uart *u = state->uart;
  // A port of unknown type can still be opened, so that it can be configured; the positive result
  // lets callers tell this from a real start.
  if (!u->type) return 1;
  uart_change_pm(state, UART_PM_STATE_ON);
  // Allocated before the lock because GFP_KERNEL may sleep. If the line already has a ring, that
  // one is kept and the spare page is freed after unlocking.
  unsigned char *page = (unsigned char *)get_zeroed_page(GFP_KERNEL);
  if (!page) return -ENOMEM;
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  if (!state->xmit.buf) {
    state->xmit.buf = page;
    state->xmit.head = state->xmit.tail = 0;
    page = nullptr;
  }
  spin_unlock_irqrestore(&u->lock, flags);
  if (page) free_page((unsigned long)page);
  int err = u->ops->startup(u);
  // An administrator gets the line opened with TTY_IO_ERROR set, which leaves a way to correct a
  // wrong address or interrupt. Others receive the driver's error.
  if (err) return capable(CAP_SYS_ADMIN) ? 1 : err;
  // The console's line settings carry over to the first open.
  if (uart_is_console_line(u) && u->cons->cflag) {
    tty->termios.c_cflag = (tcflag_t)u->cons->cflag;
    tty->termios.c_ispeed = (speed_t)u->cons->ispeed;
    tty->termios.c_ospeed = (speed_t)u->cons->ospeed;
    // Cleared once handed over, so a later start uses the tty's own settings unless uart_stop_line
    // has saved new ones.
    u->cons->cflag = 0;
    u->cons->ispeed = 0;
    u->cons->ospeed = 0;
  }
  uart_apply_termios(tty, state, nullptr);
  // Opening passes init_hw as false and leaves DTR and RTS to the dtr_rts operation. With a zero
  // CBAUD field, the hang-up speed, the lines stay down.
  if (init_hw && (tty->termios.c_cflag & CBAUD)) uart_set_mctrl(u, TIOCM_DTR | TIOCM_RTS);
  return 0;
}

// Sleepers in uart_wait_modem_status are woken before the hardware stops delivering changes.
void uart_port_hw_shutdown(struct uart *u) {
  wake_up_interruptible(&u->state->port.delta_msr_wait);
  u->ops->shutdown(u);
}

// The pointer is detached under the port lock, so code that uses the ring under that lock sees
// either a whole ring or none. The page is freed after unlocking; a second call finds null and
// does nothing.
void free_ring(struct uart_line_state *state, struct uart *u) {
  unsigned char *buf = nullptr;
  unsigned long flags = 0;
  if (u) spin_lock_irqsave(&u->lock, flags);
  buf = state->xmit.buf;
  state->xmit.buf = nullptr;
  if (u) spin_unlock_irqrestore(&u->lock, flags);
  if (buf) free_page((unsigned long)buf);
}

// Needs port.mutex. The tty may be null, as on a failed resume with no open terminal; the modem
// lines are then dropped without looking at HUPCL.
void uart_stop_line(struct tty *tty, struct uart_line_state *state) {
  struct uart *u = state->uart;
  if (tty) set_bit(TTY_IO_ERROR, &tty->flags);
  // Testing and clearing in one step means the hardware is shut down once, even if hangup and
  // another stop follow each other.
  if (test_and_clear_bit(TTY_PORT_INITIALIZED, &state->port.internal_flags) && u) {
    // The console keeps the line settings for when the line opens again.
    if (tty && uart_is_console_line(u)) {
      u->cons->cflag = (int)tty->termios.c_cflag;
      u->cons->ispeed = (int)tty->termios.c_ispeed;
      u->cons->ospeed = (int)tty->termios.c_ospeed;
    }
    if (!tty || (tty->termios.c_cflag & HUPCL)) uart_clear_mctrl(u, TIOCM_DTR | TIOCM_RTS);
    uart_port_hw_shutdown(u);
  }
  clear_bit(TTY_PORT_SUSPENDED, &state->port.internal_flags);
  free_ring(state, u);
}

// Starts a line that is not running yet; a failure marks the tty.
int uart_start_line(struct tty *tty, struct uart_line_state *state, bool init_hw) {
  if (test_bit(TTY_PORT_INITIALIZED, &state->port.internal_flags)) return 0;
  // The tty must not be null here. A positive result also leaves TTY_IO_ERROR set and the line not
  // initialized, though callers may turn it into success.
  int ret = uart_start_port_hardware(tty, state, init_hw);
  if (ret) {
    set_bit(TTY_IO_ERROR, &tty->flags);
  } else {
    set_bit(TTY_PORT_INITIALIZED, &state->port.internal_flags);
    clear_bit(TTY_IO_ERROR, &tty->flags);
  }
  return ret;
}

// ---- tty_port operations ----------------------------------------------------------------------

int uart_carrier_present(struct tty_port *port) {
  struct uart_line_state *state = container_of(port, struct uart_line_state, port);
  struct uart *u = uart_port_ref(state);
  // Reports carrier when no uart is bound, so an opener does not wait for a line that cannot
  // change.
  if (WARN_ON(!u)) return 1;
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  // Modem-status reporting is switched on before the level is read, so a carrier change after the
  // read can still wake an opener through uart_handle_dcd_change.
  u->ops->enable_modem_status(u);
  unsigned int mctrl = u->ops->get_mctrl(u);
  spin_unlock_irqrestore(&u->lock, flags);
  uart_port_deref(u);
  return !!(mctrl & TIOCM_CAR);
}

void uart_set_dtr_rts(struct tty_port *port, int raise) {
  struct uart_line_state *state = container_of(port, struct uart_line_state, port);
  struct uart *u = uart_port_ref(state);
  if (!u) return;
  if (raise)
    uart_set_mctrl(u, TIOCM_DTR | TIOCM_RTS);
  else
    uart_clear_mctrl(u, TIOCM_DTR | TIOCM_RTS);
  uart_port_deref(u);
}

// Runs as the shutdown operation of the tty_port. Reception stops first, under the lock; then the
// driver shuts down, and only then is the ring freed.
void uart_line_port_shutdown(struct tty_port *port) {
  struct uart_line_state *state = container_of(port, struct uart_line_state, port);
  struct uart *u = state->uart;
  if (WARN(!u, "detached port still initialized!\n")) return;
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  u->ops->stop_receive(u);
  spin_unlock_irqrestore(&u->lock, flags);
  uart_port_hw_shutdown(u);
  clear_bit(TTY_PORT_SUSPENDED, &port->internal_flags);
  free_ring(state, u);
  // A console line stays powered, because kernel messages may still be written to it after the
  // last user has closed it.
  if (!uart_is_console_line(u)) uart_change_pm(state, UART_PM_STATE_OFF);
}

int uart_activate_line(struct tty_port *port, struct tty *tty) {
  struct uart_line_state *state = container_of(port, struct uart_line_state, port);
  struct uart *u = state->uart;
  // UPF_DEAD is set at the start of removal, so no new open can start a uart that is on its way
  // out.
  if (!u || (u->flags & UPF_DEAD)) return -ENXIO;
  port->low_latency = (u->flags & UPF_LOW_LATENCY) ? 1 : 0;
  if (test_bit(TTY_PORT_INITIALIZED, &port->internal_flags)) return 0;
  int ret = uart_start_port_hardware(tty, state, false);
  if (ret) set_bit(TTY_IO_ERROR, &tty->flags);
  // A line opened without hardware is marked active here, since uart_hangup does its clean-up only
  // for active lines.
  if (ret > 0) set_bit(TTY_PORT_ACTIVE, &port->internal_flags);
  return ret;
}

const struct tty_port_ops uart_port_ops = {
    .carrier_raised = uart_carrier_present,
    .dtr_rts = uart_set_dtr_rts,
    .shutdown = uart_line_port_shutdown,
    .activate = uart_activate_line,
};

// ---- terminal operations ----------------------------------------------------------------------

int uart_install(struct tty_driver *driver, struct tty *tty) {
  auto *drv = (struct uart_driver_info *)driver->driver_state;
  // Set before the standard install so that line_of works in the operations that follow.
  tty->driver_data = &drv->line_states[tty->index];
  return tty_standard_install(driver, tty);
}

int uart_open(struct tty *tty, struct file *file) {
  int ret = tty_port_open(&line_of(tty)->port, tty, file);
  // A positive result means opened without hardware, which user space should see as a plain
  // success.
  return ret > 0 ? 0 : ret;
}

void uart_close(struct tty *tty, struct file *file) {
  struct uart_line_state *state = line_of(tty);
  // With no line state there is nothing to shut down; only the open count of the port is
  // corrected, with local interrupts off.
  if (!state) {
    struct tty_port *port = tty->driver->line_ports[tty->index];
    unsigned long flags = arch_local_irq_save();
    port->count--;
    arch_local_irq_restore(flags);
    return;
  }
  tty_port_close(&state->port, tty, file);
}

int uart_write(struct tty *tty, const unsigned char *buf, int count) {
  struct uart_line_state *state = line_of(tty);
  struct uart *u = uart_port_ref(state);
  if (!u) return 0;
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  // The result may be less than count when the ring has little room, and is 0 for a count of zero
  // or below. Transmission is started either way, so older data keeps moving.
  int done = count > 0 ? (int)uart_ring_write(&state->xmit, buf, (unsigned int)count) : 0;
  start_locked(tty, u);
  spin_unlock_irqrestore(&u->lock, flags);
  uart_port_deref(u);
  return done;
}

int uart_put_char(struct tty *tty, unsigned char ch) {
  struct uart_line_state *state = line_of(tty);
  struct uart *u = uart_port_ref(state);
  if (!u) return 0;
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  // Queues without starting the transmitter; the terminal layer follows up with flush_chars, which
  // is uart_start.
  int done = (int)uart_ring_write(&state->xmit, &ch, 1);
  spin_unlock_irqrestore(&u->lock, flags);
  uart_port_deref(u);
  return done;
}

unsigned int uart_write_room(struct tty *tty) {
  struct uart_line_state *state = line_of(tty);
  struct uart *u = uart_port_ref(state);
  if (!u) return 0;
  // A line that was not started, or was shut down, has no ring and so reports no room.
  unsigned int room = state->xmit.buf ? uart_ring_space(&state->xmit) : 0;
  uart_port_deref(u);
  return room;
}

unsigned int uart_chars_in_buffer(struct tty *tty) {
  struct uart_line_state *state = line_of(tty);
  struct uart *u = uart_port_ref(state);
  if (!u) return 0;
  unsigned int n = uart_ring_count(&state->xmit);
  uart_port_deref(u);
  return n;
}

void uart_flush_buffer(struct tty *tty) {
  struct uart_line_state *state = line_of(tty);
  struct uart *u = uart_port_ref(state);
  if (!u) return;
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  // Equal head and tail mean an empty ring. The driver's own flush runs under the same lock, so
  // its transmit state and the ring change together.
  state->xmit.head = state->xmit.tail = 0;
  if (u->ops->flush_buffer) u->ops->flush_buffer(u);
  spin_unlock_irqrestore(&u->lock, flags);
  uart_port_deref(u);
  // Writers that wait for room are woken after the lock is released.
  tty_port_tty_wakeup(&state->port);
}

void uart_stop(struct tty *tty) {
  struct uart *u = uart_port_ref(line_of(tty));
  if (!u) return;
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  u->ops->stop_transmit(u);
  spin_unlock_irqrestore(&u->lock, flags);
  uart_port_deref(u);
}

// Sends a flow-control character ahead of the ring.
void uart_send_xchar(struct tty *tty, char ch) {
  struct uart *u = uart_port_ref(line_of(tty));
  if (!u) return;
  if (u->ops->send_xchar) {
    u->ops->send_xchar(u, ch);
  } else {
    unsigned long flags;
    spin_lock_irqsave(&u->lock, flags);
    u->pending_xchar = (u8)ch;
    // Goes straight to start_transmit and not through start_locked, so the character leaves even
    // while the tty or CTS holds ordinary output. A zero character clears a pending one and starts
    // nothing.
    if (ch) u->ops->start_transmit(u);
    spin_unlock_irqrestore(&u->lock, flags);
  }
  uart_port_deref(u);
}

// The flow controls a throttle change concerns: the FIFO always, software
// flow with IXOFF, hardware flow with CRTSCTS.
static u32 throttle_mask(const struct tty *tty) {
  u32 mask = UPSTAT_SYNC_FIFO;
  if (tty->termios.c_iflag & IXOFF) mask |= UPSTAT_AUTOXOFF;
  if (tty->termios.c_cflag & CRTSCTS) mask |= UPSTAT_AUTORTS;
  return mask;
}

void uart_throttle(struct tty *tty) {
  struct uart *u = uart_port_ref(line_of(tty));
  if (!u) return;
  u32 mask = throttle_mask(tty);
  // The driver handles what its status bits claim, and those bits leave the mask; the rest is done
  // in software. With CRTSCTS and IXOFF set and only UPSTAT_AUTORTS in status, the driver deals
  // with RTS and the stop character is sent below.
  if (u->status & mask) {
    u->ops->throttle(u);
    mask &= ~u->status;
  }
  if (mask & UPSTAT_AUTORTS) uart_clear_mctrl(u, TIOCM_RTS);
  if (mask & UPSTAT_AUTOXOFF) uart_send_xchar(tty, (char)tty->termios.c_cc[VSTOP]);
  uart_port_deref(u);
}

void uart_unthrottle(struct tty *tty) {
  struct uart *u = uart_port_ref(line_of(tty));
  if (!u) return;
  u32 mask = throttle_mask(tty);
  // Mirrors uart_throttle: the driver releases what it held, and software raises RTS or sends the
  // start character for the remainder.
  if (u->status & mask) {
    u->ops->unthrottle(u);
    mask &= ~u->status;
  }
  if (mask & UPSTAT_AUTORTS) uart_set_mctrl(u, TIOCM_RTS);
  if (mask & UPSTAT_AUTOXOFF) uart_send_xchar(tty, (char)tty->termios.c_cc[VSTART]);
  uart_port_deref(u);
}

void uart_wait_until_sent(struct tty *tty, int timeout) {
  struct uart *u = uart_port_ref(line_of(tty));
  if (!u) return;
  // With no known type or FIFO size there is no transmitter to wait for, and the division below
  // would have a zero divisor.
  if (!u->type || !u->fifo_size) {
    uart_port_deref(u);
    return;
  }
  // Polls at about a fifth of the time of one FIFO slot, but at least one jiffy. With u->timeout
  // 52 and a FIFO of 10 this gives (50 / 10) / 5 = 1.
  unsigned long char_time = ((u->timeout - 2) / u->fifo_size) / 5;
  if (!char_time) char_time = 1;
  if (timeout > 0 && (unsigned long)timeout < char_time) char_time = (unsigned long)timeout;
  // Waits at most twice the port's own timeout, so a transmitter held by flow control cannot block
  // the caller for good. A smaller positive timeout from the caller shortens this; zero or less
  // leaves it as it is.
  unsigned long limit = 2ul * u->timeout;
  if (timeout > 0 && (unsigned long)timeout < limit) limit = (unsigned long)timeout;
  unsigned long expire = jiffies + limit;
  while (!u->ops->transmitter_empty(u)) {
    msleep_interruptible(jiffies_to_msecs(char_time));
    // time_after compares by signed difference, so the limit also holds when jiffies wraps around.
    if (task_signal_pending(current_task) || time_after(jiffies, expire)) break;
  }
  uart_port_deref(u);
}

// The hardware state a termios change must reach: input flags that matter.
constexpr unsigned int RELEVANT_IFLAG = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;

void uart_set_termios(struct tty *tty, const struct ktermios *old) {
  struct uart_line_state *state = line_of(tty);
  mutex_lock(&state->port.mutex);
  struct uart *u = state->uart;
  if (!u) {
    mutex_unlock(&state->port.mutex);
    return;
  }
  unsigned int iflag_mask = RELEVANT_IFLAG;
  bool sw_changed = false;
  // With software flow control in the port, changes to the start and stop characters matter to the
  // hardware as well, so they prevent the early return below.
  if (u->flags & UPF_SOFT_FLOW) {
    iflag_mask |= IXANY | IXON | IXOFF;
    sw_changed = tty->termios.c_cc[VSTART] != old->c_cc[VSTART] || tty->termios.c_cc[VSTOP] != old->c_cc[VSTOP];
  }
  unsigned int cflag = tty->termios.c_cflag;
  // Nothing the hardware depends on has changed, so the port is not reprogrammed and characters in
  // flight are not disturbed.
  if (cflag == old->c_cflag && tty->termios.c_ispeed == old->c_ispeed && tty->termios.c_ospeed == old->c_ospeed &&
      ((tty->termios.c_iflag ^ old->c_iflag) & iflag_mask) == 0 && !sw_changed) {
    mutex_unlock(&state->port.mutex);
    return;
  }
  uart_apply_termios(tty, state, old);
  // Read again because the driver's set_termios may have adjusted the flags it was given.
  cflag = tty->termios.c_cflag;
  // A zero CBAUD field is B0, the request to hang up: entering it drops both lines and leaving it
  // raises them.
  if ((old->c_cflag & CBAUD) && !(cflag & CBAUD)) {
    uart_clear_mctrl(u, TIOCM_RTS | TIOCM_DTR);
  } else if (!(old->c_cflag & CBAUD) && (cflag & CBAUD)) {
    unsigned int mask = TIOCM_DTR;
    // A throttled tty with CRTSCTS has lowered RTS on purpose. Leaving B0 then raises DTR alone,
    // and uart_unthrottle brings RTS back later.
    if (!(cflag & CRTSCTS) || !test_bit(TTY_THROTTLED, &tty->flags)) mask |= TIOCM_RTS;
    uart_set_mctrl(u, mask);
  }
  mutex_unlock(&state->port.mutex);
}

// A new line discipline on the line: the driver learns of it with the
// tty's termios (the PPS discipline wants modem-status interrupts).
void uart_set_ldisc(struct tty *tty) {
  struct uart_line_state *state = line_of(tty);
  if (!test_bit(TTY_PORT_INITIALIZED, &state->port.internal_flags)) return;
  mutex_lock(&state->port.mutex);
  struct uart *u = state->uart;
  if (u && u->ops->set_ldisc) u->ops->set_ldisc(u, &tty->termios);
  mutex_unlock(&state->port.mutex);
}

// A uart for a control request under the port mutex, or null (-EIO).
struct uart *control_uart(struct tty *tty, struct uart_line_state *state) {
  struct uart *u = state->uart;
  if (!u || test_bit(TTY_IO_ERROR, &tty->flags)) return nullptr;
  return u;
}

int uart_tiocmget(struct tty *tty) {
  struct uart_line_state *state = line_of(tty);
  mutex_lock(&state->port.mutex);
  int ret = -EIO;
  if (struct uart *u = control_uart(tty, state)) {
    unsigned long flags;
    spin_lock_irqsave(&u->lock, flags);
    // Joins the output bits last set by software with the input levels the driver reads now.
    ret = (int)(u->mctrl | u->ops->get_mctrl(u));
    spin_unlock_irqrestore(&u->lock, flags);
  }
  mutex_unlock(&state->port.mutex);
  return ret;
}

int uart_tiocmset(struct tty *tty, unsigned int set, unsigned int clear) {
  struct uart_line_state *state = line_of(tty);
  mutex_lock(&state->port.mutex);
  int ret = -EIO;
  if (struct uart *u = control_uart(tty, state)) {
    uart_modify_mctrl(u, set, clear);
    ret = 0;
  }
  mutex_unlock(&state->port.mutex);
  return ret;
}

int uart_break_ctl(struct tty *tty, int break_state) {
  struct uart_line_state *state = line_of(tty);
  mutex_lock(&state->port.mutex);
  struct uart *u = state->uart;
  int ret = -EIO;
  if (u) {
    // A port without a type or a break operation accepts the request and does nothing.
    if (u->type && u->ops->break_ctl) u->ops->break_ctl(u, break_state);
    ret = 0;
  }
  mutex_unlock(&state->port.mutex);
  return ret;
}

int uart_get_icount(struct tty *tty, void *icount) {
  struct uart *u = uart_port_ref(line_of(tty));
  if (!u) return -EIO;
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  // The copy is made under the lock, so the counters belong to one moment. The caller's buffer
  // must hold a whole uart_line_counters.
  memcpy(icount, &u->line_counters, sizeof(u->line_counters));
  spin_unlock_irqrestore(&u->lock, flags);
  uart_port_deref(u);
  return 0;
}

int uart_get_serial(struct tty *tty, void *serial) {
  struct uart_line_state *state = line_of(tty);
  mutex_lock(&state->port.mutex);
  struct uart *u = state->uart;
  // The record is filled in kernel memory under the mutex, so the uart cannot be unbound halfway
  // through.
  if (u) uart_fill_serial_info(state, u, (struct serial_info *)serial);
  mutex_unlock(&state->port.mutex);
  return u ? 0 : -EIO;
}

constexpr unsigned int TIOCSERCONFIG = 0x5453, TIOCMIWAIT = 0x545c;
constexpr unsigned int TIOCSERGETLSR = 0x5459, TIOCGRS485 = 0x542e, TIOCSRS485 = 0x542f;
constexpr unsigned int TIOCGISO7816 = 0x80285442, TIOCSISO7816 = 0xc0285443;

// Re-probes the port's type and interrupt; only its one user may.
int uart_reconfigure(struct tty *tty, struct uart_line_state *state) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  struct tty_port *port = &state->port;
  // termios_rwsem comes before port.mutex here and in uart_set_serial; the reverse order in one of
  // them could deadlock.
  down_write(&tty->termios_rwsem);
  if (mutex_lock_interruptible(&port->mutex)) {
    up_write(&tty->termios_rwsem);
    return -ERESTARTSYS;
  }
  struct uart *u = state->uart;
  int ret = -EIO;
  if (u) {
    ret = -EBUSY;
    // Openers that sleep in open count as users too, so the port is probed only when the caller is
    // alone on it.
    if (port->count + port->open_sleepers == 1) {
      uart_stop_line(tty, state);
      // The old address range is given back before probing, which may find another type and claim
      // its resources afresh.
      if (u->type && u->ops->release_resources) u->ops->release_resources(u);
      // Bit 0 asks for the type and bit 1 for the interrupt: 3 with UPF_AUTO_IRQ, 1 without it.
      u->ops->configure_port(u, 1 | ((u->flags & UPF_AUTO_IRQ) ? 2 : 0));
      ret = uart_start_line(tty, state, true);
      // A probe that finds no usable hardware still counts as done; uart_start_line has marked the
      // tty with TTY_IO_ERROR.
      if (ret > 0) ret = 0;
    }
  }
  mutex_unlock(&port->mutex);
  up_write(&tty->termios_rwsem);
  return ret;
}

// Sleeps until a modem line of the mask changes: 0, or -ERESTARTSYS.
int uart_wait_modem_status(struct uart_line_state *state, unsigned long mask) {
  struct uart *u = uart_port_ref(state);
  if (!u) return -EIO;
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  // Later counters are compared with this snapshot, so changes from before the call do not end the
  // wait.
  const struct uart_line_counters before = u->line_counters;
  u->ops->enable_modem_status(u);
  spin_unlock_irqrestore(&u->lock, flags);
  struct wait_entry wait;
  init_wait_entry(&wait, 0);
  int ret;
  for (;;) {
    // The task joins the queue before the counters are read. A change between the read and
    // schedule() then makes it runnable again, and no wake-up is lost.
    prepare_to_wait(&state->port.delta_msr_wait, &wait, TASK_INTERRUPTIBLE);
    spin_lock_irqsave(&u->lock, flags);
    const struct uart_line_counters now = u->line_counters;
    spin_unlock_irqrestore(&u->lock, flags);
    // Compared for inequality and not for size, so a counter that wraps around still registers as
    // a change.
    if (((mask & TIOCM_RNG) && now.rng != before.rng) || ((mask & TIOCM_DSR) && now.dsr != before.dsr) ||
        ((mask & TIOCM_CAR) && now.dcd != before.dcd) || ((mask & TIOCM_CTS) && now.cts != before.cts)) {
      ret = 0;
      break;
    }
    if (task_signal_pending(current_task)) {
      ret = -ERESTARTSYS;
      break;
    }
    schedule();
  }
  finish_wait(&state->port.delta_msr_wait, &wait);
  // The reference is held for the whole sleep, which makes removal of the port wait until this
  // task leaves.
  uart_port_deref(u);
  return ret;
}

int uart_ioctl(struct tty *tty, unsigned int cmd, unsigned long arg) {
  struct uart_line_state *state = line_of(tty);
  // Comes before the TTY_IO_ERROR test, because reconfiguring is a way out of that state.
  if (cmd == TIOCSERCONFIG) return uart_reconfigure(tty, state);
  if (test_bit(TTY_IO_ERROR, &tty->flags)) return -EIO;
  // Handled before port.mutex is taken: the wait may be long, and holding the mutex would block
  // close and other requests.
  if (cmd == TIOCMIWAIT) return uart_wait_modem_status(state, arg);
  void __user *uarg = (void __user *)arg;
  mutex_lock(&state->port.mutex);
  // The error flag is tested again, since a hangup may have set it before the mutex was obtained.
  struct uart *u = control_uart(tty, state);
  int ret = -EIO;
  if (u) {
    switch (cmd) {
    case TIOCSERGETLSR: {
      unsigned int result = u->ops->transmitter_empty(u);
      // Bit 0 reports an empty transmitter. It is cleared while a flow-control character is
      // pending or the ring holds data that may go out; data held back by a stop or by CTS does
      // not count.
      if (u->pending_xchar || (uart_ring_count(&state->xmit) && !tty->stopped && !u->cts_stopped)) result &= ~1u;
      ret = _copy_to_user(uarg, &result, sizeof(result)) ? -EFAULT : 0;
      break;
    }
    case TIOCGRS485: ret = uart_get_rs485(u, uarg); break;
    case TIOCSRS485: ret = uart_set_rs485(tty, u, uarg); break;
    case TIOCGISO7816: ret = uart_get_iso7816(u, uarg); break;
    case TIOCSISO7816: ret = uart_set_iso7816(u, uarg); break;
    // -ENOIOCTLCMD tells the terminal layer that the driver does not know the command, so it can
    // go on looking.
    default: ret = u->ops->ioctl ? u->ops->ioctl(u, cmd, arg) : -ENOIOCTLCMD; break;
    }
  }
  mutex_unlock(&state->port.mutex);
  return ret;
}

void uart_hangup(struct tty *tty) {
  struct uart_line_state *state = line_of(tty);
  struct tty_port *port = &state->port;
  mutex_lock(&port->mutex);
  WARN(!state->uart, "hangup of detached port!\n");
  if (test_bit(TTY_PORT_ACTIVE, &port->internal_flags)) {
    // Works under port.mutex because uart_flush_buffer takes just a reference and the port lock.
    // Queued output is dropped first, so shut-down has none of it left to send.
    uart_flush_buffer(tty);
    uart_stop_line(tty, state);
    unsigned long flags = arch_local_irq_save();
    // The count goes to zero at once, although files may still be open on the hung-up tty.
    port->count = 0;
    arch_local_irq_restore(flags);
    clear_bit(TTY_PORT_ACTIVE, &port->internal_flags);
    // Detached before the wake-ups, so that tasks waiting to open do not find the old tty on the
    // port.
    tty_port_tty_set(port, nullptr);
    if (state->uart && !uart_is_console_line(state->uart)) uart_change_pm(state, UART_PM_STATE_OFF);
    wake_up_interruptible(&port->open_wait);
    wake_up_interruptible(&port->delta_msr_wait);
  }
  mutex_unlock(&port->mutex);
}


constexpr unsigned short NO_CLOSING_WAIT = 0xffff;
unsigned long custom_speed_stamp;

// The reverse of the conversion used for reporting: with HZ at 250, a value of 50 becomes 125
// jiffies.
int centis_to_jiffies(unsigned int c) { return (int)(c * HZ / 100); }

// Called with termios_rwsem held for writing and port.mutex held. It compares the request with the
// current state, checks the caller's rights, applies the changes and then restarts or retunes the
// line.
int uart_set_info(struct tty *tty, struct uart_line_state *state, struct serial_info *ns) {
  struct tty_port *port = &state->port;
  struct uart *u = state->uart;
  // A request for interrupt 2 is taken as 9, before it is compared with the current one.
  unsigned int new_irq = ns->irq == 2 ? 9 : (unsigned int)ns->irq;
  int close_delay = centis_to_jiffies(ns->close_delay);
  // The marker for no waiting is kept as it is, since scaling would turn it into a real delay.
  int closing_wait = ns->closing_wait == NO_CLOSING_WAIT ? NO_CLOSING_WAIT : centis_to_jiffies(ns->closing_wait);
  // For a fixed port, differences in address, type or interrupt are ignored rather than refused.
  bool fixed = u->flags & UPF_FIXED_PORT;
  bool change_irq = !fixed && new_irq != u->irq;
  bool change_port = !fixed && (ns->port != u->io_port || ns->iomem_base != u->iomem_base ||
                                (u8)ns->hub6 != u->index_offset || (u8)ns->io_type != u->io_type ||
                                ns->iomem_reg_shift != u->reg_shift || (unsigned int)ns->type != u->type);
  u64 old_flags = u->flags, new_flags = (u32)ns->flags;
  unsigned int old_custom_divisor = u->custom_divisor;
  int ret = 0;

  if (!capable(CAP_SYS_ADMIN)) {
    // Without the capability, everything outside UPF_USR_MASK and the custom divisor has to equal
    // the current state. A caller may thus read the record, alter a user flag and write it back,
    // while any other difference gives -EPERM before anything is changed.
    if (change_irq || change_port || (unsigned int)ns->baud_base != u->uartclk / 16 ||
        close_delay != port->close_delay || closing_wait != port->closing_wait ||
        (ns->xmit_fifo_size && (unsigned int)ns->xmit_fifo_size != u->fifo_size) ||
        ((new_flags ^ old_flags) & (u32)~UPF_USR_MASK))
      return -EPERM;
    u->flags = (u->flags & ~UPF_USR_MASK) | (new_flags & UPF_USR_MASK);
    u->custom_divisor = (unsigned int)ns->custom_divisor;
  } else {
    if (u->ops->verify_settings) ret = u->ops->verify_settings(u, ns);
    if (ns->irq < 0 || ns->irq >= nr_irqs || ns->baud_base < 9600) ret = -EINVAL;
    if (ret) return ret;
    if (change_irq || change_port) {
      // Address and interrupt cannot change under another user; the caller's own open accounts for
      // the one that is allowed.
      if (port->count + port->open_sleepers > 1) return -EBUSY;
      // The driver's handler and registers belong to the old settings, so the line is stopped
      // before they are replaced.
      uart_stop_line(tty, state);
    }
    if (change_port) {
      // Keeps the old location, so it can be put back if the new resources cannot be claimed.
      struct uart old = *u;
      if (u->type && u->ops->release_resources) u->ops->release_resources(u);
      u->io_port = ns->port;
      u->iomem_base = ns->iomem_base;
      u->index_offset = (u8)ns->hub6;
      u->io_type = (u8)ns->io_type;
      u->reg_shift = (u8)ns->iomem_reg_shift;
      u->type = (unsigned int)ns->type;
      if (u->type && u->ops->request_resources && u->ops->request_resources(u)) {
        u->io_port = old.io_port;
        u->iomem_base = old.iomem_base;
        u->index_offset = old.index_offset;
        u->io_type = old.io_type;
        u->reg_shift = old.reg_shift;
        u->type = old.type;
        // If even the old range can no longer be claimed, the port ends up without a type, and
        // later starts leave its hardware alone.
        if (u->type && u->ops->request_resources && u->ops->request_resources(u)) u->type = 0;
        return -EBUSY;
      }
    }
    // A fixed port keeps its interrupt: its handler stays on the old one.
    if (change_irq) u->irq = new_irq;
    // Undoes the division made for reporting: a base of 115200 becomes a clock of 1843200 Hz.
    if (!fixed) u->uartclk = (unsigned int)ns->baud_base * 16;
    // Only bits in UPF_CHANGE_MASK come from the request; the port's internal flags survive.
    u->flags = (u->flags & ~UPF_CHANGE_MASK) | (new_flags & UPF_CHANGE_MASK);
    u->custom_divisor = (unsigned int)ns->custom_divisor;
    port->close_delay = close_delay;
    port->closing_wait = closing_wait;
    // Zero means that the caller gives no size, and the current one stays.
    if (ns->xmit_fifo_size) u->fifo_size = (unsigned int)ns->xmit_fifo_size;
    port->low_latency = (u->flags & UPF_LOW_LATENCY) ? 1 : 0;
  }

  if (!u->type) return 0;
  // A line still running had no change of address or interrupt; it is retuned only if the speed
  // flags or the divisor differ. A stopped line is started below.
  if (test_bit(TTY_PORT_INITIALIZED, &port->internal_flags)) {
    if (((old_flags ^ u->flags) & UPF_SPD_MASK) || old_custom_divisor != u->custom_divisor) {
      if ((u->flags & UPF_SPD_MASK) && printk_timed_ratelimit(&custom_speed_stamp, 5000))
        dev_notice(u->dev, "%s sets custom speed on %s. This is deprecated.\n", current_task->comm, tty_name(tty));
      uart_apply_termios(tty, state, nullptr);
    }
    return 0;
  }
  ret = uart_start_line(tty, state, true);
  // A start without hardware counts as success here too, so a wrong setting can be followed by a
  // corrected one.
  return ret > 0 ? 0 : ret;
}

int uart_set_serial(struct tty *tty, void *serial) {
  struct uart_line_state *state = line_of(tty);
  down_write(&tty->termios_rwsem);
  mutex_lock(&state->port.mutex);
  // The binding is tested after both locks are held, since the uart may have been removed while
  // the caller waited.
  int ret = state->uart ? uart_set_info(tty, state, (struct serial_info *)serial) : -EIO;
  mutex_unlock(&state->port.mutex);
  up_write(&tty->termios_rwsem);
  return ret;
}

// The driver's /proc file: the header, then one line per bound uart.
int uart_proc_show(struct seq_file *m, void *v) {
  auto *driver = (struct tty_driver *)m->private_data;
  auto *drv = (struct uart_driver_info *)driver->driver_state;
  uart_proc_header(m);
  bool with_status = capable(CAP_SYS_ADMIN);
  for (int i = 0; i < drv->line_count; i++) {
    struct uart_line_state *state = &drv->line_states[i];
    // Taken for one line at a time, so a slow reader does not hold up the driver's other ports.
    mutex_lock(&state->port.mutex);
    if (state->uart) uart_proc_line(m, state, state->uart, with_status);
    mutex_unlock(&state->port.mutex);
  }
  return 0;
}

// Entry points for the terminal layer. start and flush_chars share uart_start, because both just
// ask for queued output to move.
const struct tty_driver_ops uart_tty_ops = {
    .install = uart_install,
    .open = uart_open,
    .close = uart_close,
    .write = uart_write,
    .put_char = uart_put_char,
    .flush_chars = uart_start,
    .write_room = uart_write_room,
    .chars_in_buffer = uart_chars_in_buffer,
    .ioctl = uart_ioctl,
    .set_termios = uart_set_termios,
    .throttle = uart_throttle,
    .unthrottle = uart_unthrottle,
    .stop = uart_stop,
    .start = uart_start,
    .hangup = uart_hangup,
    .break_ctl = uart_break_ctl,
    .flush_buffer = uart_flush_buffer,
    .set_ldisc = uart_set_ldisc,
    .wait_until_sent = uart_wait_until_sent,
    .send_xchar = uart_send_xchar,
    .tiocmget = uart_tiocmget,
    .tiocmset = uart_tiocmset,
    .get_icount = uart_get_icount,
    .get_serial = uart_get_serial,
    .set_serial = uart_set_serial,
    .proc_show = uart_proc_show,
};

// The address text of the port line.
void address_text(const struct uart *u, char *buf, size_t size) {
  // Memory-mapped types share one format. An unlisted type still leaves a terminated string, so
  // the caller can print the buffer in either case.
  switch (u->io_type) {
  case UPIO_PORT: snprintf(buf, size, "I/O 0x%lx", u->io_port); break;
  case UPIO_HUB6: snprintf(buf, size, "I/O 0x%lx offset 0x%x", u->io_port, u->index_offset); break;
  case UPIO_MEM:
  case UPIO_MEM32:
  case UPIO_AU:
  case UPIO_TSI:
  case UPIO_MEM32BE:
  case UPIO_MEM16: snprintf(buf, size, "MMIO 0x%llx", (unsigned long long)u->iomem_base); break;
  default: strscpy(buf, "*unknown*", size); break;
  }
}

void configure_and_report(struct uart_driver_info *drv, struct uart_line_state *state, struct uart *u) {
  // A port with no address of any kind is a placeholder: it stays bound but is neither probed nor
  // reported.
  if (!u->io_port && !u->iomem_base && !u->mapped_base) return;
  if (u->flags & UPF_BOOT_AUTOCONF) {
    // Bit 1 asks for the interrupt and bit 0 for the type, so a fixed type with UPF_AUTO_IRQ gives
    // 2. The type is zeroed before it is probed, so a failed probe leaves none behind.
    int flags = (u->flags & UPF_AUTO_IRQ) ? 2 : 0;
    if (!(u->flags & UPF_FIXED_TYPE)) {
      u->type = 0;
      flags |= 1;
    }
    u->ops->configure_port(u, flags);
  }
  if (!u->type) return;
  char address[64];
  address_text(u, address, sizeof(address));
  const char *type = u->ops->type_name ? u->ops->type_name(u) : nullptr;
  pr_info("%s%s%s at %s (irq = %d, base_baud = %d) is a %s\n", u->dev ? dev_name(u->dev) : "", u->dev ? ": " : "",
          u->name, address, (int)u->irq, (int)(u->uartclk / 16), type ? type : "unknown");
  // The registers need power for the modem lines to be set; a port that is not the console goes
  // back to off at the end.
  uart_change_pm(state, UART_PM_STATE_ON);
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  // Keeps DTR if it was already up and drops the rest. In RS485 mode the driver's configuration is
  // applied instead of the plain modem lines.
  u->mctrl &= TIOCM_DTR;
  if (u->rs485.flags & SER_RS485_ENABLED)
    u->rs485_config(u, nullptr, &u->rs485);
  else
    u->ops->set_mctrl(u, u->mctrl);
  spin_unlock_irqrestore(&u->lock, flags);
  // A console that could not be enabled before its port existed is
  // registered now; the console line stays powered.
  if (u->cons && !(u->cons->flags & CON_ENABLED)) register_console(u->cons);
  if (!uart_is_console_line(u)) uart_change_pm(state, UART_PM_STATE_OFF);
}

} // namespace

int uart_register_driver(struct uart_driver_info *drv) {
  // A line table that is already there means the driver is registered; another one would lose the
  // first.
  if (drv->line_states) return -EBUSY;
  // Rejects empty drivers and counts whose table size would overflow, before either reaches an
  // allocation.
  if (drv->line_count <= 0 || (size_t)drv->line_count > ~(size_t)0 / sizeof(struct uart_line_state)) return -ENOMEM;
  drv->line_states =
      (struct uart_line_state *)kcalloc((size_t)drv->line_count, sizeof(struct uart_line_state), GFP_KERNEL);
  if (!drv->line_states) return -ENOMEM;
  struct tty_driver *normal =
      tty_alloc_driver((unsigned int)drv->line_count, TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV);
  if (IS_ERR(normal)) {
    kfree(drv->line_states);
    // The null pointer is what allows registration to be tried again after a failure.
    drv->line_states = nullptr;
    return (int)PTR_ERR(normal);
  }
  drv->tty_driver = normal;
  normal->driver_name = drv->driver_label;
  normal->name = drv->device_prefix;
  normal->major = drv->major;
  normal->minor_start = drv->first_minor;
  normal->type = TTY_DRIVER_TYPE_SERIAL;
  normal->subtype = SERIAL_TYPE_NORMAL;
  normal->init_termios = tty_std_termios;
  normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
  normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
  // The way back from a tty_driver to this record, used by uart_install and uart_proc_show.
  normal->driver_state = drv;
  tty_set_operations(normal, &uart_tty_ops);
  // The ports are initialised before the driver is registered, because registration makes the
  // lines reachable.
  for (int i = 0; i < drv->line_count; i++) {
    struct uart_line_state *state = &drv->line_states[i];
    tty_port_init(&state->port);
    state->port.ops = &uart_port_ops;
    init_waitqueue_head(&state->remove_wait);
  }
  int err = tty_register_driver(normal);
  if (!err) return 0;
  // Undoes the set-up after a failed registration and clears both pointers, so the record is as it
  // was before the call.
  for (int i = 0; i < drv->line_count; i++) tty_port_destroy(&drv->line_states[i].port);
  tty_driver_kref_put(normal);
  kfree(drv->line_states);
  drv->line_states = nullptr;
  drv->tty_driver = nullptr;
  return err;
}

// The tty driver is unregistered first, so no new open can reach the line table while it is torn
// down. Ports have to be removed before this, because each uart points into the table.
void uart_unregister_driver(struct uart_driver_info *drv) {
  struct tty_driver *p = drv->tty_driver;
  tty_unregister_driver(p);
  tty_driver_kref_put(p);
  for (int i = 0; i < drv->line_count; i++) tty_port_destroy(&drv->line_states[i].port);
  kfree(drv->line_states);
  drv->line_states = nullptr;
  drv->tty_driver = nullptr;
}

int uart_add_one_port(struct uart_driver_info *drv, struct uart *u) {
  if (u->line >= (unsigned int)drv->line_count) return -EINVAL;
  struct uart_line_state *state = &drv->line_states[u->line];
  mutex_lock(&port_mutex);
  mutex_lock(&state->port.mutex);
  int ret = 0;
  // A line holds one uart. This error must leave the present owner in place, so the clean-up at
  // the end runs for -ENOMEM alone.
  if (state->uart) {
    ret = -EINVAL;
    goto out;
  }
  // The first reference stands for the binding itself; uart_remove_one_port drops it.
  atomic_set(&state->refcount, 1);
  state->uart = u;
  // An undefined state differs from both on and off, so the first uart_change_pm does reach the
  // driver.
  state->power_state = UART_PM_STATE_UNDEFINED;
  u->state = state;
  u->cons = drv->console_rec;
  u->minor = (unsigned int)drv->tty_driver->minor_start + u->line;
  u->name = kasprintf(GFP_KERNEL, "%s%d", drv->device_prefix, drv->tty_driver->name_number_base + (int)u->line);
  if (!u->name) {
    ret = -ENOMEM;
    goto out;
  }
  tty_port_link_device(&state->port, drv->tty_driver, u->line);
  // Needs the name and the links between uart and line set above, since it reports the port and
  // may register a console on it.
  configure_and_report(drv, state, u);
  // Closing the console's line must not shut its hardware down.
  if (uart_is_console_line(u)) state->port.is_console = 1;
  // Two groups and a terminating null; the second slot may itself be null, which just ends the
  // list sooner.
  u->tty_attr_groups = (const struct sysfs_attribute_group **)kcalloc(3, sizeof(*u->tty_attr_groups), GFP_KERNEL);
  if (!u->tty_attr_groups) {
    ret = -ENOMEM;
    goto out;
  }
  u->tty_attr_groups[0] = &uart_attr_group;
  u->tty_attr_groups[1] = u->extra_attr_group;
  {
    struct device *dev = tty_register_device_attr(drv->tty_driver, u->line, u->dev, u, u->tty_attr_groups);
    // A failure here is logged but not returned: the port stays bound and can serve as a console
    // without its device node.
    if (IS_ERR(dev))
      uart_log(KERN_ERR, u, "Cannot register tty device on line %d\n", u->line);
    else
      dev->power.can_wakeup = true;
  }
  // Cleared last, while the mutex is held, so uart_activate_line refuses the port until its set-up
  // is done.
  u->flags &= ~UPF_DEAD;
out:
  // A port that could not be set up leaves the line free.
  if (ret == -ENOMEM) {
    kfree(u->name);
    u->name = nullptr;
    u->state = nullptr;
    state->uart = nullptr;
    atomic_set(&state->refcount, 0);
  }
  mutex_unlock(&state->port.mutex);
  mutex_unlock(&port_mutex);
  return ret;
}

int uart_remove_one_port(struct uart_driver_info *drv, struct uart *u) {
  if (u->line >= (unsigned int)drv->line_count) return -EINVAL;
  struct uart_line_state *state = &drv->line_states[u->line];
  struct tty_port *port = &state->port;
  mutex_lock(&port_mutex);
  mutex_lock(&port->mutex);
  if (state->uart != u) uart_log(KERN_ALERT, u, "Removing wrong port: %p != %p\n", state->uart, u);
  if (!state->uart) {
    mutex_unlock(&port->mutex);
    mutex_unlock(&port_mutex);
    return -EINVAL;
  }
  // From here on uart_activate_line answers -ENXIO. The mutex is then released, because the hangup
  // below takes it itself in uart_hangup.
  u->flags |= UPF_DEAD;
  mutex_unlock(&port->mutex);
  tty_unregister_device(drv->tty_driver, u->line);
  struct tty *tty = tty_port_tty_get(port);
  if (tty) {
    // Ends current use: the line is stopped and its ring freed before the driver's resources are
    // released.
    tty_vhangup(tty);
    tty_kref_put(tty);
  }
  if (uart_is_console_line(u)) unregister_console(u->cons);
  if (u->type && u->ops->release_resources) u->ops->release_resources(u);
  kfree(u->tty_attr_groups);
  u->tty_attr_groups = nullptr;
  kfree(u->name);
  u->name = nullptr;
  u->type = 0;
  mutex_lock(&port->mutex);
  // Drops the reference made when the port was added, then sleeps until the operations that still
  // hold one have finished. Only after that may the pointer be cleared.
  WARN_ON(atomic_dec_return(&state->refcount) < 0);
  wait_event(state->remove_wait, !atomic_read(&state->refcount));
  state->uart = nullptr;
  mutex_unlock(&port->mutex);
  mutex_unlock(&port_mutex);
  return 0;
}

void uart_write_wakeup(struct uart *u) {
  // A uart that was never added has no line, and drivers must not call this for one.
  BUG_ON(!u->state);
  tty_port_tty_wakeup(&u->state->port);
}

void uart_insert_char(struct uart *u, unsigned int status, unsigned int overrun, unsigned int ch,
                      unsigned int flag) {
  struct tty_port *port = &u->state->port;
  // The character is stored unless an error other than overrun is on the drop list. The overrun
  // bit is masked out because it concerns a lost character and not this one.
  if ((status & u->status_drop_mask & ~overrun) == 0)
    if (!tty_insert_flip_char(port, (unsigned char)ch, (char)flag)) u->line_counters.buf_overrun++;
  // An overrun gets an entry of its own, after the good character. With overrun alone set and not
  // dropped, the buffer receives ch first and then a zero byte marked TTY_OVERRUN.
  if (status & ~u->status_drop_mask & overrun)
    if (!tty_insert_flip_char(port, 0, TTY_OVERRUN)) u->line_counters.buf_overrun++;
}

void uart_handle_dcd_change(struct uart *u, bool active) {
  struct tty_port *port = &u->state->port;
  struct tty *tty = port->tty;
  if (tty) {
    // The reference keeps the line discipline in place during the call; with none attached, the
    // notice is skipped.
    struct tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld) {
      if (ld->ops->carrier_notify) ld->ops->carrier_notify(tty, active);
      tty_ldisc_deref(ld);
    }
  }
  // uart_wait_modem_status compares this counter, so it advances even when carrier is ignored
  // because of CLOCAL.
  u->line_counters.dcd++;
  if (u->status & UPSTAT_DCD_ENABLE) {
    // Carrier arriving releases tasks that wait in open; carrier lost hangs up the terminal.
    if (active)
      wake_up_interruptible(&port->open_wait);
    else if (tty)
      tty_hangup(tty);
  }
}

// Expects the port lock to be held, as the GPIO interrupt handler does, because it changes
// cts_stopped and starts or stops the transmitter.
void uart_handle_cts_change(struct uart *u, bool active) {
  u->line_counters.cts++;
  // With hardware CTS control, or with CTS flow control off, the change is only counted.
  if ((u->status & (UPSTAT_CTS_ENABLE | UPSTAT_AUTOCTS)) != UPSTAT_CTS_ENABLE) return;
  // Acts only when the held state really changes, so repeated reports of the same level do
  // nothing. On release the transmitter restarts, and writers are woken to refill the ring.
  if (u->cts_stopped) {
    if (active) {
      u->cts_stopped = 0;
      u->ops->start_transmit(u);
      uart_write_wakeup(u);
    }
  } else if (!active) {
    u->cts_stopped = 1;
    u->ops->stop_transmit(u);
  }
}

int uart_get_rs485_mode(struct uart *u) {
  struct device *dev = u->dev;
  struct rs485_settings *rs485 = &u->rs485;
  u32 delays[2];
  // Both delays are taken or neither: if two values cannot be read, both become 0.
  if (device_property_read_u32_array(dev, "rs485-rts-delay", delays, 2) == 0) {
    rs485->delay_rts_before_send = delays[0];
    rs485->delay_rts_after_send = delays[1];
  } else {
    rs485->delay_rts_before_send = 0;
    rs485->delay_rts_after_send = 0;
  }
  // Starts from known defaults and leaves unrelated flags alone, so the properties below decide
  // the mode whatever was set before.
  rs485->flags = (rs485->flags & ~(SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX |
                                   SER_RS485_TERMINATE_BUS)) |
                 SER_RS485_RTS_ON_SEND;
  if (device_property_present(dev, "rs485-rx-during-tx")) rs485->flags |= SER_RS485_RX_DURING_TX;
  if (device_property_present(dev, "nolvo,rs485-enabled-at-boot-time")) rs485->flags |= SER_RS485_ENABLED;
  // Swaps the polarity flags as a pair, which keeps the rule of uart_sanitize_rs485 that exactly
  // one of them is set.
  if (device_property_present(dev, "rs485-rts-active-low")) {
    rs485->flags &= ~SER_RS485_RTS_ON_SEND;
    rs485->flags |= SER_RS485_RTS_AFTER_SEND;
  }
  // An absent GPIO gives null and is no error. For a real error dev_err_probe passes the code on,
  // which lets a deferred probe be tried again.
  struct gpio_line_desc *term = devm_gpiod_get_optional(dev, "rs485-term", GPIOD_OUT_LOW);
  if (IS_ERR(term)) {
    u->rs485_termination_gpio = nullptr;
    return dev_err_probe(dev, (int)PTR_ERR(term), "Cannot get rs485-term-gpios\n");
  }
  u->rs485_termination_gpio = term;
  return 0;
}

namespace {

// Match callback for class_find_device; non-zero ends the search at the device with this number.
int tty_device_of(struct device *dev, const void *devt) { return dev->devt == *(const dev_t *)devt; }

// Whether the line's tty device may wake the system: able to and allowed to.
bool line_may_wake(struct uart_driver_info *drv, const struct uart *u) {
  struct tty_driver *driver = drv->tty_driver;
  if (!driver) return false;
  dev_t devt = MKDEV((unsigned int)driver->major, (unsigned int)driver->minor_start) + u->line;
  struct device *dev = class_find_device(tty_class, nullptr, &devt, tty_device_of);
  if (!dev) return false;
  // The lookup returns a counted reference, so the flags are read before it is given back.
  bool wake = dev->power.can_wakeup && dev->power.should_wakeup;
  put_device(dev);
  return wake;
}

} // namespace

int uart_suspend_port(struct uart_driver_info *drv, struct uart *u) {
  struct uart_line_state *state = &drv->line_states[u->line];
  struct tty_port *port = &state->port;
  mutex_lock(&port->mutex);
  // A port that may wake the system is left running with its interrupt armed. u->suspended stays
  // unset, which is how resume recognises this case.
  if (line_may_wake(drv, u)) {
    enable_irq_wake(u->irq);
    mutex_unlock(&port->mutex);
    return 0;
  }
  // When consoles are to stay usable during suspend, the console's port is left untouched.
  if (!console_suspend_enabled && uart_is_console_line(u)) {
    mutex_unlock(&port->mutex);
    return 0;
  }
  u->suspended = 1;
  if (test_bit(TTY_PORT_INITIALIZED, &port->internal_flags)) {
    // Marks the line as one that resume has to start again, while clearing the other bit makes it
    // count as stopped until then.
    set_bit(TTY_PORT_SUSPENDED, &port->internal_flags);
    clear_bit(TTY_PORT_INITIALIZED, &port->internal_flags);
    unsigned long flags;
    spin_lock_irqsave(&u->lock, flags);
    // New output and input stop before the wait, so that the transmitter has only its FIFO left to
    // send.
    u->ops->stop_transmit(u);
    u->ops->set_mctrl(u, 0);
    u->ops->stop_receive(u);
    spin_unlock_irqrestore(&u->lock, flags);
    // Polls up to three times with at least 10 ms between polls. Shut-down goes ahead even if data
    // remains, so suspend is not blocked by a held line.
    int tries = 3;
    for (; tries && !u->ops->transmitter_empty(u); tries--) msleep(10);
    if (!tries) uart_log(KERN_ERR, u, "%s: Unable to drain transmitter\n", u->name);
    u->ops->shutdown(u);
  }
  // The console stops printing before the port loses its power.
  if (uart_is_console_line(u)) console_stop(u->cons);
  uart_change_pm(state, UART_PM_STATE_OFF);
  mutex_unlock(&port->mutex);
  return 0;
}

int uart_resume_port(struct uart_driver_info *drv, struct uart *u) {
  struct uart_line_state *state = &drv->line_states[u->line];
  struct tty_port *port = &state->port;
  mutex_lock(&port->mutex);
  // Suspend left this port running, so there is nothing to restart.
  if (!u->suspended && line_may_wake(drv, u)) {
    // Only a wake-up that suspend armed is disarmed.
    struct irq_data *d = irq_get_irq_data(u->irq);
    if (d && irqd_test(d, IRQL_WAKE_SOURCE)) disable_irq_wake(u->irq);
    mutex_unlock(&port->mutex);
    return 0;
  }
  u->suspended = 0;
  struct tty *tty = port->tty;
  if (uart_is_console_line(u)) {
    // The console's saved settings come first. They are zero while the line is open, because
    // opening moved them to the tty, and the tty's termios is then used.
    struct ktermios termios = {};
    termios.c_cflag = (unsigned int)u->cons->cflag;
    termios.c_ispeed = (speed_t)u->cons->ispeed;
    termios.c_ospeed = (speed_t)u->cons->ospeed;
    if (!termios.c_cflag && tty) termios = tty->termios;
    if (console_suspend_enabled) uart_change_pm(state, UART_PM_STATE_ON);
    u->ops->set_termios(u, &termios, nullptr);
    // Printing restarts only once the port has power and its line settings.
    console_start(u->cons);
  }
  if (test_bit(TTY_PORT_SUSPENDED, &port->internal_flags)) {
    uart_change_pm(state, UART_PM_STATE_ON);
    unsigned long flags;
    spin_lock_irqsave(&u->lock, flags);
    // Outputs stay low until start-up has succeeded; in RS485 mode RTS steers the bus and is left
    // to rs485_config.
    if (!(u->rs485.flags & SER_RS485_ENABLED)) u->ops->set_mctrl(u, 0);
    spin_unlock_irqrestore(&u->lock, flags);
    if (console_suspend_enabled || !uart_is_console_line(u)) {
      int ret = u->ops->startup(u);
      if (ret == 0) {
        // Registers may have lost their contents, so the termios is applied again before the modem
        // lines go up and transmission restarts.
        if (tty) uart_apply_termios(tty, state, nullptr);
        spin_lock_irqsave(&u->lock, flags);
        if (u->rs485.flags & SER_RS485_ENABLED)
          u->rs485_config(u, tty ? &tty->termios : nullptr, &u->rs485);
        else
          u->ops->set_mctrl(u, u->mctrl);
        u->ops->start_transmit(u);
        spin_unlock_irqrestore(&u->lock, flags);
        // Set last, so the line counts as running only when it is fully restored.
        set_bit(TTY_PORT_INITIALIZED, &port->internal_flags);
      } else {
        // The flag was cleared at suspend, so this skips the driver's shutdown; it marks an open
        // tty with TTY_IO_ERROR and frees the ring.
        uart_stop_line(tty, state);
      }
    }
    // Cleared on success and on failure, so a later resume does not start the line a second time.
    clear_bit(TTY_PORT_SUSPENDED, &port->internal_flags);
  }
  mutex_unlock(&port->mutex);
  return 0;
}
