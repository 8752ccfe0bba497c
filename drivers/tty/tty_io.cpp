// The TTY core: terminal-line records and their references, the file
// tables of terminal files with read, write and poll, the hung-up table,
// output stop and start, window sizes, and the system devices /dev/tty
// and /dev/console.
#include "nolvo/tty.h"
#include "nolvo/cdev.h"
#include "nolvo/console.h"
#include "nolvo/device.h"
#include "nolvo/fcntl.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/kdev_t.h"
#include "nolvo/module.h"
#include "nolvo/panic.h"
#include "nolvo/poll.h"
#include "nolvo/printk.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/splice.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/sysfs.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uio.h"
#include "tty_internal.h"

DEFINE_MUTEX(tty_mutex);

#define HUNG_UP_POLL_MASK (POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM)
static_assert(HUNG_UP_POLL_MASK == 0x15d);
#define TIOCSPGRP 0x5410

// ---------------------------------------------------------------------------
// Records and references.

const char *tty_name(const struct tty *tty) { return tty ? tty->name : "NULL tty"; }

const char *tty_driver_name(const struct tty *tty) {
  if (!tty || !tty->driver) return "";
  return tty->driver->name;
}

dev_t tty_devnum(struct tty *tty) {
  return MKDEV((unsigned int)tty->driver->major, (unsigned int)tty->driver->minor_start) + (unsigned int)tty->index;
}

int tty_paranoia_check(struct tty *tty, struct inode *inode, const char *routine) {
  unsigned int major = inode ? MAJOR(inode->i_rdev) : 0, minor = inode ? MINOR(inode->i_rdev) : 0;
  if (!tty) {
    pr_warn("(%d:%d): %s: NULL tty\n", major, minor, routine);
    return 1;
  }
  if (tty->magic != TTY_MAGIC) {
    pr_warn("(%d:%d): %s: bad magic number\n", major, minor, routine);
    return 1;
  }
  return 0;
}

static int match_devt(struct device *dev, const void *data) { return dev->devt == *(const dev_t *)data; }

struct tty *alloc_tty_struct(struct tty_driver *driver, int idx) {
  struct tty *tty = (struct tty *)kzalloc(sizeof(struct tty), GFP_KERNEL);
  if (!tty) return nullptr;
  tty->magic = TTY_MAGIC;
  refcount_set(&tty->kref, 1);
  ldsem_init(&tty->ldisc_sem);
  __mutex_init(&tty->atomic_write_lock, "&tty->atomic_write_lock", nullptr);
  __mutex_init(&tty->legacy_mutex, "&tty->legacy_mutex", nullptr);
  __mutex_init(&tty->throttle_mutex, "&tty->throttle_mutex", nullptr);
  __init_rwsem(&tty->termios_rwsem, "&tty->termios_rwsem", nullptr);
  __mutex_init(&tty->winsize_mutex, "&tty->winsize_mutex", nullptr);
  init_waitqueue_head(&tty->write_wait);
  init_waitqueue_head(&tty->read_wait);
  tty->fasync = nullptr;
  INIT_LIST_HEAD(&tty->open_files);
  spin_lock_init(&tty->files_lock);
  tty->driver = driver;  // the install takes the reference the record holds
  tty->ops = driver->ops;
  tty->index = idx;
  tty_record_name(driver, idx, tty->name, sizeof(tty->name));
  dev_t devt = tty_devnum(tty);
  tty->dev = class_find_device(tty_class, nullptr, &devt, match_devt);
  INIT_WORK(&tty->secure_attention_work, do_sak_work);
  return tty;
}

// The record's own memory and what it holds; the discipline is the
// caller's.
void free_tty_struct(struct tty *tty) {
  if (tty->dev) put_device(tty->dev);
  kfree(tty->write_bounce);
  tty->magic = 0xdeaddead;
  kfree(tty);
}

struct tty *tty_kref_get(struct tty *tty) {
  if (tty) refcount_inc(&tty->kref);
  return tty;
}

static void release_one_tty(struct work_item *work) {
  struct tty *tty = container_of(work, struct tty, hangup_work);
  struct tty_driver *driver = tty->driver;
  struct module *owner = driver->owner;
  if (tty->ops->cleanup) tty->ops->cleanup(tty);
  tty->magic = 0;
  tty_driver_kref_put(driver);
  module_put(owner);  // taken when the tty was made
  spin_lock(&tty->files_lock);
  list_del_init(&tty->open_files);
  spin_unlock(&tty->files_lock);
  put_pid(tty->pgrp);
  put_pid(tty->session);
  ldisc_final(tty);
  free_tty_struct(tty);
}

