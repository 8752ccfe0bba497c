// The idle routines, in their smallest form until the routine selection
// exists: the default routine halts, the polling one spins.
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "nolvo/x86/bugs.h"
#include "nolvo/x86/idle.h"
#include "nolvo/x86/processor.h"

// STI holds interrupts off for one more instruction: no wake-up is lost
// between the caller's test and the halt.
void __cpuidle x86_default_idle(void) { __asm__ __volatile__("sti; hlt" ::: "memory"); }

// Smallest form: the default routine, until the idle-routine selection chooses among HLT, MWAIT and the E400 variant.
void (*x86_idle_routine)(void) = x86_default_idle;

void __cpuidle x86_idle_run_selected(void) {
  if (READ_ONCE(mds_idle_clear)) cpu_buffers_clear();
  x86_idle_routine();
}

// Smallest form: nothing to re-check; the TSC-adjust check and the NMI record come with the idle routines.
void x86_idle_enter_hook(void) {}

void __cpuidle idle_poll_routine(bool (*keep_polling)(void)) {
  local_irq_enable();
  while (!test_task_thread_flag(current_task, TIF_NEED_RESCHED) && keep_polling()) cpu_relax();
}
