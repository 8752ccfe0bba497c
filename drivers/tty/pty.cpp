// Pseudo-terminals: pairs of ttys joined back to back.  Opening /dev/ptmx
// creates a pair and returns its master; the slave appears in devpts as
// the node named by the pair's index and stays locked until the master
// unlocks it.  What one side writes is input on the other side's port.
#include "nolvo/tty.h"
#include "nolvo/bug.h"
#include "nolvo/cdev.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/device.h"
#include "nolvo/devpts_fs.h"
#include "nolvo/fcntl.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_open.h"
#include "nolvo/init.h"
#include "nolvo/kdev_t.h"
#include "nolvo/module.h"
#include "nolvo/mount.h"
#include "nolvo/panic.h"
#include "nolvo/path.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "tty_internal.h"

#define UNIX98_PTY_MASTER_MAJOR 128
#define NR_UNIX98_PTY_MAX (1u << 20)
#define PTY_DRIVER_FLAGS                                                                              \
  (TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_DEVPTS_MEM | \
   TTY_DRIVER_DYNAMIC_ALLOC)
static_assert(PTY_DRIVER_FLAGS == 0x5e);

// Master ioctls.
enum : unsigned int {
  TIOCPKT = 0x5420,
  TIOCGPTN = 0x80045430,
  TIOCSPTLCK = 0x40045431,
  TIOCSIG = 0x40045436,
  TIOCGPKT = 0x80045438,
  TIOCGPTLCK = 0x80045439,
};

static struct tty_driver *ptm_driver, *pts_driver;

// Guards the index allocators, the slave lookup and the removal of slave nodes.
static DEFINE_MUTEX(devpts_mutex);

static bool is_master(const struct tty *tty) { return tty->driver->subtype == PTY_TYPE_MASTER; }

// ---------------------------------------------------------------------------
// Both sides.

static void pty_close(struct tty *tty, struct file *filp) {
  if (is_master(tty)) {
    if (tty->count > 1) pr_warn("%s: count = %d\n", "pty_close", tty->count);
  } else {
    if (test_bit(TTY_IO_ERROR, &tty->flags)) return;
    if (tty->count > 2) return;
  }
  set_bit(TTY_IO_ERROR, &tty->flags);
  wake_up_interruptible(&tty->read_wait);
  wake_up_interruptible(&tty->write_wait);
  tty->packet_mode = 0;
  if (!tty->link) return;
  set_bit(TTY_OTHER_CLOSED, &tty->link->flags);
  wake_up_interruptible(&tty->link->read_wait);
  wake_up_interruptible(&tty->link->write_wait);
  if (is_master(tty)) {
    set_bit(TTY_OTHER_CLOSED, &tty->flags);
    mutex_lock(&devpts_mutex);
    if (tty->link->driver_data) {
      devpts_pty_kill((struct dentry *)tty->link->driver_data);
      tty->link->driver_data = nullptr;
    }
    mutex_unlock(&devpts_mutex);
    tty_vhangup(tty->link);
  }
}

static void pty_unthrottle(struct tty *tty) {
  tty_wakeup(tty->link);
  set_bit(TTY_THROTTLED, &tty->flags);
}

static int pty_write(struct tty *tty, const unsigned char *buf, int c) {
  struct tty *to = tty->link;
  if (tty->stopped || !c || !to) return 0;
  return tty_insert_flip_string_and_push_buffer(to->port, buf, (size_t)c);
}

static unsigned int pty_write_room(struct tty *tty) {
  if (tty->stopped || !tty->link) return 0;
  return tty_buffer_space_avail(tty->link->port);
}

static unsigned int pty_chars_in_buffer(struct tty *) { return 0; }

static void pty_flush_buffer(struct tty *tty) {
  struct tty *to = tty->link;
  if (!to) return;
  tty_buffer_flush(to, nullptr);
  if (to->packet_mode) {
    unsigned long flags;
    local_irq_save(flags);
    tty->packet_status |= TIOCPKT_FLUSHWRITE;
    local_irq_restore(flags);
    wake_up_interruptible(&to->read_wait);
  }
}

static int pty_open(struct tty *tty, struct file *filp) {
  if (!tty || !tty->link) return -ENODEV;
  if (test_bit(TTY_OTHER_CLOSED, &tty->flags)) goto out;
  if (test_bit(TTY_PTY_LOCK, &tty->link->flags)) goto out;
  if (tty->driver->subtype == PTY_TYPE_SLAVE && tty->link->count != 1) goto out;
  clear_bit(TTY_IO_ERROR, &tty->flags);
  clear_bit(TTY_OTHER_CLOSED, &tty->link->flags);
  set_bit(TTY_THROTTLED, &tty->flags);
  return 0;
out:
  set_bit(TTY_IO_ERROR, &tty->flags);
  return -EIO;
}

