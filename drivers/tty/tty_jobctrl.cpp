// Job control: the session a tty belongs to and its foreground process
// group, the background check, and the controlling terminal of a process.
#include "nolvo/tty.h"
#include "nolvo/capability.h"
#include "nolvo/file.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/uaccess.h"
#include "tty_internal.h"
#include "../../kernel/tasks/task_internal.h"

// The caller blocks or ignores the signal.
static bool current_ignores(int sig) {
  // Signals count from 1, so signal n is bit n - 1 of the mask and entry n - 1 of the action
  // table: signal 1 is bit 0.
  return (current_task->blocked_set & (1ULL << (sig - 1))) ||
         current_task->sighand->action[sig - 1].handler == SIG_IGN;
}

// Returns 0 when the caller may go on, -EIO when it is refused, and -ERESTARTSYS when its whole
// process group has been sent sig and the call is to be tried again afterwards. A process whose
// controlling terminal is another tty, or none, passes at once.
int __tty_check_change(struct tty *tty, int sig) {
  if (current_task->signal_group_ref->tty != tty) return 0;
  unsigned long flags = arch_local_irq_save();
  struct pid *pgrp = task_pgrp(current_task);
  // This reference keeps the pid valid for the comparison made after interrupts are back on; the
  // put_pid at the end drops it.
  struct pid *tty_pgrp = get_pid(tty->pgrp);
  arch_local_irq_restore(flags);
  int ret = 0;
  if (tty_pgrp && pgrp != tty_pgrp) {
    if (current_ignores(sig)) {
      // No signal would stop this caller, so a background read has to fail, whereas with SIGTTOU
      // ret stays 0 and the operation goes ahead.
      if (sig == SIGTTIN) ret = -EIO;
    } else {
      flags = arch_local_irq_save();
      bool orphaned = current_process_group_orphaned();
      arch_local_irq_restore(flags);
      // An orphaned group has no parent elsewhere in its session to continue it after a stop, so
      // it gets an error instead of the signal.
      if (orphaned) {
        ret = -EIO;
      } else {
        kill_pgrp(pgrp, sig, 1);
        set_task_thread_flag(current_task, TIF_SIGPENDING);
        ret = -ERESTARTSYS;
      }
    }
  }
  if (!tty_pgrp) pr_warn("%s %s: sig=%d, tty->pgrp == NULL!\n", tty_driver_name(tty), tty_name(tty), sig);
  put_pid(tty_pgrp);
  return ret;
}

int tty_check_change(struct tty *tty) { return __tty_check_change(tty, SIGTTOU); }

// The caller owns the returned reference and drops it with put_pid. Pointer read and reference
// count change sit in one interrupt-off section, so nothing on this CPU replaces the group in
// between.
struct pid *tty_get_pgrp(struct tty *tty) {
  unsigned long flags = arch_local_irq_save();
  struct pid *pgrp = get_pid(tty->pgrp);
  arch_local_irq_restore(flags);
  return pgrp;
}

// Hands out a counted reference, to be dropped with tty_kref_put, as the signal group's own
// pointer may be cleared by a hangup at a later moment.
struct tty *get_current_tty(void) {
  unsigned long flags = arch_local_irq_save();
  struct tty *tty = tty_kref_get(current_task->signal_group_ref->tty);
  arch_local_irq_restore(flags);
  return tty;
}

// Makes the tty the caller's controlling terminal, with the caller's
// session and process group as its own.
static void __proc_set_tty(struct tty *tty) {
  struct signal_group *sig = current_task->signal_group_ref;
  unsigned long flags = arch_local_irq_save();
  put_pid(tty->session);
  put_pid(tty->pgrp);
  tty->pgrp = get_pid(task_pgrp(current_task));
  tty->session = get_pid(task_session(current_task));
  struct tty *old = sig->tty;
  sig->tty = tty_kref_get(tty);
  // A group remembered from an earlier, lost terminal is obsolete once there is a new one. It and
  // the old tty are only dropped after interrupts are on again.
  struct pid *old_pgrp = sig->tty_old_pgrp;
  sig->tty_old_pgrp = nullptr;
  arch_local_irq_restore(flags);
  put_pid(old_pgrp);
  tty_kref_put(old);
}

void tty_open_proc_set_tty(struct file *file, struct tty *tty) {
  struct signal_group *sig = current_task->signal_group_ref;
  // Opening a tty makes it the controlling one only for a session leader that has none, on a tty
  // without a session, and with the file open for reading.
  if (sig->session_leader && !sig->tty && !tty->session && (file->f_mode & FM_READ)) __proc_set_tty(tty);
}

