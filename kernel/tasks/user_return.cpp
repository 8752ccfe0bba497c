// The return-to-user work loop, smallest form: reschedules while a reschedule is pending; signal delivery and resume notifications come with signals and task work.
#include "nolvo/sched.h"
#include "nolvo/x86/fpu.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/thread_state.h"

// Entered and left with interrupts disabled.
void user_return_work_loop(struct saved_regs *regs) {
  while (test_task_thread_flag(current_task, TIF_NEED_RESCHED)) {
    schedule();
    local_irq_disable();
  }
  // The I/O permission map is installed lazily, on the way to user mode.
  if (test_task_thread_flag(current_task, TIF_IO_BITMAP)) x86_tss_io_bitmap_refresh();
  // So are the task's FPU registers, when a switch or a kernel FPU section
  // left others in their place.
  if (test_task_thread_flag(current_task, TIF_NEED_FPU_LOAD)) switch_fpu_return();
}
