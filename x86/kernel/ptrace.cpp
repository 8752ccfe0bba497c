// Process-trace architecture part, smallest form: only the forced SIGTRAP of the debug trap.
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/x86/traps.h"

void x86_send_sigtrap(struct saved_regs *regs, int error_code, int si_code) {
  struct task_struct *tsk = current_task;
  tsk->thread.trap_number = X86_TRAP_DB;
  tsk->thread.fault_error_code = error_code;
  force_fault_signal(SIGTRAP, si_code, frame_from_user(regs) ? (void *)regs->ip : nullptr);
}
