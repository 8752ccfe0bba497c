// The ioctl dispatcher of every tty file: the generic terminal commands,
// then job control, the driver and the line discipline in turn (each may
// pass a command on with -ENOIOCTLCMD); console redirection, breaks and the
// secure-attention kill.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/tty.h"
#include "nolvo/uaccess.h"
#include "nolvo/workqueue.h"
#include "tty_internal.h"
#include "../../kernel/tasks/task_internal.h"

namespace {

enum : unsigned int {
  TCSBRK = 0x5409,
  TCFLSH = 0x540b,
  TIOCEXCL = 0x540c,
  TIOCNXCL = 0x540d,
  TIOCSTI = 0x5412,
  TIOCGWINSZ = 0x5413,
  TIOCSWINSZ = 0x5414,
  TIOCMGET = 0x5415,
  TIOCMBIS = 0x5416,
  TIOCMBIC = 0x5417,
  TIOCMSET = 0x5418,
  TIOCSPGRP = 0x5410,
  TIOCCONS = 0x541d,
  TIOCGSERIAL = 0x541e,
  TIOCSSERIAL = 0x541f,
  TIOCSETD = 0x5423,
  TIOCGETD = 0x5424,
  TCSBRKP = 0x5425,
  TIOCSBRK = 0x5427,
  TIOCCBRK = 0x5428,
  TIOCVHANGUP = 0x5437,
  TIOCGPTPEER = 0x5441,
  TIOCGICOUNT = 0x545d,
  TIOCGEXCL = 0x80045440,
  TIOCGDEV = 0x80045432,
};

constexpr unsigned int TIOCM_SETTABLE = 0xe006;  // DTR, RTS, OUT1, OUT2, loop
constexpr int SERIAL_INFO_SIZE = 60, SERIAL_FLAGS_OFFSET = 16, ICOUNT_SIZE = 80;
constexpr unsigned int DEPRECATED_SERIAL_FLAGS = 0x8700;

template <typename T> int get_value(T *v, unsigned long arg) {
  return _copy_from_user(v, (const void __user *)arg, sizeof(*v)) ? -EFAULT : 0;
}
template <typename T> int put_value(const T &v, unsigned long arg) {
  return _copy_to_user((void __user *)arg, &v, sizeof(v)) ? -EFAULT : 0;
}

bool is_pty_master(const struct tty *tty) {
  return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
}

// Console redirection: the file's writes to /dev/console go to this one.
int tioccons(struct file *file) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (file->f_op == &console_fops) {
    struct file *f;
    spin_lock(&redirect_lock);
    f = redirect_file;
    redirect_file = nullptr;
    spin_unlock(&redirect_lock);
    if (f) fput(f);
    return 0;
  }
  if (file->f_op != &tty_fops) return -ENOTTY;
  if (!(file->f_mode & FM_WRITE)) return -EBADF;
  if (!file->f_op->write_iter) return -EINVAL;
  spin_lock(&redirect_lock);
  if (redirect_file) {
    spin_unlock(&redirect_lock);
    return -EBUSY;
  }
  redirect_file = get_file(file);
  spin_unlock(&redirect_lock);
  return 0;
}

// Simulated input: one byte into the discipline as if received.
int tiocsti(struct tty *tty, unsigned long arg) {
  if (current_task->signal_group_ref->tty != tty && !capable(CAP_SYS_ADMIN)) return -EPERM;
  unsigned char ch;
  if (get_value(&ch, arg)) return -EFAULT;
  struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  if (!ld) return -EIO;
  char flag = TTY_NORMAL;
  tty_buffer_lock_exclusive(tty->port);
  if (ld->ops->receive_buf) ld->ops->receive_buf(tty, &ch, &flag, 1);
  tty_buffer_unlock_exclusive(tty->port);
  tty_ldisc_deref(ld);
  return 0;
}

int tiocswinsz(struct tty *tty, unsigned long arg) {
  struct winsize ws;
  if (get_value(&ws, arg)) return -EFAULT;
  if (tty->ops->resize) return tty->ops->resize(tty, &ws);
  return tty_do_resize(tty, &ws);
}

int tiocmset(struct tty *tty, unsigned int cmd, unsigned long arg) {
  if (!tty->ops->tiocmset) return -ENOTTY;
  unsigned int val;
  if (get_value(&val, arg)) return -EFAULT;
  unsigned int set = 0, clear = 0;
  switch (cmd) {
  case TIOCMBIS: set = val; break;
  case TIOCMBIC: clear = val; break;
  case TIOCMSET:
    set = val;
    clear = ~val;
    break;
  }
  return tty->ops->tiocmset(tty, set & TIOCM_SETTABLE, clear & TIOCM_SETTABLE);
}