static void pty_cleanup(struct tty *tty) { tty_port_put(tty->port); }

// Creates the pair on the master's install.
static int pty_install(struct tty_driver *driver, struct tty *tty) {
  if (driver->subtype != PTY_TYPE_MASTER) return -EIO;
  struct tty_driver *other = driver->peer_driver;
  int idx = tty->index;
  auto *ports0 = (struct tty_port *)kzalloc(sizeof(struct tty_port), GFP_KERNEL);
  auto *ports1 = (struct tty_port *)kzalloc(sizeof(struct tty_port), GFP_KERNEL);
  struct tty *o_tty = nullptr;
  if (!ports0 || !ports1 || !try_module_get(other->owner)) goto err;
  o_tty = tty_alloc_linked(other, idx);
  if (!o_tty) {
    module_put(other->owner);
    goto err;
  }
  memset(&tty->locked_termios, 0, sizeof(tty->locked_termios));
  memset(&o_tty->locked_termios, 0, sizeof(o_tty->locked_termios));
  tty->termios = driver->init_termios;
  o_tty->termios = other->init_termios;

  tty_driver_kref_get(other);
  tty->link = o_tty;
  o_tty->link = tty;
  tty_port_init(ports0);
  tty_port_init(ports1);
  tty_buffer_set_limit(ports0, PTY_FLIP_LIMIT);
  tty_buffer_set_limit(ports1, PTY_FLIP_LIMIT);
  o_tty->port = ports0;
  tty->port = ports1;
  o_tty->port->itty = o_tty;

  tty_driver_kref_get(driver);
  tty->count++;
  o_tty->count++;
  return 0;
err:
  kfree(ports0);
  kfree(ports1);
  return -ENOMEM;
}

static void pty_remove(struct tty_driver *, struct tty *tty) {
  auto *fsi = (struct devpts_instance *)(is_master(tty) ? tty->driver_data : tty->link->driver_data);
  if (!fsi) return;
  devpts_kill_index(fsi, tty->index);
  devpts_release(fsi);
}

// ---------------------------------------------------------------------------
// The master.

static struct tty *ptm_lookup(struct tty_driver *, struct file *, int) { return (struct tty *)ERR_PTR(-EIO); }

static int pty_set_lock(struct tty *tty, unsigned long arg) {
  int val;
  if (_copy_from_user(&val, (const void __user *)arg, sizeof(val))) return -EFAULT;
  if (val)
    set_bit(TTY_PTY_LOCK, &tty->flags);
  else
    clear_bit(TTY_PTY_LOCK, &tty->flags);
  return 0;
}

static int pty_set_pktmode(struct tty *tty, unsigned long arg) {
  int want;
  if (_copy_from_user(&want, (const void __user *)arg, sizeof(want))) return -EFAULT;
  unsigned long flags;
  local_irq_save(flags);
  if (want) {
    if (!tty->packet_mode) {
      tty->link->packet_status = 0;
      tty->packet_mode = 1;
    }
  } else {
    tty->packet_mode = 0;
  }
  local_irq_restore(flags);
  return 0;
}

static int put_int(int v, unsigned long arg) {
  return _copy_to_user((void __user *)arg, &v, sizeof(v)) ? -EFAULT : 0;
}

static int pty_signal(struct tty *tty, int sig) {
  if (sig != SIGINT && sig != SIGQUIT && sig != SIGTSTP) return -EINVAL;
  if (tty->link) {
    struct pid *pgrp = tty_get_pgrp(tty->link);
    if (pgrp) {
      kill_pgrp(pgrp, sig, 1);
      put_pid(pgrp);
    }
  }
  return 0;
}

static int ptm_ioctl(struct tty *tty, unsigned int cmd, unsigned long arg) {
  switch (cmd) {
  case TIOCSPTLCK:
    return pty_set_lock(tty, arg);
  case TIOCGPTLCK:
    return put_int(test_bit(TTY_PTY_LOCK, &tty->flags) ? 1 : 0, arg);
  case TIOCPKT:
    return pty_set_pktmode(tty, arg);
  case TIOCGPKT:
    return put_int(tty->packet_mode ? 1 : 0, arg);
  case TIOCGPTN:
    return put_int(tty->index, arg);
  case TIOCSIG:
    return pty_signal(tty, (int)arg);
  }
  return -ENOIOCTLCMD;
}

