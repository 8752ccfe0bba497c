// Termios: every driver's default settings.
#include "nolvo/tty.h"

// Provides the starting settings of a terminal and the ioctls that read and change them, with the
// throttling, draining and flushing they need. n_tty_ioctl_helper handles flow control and
// flushing and passes other commands to tty_mode_ioctl. Most setters there go through set_termios,
// which builds a full record from the user's, may flush input and wait for output, and then calls
// tty_set_termios to merge locked bits and tell the driver and line discipline. Settings change
// with termios_rwsem held for writing.
const struct ktermios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_line = N_TTY,
    .c_cc = {0x03, 0x1c, 0x7f, 0x15, 0x04, 0, 1, 0, 0x11, 0x13, 0x1a, 0, 0x12, 0x0f, 0x17, 0x16, 0, 0, 0},
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};
// Pins the numeric values, which user programs see, so a changed flag stops the build. The control
// word is 0x0f for B38400, 0x30 for CS8, 0x80 for CREAD and 0x400 for HUPCL, giving 0x4bf.
static_assert(ICRNL + IXON == 0x500 && OPOST + ONLCR == 0x5 && (B38400 | CS8 | CREAD | HUPCL) == 0x4bf &&
              (ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN) == 0x8a3b);

// ---------------------------------------------------------------------------
// Driver buffer queries, throttling and draining.

#include "nolvo/capability.h"
#include "nolvo/poll.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/uaccess.h"
#include "tty_internal.h"

// Without the hook the driver counts as empty, so tty_wait_until_sent skips its sleep.
unsigned int tty_chars_in_buffer(struct tty *tty) {
  return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}

unsigned int tty_write_room(struct tty *tty) { return tty->ops->write_room ? tty->ops->write_room(tty) : 2048; }

void tty_driver_flush_buffer(struct tty *tty) {
  if (tty->ops->flush_buffer) tty->ops->flush_buffer(tty);
}

void tty_throttle(struct tty *tty) {
  down_write(&tty->termios_rwsem);
  // The bit makes the driver's hook run only on a change of state. Clearing throttle_request below
  // also cancels a pending checked request.
  if (!test_and_set_bit(TTY_THROTTLED, &tty->flags) && tty->ops->throttle) tty->ops->throttle(tty);
  tty->throttle_request = 0;
  up_write(&tty->termios_rwsem);
}

void tty_unthrottle(struct tty *tty) {
  down_write(&tty->termios_rwsem);
  if (test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->ops->unthrottle) tty->ops->unthrottle(tty);
  tty->throttle_request = 0;
  up_write(&tty->termios_rwsem);
}

// Values the checked calls look for in tty->throttle_request; 0 means no request.
enum { THROTTLE_REQUEST = 1, UNTHROTTLE_REQUEST = 2 };

// Returns 1 only if the tty is unthrottled and the request is no longer THROTTLE_REQUEST, so
// nothing was done. 0 means it was throttled already or is now.
int tty_throttle_checked(struct tty *tty) {
  int ret = 0;
  mutex_lock(&tty->throttle_mutex);
  if (!test_bit(TTY_THROTTLED, &tty->flags)) {
    if (tty->throttle_request != THROTTLE_REQUEST) {
      ret = 1;
    } else {
      set_bit(TTY_THROTTLED, &tty->flags);
      if (tty->ops->throttle) tty->ops->throttle(tty);
    }
  }
  mutex_unlock(&tty->throttle_mutex);
  return ret;
}

// Mirror of tty_throttle_checked: if the tty is throttled but the request has become
// THROTTLE_REQUEST, it returns 1 and leaves the driver alone.
int tty_unthrottle_checked(struct tty *tty) {
  int ret = 0;
  mutex_lock(&tty->throttle_mutex);
  if (test_bit(TTY_THROTTLED, &tty->flags)) {
    if (tty->throttle_request != UNTHROTTLE_REQUEST) {
      ret = 1;
    } else {
      clear_bit(TTY_THROTTLED, &tty->flags);
      if (tty->ops->unthrottle) tty->ops->unthrottle(tty);
    }
  }
  mutex_unlock(&tty->throttle_mutex);
  return ret;
}