int tiocgserial(struct tty *tty, unsigned long arg) {
  if (!tty->ops->get_serial) return -ENOTTY;
  u8 info[SERIAL_INFO_SIZE] = {};
  int err = tty->ops->get_serial(tty, info);
  if (err) return err;
  return _copy_to_user((void __user *)arg, info, sizeof(info)) ? -EFAULT : 0;
}

unsigned long deprecated_flags_stamp;

int tiocsserial(struct tty *tty, unsigned long arg) {
  u8 info[SERIAL_INFO_SIZE];
  if (_copy_from_user(info, (const void __user *)arg, sizeof(info))) return -EFAULT;
  u32 flags;
  memcpy(&flags, info + SERIAL_FLAGS_OFFSET, sizeof(flags));
  if ((flags & DEPRECATED_SERIAL_FLAGS) && printk_timed_ratelimit(&deprecated_flags_stamp, 5000))
    pr_warn("%s: '%s' is using deprecated serial flags (with no effect): %.8x\n", "tty_tiocsserial",
            current_task->comm, flags & DEPRECATED_SERIAL_FLAGS);
  if (!tty->ops->set_serial) return -ENOTTY;
  return tty->ops->set_serial(tty, info);
}

int tiocgicount(struct tty *tty, unsigned long arg) {
  if (!tty->ops->get_icount) return -EINVAL;
  u8 icount[ICOUNT_SIZE] = {};
  int err = tty->ops->get_icount(tty, icount);
  if (err) return err;
  return _copy_to_user((void __user *)arg, icount, sizeof(icount)) ? -EFAULT : 0;
}

int tiocgetd(struct tty *tty, unsigned long arg) {
  struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  if (!ld) return -EIO;
  int num = ld->ops->num;
  tty_ldisc_deref(ld);
  return put_value(num, arg);
}

// The stages after the generic commands: job control, the driver, the
// discipline.
long dispatch_on(struct tty *tty, struct tty *real_tty, struct file *file, unsigned int cmd, unsigned long arg,
                 bool job_control) {
  long ret = -ENOIOCTLCMD;
  if (job_control) ret = tty_jobctrl_ioctl(tty, real_tty, file, cmd, arg);
  if (ret != -ENOIOCTLCMD) return ret;
  if (tty->ops->ioctl) {
    ret = tty->ops->ioctl(tty, cmd, arg);
    if (ret != -ENOIOCTLCMD) return ret;
  }
  struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  if (!ld) return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
  ret = -EINVAL;
  if (ld->ops->ioctl) {
    ret = ld->ops->ioctl(tty, file, cmd, arg);
    if (ret == -ENOIOCTLCMD) ret = -ENOTTY;
  }
  tty_ldisc_deref(ld);
  return ret;
}

} // namespace

int tty_send_break(struct tty *tty, unsigned int duration) {
  if (!tty->ops->break_ctl) return 0;
  if (tty->driver->flags & TTY_DRIVER_HARDWARE_BREAK) return tty->ops->break_ctl(tty, (int)duration);
  if (!mutex_trylock(&tty->atomic_write_lock) && mutex_lock_interruptible(&tty->atomic_write_lock))
    return -EINTR;
  int ret = tty->ops->break_ctl(tty, -1);
  if (!ret) {
    if (!task_signal_pending(current_task)) msleep_interruptible(duration);
    ret = tty->ops->break_ctl(tty, 0);
  }
  mutex_unlock(&tty->atomic_write_lock);
  wake_up_interruptible(&tty->write_wait);
  if (task_signal_pending(current_task)) ret = -EINTR;
  return ret;
}