void tty_kref_put(struct tty *tty) {
  if (tty && refcount_dec_and_test(&tty->kref)) {
    INIT_WORK(&tty->hangup_work, release_one_tty);
    schedule_work(&tty->hangup_work);
  }
}

// ---------------------------------------------------------------------------
// Open files of a tty.

void tty_add_file(struct tty *tty, struct file *file) {
  auto *link = (struct tty_file_link *)file->private_data;
  link->tty = tty;
  link->file = file;
  spin_lock(&tty->files_lock);
  list_add(&link->list, &tty->open_files);
  spin_unlock(&tty->files_lock);
}

void tty_del_file(struct file *file) {
  auto *link = (struct tty_file_link *)file->private_data;
  struct tty *tty = link->tty;
  spin_lock(&tty->files_lock);
  list_del(&link->list);
  spin_unlock(&tty->files_lock);
  file->private_data = nullptr;
  kfree(link);
}

int tty_hung_up_p(struct file *file) { return file && file->f_op == &hung_up_tty_fops; }

// ---------------------------------------------------------------------------
// Read, write and poll.

static void tty_update_time(struct inode *inode, bool modified) {
  if (!inode) return;
  s64 now = ktime_get_real_seconds();
  struct sec_nsec64 *t = modified ? &inode->i_mtime : &inode->i_atime;
  // Only changes above the low three bits count, to spare the inode.
  if ((now ^ t->tv_sec) & ~7LL) t->tv_sec = now;
}

// Asks the discipline for 64-byte chunks while it has more of a record to
// give; -75 (a record that did not fit) discards what was delivered.
static ssize_t iterate_tty_read(struct tty_ldisc *ld, struct tty *tty, struct file *file, struct iov_iter *to) {
  void *cookie = nullptr;
  unsigned long offset = 0;
  unsigned char kernel_buf[64];
  ssize_t retval = 0;
  size_t count = iov_iter_count(to);
  do {
    size_t size = count > sizeof(kernel_buf) ? sizeof(kernel_buf) : count;
    ssize_t size_r = ld->ops->read(tty, file, kernel_buf, size, &cookie, offset);
    if (!size_r) break;
    if (size_r < 0) {
      if (retval != -EFAULT) {
        retval = size_r;
        if (size_r == -EOVERFLOW) offset = 0;
      }
      break;
    }
    size_t copied = 0;
    if (WARN((size_t)size_r > sizeof(kernel_buf), "Buffer overflow detected (%d < %lu)!\n", (int)size_r,
             (unsigned long)sizeof(kernel_buf))) {
      copied = 0;
    } else {
      copied = copy_to_iter(kernel_buf, (size_t)size_r, to);
    }
    offset += copied;
    count -= copied;
    if (copied != (size_t)size_r) {
      retval = -EFAULT;
      count = 0;
    }
  } while (cookie);
  memset(kernel_buf, 0, sizeof(kernel_buf));
  barrier();
  return offset ? (ssize_t)offset : retval;
}

static ssize_t tty_read(struct kiocb *iocb, struct iov_iter *to) {
  struct file *file = iocb->ki_file;
  struct inode *inode = file_inode(file);
  struct tty *tty = file_tty(file);
  if (tty_paranoia_check(tty, inode, "tty_read")) return -EIO;
  if (test_bit(TTY_IO_ERROR, &tty->flags)) return -EIO;
  struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  if (!ld) return 0;
  ssize_t ret = -EIO;
  if (ld->ops->read) ret = iterate_tty_read(ld, tty, file, to);
  tty_ldisc_deref(ld);
  if (ret > 0) tty_update_time(inode, false);
  return ret;
}

static int tty_write_lock(struct tty *tty, bool ndelay) {
  if (!mutex_trylock(&tty->atomic_write_lock)) {
    if (ndelay) return -EAGAIN;
    if (mutex_lock_interruptible(&tty->atomic_write_lock)) return -ERESTARTSYS;
  }
  return 0;
}

static void tty_write_unlock(struct tty *tty) {
  mutex_unlock(&tty->atomic_write_lock);
  __wake_up(&tty->write_wait, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)POLLOUT);
}