// The timeout is in jiffies, 0 meaning no limit. Nothing is returned, so a caller that cares about
// signals must test for one afterwards, as set_termios does.
void tty_wait_until_sent(struct tty *tty, long timeout) {
  if (!timeout) timeout = MAX_SCHEDULE_TIMEOUT;
  if (tty_chars_in_buffer(tty)) {
    struct wait_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
      prepare_to_wait(&tty->write_wait, &wait, TASK_INTERRUPTIBLE);
      // Tested again after queueing, so output that finished just before is not slept on.
      if (!tty_chars_in_buffer(tty)) break;
      if (task_signal_pending(current_task) || timeout <= 0) {
        finish_wait(&tty->write_wait, &wait);
        return;
      }
      // The time left carries into the next pass, so repeated wakeups do not stretch the limit.
      timeout = schedule_timeout(timeout);
    }
    finish_wait(&tty->write_wait, &wait);
  }
  // The driver's buffer is empty by now, but the hardware may still be sending; the driver waits
  // for that with the time left. A signal or timeout above skips this.
  if (tty->ops->wait_until_sent) tty->ops->wait_until_sent(tty, (int)timeout);
}

// ---------------------------------------------------------------------------
// Applying termios.

#define HW_CFLAGS (~(tcflag_t)(CREAD | HUPCL | CLOCAL))

// Used when a driver cannot change its hardware: line settings and speeds stay old, and only
// HUPCL, CREAD and CLOCAL come from the new record. With old flags 0x3d (B9600, CS8) and new 0x82f
// (B38400, CS7, CLOCAL) the result is 0x83d.
void tty_termios_copy_hw(struct ktermios *new_termios, const struct ktermios *old) {
  new_termios->c_cflag &= HUPCL | CREAD | CLOCAL;
  new_termios->c_cflag |= old->c_cflag & ~(HUPCL | CREAD | CLOCAL);
  new_termios->c_ispeed = old->c_ispeed;
  new_termios->c_ospeed = old->c_ospeed;
}

int tty_termios_hw_change(const struct ktermios *a, const struct ktermios *b) {
  if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed) return 1;
  // The exclusive or leaves the bits that differ, so a change of CLOCAL alone gives 0.
  return ((a->c_cflag ^ b->c_cflag) & HW_CFLAGS) != 0;
}

// Bits and characters set in the locked record keep their old values.
static void unset_locked_termios(struct tty *tty, const struct ktermios *old) {
  struct ktermios *termios = &tty->termios;
  const struct ktermios *locked = &tty->locked_termios;
// Takes the bits in z from y and the rest from x. With x 0x500, y 0x100 and z 0x400, the result is
// 0x100: the locked bit stays off as before.
#define NOSET_MASK(x, y, z) (x = ((x) & ~(z)) | ((y) & (z)))
  NOSET_MASK(termios->c_iflag, old->c_iflag, locked->c_iflag);
  NOSET_MASK(termios->c_oflag, old->c_oflag, locked->c_oflag);
  NOSET_MASK(termios->c_cflag, old->c_cflag, locked->c_cflag);
  NOSET_MASK(termios->c_lflag, old->c_lflag, locked->c_lflag);
#undef NOSET_MASK
  // Here and for the characters, a nonzero locked value holds the whole byte, not single bits.
  termios->c_line = locked->c_line ? old->c_line : termios->c_line;
  for (int i = 0; i < NCCS; i++) termios->c_cc[i] = locked->c_cc[i] ? old->c_cc[i] : termios->c_cc[i];
}