long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  struct tty *tty = file_tty(file);
  if (tty_paranoia_check(tty, file_inode(file), "tty_ioctl")) return -EINVAL;
  struct tty *real_tty = is_pty_master(tty) && tty->link ? tty->link : tty;

  switch (cmd) {
  case TCSBRK:
  case TIOCSETD:
  case TCSBRKP:
  case TIOCSBRK:
  case TIOCCBRK: {
    int err = tty_check_change(tty);
    if (err) return err;
    if (cmd != TIOCCBRK) {
      tty_wait_until_sent(tty, 0);
      if (task_signal_pending(current_task)) return -EINTR;
    }
    break;
  }
  }

  switch (cmd) {
  case TCSBRK:
    return arg ? 0 : tty_send_break(tty, 250);
  case TCSBRKP:
    return tty_send_break(tty, arg ? (unsigned int)arg * 100 : 250);
  case TIOCSBRK:
    return tty->ops->break_ctl ? tty->ops->break_ctl(tty, -1) : 0;
  case TIOCCBRK:
    return tty->ops->break_ctl ? tty->ops->break_ctl(tty, 0) : 0;
  case TCFLSH:
    if (arg == 0 /* input */ || arg == 2 /* both */) tty_buffer_flush(tty, nullptr);
    return dispatch_on(tty, real_tty, file, cmd, arg, false);
  case TIOCEXCL:
    set_bit(TTY_EXCLUSIVE, &tty->flags);
    return 0;
  case TIOCNXCL:
    clear_bit(TTY_EXCLUSIVE, &tty->flags);
    return 0;
  case TIOCGEXCL:
    return put_value((int)test_bit(TTY_EXCLUSIVE, &tty->flags), arg);
  case TIOCSTI:
    return tiocsti(tty, arg);
  case TIOCGWINSZ: {
    mutex_lock(&real_tty->winsize_mutex);
    struct winsize ws = real_tty->winsize;
    mutex_unlock(&real_tty->winsize_mutex);
    return put_value(ws, arg);
  }
  case TIOCSWINSZ:
    return tiocswinsz(real_tty, arg);
  case TIOCMGET: {
    if (!tty->ops->tiocmget) return -ENOTTY;
    int ret = tty->ops->tiocmget(tty);
    return ret < 0 ? ret : put_value(ret, arg);
  }
  case TIOCMBIS:
  case TIOCMBIC:
  case TIOCMSET:
    return tiocmset(tty, cmd, arg);
  case TIOCCONS:
    if (is_pty_master(tty)) return -EINVAL;
    return tioccons(file);
  case TIOCGSERIAL:
    return tiocgserial(tty, arg);
  case TIOCSSERIAL:
    return tiocsserial(tty, arg);
  case TIOCGICOUNT:
    return tiocgicount(tty, arg);
  case TIOCSETD: {
    int disc;
    if (get_value(&disc, arg)) return -EFAULT;
    return tty_set_ldisc(tty, disc);
  }
  case TIOCGETD:
    return tiocgetd(tty, arg);
  case TIOCGDEV:
    return put_value(new_encode_dev(tty_devnum(real_tty)), arg);
  case TIOCVHANGUP:
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    tty_vhangup(tty);
    return 0;
  case TIOCGPTPEER:
    // The file itself is needed, so this is not the driver's ioctl.
    return ptm_open_peer(file, tty, (int)arg);
  }
  return dispatch_on(tty, real_tty, file, cmd, arg, true);
}

// ---------------------------------------------------------------------------
// The secure-attention kill.

namespace {

struct sak_match {
  struct tty *tty;
};

int file_reads_tty(const void *arg, struct file *file, unsigned int fd) {
  const sak_match *m = (const sak_match *)arg;
  if (file->f_op != &tty_fops && file->f_op != &console_fops) return 0;
  return file_tty(file) == m->tty ? (int)fd + 1 : 0;
}

void sak_kill_group(struct tty *tty, struct task_struct *p, const char *why, int fd) {
  if (fd >= 0)
    pr_notice("%s %s: SAK: killed process %d (%s): by fd#%d\n", tty_driver_name(tty), tty_name(tty),
              task_tgid_vnr(p), p->comm, fd);
  else
    pr_notice("%s %s: SAK: killed process %d (%s): by %s\n", tty_driver_name(tty), tty_name(tty), task_tgid_vnr(p),
              p->comm, why);
  kill_pid(task_pid_ptr(p, PIDTYPE_TGID), SIGKILL, 1);
}

} // namespace

void tty_sak_kill(struct tty *tty) {
  if (!tty) return;
  struct pid *session = get_pid(tty->session);
  tty_ldisc_flush(tty);
  tty_driver_flush_buffer(tty);
  struct task_struct *p;
  unsigned long flags = arch_local_irq_save();
  for_each_pid_task(session, PIDTYPE_SID, p) sak_kill_group(tty, p, "session", -1);
  struct task_struct *leader;
  const sak_match m = {tty};
  list_for_each_entry(leader, &init_task.all_tasks_link, all_tasks_link) {
    struct task_struct *t;
    for_each_thread(leader->signal_group_ref, t) {
      if (t->signal_group_ref->tty == tty) {
        sak_kill_group(tty, t, "controlling tty", -1);
        break;
      }
      int found = iterate_fd(t->files, 0, file_reads_tty, &m);
      if (found) {
        sak_kill_group(tty, t, nullptr, found - 1);
        break;
      }
    }
  }
  arch_local_irq_restore(flags);
  put_pid(session);
}

void do_sak_work(struct work_item *work) { tty_sak_kill(container_of(work, struct tty, secure_attention_work)); }

void do_SAK(struct tty *tty) {
  if (!tty) return;
  schedule_work(&tty->secure_attention_work);
}
