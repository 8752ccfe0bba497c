// Scheduler, idle loop and scheduler clock: the start-up steps the start-up
// sequence calls, in their smallest form until the scheduler exists.
#include <nolvo/kernel.h>
#include <nolvo/x86/processor.h>
#include "../../startup/boot_services.h"

// Smallest form: nothing; the run queue and the boot task as idle task come with the scheduler.
__weak void __init scheduler_init(void) {}

// Smallest form: nothing; the offset between raw and timekeeping clock comes with the scheduler clock.
__weak void __init sched_clock_setup(void) {}

// Smallest form: there is no other task to switch to.
__weak void schedule_once_preempt_off(void) {}

// Smallest form: nothing; the fair class's granularities come with the fair class.
__weak void __init fair_granularity_init(void) {}

// Smallest form: halts with interrupts on until the next interrupt, forever.
__weak void __noreturn idle_loop_enter(int hotplug_state) {
  for (;;) {
    local_irq_enable();
    native_halt();
  }
}