// The lock is held across the copy, the merge and both hooks, so readers that take it never see
// half-applied settings. The caller must not hold it already.
int tty_set_termios(struct tty *tty, struct ktermios *new_termios) {
  // Settings of a pseudo-terminal pair belong on the slave, which real_tty_of picks; the warning
  // does not stop the call.
  WARN_ON(tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER);
  down_write(&tty->termios_rwsem);
  struct ktermios old_termios = tty->termios;
  tty->termios = *new_termios;
  unset_locked_termios(tty, &old_termios);
  if (tty->ops->set_termios)
    tty->ops->set_termios(tty, &old_termios);
  else
    tty_termios_copy_hw(&tty->termios, &old_termios);
  // The line discipline is told after the driver, so it sees any adjustment the driver made to
  // tty->termios.
  struct tty_ldisc *ld = tty_ldisc_ref(tty);
  if (ld) {
    if (ld->ops->set_termios) ld->ops->set_termios(tty, &old_termios);
    tty_ldisc_deref(ld);
  }
  up_write(&tty->termios_rwsem);
  return 0;
}

// ---------------------------------------------------------------------------
// The records user programs see.

void termios_from_user_form(struct ktermios *k, const struct termios *u) {
  // The speeds in k are not touched here; set_termios works them out afterwards.
  k->c_iflag = u->c_iflag;
  k->c_oflag = u->c_oflag;
  k->c_cflag = u->c_cflag;
  k->c_lflag = u->c_lflag;
  k->c_line = u->c_line;
  memcpy(k->c_cc, u->c_cc, NCCS);
}

void termios_to_user_form(struct termios *u, const struct ktermios *k) {
  memset(u, 0, sizeof(*u));
  u->c_iflag = k->c_iflag;
  u->c_oflag = k->c_oflag;
  u->c_cflag = k->c_cflag;
  u->c_lflag = k->c_lflag;
  u->c_line = k->c_line;
  memcpy(u->c_cc, k->c_cc, NCCS);
}

// A termio replaces the low 16 bits of each flag word and characters 0 to 7.
void termio_to_kernel(struct ktermios *k, const struct termio *t) {
  // For example, 0x80000cbd with a user value of 0x04bf becomes 0x800004bf, so high flags such as
  // CRTSCTS survive a program that cannot express them.
  k->c_iflag = (k->c_iflag & 0xffff0000u) | t->c_iflag;
  k->c_oflag = (k->c_oflag & 0xffff0000u) | t->c_oflag;
  k->c_cflag = (k->c_cflag & 0xffff0000u) | t->c_cflag;
  k->c_lflag = (k->c_lflag & 0xffff0000u) | t->c_lflag;
  k->c_line = t->c_line;
  memcpy(k->c_cc, t->c_cc, NCC);
}

void termio_from_kernel(struct termio *t, const struct ktermios *k) {
  // Clears bytes that no assignment below reaches, since the whole record is later copied to the
  // user program.
  memset(t, 0, sizeof(*t));
  t->c_iflag = (unsigned short)k->c_iflag;
  t->c_oflag = (unsigned short)k->c_oflag;
  t->c_cflag = (unsigned short)k->c_cflag;
  t->c_lflag = (unsigned short)k->c_lflag;
  t->c_line = k->c_line;
  memcpy(t->c_cc, k->c_cc, NCC);
}

// The first two choose what happens before the change, the last two the layout of the user's
// record; with neither layout bit it is a ktermios.
enum : int { TERMIOS_FLUSH = 1, TERMIOS_WAIT = 2, TERMIOS_TERMIO = 4, TERMIOS_OLD = 8 };

