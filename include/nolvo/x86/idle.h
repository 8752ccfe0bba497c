// The architecture's idle routines as the idle loop uses them.
#pragma once

#include "nolvo/compiler.h"

// Code that puts the processor in a low-power state lives in its own
// section, so that back-traces can skip idling CPUs.
#define __cpuidle __section(".cpuidle.text")

// The selected idle routine: entered with interrupts disabled, returns with
// them enabled.
extern void (*x86_idle_routine)(void);
void x86_default_idle(void);
void x86_idle_run_selected(void);
// Called on each pass of the idle loop, interrupts disabled.
void x86_idle_enter_hook(void);
// With interrupts enabled, spins while no reschedule is pending and
// `keep_polling` holds.
void idle_poll_routine(bool (*keep_polling)(void));