void proc_clear_tty(struct task_struct *p) {
  unsigned long flags = arch_local_irq_save();
  struct tty *tty = p->signal_group_ref->tty;
  p->signal_group_ref->tty = nullptr;
  arch_local_irq_restore(flags);
  tty_kref_put(tty);
}

// Takes the controlling terminal from each process of the session. The pointers are cleared with
// interrupts off and collected in drop, so that the references can be put with interrupts on.
void session_clear_tty(struct pid *session) {
  struct task_struct *p;
  struct tty *drop[16];
  for (;;) {
    unsigned int n = 0;
    unsigned long flags = arch_local_irq_save();
    for_each_pid_task(session, PIDTYPE_SID, p) {
      if (!p->signal_group_ref->tty) continue;
      // A full array ends the pass before this process is touched, and the next pass finds it.
      // With 20 processes the passes take 16 and 4; with exactly 16 a second, empty pass ends the
      // loop.
      if (n == ARRAY_SIZE(drop)) break;
      drop[n++] = p->signal_group_ref->tty;
      p->signal_group_ref->tty = nullptr;
    }
    arch_local_irq_restore(flags);
    for (unsigned int i = 0; i < n; i++) tty_kref_put(drop[i]);
    if (n < ARRAY_SIZE(drop)) return;
  }
}

// Returns how many signal groups pointed at the tty. Their references are not dropped here: the
// caller must call tty_kref_put once for each, as __tty_hangup does.
int tty_signal_session_leader(struct tty *tty, int exit_session) {
  struct task_struct *p;
  int refs = 0;
  struct pid *tty_pgrp = nullptr;
  unsigned long flags = arch_local_irq_save();
  if (tty->session) {
    for_each_pid_task(tty->session, PIDTYPE_SID, p) {
      struct signal_group *sig = p->signal_group_ref;
      if (sig->tty == tty) {
        sig->tty = nullptr;
        refs++;
      }
      if (!sig->session_leader) continue;
      struct pid *tgid = task_pid_ptr(p, PIDTYPE_TGID);
      kill_pid(tgid, SIGHUP, 1);
      kill_pid(tgid, SIGCONT, 1);
      put_pid(sig->tty_old_pgrp);
      // The leader loses its terminal but remembers the foreground group, so that
      // disassociate_ctty can still signal that group when the leader exits later.
      sig->tty_old_pgrp = get_pid(tty->pgrp);
      if (tty->pgrp) tty_pgrp = get_pid(tty->pgrp);
    }
  }
  arch_local_irq_restore(flags);
  if (tty_pgrp) {
    // The foreground group is signalled only for an exiting session.
    if (exit_session) kill_pgrp(tty_pgrp, SIGHUP, 1);
    put_pid(tty_pgrp);
  }
  return refs;
}

// The controlling-terminal release of a session leader (on exit, or by
// the 0x5422 ioctl when not exiting).
void disassociate_ctty(int on_exit) {
  struct signal_group *sig = current_task->signal_group_ref;
  if (!sig->session_leader) return;
  struct tty *tty = get_current_tty();
  if (tty) {
    // An exiting leader hangs up a real line completely, while a pseudo-terminal only has its
    // foreground group signalled.
    if (on_exit && tty->driver->type != TTY_DRIVER_TYPE_PTY) {
      tty_vhangup_with_session(tty);
    } else {
      struct pid *tty_pgrp = tty_get_pgrp(tty);
      if (tty_pgrp) {
        kill_pgrp(tty_pgrp, SIGHUP, on_exit);
        if (!on_exit) kill_pgrp(tty_pgrp, SIGCONT, on_exit);
        put_pid(tty_pgrp);
      }
    }
    tty_kref_put(tty);
  } else if (on_exit) {
    // The terminal went away earlier, so the group saved by tty_signal_session_leader gets the
    // signals now. Taking the pointer out of sig first leaves a single owner for its reference.
    unsigned long flags = arch_local_irq_save();
    struct pid *old_pgrp = sig->tty_old_pgrp;
    sig->tty_old_pgrp = nullptr;
    arch_local_irq_restore(flags);
    if (old_pgrp) {
      kill_pgrp(old_pgrp, SIGHUP, on_exit);
      kill_pgrp(old_pgrp, SIGCONT, on_exit);
      put_pid(old_pgrp);
    }
    return;
  }
  unsigned long flags = arch_local_irq_save();
  put_pid(sig->tty_old_pgrp);
  sig->tty_old_pgrp = nullptr;
  arch_local_irq_restore(flags);
  // Looked up again because the hangup above may already have detached the tty from this process,
  // in which case the tty's session and group were cleared there.
  tty = get_current_tty();
  if (tty) {
    tty_lock(tty);
    flags = arch_local_irq_save();
    put_pid(tty->session);
    put_pid(tty->pgrp);
    tty->session = nullptr;
    tty->pgrp = nullptr;
    arch_local_irq_restore(flags);
    tty_unlock(tty);
    tty_kref_put(tty);
  }
  session_clear_tty(task_session(current_task));
}