// Hands the caller's bytes to the discipline in chunks of 2048 (65536 for
// lines that want unsplit writes).
static ssize_t iterate_tty_write(struct tty_ldisc *ld, struct tty *tty, struct file *file, struct iov_iter *from) {
  ssize_t ret = tty_write_lock(tty, file->f_flags & O_NONBLOCK);
  if (ret < 0) return ret;
  size_t count = iov_iter_count(from);
  size_t chunk = test_bit(TTY_NO_WRITE_SPLIT, &tty->flags) ? 65536 : 2048;
  if (count < chunk) chunk = count;
  if ((size_t)tty->write_bounce_size < chunk) {
    if (chunk < 1024) chunk = 1024;
    auto *buf = (unsigned char *)kmalloc(chunk, GFP_KERNEL);
    if (!buf) {
      tty_write_unlock(tty);
      return -ENOMEM;
    }
    kfree(tty->write_bounce);
    tty->write_bounce = buf;
    tty->write_bounce_size = (int)chunk;
  }
  size_t written = 0;
  for (;;) {
    size_t size = count < chunk ? count : chunk;
    ret = -EFAULT;
    if (copy_from_iter(tty->write_bounce, size, from) != size) break;
    ret = ld->ops->write(tty, file, tty->write_bounce, size);
    if (ret <= 0) break;
    written += (size_t)ret;
    if ((size_t)ret > size) break;
    if ((size_t)ret != size) iov_iter_revert(from, size - (size_t)ret);
    count -= (size_t)ret;
    if (!count) break;
    ret = -ERESTARTSYS;
    if (task_signal_pending(current_task)) break;
    _cond_resched();
  }
  if (written) {
    tty_update_time(file_inode(file), true);
    ret = (ssize_t)written;
  }
  tty_write_unlock(tty);
  return ret;
}

static ssize_t file_tty_write(struct file *file, struct kiocb *iocb, struct iov_iter *from) {
  struct tty *tty = file_tty(file);
  if (tty_paranoia_check(tty, file_inode(file), "tty_write")) return -EIO;
  if (!tty->ops->write || test_bit(TTY_IO_ERROR, &tty->flags)) return -EIO;
  if (!tty->ops->write_room) pr_warn("%s %s: missing write_room method\n", tty_driver_name(tty), tty_name(tty));
  struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  if (!ld) return -EIO;
  ssize_t ret = -EIO;
  if (ld->ops->write) ret = iterate_tty_write(ld, tty, file, from);
  tty_ldisc_deref(ld);
  return ret;
}

static ssize_t tty_write(struct kiocb *iocb, struct iov_iter *from) {
  return file_tty_write(iocb->ki_file, iocb, from);
}

// The console-redirect file: at most one, set by the redirect ioctl.
DEFINE_SPINLOCK(redirect_lock);
struct file *redirect_file;

static ssize_t redirected_tty_write(struct kiocb *iocb, struct iov_iter *from) {
  struct file *p = nullptr;
  spin_lock(&redirect_lock);
  if (redirect_file) p = get_file(redirect_file);
  spin_unlock(&redirect_lock);
  if (p) {
    ssize_t res = file_tty_write(p, iocb, from);
    fput(p);
    return res;
  }
  return tty_write(iocb, from);
}

static unsigned int tty_poll(struct file *file, struct poll_table *wait) {
  struct tty *tty = file_tty(file);
  if (tty_paranoia_check(tty, file_inode(file), "tty_poll")) return 0;
  struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  if (!ld) return HUNG_UP_POLL_MASK;
  unsigned int ret = 0;
  if (ld->ops->poll) ret = ld->ops->poll(tty, file, wait);
  tty_ldisc_deref(ld);
  return ret;
}

// Puts the file on the tty's notification list or takes it off; turning
// it on makes the tty's foreground process group, or without one the
// calling process, the file's owner (unless it has one).
int __tty_fasync(int fd, struct file *file, int on) {
  struct tty *tty = file_tty(file);
  int ret = fasync_helper(fd, file, on, &tty->fasync);
  if (ret <= 0) return ret;
  if (on) {
    unsigned long flags;
    local_irq_save(flags);
    if (tty->pgrp)
      __f_setown(file, tty->pgrp, PIDTYPE_PGID, 0);
    else
      __f_setown(file, task_pid_ptr(current_task, PIDTYPE_TGID), PIDTYPE_TGID, 0);
    local_irq_restore(flags);
  }
  return 0;
}

static int tty_fasync(int fd, struct file *file, int on) {
  struct tty *tty = file_tty(file);
  if (tty_paranoia_check(tty, file_inode(file), "tty_fasync")) return 0;
  tty_lock(tty);
  int ret = tty_hung_up_p(file) ? -ENOTTY : __tty_fasync(fd, file, on);
  tty_unlock(tty);
  return ret;
}

