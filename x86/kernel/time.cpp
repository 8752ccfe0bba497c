// x86 platform time: the architecture time hook of the start-up sequence,
// the legacy tick set-up (HPET or PIT plus interrupt 0) and the legacy
// timer interrupt.
#include "nolvo/kernel.h"
#include "nolvo/clockchips.h"
#include "nolvo/clocksource.h"
#include "nolvo/i8253.h"
#include "nolvo/init.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/timer.h"
#include "nolvo/x86/tsc.h"
#include "nolvo/x86/x86_init.h"
#include "../../startup/boot_services.h"

struct clockevent_device *global_clock_event;

irqreturn_t x86_timer_interrupt(int irq, void *dev_id) {
  global_clock_event->event_handler(global_clock_event);
  return IRQ_CLAIMED;
}

// The user-mode clock reader takes the counter whole: a counter that wraps
// below 64 bits keeps no user-space clock mode.
void clocksource_check_vdso_mask(struct clocksource *cs) {
  if (cs->vdso_mode && cs->mask != ~0ull) {
    printk(KERN_WARNING "clocksource %s registered with invalid mask %016llx for VDSO. Disabling VDSO support.\n",
           cs->name, (unsigned long long)cs->mask);
    cs->vdso_mode = 0;
  }
}

// The PIT keeps the tick unless the local APIC timer can carry it from the
// start: an always-running timer in TSC-deadline mode or of a known rate.
bool apic_needs_pit(void) {
  if (!boot_cpu_has(X86_FEATURE_APIC) || lapic_disabled || lapic_timer_is_disabled()) return true;
  if (apic_intr_mode == APIC_PIC || !boot_cpu_has(X86_FEATURE_ARAT)) return true;
  if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER)) return false;
  return !lapic_timer_counts;
}

bool __init pit_timer_init(void) {
  if (boot_cpu_has(X86_FEATURE_TSC) && !apic_needs_pit()) return false;
  clockevent_i8253_init(true);
  global_clock_event = &i8253_clockevent;
  return true;
}

// The default of the platform's legacy-timer set-up step.
void __init legacy_timer_boot_setup(void) {
  if (!hpet_enable() && !pit_timer_init()) return;
  if (request_irq(0, x86_timer_interrupt, IRQ_REQ_TIMER | IRQ_REQ_NO_SUSPEND | IRQ_REQ_NO_THREAD,
                  "timer", nullptr))
    printk("Failed to register legacy timer interrupt\n");
}

// Runs once interrupts are enabled: the interrupt mode is chosen before the
// legacy timers are set up (whether the PIT is needed depends on it) and
// finished after them.
static void __init x86_late_time_init(void) {
  x86_setup_hooks.irq_mode_select();
  x86_setup_hooks.legacy_timer_setup();
  x86_setup_hooks.irq_mode_setup();
  tsc_init();
}

// The architecture step of the start-up sequence's time step: installs the
// late time hook.
void __init x86_time_setup(void) { x86_late_time_hook = x86_late_time_init; }