static int set_termios(struct tty *tty, void __user *arg, int opt) {
  int retval = tty_check_change(tty);
  if (retval) return retval;
  down_read(&tty->termios_rwsem);
  // Starting from the current settings lets the smaller records keep what they do not carry. The
  // lock is dropped before the user copy, which may sleep, and before tty_set_termios takes it for
  // writing.
  struct ktermios tmp = tty->termios;
  up_read(&tty->termios_rwsem);
  if (opt & TERMIOS_TERMIO) {
    struct termio t;
    if (_copy_from_user(&t, arg, sizeof(t))) return -EFAULT;
    termio_to_kernel(&tmp, &t);
  } else if (opt & TERMIOS_OLD) {
    struct termios t;
    if (_copy_from_user(&t, arg, sizeof(t))) return -EFAULT;
    termios_from_user_form(&tmp, &t);
  } else {
    if (_copy_from_user(&tmp, arg, sizeof(tmp))) return -EFAULT;
  }
  // The smaller records give speed only as bits in c_cflag, so the numeric speeds are derived
  // again before they are applied.
  tmp.c_ispeed = tty_termios_input_baud_rate(&tmp);
  tmp.c_ospeed = tty_termios_baud_rate(&tmp);
  if (opt & TERMIOS_FLUSH) {
    struct tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld) {
      if (ld->ops->flush_buffer) ld->ops->flush_buffer(tty);
      tty_ldisc_deref(ld);
    }
  }
  if (opt & TERMIOS_WAIT) {
    tty_wait_until_sent(tty, 0);
    // A signal ends the call before any setting changes, so the whole request can be restarted.
    if (task_signal_pending(current_task)) return -ERESTARTSYS;
  }
  tty_set_termios(tty, &tmp);
  return 0;
}

// The slave of a pseudo-terminal master, else the tty.
static struct tty *real_tty_of(struct tty *tty) {
  if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER && tty->link)
    return tty->link;
  return tty;
}

int tty_mode_ioctl(struct tty *tty, struct file *file, unsigned int cmd, unsigned long arg) {
  struct tty *real_tty = real_tty_of(tty);
  void __user *p = (void __user *)arg;
  struct ktermios kterm;
  switch (cmd) {
  case 0x5401: {  // get termios
    struct termios t;
    // Copied to the stack under the lock and to the user after its release, so a page fault does
    // not hold up writers.
    down_read(&real_tty->termios_rwsem);
    termios_to_user_form(&t, &real_tty->termios);
    up_read(&real_tty->termios_rwsem);
    return _copy_to_user(p, &t, sizeof(t)) ? -EFAULT : 0;
  }
  case 0x802c542a:  // get termios with speeds
    down_read(&real_tty->termios_rwsem);
    kterm = real_tty->termios;
    up_read(&real_tty->termios_rwsem);
    return _copy_to_user(p, &kterm, sizeof(kterm)) ? -EFAULT : 0;
  // Each layout has three set commands: at once, after output drains, and after input is flushed
  // and output drains.
  case 0x5402: return set_termios(real_tty, p, TERMIOS_OLD);
  case 0x5403: return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_OLD);
  case 0x5404: return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
  case 0x402c542b: return set_termios(real_tty, p, 0);
  case 0x402c542c: return set_termios(real_tty, p, TERMIOS_WAIT);
  case 0x402c542d: return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT);
  case 0x5405: {  // get termio
    struct termio t;
    down_read(&real_tty->termios_rwsem);
    termio_from_kernel(&t, &real_tty->termios);
    up_read(&real_tty->termios_rwsem);
    return _copy_to_user(p, &t, sizeof(t)) ? -EFAULT : 0;
  }
  case 0x5406: return set_termios(real_tty, p, TERMIOS_TERMIO);
  case 0x5407: return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_TERMIO);
  case 0x5408: return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
  case 0x5456: {  // get the locked record
    struct termios t;
    down_read(&real_tty->termios_rwsem);
    termios_to_user_form(&t, &real_tty->locked_termios);
    up_read(&real_tty->termios_rwsem);
    return _copy_to_user(p, &t, sizeof(t)) ? -EFAULT : 0;
  }
  case 0x5457: {  // set the locked record
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    struct termios t;
    if (_copy_from_user(&t, p, sizeof(t))) return -EFAULT;
    down_write(&real_tty->termios_rwsem);
    termios_from_user_form(&real_tty->locked_termios, &t);
    up_write(&real_tty->termios_rwsem);
    return 0;
  }
  case 0x5419: {  // get soft carrier
    down_read(&real_tty->termios_rwsem);
    int v = (real_tty->termios.c_cflag & CLOCAL) ? 1 : 0;
    up_read(&real_tty->termios_rwsem);
    return put_user(v, (int __user *)p) ? -EFAULT : 0;
  }
  case 0x541a: {  // set soft carrier
    int arg_v;
    if (get_user(arg_v, (int __user *)p)) return -EFAULT;
    down_write(&real_tty->termios_rwsem);
    // Saved so the driver's hook can compare. Only CLOCAL changes, and any nonzero argument turns
    // it on.
    struct ktermios old = real_tty->termios;
    real_tty->termios.c_cflag &= ~CLOCAL;
    real_tty->termios.c_cflag |= arg_v ? CLOCAL : 0;
    if (real_tty->ops->set_termios) real_tty->ops->set_termios(real_tty, &old);
    // Read back after the hook: if 1 was asked for and the driver cleared CLOCAL, the result is
    // -EINVAL.
    int ret = ((real_tty->termios.c_cflag & CLOCAL) != 0) != (arg_v != 0) ? -EINVAL : 0;
    up_write(&real_tty->termios_rwsem);
    return ret;
  }
  case 0x5432: case 0x5433: case 0x5434: case 0x5435: return -ENOTTY;
  default: return -ENOIOCTLCMD;
  }
}

