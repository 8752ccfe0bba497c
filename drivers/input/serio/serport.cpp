// The serial-line serio port: line discipline 2, "input".  A program puts
// a serial terminal in this discipline, may declare the device's protocol
// with SPIOCSTYPE, and then reads: the read registers a serio port of type
// SERIO_RS232 and sleeps for as long as the port lives.  Bytes received on
// the line go to the serio driver that has the port open; the driver's
// bytes go out on the line.  A hang-up (or a signal) ends the read and
// removes the port.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/serio.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/tty.h"
#include "nolvo/uaccess.h"
#include "nolvo/wait.h"

namespace {

// Bits of serport.flags.
enum : unsigned int { SERPORT_BUSY = 1, SERPORT_ACTIVE = 2, SERPORT_DEAD = 3 };

constexpr int serport_receive_room = 256;

struct serport {
  struct tty *tty;
  struct wait_queue_head wait;  // "&serport->wait"
  struct serio *serio;
  struct serio_device_id id;
  unsigned long flags;
};

// ---- the port's operations --------------------------------------------------------------------------------

int serport_serio_write(struct serio *serio, unsigned char byte) {
  struct serport *sp = (struct serport *)serio->port_data;
  return sp->tty->ops->write(sp->tty, &byte, 1) == 1 ? 0 : -1;
}

int serport_serio_open(struct serio *serio) {
  struct serport *sp = (struct serport *)serio->port_data;
  unsigned long flags;
  local_irq_save(flags);
  __set_bit(SERPORT_ACTIVE, &sp->flags);
  local_irq_restore(flags);
  return 0;
}

void serport_serio_close(struct serio *serio) {
  struct serport *sp = (struct serport *)serio->port_data;
  unsigned long flags;
  local_irq_save(flags);
  __clear_bit(SERPORT_ACTIVE, &sp->flags);
  local_irq_restore(flags);
}

// ---- the line discipline ----------------------------------------------------------------------------------

int serport_ldisc_open(struct tty *tty) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  struct serport *sp = (struct serport *)kzalloc(sizeof(*sp), GFP_KERNEL);
  if (!sp) return -ENOMEM;
  sp->tty = tty;
  __init_waitqueue_head(&sp->wait, "&serport->wait", nullptr);
  tty->ldisc_data = sp;
  tty->ldisc_room = serport_receive_room;
  set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
  return 0;
}

void serport_ldisc_close(struct tty *tty) {
  kfree(tty->ldisc_data);
  tty->ldisc_data = nullptr;
}

// Bytes arriving before a driver opened the port are dropped.
void serport_ldisc_receive(struct tty *tty, const unsigned char *cp, const char *fp, int count) {
  struct serport *sp = (struct serport *)tty->ldisc_data;
  unsigned long flags;
  local_irq_save(flags);
  if (test_bit(SERPORT_ACTIVE, &sp->flags)) {
    for (int i = 0; i < count; i++) {
      unsigned int f = 0;
      if (fp && fp[i] == TTY_FRAME)
        f = SERIO_FRAME;
      else if (fp && fp[i] == TTY_PARITY)
        f = SERIO_PARITY;
      serio_interrupt(sp->serio, cp[i], f);
    }
  }
  local_irq_restore(flags);
}

// The program's "attach" call: the port lives until the line hangs up or
// the reader takes a signal; no data is ever read.
ssize_t serport_ldisc_read(struct tty *tty, struct file *, unsigned char *, size_t, void **, unsigned long) {
  struct serport *sp = (struct serport *)tty->ldisc_data;
  if (test_and_set_bit(SERPORT_BUSY, &sp->flags)) return -EBUSY;
  struct serio *serio = (struct serio *)kzalloc(sizeof(*serio), GFP_KERNEL);
  if (!serio) {
    clear_bit(SERPORT_BUSY, &sp->flags);
    return -ENOMEM;
  }
  strscpy(serio->name, "Serial port", sizeof(serio->name));
  snprintf(serio->phys, sizeof(serio->phys), "%s/serio0", tty_name(tty));
  serio->id = sp->id;
  serio->id.type = SERIO_RS232;
  serio->write = serport_serio_write;
  serio->open = serport_serio_open;
  serio->close = serport_serio_close;
  serio->port_data = sp;
  serio->dev.parent = tty->dev;
  sp->serio = serio;
  serio_register_port(serio);
  pr_info("serio: Serial port %s\n", tty_name(tty));

  struct wait_entry we;
  init_wait_entry(&we, 0);
  for (;;) {
    prepare_to_wait_event(&sp->wait, &we, TASK_INTERRUPTIBLE);
    if (test_bit(SERPORT_DEAD, &sp->flags) || task_signal_pending(current_task)) break;
    schedule();
  }
  finish_wait(&sp->wait, &we);

  serio_unregister_port(serio);
  sp->serio = nullptr;
  clear_bit(SERPORT_DEAD, &sp->flags);
  clear_bit(SERPORT_BUSY, &sp->flags);
  return 0;
}

int serport_ldisc_ioctl(struct tty *tty, struct file *, unsigned int cmd, unsigned long arg) {
  struct serport *sp = (struct serport *)tty->ldisc_data;
  if (cmd != SPIOCSTYPE) return -EINVAL;
  u32 type;
  if (_copy_from_user(&type, (const void __user *)arg, sizeof(type))) return -EFAULT;
  sp->id.proto = (u8)(type & 0xff);
  sp->id.id = (u8)((type >> 8) & 0xff);
  sp->id.extra = (u8)((type >> 16) & 0xff);
  return 0;
}

void serport_ldisc_hangup(struct tty *tty) {
  struct serport *sp = (struct serport *)tty->ldisc_data;
  unsigned long flags;
  local_irq_save(flags);
  __set_bit(SERPORT_DEAD, &sp->flags);
  local_irq_restore(flags);
  wake_up_interruptible(&sp->wait);
}

void serport_ldisc_write_wakeup(struct tty *tty) {
  struct serport *sp = (struct serport *)tty->ldisc_data;
  unsigned long flags;
  local_irq_save(flags);
  if (test_bit(SERPORT_ACTIVE, &sp->flags)) serio_drv_write_wakeup(sp->serio);
  local_irq_restore(flags);
}

struct line_discipline_ops serport_ldisc = {
    .magic = TTY_LDISC_MAGIC,
    .name = "input",
    .open = serport_ldisc_open,
    .close = serport_ldisc_close,
    .read = serport_ldisc_read,
    .ioctl = serport_ldisc_ioctl,
    .hangup = serport_ldisc_hangup,
    .receive_buf = serport_ldisc_receive,
    .write_wakeup = serport_ldisc_write_wakeup,
};

}  // namespace

static int serport_init(void) {
  int error = tty_register_ldisc(N_INPUT, &serport_ldisc);
  if (error) pr_err("serport: Error registering line discipline.\n");
  return error;
}
device_initcall(serport_init);