static int pty_resize(struct tty *tty, const void *arg) {
  const auto *ws = (const struct winsize *)arg;
  struct tty *pty = tty->link;
  mutex_lock(&tty->winsize_mutex);
  if (memcmp(ws, &tty->winsize, sizeof(*ws))) {
    struct pid *pgrp = tty_get_pgrp(tty);
    if (pgrp) kill_pgrp(pgrp, SIGWINCH, 1);
    struct pid *rpgrp = tty_get_pgrp(pty);
    if (rpgrp && rpgrp != pgrp) kill_pgrp(rpgrp, SIGWINCH, 1);
    put_pid(pgrp);
    put_pid(rpgrp);
    tty->winsize = *ws;
    pty->winsize = *ws;
  }
  mutex_unlock(&tty->winsize_mutex);
  return 0;
}

static void pty_show_fdinfo(struct tty *tty, struct seq_file *m) { seq_printf(m, "tty-index:\t%d\n", tty->index); }

static const struct tty_driver_ops ptm_unix98_ops = {
    .lookup = ptm_lookup,
    .install = pty_install,
    .remove = pty_remove,
    .open = pty_open,
    .close = pty_close,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .ioctl = ptm_ioctl,
    .unthrottle = pty_unthrottle,
    .flush_buffer = pty_flush_buffer,
    .resize = pty_resize,
    .show_fdinfo = pty_show_fdinfo,
};

// ---------------------------------------------------------------------------
// The slave.

static struct tty *pts_lookup(struct tty_driver *, struct file *file, int) {
  if (!file) return (struct tty *)ERR_PTR(-EIO);
  mutex_lock(&devpts_mutex);
  auto *tty = (struct tty *)devpts_get_priv(file->f_path.dentry);
  mutex_unlock(&devpts_mutex);
  return tty ? tty : (struct tty *)ERR_PTR(-EIO);
}

// Packet mode tells the master when ^S/^Q flow control is switched on or
// off and when external processing is involved.
static void pty_set_termios(struct tty *tty, const struct ktermios *old) {
  struct tty *master = tty->link;
  if (master && master->packet_mode) {
    auto flow_on = [](const struct ktermios *t) {
      return (t->c_iflag & IXON) && t->c_cc[VSTOP] == 0x13 && t->c_cc[VSTART] == 0x11;
    };
    bool was = flow_on(old), now = flow_on(&tty->termios);
    bool extproc = (old->c_lflag & EXTPROC) || (tty->termios.c_lflag & EXTPROC);
    if (was != now || extproc) {
      unsigned long flags;
      local_irq_save(flags);
      if (was != now) {
        tty->packet_status &= (unsigned char)~(TIOCPKT_DOSTOP | TIOCPKT_NOSTOP);
        tty->packet_status |= now ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
      }
      if (extproc) tty->packet_status |= TIOCPKT_IOCTL;
      local_irq_restore(flags);
      wake_up_interruptible(&master->read_wait);
    }
  }
  tty->termios.c_cflag &= ~(CSIZE | PARENB);
  tty->termios.c_cflag |= CS8 | CREAD;
}

static void pty_packet_switch(struct tty *tty, unsigned char clear, unsigned char set) {
  struct tty *master = tty->link;
  if (!master || !master->packet_mode) return;
  unsigned long flags;
  local_irq_save(flags);
  tty->packet_status &= (unsigned char)~clear;
  tty->packet_status |= set;
  local_irq_restore(flags);
  wake_up_interruptible(&master->read_wait);
}

static void pty_stop(struct tty *tty) { pty_packet_switch(tty, TIOCPKT_START, TIOCPKT_STOP); }
static void pty_start(struct tty *tty) { pty_packet_switch(tty, TIOCPKT_STOP, TIOCPKT_START); }

static const struct tty_driver_ops pty_unix98_ops = {
    .lookup = pts_lookup,
    .install = pty_install,
    .remove = pty_remove,
    .open = pty_open,
    .close = pty_close,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .set_termios = pty_set_termios,
    .unthrottle = pty_unthrottle,
    .stop = pty_stop,
    .start = pty_start,
    .flush_buffer = pty_flush_buffer,
};

// ---------------------------------------------------------------------------
// /dev/ptmx and the master's open of its slave.

int ptm_open_peer(struct file *master, struct tty *tty, int flags) {
  if (tty->driver != ptm_driver || !ptm_driver) return -EIO;
  int fd = get_unused_fd_flags((unsigned int)flags);
  if (fd < 0) return fd;
  struct mount *mnt = devpts_mntget(master, (struct devpts_instance *)tty->driver_data);
  if (IS_ERR(mnt)) {
    put_unused_fd((unsigned int)fd);
    return (int)PTR_ERR(mnt);
  }
  struct dentry *dentry = (struct dentry *)tty->link->driver_data;
  if (!dentry) {
    mntput(mnt);
    put_unused_fd((unsigned int)fd);
    return -EIO;
  }
  struct path path = {.mnt = mnt, .dentry = dentry};
  struct file *filp = dentry_open(&path, (unsigned int)flags, current_cred());
  mntput(mnt);
  if (IS_ERR(filp)) {
    put_unused_fd((unsigned int)fd);
    return (int)PTR_ERR(filp);
  }
  fd_install((unsigned int)fd, filp);
  return fd;
}

