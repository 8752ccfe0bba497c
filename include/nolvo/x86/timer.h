// x86 platform time: the legacy timer interrupt and its set-up.
#pragma once

#include "nolvo/interrupt.h"

// The legacy timer interrupt (IRQ 0): runs the global clock-event device's
// handler.
irqreturn_t x86_timer_interrupt(int irq, void *dev_id);

// Channel 0 of the PIT as clock-event device, when the platform needs it
// (no time-stamp counter, or the local APIC timer cannot carry the tick);
// true when it was registered.
bool pit_timer_init(void);

// Whether the local APIC set-up leaves the tick to the PIT.
bool apic_needs_pit(void);
// The HPET as clock source and clock-event device; false without one.
bool hpet_enable(void);
// Non-zero once the HPET runs with its legacy interrupts; its registers.
bool is_hpet_enabled(void);
u32 hpet_reg_read(unsigned int offset);

// After the TSC frequency changed: the APIC deadline timer's frequency.
void lapic_deadline_freq_update(void);
