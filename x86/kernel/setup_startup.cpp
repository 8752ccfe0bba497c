// x86 platform steps of the start-up sequence.
#include "nolvo/kernel.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/init.h"
#include "nolvo/random.h"
#include "nolvo/startup.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/x86_init.h"
#include "../../startup/boot_services.h"

// The late time hook start-up calls (step 42); x86_time_setup installs it.
void (*x86_late_time_hook)(void);

// The post-ACPI check ("TSC halt in AMD C1E") has nothing to read here: no
// processor set-up of this system reads whether C1E is enabled, so the
// apic_c1e erratum is never marked and the TSC is never declared unstable
// for it.
void __init x86_post_acpi_check(void) {}

// The boot processor's local APIC timer, unless the machine stayed in PIC
// mode.
void __init local_timer_late_setup(void) {
  if (apic_intr_mode != APIC_PIC) x86_setup_hooks.percpu_clockevent_setup();
}

// Gives the start-up region back to the page allocator.
void release_init_memory(void) { x86_free_initmem(); }

extern "C" u32 stack_canary_area[6];

// The start-up stack-protector canary: 8 random bytes plus the time-stamp
// counter; its low 32 bits go into the canary area (word 5, offset 0x14),
// and fork_setup gives them to the boot task.  Unprotected: it changes the
// canary under its own frame.
__no_stack_protector void __init boot_stack_canary_setup(void) {
  u64 canary, tsc;
  get_random_bytes(&canary, sizeof(canary));
  __asm__ __volatile__("rdtsc" : "=A"(tsc));
  canary += tsc;
  stack_canary_area[5] = (u32)canary;
}
