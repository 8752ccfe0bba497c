// The local APIC timer as the TSC code meets it, in its smallest form until
// the local APIC driver exists.
#include "nolvo/kernel.h"
#include "nolvo/x86/timer.h"

// Crystal counts per tick found by the TSC's CPUID calibration (0: unknown);
// the APIC timer's calibration takes it.
unsigned int lapic_timer_counts;

// Smallest form: no local APIC timer runs in deadline mode, so no frequency needs updating.
void lapic_deadline_freq_update(void) {}
