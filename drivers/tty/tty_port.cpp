// Ports: the persistent side of a terminal line, with its flip buffers,
// open counting at the hardware level, carrier waits and close timing.
#include "nolvo/tty.h"
#include "nolvo/file.h"
#include "nolvo/gfp.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "tty_internal.h"

// Port state lasts from open to open. tty_port_open counts the opener, stores the tty, runs the
// driver's activate if the initialized bit is clear, then waits for carrier. tty_port_close
// reverses this: drain, shutdown, wake of waiting openers, release of the tty. A hangup zeroes the
// count and, except on a console, clears the initialized bit, which waiting openers test when
// woken. The count, tty pointer and sleeper count change with local interrupts off, the
// initialized bit under port->mutex. Received bytes and write wakeups reach the tty through
// receiver_ops.
static int tty_port_default_receive_buf(struct tty_port *port, const unsigned char *p, const unsigned char *f,
                                        size_t count) {
  struct tty *tty = READ_ONCE(port->itty);
  if (!tty) return 0;
  struct tty_ldisc *disc = tty_ldisc_ref(tty);
  if (!disc) return 0;
  int ret = tty_ldisc_receive_buf(disc, p, (const char *)f, (int)count);
  tty_ldisc_deref(disc);
  return ret;
}

// Works on a counted reference, because a close or hangup may clear port->tty while the wakeup is
// running.
static void tty_port_default_wakeup(struct tty_port *port) {
  struct tty *tty = tty_port_tty_get(port);
  if (tty) {
    tty_wakeup(tty);
    tty_kref_put(tty);
  }
}

static const struct tty_port_client_ops tty_port_default_client_ops = {
    .receive_buf = tty_port_default_receive_buf,
    .write_wakeup = tty_port_default_wakeup,
};

void tty_port_init(struct tty_port *port) {
  // Wipes the whole port, so a driver has to set ops and its own fields after this call.
  memset(port, 0, sizeof(*port));
  tty_buffer_init(port);
  __init_waitqueue_head(&port->open_wait, "&port->open_wait", nullptr);
  __init_waitqueue_head(&port->delta_msr_wait, "&port->delta_msr_wait", nullptr);
  __mutex_init(&port->mutex, "&port->mutex", nullptr);
  __mutex_init(&port->buf_mutex, "&port->buf_mutex", nullptr);
  // Both times are in jiffies: tty_port_close_end converts close_delay to milliseconds, and
  // closing_wait goes to tty_wait_until_sent as its timeout.
  port->close_delay = 50;
  port->closing_wait = 3000;
  port->receiver_ops = &tty_port_default_client_ops;
  refcount_set(&port->kref, 1);
}

void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned int index) {
  // Valid indexes run from 0 to num - 1; any other leaves line_ports unchanged.
  if (WARN_ON(index >= driver->num)) return;
  driver->line_ports[index] = port;
}

struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver, unsigned int index,
                                        struct device *parent) {
  // Stored before registration, so the entry is in place by the time the line can be reached.
  tty_port_link_device(port, driver, index);
  return tty_register_device(driver, index, parent);
}

struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver, unsigned int index,
                                             struct device *parent, void *drvdata,
                                             const struct sysfs_attribute_group **attr_grp) {
  tty_port_link_device(port, driver, index);
  return tty_register_device_attr(driver, index, parent, drvdata, attr_grp);
}

// No serial-device bus is attached here: the line is registered as usual.
struct device *tty_port_register_device_attr_serdev(struct tty_port *port, struct tty_driver *driver,
                                                    unsigned int index, struct device *parent, void *drvdata,
                                                    const struct sysfs_attribute_group **attr_grp) {
  return tty_port_register_device_attr(port, driver, index, parent, drvdata, attr_grp);
}

struct device *tty_port_register_device_serdev(struct tty_port *port, struct tty_driver *driver, unsigned int index,
                                               struct device *parent) {
  return tty_port_register_device_attr(port, driver, index, parent, nullptr, nullptr);
}