// ---------------------------------------------------------------------------
// The hung-up table.

static ssize_t hung_up_tty_read(struct kiocb *, struct iov_iter *) { return 0; }
static ssize_t hung_up_tty_write(struct kiocb *, struct iov_iter *) { return -EIO; }
static unsigned int hung_up_tty_poll(struct file *, struct poll_table *) { return HUNG_UP_POLL_MASK; }
static long hung_up_tty_ioctl(struct file *, unsigned int cmd, unsigned long) {
  return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}
static int hung_up_tty_fasync(int, struct file *, int) { return -ENOTTY; }

// The descriptor information of a terminal: the driver's own lines.
static void tty_show_fdinfo(struct seq_file *m, struct file *file) {
  struct tty *tty = file_tty(file);
  if (tty && tty->ops && tty->ops->show_fdinfo) tty->ops->show_fdinfo(tty, m);
}

// The tty table, with the write slot given (the console's redirects).
// Splicing goes through the read and write slots.
static constexpr struct file_ops tty_table_with(ssize_t (*write_iter)(struct kiocb *, struct iov_iter *)) {
  return {
      .llseek = no_llseek,
      .read_iter = tty_read,
      .write_iter = write_iter,
      .poll = tty_poll,
      .ioctl = tty_ioctl,
      .ioctl_32bit = tty_ioctl,
      .open = tty_open,
      .release = tty_release,
      .fasync = tty_fasync,
      .splice_write = iter_file_splice_write,
      .splice_read = generic_file_splice_read,
      .show_fdinfo = tty_show_fdinfo,
  };
}

constinit const struct file_ops tty_fops = tty_table_with(tty_write);
constinit const struct file_ops console_fops = tty_table_with(redirected_tty_write);

const struct file_ops hung_up_tty_fops = {
    .llseek = no_llseek,
    .read_iter = hung_up_tty_read,
    .write_iter = hung_up_tty_write,
    .poll = hung_up_tty_poll,
    .ioctl = hung_up_tty_ioctl,
    .ioctl_32bit = hung_up_tty_ioctl,
    .release = tty_release,
    .fasync = hung_up_tty_fasync,
};

// ---------------------------------------------------------------------------
// Output, flow and window size.

int tty_put_char(struct tty *tty, unsigned char ch) {
  if (tty->ops->put_char) return tty->ops->put_char(tty, ch);
  return tty->ops->write(tty, &ch, 1);
}

void tty_wakeup(struct tty *tty) {
  if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags)) {
    struct tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld) {
      if (ld->ops->write_wakeup) ld->ops->write_wakeup(tty);
      tty_ldisc_deref(ld);
    }
  }
  __wake_up(&tty->write_wait, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)POLLOUT);
}

void stop_tty(struct tty *tty) {
  if (tty->stopped) return;
  tty->stopped = 1;
  if (tty->ops->stop) tty->ops->stop(tty);
}

void start_tty(struct tty *tty) {
  if (!tty->stopped || tty->ioctl_stopped) return;
  tty->stopped = 0;
  if (tty->ops->start) tty->ops->start(tty);
  tty_wakeup(tty);
}

int tty_do_resize(struct tty *tty, const struct winsize *ws) {
  mutex_lock(&tty->winsize_mutex);
  if (ws->ws_row != tty->winsize.ws_row || ws->ws_col != tty->winsize.ws_col) {
    struct pid *pgrp = tty_get_pgrp(tty);
    if (pgrp) kill_pgrp(pgrp, SIGWINCH, 1);
    put_pid(pgrp);
    tty->winsize = *ws;
  }
  mutex_unlock(&tty->winsize_mutex);
  return 0;
}

void tty_write_kernel_message(struct tty *tty, const char *msg) {
  if (tty_write_lock(tty, false) < 0) return;
  tty_lock(tty);
  if (tty->ops->write && tty->count > 0) tty->ops->write(tty, (const unsigned char *)msg, (int)strlen(msg));
  tty_unlock(tty);
  tty_write_unlock(tty);
}

int tty_send_flow_char(struct tty *tty, char ch) {
  if (tty->ops->send_xchar) {
    down_read(&tty->termios_rwsem);
    tty->ops->send_xchar(tty, ch);
    up_read(&tty->termios_rwsem);
    return 0;
  }
  if (tty_write_lock(tty, false) < 0) return -ERESTARTSYS;
  down_read(&tty->termios_rwsem);
  bool was_stopped = tty->stopped;
  if (was_stopped) start_tty(tty);
  tty->ops->write(tty, (const unsigned char *)&ch, 1);
  if (was_stopped) stop_tty(tty);
  up_read(&tty->termios_rwsem);
  tty_write_unlock(tty);
  return 0;
}

