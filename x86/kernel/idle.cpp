// The idle routines: HLT, MONITOR/MWAIT on the thread flags, and the HLT
// variant for AMD processors whose APIC timer stops in C1E; the routine is
// chosen once at boot, "idle=" overriding the choice.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/sched.h"
#include "nolvo/setup.h"
#include "nolvo/string.h"
#include "nolvo/tick.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/bugs.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/idle.h"
#include "nolvo/x86/nmi.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/tsc.h"

int boot_option_idle_override;
EXPORT_SYMBOL(boot_option_idle_override);
void (*x86_idle_routine)(void);

void idle_poll_control(bool enable);

static inline void buffers_clear_for_idle(void) {
  if (READ_ONCE(mds_idle_clear)) cpu_buffers_clear();
}

static inline bool resched_pending(void) { return test_task_thread_flag(current_task, TIF_NEED_RESCHED); }

// STI holds interrupts off for one more instruction: no wake-up is lost
// between the caller's test and the halt.
void __cpuidle x86_default_idle(void) {
  buffers_clear_for_idle();
  __asm__ __volatile__("sti; hlt" ::: "memory");
}

static inline void monitor_flags(void) {
  const volatile void *addr = &current_task->thread_flags;
  if (boot_cpu_has_bug(X86_BUG_CLFLUSH_MONITOR)) {
    __asm__ __volatile__("mfence; clflush (%0); mfence" ::"r"(addr) : "memory");
  }
  __asm__ __volatile__("monitor" ::"a"(addr), "c"(0), "d"(0) : "memory");
}

// Waits on the thread-flags word: a remote wake-up that sets the
// reschedule flag ends the wait without an interrupt.
void __cpuidle x86_mwait_idle(void) {
  set_task_thread_flag(current_task, TIF_POLLING_NRFLAG);
  if (!resched_pending()) {
    monitor_flags();
    if (!resched_pending()) {
      buffers_clear_for_idle();
      __asm__ __volatile__("sti; mwait" ::"a"(0), "c"(0) : "memory");
    } else {
      local_irq_enable();
    }
  } else {
    local_irq_enable();
  }
  clear_task_thread_flag(current_task, TIF_POLLING_NRFLAG);
}

void __cpuidle x86_mwait_with_hints(unsigned long eax, unsigned long ecx) {
  bool polling = !boot_cpu_has_bug(X86_BUG_MONITOR);
  if (polling) {
    set_task_thread_flag(current_task, TIF_POLLING_NRFLAG);
    if (resched_pending()) goto out;
  }
  monitor_flags();
  if (!resched_pending()) {
    buffers_clear_for_idle();
    __asm__ __volatile__("mwait" ::"a"(eax), "c"(ecx) : "memory");
  }
out:
  if (polling) clear_task_thread_flag(current_task, TIF_POLLING_NRFLAG);
  if (resched_pending()) __preempt_count &= ~PREEMPT_NEED_RESCHED;
}

// The APIC timer stops in C1E on these processors: the broadcast device
// carries the tick while this CPU halts.
void __cpuidle x86_amd_e400_idle(void) {
  if (!boot_cpu_has_bug(X86_BUG_APIC_C1E)) {
    x86_default_idle();
    return;
  }
  tick_broadcast_oneshot_control(BC_IDLE_ENTER);
  x86_default_idle();
  local_irq_disable();
  tick_broadcast_oneshot_control(BC_IDLE_EXIT);
  local_irq_enable();
}

void __cpuidle x86_idle_run_selected(void) { x86_idle_routine(); }

void __cpuidle x86_default_idle_call(void) {
  clear_task_thread_flag(current_task, TIF_POLLING_NRFLAG);
  if (resched_pending()) {
    local_irq_enable();
    return;
  }
  x86_idle_run_selected();
  local_irq_disable();
  local_irq_enable();
}

static bool prefer_mwait(const struct cpu_data *c) {
  return c->vendor == X86_VENDOR_INTEL && cpu_has(c, X86_FEATURE_MONITOR) && !cpu_has(c, X86_BUG_MONITOR);
}

void x86_select_idle_routine(const struct cpu_data *c) {
  if (x86_idle_routine || boot_option_idle_override == IDLE_POLL) return;
  if (cpu_has(c, X86_BUG_AMD_E400)) {
    pr_info("process: using AMD E400 aware idle routine\n");
    x86_idle_routine = x86_amd_e400_idle;
  } else if (boot_option_idle_override != IDLE_NOMWAIT && prefer_mwait(c)) {
    pr_info("process: using mwait in idle threads\n");
    x86_idle_routine = x86_mwait_idle;
  } else {
    x86_idle_routine = x86_default_idle;
  }
}

void x86_amd_c1e_broadcast_setup(void) {
  if (!boot_cpu_has_bug(X86_BUG_APIC_C1E)) return;
  pr_info("process: Switch to broadcast mode on CPU%d\n", 0);
  unsigned long flags = arch_local_irq_save();
  tick_broadcast_control(BC_FORCE);
  arch_local_irq_restore(flags);
}

void x86_idle_enter_hook(void) {
  if (boot_cpu_has(X86_FEATURE_TSC_ADJUST)) tsc_adjust_verify(false);
  local_touch_nmi();
}

void __cpuidle idle_poll_routine(bool (*keep_polling)(void)) {
  local_irq_enable();
  while (!resched_pending() && keep_polling()) cpu_relax();
}

void x86_stop_this_cpu(void) {
  local_irq_disable();
  lapic_quiesce();
  if (boot_cpu_has(X86_FEATURE_SME)) __asm__ __volatile__("wbinvd" ::: "memory");
  for (;;) {
    buffers_clear_for_idle();
    native_halt();
  }
}

static int __init idle_setup(char *value) {
  if (!value) return -EINVAL;
  if (!strcmp(value, "poll")) {
    pr_info("process: using polling idle threads\n");
    boot_option_idle_override = IDLE_POLL;
    idle_poll_control(true);
  } else if (!strcmp(value, "halt")) {
    x86_idle_routine = x86_default_idle;
    boot_option_idle_override = IDLE_HALT;
  } else if (!strcmp(value, "nomwait")) {
    boot_option_idle_override = IDLE_NOMWAIT;
  } else {
    return -1;
  }
  return 0;
}
early_param("idle", idle_setup);
