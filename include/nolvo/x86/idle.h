// The architecture's idle routines as the idle loop uses them.
#pragma once

#include "nolvo/compiler.h"

struct cpu_data;

// Code that puts the processor in a low-power state lives in its own
// section, so that back-traces can skip idling CPUs.
#define __cpuidle __section(".cpuidle.text")

// "idle=" overrides.
enum : int { IDLE_NO_OVERRIDE = 0, IDLE_HALT = 1, IDLE_NOMWAIT = 2, IDLE_POLL = 3 };
extern int boot_option_idle_override;

// The selected idle routine: entered with interrupts disabled, returns with
// them enabled.  Null until x86_select_idle_routine chose one.
extern void (*x86_idle_routine)(void);
void x86_default_idle(void);
void x86_mwait_idle(void);
void x86_amd_e400_idle(void);
void x86_idle_run_selected(void);
// The idle step without the cpuidle framework: the selected routine, or
// only interrupts back on when a reschedule is pending.  Entered with
// interrupts disabled, returns with them enabled.
void x86_default_idle_call(void);
// Chooses the idle routine once per boot (HLT, MWAIT or the E400 variant).
void x86_select_idle_routine(const struct cpu_data *c);
// On processors whose APIC timer stops in C1E: the tick goes to broadcast.
void x86_amd_c1e_broadcast_setup(void);
// Enters MWAIT with the given hints (interrupts as the caller left them).
void x86_mwait_with_hints(unsigned long eax, unsigned long ecx);
// Called on each pass of the idle loop, interrupts disabled.
void x86_idle_enter_hook(void);
// With interrupts enabled, spins while no reschedule is pending and
// `keep_polling` holds.
void idle_poll_routine(bool (*keep_polling)(void));
// Stops this processor for good: interrupts off, local APIC off, halted.
void __noreturn x86_stop_this_cpu(void);
