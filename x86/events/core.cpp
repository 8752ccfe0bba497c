// The x86 performance-event core.
#include "nolvo/x86/perf_event.h"

// Smallest form: no performance-event driver is registered, so nothing depends on the microcode revision; the x86 PMU driver brings the checks.
void x86_pmu_recheck_microcode(void) {}
