// The work the entry code asks for around a system call and before every
// return to user mode: tracing and secure computing at entry; on the way
// out rescheduling, signal delivery and task work, looped until no work
// bit is left.
#include "nolvo/kernel.h"
#include "nolvo/blk-cgroup.h"
#include "nolvo/memcontrol.h"
#include "nolvo/sched.h"
#include "nolvo/seccomp.h"
#include "nolvo/task_work.h"
#include "nolvo/x86/fpu.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/thread_state.h"
#include "task_internal.h"

static_assert(SYSCALL_ENTRY_WORK_BITS == 0x100001c1u);
static_assert(USER_RETURN_WORK_BITS == 0x300eu);

void syscall_trace_report(unsigned long message) {
  struct task_struct *cur = current_task;
  tracer_event_report(SIGTRAP | ((cur->traced_flags & PT_TRACE_SYSGOOD) ? 0x80 : 0), message);
  // A signal the tracer resumed with is delivered before the call returns.
  if (cur->exit_status) {
    send_sig(cur->exit_status, cur, 1);
    cur->exit_status = 0;
  }
  cur->trace_message = 0;
}

long syscall_entry_work_slow(struct saved_regs *regs, unsigned long flags) {
  struct task_struct *cur = current_task;
  if ((flags & ((1UL << TIF_SYSCALL_TRACE) | (1UL << TIF_SYSCALL_EMU))) && task_traced(cur)) {
    syscall_trace_report(1);
    if (task_fatal_signal_pending(cur)) return -1;
    // Emulation: the tracer carries the call out.
    if (flags & (1UL << TIF_SYSCALL_EMU)) return -1;
  }
  if ((flags & (1UL << TIF_SECCOMP)) && seccomp_syscall_check(regs, nullptr) == -1) return -1;
  return (long)regs->orig_ax;
}

long syscall_entry_work_check(struct saved_regs *regs, unsigned long nr) {
  unsigned long flags = READ_ONCE(current_task->thread_flags);
  if (likely(!(flags & SYSCALL_ENTRY_WORK_BITS))) return (long)nr;
  return syscall_entry_work_slow(regs, flags);
}

void user_return_work_loop(struct saved_regs *regs, unsigned long flags) {
  struct task_struct *cur = current_task;
  while (flags & USER_RETURN_WORK_BITS) {
    local_irq_enable();
    if (flags & (1UL << TIF_NEED_RESCHED)) schedule();
    if (flags & (1UL << TIF_SIGPENDING)) x86_deliver_pending_signal(regs);
    if (flags & (1UL << TIF_NOTIFY_RESUME)) {
      clear_task_thread_flag(cur, TIF_NOTIFY_RESUME);
      task_work_run_all();
      memcg_handle_over_high();
      blkcg_delay_current_task();
    }
    // Work set meanwhile is seen before the return.
    local_irq_disable();
    flags = READ_ONCE(cur->thread_flags);
  }
}

void user_return_work(struct saved_regs *regs) {
  struct task_struct *cur = current_task;
  unsigned long flags = READ_ONCE(cur->thread_flags);
  if (unlikely(flags & USER_RETURN_WORK_BITS)) user_return_work_loop(regs, flags);
  // The I/O permission map and the task's FPU registers are installed
  // lazily, on the way to user mode.
  if (test_task_thread_flag(cur, TIF_IO_BITMAP)) x86_tss_io_bitmap_refresh();
  if (test_task_thread_flag(cur, TIF_NEED_FPU_LOAD)) switch_fpu_return();
}