void tty_port_unregister_device(struct tty_port *port, struct tty_driver *driver, unsigned int index) {
  tty_unregister_device(driver, index);
}

int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty *tty) {
  tty->port = port;
  return tty_standard_install(driver, tty);
}

int tty_port_alloc_xmit_buf(struct tty_port *port) {
  // The mutex keeps two concurrent callers from each allocating a page. An existing page is kept
  // and the call still returns 0.
  mutex_lock(&port->buf_mutex);
  if (!port->tx_page) port->tx_page = (unsigned char *)get_zeroed_page(GFP_KERNEL);
  mutex_unlock(&port->buf_mutex);
  return port->tx_page ? 0 : -ENOMEM;
}

void tty_port_free_xmit_buf(struct tty_port *port) {
  mutex_lock(&port->buf_mutex);
  if (port->tx_page) free_page((unsigned long)port->tx_page);
  // Cleared under the mutex, so a second free does nothing and a later allocation gets a new page.
  port->tx_page = nullptr;
  mutex_unlock(&port->buf_mutex);
}

void tty_port_destroy(struct tty_port *port) {
  // Pending work is cancelled first, since it would otherwise use buffers that the next call
  // frees.
  tty_buffer_cancel_work(port);
  tty_buffer_free_all(port);
}

// Accepts null. Dropping the last reference frees the port, but if a tty is still attached through
// itty it warns and leaves the port in memory. The destruct hook comes last because it may free
// the port; without that hook the port must have come from the slab allocator, as kfree gets it.
void tty_port_put(struct tty_port *port) {
  if (!port || !refcount_dec_and_test(&port->kref)) return;
  if (WARN_ON(port->itty)) return;
  if (port->tx_page) free_page((unsigned long)port->tx_page);
  tty_port_destroy(port);
  if (port->ops && port->ops->destruct)
    port->ops->destruct(port);
  else
    kfree(port);
}

// Returns null or a reference the caller must drop with tty_kref_put. With interrupts off, a local
// interrupt handler cannot replace port->tty between the read and the count going up.
struct tty *tty_port_tty_get(struct tty_port *port) {
  unsigned long flags = arch_local_irq_save();
  struct tty *tty = tty_kref_get(port->tty);
  arch_local_irq_restore(flags);
  return tty;
}

void tty_port_tty_set(struct tty_port *port, struct tty *tty) {
  unsigned long flags = arch_local_irq_save();
  struct tty *old = port->tty;
  port->tty = tty_kref_get(tty);
  arch_local_irq_restore(flags);
  // The old reference is dropped last, so storing the same tty again cannot take its count to zero
  // in between.
  tty_kref_put(old);
}

