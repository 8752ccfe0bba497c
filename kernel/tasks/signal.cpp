// Forced signals, smallest form: the signal is only marked pending in the task record; queuing and delivery come with signals.
#include "nolvo/sched.h"
#include "nolvo/signal.h"

static void mark_pending(struct task_struct *t, int sig) {
  if (sig < 1 || sig > 64) return;
  t->pending_signals |= 1ULL << (sig - 1);
  t->thread_flags |= 1UL << TIF_SIGPENDING;
}

void force_sig(int sig) { mark_pending(current_task, sig); }

int force_fault_signal(int sig, int si_code, void *addr) {
  mark_pending(current_task, sig);
  return 0;
}

int force_sigsegv_pkey_fault(void *addr, u32 pkey) { return force_fault_signal(SIGSEGV, SEGV_PKUERR, addr); }

// No task installs handlers yet: every signal takes its default action.
bool signal_would_go_unhandled(struct task_struct *task, int sig) { return true; }