static int ptmx_open(struct inode *inode, struct file *filp) {
  nonseekable_open(inode, filp);
  filp->f_mode |= FM_NO_NOTIFY;
  filp->private_data = kzalloc(sizeof(struct tty_file_link), GFP_KERNEL);
  if (!filp->private_data) return -ENOMEM;

  struct devpts_instance *fsi = devpts_acquire(filp);
  int retval, index;
  struct tty *tty;
  struct dentry *dentry;
  if (IS_ERR(fsi)) {
    retval = (int)PTR_ERR(fsi);
    goto out_free_file;
  }
  mutex_lock(&devpts_mutex);
  index = devpts_new_index(fsi);
  mutex_unlock(&devpts_mutex);
  if (index < 0) {
    retval = index;
    goto out_put_fsi;
  }

  mutex_lock(&tty_mutex);
  tty = tty_init_dev(ptm_driver, index);
  mutex_unlock(&tty_mutex);
  if (IS_ERR(tty)) {
    retval = (int)PTR_ERR(tty);
    goto out_kill_index;
  }
  set_bit(TTY_PTY_LOCK, &tty->flags);
  tty->driver_data = fsi;
  tty_add_file(tty, filp);

  dentry = devpts_pty_new(fsi, index, tty->link);
  if (IS_ERR(dentry)) {
    retval = (int)PTR_ERR(dentry);
    goto err_release;
  }
  tty->link->driver_data = dentry;
  retval = ptm_driver->ops->open(tty, filp);
  if (retval) goto err_release;
  tty_unlock(tty);
  return 0;

err_release:
  tty_unlock(tty);
  tty_release(inode, filp);  // frees the index and the instance through remove
  return retval;
out_kill_index:
  devpts_kill_index(fsi, index);
out_put_fsi:
  devpts_release(fsi);
out_free_file:
  kfree(filp->private_data);
  filp->private_data = nullptr;
  return retval;
}

static struct file_ops ptmx_fops;
static struct cdev ptmx_cdev;

static struct ktermios pty_termios(bool master) {
  struct ktermios t = tty_std_termios;
  if (master) t.c_iflag = t.c_oflag = t.c_lflag = 0;
  t.c_cflag = B38400 | CS8 | CREAD;
  t.c_ispeed = t.c_ospeed = 38400;
  return t;
}

static void setup_pty_driver(struct tty_driver *d, const char *driver_name, const char *name, int major,
                             short subtype, struct tty_driver *peer, const struct tty_driver_ops *ops) {
  d->driver_name = driver_name;
  d->name = name;
  d->major = major;
  d->minor_start = 0;
  d->type = TTY_DRIVER_TYPE_PTY;
  d->subtype = subtype;
  d->init_termios = pty_termios(subtype == PTY_TYPE_MASTER);
  d->peer_driver = peer;
  tty_set_operations(d, ops);
}

static int __init pty_init(void) {
  ptm_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX, PTY_DRIVER_FLAGS);
  if (IS_ERR(ptm_driver)) panic("Couldn't allocate Unix98 ptm driver");
  pts_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX, PTY_DRIVER_FLAGS);
  if (IS_ERR(pts_driver)) panic("Couldn't allocate Unix98 pts driver");
  setup_pty_driver(ptm_driver, "pty_master", "ptm", UNIX98_PTY_MASTER_MAJOR, PTY_TYPE_MASTER, pts_driver,
                   &ptm_unix98_ops);
  setup_pty_driver(pts_driver, "pty_slave", "pts", UNIX98_PTY_SLAVE_MAJOR, PTY_TYPE_SLAVE, ptm_driver,
                   &pty_unix98_ops);
  if (tty_register_driver(ptm_driver)) panic("Couldn't register Unix98 ptm driver");
  if (tty_register_driver(pts_driver)) panic("Couldn't register Unix98 pts driver");

  ptmx_fops = tty_fops;
  ptmx_fops.open = ptmx_open;
  cdev_init(&ptmx_cdev, &ptmx_fops);
  if (cdev_add(&ptmx_cdev, MKDEV(TTYAUX_MAJOR, 2), 1) ||
      register_chrdev_region(MKDEV(TTYAUX_MAJOR, 2), 1, "/dev/ptmx") < 0)
    panic("Couldn't register /dev/ptmx driver");
  device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 2), nullptr, "ptmx");
  return 0;
}
device_initcall(pty_init);