int tty_perform_flush(struct tty *tty, unsigned long arg) {
  int retval = tty_check_change(tty);
  if (retval) return retval;
  struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  switch (arg) {
  case 0:  // input
    if (ld && ld->ops->flush_buffer) ld->ops->flush_buffer(tty);
    // The input queue is now empty, so a sender held off by throttling can resume.
    tty_unthrottle(tty);
    break;
  case 2:  // both
    if (ld && ld->ops->flush_buffer) ld->ops->flush_buffer(tty);
    tty_unthrottle(tty);
    tty_driver_flush_buffer(tty);
    break;
  case 1: tty_driver_flush_buffer(tty); break;
  // Falls through to the release below instead of returning, so the line discipline reference is
  // not leaked.
  default: retval = -EINVAL;
  }
  if (ld) tty_ldisc_deref(ld);
  return retval;
}

int n_tty_ioctl_helper(struct tty *tty, struct file *file, unsigned int cmd, unsigned long arg) {
  int retval;
  switch (cmd) {
  case 0x540a:  // flow control
    retval = tty_check_change(tty);
    if (retval) return retval;
    switch (arg) {
    case 0:
      // ioctl_stopped records a stop made by this command, so repeats do nothing and case 1
      // restarts only such a stop. tty_port_close_start reads it too.
      if (!tty->ioctl_stopped) {
        tty->ioctl_stopped = 1;
        stop_tty(tty);
      }
      break;
    case 1:
      if (tty->ioctl_stopped) {
        tty->ioctl_stopped = 0;
        start_tty(tty);
      }
      break;
    case 2:
      // A zero character is disabled: nothing is sent and the call returns 0.
      if (tty->termios.c_cc[VSTOP]) retval = tty_send_flow_char(tty, (char)tty->termios.c_cc[VSTOP]);
      break;
    case 3:
      if (tty->termios.c_cc[VSTART]) retval = tty_send_flow_char(tty, (char)tty->termios.c_cc[VSTART]);
      break;
    default: return -EINVAL;
    }
    return retval;
  case 0x540b: return tty_perform_flush(tty, arg);
  default: return tty_mode_ioctl(tty, file, cmd, arg);
  }
}
