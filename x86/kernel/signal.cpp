// Signal delivery on the way back to user mode: the handler frame and the
// restart of an interrupted system call.
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/sched/task.h"
#include "nolvo/x86/ptrace.h"

#define NR_RESTART_SYSCALL 0

// An interrupted call (orig_ax holds its number) is entered again, or
// with a handler to run ends with -EINTR where its restart code says so.
static void syscall_restart_settle(struct saved_regs *regs, const struct signal_delivery *d) {
  if ((long)regs->orig_ax < 0) return;
  long ret = (long)regs->ax;
  switch (ret) {
  case -ERESTART_RESTARTBLOCK:
  case -ERESTARTNOHAND:
    if (d) {
      regs->ax = (unsigned long)-EINTR;
      return;
    }
    break;
  case -ERESTARTSYS:
    if (d && !(d->flags & SA_RESTART)) {
      regs->ax = (unsigned long)-EINTR;
      return;
    }
    break;
  case -ERESTARTNOINTR:
    break;
  default:
    return;
  }
  regs->ax = ret == -ERESTART_RESTARTBLOCK && !d ? NR_RESTART_SYSCALL : regs->orig_ax;
  regs->ip -= 2;  // the int $0x80 or the landing point's jump back
}

// Smallest form: handler frames are not built yet, so a signal with a handler is taken as a frame that could not be written (the task gets SIGSEGV); the default actions and restarts work.
void x86_deliver_pending_signal(struct saved_regs *regs) {
  struct signal_delivery d;
  if (signal_fetch_for_delivery(&d)) {
    syscall_restart_settle(regs, &d);
    signal_delivery_finish(true, &d, false);
    return;
  }
  syscall_restart_settle(regs, nullptr);
  // No handler ran: a mask a wait replaced goes back now.
  struct task_struct *cur = current_task;
  if (cur->restore_sigmask) {
    cur->restore_sigmask = false;
    current_blocked_set_raw(cur->restore_mask);
  }
}
