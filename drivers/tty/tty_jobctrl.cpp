// Job control: the session a tty belongs to and its foreground process
// group, the background check, and the controlling terminal of a process.
#include "nolvo/tty.h"
#include "nolvo/file.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "tty_internal.h"
#include "../../kernel/tasks/task_internal.h"

// The caller blocks or ignores the signal.
static bool current_ignores(int sig) {
  return (current_task->blocked_set & (1ULL << (sig - 1))) ||
         current_task->sighand->action[sig - 1].handler == SIG_IGN;
}

int __tty_check_change(struct tty *tty, int sig) {
  if (current_task->signal_group_ref->tty != tty) return 0;
  unsigned long flags = arch_local_irq_save();
  struct pid *pgrp = task_pgrp(current_task);
  struct pid *tty_pgrp = get_pid(tty->pgrp);
  arch_local_irq_restore(flags);
  int ret = 0;
  if (tty_pgrp && pgrp != tty_pgrp) {
    if (current_ignores(sig)) {
      if (sig == SIGTTIN) ret = -EIO;
    } else {
      flags = arch_local_irq_save();
      bool orphaned = current_process_group_orphaned();
      arch_local_irq_restore(flags);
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

struct pid *tty_get_pgrp(struct tty *tty) {
  unsigned long flags = arch_local_irq_save();
  struct pid *pgrp = get_pid(tty->pgrp);
  arch_local_irq_restore(flags);
  return pgrp;
}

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
  struct pid *old_pgrp = sig->tty_old_pgrp;
  sig->tty_old_pgrp = nullptr;
  arch_local_irq_restore(flags);
  put_pid(old_pgrp);
  tty_kref_put(old);
}

void tty_open_proc_set_tty(struct file *file, struct tty *tty) {
  struct signal_group *sig = current_task->signal_group_ref;
  if (sig->session_leader && !sig->tty && !tty->session && (file->f_mode & FM_READ)) __proc_set_tty(tty);
}

void proc_clear_tty(struct task_struct *p) {
  unsigned long flags = arch_local_irq_save();
  struct tty *tty = p->signal_group_ref->tty;
  p->signal_group_ref->tty = nullptr;
  arch_local_irq_restore(flags);
  tty_kref_put(tty);
}

void session_clear_tty(struct pid *session) {
  struct task_struct *p;
  struct tty *drop[16];
  for (;;) {
    unsigned int n = 0;
    unsigned long flags = arch_local_irq_save();
    for_each_pid_task(session, PIDTYPE_SID, p) {
      if (!p->signal_group_ref->tty) continue;
      if (n == ARRAY_SIZE(drop)) break;
      drop[n++] = p->signal_group_ref->tty;
      p->signal_group_ref->tty = nullptr;
    }
    arch_local_irq_restore(flags);
    for (unsigned int i = 0; i < n; i++) tty_kref_put(drop[i]);
    if (n < ARRAY_SIZE(drop)) return;
  }
}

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
      sig->tty_old_pgrp = get_pid(tty->pgrp);
      if (tty->pgrp) tty_pgrp = get_pid(tty->pgrp);
    }
  }
  arch_local_irq_restore(flags);
  if (tty_pgrp) {
    if (exit_session) kill_pgrp(tty_pgrp, SIGHUP, 1);
    put_pid(tty_pgrp);
  }
  return refs;
}