// Drops the caller's controlling terminal (0x5422).
static void no_tty(void) {
  disassociate_ctty(0);
  proc_clear_tty(current_task);
}

static int tiocsctty(struct tty *tty, struct file *file, int arg) {
  struct signal_group *sig = current_task->signal_group_ref;
  int ret = 0;
  tty_lock(tty);
  // A leader asking for the terminal its session already has succeeds without any change.
  if (sig->session_leader && task_session(current_task) == tty->session) goto unlock;
  if (!sig->session_leader || sig->tty) {
    ret = -EPERM;
    goto unlock;
  }
  if (tty->session) {
    // Taken from another session only by force, with the right to.
    if (arg == 1 && capable(CAP_SYS_ADMIN)) {
      // The old session's processes must lose the tty first, since __proc_set_tty changes the
      // pointer of the caller's signal group only.
      session_clear_tty(tty->session);
    } else {
      ret = -EPERM;
      goto unlock;
    }
  }
  if (!(file->f_mode & FM_READ) && !capable(CAP_SYS_ADMIN)) {
    ret = -EPERM;
    goto unlock;
  }
  __proc_set_tty(tty);
unlock:
  tty_unlock(tty);
  return ret;
}

static int tiocgpgrp(struct tty *tty, struct tty *real_tty, pid_t __user *p) {
  // The two differ when the call comes through one side of a pair about the other; the
  // controlling-terminal test applies only when a tty is asked about itself.
  if (tty == real_tty && current_task->signal_group_ref->tty != real_tty) return -ENOTTY;
  struct pid *pid = tty_get_pgrp(real_tty);
  int ret = put_user((pid_t)pid_vnr(pid), p);
  put_pid(pid);
  return ret ? -EFAULT : 0;
}

static int tiocspgrp(struct tty *tty, struct tty *real_tty, pid_t __user *p) {
  // A background caller may be stopped by SIGTTOU here, before anything is read or changed. An
  // -EIO from the check is reported as -ENOTTY.
  int retval = tty_check_change(real_tty);
  if (retval == -EIO) return -ENOTTY;
  if (retval) return retval;
  pid_t pgrp_nr;
  if (get_user(pgrp_nr, p)) return -EFAULT;
  if (pgrp_nr < 0) return -EINVAL;
  // Interrupts stay off from the ownership test to the store, so the pid found by number, which
  // carries no reference of its own, is used within one section.
  unsigned long flags = arch_local_irq_save();
  if (current_task->signal_group_ref->tty != real_tty || real_tty->session != task_session(current_task)) {
    retval = -ENOTTY;
    goto out;
  }
  {
    struct pid *pgrp = find_vpid(pgrp_nr);
    if (!pgrp || !pid_has_task(pgrp, PIDTYPE_PGID)) {
      retval = -ESRCH;
      goto out;
    }
    struct task_struct *leader = pid_task(pgrp, PIDTYPE_PGID);
    // The foreground group must belong to the caller's session; otherwise a leader could hand its
    // terminal to strangers.
    if (task_session(leader) != task_session(current_task)) {
      retval = -EPERM;
      goto out;
    }
    put_pid(real_tty->pgrp);
    real_tty->pgrp = get_pid(pgrp);
  }
out:
  arch_local_irq_restore(flags);
  return retval;
}

static int tiocgsid(struct tty *tty, struct tty *real_tty, pid_t __user *p) {
  if (tty == real_tty && current_task->signal_group_ref->tty != real_tty) return -ENOTTY;
  if (!real_tty->session) return -ENOTTY;
  return put_user((pid_t)pid_vnr(real_tty->session), p) ? -EFAULT : 0;
}

long tty_jobctrl_ioctl(struct tty *tty, struct tty *real_tty, struct file *file, unsigned int cmd,
                       unsigned long arg) {
  void __user *p = (void __user *)arg;
  switch (cmd) {
  case 0x5422:  // drop the controlling terminal
    if (current_task->signal_group_ref->tty != tty) return -ENOTTY;
    no_tty();
    return 0;
  case 0x540e: return tiocsctty(real_tty, file, (int)arg);
  case 0x540f: return tiocgpgrp(tty, real_tty, (pid_t __user *)p);
  case 0x5410: return tiocspgrp(tty, real_tty, (pid_t __user *)p);
  case 0x5429: return tiocgsid(tty, real_tty, (pid_t __user *)p);
  }
  // Tells the caller that the command is not one of job control, as distinct from a command that
  // failed.
  return -ENOIOCTLCMD;
}
