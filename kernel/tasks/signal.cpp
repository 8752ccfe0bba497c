// Forced signals and kernel sends, smallest form: the signal is only marked pending in the task record and the task woken as a signal wakes it; queuing and delivery come with signals.
#include "nolvo/errno.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/spinlock.h"
#include "fork_internal.h"

static void mark_pending(struct task_struct *t, int sig) {
  if (sig < 1 || sig > 64) return;
  t->pending_signals |= 1ULL << (sig - 1);
  t->thread_flags |= 1UL << TIF_SIGPENDING;
}

// A sleeper that a signal may end must look at it: interruptible sleepers
// always, killable ones (wake-kill) for a fatal signal.
void task_signal_wake(struct task_struct *t, bool fatal) {
  set_task_thread_flag(t, TIF_SIGPENDING);
  wake_up_state(t, TASK_INTERRUPTIBLE | (fatal ? TASK_WAKEKILL : 0));
}

void force_sig(int sig) { mark_pending(current_task, sig); }

int force_fault_signal(int sig, int si_code, void *addr) {
  mark_pending(current_task, sig);
  return 0;
}

int force_sigsegv_pkey_fault(void *addr, u32 pkey) { return force_fault_signal(SIGSEGV, SEGV_PKUERR, addr); }

int send_sig(int sig, struct task_struct *t, int priv) {
  if (sig < 0 || sig > 64) return -EINVAL;
  if (!t->sighand) return -ESRCH;
  if (!sig) return 0;
  unsigned long flags;
  local_irq_save(flags);
  mark_pending(t, sig);
  task_signal_wake(t, sig == SIGKILL);
  local_irq_restore(flags);
  return 0;
}

// No task installs handlers yet: every signal takes its default action.
bool signal_would_go_unhandled(struct task_struct *task, int sig) { return true; }

void sigpending_initial_calc(void) {
  struct task_struct *cur = current_task;
  unsigned long flags;
  local_irq_save(flags);
  set_task_thread_flag(cur, TIF_SIGPENDING);
  recalc_sigpending_task(cur);
  local_irq_restore(flags);
}

void signals_ignore_all(struct task_struct *t) {
  struct sighand *sighand = t->sighand;
  unsigned long flags;
  spin_lock_irqsave(&sighand->siglock, flags);
  for (auto &action : sighand->action) action.handler = SIG_IGN;
  t->private_pending.signal = 0;
  if (t->signal_group_ref) t->signal_group_ref->process_pending.signal = 0;
  recalc_sigpending_task(t);
  spin_unlock_irqrestore(&sighand->siglock, flags);
}