int tty_port_carrier_raised(struct tty_port *port) {
  // A driver without the hook counts as having carrier, so its openers do not sleep for it.
  if (!port->ops || !port->ops->carrier_raised) return 1;
  return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(struct tty_port *port) {
  if (port->ops && port->ops->dtr_rts) port->ops->dtr_rts(port, 1);
}

void tty_port_lower_dtr_rts(struct tty_port *port) {
  if (port->ops && port->ops->dtr_rts) port->ops->dtr_rts(port, 0);
}

void tty_port_tty_wakeup(struct tty_port *port) { port->receiver_ops->write_wakeup(port); }

void tty_port_tty_hangup(struct tty_port *port, bool check_clocal) {
  struct tty *tty = tty_port_tty_get(port);
  // With check_clocal, a tty that has CLOCAL set is left alone, as such a line ignores modem
  // signals.
  if (tty && (!check_clocal || !(tty->termios.c_cflag & CLOCAL))) tty_hangup(tty);
  tty_kref_put(tty);
}

static void tty_port_shutdown(struct tty_port *port, struct tty *tty) {
  mutex_lock(&port->mutex);
  // Testing and clearing in one step under the mutex runs the driver's shutdown once per
  // activation, even when a close and a hangup both get here. A console port keeps its bit and
  // stays up.
  if (!port->is_console && test_and_clear_bit(TTY_PORT_INITIALIZED, &port->internal_flags)) {
    if (tty && (tty->termios.c_cflag & HUPCL)) tty_port_lower_dtr_rts(port);
    if (port->ops && port->ops->shutdown) port->ops->shutdown(port);
  }
  mutex_unlock(&port->mutex);
}

// Takes over the reference held in port->tty, so the put must follow tty_port_shutdown, which
// still reads the tty's flags. Openers are woken only after the initialized bit has been dealt
// with, so they see the outcome.
void tty_port_hangup(struct tty_port *port) {
  unsigned long flags = arch_local_irq_save();
  port->count = 0;
  struct tty *tty = port->tty;
  if (tty) set_bit(TTY_IO_ERROR, &tty->flags);
  port->tty = nullptr;
  arch_local_irq_restore(flags);
  clear_bit(TTY_PORT_ACTIVE, &port->internal_flags);
  tty_port_shutdown(port, tty);
  tty_kref_put(tty);
  wake_up_interruptible_all(&port->open_wait);
  wake_up_interruptible_all(&port->delta_msr_wait);
}

// Expects the tty lock to be held and the caller to be counted already. Returns 0 once the line is
// usable.
int tty_port_block_til_ready(struct tty_port *port, struct tty *tty, struct file *filp) {
  if (test_bit(TTY_IO_ERROR, &tty->flags)) {
    set_bit(TTY_PORT_ACTIVE, &port->internal_flags);
    return 0;
  }
  if (!filp || (filp->f_flags & O_NONBLOCK)) {
    // With a baud setting of zero, which means hang up, the modem lines are not raised.
    if (tty->termios.c_cflag & CBAUD) tty_port_raise_dtr_rts(port);
    set_bit(TTY_PORT_ACTIVE, &port->internal_flags);
    return 0;
  }
  bool do_clocal = tty->termios.c_cflag & CLOCAL;
  int retval = 0;
  unsigned long flags = arch_local_irq_save();
  // A sleeping opener is not counted as a user. With one active user and one waiter, open makes
  // the count 2, this makes it 1, and the user's close reaches 0 and shuts the port down.
  port->count--;
  port->open_sleepers++;
  arch_local_irq_restore(flags);
  struct wait_entry wait;
  init_wait_entry(&wait, 0);
  for (;;) {
    if ((tty->termios.c_cflag & CBAUD) && test_bit(TTY_PORT_INITIALIZED, &port->internal_flags))
      tty_port_raise_dtr_rts(port);
    // Queued before the conditions are tested, so a wakeup arriving between the tests and schedule
    // is not lost.
    prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
    if (tty_hung_up_p(filp) || !test_bit(TTY_PORT_INITIALIZED, &port->internal_flags)) {
      retval = test_bit(ASYNCB_HUP_NOTIFY, &port->flags) ? -EAGAIN : -ERESTARTSYS;
      break;
    }
    if (do_clocal || tty_port_carrier_raised(port)) break;
    if (task_signal_pending(current_task)) {
      retval = -ERESTARTSYS;
      break;
    }
    // Released during the sleep so that tasks needing the tty lock can get on.
    tty_unlock(tty);
    schedule();
    tty_lock(tty);
  }
  finish_wait(&port->open_wait, &wait);
  flags = arch_local_irq_save();
  // A hangup has already zeroed the count, so adding this opener back would leave it one too high.
  // After a signal the count is restored even though the open fails.
  if (!tty_hung_up_p(filp)) port->count++;
  port->open_sleepers--;
  arch_local_irq_restore(flags);
  if (retval == 0) set_bit(TTY_PORT_ACTIVE, &port->internal_flags);
  return retval;
}

static void tty_port_drain_delay(struct tty_port *port, struct tty *tty) {
  unsigned int bps = tty_termios_baud_rate(&tty->termios);
  long timeout;
  if (bps > 1200) {
    // Time for drain_per_char characters at ten bits each, at least a tenth of a second. With HZ
    // 100 and 256 characters, 9600 bps gives 26 jiffies, while 115200 gives 2, raised to 10.
    timeout = (HZ * 10 * port->drain_per_char) / (long)bps;
    if (timeout < HZ / 10) timeout = HZ / 10;
  } else {
    timeout = 2 * HZ;
  }
  schedule_timeout_interruptible(timeout);
}

// Returns 1 only for the close that takes the count to zero; the caller must then shut down and
// call tty_port_close_end.
int tty_port_close_start(struct tty_port *port, struct tty *tty, struct file *filp) {
  if (tty_hung_up_p(filp)) return 0;
  unsigned long flags = arch_local_irq_save();
  // The tty's last file is closing, so a port count of, say, 3 is reset to 1 and the decrement
  // below reaches 0.
  if (tty->count == 1 && port->count != 1) {
    pr_warn("%s %s: %s: tty->count = 1 port count = %d\n", tty_driver_name(tty), tty_name(tty),
            "tty_port_close_start", port->count);
    port->count = 1;
  }
  if (--port->count < 0) {
    pr_warn("%s %s: %s: bad port count (%d)\n", tty_driver_name(tty), tty_name(tty), "tty_port_close_start",
            port->count);
    port->count = 0;
  }
  if (port->count) {
    arch_local_irq_restore(flags);
    return 0;
  }
  arch_local_irq_restore(flags);
  tty->closing = 1;
  if (test_bit(TTY_PORT_INITIALIZED, &port->internal_flags)) {
    // Output paused by ioctl would not drain, so it is dropped instead of using up closing_wait.
    if (tty->ioctl_stopped) tty_driver_flush_buffer(tty);
    // A closing_wait of 0 waits without limit, since tty_wait_until_sent turns 0 into the longest
    // timeout.
    if (port->closing_wait != TTY_PORT_CLOSING_WAIT_NONE) tty_wait_until_sent(tty, port->closing_wait);
    if (port->drain_per_char) tty_port_drain_delay(port, tty);
  }
  tty_ldisc_flush(tty);
  return 1;
}

void tty_port_close_end(struct tty_port *port, struct tty *tty) {
  tty_ldisc_flush(tty);
  tty->closing = 0;
  if (port->open_sleepers) {
    if (port->close_delay) msleep_interruptible(jiffies_to_msecs((unsigned long)port->close_delay));
    wake_up_interruptible_all(&port->open_wait);
  }
  clear_bit(TTY_PORT_ACTIVE, &port->internal_flags);
}

void tty_port_close(struct tty_port *port, struct tty *tty, struct file *filp) {
  if (tty_port_close_start(port, tty, filp) == 0) return;
  tty_port_shutdown(port, tty);
  // Set after shutdown because the hardware is now off; a console was not shut down.
  if (!port->is_console) set_bit(TTY_IO_ERROR, &tty->flags);
  tty_port_close_end(port, tty);
  tty_port_tty_set(port, nullptr);
}

int tty_port_open(struct tty_port *port, struct tty *tty, struct file *filp) {
  unsigned long flags = arch_local_irq_save();
  ++port->count;
  arch_local_irq_restore(flags);
  tty_port_tty_set(port, tty);
  mutex_lock(&port->mutex);
  if (!test_bit(TTY_PORT_INITIALIZED, &port->internal_flags)) {
    // Cleared before activate, so an error bit the driver sets there survives and lets the open
    // skip the carrier wait.
    clear_bit(TTY_IO_ERROR, &tty->flags);
    if (port->ops && port->ops->activate) {
      int retval = port->ops->activate(port, tty);
      // The initialized bit stays clear on failure, so the next open tries again; the count and
      // port->tty stay as set above.
      if (retval) {
        mutex_unlock(&port->mutex);
        return retval;
      }
    }
    set_bit(TTY_PORT_INITIALIZED, &port->internal_flags);
  }
  mutex_unlock(&port->mutex);
  return tty_port_block_til_ready(port, tty, filp);
}