// ---------------------------------------------------------------------------
// Termios kept between opens.

void tty_save_termios(struct tty *tty) {
  struct tty_driver *d = tty->driver;
  if ((d->flags & TTY_DRIVER_RESET_TERMIOS) || !d->saved_termios) return;
  struct ktermios *tp = d->saved_termios[tty->index];
  if (!tp) {
    tp = (struct ktermios *)kzalloc(sizeof(*tp), GFP_KERNEL);
    if (!tp) return;
    d->saved_termios[tty->index] = tp;
  }
  *tp = tty->termios;
}

void tty_init_termios(struct tty *tty) {
  struct tty_driver *d = tty->driver;
  struct ktermios *tp = d->saved_termios ? d->saved_termios[tty->index] : nullptr;
  if (tp) {
    tty->termios = *tp;
    tty->termios.c_line = d->init_termios.c_line;
  } else {
    tty->termios = d->init_termios;
  }
  tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
  tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
}

int tty_standard_install(struct tty_driver *driver, struct tty *tty) {
  tty_init_termios(tty);
  tty_driver_kref_get(driver);
  tty->count++;
  driver->line_ttys[tty->index] = tty;
  return 0;
}

// ---------------------------------------------------------------------------
// The tty class and the system devices.

struct device_class *tty_class;

static char *tty_devnode(struct device *dev, u16 *mode) {
  if (mode && (dev->devt == MKDEV(TTYAUX_MAJOR, 0) || dev->devt == MKDEV(TTYAUX_MAJOR, 2))) *mode = 0666;
  return nullptr;
}

static struct device_class tty_class_record = {.name = "tty", .devnode = tty_devnode};

static int tty_class_init(void) {
  int err = class_register(&tty_class_record);
  if (err) return err;
  tty_class = &tty_class_record;
  return 0;
}
core_initcall(tty_class_init);

ssize_t console_active_show_text(char *buf, size_t size) {
  struct console *cs[16];
  int n = 0;
  console_lock();
  for (struct console *c = console_drivers; c && n < (int)ARRAY_SIZE(cs); c = c->next) {
    if (c->device && c->write && (c->flags & CON_ENABLED)) cs[n++] = c;
  }
  size_t len = 0;
  while (n--) {
    int index = cs[n]->index;
    struct tty_driver *drv = cs[n]->device(cs[n], &index);
    char name[64];
    if (drv && !(drv->major == TTY_MAJOR && cs[n]->index < 1))
      tty_record_name(drv, index, name, sizeof(name));
    else
      snprintf(name, sizeof(name), "%s%d", cs[n]->name, cs[n]->index);
    len += scnprintf(buf + len, size - len, "%s%c", name, n ? ' ' : '\n');
  }
  console_unlock();
  return (ssize_t)len;
}

static ssize_t show_cons_active(struct device *dev, struct device_attribute_file *attr, char *buf) {
  return console_active_show_text(buf, PAGE_SIZE);
}
static struct device_attribute_file dev_attr_active = {{"active", 0444}, show_cons_active, nullptr};
static struct sysfs_attribute *cons_dev_attrs[] = {&dev_attr_active.attr, nullptr};
static const struct sysfs_attribute_group cons_dev_group = {.attrs = cons_dev_attrs};
static const struct sysfs_attribute_group *cons_dev_groups[] = {&cons_dev_group, nullptr};

struct device *consdev;

// The console list changed: pollers of the console device's "active" file wake.
void console_sysfs_notify_active(void) {
  if (consdev) sysfs_notify(&consdev->kobj, nullptr, "active");
}
static struct cdev tty_cdev, console_cdev;

int vty_init(void);

static int tty_init(void) {
  register_sysctl("dev/tty", tty_table);
  cdev_init(&tty_cdev, &tty_fops);
  if (cdev_add(&tty_cdev, MKDEV(TTYAUX_MAJOR, 0), 1) || register_chrdev_region(MKDEV(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
    panic("Couldn't register /dev/tty driver\n");
  device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 0), nullptr, "tty");
  cdev_init(&console_cdev, &console_fops);
  if (cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
      register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
    panic("Couldn't register /dev/console driver\n");
  consdev = device_create_with_groups(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1), nullptr, cons_dev_groups, "console");
  if (IS_ERR(consdev)) consdev = nullptr;
  vty_init();
  return 0;
}
device_initcall(tty_init);
